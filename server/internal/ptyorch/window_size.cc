// The window-size policy: after every change of a session's phone clients,
// whether tmux sizes the session's windows to its latest client or to a
// client's locked size, and which client is made the latest.
#include <algorithm>
#include <set>

#include "base/format/format.h"
#include "server/internal/applog/applog.h"
#include "server/internal/control/commands.h"
#include "server/internal/ptyorch/attach_pty.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch {

namespace wsp = windowsizepolicy;
using sessionclient::Size;

namespace detail {
std::pair<base::Context, base::CancelFunc> windowSizePolicyContext(const std::string& generation) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), windowSizeStepTimeout);
  return {tmuxcli::WithExpectedServerGeneration(ctx, generation), cancel};
}
}  // namespace detail

namespace {

constexpr base::Duration kActiveWindowLockTimeout = 3 * base::Second;

bool zero(Size s) { return s.Cols == 0 || s.Rows == 0; }

// One control-client call of a detach clean-up under its own step bound.
base::Error withPolicyControl(Hub& hub, const std::string& session_id, const std::string& generation,
                              const std::function<base::Error(const base::Context&, tmuxcontrol::Session&)>& step) {
  auto [ctx, cancel] = detail::windowSizePolicyContext(generation);
  base::Error err = hub.withControlContext(ctx, session_id, [&](tmuxcontrol::Session& c) { return step(ctx, c); });
  cancel();
  return err;
}

// The control client lists its windows and panes again after an active-window
// change, and the attach PTYs see the result.
base::Error refreshWindowAndPaneCache(Hub& hub, const base::Context& ctx, const std::string& session_id) {
  return SessionService(&hub).refreshControlWindowAndPaneCache(ctx, session_id);
}

const char* stepWarning(wsp::Kind kind) {
  switch (kind) {
    case wsp::BringServerClient:
      return "bring server PTY client to latest for %q failed: %v";
    case wsp::RestoreLatest:
      return "restore window-size latest for %q failed: %v";
    case wsp::RestoreNonServerClient:
      return "restore non-server client to latest for %q failed: %v";
    case wsp::BringLatestLease:
      return "bring latest lease client to latest for %q failed: %v";
    case wsp::LockSize:
      break;
  }
  return "lock window size for %q to %dx%d failed: %v";
}

}  // namespace

// ---- entry points of the size leases ----

void SessionService::WindowSizeAfterAttach(const AttachPTY& pty, const std::string& session_id,
                                           const std::string& generation, Size size, bool locked) const {
  auto h = requireHub();
  if (!h.ok()) return;
  wsp::LeaseState state = (*h)->registry->updateLeaseSize(session_id, pty, size, locked);
  runWindowSizeSteps(session_id, generation, pty, wsp::PlanAfterAttach(state));
}

void SessionService::WindowSizeAfterResize(const AttachPTY& pty, const std::string& session_id,
                                           const std::string& generation, Size size, bool locked) const {
  auto h = requireHub();
  if (!h.ok()) return;
  wsp::LeaseState state = (*h)->registry->updateLeaseSize(session_id, pty, size, locked);
  runWindowSizeSteps(session_id, generation, pty, wsp::PlanAfterResize(state));
}

void SessionService::WindowSizeAfterUnlock(const AttachPTY& pty, const std::string& session_id,
                                           const std::string& generation, Size size, bool) const {
  auto h = requireHub();
  if (!h.ok()) return;
  wsp::LeaseState state = (*h)->registry->updateLeaseSize(session_id, pty, size, false);
  runWindowSizeSteps(session_id, generation, pty, wsp::PlanAfterUnlock(state));
}

wsp::DetachState SessionService::LeaseDetachState(const AttachPTY& pty, const std::string& session_id,
                                                  wsp::DetachState state) const {
  auto h = requireHub();
  if (!h.ok()) return state;
  state.DetachedNotLayoutOwner = !leaseOwnsLayoutAtDetach(session_id, state.BackendGeneration, pty);
  wsp::LeaseState after = (*h)->registry->detachLeaseSize(session_id, pty);
  state.Effective = after.Effective;
  state.RemainingClients = after.ClientCount;
  state.HasClientSizeLock = after.HasSizeLock;
  state.AttachmentGeneration = after.AttachmentGeneration;
  state.AttachmentIncarnation = 0;
  return state;
}

bool SessionService::leaseOwnsLayoutAtDetach(const std::string& session_id, const std::string& generation,
                                             const AttachPTY& pty) const {
  if (!detail::ptyLive(pty)) return true;
  auto [ctx, cancel] = detail::windowSizePolicyContext(generation);
  base::Result<bool> owned = TerminalLayoutOwned(ctx, session_id, pty);
  cancel();
  if (owned.ok()) return *owned;
  // When in doubt the detach counts as the owner's, which brings the latest lease forward.
  applog::Default().Warn("CONTROL", "layout owner check at detach for %q failed: %v", session_id, owned.error());
  return true;
}

base::Error SessionService::WindowSizeAfterDetach(const AttachPTY& pty, const std::string& session_id,
                                                  const wsp::DetachState& state) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  Hub& hub = **h;
  const wsp::Plan plan = wsp::PlanAfterDetach(state);
  if (!plan.Contains(wsp::RestoreLatest)) {
    hub.registry->updateWindowSizeCleanup(session_id, state);
    runWindowSizeSteps(session_id, state.BackendGeneration, pty, plan);
    return {};
  }
  auto [current, owner] = hub.registry->registerWindowSizeCleanup(session_id, state);
  // Another detach owns the clean-up; its next attempt sees our state.
  if (!owner) return {};
  const bool superseded = current.CleanupID != state.CleanupID;
  base::Error err = windowSizeAfterDetachOwned(pty, session_id, plan, superseded, current);
  if (!err || base::Is(err, tmuxcli::ErrTmuxServerGenerationMismatch)) {
    hub.registry->finishWindowSizeCleanup(session_id, state.CleanupID);
    return err;
  }
  if (hub.registry->shouldWarnWindowSizeCleanup(session_id, state.CleanupID, hub.clock().Now())) {
    applog::Default().Warn("CONTROL", "detach window-size cleanup for %q failed: %v", session_id, err);
  }
  return err;
}

base::Error SessionService::windowSizeAfterDetachOwned(const AttachPTY& pty, const std::string& session_id,
                                                       const wsp::Plan& plan, bool superseded,
                                                       const wsp::DetachState& state) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  Hub& hub = **h;
  if (!state.BackendGeneration.empty()) {
    for (const AttachPTY& p : hub.activePtys(session_id)) {
      if (p->BackendGeneration() != state.BackendGeneration) return tmuxcli::ErrTmuxServerGenerationMismatch;
    }
  }
  auto arbiter = hub.registry->sizeArbiter(session_id);
  bool locked = false;
  const Size effective = arbiter->PolicySnapshot(&locked);
  const bool stale = superseded ||
                     (state.AttachmentGeneration != 0 &&
                      state.AttachmentGeneration != arbiter->AttachmentGeneration()) ||
                     state.HasClientSizeLock != locked || (state.RemainingClients == 0 && arbiter->Count() > 0);
  if (stale) return normalizeCurrentWindowSizePolicy(session_id, state.BackendGeneration, locked, effective);

  AdoptedSize adopted;
  for (const wsp::Step& step : plan) {
    if (step.Kind == wsp::RestoreLatest) {
      if (base::Error err = restoreSessionWindowSizesLatest(session_id, state.BackendGeneration)) return err;
    } else if (step.Kind == wsp::RestoreNonServerClient) {
      auto [ctx, cancel] = detail::windowSizePolicyContext(state.BackendGeneration);
      base::Result<AdoptedSize> r = restoreNonServerClientToLatest(ctx, session_id, state.RemainingClients == 0);
      cancel();
      if (!r.ok()) return r.error();
      adopted = *r;
    } else {
      runWindowSizeStep(session_id, state.BackendGeneration, pty, step);
    }
  }

  // The computer's terminal became the latest client: a retained attach PTY
  // takes its size, so the next phone attach starts from it.
  if (state.RemainingClients != 0 || !adopted.adopted) return {};
  arbiter->RestoreIdleEffective(adopted.size);
  if (!detail::ptyLive(pty)) return {};
  base::Result<bool> changed = pty->RestoreIdleSize(adopted.size.Cols, adopted.size.Rows);
  if (!changed.ok()) return changed.error();
  if (*changed) {
    applog::Default().PTYActivity(session_id, "restoreIdleSize",
                                  base::Sprintf("size=%dx%d", adopted.size.Cols, adopted.size.Rows));
  }
  return {};
}

// ---- steps ----

void SessionService::runWindowSizeSteps(const std::string& session_id, const std::string& generation,
                                        const AttachPTY& pty, const wsp::Plan& plan) const {
  for (const wsp::Step& step : plan) runWindowSizeStep(session_id, generation, pty, step);
}

void SessionService::runWindowSizeStep(const std::string& session_id, const std::string& generation,
                                       const AttachPTY& pty, const wsp::Step& step) const {
  auto [ctx, cancel] = detail::windowSizePolicyContext(generation);
  base::Error err;
  switch (step.Kind) {
    case wsp::BringServerClient:
      err = BringServerPTYClientToLatest(ctx, session_id, pty);
      break;
    case wsp::LockSize:
      err = LockWindowSizeToClient(ctx, session_id, step.Size);
      break;
    case wsp::RestoreLatest:
      err = RestoreWindowSizeLatest(ctx, session_id);
      break;
    case wsp::RestoreNonServerClient:
      err = restoreNonServerClientToLatest(ctx, session_id, false).error();
      break;
    case wsp::BringLatestLease:
      err = bringLatestLeaseToLatest(ctx, session_id);
      break;
  }
  cancel();
  if (!err) return;
  if (step.Kind == wsp::LockSize) {
    applog::Default().Warn("CONTROL", stepWarning(step.Kind), session_id, step.Size.Cols, step.Size.Rows, err);
  } else {
    applog::Default().Warn("CONTROL", stepWarning(step.Kind), session_id, err);
  }
}

base::Error SessionService::LockWindowSizeToClient(const base::Context& ctx, const std::string& session_id,
                                                   Size size) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  return (*h)->withControlContext(ctx, session_id, [&](tmuxcontrol::Session& c) {
    return control::LockWindowSizeToClient(ctx, c, size.Cols, size.Rows);
  });
}

base::Error SessionService::RestoreWindowSizeLatest(const base::Context& ctx, const std::string& session_id) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  return (*h)->withControlContext(ctx, session_id,
                                  [&](tmuxcontrol::Session& c) { return control::RestoreWindowSizeLatest(ctx, c); });
}

base::Error SessionService::BringServerPTYClientToLatest(const base::Context& ctx, const std::string& session_id,
                                                         const AttachPTY& pty) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  const int pid = detail::ptyAttachPid(pty);
  if (!detail::ptyLive(pty) || pid <= 0) return {};
  return (*h)->withControlContext(ctx, session_id, [&](tmuxcontrol::Session& c) -> base::Error {
    base::Result<std::vector<control::ClientInfo>> clients = control::ListClientsForSession(ctx, c, session_id);
    if (!clients.ok()) return clients.error();
    for (const control::ClientInfo& client : *clients) {
      if (client.Pid == pid) return control::SwitchClient(ctx, c, client.Name, session_id);
    }
    return {};
  });
}

base::Error SessionService::bringLatestLeaseToLatest(const base::Context& ctx, const std::string& session_id) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  if (AttachPTY latest = (*h)->registry->latestLease(session_id)) {
    return BringServerPTYClientToLatest(ctx, session_id, latest);
  }
  return restoreNonServerClientToLatest(ctx, session_id, false).error();
}

base::Result<SessionService::AdoptedSize> SessionService::restoreNonServerClientToLatest(
    const base::Context& ctx, const std::string& session_id, bool adopt) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  std::set<int> server_pids;
  for (const AttachPTY& pty : (*h)->activePtys(session_id)) {
    if (int pid = detail::ptyAttachPid(pty); pid > 0) server_pids.insert(pid);
  }
  AdoptedSize adopted;
  base::Error err = (*h)->withControlContext(ctx, session_id, [&](tmuxcontrol::Session& c) -> base::Error {
    server_pids.insert(static_cast<int>(c.ControlPID()));
    base::Result<std::vector<control::ClientInfo>> listed = control::ListClientsForSession(ctx, c, session_id);
    if (!listed.ok()) return listed.error();
    std::vector<control::ClientInfo> clients = *listed;
    // A client whose size is the window's shows it as it is: prefer it.
    if (base::Result<control::LayoutSizeResult> layout = control::LayoutSize(ctx, c); layout.ok()) {
      auto matches = [&](const control::ClientInfo& client) {
        const int rows = layout->StatusLines < client.Rows ? client.Rows - layout->StatusLines : client.Rows;
        return client.Cols == layout->Width && rows == layout->Height;
      };
      std::stable_partition(clients.begin(), clients.end(), matches);
    }
    const control::ClientInfo* unsized = nullptr;
    for (const control::ClientInfo& client : clients) {
      if (server_pids.contains(client.Pid)) continue;
      if (!adopt) return control::SwitchClient(ctx, c, client.Name, session_id);
      if (client.Cols == 0 || client.Rows == 0) {
        if (unsized == nullptr) unsized = &client;
        continue;
      }
      if (base::Error e = control::SwitchClient(ctx, c, client.Name, session_id)) return e;
      if (base::Error e = control::refreshClientContentSize(ctx, c, client.Cols, client.Rows)) return e;
      adopted = AdoptedSize{Size{client.Cols, client.Rows}, true};
      return {};
    }
    if (unsized != nullptr) return control::SwitchClient(ctx, c, unsized->Name, session_id);
    return {};
  });
  if (err) return err;
  return adopted;
}

// ---- restores used when a detach's plan went stale ----

base::Error SessionService::restoreSessionWindowSizesLatest(const std::string& session_id,
                                                            const std::string& generation) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  Hub& hub = **h;
  auto listWindows = [&]() -> base::Result<std::vector<tmuxcli::Window>> {
    std::vector<tmuxcli::Window> windows;
    base::Error err = withPolicyControl(hub, session_id, generation,
                                        [&](const base::Context& ctx, tmuxcontrol::Session& c) -> base::Error {
                                          auto r = control::ListWindowsForWindowSizeRestore(ctx, c);
                                          if (!r.ok()) return r.error();
                                          windows = std::move(r).value();
                                          return {};
                                        });
    if (err) return err;
    return windows;
  };
  base::Result<std::vector<tmuxcli::Window>> before = listWindows();
  if (!before.ok()) return before.error();
  for (const tmuxcli::Window& w : *before) {
    base::Error err = withPolicyControl(hub, session_id, generation,
                                        [&](const base::Context& ctx, tmuxcontrol::Session& c) {
                                          return control::RestoreWindowSizeLatestForWindow(ctx, c, w);
                                        });
    if (err) return err;
  }
  base::Result<std::vector<tmuxcli::Window>> after = listWindows();
  if (!after.ok()) return after.error();
  const bool same = std::equal(before->begin(), before->end(), after->begin(), after->end(),
                               [](const tmuxcli::Window& a, const tmuxcli::Window& b) {
                                 return a.Index == b.Index && a.ID == b.ID;
                               });
  if (!same) return ErrWindowMembershipChanged;
  return withPolicyControl(hub, session_id, generation, [](const base::Context& ctx, tmuxcontrol::Session& c) {
    return control::refreshClient(ctx, c, 0, 0);
  });
}

base::Error SessionService::lockCurrentWindowSizeToClient(const std::string& session_id,
                                                          const std::string& generation, Size size) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  if (zero(size)) return ErrCurrentArbitrationSizeZero;
  tmuxcli::Window window;
  base::Error err = withPolicyControl(**h, session_id, generation,
                                      [&](const base::Context& ctx, tmuxcontrol::Session& c) -> base::Error {
                                        base::Result<tmuxcli::Window> r = control::CurrentWindowForSizePolicy(ctx, c);
                                        if (!r.ok()) return r.error();
                                        window = *r;
                                        return {};
                                      });
  if (err) return err;
  return withPolicyControl(**h, session_id, generation, [&](const base::Context& ctx, tmuxcontrol::Session& c) {
    return control::LockWindowSizeToClientForWindow(ctx, c, size.Cols, size.Rows, window);
  });
}

base::Error SessionService::normalizeCurrentWindowSizePolicy(const std::string& session_id,
                                                             const std::string& generation, bool has_lock,
                                                             Size size) const {
  base::Error restored = restoreSessionWindowSizesLatest(session_id, generation);
  if (restored) {
    if (base::Is(restored, tmuxcli::ErrTmuxSessionNotFound)) return {};  // the session is gone
    if (!has_lock) return restored;
    if (base::Error err = lockCurrentWindowSizeToClient(session_id, generation, size)) {
      return base::Join({restored, base::Errorf("compensate current window-size lock for %q: %w", session_id, err)});
    }
    return restored;
  }
  if (!has_lock) return {};
  if (zero(size)) return base::Errorf("normalize window-size policy for %q has zero locked size", session_id);
  return lockCurrentWindowSizeToClient(session_id, generation, size);
}

// ---- active-window operations ----

Size SessionService::activeEffectiveSize(const std::string& session_id) const {
  auto h = requireHub();
  if (!h.ok() || !(*h)->activePty(session_id)) return {};
  return (*h)->registry->sessionAppliedSize(session_id);
}

base::Error SessionService::switchActiveWindow(const base::Context& ctx, const std::string& session_id,
                                               bool restore_latest, const ControlAction& action) const {
  if (base::Error err = switchActiveWindowWithLatestClaim(ctx, session_id, restore_latest, false, action)) return err;
  auto h = requireHub();
  if (!h.ok()) return h.error();
  return refreshWindowAndPaneCache(**h, ctx, session_id);
}

base::Error SessionService::switchActiveWindowWithLatestClaim(const base::Context& ctx, const std::string& session_id,
                                                              bool restore_latest, bool create,
                                                              const ControlAction& action) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  Hub& hub = **h;
  auto run = [&](const base::Context& c) {
    return hub.withControlContext(c, session_id, [&](tmuxcontrol::Session& s) { return action(c, s); });
  };
  if (!hub.activePty(session_id)) return run(ctx);
  auto [bounded, cancel] = base::WithTimeout(ctx, kActiveWindowLockTimeout);
  base::Error err;
  const bool ran = hub.withSessionWindowSizePolicyLock(bounded, session_id, [&] {
    if (create) refreshControlContentSizeBeforeWindowCreate(bounded, session_id);
    if (hub.registry->sessionSizePolicy(session_id).hasSizeLock) {
      err = lockedActiveWindowSwitch(bounded, session_id, restore_latest, action);
      return;
    }
    err = run(bounded);
    if (!err && create) claimServerPTYLatestAfterCreate(bounded, session_id);
  });
  if (!ran) err = bounded.Err();
  cancel();
  return err;
}

base::Error SessionService::createActiveWindowWithSizePolicy(
    const base::Context& ctx, const std::string& session_id,
    const std::function<base::Error(const base::Context&)>& create) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  Hub& hub = **h;
  if (!hub.activePty(session_id)) return create(ctx);
  auto [bounded, cancel] = base::WithTimeout(ctx, kActiveWindowLockTimeout);
  base::Error err;
  const bool ran = hub.withSessionWindowSizePolicyLock(bounded, session_id, [&] {
    refreshControlContentSizeBeforeWindowCreate(bounded, session_id);
    if (hub.registry->sessionSizePolicy(session_id).hasSizeLock) {
      err = lockedActiveWindowSwitch(bounded, session_id, true,
                                     [&](const base::Context& c, tmuxcontrol::Session&) { return create(c); });
      return;
    }
    // The create action reaches tmux by itself.
    err = create(bounded);
    if (!err) claimServerPTYLatestAfterCreate(bounded, session_id);
  });
  if (!ran) err = bounded.Err();
  cancel();
  return err;
}

base::Error SessionService::lockedActiveWindowSwitch(const base::Context& ctx, const std::string& session_id,
                                                     bool restore_latest, const ControlAction& action) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  const Size applied = (*h)->registry->sessionAppliedSize(session_id);
  base::Error err = (*h)->withControlContext(ctx, session_id, [&](tmuxcontrol::Session& c) -> base::Error {
    // The outgoing window goes back to latest sizing; the incoming one is locked.
    if (restore_latest) {
      if (base::Error e = control::RestoreWindowSizeLatest(ctx, c)) return e;
    }
    if (base::Error e = action(ctx, c)) return e;
    return control::LockWindowSizeToClient(ctx, c, applied.Cols, applied.Rows);
  });
  if (err) compensateActiveWindowSizeLock(ctx, session_id);
  return err;
}

void SessionService::compensateActiveWindowSizeLock(const base::Context& ctx, const std::string& session_id) const {
  auto h = requireHub();
  if (!h.ok()) return;
  auto [fresh, cancel] = base::WithTimeout(base::Background(), kActiveWindowLockTimeout);
  const base::Context c = tmuxcli::WithExpectedServerGeneration(fresh, tmuxcli::ExpectedServerGeneration(ctx));
  const Size applied = (*h)->registry->sessionAppliedSize(session_id);
  base::Error err = (*h)->withControlContext(c, session_id, [&](tmuxcontrol::Session& s) {
    return control::LockWindowSizeToClient(c, s, applied.Cols, applied.Rows);
  });
  if (err) {
    applog::Default().Warn("CONTROL", "compensate active window-size lock for %q failed: %v", session_id, err);
  } else {
    (void)refreshWindowAndPaneCache(**h, c, session_id);
  }
  cancel();
}

void SessionService::refreshControlContentSizeBeforeWindowCreate(const base::Context& ctx,
                                                                 const std::string& session_id) const {
  auto h = requireHub();
  if (!h.ok()) return;
  const Size size = (*h)->registry->sessionAppliedSize(session_id);
  if (zero(size)) return;
  base::Error err = (*h)->withControlContext(ctx, session_id, [&](tmuxcontrol::Session& c) {
    return control::refreshClientContentSize(ctx, c, size.Cols, size.Rows);
  });
  if (err) {
    applog::Default().Warn("CONTROL", "refresh control client content size before window create for %q failed: %v",
                           session_id, err);
  }
}

void SessionService::claimServerPTYLatestAfterCreate(const base::Context& ctx, const std::string& session_id) const {
  auto h = requireHub();
  if (!h.ok()) return;
  AttachPTY latest = (*h)->registry->latestLease(session_id);
  if (!latest) return;
  if (base::Error err = BringServerPTYClientToLatest(ctx, session_id, latest)) {
    applog::Default().Warn("CONTROL", "bring server PTY client to latest after window create for %q failed: %v",
                           session_id, err);
  }
}

}  // namespace corvanta::ptyorch
