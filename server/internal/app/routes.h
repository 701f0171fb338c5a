// The server's two route tables. The public routes are what the listener
// serves: health, version, the capability document and the end-to-end entry
// "/e2e", inside the security-header and request-log layers. The internal
// routes carry the HTTP API, the terminal WebSocket and the port tunnel;
// they are reached only through the end-to-end gateway (and the relay
// link), never on the listener. Every other path answers 404.
#pragma once

#include <memory>
#include <mutex>

#include "base/error/error.h"
#include "server/internal/app/restarter.h"
#include "server/internal/applog/applog.h"
#include "server/internal/httpapi/router.h"
#include "server/internal/netadapter/http.h"

namespace corvanta::app {

class app;

// {"status":"ok"} with its Content-Length.
void handleHealthz(netadapter::ResponseWriter& w, netadapter::Request& r);
// {"version":"<server version>"}.
void handleV2Version(netadapter::ResponseWriter& w, netadapter::Request& r);

// "/v3/api/", "/v3/ws" and "/v3/tunnel"; fails when the HTTP API cannot be
// built from the application.
base::Result<std::shared_ptr<netadapter::Handler>> internalRoutes(app& a);
// The public route table over `internal`. Gives the application an
// end-to-end session counter and a registry of direct end-to-end
// connections when it has none.
std::shared_ptr<netadapter::Handler> externalRoutes(app& a, std::shared_ptr<netadapter::Handler> internal);
// The public handler chain; the internal routes are built here when
// `internal` is null.
base::Result<std::shared_ptr<netadapter::Handler>> publicRoutesWithInternal(
    app& a, std::shared_ptr<netadapter::Handler> internal);
// Security headers outermost (set before `next` runs, so every reply has
// them), then the request log, which passes WebSocket upgrades through.
std::shared_ptr<netadapter::Handler> wrapPublicHandler(std::shared_ptr<netadapter::Handler> next,
                                                       applog::Logger* log);

// The listener's handler, installed after the HTTP server exists; the
// standard not-found reply until then.
class serverHandler final : public netadapter::Handler {
 public:
  void Set(std::shared_ptr<netadapter::Handler> handler);
  void ServeHTTP(netadapter::ResponseWriter& w, netadapter::Request& r) override;

 private:
  std::mutex mu_;
  std::shared_ptr<netadapter::Handler> handler_;  // guarded by mu_
};

struct attachedRoutes {
  std::shared_ptr<processRestarter> restarter;
  std::shared_ptr<netadapter::Handler> internal;
};

// Makes the process restarter over the application's shutdown steps and the
// HTTP server, installs it as the application's restarter before the
// internal routes are built (so the HTTP API is given it), and installs the
// public handler chain into `handler`.
base::Result<attachedRoutes> attachRestarterAndRoutes(app& a, netadapter::Server& server, serverHandler& handler,
                                                      processRelaunchSpec spec);

}  // namespace corvanta::app
