// Moving between targets of one backend without a new screen. A continuous
// switch only asks the backend to focus the new target while the live byte
// stream keeps running; focus follow adopts a focus change made inside the
// backend itself (on the computer) and tells the phone.
#include <utility>

#include "server/internal/wirepb/multiplex.pb.h"
#include "server/internal/wsapi/channel.h"
#include "server/internal/wsapi/connection.h"
#include "server/internal/wsapi/state.h"

namespace corvanta::wsapi::detail {

using Stage = terminalSwitchStage;

namespace {

// Whether `a` and `b` lie in different tabs, windows or sessions: they
// differ in a field other than the pane.
bool otherTab(TerminalTargetV3 a, TerminalTargetV3 b) {
  a.PaneID.clear();
  b.PaneID.clear();
  return a != b;
}

}  // namespace

// ---- worker side ----

bool probeContinuousSwitch(const std::shared_ptr<TerminalLease>& lease, const base::Context& ctx,
                           const TerminalTargetV3& target) {
  auto* c = dynamic_cast<TerminalContinuousSwitchLease*>(lease.get());
  if (!c) return false;
  auto can = c->ProbeContinuousSwitch(ctx, target);
  return can.ok() && *can;
}

bool execFocusJob(const std::string& terminalID, const std::shared_ptr<TerminalLease>& lease,
                  const base::Context& ctx, const terminalJob& job, bool lockDefault, terminalResult& r) {
  const auto& focus = std::get<terminalFocusJob>(job.op);
  const TerminalTargetV3& target = job.target;
  const bool lock = focus.lockTTYSize.value_or(lockDefault);
  bool enterTab = focus.enterTab;
  r.err = [&]() -> base::Error {
    if (!enterTab) {
      // A move within the tab the phone saw may still leave the tab the
      // backend shows, when its focus moved on its own meanwhile.
      if (auto* f = dynamic_cast<TerminalFollowLease*>(lease.get())) {
        FollowedTarget now = f->SyncFollowedTarget(ctx);
        if (now.Err) return now.Err;
        enterTab = !now.Target.empty() && otherTab(now.Target, target);
      }
    }
    auto* c = dynamic_cast<TerminalContinuousSwitchLease*>(lease.get());
    if (!c) return NewTerminalTargetError(kCodeTerminalSwitchUnsupported);
    if (auto err = c->FocusTarget(ctx, target)) return err;
    r.focusApplied = true;
    if (auto err = updateHostAppearance(lease, ctx)) return err;
    if (enterTab) {
      auto* t = dynamic_cast<TerminalTabEntryLease*>(lease.get());
      if (!t) return NewTerminalTargetError(kCodeTerminalSwitchUnsupported);
      if (auto err = t->ForceResizeOnTabEnter(ctx, target, focus.cols, focus.rows, lock)) return err;
    }
    claimTerminalLayout(terminalID, lease, ctx, target);
    return {};
  }();
  return lock;
}

void execFollowJob(const std::shared_ptr<TerminalLease>& lease, const base::Context& ctx, const terminalJob& job,
                   terminalResult& r) {
  auto* f = dynamic_cast<TerminalFollowLease*>(lease.get());
  if (!f) return;
  FollowedTarget got = f->SyncFollowedTarget(ctx);
  r.followed = got.Target;
  r.err = got.Err;
  if (!r.err && !got.Target.empty()) r.followChanged = got.Target != job.target;
}

// ---- channel loop: continuous switch ----

void terminalChannel::enterContinuousSwitch() {
  wire::TerminalServerMessage msg;
  auto* acc = msg.mutable_switch_accepted();
  *acc->mutable_previous_target() = terminalTargetToWire(owner.target);
  *acc->mutable_target() = terminalTargetToWire(pending.target);
  acc->set_continuous(true);
  acc->set_previous_generation(owner.generation);
  send(std::move(msg));

  pending.stage = Stage::focusing;
  pending.recovering = false;
  const bool enterTab = owner.target == pending.target || otherTab(owner.target, pending.target);
  enqueue({work_.ctx, generation, pending.target, pending.gate,
           terminalFocusJob{cols, rows, pending.lockTTYSize, enterTab}});
  // Held input follows the focus, in the order it was typed.
  releasePendingSwitchJobs();
}

void terminalChannel::releasePendingSwitchJobs() {
  std::vector<terminalJob> held = std::move(pending.buffered);
  pending.buffered = {};
  pending.bufferedBytes = 0;
  for (auto& job : held) {
    if (std::holds_alternative<terminalInputJob>(job.op)) {
      enqueueInput(std::move(job));
    } else {
      enqueue(std::move(job));
    }
  }
}

void terminalChannel::resultFocus(const terminalResult& r) {
  if (pending.stage != Stage::focusing) return;
  if (r.err) {
    const std::string code = terminalErrorCode(r.err);
    if (r.focusApplied) {
      // The backend did move: the phone's owner must match it before the
      // screen is restored.
      owner = {pending.target, generation, true};
      if (state_) state_->target = owner.target;
      recoverWith(code, false);
    } else if (base::As<terminalFocusUncertainError>(r.err)) {
      recoverWith(code, false);
    } else {
      failContinuous(code, terminalBackendFailures(r.err));
    }
    return;
  }
  if (!flushOutput()) return;
  pending.stage = Stage::steady;
  pending.recovering = false;
  pending.returning = false;
  owner = {pending.target, generation, true};
  finalSeq = seq;
  stopDeadline();
  if (state_) state_->target = owner.target;
  sendSwitchComplete();
  reportSizeAfterSettle();
  if (followDirty_) enqueueFollow();
}

// ---- channel loop: follow ----

void terminalChannel::enqueueFollow() {
  if (pending.stage != Stage::steady || followJobPending_) {
    followDirty_ = true;
    return;
  }
  followDirty_ = false;
  stopFollowRetry();
  followJobPending_ = true;
  enqueue({work_.orElse(ctx), owner.generation, owner.target, nullptr, terminalFollowJob{}});
}

void terminalChannel::handleFollowResult(const terminalResult& r) {
  // An answer about an earlier owner: the switch since then reset the flags.
  if (r.job.ctx.Err() || r.job.generation != owner.generation || r.job.target != owner.target) return;
  followJobPending_ = false;
  if (r.err) {
    // Retried quietly a few times; the next session change starts afresh.
    stopFollowRetry();
    if (++followRetryCount_ <= kFollowRetryLimit) followRetry_ = base::NewTimer(clock_, kFollowRetryDelay);
    return;
  }
  followRetryCount_ = 0;
  if (r.followChanged && pending.stage == Stage::steady && r.followed != owner.target) {
    commitFollowedTarget(r.followed);
  }
  if (followDirty_) enqueueFollow();
}

void terminalChannel::commitFollowedTarget(const TerminalTargetV3& target) {
  owner.target = target;
  if (state_) state_->target = target;
  if (!focusFollowEnabled || !flushOutput()) return;
  wire::TerminalServerMessage msg;
  auto* f = msg.mutable_target_followed();
  *f->mutable_active_target() = terminalTargetToWire(owner.target);
  f->set_final_seq(seq);
  // A newer notice replaces one still waiting for room.
  sendKeyed(events_.orElse(ctx), generation, std::move(msg), "target_followed");
}

void terminalChannel::stopFollowRetry() {
  if (followRetry_) followRetry_->Stop();
  followRetry_.reset();
}

void terminalChannel::resetFollow() {
  followJobPending_ = false;
  followDirty_ = false;
  followRetryCount_ = 0;
  stopFollowRetry();
}

void terminalChannel::followSessionChange() {
  followRetryCount_ = 0;
  enqueueFollow();
  watchSizeChange();
}

}  // namespace corvanta::wsapi::detail
