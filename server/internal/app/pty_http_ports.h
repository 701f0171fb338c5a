// The tmux implementations of the HTTP API's window, pane and session
// control ports: thin adapters over the hub's session service. Names,
// working directories and palette arguments pass through unchanged; tmux
// validates and quotes them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/httpapi/ports.h"
#include "server/internal/httpapi/session_router.h"
#include "server/internal/ptyorch/hub.h"

namespace corvanta::app {

class app;

class ptyHTTPWindows : public httpapi::TmuxWindowControls {
 public:
  explicit ptyHTTPWindows(app* application) : application(application) {}

  base::Result<agentwizard::WindowResponse> CmdCreateAgentWindow(
      const base::Context& ctx, const std::string& sid, const agentwizard::WindowRequest& request) const override;
  base::Error CmdCreateWindow(const base::Context& ctx, const std::string& sid, const std::string& cwd) const override;
  base::Error CmdKillWindow(const base::Context& ctx, const std::string& sid, uint32_t index) const override;
  base::Error CmdRenameWindow(const base::Context& ctx, const std::string& sid, uint32_t index,
                              const std::string& expected_window_id, const std::string& name) const override;
  base::Error CmdSelectWindow(const base::Context& ctx, const std::string& sid, uint32_t index) const override;
  base::Error CmdSelectZoomWindow(const base::Context& ctx, const std::string& sid, uint32_t index) const override;
  base::Result<std::vector<transport::WindowDTO>> ListWindowDTOs(const base::Context& ctx,
                                                                 const std::string& sid) const override;

  app* application;

 private:
  ptyorch::SessionService sessions() const;
};

class ptyHTTPPanes : public httpapi::TmuxPaneControls {
 public:
  explicit ptyHTTPPanes(app* application) : application(application) {}

  base::Error CmdKillPane(const base::Context& ctx, const std::string& sid, const std::string& pane_id,
                          uint32_t pane_index) const override;
  base::Error CmdSelectPane(const base::Context& ctx, const std::string& sid, const std::string& pane_id,
                            uint32_t pane_index) const override;
  base::Error CmdSelectZoomPane(const base::Context& ctx, const std::string& sid, const std::string& pane_id,
                                uint32_t pane_index, bool force_zoom) const override;
  base::Error CmdZoomPane(const base::Context& ctx, const std::string& sid, const std::string& pane_id,
                          uint32_t pane_index) const override;
  base::Result<std::pair<std::string, uint32_t>> CurrentPanePath(const base::Context& ctx,
                                                                const std::string& pane_id) const override;
  base::Result<std::vector<transport::PaneDTO>> ListPaneDTOs(const base::Context& ctx,
                                                             const std::string& sid) const override;

  app* application;

 private:
  ptyorch::SessionService sessions() const;
};

class ptyHTTPSessionControls : public httpapi::TmuxSessionControls {
 public:
  explicit ptyHTTPSessionControls(app* application) : application(application) {}

  base::Error CmdExecuteSessionCommand(const base::Context& ctx, const std::string& sid, const std::string& command,
                                       const std::string& pane_id, uint32_t pane_index,
                                       const httpapi::PaletteArguments& args) const override;
  base::Error CmdSetSessionCWD(const base::Context& ctx, const std::string& sid, const std::string& cwd) const override;

  app* application;
};

// The tmux backend's ports for the session router: `sessions` for the
// session operations, and the adapters above.
httpapi::BackendPorts tmuxBackendPorts(app* application, std::shared_ptr<const httpapi::SessionService> sessions);

// Routing lookups of the session catalog (the string form only).
class catalogSessionResolver : public httpapi::SessionResolver, public httpapi::StringSessionResolver {
 public:
  explicit catalogSessionResolver(app* application) : application(application) {}
  base::Result<sessionmux::Target> Resolve(uint64_t public_sid) const override;
  base::Result<sessionmux::Target> ResolveString(const sessionmux::StringTarget& target) const override;

  app* application;
};

}  // namespace corvanta::app
