#include "server/internal/app/tmux_terminal.h"

#include <utility>

#include "base/format/format.h"
#include "server/internal/app/app.h"
#include "server/internal/app/backend_launch.h"
#include "server/internal/app/tmux_lease.h"
#include "server/internal/applog/applog.h"
#include "server/internal/control/commands.h"
#include "server/internal/repaintcapture/router.h"
#include "server/internal/shellsession/terminal.h"
#include "server/internal/termstream/termstream.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::app {
namespace {

using wsapi::NewTerminalTargetError;
using wsapi::TerminalTargetV3;


bool isTerminalCode(const base::Error& err, std::string_view code) {
  const auto* t = base::As<wsapi::TerminalTargetError>(err);
  return t != nullptr && t->Code == code;
}

}  // namespace

base::Error tmuxTerminalError(const base::Error& err) {
  if (!err) return base::Error();
  if (base::Is(err, base::ErrCanceled)) return err;
  // The phone sees only "backend_unavailable" (a step that ran out of time
  // reaches it as that too); the cause goes to the log, where a slow attach
  // can be told from a failing tmux command.
  auto unavailable = [&err](base::Error out) {
    applog::Warn("PTY", "tmux terminal unavailable: %v", err);
    return out;
  };
  if (base::Is(err, base::ErrDeadlineExceeded)) return unavailable(err);
  if (base::Is(err, tmuxcli::ErrTmuxServerGenerationMismatch)) return NewTerminalTargetError(wsapi::kCodeStaleBackendInstance);
  if (base::Is(err, tmuxcli::ErrTmuxSessionNotFound) || base::Is(err, tmuxcli::ErrTmuxWindowNotFound) ||
      base::Is(err, tmuxcli::ErrTmuxPaneNotFound)) {
    return NewTerminalTargetError(wsapi::kCodeTargetNotFound);
  }
  if (base::Is(err, control::ErrTmuxPaneTargetNotOwned) || base::Is(err, ptysession::ErrTargetNotOwned) ||
      base::Is(err, ptysession::ErrTargetChangedExternally)) {
    return NewTerminalTargetError(wsapi::kCodeTargetNotOwned);
  }
  if (base::Is(err, repaintcapture::ErrFrameExceedsLimit)) return NewTerminalTargetError(wsapi::kCodeScreenGap);
  // A coded error carries no cause beyond its code.
  if (isTerminalCode(err, wsapi::kCodeBackendUnavailable)) return NewTerminalTargetError(wsapi::kCodeBackendUnavailable);
  return unavailable(NewTerminalTargetError(wsapi::kCodeBackendUnavailable));
}

std::pair<std::string, std::string> tmuxTerminalStyle(const base::Context& ctx, const std::string& bg) {
  if (bg == "default") return {"", "default"};
  const wsapi::TerminalHostAppearanceDataV3* appearance = wsapi::HostAppearanceFromContext(ctx);
  if (appearance && appearance->Palette) {
    return {appearance->Palette->Foreground.Hex(), appearance->Palette->Background.Hex()};
  }
  return {"", bg};
}

// ---- provider ----

base::Result<ptyorch::SessionService> tmuxTerminalProvider::sessions() const {
  if (!application) return NewTerminalTargetError(wsapi::kCodeBackendUnavailable);
  std::shared_ptr<ptyorch::Hub> hub = application->ptyHub();
  if (!hub) return NewTerminalTargetError(wsapi::kCodeBackendUnavailable);
  return ptyorch::SessionService(hub.get());
}

wsapi::TerminalLeaseResult tmuxTerminalProvider::OpenTerminal(const base::Context& ctx,
                                                              const std::string& terminalID) {
  if (base::Error err = ctx.Err()) return {nullptr, err};
  return {std::make_shared<tmuxTerminalLease>(*this, terminalID, wsapi::DeviceIDFromContext(ctx)), base::Error()};
}

base::Result<sessionmux::Target> tmuxTerminalProvider::resolveSession(const std::string& backend,
                                                                      const std::string& instanceID,
                                                                      const std::string& sessionID) const {
  if (!application || !application->sessionCatalog) return NewTerminalTargetError(wsapi::kCodeBackendUnavailable);
  auto found = application->sessionCatalog->ResolveString(backend, instanceID, sessionID);
  if (!found.ok()) {
    if (base::Is(found.error(), sessionmux::ErrStalePublicSID)) return NewTerminalTargetError(wsapi::kCodeStaleBackendInstance);
    if (base::Is(found.error(), sessionmux::ErrUnknownPublicSID)) return NewTerminalTargetError(wsapi::kCodeTargetNotFound);
    return NewTerminalTargetError(wsapi::kCodeBackendUnavailable);
  }
  if (found->Backend != "tmux" || found->NativeID != sessionID) return NewTerminalTargetError(wsapi::kCodeTargetNotOwned);
  return *found;
}

base::Result<sessionmux::Target> tmuxTerminalProvider::resolve(const base::Context& ctx,
                                                               const TerminalTargetV3& target) const {
  if (base::Error err = ctx.Err()) return err;
  if (!application || !application->sessionCatalog || target.Backend != "tmux" || target.SessionID.empty() ||
      target.WindowID.empty() || target.PaneID.empty() || !target.SpaceID.empty() || !target.TabID.empty()) {
    return NewTerminalTargetError(wsapi::kCodeInvalidTarget);
  }
  return resolveSession(target.Backend, target.BackendInstanceID, target.SessionID);
}

base::Error tmuxTerminalProvider::ValidateTarget(const base::Context& ctx, const TerminalTargetV3& target) {
  auto resolved = resolve(ctx, target);
  if (!resolved.ok()) return resolved.error();
  auto svc = sessions();
  if (!svc.ok()) return svc.error();
  const base::Context fenced = tmuxcli::WithExpectedServerGeneration(ctx, resolved->identity.Generation);
  return tmuxTerminalError(svc->ValidateTerminalTarget(fenced, target.SessionID, target.WindowID, target.PaneID));
}

base::Result<TerminalTargetV3> tmuxTerminalProvider::ResolveOpenTargetInSession(
    const base::Context& ctx, const sessionmux::StringTarget& route,
    const std::optional<TerminalTargetV3>& preferred) {
  return retryAfterEnsure<TerminalTargetV3>(application, ctx, "tmux",
                                            [&] { return resolveOpenTargetInSessionOnce(ctx, route, preferred); });
}

base::Result<TerminalTargetV3> tmuxTerminalProvider::resolveOpenTargetInSessionOnce(
    const base::Context& ctx, const sessionmux::StringTarget& route,
    const std::optional<TerminalTargetV3>& preferred) const {
  if (base::Error err = ctx.Err()) return err;
  if (!application || !application->sessionCatalog || route.Backend != "tmux" || route.SessionID.empty()) {
    return NewTerminalTargetError(wsapi::kCodeInvalidTarget);
  }
  auto resolved = resolveSession(route.Backend, route.BackendInstanceID, route.SessionID);
  if (!resolved.ok()) return resolved.error();
  auto svc = sessions();
  if (!svc.ok()) return svc.error();
  TerminalTargetV3 out{application->terminalServerID, "tmux", route.BackendInstanceID, route.SessionID, "", "", "",
                       ""};
  const base::Context fenced = tmuxcli::WithExpectedServerGeneration(ctx, resolved->identity.Generation);
  if (preferred && !preferred->WindowID.empty() && !preferred->PaneID.empty()) {
    auto has = svc->HasTerminalTarget(fenced, route.SessionID, preferred->WindowID, preferred->PaneID);
    if (!has.ok()) return tmuxTerminalError(has.error());
    if (*has) {
      base::Error err =
          tmuxTerminalError(svc->ValidateTerminalTarget(fenced, route.SessionID, preferred->WindowID, preferred->PaneID));
      if (!err) {
        out.WindowID = preferred->WindowID;
        out.PaneID = preferred->PaneID;
        return out;
      }
      if (!isTerminalCode(err, wsapi::kCodeTargetNotFound)) return err;
    }
  }
  auto active = svc->ResolveActiveTerminalTarget(fenced, route.SessionID);
  if (!active.ok()) return tmuxTerminalError(active.error());
  if (base::Error err =
          tmuxTerminalError(svc->ValidateTerminalTarget(fenced, route.SessionID, active->WindowID, active->PaneID))) {
    return err;
  }
  out.WindowID = active->WindowID;
  out.PaneID = active->PaneID;
  return out;
}

std::pair<sessionmux::StringTarget, bool> activeSessionForTerminalOpen(const app* application) {
  if (!application || !application->sessionCatalog) return {{}, false};
  std::optional<sessionmux::Record> kept;
  for (sessionmux::Record& record : application->sessionCatalog->Active()) {
    if (record.identity.Backend.empty() || record.identity.NativeID.empty()) continue;
    if (!kept || record.UpdatedUnix > kept->UpdatedUnix ||
        (record.UpdatedUnix == kept->UpdatedUnix && record.identity.NativeID < kept->identity.NativeID)) {
      kept = std::move(record);
    }
  }
  if (!kept) return {{}, false};
  return {sessionmux::StringTarget{kept->identity.Backend, kept->identity.BackendInstanceID(),
                                   kept->identity.NativeID},
          true};
}

std::shared_ptr<wsapi::TerminalBackend> newTerminalBackend(app* application) {
  if (!application || !application->sessionCatalog) return nullptr;
  std::map<std::string, std::shared_ptr<wsapi::TerminalTargetProvider>> providers;
  if (application->backendEnabled("tmux") && application->ptyHub()) {
    providers["tmux"] = std::make_shared<tmuxTerminalProvider>(application);
  }
  if (application->backendEnabled("shell") && application->shellSvc) {
    providers["shell"] =
        std::make_shared<shellsession::TerminalProvider>(application->shellSvc, application->terminalServerID);
  }
  if (providers.empty()) return nullptr;
  return wsapi::NewTerminalBackendRouter(application->terminalServerID, std::move(providers),
                                         [application] { return activeSessionForTerminalOpen(application); });
}

// ---- lease: target resolution and host colours ----

base::Result<TerminalTargetV3> tmuxTerminalLease::ResolveOpenTarget(const base::Context& ctx,
                                                                    const wsapi::TerminalOpenRequestV3& open) {
  sessionmux::StringTarget route{open.Backend, open.BackendInstanceID, open.SID};
  if (open.Target) route = wsapi::StringSessionTarget(*open.Target);
  return provider.ResolveOpenTargetInSession(ctx, route, open.Target);
}

base::Error tmuxTerminalLease::ValidateTarget(const base::Context& ctx, const TerminalTargetV3& t) {
  if (closed) return NewTerminalTargetError(wsapi::kCodeBackendUnavailable);
  return provider.ValidateTarget(ctx, t);
}

void tmuxTerminalLease::syncHostPalette(const base::Context& ctx) {
  if (!session) return;
  const wsapi::TerminalHostAppearanceDataV3* appearance = wsapi::HostAppearanceFromContext(ctx);
  session->SetHostPalette(appearance ? appearance->Palette : nullptr);
}

base::Error tmuxTerminalLease::UpdateHostAppearance(const base::Context& ctx,
                                                    const wsapi::TerminalHostAppearanceDataV3& appearance) {
  if (closed || !session || !opened.Lease || !claim) return base::Error();
  session->SetHostPalette(appearance.Palette);
  if (!appearance.Palette) return base::Error();
  return applyTerminalStyle(ctx, appearance.Palette->Foreground.Hex(), appearance.Palette->Background.Hex());
}

base::Error tmuxTerminalLease::applyTerminalStyle(const base::Context& ctx, const std::string& fg,
                                                  const std::string& bg) {
  auto svc = sessions();
  if (!svc.ok()) return svc.error();
  const base::Context fenced = tmuxcli::WithExpectedServerGeneration(ctx, generation);
  const ptysession::ClaimPtr held = claim;
  return tmuxTerminalError(runClaimFollowing(fenced, [&]() -> base::Error {
    const std::string session_id = held->SessionID();
    auto [window_id, pane_id] = held->Target();
    if (base::Error err = svc->CheckActiveTerminalTarget(fenced, session_id, window_id, pane_id, held)) return err;
    if (bg == "default") return svc->ClearTerminalBackground(fenced, session_id);
    return svc->SetTerminalStyle(fenced, session_id, fg, bg);
  }));
}

std::string tmuxTerminalLease::clientQueryReplies(const std::string& bytes) const {
  if (session && session->HostPalette()) return termstream::DropColorReplies(bytes);
  return bytes;
}

}  // namespace corvanta::app
