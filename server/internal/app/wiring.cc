#include "server/internal/app/wiring.h"

#include <map>
#include <string>

#include "server/internal/app/aggregated_sessions.h"
#include "server/internal/app/app.h"
#include "server/internal/app/app_state.h"
#include "server/internal/app/maintenance.h"
#include "server/internal/app/pty_http_ports.h"
#include "server/internal/app/pty_http_services.h"
#include "server/internal/app/server_version.h"
#include "server/internal/app/update_check.h"
#include "server/internal/app/tmux_terminal.h"
#include "server/internal/applog/applog.h"
#include "server/internal/exefinder/cache.h"
#include "server/internal/httpapi/session_router.h"
#include "server/internal/relayagent/agent.h"
#include "server/internal/shellsession/service.h"
#include "server/internal/shellsession/terminal.h"
#include "server/internal/wirepb/relay_admission.pb.h"
#include "server/internal/wsapi/connection.h"

namespace corvanta::app {
namespace {

// Gives one slot back, never going below zero.
void releaseSlot(std::atomic<int64_t>& count) {
  int64_t n = count.load();
  while (n > 0 && !count.compare_exchange_weak(n, n - 1)) {
  }
}

// The relay routes' view of the relay agent.
class relayAgentPort final : public httpapi::RelayAgent {
 public:
  explicit relayAgentPort(std::shared_ptr<relayagent::Agent> agent) : agent_(std::move(agent)) {}
  base::Error Disable(const base::Context& ctx) override { return agent_->Disable(ctx); }
  base::Result<httpapi::RelayE2EIdentity> E2EIdentity(const base::Context& ctx) override {
    base::Result<relayagent::e2eidentity::Identity> id = agent_->E2EIdentity(ctx);
    if (!id.ok()) return id.error();
    // Only the public half leaves the agent.
    return httpapi::RelayE2EIdentity{id->PublicKey, id->Fingerprint};
  }
  base::Result<wire::RelaySignedHostBind> Enable(const base::Context& ctx,
                                                 const relayagent::EnableRequest& req) override {
    return agent_->Enable(ctx, req);
  }
  relayagent::Status Status() override { return agent_->Status(); }

 private:
  std::shared_ptr<relayagent::Agent> agent_;
};

class executableDiscoveryPort final : public httpapi::ExecutableDiscoveryRefresher {
 public:
  explicit executableDiscoveryPort(std::shared_ptr<exefinder::Discovery> discovery)
      : discovery_(std::move(discovery)) {}
  base::Result<exefinder::RefreshResult> Refresh(const base::Context& ctx) override {
    return discovery_->Refresh(ctx);
  }

 private:
  std::shared_ptr<exefinder::Discovery> discovery_;
};

}  // namespace

transport::SessionCapabilitiesDTO defaultTmuxCapabilities() {
  transport::SessionCapabilitiesDTO c;
  c.Windows = c.Panes = c.PaneCWD = c.AgentWindows = c.TmuxCommands = c.CopyMode = c.AgentModelArguments =
      c.WorkspaceManagement = c.LayoutEditing = c.TerminalScroll = true;
  return c;
}

httpapi::Deps buildHTTPAPIDeps(app& a) {
  httpapi::Deps d;
  const std::string backend = a.sessionBackend();
  auto tmux = std::make_shared<ptyHTTPServices>(&a);

  // The creating service of the default backend. The herdr, luvus and hc
  // ones come with their adapters; until then creates there are unsupported.
  std::shared_ptr<const httpapi::SessionService> create;
  std::optional<transport::SessionCapabilitiesDTO> caps;
  if (backend == "shell") {
    if (a.shellSvc) create = std::make_shared<shellHTTPSessionsRef>(a.shellSvc);
    caps = shellsession::SessionCapabilitiesDTO();
  } else if (backend != "hc" && backend != "herdr" && backend != "luvus") {
    create = tmux;
    caps = defaultTmuxCapabilities();
  }

  d.Version = serverVersion();
  d.Sessions = std::make_shared<aggregatedHTTPSessions>(&a, create, backend);
  d.SessionCapabilities = caps;
  // What the session service offers beyond sessions; the aggregated service
  // offers none of these today, so they stay absent.
  d.SessionControls = std::dynamic_pointer_cast<const httpapi::TmuxSessionControls>(d.Sessions);
  d.SessionCWD = std::dynamic_pointer_cast<const httpapi::SessionCWDSetter>(d.Sessions);
  d.Panes = std::dynamic_pointer_cast<const httpapi::TmuxPaneControls>(d.Sessions);
  d.Windows = std::dynamic_pointer_cast<const httpapi::TmuxWindowControls>(d.Sessions);
  if (a.backendEnabled("tmux")) {
    auto windows = std::make_shared<ptyHTTPWindows>(&a);
    auto panes = std::make_shared<ptyHTTPPanes>(&a);
    d.WindowQuery = windows;
    d.WindowFocus = windows;
    d.PaneQuery = panes;
    d.PaneFocus = panes;
  }
  // The other one-operation ports stay absent: those operations go through
  // the session router.

  std::map<std::string, httpapi::BackendPorts> ports;
  if (a.backendEnabled("tmux")) ports["tmux"] = tmuxBackendPorts(&a, tmux);
  if (a.backendEnabled("shell") && a.shellSvc) {
    httpapi::BackendPorts shell;
    shell.Sessions = std::make_shared<shellHTTPSessionsRef>(a.shellSvc);
    ports["shell"] = std::move(shell);
  }
  d.Router = httpapi::NewSessionRouter(std::make_shared<catalogSessionResolver>(&a), std::move(ports));
  d.CreateRouter = std::make_shared<const httpapi::CreateRouter>(a.httpCreateRouter(d.Sessions, tmux));
  app* application = &a;
  d.SessionBackends = [application](const base::Context& ctx) { return application->sessionBackendsForRequest(ctx); };
  d.EnsureCreateBackend = [application](const base::Context& ctx, const std::string& requested) {
    return application->ensureCreateBackend(ctx, requested);
  };
  d.Backend = backend;
  d.Files = a.services.Files;
  d.Git = a.services.Git;
  // The application's own lifecycle record, not owned by the gate.
  d.Lifecycle = httpapi::NewLifecycleGate(std::shared_ptr<lifecycle::Lifecycle>(std::shared_ptr<void>(), &a.lifecycle));
  d.Updater = a.services.Updater;
  d.Restarter = a.services.Restarter;
  d.AgentBinaryResolver = a.agentBinaryResolver;
  d.AutoUpdate = a.autoUpdate;
  if (auto check = a.updateCheck) {
    d.OnUpdateCheckRefreshed = [check](const update::Check& k, const base::Error& err) {
      check->noteServerUpdateCheckRefreshed(k, err);
    };
  }
  if (a.relay) d.Relay = std::make_shared<relayAgentPort>(a.relay);
  if (a.executableDiscovery) d.ExecutableDiscovery = std::make_shared<executableDiscoveryPort>(a.executableDiscovery);
  d.Log = &applog::Default();
  if (e2eSafeMaintenanceEnabled()) applyE2ESafeMaintenance(d);
  return d;
}

bool app::acquireWebSocketSlot() {
  int64_t n = activeConns.load();
  do {
    if (n >= kMaxActiveConns) return false;
  } while (!activeConns.compare_exchange_weak(n, n + 1));
  if (lifecycle.AcceptingNewWork()) return true;
  // Updating, restarting or shutting down: the slot goes straight back.
  releaseSlot(activeConns);
  return false;
}

bool wsLimits::AcquireSlot() { return application->acquireWebSocketSlot(); }
void wsLimits::ReleaseSlot() { releaseSlot(application->activeConns); }
void wsLimits::RegisterActive(std::shared_ptr<wsapi::Connection> conn) { application->registerActiveConn(conn); }
void wsLimits::UnregisterActive(std::shared_ptr<wsapi::Connection> conn) { application->unregisterActiveConn(conn); }

bool tunnelLimiter::AcquireSlot() { return application->acquireWebSocketSlot(); }
void tunnelLimiter::ReleaseSlot() { releaseSlot(application->activeConns); }
void tunnelLimiter::RegisterActive(const std::shared_ptr<tunnel::ShutdownCloser>& c) {
  application->registerActiveTunnel(c);
}
void tunnelLimiter::UnregisterActive(const std::shared_ptr<tunnel::ShutdownCloser>& c) {
  application->unregisterActiveTunnel(c);
}

std::pair<uint64_t, std::optional<transport::Message>> wsAppState::LoadSessions() {
  auto hub = application->ptyHub();
  if (!hub) return {0, std::nullopt};
  return hub->LoadSessions();
}

std::pair<uint64_t, std::optional<transport::TopologyStateData>> wsAppState::LoadTopology() {
  auto hub = application->ptyHub();
  if (!hub) return {0, std::nullopt};
  return hub->LoadTopology();
}

std::pair<uint64_t, base::Signal> wsAppState::ObserveSessions() {
  auto hub = application->ptyHub();
  if (!hub) return {0, base::Signal()};
  return hub->ObserveSessions();
}

std::pair<uint64_t, base::Signal> wsAppState::ObserveTopology() {
  auto hub = application->ptyHub();
  if (!hub) return {0, base::Signal()};
  return hub->ObserveTopology();
}

std::pair<uint64_t, std::optional<transport::Message>> herdrWSAppState::LoadSessions() { return {0, std::nullopt}; }
std::pair<uint64_t, std::optional<transport::TopologyStateData>> herdrWSAppState::LoadTopology() {
  return {0, std::nullopt};
}
std::pair<uint64_t, base::Signal> herdrWSAppState::ObserveSessions() { return {0, base::FiredSignal()}; }
std::pair<uint64_t, base::Signal> herdrWSAppState::ObserveTopology() { return {0, base::FiredSignal()}; }

wsapi::Deps buildWSAPIDeps(app& a) {
  wsapi::Deps d;
  if (a.usesSessionMux() && a.sessionCatalog) {
    std::map<std::string, std::shared_ptr<wsapi::TerminalTargetProvider>> providers;
    // herdr, luvus and hc get their providers with their adapters.
    if (a.backendEnabled("tmux")) providers["tmux"] = std::make_shared<tmuxTerminalProvider>(&a);
    if (a.backendEnabled("shell") && a.shellSvc) {
      providers["shell"] = std::make_shared<shellsession::TerminalProvider>(a.shellSvc, a.terminalServerID);
    }
    if (!providers.empty()) {
      app* application = &a;
      d.TerminalBackend = wsapi::NewTerminalBackendRouter(
          a.terminalServerID, std::move(providers), [application] { return activeSessionForTerminalOpen(application); });
    }
    d.AppState = std::make_shared<muxWSAppState>(&a);
  } else if (a.sessionBackend() == "herdr") {
    d.AppState = std::make_shared<herdrWSAppState>(&a);
  } else {
    d.AppState = std::make_shared<wsAppState>(&a);
  }
  d.ReadTimeout = kDefaultWSReadTimeout;
  d.Version = serverVersion();
  d.Limits = std::make_shared<wsLimits>(&a);
  d.Log = &applog::Default();
  return d;
}

}  // namespace corvanta::app
