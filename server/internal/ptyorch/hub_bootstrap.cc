// Learning which tmux sessions exist and making them usable: bootstrap,
// reconcile, preparation of each session and the discovery status.
#include "base/format/format.h"
#include "base/text/text.h"
#include "server/internal/applog/applog.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/ptyorch/hub_control.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch {

namespace {
constexpr base::Duration kSlowPrepare = 5 * base::Second;

transport::Message emptyState(const char* type) {
  transport::Message msg;
  msg.Type = type;
  return msg;
}
}  // namespace

base::Result<base::Signal> Hub::BootstrapTmuxState(const base::Context& ctx) {
  auto listed = listSessions(ctx);
  if (!listed.ok()) return listed.error();
  purgeGlobalSyncFeature(ctx);
  base::Signal done;
  // The listing above only proves tmux answers; the background reconcile
  // lists again under the run slot.
  goBackground("ptyorch-bootstrap", [this, done] { prepareTmuxSessionsSerial(backgroundContext(), done); });
  return done;
}

void Hub::prepareTmuxSessionsSerial(const base::Context& ctx, const base::Signal& done) {
  if (base::Error err = ReconcileTmuxState(ctx); !err.ok()) {
    applog::Default().Warn("CONTROL", "bootstrap tmux state failed: %v", err);
  }
  done.Fire();
}

base::Error Hub::ReconcileTmuxState(const base::Context& ctx) {
  if (!state || !reconcile.initialized()) return ErrHubNil;
  if (base::Error err = reconcile.acquire(ctx); !err.ok()) return err;
  base::Error err;
  auto listed = listSessions(ctx);
  if (!listed.ok()) {
    err = listed.error();
  } else {
    purgeGlobalSyncFeature(ctx);
    err = reconcileTmuxSessions(ctx, *listed);
    if (err.ok()) RefreshTopologyState();
  }
  reconcile.release();
  return err;
}

void Hub::ReconcileTmuxStateAndLog(const base::Context& ctx) {
  if (base::Error err = ReconcileTmuxState(ctx); !err.ok()) {
    applog::Default().Warn("CONTROL", "reconcile tmux state failed: %v", err);
  }
}

base::Result<ListedSessions> Hub::listSessions(const base::Context& ctx) {
  auto port = tmuxPort();
  // The pause lets a real tmux process finish exiting, so it runs on real
  // time even when the hub's clock is a test's fake one.
  base::Result<ListedSessions> listed = port.ok() ? listTmuxSessions(ctx, *port, runtime.SocketPath, base::RealClock())
                                                  : base::Result<ListedSessions>(port.error());
  recordListSessionsResult(ctx, listed.ok() ? base::Error() : listed.error());
  return listed;
}

void Hub::purgeGlobalSyncFeature(const base::Context& ctx) {
  auto port = tmuxPort();
  globalSync.run(ctx, port.ok() ? *port : nullptr);
}

base::Error Hub::reconcileTmuxSessions(const base::Context& ctx, const ListedSessions& listed) {
  std::set<std::string> seen;
  for (const tmuxcli::Session& session : listed.sessions) {
    if (!ctx.Err().ok()) return {};
    seen.insert(session.ID);
    advanceTerminalBgServerGeneration(session.ID, listed.generation);
    if (hasCompleteHeadlessCache(session.ID, listed.generation)) {
      if (base::Error err = markSessionPreparedFromReconcile(listed.generation, session); !err.ok()) return err;
      continue;
    }
    closeHeadlessControlGenerationMismatch(session.ID, listed.generation);
    const base::Time start = clock().Now();
    auto [prepare_ctx, cancel] = base::WithTimeout(ctx, prepareTimeout);
    const base::Error err = prepareTmuxSession(prepare_ctx, listed.generation, session);
    cancel();
    if (!ctx.Err().ok()) return {};
    if (!err.ok()) {
      discardSessionState(session.ID);
      if (base::Is(err, tmuxcli::ErrTmuxSessionNotFound)) {
        clearPrepareSessionError(session.ID);
        seen.erase(session.ID);
      } else {
        publishPrepareSessionError(session.ID, err);
        applog::Default().Warn("CONTROL", "prepare tmux state for %s failed; session hidden until next reconcile: %v",
                               session.ID, err);
      }
      continue;
    }
    const base::Duration took = clock().Now().Sub(start);
    if (took > kSlowPrepare) {
      applog::Default().Warn("CONTROL", "prepare tmux state for %s took %s", session.ID, base::Duration((took.count() + 500000) / 1000000 * 1000000));
    }
  }
  if (headlessControls) headlessControls->CloseMissing(seen);
  retainPrepareSessionErrors(seen);
  return removePreparedSessionsNotIn(seen);
}

base::Error Hub::prepareTmuxSession(const base::Context& given, const std::string& generation,
                                    const tmuxcli::Session& session) {
  const base::Context ctx = tmuxcli::WithExpectedServerGeneration(given, generation);
  auto lease = acquireHeadlessControl(ctx, session.ID, generation);
  if (!lease.ok()) return lease.error();
  base::Error err = detail::syncControlStateSubscriptions(ctx, session.ID, lease->Control);
  if (err.ok()) err = publishCachedSessionState(session.ID, lease->Control);
  if (err.ok()) err = markSessionPreparedFromReconcile(generation, session);
  lease->Release();
  return err;
}

base::Error Hub::publishCachedSessionState(const std::string& session_id, const control::Control& client) {
  const std::vector<AttachPTY> ptys = activePtys(session_id);
  if (!ptys.empty() && !detail::controlMatchesSessionGeneration(client.get(), ptys.front().get())) return {};
  bindControlNotify(session_id, client);
  for (const AttachPTY& pty : ptys) {
    if (!detail::controlMatchesSessionGeneration(client.get(), pty.get())) continue;
    if (base::Error err = publishControlStateSnapshot(pty, *client, true, true); !err.ok()) return err;
  }
  return {};
}

base::Error Hub::markSessionPreparedFromReconcile(const std::string& generation, const tmuxcli::Session& session) {
  std::vector<AttachPTY> stale;
  detail::appStateManager::ReconcileMark mark = state->markSessionPreparedFromReconcile(
      generation, session, [&] {
        if (registry) stale = registry->removeIfGenerationMismatch(session.ID, generation);
      });
  for (const AttachPTY& pty : stale) pty->FinishWithSource(ptysession::FinishExplicit, nullptr);
  if (mark.oldGeneration && !mark.oldGeneration->empty() && launchBinder) {
    launchBinder->FenceSessionGeneration(session.ID, *mark.oldGeneration);
  }
  if (!mark.err.ok()) return mark.err;
  clearPrepareSessionError(session.ID);
  return {};
}

base::Error Hub::markSessionPreparedFromControl(const tmuxcli::Session& session) {
  if (!state) return ErrHubNil;
  if (base::Error err = state->markSessionPreparedFromControl(session.ServerGeneration, session); !err.ok()) {
    return err;
  }
  clearPrepareSessionError(session.ID);
  enqueueTopologyRefresh();
  return {};
}

base::Error Hub::removePreparedSession(const std::string& session_id) {
  if (!state) return {};
  detail::appStateManager::Removed removed = state->removePreparedSession(session_id);
  if (removed.record && !removed.record->generation.empty() && launchBinder) {
    launchBinder->FenceSessionGeneration(session_id, removed.record->generation);
  }
  return removed.err;
}

base::Error Hub::removePreparedSessionsNotIn(const std::set<std::string>& keep) {
  if (!state) return {};
  auto [removed, err] = state->removePreparedSessionsNotIn(keep);
  if (launchBinder) {
    for (const auto& [id, record] : removed) {
      if (!record.generation.empty()) launchBinder->FenceSessionGeneration(id, record.generation);
    }
  }
  return err;
}

void Hub::discardSessionState(const std::string& session_id) {
  (void)removePreparedSession(session_id);
  for (const AttachPTY& pty : activePtys(session_id)) {
    pty->PublishWindowState(emptyState("window_state"));
    pty->PublishPaneState(emptyState("pane_state"));
  }
  if (headlessControls) headlessControls->Close(session_id);
}

base::Error Hub::prepareNewTmuxSession(const base::Context& ctx, const std::string& session_id,
                                       const std::string& generation) {
  if (base::Error err = ReconcileTmuxState(tmuxcli::WithExpectedServerGeneration(ctx, generation)); !err.ok()) {
    return err;
  }
  std::optional<std::string> prepared = state->preparedSessionGeneration(session_id);
  if (!prepared) return tmuxcli::ErrTmuxSessionNotFound;
  if (*prepared != generation) return tmuxcli::ErrTmuxServerGenerationMismatch;
  return {};
}

base::Error Hub::requirePreparedSessionWithAgentCWD(const std::string& session_id, std::string* cwd) {
  std::optional<tmuxcli::Session> prepared = state ? state->preparedSession(session_id) : std::nullopt;
  if (!prepared) return tmuxcli::ErrTmuxSessionNotFound;
  if (cwd != nullptr && base::text::TrimSpace(*cwd).empty()) *cwd = prepared->CWD;
  return {};
}

std::pair<std::optional<TmuxDiscoveryFailure>, std::vector<TmuxDiscoveryFailure>> Hub::TmuxDiscoveryStatus() {
  if (!discovery) return {};
  return discovery->TmuxDiscoveryStatus();
}

void Hub::publishPrepareSessionError(const std::string& session_id, const base::Error& failure) {
  if (!discovery || failure.ok()) return;
  const base::Error shown = discovery->publishPrepareSessionError(session_id, failure);
  if (shown.ok()) return;
  const std::vector<AttachPTY> ptys = activePtys(session_id);
  if (ptys.empty()) {
    publishAppError(shown);
    return;
  }
  for (const AttachPTY& pty : ptys) publishSessionErrorTo(pty, shown);
}

void Hub::clearPrepareSessionError(const std::string& session_id) {
  if (discovery && !session_id.empty()) discovery->clearPrepareSessionError(session_id);
}

void Hub::retainPrepareSessionErrors(const std::set<std::string>& seen) {
  if (discovery) discovery->retainPrepareSessionErrors(seen);
}

void Hub::recordListSessionsResult(const base::Context& ctx, const base::Error& err) {
  if (discovery) discovery->recordListSessionsResult(ctx, err);
}

}  // namespace corvanta::ptyorch
