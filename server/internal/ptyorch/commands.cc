// Session, window and pane commands of the session service.

#include "base/format/format.h"
#include "base/text/text.h"
#include "server/internal/applog/applog.h"
#include "server/internal/applog/content.h"
#include "server/internal/control/commands.h"
#include "server/internal/ptyorch/commands.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/ptyorch/hub_control.h"
#include "server/internal/sessionbackend/sessionbackend.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch {

namespace {

using tmuxcontrol::Session;

using detail::loggedControlAction;

std::string paneDetail(const std::string& pane_id, uint32_t pane_index) {
  return base::Sprintf("pane_id=%q pane_index=%d", pane_id, pane_index);
}

}  // namespace

namespace detail {

base::Error loggedControlAction(const SessionService& svc, const std::string& session_id, std::string_view action,
                                const std::string& detail, const std::function<base::Error()>& body) {
  if (svc.hub == nullptr) return body();
  return svc.hub->runLoggedControlAction(session_id, action, detail, body);
}

base::Result<std::string> validateOptionalCWD(const std::string& cwd) {
  if (cwd.empty()) return std::string();
  return agentwizard::ValidateCWD(cwd);
}

bool isPostKillSessionGone(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, tmuxcli::ErrTmuxSessionNotFound) || base::Is(err, control::ErrControlUnavailable)) return true;
  const std::string text = err.Message();
  if (base::Error cls = tmuxcli::ClassifyFailure(text)) {
    if (base::Is(cls, tmuxcli::ErrTmuxSessionNotFound) || base::Is(cls, tmuxcli::ErrTmuxServerExited) ||
        base::Is(cls, tmuxcli::ErrTmuxConnectionFailed)) {
      return true;
    }
  }
  const std::string lower = base::text::ToLower(text);
  for (std::string_view needle : {"can't find session", "session not found", "no sessions", "file already closed",
                                  "broken pipe", "control session unavailable"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return lower == "eof" || lower.ends_with(": eof");
}

base::Error validateRequiredPaneID(std::string_view pane_id) {
  if (pane_id.size() < 2 || pane_id[0] != '%') return ErrInvalidPaneID;
  for (char c : pane_id.substr(1)) {
    if (c < '0' || c > '9') return ErrInvalidPaneID;
  }
  return {};
}

namespace {
// A name the user typed is content: hidden under content redaction.
std::string shownName(const base::Context& ctx, const std::string& name) {
  return applog::ContentRedacted(ctx) ? "<redacted>" : base::Sprintf("%q", name);
}
}  // namespace

std::string renameWindowDetail(const base::Context& ctx, uint32_t index, const std::string& name) {
  return base::Sprintf("window_index=%d name=%s", index, shownName(ctx, name));
}

std::string renameSessionDetail(const base::Context& ctx, const std::string& name) {
  return "name=" + shownName(ctx, name);
}

}  // namespace detail

base::Error SessionService::withControl(const base::Context& ctx, const std::string& session_id,
                                        const std::function<base::Error(Session&)>& step) const {
  base::Result<Hub*> h = requireHub();
  if (!h) return h.error();
  return (*h)->withControlContext(ctx, session_id, step);
}

// ---- sessions ----

base::Error SessionService::CmdRenameSession(const base::Context& ctx, const std::string& session_id,
                                             const std::string& name) const {
  return loggedControlAction(*this, session_id, String(SessionCommand::RenameSession), detail::renameSessionDetail(ctx, name), [&] {
    base::Result<Hub*> h = requireHub();
    if (!h) return h.error();
    if (base::Error err = (*h)->requirePreparedSession(session_id)) return err;
    if (!sessionbackend::ValidSessionOrWindowName(name)) return sessionbackend::ErrInvalidName;
    base::Result<TmuxPort*> port = (*h)->tmuxPort();
    if (!port) return port.error();
    return (*port)->RenameSession(ctx, session_id, name);
  });
}

base::Error SessionService::CmdKillSession(const base::Context& ctx, const std::string& session_id) const {
  return loggedControlAction(*this, session_id, String(SessionCommand::KillSession), "", [&]() -> base::Error {
    base::Result<Hub*> h = requireHub();
    if (!h) return h.error();
    Hub& hb = **h;
    if (base::Error err = hb.requirePreparedSession(session_id)) return err;
    const std::string expected = tmuxcli::ExpectedServerGeneration(ctx);
    if (!expected.empty()) {
      for (const AttachPTY& pty : hb.activePtys(session_id)) {
        if (pty->BackendGeneration() != expected) return tmuxcli::ErrTmuxServerGenerationMismatch;
      }
    }
    base::Result<TmuxPort*> port = hb.tmuxPort();
    if (!port) return port.error();
    // tmux 3.3a's server can crash when a control client with subscriptions
    // outlives its session even briefly (its subscription timer reads the
    // gone session), taking every other session with it: the session's
    // control client ends first. A kill that fails has the next reconcile
    // prepare the session again.
    if (hb.headlessControls) hb.headlessControls->Close(session_id);
    if (base::Error err = (*port)->KillSession(ctx, session_id)) {
      hb.enqueueReconcile();
      return err;
    }
    if (hb.launchBinder) hb.launchBinder->FenceSessionGeneration(session_id, expected);
    hb.terminalBg.clearTerminalBgGeneration(session_id, expected);
    std::vector<AttachPTY> removed = hb.registry->removeWhere(session_id, [&](const AttachPTY& pty) {
      return expected.empty() || pty->BackendGeneration() == expected;
    });
    for (const AttachPTY& pty : removed) pty->FinishWithSource(ptysession::FinishExplicit, nullptr);
    hb.ReconcileTmuxStateAndLog(ctx);
    return {};
  });
}

base::Error SessionService::CmdSetSessionCWD(const base::Context& ctx, const std::string& session_id,
                                             const std::string& cwd) const {
  return loggedControlAction(*this, session_id, "set_session_cwd", base::Sprintf("cwd=%q", cwd), [&]() -> base::Error {
    base::Result<Hub*> h = requireHub();
    if (!h) return h.error();
    if (base::Error err = (*h)->requirePreparedSession(session_id)) return err;
    base::Result<std::string> dir = agentwizard::ValidateCWD(cwd);
    if (!dir) return dir.error();
    if (base::Error err =
            (*h)->withControlContext(ctx, session_id, [&](Session& s) { return control::SetSessionCWD(ctx, s, *dir); })) {
      return err;
    }
    return (*h)->state->updatePreparedSessionCWD(session_id, tmuxcli::ExpectedServerGeneration(ctx), *dir);
  });
}

// ---- windows ----

base::Error SessionService::createWindow(const base::Context& ctx, const std::string& session_id,
                                         const std::string& cwd) const {
  return switchActiveWindowWithLatestClaim(ctx, session_id, true, true, [&](const base::Context& c, Session& s) {
    return control::CreateWindow(c, s, cwd);
  });
}

base::Error SessionService::CmdCreateWindow(const base::Context& ctx, const std::string& session_id,
                                            const std::string& cwd) const {
  const std::string detail_text = cwd.empty() ? "" : base::Sprintf("cwd=%q", cwd);
  return loggedControlAction(*this, session_id, String(SessionCommand::CreateWindow), detail_text, [&]() -> base::Error {
    if (base::Result<Hub*> h = requireHub(); !h) return h.error();
    base::Result<std::string> dir = detail::validateOptionalCWD(cwd);
    if (!dir) return dir.error();
    return createWindow(ctx, session_id, *dir);
  });
}

base::Error SessionService::selectWindow(const base::Context& ctx, const std::string& session_id,
                                         uint32_t index) const {
  const sessionclient::Size size = activeEffectiveSize(session_id);
  if (base::Error err = switchActiveWindow(ctx, session_id, true, [&](const base::Context& c, Session& s) {
        return control::SelectWindow(c, s, index, size.Cols, size.Rows);
      })) {
    logControlCacheSnapshotIfEmpty(ctx, session_id, base::Sprintf("select_window fail phase=switch want_index=%d", index));
    return err;
  }
  if (base::Error err = ensureActiveWindowPaneCached(ctx, session_id, index)) {
    logControlCacheSnapshotIfEmpty(ctx, session_id, base::Sprintf("select_window fail phase=ensure want_index=%d", index));
    return err;
  }
  logControlCacheSnapshotIfEmpty(ctx, session_id, base::Sprintf("select_window ok want_index=%d", index));
  return {};
}

base::Error SessionService::selectAndZoomWindow(const base::Context& ctx, const std::string& session_id,
                                                uint32_t index) const {
  const sessionclient::Size size = activeEffectiveSize(session_id);
  const auto fail = [&](std::string_view phase, base::Error err) {
    logControlCacheSnapshotIfEmpty(
        ctx, session_id, base::Sprintf("select_zoom_window fail phase=%s want_index=%d", phase, index));
    return err;
  };
  if (base::Error err = switchActiveWindowWithLatestClaim(ctx, session_id, true, false,
                                                          [&](const base::Context& c, Session& s) {
                                                            return control::SelectAndZoomWindow(c, s, index, size.Cols,
                                                                                                size.Rows);
                                                          })) {
    return fail("switch", err);
  }
  if (base::Error err = refreshControlWindowAndPaneCache(ctx, session_id)) return fail("refresh", err);
  if (base::Error err = ensureActiveWindowPaneCached(ctx, session_id, index)) return fail("ensure", err);
  logControlCacheSnapshotIfEmpty(ctx, session_id, base::Sprintf("select_zoom_window ok want_index=%d", index));
  return {};
}

base::Error SessionService::ensureActiveWindowPaneCached(const base::Context& ctx, const std::string& session_id,
                                                         uint32_t index) const {
  const std::string identity = control::WindowIdentity(ctx);
  return withControl(ctx, session_id, [&](Session& s) -> base::Error {
    for (const tmuxcli::Window& w : s.SnapshotWindows()) {
      if (identity.empty() ? w.Index != index : w.ID != identity) continue;
      if (!w.Active) {
        return base::Errorf("selected window %d is no longer active: %w", index, control::ErrControlUnavailable);
      }
      std::optional<tmuxcli::Pane> pane = s.ActivePane();
      if (!pane || (!pane->WindowID.empty() && pane->WindowID != w.ID)) {
        return base::Errorf("active pane for selected window %d missing from refreshed cache: %w", index,
                            control::ErrControlUnavailable);
      }
      return {};
    }
    return base::Errorf("selected window %d missing from refreshed cache: %w", index, control::ErrControlUnavailable);
  });
}

base::Error SessionService::CmdSelectWindow(const base::Context& ctx, const std::string& session_id,
                                            uint32_t index) const {
  return loggedControlAction(*this, session_id, String(SessionCommand::SelectWindow), base::Sprintf("window_index=%d", index),
                [&]() -> base::Error {
                  if (base::Result<Hub*> h = requireHub(); !h) return h.error();
                  return selectWindow(ctx, session_id, index);
                });
}

base::Error SessionService::CmdSelectZoomWindow(const base::Context& ctx, const std::string& session_id,
                                                uint32_t index) const {
  return loggedControlAction(*this, session_id, String(SessionCommand::SelectZoomWindow), base::Sprintf("window_index=%d", index),
                [&]() -> base::Error {
                  if (base::Result<Hub*> h = requireHub(); !h) return h.error();
                  return selectAndZoomWindow(ctx, session_id, index);
                });
}

base::Error SessionService::finishKillWindow(const base::Context& ctx, const std::string& session_id,
                                             const std::function<base::Error(const base::Context&, Session&)>& kill)
    const {
  bool killed = false;
  base::Error err = switchActiveWindowWithLatestClaim(ctx, session_id, false, false,
                                                      [&](const base::Context& c, Session& s) -> base::Error {
                                                        base::Error e = kill(c, s);
                                                        killed = !e;
                                                        return e;
                                                      });
  if (!err) {
    base::Error refresh = refreshControlWindowAndPaneCache(ctx, session_id);
    return detail::isPostKillSessionGone(refresh) ? base::Error() : refresh;
  }
  // The last window took its session and control client with it.
  if (killed && detail::isPostKillSessionGone(err)) return {};
  return err;
}

base::Error SessionService::CmdKillWindow(const base::Context& ctx, const std::string& session_id,
                                          uint32_t index) const {
  return loggedControlAction(*this, session_id, String(SessionCommand::KillWindow), base::Sprintf("window_index=%d", index),
                [&]() -> base::Error {
                  base::Result<Hub*> h = requireHub();
                  if (!h) return h.error();
                  base::Error err = finishKillWindow(ctx, session_id, [&](const base::Context& c, Session& s) {
                    return control::KillWindow(c, s, index);
                  });
                  if (!err && (*h)->launchBinder) {
                    (*h)->launchBinder->FenceSessionGeneration(session_id, tmuxcli::ExpectedServerGeneration(ctx));
                  }
                  return err;
                });
}

base::Error SessionService::CmdRenameWindow(const base::Context& ctx, const std::string& session_id, uint32_t index,
                                            const std::string& expected_window_id, const std::string& name) const {
  return loggedControlAction(*this, session_id, String(SessionCommand::RenameWindow), detail::renameWindowDetail(ctx, index, name),
                [&]() -> base::Error {
                  if (base::Result<Hub*> h = requireHub(); !h) return h.error();
                  if (!sessionbackend::ValidSessionOrWindowName(name)) return sessionbackend::ErrInvalidName;
                  return withControl(ctx, session_id, [&](Session& s) -> base::Error {
                    if (base::text::TrimSpace(expected_window_id).empty()) {
                      return control::RenameWindow(ctx, s, index, name);
                    }
                    base::Result<bool> renamed = control::RenameWindowIfID(ctx, s, index, expected_window_id, name);
                    if (!renamed) return renamed.error();
                    return *renamed ? base::Error() : sessionbackend::ErrStaleWindowTarget;
                  });
                });
}

base::Error SessionService::renameWindowForPane(const base::Context& ctx, const std::string& session_id,
                                                const std::string& pane_id, const std::string& name) const {
  if (!sessionbackend::ValidSessionOrWindowName(name)) return sessionbackend::ErrInvalidName;
  return withControl(ctx, session_id, [&](Session& s) -> base::Error {
    std::optional<tmuxcli::Pane> pane = s.PaneByID(pane_id);
    if (!pane) return tmuxcli::ErrTmuxPaneNotFound;
    std::optional<tmuxcli::Window> window = s.WindowByID(pane->WindowID);
    if (!window) return tmuxcli::ErrTmuxWindowNotFound;
    return control::RenameWindow(ctx, s, window->Index, name);
  });
}

base::Error SessionService::nextWindow(const base::Context& ctx, const std::string& session_id) const {
  base::Error err = switchActiveWindow(ctx, session_id, true,
                                       [](const base::Context& c, Session& s) { return control::NextWindow(c, s); });
  logControlCacheSnapshotIfEmpty(ctx, session_id, err ? "next_window fail" : "next_window ok");
  return err;
}

base::Error SessionService::prevWindow(const base::Context& ctx, const std::string& session_id) const {
  base::Error err = switchActiveWindow(ctx, session_id, true,
                                       [](const base::Context& c, Session& s) { return control::PrevWindow(c, s); });
  logControlCacheSnapshotIfEmpty(ctx, session_id, err ? "prev_window fail" : "prev_window ok");
  return err;
}

// ---- panes ----

base::Error SessionService::CmdSelectPane(const base::Context& ctx, const std::string& session_id,
                                          const std::string& pane_id, uint32_t pane_index) const {
  return loggedControlAction(*this, session_id, String(SessionCommand::SelectPane), paneDetail(pane_id, pane_index), [&] {
    return withControl(ctx, session_id, [&](Session& s) { return control::SelectPane(ctx, s, pane_id, pane_index); });
  });
}

base::Error SessionService::CmdZoomPane(const base::Context& ctx, const std::string& session_id,
                                        const std::string& pane_id, uint32_t pane_index) const {
  return loggedControlAction(*this, session_id, String(SessionCommand::ZoomPane), paneDetail(pane_id, pane_index), [&] {
    if (base::Result<Hub*> h = requireHub(); !h) return h.error();
    return zoomPane(ctx, session_id, pane_id, pane_index);
  });
}

base::Error SessionService::CmdSelectZoomPane(const base::Context& ctx, const std::string& session_id,
                                              const std::string& pane_id, uint32_t pane_index, bool force_zoom) const {
  return loggedControlAction(*this, session_id, String(SessionCommand::SelectZoomPane),
                paneDetail(pane_id, pane_index) + base::Sprintf(" force_zoom=%t", force_zoom), [&] {
                  return withControl(ctx, session_id, [&](Session& s) {
                    return control::SelectAndZoomPane(ctx, s, pane_id, pane_index, force_zoom);
                  });
                });
}

base::Error SessionService::CmdKillPane(const base::Context& ctx, const std::string& session_id,
                                        const std::string& pane_id, uint32_t pane_index) const {
  return loggedControlAction(*this, session_id, String(SessionCommand::KillPane), paneDetail(pane_id, pane_index),
                [&]() -> base::Error {
                  if (base::Error err = withControl(ctx, session_id, [&](Session& s) {
                        return control::KillPane(ctx, s, pane_id, pane_index);
                      })) {
                    return err;
                  }
                  // A pane named by index only has no id to fence.
                  if (hub->launchBinder && !pane_id.empty()) {
                    hub->launchBinder->FencePaneGeneration(session_id, pane_id,
                                                           tmuxcli::ExpectedServerGeneration(ctx));
                  }
                  return {};
                });
}

base::Error SessionService::ScrollPane(const base::Context& ctx, const std::string& session_id,
                                       const std::string& pane_id, uint32_t pane_index, const std::string& direction,
                                       uint32_t steps) const {
  const std::string detail_text =
      paneDetail(pane_id, pane_index) + base::Sprintf(" direction=%s steps=%d", direction, steps);
  return loggedControlAction(*this, session_id, "scroll_pane", detail_text, [&] {
    return withControl(ctx, session_id,
                       [&](Session& s) { return control::ScrollPane(ctx, s, pane_id, pane_index, direction, steps); });
  });
}

base::Error SessionService::ExitCopyMode(const base::Context& ctx, const std::string& session_id,
                                         const std::string& pane_id, uint32_t pane_index) const {
  return loggedControlAction(*this, session_id, "exit_copy_mode", paneDetail(pane_id, pane_index), [&] {
    return withControl(ctx, session_id,
                       [&](Session& s) { return control::ExitCopyMode(ctx, s, pane_id, pane_index); });
  });
}

base::Error SessionService::CopyModeAction(const base::Context& ctx, const std::string& session_id,
                                           const std::string& pane_id, uint32_t pane_index,
                                           const std::string& action) const {
  return loggedControlAction(*this, session_id, "copy_mode_action", paneDetail(pane_id, pane_index) + base::Sprintf(" action=%q", action),
                [&] {
                  return withControl(ctx, session_id, [&](Session& s) {
                    return control::CopyModeAction(ctx, s, pane_id, pane_index, action);
                  });
                });
}

void SessionService::CmdRefreshPaneAfterScroll(const std::string& session_id) const {
  if (hub != nullptr) hub->publishCachedControlState(session_id, false, true);
}

// ---- reads ----

base::Result<std::pair<std::string, int64_t>> SessionService::CurrentPanePath(const base::Context&,
                                                                              const std::string& pane_id) const {
  base::Result<Hub*> h = requireHub();
  if (!h) return h.error();
  if (base::Error err = detail::validateRequiredPaneID(pane_id)) return err;
  Hub& hb = **h;
  if (!hb.headlessControls) return control::ErrControlUnavailable;
  bool counted = false;
  for (const auto& [session_id, leaser] : hb.headlessControls->SnapshotLeasers()) {
    if (!leaser || !leaser->Available()) continue;
    control::Control client = leaser->GetControl();
    if (!client || !client->StateSubscriptionsReady()) continue;
    std::optional<std::string> generation = hb.state->preparedSessionGeneration(session_id);
    if (!generation || !tmuxcli::ValidServerGeneration(*generation) || *generation != client->ServerGeneration()) {
      continue;
    }
    if (!leaser->Available() || leaser->GetControl() != client || hb.headlessControls->LeaserFor(session_id) != leaser) {
      continue;
    }
    counted = true;
    std::optional<tmuxcontrol::PaneCurrentPathResult> path = client->PaneCurrentPath(pane_id);
    if (path && !base::text::TrimSpace(path->Path).empty()) return std::pair{path->Path, path->PID};
  }
  if (counted) return tmuxcli::ErrTmuxPaneNotFound;
  return control::ErrControlUnavailable;
}

base::Result<std::pair<std::string, int64_t>> SessionService::CurrentPanePathInSession(
    const base::Context& ctx, const std::string& session_id, const std::string& pane_id) const {
  base::Result<Hub*> h = requireHub();
  if (!h) return h.error();
  if (base::Error err = detail::validateRequiredPaneID(pane_id)) return err;
  Hub& hb = **h;
  std::shared_ptr<control::Leaser> leaser =
      session_id.empty() || !hb.headlessControls ? nullptr : hb.headlessControls->LeaserFor(session_id);
  control::Control client = leaser && leaser->Available() ? leaser->GetControl() : nullptr;
  if (!client || !client->StateSubscriptionsReady()) return control::ErrControlUnavailable;
  if (base::Error err = detail::validateControlGeneration(ctx, client.get())) return err;
  std::optional<tmuxcontrol::PaneCurrentPathResult> path = client->PaneCurrentPath(pane_id);
  if (!path) return tmuxcli::ErrTmuxPaneNotFound;
  return std::pair{path->Path, path->PID};
}

}  // namespace corvanta::ptyorch
