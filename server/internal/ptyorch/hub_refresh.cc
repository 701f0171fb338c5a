#include "server/internal/ptyorch/hub_refresh.h"

#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "server/internal/applog/applog.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/ptyorch/hub_control.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch {

namespace detail {

void reconcileCoordinator::init() { runSem_ = base::Chan<int>(1); }

base::Error reconcileCoordinator::acquire(const base::Context& ctx) {
  if (base::Error err = ctx.Err(); !err.ok()) return err;
  if (!runSem_.Send(1, ctx)) return ctx.Err();
  if (base::Error err = ctx.Err(); !err.ok()) {
    release();
    return err;
  }
  return {};
}

void reconcileCoordinator::release() { (void)runSem_.TryRecv(); }

bool reconcileCoordinator::requestRun() {
  std::lock_guard lock(schedMu_);
  if (running_) {
    pending_ = true;
    return false;
  }
  running_ = true;
  return true;
}

bool reconcileCoordinator::finishRun() {
  std::lock_guard lock(schedMu_);
  if (pending_) {
    pending_ = false;
    return true;
  }
  running_ = false;
  return false;
}

base::Chan<int> refreshOrchestrator::ensureLoop(const std::function<bool()>& may_start, const Loop& loop,
                                                const std::function<bool(std::function<void()>)>& go) {
  std::lock_guard lock(mu_);
  if (signal_) return signal_;
  if (stopping_ || !may_start()) return nullptr;
  base::Chan<int> signal(1), stop(0), done(0);
  // A loop that never ran must leave no queue behind: a stop would wait
  // for it to end.
  if (!go([loop, signal, stop, done] {
        loop(signal, stop);
        done.Close();
      })) {
    return nullptr;
  }
  signal_ = signal;
  stop_ = stop;
  done_ = done;
  return signal_;
}

base::Chan<int> refreshOrchestrator::stopLoop() {
  std::lock_guard lock(mu_);
  if (stop_ && done_) {
    base::Chan<int> done = done_;
    signal_ = nullptr;
    stop_.Close();
    stop_ = nullptr;
    done_ = nullptr;
    stopping_ = true;
    stoppingDone_ = done;
    return done;
  }
  return stoppingDone_;
}

void refreshOrchestrator::finishStop(const base::Chan<int>& done) {
  std::lock_guard lock(mu_);
  if (done == stoppingDone_) {
    stopping_ = false;
    stoppingDone_ = nullptr;
  }
}

bool headlessRefreshCoordinator::enqueue(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = workers_.find(session_id);
  if (it != workers_.end()) {
    if (it->second.phase == headlessRefreshPhase::headlessRefreshRunning) it->second.pending = true;
    return false;
  }
  workers_.emplace(session_id, headlessRefreshState{});
  return true;
}

void headlessRefreshCoordinator::markRunning(const std::string& session_id) {
  std::lock_guard lock(mu_);
  workers_[session_id].phase = headlessRefreshPhase::headlessRefreshRunning;
}

bool headlessRefreshCoordinator::finishRun(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = workers_.find(session_id);
  if (it == workers_.end()) return false;
  if (it->second.pending) {
    it->second.pending = false;
    return true;
  }
  workers_.erase(it);
  return false;
}

}  // namespace detail

namespace {
// 50 ms doubled `retries` times, at most 5 seconds.
base::Duration controlRefreshRetryDelay(int retries) {
  base::Duration d = kRefreshQuietPeriod;
  for (int i = 0; i < retries && d < kControlRefreshMaxRetryDelay; ++i) d = d * 2;
  return d < kControlRefreshMaxRetryDelay ? d : kControlRefreshMaxRetryDelay;
}

bool anyRefresh(const tmuxcontrol::Refresh& r) { return !(r == tmuxcontrol::Refresh{}); }
}  // namespace

// ---- reconcile ----

void Hub::enqueueReconcile() {
  if (shuttingDown() || !reconcile.initialized()) return;
  if (!reconcile.requestRun()) return;
  goBackground("ptyorch-reconcile", [this] { runReconcileAsyncLoop(); });
}

void Hub::runReconcileAsyncLoop() {
  do {
    ReconcileTmuxStateAndLog(backgroundContext());
  } while (reconcile.finishRun());
}

// ---- sessions and topology ----

base::Chan<int> Hub::ensureSessionsRefreshLoop() {
  return refresh.ensureLoop([this] { return !shuttingDown(); },
                            [this](base::Chan<int> signal, base::Chan<int> stop) { sessionsRefreshLoop(signal, stop); },
                            [this](std::function<void()> fn) { return goBackground("ptyorch-refresh", std::move(fn)); });
}

void Hub::enqueueSessionsRefresh() {
  if (shuttingDown()) return;
  refresh.pending.store(true);
  if (base::Chan<int> signal = ensureSessionsRefreshLoop()) signal.TrySend(1);
}

void Hub::enqueueTopologyRefresh() {
  if (shuttingDown()) return;
  refresh.topologyPending.store(true);
  if (base::Chan<int> signal = ensureSessionsRefreshLoop()) signal.TrySend(1);
}

void Hub::sessionsRefreshLoop(base::Chan<int> signal, base::Chan<int> stop) {
  base::Timer timer;
  bool armed = false;
  for (;;) {
    base::Chan<base::Time> fired = armed ? timer.C() : base::Chan<base::Time>(nullptr);
    switch (base::Select({fired.RecvCase(), signal.RecvCase(), stop.RecvCase()})) {
      case 0:
        armed = false;
        if (refresh.pending.exchange(false)) RefreshSessionsState();
        if (refresh.topologyPending.exchange(false)) RefreshTopologyState();
        break;
      case 1:
        if (timer.C()) {
          timer.Reset(kRefreshQuietPeriod);
        } else {
          timer = base::NewTimer(clock(), kRefreshQuietPeriod);
        }
        armed = true;
        break;
      default:
        if (timer.C()) timer.Stop();
        return;
    }
  }
}

void Hub::StopSessionsRefreshLoop() {
  base::Chan<int> done = refresh.stopLoop();
  if (!done) return;
  (void)done.Recv();
  refresh.finishStop(done);
}

// ---- per-session refresh dispatch ----

void Hub::enqueueSessionRefresh(const std::string& session_id, const tmuxcontrol::Refresh& r) {
  if (AttachPTY pty = activePty(session_id)) {
    if (!pty->Exited()) {
      startSessionRefreshLoop(pty);
      pty->RefreshComponent().Enqueue(r);
    }
    return;
  }
  if (r.SessionsChanged) {
    enqueueReconcile();
  } else if (r.SessionSnapshot) {
    if (base::Error err = markSessionPreparedFromControl(*r.SessionSnapshot); !err.ok()) {
      applog::Default().Error("STATE", "publish subscribed session state for %q error: %v", session_id, err);
    }
  } else if (r.Sessions) {
    enqueueSessionsRefresh();
  }
  if (r.ControlStateDirty) {
    enqueueHeadlessControlStateRefresh(session_id);
  } else if (r.Windows || r.Panes) {
    enqueueTopologyRefresh();
  }
}

void Hub::startSessionRefreshLoop(const AttachPTY& pty) {
  if (!pty || pty->Exited()) return;
  std::weak_ptr<ptysession::Session> weak = pty;
  pty->RefreshComponent().Start([this, weak](base::Chan<int> signal, base::Signal stop) {
    if (AttachPTY p = weak.lock()) controlRefreshLoop(p, signal, stop);
  });
}

void Hub::controlRefreshLoop(const AttachPTY& pty, base::Chan<int> signal, base::Signal stop) {
  tmuxcontrol::Refresh accumulated;
  base::Timer timer;
  bool armed = false;
  int retries = 0;
  auto arm = [&](base::Duration d) {
    if (timer.C()) {
      timer.Reset(d);
    } else {
      timer = base::NewTimer(clock(), d);
    }
    armed = true;
  };
  const base::Signal exited = pty->ExitReceiver();
  for (;;) {
    base::Chan<base::Time> fired = armed ? timer.C() : base::Chan<base::Time>(nullptr);
    switch (base::Select({fired.RecvCase(), signal.RecvCase(), base::SignalCase(exited), base::SignalCase(stop)})) {
      case 0: {
        armed = false;
        tmuxcontrol::Refresh retry = flushControlRefresh(pty->ID(), accumulated);
        accumulated = {};
        if (!anyRefresh(retry)) {
          retries = 0;
        } else {
          accumulated = std::move(retry);
          ++retries;
          arm(controlRefreshRetryDelay(retries));
        }
        break;
      }
      case 1:
        accumulated.Merge(pty->TakePendingRefresh());
        arm(kRefreshQuietPeriod);
        break;
      case 2:
        if (timer.C()) timer.Stop();
        applog::Default().Info("PTY", "pty for %q exited and was removed", pty->ID());
        handleSessionExit(pty->ID(), pty);
        return;
      default:
        if (timer.C()) timer.Stop();
        if (pty->Exited()) handleSessionExit(pty->ID(), pty);
        return;
    }
  }
}

tmuxcontrol::Refresh Hub::flushControlRefresh(const std::string& session_id, const tmuxcontrol::Refresh& r) {
  tmuxcontrol::Refresh retry;
  bool refreshed = true;
  if (r.ControlStateDirty) {
    auto [ctx, cancel] = base::WithTimeout(backgroundContext(), kControlStateRefreshTimeout);
    const base::Error err = refreshControlStateCacheForSession(ctx, session_id);
    cancel();
    if (!err.ok()) {
      refreshed = false;
      applog::Default().Warn("CONTROL", "refresh tmux control state for %q failed: %v", session_id, err);
      if (base::Is(err, tmuxcli::ErrTmuxSessionNotFound)) {
        enqueueReconcile();
      } else if (canRetryControlRefresh(session_id)) {
        retry.ControlStateDirty = true;
        retry.Windows = r.Windows;
        retry.Panes = r.Panes;
        retry.PanesCacheOnly = r.PanesCacheOnly;
        retry.WindowsCacheOnly = r.WindowsCacheOnly;
      }
    }
  }
  if (r.SessionsChanged) {
    enqueueReconcile();
  } else if (r.SessionSnapshot) {
    if (base::Error err = markSessionPreparedFromControl(*r.SessionSnapshot); !err.ok()) {
      applog::Default().Error("STATE", "publish subscribed session state for %q error: %v", session_id, err);
    }
  } else if (r.Sessions) {
    enqueueSessionsRefresh();
  }
  if ((r.Windows || r.Panes) && refreshed) {
    auto [published, err] = publishCachedControlStateWithError(session_id, r.Windows, r.Panes);
    (void)published;
    logCachedControlStatePublishError(session_id, err);
    if (base::Is(err, ErrControlCacheInconsistent) && canRetryControlRefresh(session_id)) {
      retry = {};
      retry.Windows = true;
      retry.Panes = true;
      retry.ControlStateDirty = true;
    }
  }
  return retry;
}

bool Hub::canRetryControlRefresh(const std::string& session_id) {
  if (shuttingDown()) return false;
  AttachPTY pty = activePty(session_id);
  return pty && !pty->Exited();
}

// ---- headless refresh ----

void Hub::enqueueHeadlessControlStateRefresh(const std::string& session_id) {
  if (shuttingDown()) return;
  if (!headlessRefresh.enqueue(session_id)) return;
  goBackground("ptyorch-headless", [this, session_id] { runHeadlessControlStateRefreshLoop(session_id); });
}

void Hub::runHeadlessControlStateRefreshLoop(const std::string& session_id) {
  // The quiet period lets a burst of notices about one change land first;
  // a hub that is stopping refreshes nothing.
  if (stopping_.WaitFor(kRefreshQuietPeriod, clock())) return;
  do {
    headlessRefresh.markRunning(session_id);
    refreshHeadlessControlState(session_id);
  } while (headlessRefresh.finishRun(session_id));
}

void Hub::refreshHeadlessControlState(const std::string& session_id) {
  if (shuttingDown()) return;
  auto [ctx, cancel] = base::WithTimeout(backgroundContext(), kControlStateRefreshTimeout);
  const base::Error err = refreshControlStateCacheForSession(ctx, session_id);
  cancel();
  if (!err.ok()) {
    applog::Default().Warn("CONTROL", "refresh headless tmux control state for %q failed: %v", session_id, err);
    if (base::Is(err, tmuxcli::ErrTmuxSessionNotFound)) enqueueReconcile();
    return;
  }
  enqueueTopologyRefresh();
  applog::Default().Debug("CONTROL", "refreshed headless tmux control state for %q", session_id);
}

}  // namespace corvanta::ptyorch
