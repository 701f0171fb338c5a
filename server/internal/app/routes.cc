#include "server/internal/app/routes.h"

#include <string>
#include <utility>

#include "base/json/json.h"
#include "server/internal/app/app.h"
#include "server/internal/app/server_version.h"
#include "server/internal/app/shutdown.h"
#include "server/internal/app/wiring.h"
#include "server/internal/httpapi/middleware.h"
#include "server/internal/httpapi/v2/v2.h"
#include "server/internal/pairingproto/capability.h"
#include "server/internal/relayagent/e2e.h"
#include "server/internal/relayagent/e2eidentity/e2eidentity.h"
#include "server/internal/tunnel/tunnel.h"
#include "server/internal/wsapi/wsapi.h"

namespace corvanta::app {
namespace {

void notFound(netadapter::ResponseWriter& w, netadapter::Request&) {
  netadapter::WriteError(w, "404 page not found", 404);
}

httpapi::HandlerFunc serve(std::shared_ptr<netadapter::Handler> h) {
  return [h = std::move(h)](netadapter::ResponseWriter& w, netadapter::Request& r) { h->ServeHTTP(w, r); };
}

class routerHandler final : public netadapter::Handler {
 public:
  explicit routerHandler(httpapi::Router router) : router_(std::move(router)) {}
  void ServeHTTP(netadapter::ResponseWriter& w, netadapter::Request& r) override { router_.ServeHTTP(w, r); }

 private:
  const httpapi::Router router_;
};

// The direct end-to-end connections as the shutdown sees them.
class e2eConnectionsRegistry final : public directE2ERegistry {
 public:
  explicit e2eConnectionsRegistry(std::shared_ptr<relayagent::E2EConnections> conns) : conns_(std::move(conns)) {}
  void BeginShutdown() override { conns_->BeginShutdown(); }
  base::Error Shutdown(const base::Context& ctx) override { return conns_->Shutdown(ctx); }

 private:
  std::shared_ptr<relayagent::E2EConnections> conns_;
};

}  // namespace

std::string app::e2eIdentityStore() const {
  return e2eIdentity.empty() ? relayagent::e2eidentity::DefaultIdentityPath() : e2eIdentity;
}

void handleHealthz(netadapter::ResponseWriter& w, netadapter::Request&) {
  static constexpr std::string_view kBody = R"({"status":"ok"})";
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Content-Length", std::to_string(kBody.size()));
  w.WriteHeader(200);
  (void)w.Write(kBody);
}

void handleV2Version(netadapter::ResponseWriter& w, netadapter::Request&) {
  base::json::Writer json;
  json.BeginObject();
  json.Key("version");
  json.String(serverVersion());
  json.EndObject();
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(json.buffer());
}

base::Result<std::shared_ptr<netadapter::Handler>> internalRoutes(app& a) {
  httpapi::v2::Deps api_deps;
  static_cast<httpapi::Deps&>(api_deps) = buildHTTPAPIDeps(a);
  auto api = httpapi::v2::New(std::move(api_deps));
  if (!api) return api.error();

  httpapi::Router router(httpapi::Router::Mode::kSubtree);
  router.Handle("/v3/api/", serve(*api));
  router.Handle("/v3/ws", serve(std::make_shared<wsapi::MultiplexHandler>(buildWSAPIDeps(a))));
  tunnel::Deps tunnel_deps;
  tunnel_deps.limiter = std::make_shared<tunnelLimiter>(&a);
  router.Handle("/v3/tunnel", serve(std::make_shared<tunnel::Handler>(std::move(tunnel_deps))));
  for (const char* p : {"/v2", "/v2/", "/api", "/api/", "/ws", "/ws/"}) router.Handle(p, notFound);
  return std::shared_ptr<netadapter::Handler>(std::make_shared<routerHandler>(std::move(router)));
}

std::shared_ptr<netadapter::Handler> externalRoutes(app& a, std::shared_ptr<netadapter::Handler> internal) {
  if (!a.e2eSessions) a.e2eSessions = std::make_shared<relayagent::E2ESessionCounter>();
  if (!a.directE2EConns) a.directE2EConns = std::make_shared<relayagent::E2EConnections>();
  if (!a.directE2E) a.directE2E = std::make_shared<e2eConnectionsRegistry>(a.directE2EConns);

  const std::string identity_path = a.e2eIdentityStore();
  auto gateway = relayagent::newE2EGatewayHandlerWithAuthenticator(
      std::move(internal), relayagent::e2eidentity::NewStore(identity_path), a.pairingAuth, nullptr, *a.clock);
  if (a.trustedProxies) gateway->trustedProxies = *a.trustedProxies;
  gateway->sessions = a.e2eSessions;
  gateway->connections = a.directE2EConns;

  auto capability = pairingproto::NewCapabilityHandler(serverVersion(), [identity_path] {
    return relayagent::e2eidentity::NewStore(identity_path).LoadOrCreate();
  });

  httpapi::Router router(httpapi::Router::Mode::kSubtree);
  router.Handle("GET /v3/healthz", handleHealthz);
  router.Handle("GET /v3/version", handleV2Version);
  router.Handle("GET /.well-known/corvanta-server-capability", serve(std::move(capability)));
  // The companions without a method give every other method 404, not 405.
  for (const char* p : {"/v3/healthz", "/v3/healthz/", "/v3/version", "/v3/version/",
                        "/.well-known/corvanta-server-capability", "/.well-known/corvanta-server-capability/",
                        "/v3/api", "/v3/api/", "/v3/ws", "/v3/ws/", "/v3/tunnel", "/v3/tunnel/", "/v2", "/v2/",
                        "/api", "/api/", "/ws", "/ws/", "/e2e/"}) {
    router.Handle(p, notFound);
  }
  router.Handle("/e2e", serve(std::move(gateway)));
  return std::make_shared<routerHandler>(std::move(router));
}

std::shared_ptr<netadapter::Handler> wrapPublicHandler(std::shared_ptr<netadapter::Handler> next,
                                                       applog::Logger* log) {
  httpapi::HandlerFunc chain = httpapi::SecurityHeaders(httpapi::LoggingMiddleware(log)(serve(std::move(next))));
  return std::make_shared<netadapter::HandlerFunc>(std::move(chain));
}

base::Result<std::shared_ptr<netadapter::Handler>> publicRoutesWithInternal(
    app& a, std::shared_ptr<netadapter::Handler> internal) {
  if (!internal) {
    auto built = internalRoutes(a);
    if (!built) return built.error();
    internal = std::move(*built);
  }
  return wrapPublicHandler(externalRoutes(a, std::move(internal)), &applog::Default());
}

void serverHandler::Set(std::shared_ptr<netadapter::Handler> handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void serverHandler::ServeHTTP(netadapter::ResponseWriter& w, netadapter::Request& r) {
  std::shared_ptr<netadapter::Handler> h;
  {
    std::lock_guard lock(mu_);
    h = handler_;
  }
  if (!h) return notFound(w, r);
  h->ServeHTTP(w, r);
}

base::Result<attachedRoutes> attachRestarterAndRoutes(app& a, netadapter::Server& server, serverHandler& handler,
                                                      processRelaunchSpec spec) {
  auto restarter = std::make_shared<processRestarter>();
  restarter->spec = std::move(spec);
  restarter->prepareShutdown = [&a] { a.beginShutdown(); };
  restarter->broadcastClose = [&a](const base::Context& ctx) { a.broadcastWSServerShutdown(ctx); };
  restarter->cleanup = [&a] { a.shutdownRuntime(); };
  restarter->killChildren = [&a] { a.killTmuxChildProcesses(); };
  restarter->shutdownServer = [&server, &a](const base::Context& ctx) {
    return server.Shutdown(ctx.Deadline().value_or(a.clock->Now().Add(kShutdownCloseBudget)));
  };
  restarter->forceClose = [&server] {
    server.Close();
    return base::Error();
  };
  restarter->preflightBinary = serverRestartPreflight;
  restarter->clock = a.clock;
  a.services.Restarter = restarter;

  auto internal = internalRoutes(a);
  if (!internal) return internal.error();
  auto chain = publicRoutesWithInternal(a, *internal);
  if (!chain) return chain.error();
  handler.Set(*chain);
  return attachedRoutes{restarter, *internal};
}

}  // namespace corvanta::app
