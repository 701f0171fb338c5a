#include "dravik2/providerapi/delivery.h"

#include <charconv>
#include <memory>
#include <string>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/path/path.h"
#include "base/text/text.h"

namespace dravik2::providerapi {

DeliveryResult Delivered(std::string_view route) {
  return DeliveryResult{.Outcome = std::string(kOutcomeDelivered), .Route = std::string(route)};
}

DeliveryResult Indeterminate(std::string_view route) {
  return DeliveryResult{.Outcome = std::string(kOutcomeIndeterminate), .Route = std::string(route)};
}

base::Error Reject(std::string_view reason) { return RejectWithDetail(reason, ""); }

base::Error RejectWithDetail(std::string_view reason, std::string_view detail) {
  return base::Error(std::make_shared<Rejection>(std::string(reason), std::string(detail)));
}

const Rejection* RejectionOf(const base::Error& err) { return base::As<Rejection>(err); }

base::Error IndeterminateWrite(base::Error cause) {
  if (!cause) cause = ErrHostTerminalUnavailable;
  return base::Error(std::make_shared<detail::indeterminateWriteError>(std::move(cause)));
}

bool WriteIndeterminate(const base::Error& err) { return base::As<detail::indeterminateWriteError>(err) != nullptr; }

std::optional<base::Result<DeliveryResult>> Routed(const DeliveryRequest& req, std::string_view route) {
  if (req.DryRun) return base::Result<DeliveryResult>(DeliveryResult{.Route = std::string(route)});
  if (!req.Route.empty() && req.Route != route) return base::Result<DeliveryResult>(Reject(kReasonUnavailable));
  return std::nullopt;
}

std::vector<TerminalOperation> TypedText(std::string_view text) {
  std::vector<TerminalOperation> ops;
  ops.push_back(TerminalOperation{.Literal = std::string(text), .Pause = kTypedTextPause});
  return ops;
}

std::vector<TerminalOperation> TypedTextThenEnter(std::string_view text) {
  std::vector<TerminalOperation> ops = TypedText(text);
  ops.push_back(TerminalOperation{.Key = std::string(kKeyEnter)});
  return ops;
}

std::vector<TerminalOperation> Keys(std::string_view key, int count) {
  std::vector<TerminalOperation> ops;
  for (int i = 0; i < count; ++i) ops.push_back(TerminalOperation{.Key = std::string(key)});
  return ops;
}

base::Result<std::vector<TerminalOperation>> TerminalTurn(const DeliveryRequest& req) {
  if (req.Action == kActionInterrupt) {
    if (!req.Evidence.Working) return Reject(kReasonActionDisabled);
    return Keys(kKeyInterrupt, 1);
  }
  if (req.Action == kActionTerminate) {
    if (!req.Evidence.Working) return std::vector<TerminalOperation>{};
    return Keys(kKeyInterrupt, 1);
  }
  return Reject(kReasonActionDisabled);
}

bool TerminalSafeText(std::string_view text) {
  if (text.empty()) return false;
  while (!text.empty()) {
    base::text::Decoded d = base::text::DecodeRune(text);
    // An invalid byte decodes as U+FFFD, which is not a control character.
    if (d.rune <= 0xFF && base::text::IsControl(d.rune)) return false;
    text.remove_prefix(d.size);
  }
  return true;
}

base::Result<DeliveryResult> WriteTerminal(const base::Context& ctx, const RuntimeContext& rt,
                                           std::string_view route, const DeliveryRequest& req,
                                           const std::vector<TerminalOperation>& ops) {
  if (ops.empty()) return Delivered(route);
  if (!rt.Host) return ErrHostTerminalUnavailable;
  TerminalWrite write{.SessionRef = req.SessionRef, .BindingGeneration = req.BindingGeneration, .Operations = ops};
  if (base::Error err = rt.Host->WriteTerminal(ctx, write)) return err;
  return Delivered(route);
}

base::Result<DeliveryResult> DeliverCommand(const base::Context& ctx, const RuntimeContext& rt,
                                            std::string_view route, const DeliveryRequest& req,
                                            std::string_view command) {
  if (req.Binding != kBindingPane || !req.EncodeCommand) return Reject(kReasonActionDisabled);
  if (auto stop = Routed(req, route)) return *stop;
  return WriteTerminal(ctx, rt, route, req, req.EncodeCommand(command));
}

base::Result<DeliveryResult> SendFenced(const base::Context& ctx, const RuntimeContext& rt, std::string_view route,
                                        const NativeSend& send, const DeliveryRequest& req,
                                        const base::Error& no_live_wait, bool refused_is_invalid) {
  if (!rt.Host) return ErrHostTerminalUnavailable;
  // The send's result travels back through these cells; a fence error wins,
  // since a send that did not run has no result.
  SendResult kept;
  std::function<void()> fenced;
  if (send) fenced = [&] { kept = send(ctx); };
  if (base::Error err = rt.Host->Fence(ctx, req.SessionRef, req.BindingGeneration, fenced)) return err;
  if (kept.Err) {
    if (base::Is(kept.Err, ErrNoLiveWait)) return no_live_wait ? no_live_wait : ErrNoLiveWait;
    if (refused_is_invalid && base::Is(kept.Err, ErrNativeChannelRefused)) return Reject(kReasonInvalidRequest);
    return Reject(kReasonUnavailable);
  }
  if (kept.Outcome == kOutcomeDelivered) return Delivered(route);
  if (kept.Outcome == kOutcomeIndeterminate) return Indeterminate(route);
  return Reject(kReasonUnavailable);
}

std::string CommandID(const DeliveryRequest& req) {
  std::string input = req.SessionRef;
  input.push_back('\0');
  input += req.ActionID;
  return "ac-" + base::encoding::HexEncode(base::crypto::Sha256(input).substr(0, 16));
}

bool ProcessNamed(const ProcessCandidate& c, const std::vector<std::string_view>& names) {
  auto matches = [&](std::string_view s) {
    std::string last = base::path::Base(base::text::TrimSpace(s));
    if (last.empty() || last == ".") return false;
    std::string lower = base::text::ToLower(last);
    for (std::string_view name : names) {
      if (lower == name) return true;
    }
    return false;
  };
  if (matches(c.ExecutableName) || matches(c.Name)) return true;
  return !c.Args.empty() && matches(c.Args[0]);
}

std::optional<Semver> ParseSemver(std::string_view version) {
  int64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = version.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view part = version.substr(0, dot);
    if (part.empty()) return std::nullopt;
    for (char ch : part) {
      if (ch < '0' || ch > '9') return std::nullopt;
    }
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
  }
  return Semver{parts[0], parts[1], parts[2]};
}

}  // namespace dravik2::providerapi
