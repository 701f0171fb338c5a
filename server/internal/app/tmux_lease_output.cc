// The tmux lease's steps that keep a selected pane in step with the phone
// and with tmux (size, visibility, focus, following), its close, and the
// output follower that carries the attached client's output to the channel.
#include <optional>
#include <utility>

#include "base/sync/defer.h"
#include "base/sync/select.h"
#include "base/sync/task.h"
#include "server/internal/app/app.h"
#include "server/internal/app/tmux_lease.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::app {
namespace {

using wsapi::NewTerminalTargetError;
using wsapi::TerminalTargetV3;

// A piece of output handed to the channel, and what one read may copy.
constexpr size_t kOutputPieceBytes = 65536;
constexpr int64_t kOutputReadBudget = 1048576;


template <class T>
base::Error resultError(const base::Result<T>& r) {
  return r.ok() ? base::Error() : r.error();
}

base::TaskGroup& followers() {
  static auto* group = new base::TaskGroup();
  return *group;
}

// A claim without a done signal counts as ended.
bool claimEnded(const base::Signal& done) { return !done || done.Fired(); }

}  // namespace

// ---- follower ----

void followTmuxTerminalOutput(const base::Context& scope, ptyorch::AttachPTY keep, ptyproc::OutputHistory* history,
                              uint64_t after, ptysession::ClaimPtr claim, base::Chan<wsapi::TerminalOutput> queue) {
  auto [inner, cancel_inner] = base::WithCancel(scope);
  base::Defer exit{[cancel = cancel_inner, queue]() mutable {
    cancel();
    queue.Close();
  }};
  const base::Signal done = claim ? claim->Done() : nullptr;
  // The claim ending interrupts a wait on the history.
  base::Registration watcher = done ? done.OnFire([cancel = cancel_inner] { cancel(); }) : base::Registration();

  auto displaced = [&] { (void)queue.Send(wsapi::TerminalOutput{"", wsapi::ErrTerminalOwnerDisplaced}, scope); };
  // Hands one record over unless the claim or the follow scope ends first.
  auto deliver = [&](wsapi::TerminalOutput out) {
    if (claimEnded(done)) {
      displaced();
      return false;
    }
    switch (base::Select({queue.SendCase(std::move(out)), base::SignalCase(done), base::SignalCase(scope.Done())})) {
      case 0:
        return true;
      case 1:
        displaced();
        return false;
      default:
        return false;
    }
  };

  if (!history) return;
  while (!scope.Err()) {
    if (claimEnded(done)) {
      displaced();
      return;
    }
    if (history->WaitAfter(inner, after)) {
      // A closed history ends the output without an error record.
      if (claimEnded(done)) displaced();
      return;
    }
    ptyproc::ReadResult read = history->ReadAfter(after, kOutputReadBudget);
    if (read.Mode == ptyproc::ReadModeResync) {
      (void)deliver(wsapi::TerminalOutput{"", wsapi::ErrTerminalOutputGap});
      return;
    }
    for (ptyproc::Chunk& chunk : read.Chunks) {
      if (chunk.Data.size() <= kOutputPieceBytes) {
        if (!deliver(wsapi::TerminalOutput{std::move(chunk.Data), base::Error()})) return;
      } else {
        for (size_t at = 0; at < chunk.Data.size(); at += kOutputPieceBytes) {
          if (!deliver(wsapi::TerminalOutput{chunk.Data.substr(at, kOutputPieceBytes), base::Error()})) return;
        }
      }
      after = chunk.Seq;
    }
  }
  (void)keep;
}

void tmuxTerminalLease::stopFollower() {
  if (!cancel) return;
  cancel();
  cancel = nullptr;
}

base::Chan<wsapi::TerminalOutput> tmuxTerminalLease::startFollower(uint64_t after) {
  stopFollower();
  auto [scope, stop] = base::WithCancel(base::Background());
  cancel = stop;
  base::Chan<wsapi::TerminalOutput> queue(0);
  ptyorch::AttachPTY pty = session;
  ptyproc::OutputHistory* history = pty ? pty->History() : nullptr;
  ptysession::ClaimPtr held = claim;
  if (base::Error err = base::Go(followers(), "tmux-terminal-output", [scope, pty, history, after, held, queue] {
        followTmuxTerminalOutput(scope, pty, history, after, held, queue);
      })) {
    queue.Close();
  }
  return queue;
}

// ---- claim checks ----

bool tmuxTerminalLease::ownsSession(const TerminalTargetV3& t) const {
  return !closed && session && opened.Lease && t.SessionID == target.SessionID &&
         t.BackendInstanceID == target.BackendInstanceID;
}

base::Error tmuxTerminalLease::runClaimFollowing(const base::Context& ctx, const std::function<base::Error()>& step) {
  auto svc = sessions();
  if (!svc.ok()) return svc.error();
  return svc->runTerminalClaimFollowing(ctx, claim, step);
}

base::Error tmuxTerminalLease::requireCurrentFollowing(const base::Context& ctx, const TerminalTargetV3& t) {
  if (!ownsSession(t)) return NewTerminalTargetError(wsapi::kCodeTargetNotOwned);
  return tmuxTerminalError(runClaimFollowing(ctx, [] { return base::Error(); }));
}

// ---- size and visibility ----

base::Error waitTmuxTerminalResize(const base::Context& ctx, const ptyorch::AttachPTY& pty, uint16_t c, uint16_t r) {
  auto [applied, ok] = pty->RequestResizeAppliedCh(c, r);
  if (!ok) return ptyproc::ErrSessionExited;
  std::optional<base::Error> got;
  if (base::Select({applied.RecvCase(&got), base::SignalCase(ctx.Done())}) == 1) return ctx.Err();
  return got ? *got : ptyproc::ErrSessionExited;
}

// Runs `step` on the selected pane after checking that the claim still
// shows the active pane of the active window as tmux sees it.
static base::Error runOnActiveClaim(tmuxTerminalLease& lease, const base::Context& fenced,
                                    const std::function<base::Error()>& step) {
  auto svc = lease.sessions();
  if (!svc.ok()) return svc.error();
  const ptysession::ClaimPtr held = lease.claim;
  return lease.runClaimFollowing(fenced, [&]() -> base::Error {
    if (!held) return ptysession::ErrTargetNotOwned;
    auto [window_id, pane_id] = held->Target();
    if (base::Error err = svc->CheckActiveTerminalTarget(fenced, held->SessionID(), window_id, pane_id, held)) {
      return err;
    }
    return step();
  });
}

base::Error tmuxTerminalLease::resize(const base::Context& ctx, const TerminalTargetV3& t, uint16_t c, uint16_t r,
                                      bool lockTTY, bool wait) {
  if (!ownsSession(t)) return NewTerminalTargetError(wsapi::kCodeTargetNotOwned);
  const base::Context fenced = tmuxcli::WithExpectedServerGeneration(ctx, generation);
  const std::shared_ptr<sessionattach::Lease> attach = opened.Lease;
  base::Error err = runOnActiveClaim(*this, fenced, [&] {
    return wait ? resultError(attach->Resize(fenced, c, r, lockTTY))
                : resultError(attach->ForceResizeOnTabEnter(fenced, c, r, lockTTY));
  });
  // The wait happens outside the claim's lock: applying the size needs the
  // PTY session's own tasks.
  if (!err && wait) err = waitTmuxTerminalResize(fenced, session, c, r);
  if (err) return tmuxTerminalError(err);
  cols = c;
  rows = r;
  return base::Error();
}

base::Error tmuxTerminalLease::ForceResizeOnTabEnter(const base::Context& ctx, const TerminalTargetV3& t, uint16_t c,
                                                     uint16_t r, bool lockTTYSize) {
  return resize(ctx, t, c, r, lockTTYSize, false);
}

base::Error tmuxTerminalLease::Visibility(const base::Context& ctx, const TerminalTargetV3& t, bool v) {
  if (!ownsSession(t)) return NewTerminalTargetError(wsapi::kCodeTargetNotOwned);
  const base::Context fenced = tmuxcli::WithExpectedServerGeneration(ctx, generation);
  const std::shared_ptr<sessionattach::Lease> attach = opened.Lease;
  base::Error err = runOnActiveClaim(*this, fenced, [&]() -> base::Error {
    if (v == visible) return base::Error();
    return v ? resultError(attach->Foreground(fenced, cols, rows)) : resultError(attach->Background(fenced));
  });
  if (err) return tmuxTerminalError(err);
  visible = v;
  return base::Error();
}

// ---- continuous switch and following ----

base::Result<bool> tmuxTerminalLease::ProbeContinuousSwitch(const base::Context& ctx, const TerminalTargetV3& t) {
  if (base::Error err = ctx.Err()) return err;
  if (closed || !session || !opened.Lease || !claim || t.Backend != "tmux" ||
      t.BackendInstanceID != target.BackendInstanceID) {
    return false;
  }
  auto resolved = provider.resolve(ctx, t);
  if (!resolved.ok()) {
    if (base::Is(resolved.error(), base::ErrCanceled) || base::Is(resolved.error(), base::ErrDeadlineExceeded)) {
      return resolved.error();
    }
    return false;
  }
  const bool process_live = session->PtyCore() && !session->Exited();
  return resolved->identity.Generation == generation && !claimEnded(claim->Done()) && process_live;
}

base::Error tmuxTerminalLease::FocusTarget(const base::Context& ctx, const TerminalTargetV3& t) {
  if (closed || !opened.Lease) return NewTerminalTargetError(wsapi::kCodeBackendUnavailable);
  if (!session || !claim || t.Backend != "tmux" || t.BackendInstanceID != target.BackendInstanceID) {
    return NewTerminalTargetError(wsapi::kCodeTerminalSwitchUnsupported);
  }
  auto resolved = provider.resolve(ctx, t);
  if (!resolved.ok()) return resolved.error();
  if (resolved->identity.Generation != generation) return NewTerminalTargetError(wsapi::kCodeStaleBackendInstance);
  auto svc = sessions();
  if (!svc.ok()) return svc.error();
  const base::Context fenced = tmuxcli::WithExpectedServerGeneration(ctx, resolved->identity.Generation);
  auto moved = svc->FocusTerminalTarget(fenced, claim, target.SessionID, t.SessionID, t.WindowID, t.PaneID);
  if (!moved.ok()) return tmuxTerminalError(moved.error());
  if (*moved != claim) return NewTerminalTargetError(wsapi::kCodeTargetNotOwned);
  opened.Lease->RetargetSession(t.SessionID);
  target = t;
  generation = resolved->identity.Generation;
  return base::Error();
}

wsapi::FollowedTarget tmuxTerminalLease::SyncFollowedTarget(const base::Context& ctx) {
  if (closed || !claim || !session) return {};
  auto svc = sessions();
  if (!svc.ok()) return {target, false, svc.error()};
  const base::Context fenced = tmuxcli::WithExpectedServerGeneration(ctx, generation);
  auto followed = svc->FollowTerminalTarget(fenced, claim);
  if (!followed.ok()) return {target, false, tmuxTerminalError(followed.error())};
  TerminalTargetV3 now = target;
  now.SessionID = claim->SessionID();
  now.WindowID = followed->WindowID;
  now.PaneID = followed->PaneID;
  if (now == target) return {target, false, base::Error()};
  target = now;
  return {now, true, base::Error()};
}

// ---- close ----

base::Error tmuxTerminalLease::Close(const base::Context& ctx) {
  closed = true;
  stopFollower();
  if (claim) {
    claim->Release();
    claim = nullptr;
  }
  return closeAttachment(ctx, "lease_close");
}

base::Error tmuxTerminalLease::closeAttachment(const base::Context& ctx, const std::string& reason) {
  layout.releaseLayout(ctx, reason == "lease_close");
  bool completed = true;
  if (opened.Lease) {
    completed = opened.Lease->Close(ctx);
    if (!completed) (void)opened.Lease->StartClose(base::WithoutCancel(ctx));
  }
  if (claim) claim->Release();
  if (session) {
    stream.noteClosed(terminalID, session, reason, completed);
    session->SetHostPalette(nullptr);
    std::shared_ptr<ptyorch::Hub> hub = provider.application ? provider.application->ptyHub() : nullptr;
    if (hub) {
      hub->ReleaseTerminalPty(session, !completed);
    } else {
      session->Finish();
    }
  }
  stream = tmuxStreamAttach{};
  session = nullptr;
  opened = sessionhandle::Opened{};
  target = TerminalTargetV3{};
  generation.clear();
  claim = nullptr;
  return completed ? base::Error() : NewTerminalTargetError(wsapi::kCodeBackendUnavailable);
}

}  // namespace corvanta::app
