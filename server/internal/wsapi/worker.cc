// The backend worker of a terminal channel: the only caller of the channel's
// lease, running its jobs one at a time, in queue order, each under a
// deadline, and posting one result per job back to the command loop.
#include <utility>

#include "server/internal/wsapi/channel.h"
#include "server/internal/wsapi/connection.h"

namespace corvanta::wsapi {
namespace detail {
namespace {

const base::ContextKey hostAppearanceKey;
const base::ContextKey layoutIntentKey;

base::Error code(std::string_view c) { return NewTerminalTargetError(c); }

template <class I>
I* as(const std::shared_ptr<TerminalLease>& lease) {
  return dynamic_cast<I*>(lease.get());
}

}  // namespace

base::Error updateHostAppearance(const std::shared_ptr<TerminalLease>& lease, const base::Context& ctx) {
  auto* h = as<TerminalHostAppearanceLease>(lease);
  if (!h) return {};
  const TerminalHostAppearanceDataV3* a = HostAppearanceFromContext(ctx);
  return h->UpdateHostAppearance(ctx, a ? *a : TerminalHostAppearanceDataV3{});
}

void terminalChannel::runBackend() {
  const auto& backend = mc->deps().TerminalBackend;
  TerminalLeaseResult opened;
  {
    auto [openCtx, done] = base::WithTimeout(ctx, timeout);
    opened = backend ? backend->OpenTerminal(openCtx, id) : TerminalLeaseResult{};
    done();
  }
  std::shared_ptr<TerminalLease> lease = opened.lease;
  // Closed whenever the worker ends, under a scope the channel's end does
  // not cancel; also a lease that came with an error.
  struct closer {
    std::shared_ptr<TerminalLease> lease;
    const base::Clock& clock;
    base::Duration timeout;
    ~closer() {
      if (!lease) return;
      auto [closeCtx, done] = base::WithTimeout(base::WithClock(base::Background(), clock), timeout);
      (void)lease->Close(closeCtx);
      done();
    }
  } closeLease{lease, clock_, timeout};
  if (opened.err || !lease) {
    // A channel whose scope already ended belongs to a connection that is
    // stopping on its own; failing it here would close the socket before
    // its queued close frame goes out.
    if (!ctx.Err()) failConnection();
    return;
  }

  bool lockDefault = true;
  std::string background;
  for (;;) {
    auto job = jobs.RecvUntil(ctx);
    if (!job) return;
    if (job->ctx.Err()) continue;
    if (job->gate && job->gate->dropped) {
      if (!std::holds_alternative<terminalInputJob>(job->op)) continue;
      terminalResult r;
      r.job = std::move(*job);
      r.err = ErrPendingSwitchInputDiscarded;
      if (!results.Send(std::move(r), ctx)) return;
      continue;
    }
    base::Context jctx = job->ctx;
    if (auto appearance = hostAppearance.load()) {
      jctx = base::WithValue(jctx, hostAppearanceKey, TerminalHostAppearanceDataV3(*appearance));
    }
    const bool resolve = std::holds_alternative<terminalResolveJob>(job->op);
    auto [scoped, done] = base::WithTimeout(jctx, resolve ? timeout + 10 * base::Second : timeout);
    terminalResult r = execute(lease, *job, scoped, &lockDefault, &background);
    done();
    if (!results.Send(std::move(r), ctx)) return;
  }
}

terminalResult terminalChannel::execute(const std::shared_ptr<TerminalLease>& lease, terminalJob& job,
                                        const base::Context& jctx, bool* lockDefault, std::string* background) {
  terminalResult r;
  const TerminalTargetV3& target = job.target;
  std::optional<bool> usedLock;
  std::optional<std::string> newBackground;
  auto& op = job.op;
  if (auto* j = std::get_if<terminalResolveJob>(&op)) {
    auto resolved = lease->ResolveOpenTarget(jctx, j->open);
    if (resolved.ok()) {
      r.resolved = *resolved;
    } else {
      r.err = resolved.error();
    }
  } else if (auto* j = std::get_if<terminalValidateJob>(&op)) {
    if (target.ServerID != serverID) {
      r.err = code(kCodeTargetNotOwned);
    } else {
      r.err = lease->ValidateTarget(jctx, target);
      if (!r.err && j->probeContinuous) r.continuous = probeContinuousSwitch(lease, jctx, target);
    }
  } else if (auto* j = std::get_if<terminalSelectJob>(&op)) {
    const bool lock = j->lockTTYSize.value_or(*lockDefault);
    const base::Context sctx = base::WithValue(jctx, layoutIntentKey, j->layout);
    base::Result<TerminalScreen> screen = base::New("unreachable");
    auto* stream = as<TerminalStreamLease>(lease);
    if (stream && streamAttachEnabled) {
      screen = stream->SelectTargetStream(sctx, target, j->cols, j->rows, lock, *background);
    } else if (!background->empty()) {
      auto* bg = as<TerminalBackgroundLease>(lease);
      screen = bg ? bg->SelectTargetWithBackground(sctx, target, j->cols, j->rows, lock, *background)
                  : base::Result<TerminalScreen>(code(kCodeTerminalSwitchUnsupported));
    } else {
      screen = lease->SelectTarget(sctx, target, j->cols, j->rows, lock);
    }
    if (screen.ok()) {
      r.screen = std::move(*screen);
      r.err = lease->Visibility(sctx, target, j->visible);
      usedLock = lock;
    } else {
      r.err = screen.error();
    }
  } else if (std::get_if<terminalRepaintJob>(&op)) {
    auto* rp = as<TerminalRepaintLease>(lease);
    auto screen = rp ? rp->RepaintTarget(jctx, target) : base::Result<TerminalScreen>(code(kCodeTerminalSwitchUnsupported));
    if (screen.ok()) {
      r.screen = std::move(*screen);
    } else {
      r.err = screen.error();
    }
  } else if (auto* j = std::get_if<terminalInputJob>(&op)) {
    for (const auto& piece : terminalInputChunks(j->input)) {
      if ((r.err = lease->Input(jctx, target, piece))) break;
    }
    if (!r.err && terminalInputClaimsLayout(j->input)) claimTerminalLayout(id, lease, jctx, target);
  } else if (auto* j = std::get_if<terminalQueryReplyJob>(&op)) {
    auto* s = as<TerminalStreamLease>(lease);
    r.err = s ? s->WriteQueryReply(jctx, j->data) : code(kCodeBackendUnavailable);
  } else if (auto* j = std::get_if<terminalSetBackgroundJob>(&op)) {
    auto* bg = as<TerminalBackgroundLease>(lease);
    r.err = bg ? bg->SetBackground(jctx, target, j->background) : code(kCodeTerminalSwitchUnsupported);
    if (!r.err) newBackground = j->background;
  } else if (auto* j = std::get_if<terminalResizeJob>(&op)) {
    r.err = lease->Resize(jctx, target, j->cols, j->rows, j->lockTTYSize);
    if (!r.err && j->claimLayout) claimTerminalLayout(id, lease, jctx, target);
    if (!r.err && j->ackSeq != 0) {
      auto size = queryEffectiveSize(jctx, lease, target);
      if (size.ok()) {
        r.size = *size;
      } else {
        r.sizeErr = size.error();
      }
    }
    if (!r.err) usedLock = j->lockTTYSize;
  } else if (auto* j = std::get_if<terminalVisibilityJob>(&op)) {
    r.err = lease->Visibility(jctx, target, j->visible);
  } else if (std::get_if<terminalLayoutClaimJob>(&op)) {
    // A failed claim is not the job's failure.
    claimTerminalLayout(id, lease, jctx, target);
  } else if (std::get_if<terminalSizeReportJob>(&op)) {
    auto size = queryEffectiveSize(jctx, lease, target);
    if (size.ok()) {
      r.size = *size;
    } else {
      r.err = size.error();
    }
  } else if (std::get_if<terminalFollowJob>(&op)) {
    execFollowJob(lease, jctx, job, r);
  } else if (std::get_if<terminalFocusJob>(&op)) {
    const bool lock = execFocusJob(id, lease, jctx, job, *lockDefault, r);
    if (!r.err) usedLock = lock;
  } else if (std::get_if<terminalHistorySnapshotJob>(&op)) {
    auto* h = as<TerminalHistorySnapshotLease>(lease);
    auto bytes = h ? h->HistorySnapshot(jctx, target) : base::Result<std::string>(ErrTerminalHistorySnapshotUnsupported);
    if (bytes.ok()) {
      r.history = std::move(*bytes);
    } else {
      r.err = bytes.error();
    }
  } else if (std::get_if<terminalHostAppearanceJob>(&op)) {
    r.err = updateHostAppearance(lease, jctx);
  }
  if (!r.err) r.err = jctx.Err();
  // The switch's input must not reach a terminal that did not take focus.
  if (r.err && job.gate && std::holds_alternative<terminalFocusJob>(op)) job.gate->dropped = true;
  if (!r.err) {
    if (usedLock) *lockDefault = *usedLock;
    if (newBackground) *background = *newBackground;
  }
  r.job = std::move(job);
  return r;
}

}  // namespace detail

const TerminalHostAppearanceDataV3* HostAppearanceFromContext(const base::Context& ctx) {
  return ctx.Value<TerminalHostAppearanceDataV3>(detail::hostAppearanceKey);
}

TerminalLayoutIntent TerminalLayoutIntentFromContext(const base::Context& ctx) {
  const auto* v = ctx.Value<TerminalLayoutIntent>(detail::layoutIntentKey);
  return v ? *v : 0;
}

}  // namespace corvanta::wsapi
