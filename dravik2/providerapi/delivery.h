// How every registration ends a delivery: keystrokes through the host's
// terminal writer, or one native send under the host's fence. Also the
// results and errors a delivery ends with, the common keystroke sequences,
// and the small matchers the identity declarations share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "dravik2/providerapi/providerapi.h"

namespace dravik2::providerapi {

inline constexpr std::string_view kKeyInterrupt = "C-c";
inline constexpr std::string_view kKeyEnter = "Enter";
inline constexpr std::string_view kKeyDown = "Down";
// How long a typed literal is given before the next step.
inline constexpr base::Duration kTypedTextPause = 500 * base::Millisecond;

// ---- Results and errors ----

DeliveryResult Delivered(std::string_view route);
DeliveryResult Indeterminate(std::string_view route);
base::Error Reject(std::string_view reason);
base::Error RejectWithDetail(std::string_view reason, std::string_view detail);
// The Rejection anywhere in the chain of `err`; null when there is none.
const Rejection* RejectionOf(const base::Error& err);
// The host started writing and cannot tell how far it got. A null cause
// becomes ErrHostTerminalUnavailable.
base::Error IndeterminateWrite(base::Error cause);
bool WriteIndeterminate(const base::Error& err);

// ---- Routing ----

// Stops a dry run with the route and no outcome, and refuses "unavailable"
// a request that requires another route. Empty: go on along `route`.
std::optional<base::Result<DeliveryResult>> Routed(const DeliveryRequest& req, std::string_view route);

// ---- Keystrokes ----

std::vector<TerminalOperation> TypedText(std::string_view text);
std::vector<TerminalOperation> TypedTextThenEnter(std::string_view text);
// `count` presses of `key`; none for a negative count.
std::vector<TerminalOperation> Keys(std::string_view key, int count);
// The terminal side of "interrupt" and "terminate".
base::Result<std::vector<TerminalOperation>> TerminalTurn(const DeliveryRequest& req);

// Not empty, no line break and no control character up to U+00FF.
bool TerminalSafeText(std::string_view text);

// ---- Host calls ----

// Writes `ops` through the host; an empty list is delivered without a host.
base::Result<DeliveryResult> WriteTerminal(const base::Context& ctx, const RuntimeContext& rt,
                                           std::string_view route, const DeliveryRequest& req,
                                           const std::vector<TerminalOperation>& ops);
// Types a command with the request's EncodeCommand into a pane-bound agent.
base::Result<DeliveryResult> DeliverCommand(const base::Context& ctx, const RuntimeContext& rt,
                                            std::string_view route, const DeliveryRequest& req,
                                            std::string_view command);
// Runs `send` once under the host's fence and maps what it ended with. A
// send that no live wait took gives `no_live_wait` (ErrNoLiveWait when
// null); a refused send is "invalid_request" when `refused_is_invalid`, else
// "unavailable" like every other failure.
base::Result<DeliveryResult> SendFenced(const base::Context& ctx, const RuntimeContext& rt, std::string_view route,
                                        const NativeSend& send, const DeliveryRequest& req,
                                        const base::Error& no_live_wait, bool refused_is_invalid);

// "ac-" and 32 lower-case hex digits, fixed by the session and action id.
std::string CommandID(const DeliveryRequest& req);

// ---- Identity matchers ----

// Whether the candidate's executable name, name or first argument, trimmed,
// cut to its last path element and lower-cased, is one of `names`.
bool ProcessNamed(const ProcessCandidate& c, const std::vector<std::string_view>& names);

struct Semver {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;

  bool operator==(const Semver&) const = default;
};
// Exactly three dot-separated runs of digits; anything else is empty.
std::optional<Semver> ParseSemver(std::string_view version);

}  // namespace dravik2::providerapi
