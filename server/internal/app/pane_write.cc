#include "server/internal/app/pane_write.h"

#include <algorithm>

#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "server/internal/app/app.h"
#include "server/internal/applog/applog.h"
#include "server/internal/control/commands.h"
#include "server/internal/herdr/keys.h"
#include "server/internal/promptsubmit/promptsubmit.h"
#include "server/internal/tmuxcli/failure.h"
#include "server/internal/wsapi/target.h"

namespace corvanta::app {

namespace {

using agentcontrol::TerminalOperation;

// A selection list is reset by walking up further than any list is long.
constexpr int kResetSelectionUps = 64;

base::Error indeterminate(const base::Error& err) { return agentcontrol::NewIndeterminateTerminalWriteError(err); }

bool validOperations(const std::vector<TerminalOperation>& ops) {
  return std::all_of(ops.begin(), ops.end(), validTerminalOperation);
}

// Keys gathered for one send-keys command, and whether anything may have
// reached the pane so far.
class tmuxKeyBatch {
 public:
  tmuxKeyBatch(const base::Context& ctx, tmuxcontrol::Session& client, const std::string& paneID, size_t room)
      : ctx_(ctx), client_(client), paneID_(paneID) {
    pending_.reserve(room);
  }

  void add(std::string name) { pending_.push_back(std::move(name)); }
  void addAll(std::vector<std::string> names) {
    for (std::string& n : names) pending_.push_back(std::move(n));
  }
  void markWritten() { written_ = true; }
  bool written() const { return written_; }

  base::Error flush() {
    if (pending_.empty()) return {};
    written_ = true;
    base::Error err;
    // tmux's own C-c goes through its key table; the byte is what the pane's
    // program expects as an interrupt.
    if (pending_.size() == 1 && pending_[0] == "C-c") {
      err = control::SendHexKeys(ctx_, client_, paneID_, 0, "\x03");
    } else {
      err = control::SendKeys(ctx_, client_, paneID_, 0, false, pending_);
    }
    pending_.clear();
    return err;
  }

 private:
  const base::Context& ctx_;
  tmuxcontrol::Session& client_;
  const std::string& paneID_;
  std::vector<std::string> pending_;
  bool written_ = false;
};

// Runs the screen check of `op` against the pane and queues the keys it
// gives. The error already says whether something was written before.
base::Error runTmuxScreenCheck(const base::Context& ctx, tmuxcontrol::Session& client, const std::string& paneID,
                               const TerminalOperation& op, tmuxKeyBatch& keys) {
  const auto wrap = [&](const base::Error& err) { return keys.written() ? indeterminate(err) : err; };
  base::Result<screenCheckResult> check = resolveScreenCheck(
      ctx, [&] { return control::CapturePaneText(ctx, client, paneID, 0); }, op);
  if (!check) return wrap(agentcontrol::ErrUnavailable);
  if (!check->matched) return wrap(agentcontrol::ErrProviderDialogNotVisible);
  keys.addAll(std::move(check->keys));
  return {};
}

}  // namespace

bool validTerminalOperation(const TerminalOperation& op) {
  const int set = int(!op.Literal.empty()) + int(!op.Raw.empty()) + int(!op.Key.empty()) + int(op.ResetSelection) +
                  int(!op.ScreenCheck.empty());
  return set == 1;
}

// ---- byte-oriented terminals ----

std::pair<std::string, bool> terminalKeyBytes(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    const herdr::WSKeyClassification key = herdr::ClassifyWSKey(name);
    // Page keys classify as scrolling; a byte writer cannot scroll.
    if (!key.OK || key.Kind != herdr::WSKeySend || key.Bytes.empty()) return {"", false};
    out += key.Bytes;
  }
  return {out, !out.empty()};
}

base::Result<std::vector<terminalByteWrite>> terminalByteWrites(const std::vector<TerminalOperation>& ops) {
  if (!validOperations(ops)) return agentcontrol::ErrInvalidRequest;
  std::vector<terminalByteWrite> out;
  out.reserve(ops.size());
  for (const TerminalOperation& op : ops) {
    terminalByteWrite w;
    w.Pause = op.Pause;
    if (!op.ScreenCheck.empty()) {
      w.ScreenWait = op.ScreenWait;
      w.Screen = [op](std::string_view screen) -> std::pair<std::string, bool> {
        auto [names, matched] = agentcontrol::ResolveScreenCheck(screen, op);
        if (!matched) return {"", false};
        return terminalKeyBytes(names);
      };
    } else if (op.ResetSelection) {
      const std::string up = terminalKeyBytes({"up"}).first;
      w.Bytes.reserve(up.size() * kResetSelectionUps);
      for (int i = 0; i < kResetSelectionUps; ++i) w.Bytes += up;
    } else if (!op.Literal.empty()) {
      w.Bytes = op.Literal;
    } else if (!op.Raw.empty()) {
      w.Bytes = op.Raw;
    } else {
      auto [bytes, ok] = terminalKeyBytes({op.Key});
      if (!ok) return agentcontrol::ErrInvalidRequest;
      w.Bytes = std::move(bytes);
    }
    out.push_back(std::move(w));
  }
  return out;
}

// ---- tmux ----

base::Error sendTmuxRaw(const base::Context& ctx, tmuxcontrol::Session& client, const std::string& paneID,
                        std::string_view raw) {
  while (!raw.empty()) {
    const std::string_view piece = raw.substr(0, kTmuxRawChunk);
    if (base::Error err = control::SendHexKeys(ctx, client, paneID, 0, piece)) return err;
    raw.remove_prefix(piece.size());
  }
  return {};
}

base::Error writeTmuxPaneOperations(const base::Context& ctx, tmuxcontrol::Session& client,
                                    const std::string& sessionID, const std::string& paneID,
                                    const std::vector<TerminalOperation>& ops) {
  base::Error cause;
  if (paneID.empty()) {
    cause = tmuxcli::ErrTmuxPaneNotFound;
  } else if (base::Result<control::PaneTarget> pane = control::InspectPaneTarget(ctx, client, paneID); !pane) {
    cause = pane.error();
  } else if (pane->SessionID != sessionID || pane->PaneID != paneID) {
    cause = control::ErrTmuxPaneTargetNotOwned;
  }
  if (cause) return base::Errorf("%w: tmux pane: %v", agentcontrol::ErrUnavailable, cause);

  // Keys go out together at the next literal, raw, screen check or pause,
  // or at the end. Send failures do not pass their cause on: the caller
  // learns only that the outcome is unknown.
  tmuxKeyBatch keys(ctx, client, paneID, ops.size());
  const base::Error failed = indeterminate(agentcontrol::ErrUnavailable);
  for (const TerminalOperation& op : ops) {
    if (!op.ScreenCheck.empty()) {
      if (keys.flush()) return failed;
      if (base::Error err = runTmuxScreenCheck(ctx, client, paneID, op, keys)) return err;
    } else if (op.ResetSelection) {
      keys.add("Home");
    } else if (!op.Literal.empty()) {
      if (keys.flush()) return failed;
      keys.markWritten();
      if (control::SendKeys(ctx, client, paneID, 0, true, {op.Literal})) return failed;
    } else if (!op.Raw.empty()) {
      if (keys.flush()) return failed;
      keys.markWritten();
      if (sendTmuxRaw(ctx, client, paneID, op.Raw)) return failed;
    } else {
      keys.add(op.Key);
    }
    if (op.Pause > base::Duration(0)) {
      if (keys.flush()) return failed;
      if (sleepContext(ctx, op.Pause)) return failed;
    }
  }
  if (keys.flush()) return failed;
  return {};
}

base::Error app::writeTmuxPaneTerminal(const base::Context& ctx, const std::string& sessionID,
                                       const std::string& paneID, const std::vector<TerminalOperation>& ops) {
  std::shared_ptr<ptyorch::Hub> hub = ptyHub();
  if (!hub || sessionID.empty() || paneID.empty() || ops.empty()) return agentcontrol::ErrUnavailable;
  if (!validOperations(ops)) return agentcontrol::ErrInvalidRequest;
  base::Context fenced = ctx;
  if (std::string generation = agentcontrol::BindingServerGeneration(ctx); !generation.empty()) {
    fenced = tmuxcli::WithExpectedServerGeneration(ctx, generation);
  }
  base::Result<control::Lease> lease = hub->AcquireControl(fenced, sessionID);
  if (!lease || !lease->Control) {
    if (lease && lease->Release) lease->Release();
    return agentcontrol::ErrUnavailable;
  }
  base::Error err = writeTmuxPaneOperations(fenced, *lease->Control, sessionID, paneID, ops);
  lease->Release();
  return err;
}

// ---- any backend ----

base::Result<agentControlTarget> app::resolveAgentControlTarget(std::string_view backend,
                                                                const std::string& sessionID,
                                                                const std::string& paneID) {
  if (sessionID.empty() || paneID.empty()) return agentcontrol::ErrUnavailable;
  const std::string name = backend.empty() ? sessionBackend() : std::string(backend);
  // The herdr and luvus panes are checked against their services' views;
  // without a view there is nothing to check against.
  if (name == "herdr" || name == "luvus") return agentcontrol::ErrUnavailable;
  return agentControlTarget{name, sessionID, paneID, ""};
}

base::Error app::writePaneTerminal(const base::Context& ctx, std::string_view backend, const std::string& sessionID,
                                   const std::string& paneID, const std::vector<TerminalOperation>& ops) {
  base::Result<agentControlTarget> target = resolveAgentControlTarget(backend, sessionID, paneID);
  if (!target) return base::Errorf("%w: resolve target: %v", agentcontrol::ErrUnavailable, target.error());
  if (target->Backend == "tmux") return writeTmuxPaneTerminal(ctx, target->SessionID, target->PaneID, ops);
  return agentcontrol::ErrUnsupported;
}

// ---- waits ----

base::Error sleepContext(const base::Context& ctx, base::Duration d) {
  if (base::Error err = ctx.Err()) return err;
  base::Timer timer = base::NewTimer(ctx.clock(), d);
  const int which = base::Select({timer.C().RecvCase(), base::SignalCase(ctx.Done())});
  timer.Stop();
  return which == 1 ? ctx.Err() : base::Error();
}

base::Result<screenCheckResult> resolveScreenCheck(const base::Context& ctx,
                                                   const std::function<base::Result<std::string>()>& capture,
                                                   const TerminalOperation& op) {
  const base::Duration start = ctx.clock().SteadyNow();
  for (;;) {
    base::Result<std::string> screen = capture();
    if (!screen) return screen.error();
    auto [keys, matched] = agentcontrol::ResolveScreenCheck(*screen, op);
    if (matched) return screenCheckResult{std::move(keys), true};
    if (ctx.clock().SteadyNow() - start >= op.ScreenWait) return screenCheckResult{};
    if (base::Error err = sleepContext(ctx, kScreenCheckInterval)) return err;
  }
}

// ---- text submission ----

paneTerminalWriter paneWriter(app& a, base::Context ctx, std::string backend, std::string sessionID,
                              std::string paneID) {
  return [&a, ctx = std::move(ctx), backend = std::move(backend), sessionID = std::move(sessionID),
          paneID = std::move(paneID)](const std::vector<TerminalOperation>& ops) {
    return a.writePaneTerminal(ctx, backend, sessionID, paneID, ops);
  };
}

base::Error submitPaneTerminalText(const paneTerminalWriter& write, const wsapi::TerminalInputDataV3& input) {
  if (promptsubmit::Reason reason = promptsubmit::CheckTerminalText(input.Text); !reason.empty()) {
    return wsapi::NewTerminalSubmissionRejectedError(std::string(reason));
  }
  std::vector<TerminalOperation> ops(1);
  ops[0].Raw = promptsubmit::Encode(input.Text, input.Bracketed);
  if (input.Submit) {
    ops[0].Pause = kSubmissionEnterPause;
    ops.emplace_back().Raw = "\r";
  }
  base::Error err = write(ops);
  if (!err) return {};
  applog::Warn("WS", "terminal submission write failed submission_id=%q: %v", input.SubmissionID, err);
  return agentcontrol::IsIndeterminateTerminalWrite(err) ? wsapi::ErrTerminalSubmissionWriteIndeterminate
                                                         : wsapi::ErrTerminalSubmissionNotWritten;
}

}  // namespace corvanta::app
