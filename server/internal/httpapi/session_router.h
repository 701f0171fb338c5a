// Routing of a session scope (session id, backend, backend instance id) to
// the catalog's record of the session and the ports of its backend.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "server/internal/httpapi/ports.h"
#include "server/internal/sessionmux/catalog.h"

namespace corvanta::httpapi {

// The backend is known to the catalog but has no ports here.
inline const base::Error& ErrUnregisteredBackend = base::Sentinel("unregistered session backend");
inline const base::Error& ErrNilSessionRouter = base::Sentinel("httpapi: session router is nil");

// One backend's operations; every field may be absent.
struct BackendPorts {
  // Binds the ports to one resolved session (backends whose operations
  // depend on the addressed instance); absent: the record is used as it is.
  std::function<base::Result<BackendPorts>(const sessionmux::Target&)> BindTarget;
  std::shared_ptr<const httpapi::SessionService> Sessions;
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
};

// The result of routing, for one request.
struct RoutedSession {
  sessionmux::Target Target;
  BackendPorts Ports;

  // The session id to pass to every port operation.
  const std::string& NativeID() const { return Target.NativeID; }
  const std::string& PaneSessionID() const { return Target.NativeID; }
  const std::string& Backend() const { return Target.Backend; }
};

// Read-only after construction; safe from any thread when the resolver and
// the BindTarget functions are.
class SessionRouter {
 public:
  SessionRouter() = default;  // no resolver: every route fails
  SessionRouter(std::shared_ptr<const httpapi::SessionResolver> resolver, std::map<std::string, BackendPorts> backends)
      : resolver_(std::move(resolver)), backends_(std::move(backends)) {}

  base::Result<RoutedSession> RouteString(std::string_view backend, std::string_view backend_instance_id,
                                          std::string_view session_id) const;

 private:
  std::shared_ptr<const httpapi::SessionResolver> resolver_;
  std::map<std::string, BackendPorts> backends_;
};

// A router over the catalog's resolver and a copy of `backends`. A null
// resolver is a wiring fault: the process stops.
std::shared_ptr<const httpapi::SessionRouter> NewSessionRouter(std::shared_ptr<const httpapi::SessionResolver> resolver,
                                                      std::map<std::string, BackendPorts> backends);

}  // namespace corvanta::httpapi
