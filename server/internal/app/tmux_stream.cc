// Stream attach of a tmux pane and the phone's query replies to the
// attached client.
#include "server/internal/app/tmux_stream.h"

#include <utility>

#include "server/internal/applog/applog.h"
#include "server/internal/termstream/termstream.h"
#include "server/internal/tmuxcli/failure.h"
#include "server/internal/wsapi/stream.h"
#include "server/internal/wsapi/target.h"

namespace corvanta::app {

namespace {

int attachPID(const ptyorch::AttachPTY& pty) {
  auto attach = pty ? pty->Attach() : nullptr;
  return attach ? attach->Pid : 0;
}

bool clientExited(const ptyorch::AttachPTY& pty) {
  auto attach = pty ? pty->Attach() : nullptr;
  if (!attach) return true;
  return (attach->Waiter && attach->Waiter->DoneChan().Fired()) || pty->Exited();
}

}  // namespace

void tmuxStreamAttach::noteClosed(const std::string& terminalID, const ptyorch::AttachPTY& pty,
                                  const std::string& reason, bool detached) const {
  if (!active) return;
  applog::Info("PTY",
               "tmux stream attach closed terminal=%s session=%s pid=%d reason=%s detached=%t exited=%t lifetime=%s",
               terminalID, sessionID, pid, reason, detached, clientExited(pty), age());
}

base::Duration tmuxStreamAttach::age() const {
  return wsapi::StreamElapsed(started, (clock ? *clock : base::RealClock()).Now());
}

base::Result<wsapi::TerminalScreen> selectTmuxTargetStream(tmuxStreamHost& host, const base::Context& ctx,
                                                           const wsapi::TerminalTargetV3& target, uint16_t cols,
                                                           uint16_t rows, bool lockTTY, const std::string& bg) {
  // A closed lease would attach a client that nothing releases.
  if (host.closed()) return wsapi::NewTerminalTargetError(wsapi::kCodeBackendUnavailable);
  auto generation = host.resolve(ctx, target);
  if (!generation.ok()) return generation.error();
  const base::Context fenced = tmuxcli::WithExpectedServerGeneration(ctx, *generation);
  if (base::Error err = host.validate(fenced, target)) return host.terminalError(err);
  host.stopFollower();

  const wsapi::TerminalLayoutIntent intent = wsapi::TerminalLayoutIntentFromContext(fenced);
  host.captureLayout(fenced, target.SessionID, intent);
  // Every stream select attaches a client of its own, whose stream starts
  // with tmux drawing the whole screen.
  if (host.attached()) {
    if (base::Error err = host.closeAttachment(fenced, "reattach")) return err;
  }

  const base::Clock& clock = host.clock();
  const std::string& terminalID = host.terminalID();
  const base::Time started = clock.Now();
  if (base::Error err = host.openAttachment(fenced, target.SessionID, "", cols, rows, lockTTY)) {
    err = host.terminalError(err);
    applog::Warn("PTY", "tmux stream attach failed terminal=%s session=%s code=%v elapsed=%s", terminalID,
                 target.SessionID, err, wsapi::StreamElapsed(started, clock.Now()));
    return err;
  }
  const ptyorch::AttachPTY pty = host.attachedPty();
  tmuxStreamAttach& stream = host.streamRecord();
  stream = {true, target.SessionID, attachPID(pty), started, &clock};
  applog::Info("PTY", "tmux stream attach spawned terminal=%s session=%s pid=%d elapsed=%s", terminalID,
               target.SessionID, stream.pid, stream.age());

  auto [fg, style] = host.terminalStyle(fenced, bg);
  auto prepared = host.prepareTarget(fenced, target, cols, rows, lockTTY, fg, style);
  if (!prepared.ok()) {
    base::Error err = host.terminalError(prepared.error());
    applog::Warn("PTY", "tmux stream target failed terminal=%s session=%s pid=%d code=%v elapsed=%s", terminalID,
                 target.SessionID, stream.pid, err, stream.age());
    // The call's context may be what ran out; the client must go anyway.
    auto [closeCtx, done] = base::WithTimeout(base::WithClock(base::Background(), clock), 10 * base::Second);
    (void)host.closeAttachment(closeCtx, "select_failed");
    done();
    return err;
  }

  host.select(target, cols, rows, *generation, prepared->Claim);
  host.settleLayout(fenced, intent);
  applog::Info("PTY", "tmux stream attach established terminal=%s session=%s window=%s pane=%s pid=%d elapsed=%s",
               terminalID, target.SessionID, target.WindowID, target.PaneID, stream.pid, stream.age());
  // From the client's first chunk: the stream is the screen.
  const tmuxStreamHost::Following following = host.startFollower(pty, 0, prepared->Claim);
  host.startTask("tmux-first-byte", [scope = following.scope, pty, terminalID, record = stream] {
    logTmuxStreamFirstByte(scope, pty, terminalID, record);
  });

  wsapi::TerminalScreen screen;
  screen.Target = target;
  screen.Output = following.output;
  screen.State = host.attachedState();
  screen.Events = host.attachedEvents();
  screen.Stream = true;
  return screen;
}

void logTmuxStreamFirstByte(const base::Context& scope, const ptyorch::AttachPTY& pty, const std::string& terminalID,
                            const tmuxStreamAttach& stream) {
  ptyproc::OutputHistory* history = pty ? pty->History() : nullptr;
  if (!history || history->WaitAfter(scope, 0)) return;
  applog::Info("PTY", "tmux stream first byte terminal=%s session=%s pid=%d after=%s", terminalID, stream.sessionID,
               stream.pid, stream.age());
}

base::Error writeTmuxQueryReply(tmuxStreamHost& host, const base::Context& ctx, std::string_view bytes) {
  auto input = host.attachedInput();
  if (host.closed() || !input) return wsapi::NewTerminalTargetError(wsapi::kCodeBackendUnavailable);
  const auto runs = termstream::SplitQueryReplies(bytes);
  if (runs.size() != 1 || !runs.front().Reply) return wsapi::NewTerminalTargetError(wsapi::kCodeInvalidTarget);
  if (base::Error err = host.writeClientReplies(ctx, std::string(runs.front().Data))) {
    return host.terminalError(err);
  }
  return {};
}

}  // namespace corvanta::app
