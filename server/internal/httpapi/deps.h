// The dependency record of the HTTP API: the ports that the composition
// root plugs in once at start-up. Six are required.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "server/internal/agentwizard/agentwizard.h"
#include "server/internal/applog/applog.h"
#include "server/internal/httpapi/create_router.h"
#include "server/internal/httpapi/ports.h"
#include "server/internal/httpapi/session_router.h"
#include "server/internal/sessionmux/catalog.h"
#include "server/internal/transport/events.h"

namespace corvanta::update {
struct Check;
}

namespace corvanta::httpapi {

// Where an agent pane lives, as the pane target route reports it.
struct AgentPaneSessionTarget {
  std::string Backend;
  std::string InstanceID;
  std::string SessionID;
  std::string PaneID;
};

struct Deps {
  std::string Version;
  std::shared_ptr<const httpapi::SessionService> Sessions;  // required
  std::optional<transport::SessionCapabilitiesDTO> SessionCapabilities;
  // Single-backend ports, carried for the composition root; the routes use
  // the per-backend ports of the session router.
  std::shared_ptr<const httpapi::TmuxSessionControls> SessionControls;
  std::shared_ptr<const httpapi::SessionCWDSetter> SessionCWD;
  std::shared_ptr<const httpapi::TmuxPaneControls> Panes;
  std::shared_ptr<const httpapi::TmuxWindowControls> Windows;
  std::shared_ptr<const httpapi::WindowQuery> WindowQuery;
  std::shared_ptr<const httpapi::WindowFocus> WindowFocus;
  std::shared_ptr<const httpapi::PaneQuery> PaneQuery;
  std::shared_ptr<const httpapi::PaneFocus> PaneFocus;
  std::shared_ptr<const httpapi::WindowCreate> WindowCreate;
  std::shared_ptr<const httpapi::WindowRename> WindowRename;
  std::shared_ptr<const httpapi::WindowClose> WindowClose;
  std::shared_ptr<const httpapi::WindowSelectZoom> WindowSelectZoom;
  std::shared_ptr<const httpapi::AgentWindowCreate> AgentWindowCreate;
  std::shared_ptr<const httpapi::PaneZoomOp> PaneZoom;
  std::shared_ptr<const httpapi::PaneSelectZoom> PaneSelectZoom;
  std::shared_ptr<const httpapi::PaneClose> PaneClose;
  std::shared_ptr<const httpapi::SessionRouter> Router;
  std::shared_ptr<const httpapi::CreateRouter> CreateRouter;
  std::function<transport::SessionBackendsDTO(const base::Context&)> SessionBackends;
  // The backend to create in (made live when needed) for a requested name.
  std::function<base::Result<std::string>(const base::Context&, const std::string&)> EnsureCreateBackend;
  std::function<base::Result<std::string>(uint64_t)> ResolveSessionID;
  std::string Backend;  // the default session backend
  std::shared_ptr<httpapi::Dravik2Reader> Dravik2;
  std::shared_ptr<httpapi::Dravik2SessionOverlay> Dravik2Overlay;
  std::shared_ptr<httpapi::AgentSessionManager> AgentSessionManager;
  std::shared_ptr<httpapi::AgentControl> AgentControl;
  std::shared_ptr<httpapi::AgentPaneRouter> AgentPaneRouter;
  std::function<base::Result<AgentPaneSessionTarget>(const sessionmux::Target&, const std::string&)>
      ResolveAgentPaneSession;
  std::function<std::map<std::string, std::string>(const base::Context&, const std::vector<std::string>&)>
      LookupAgentSessionSpaces;
  std::shared_ptr<httpapi::AgentNotifications> AgentNotifications;
  std::shared_ptr<httpapi::FileService> Files;  // required
  std::shared_ptr<httpapi::GitService> Git;     // required
  std::shared_ptr<httpapi::LifecycleGate> Lifecycle;  // required
  std::shared_ptr<httpapi::Updater> Updater;          // required
  std::shared_ptr<httpapi::AutoUpdate> AutoUpdate;
  std::function<void(const update::Check&, const base::Error&)> OnUpdateCheckRefreshed;
  std::shared_ptr<httpapi::Restarter> Restarter;
  std::shared_ptr<httpapi::RelayAgent> Relay;
  std::shared_ptr<agentwizard::BinaryResolver> AgentBinaryResolver;
  std::shared_ptr<httpapi::ExecutableDiscoveryRefresher> ExecutableDiscovery;
  std::shared_ptr<httpapi::BackendInstallationService> BackendInstallations;
  applog::Logger* Log = nullptr;  // required; must outlive the handler

  // The error of the first required field that is absent.
  base::Error Validate() const;
};

// The create router of `deps`, or one made from its Sessions and Backend.
std::shared_ptr<const httpapi::CreateRouter> CreateRouterFor(const Deps& deps);

}  // namespace corvanta::httpapi
