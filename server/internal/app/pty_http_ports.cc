#include "server/internal/app/pty_http_ports.h"

#include "server/internal/app/app.h"

namespace corvanta::app {
namespace {

ptyorch::SessionService hubSessions(app* application) { return ptyorch::SessionService(application->ptyHub().get()); }

base::Error noCatalog() { return sessionmux::MakeError("resolve_sid", sessionmux::ErrUnknownPublicSID); }

}  // namespace

ptyorch::SessionService ptyHTTPWindows::sessions() const { return hubSessions(application); }
ptyorch::SessionService ptyHTTPPanes::sessions() const { return hubSessions(application); }

base::Result<agentwizard::WindowResponse> ptyHTTPWindows::CmdCreateAgentWindow(
    const base::Context& ctx, const std::string& sid, const agentwizard::WindowRequest& request) const {
  agentwizard::WindowRequest r = request;
  return sessions().CmdCreateAgentWindow(ctx, sid, &r);
}

base::Error ptyHTTPWindows::CmdCreateWindow(const base::Context& ctx, const std::string& sid,
                                            const std::string& cwd) const {
  return sessions().CmdCreateWindow(ctx, sid, cwd);
}

base::Error ptyHTTPWindows::CmdKillWindow(const base::Context& ctx, const std::string& sid, uint32_t index) const {
  return sessions().CmdKillWindow(ctx, sid, index);
}

base::Error ptyHTTPWindows::CmdRenameWindow(const base::Context& ctx, const std::string& sid, uint32_t index,
                                            const std::string& expected_window_id, const std::string& name) const {
  return sessions().CmdRenameWindow(ctx, sid, index, expected_window_id, name);
}

base::Error ptyHTTPWindows::CmdSelectWindow(const base::Context& ctx, const std::string& sid, uint32_t index) const {
  return sessions().CmdSelectWindow(ctx, sid, index);
}

base::Error ptyHTTPWindows::CmdSelectZoomWindow(const base::Context& ctx, const std::string& sid,
                                                uint32_t index) const {
  return sessions().CmdSelectZoomWindow(ctx, sid, index);
}

base::Result<std::vector<transport::WindowDTO>> ptyHTTPWindows::ListWindowDTOs(const base::Context& ctx,
                                                                               const std::string& sid) const {
  return sessions().ListWindowDTOs(ctx, sid);
}

base::Error ptyHTTPPanes::CmdKillPane(const base::Context& ctx, const std::string& sid, const std::string& pane_id,
                                      uint32_t pane_index) const {
  return sessions().CmdKillPane(ctx, sid, pane_id, pane_index);
}

base::Error ptyHTTPPanes::CmdSelectPane(const base::Context& ctx, const std::string& sid, const std::string& pane_id,
                                        uint32_t pane_index) const {
  return sessions().CmdSelectPane(ctx, sid, pane_id, pane_index);
}

base::Error ptyHTTPPanes::CmdSelectZoomPane(const base::Context& ctx, const std::string& sid,
                                            const std::string& pane_id, uint32_t pane_index, bool force_zoom) const {
  return sessions().CmdSelectZoomPane(ctx, sid, pane_id, pane_index, force_zoom);
}

base::Error ptyHTTPPanes::CmdZoomPane(const base::Context& ctx, const std::string& sid, const std::string& pane_id,
                                      uint32_t pane_index) const {
  return sessions().CmdZoomPane(ctx, sid, pane_id, pane_index);
}

base::Result<std::pair<std::string, uint32_t>> ptyHTTPPanes::CurrentPanePath(const base::Context& ctx,
                                                                            const std::string& pane_id) const {
  auto path = sessions().CurrentPanePath(ctx, pane_id);
  if (!path.ok()) return path.error();
  return std::pair<std::string, uint32_t>(path->first, static_cast<uint32_t>(path->second));
}

base::Result<std::vector<transport::PaneDTO>> ptyHTTPPanes::ListPaneDTOs(const base::Context& ctx,
                                                                         const std::string& sid) const {
  return sessions().ListPaneDTOs(ctx, sid);
}

base::Error ptyHTTPSessionControls::CmdExecuteSessionCommand(const base::Context& ctx, const std::string& sid,
                                                             const std::string& command, const std::string& pane_id,
                                                             uint32_t pane_index,
                                                             const httpapi::PaletteArguments& args) const {
  return hubSessions(application).CmdExecuteSessionCommand(ctx, sid, command, pane_id, pane_index, args);
}

base::Error ptyHTTPSessionControls::CmdSetSessionCWD(const base::Context& ctx, const std::string& sid,
                                                     const std::string& cwd) const {
  return hubSessions(application).CmdSetSessionCWD(ctx, sid, cwd);
}

httpapi::BackendPorts tmuxBackendPorts(app* application, std::shared_ptr<const httpapi::SessionService> sessions) {
  httpapi::BackendPorts ports;
  ports.Sessions = std::move(sessions);
  ports.SessionControls = std::make_shared<ptyHTTPSessionControls>(application);
  ports.Panes = std::make_shared<ptyHTTPPanes>(application);
  ports.Windows = std::make_shared<ptyHTTPWindows>(application);
  return ports;
}

base::Result<sessionmux::Target> catalogSessionResolver::Resolve(uint64_t public_sid) const {
  if (!application->sessionCatalog) return noCatalog();
  return application->sessionCatalog->Resolve(public_sid);
}

base::Result<sessionmux::Target> catalogSessionResolver::ResolveString(const sessionmux::StringTarget& target) const {
  if (!application->sessionCatalog) return noCatalog();
  return application->sessionCatalog->ResolveString(target.Backend, target.BackendInstanceID, target.SessionID);
}

}  // namespace corvanta::app
