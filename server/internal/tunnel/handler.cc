// Serving "/v3/tunnel": the request's checks in order, the slot, the upgrade,
// the registration for shutdown, the connection to the target, and the pump.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/context/context.h"
#include "server/internal/applog/applog.h"
#include "server/internal/auth/auth.h"
#include "server/internal/tunnel/tunnel.h"

namespace corvanta::tunnel {
namespace {

// One upgraded tunnel, registered so that shutdown can end it. Its context is
// its own, not the request's: only shutdown and the handler's return end it.
class tunnelConn final : public ShutdownCloser {
 public:
  tunnelConn(std::shared_ptr<netadapter::WsConn> conn, const base::Clock& clock) : conn_(std::move(conn)), clock_(clock) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  }

  void CloseForShutdown() override {
    if (once_.exchange(true)) return;
    cancel_();
    (void)conn_->WriteClose(netadapter::kCloseGoingAway, "server shutting down",
                            clock_.Now().Add(kCloseWriteDeadline));
    conn_->Close();
  }

  const base::Context& ctx() const { return ctx_; }
  void cancel() const { cancel_(); }

 private:
  std::shared_ptr<netadapter::WsConn> conn_;
  const base::Clock& clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> once_{false};
};

}  // namespace

void Handler::ServeHTTP(netadapter::ResponseWriter& w, netadapter::Request& r) {
  if (!auth::HasSubprotocol(r.header.Values("Sec-WebSocket-Protocol"), kSubprotocol)) {
    netadapter::WriteError(w, "websocket subprotocol corvanta.v3 required", 400);
    return;
  }
  auto principal = auth::PrincipalFromContext(r.ctx);
  if (!principal || principal->Kind() != auth::kPrincipalDevice) {
    applog::Default().Error("TUNNEL", "missing device principal from %s", r.remote_addr);
    netadapter::WriteError(w, "Unauthorized", 401);
    return;
  }
  base::Result<int> port = detail::parseTargetPort(r.QueryValue("port"));
  if (!port) {
    netadapter::WriteError(w, port.error().Message(), 400);
    return;
  }
  base::Result<std::vector<std::string>> hosts = detail::loopbackDialHosts(r.QueryValue("host"));
  if (!hosts) {
    netadapter::WriteError(w, hosts.error().Message(), 400);
    return;
  }
  Limiter* limiter = deps_.limiter.get();
  if (limiter != nullptr && !limiter->AcquireSlot()) {
    netadapter::WriteError(w, "server unavailable", 503);
    return;
  }
  struct slotGuard {
    Limiter* limiter;
    ~slotGuard() {
      if (limiter != nullptr) limiter->ReleaseSlot();
    }
  } slot{limiter};

  const base::Clock& clock = deps_.clock != nullptr ? *deps_.clock : base::RealClock();
  netadapter::UpgradeOptions opts;
  opts.subprotocol = std::string(kSubprotocol);
  opts.check_origin = detail::allowTunnelOrigin;
  opts.clock = &clock;
  base::Result<std::shared_ptr<netadapter::WsConn>> upgraded = netadapter::Upgrade(w, r, opts);
  if (!upgraded) {
    applog::Default().Error("TUNNEL", "upgrade error: %v", upgraded.error());
    return;
  }
  auto tc = std::make_shared<tunnelConn>(*upgraded, clock);
  if (limiter != nullptr) limiter->RegisterActive(tc);
  // Given back in this order, before the slot.
  struct connGuard {
    Limiter* limiter;
    std::shared_ptr<tunnelConn> tc;
    netadapter::WsConn* conn;
    ~connGuard() {
      if (limiter != nullptr) limiter->UnregisterActive(tc);
      tc->cancel();
      conn->Close();
    }
  } closer{limiter, tc, upgraded->get()};

  base::Result<detail::dialed> target = detail::dialTarget(tc->ctx(), *hosts, *port);
  if (target && tc->ctx().Err()) {
    (void)target->conn->Close();  // shut down while connecting: not piped
    return;
  }
  if (!target) {
    if (!tc->ctx().Err()) {
      (void)(*upgraded)->WriteClose(1011, "dial target failed", clock.Now().Add(kCloseWriteDeadline));
    }
    return;
  }
  applog::Info("TUNNEL", "forward opened: remote=%s target=%s", r.remote_addr, target->addr);
  detail::pipe(*upgraded, std::move(target->conn), detail::effectiveIdleTimeout(deps_.IdleTimeout), clock);
  applog::Info("TUNNEL", "forward closed: remote=%s target=%s", r.remote_addr, target->addr);
}

}  // namespace corvanta::tunnel
