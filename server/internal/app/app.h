// The application record of the server: every long-lived service of one
// serve run, and the session glue that wires the tmux hub, the login shells
// and the outside backends into the session catalog.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "server/internal/app/runtime_config.h"
#include "server/internal/app/services.h"
#include "server/internal/app/shutdown_ports.h"
#include "server/internal/app/state_dir.h"
#include "server/internal/backendinstall/backendinstall.h"
#include "server/internal/backendlaunch/backendlaunch.h"
#include "server/internal/agentcontrol/terminal.h"
#include "server/internal/httpapi/create_router.h"
#include "server/internal/httpapi/ports.h"
#include "server/internal/lifecycle/lifecycle.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/sessiondefaultcwd/store.h"
#include "server/internal/sessionmux/aggregator.h"
#include "server/internal/sessionmux/catalog.h"
#include "server/internal/shellsession/service.h"
#include "server/internal/transport/events.h"
#include "server/internal/transport/subscribers.h"

namespace corvanta::wsapi {
class Connection;
}  // namespace corvanta::wsapi
namespace corvanta::tunnel {
class ShutdownCloser;
}  // namespace corvanta::tunnel
namespace corvanta::relayagent {
class E2ESessionCounter;
class E2EConnections;
}  // namespace corvanta::relayagent
namespace corvanta::pairingauth {
class Authenticator;
}  // namespace corvanta::pairingauth
namespace corvanta::auth {
class TrustedProxies;
}  // namespace corvanta::auth
namespace corvanta::deviceauth {
class Manager;
}  // namespace corvanta::deviceauth
namespace corvanta::relayagent {
class Agent;
}  // namespace corvanta::relayagent
namespace corvanta::exefinder {
class Discovery;
class LoginShellCollector;
class MemoryCache;
}  // namespace corvanta::exefinder

namespace corvanta::app {

class muxTopologyPublisher;
class runtimeExecutableFinder;
class serverProcessRecorder;
class autoUpdater;
class serverUpdateCheck;

class terminalLayoutOwnership;
struct agentControlTarget;

// What backend launching and the backends report ask of the outside
// backends' services. Each backend's adapter sets its members while the
// application is built, before any background work starts; an absent member
// stands for an absent service.
struct outsideBackendPorts {
  // herdr: its discovery (nil when its named sessions can be listed),
  // whether the service reports its default named session, a reconcile now,
  // and the wait until that default session is ready.
  std::function<base::Error(const base::Context&)> herdrDiscover;
  std::function<bool()> herdrDefaultReady;
  std::function<void(const base::Context&)> herdrReconcile;
  std::function<base::Error(const base::Context&)> herdrWaitDefaultReady;
  // luvus: the adapters' probe; the running-session check (errNoLuvusSession
  // when none runs); the server start, giving the command line it ran; a
  // refresh of the service's view (a discovery error counts as success).
  std::function<base::Error(const base::Context&)> luvusProbe;
  std::function<base::Error(const base::Context&)> luvusRunningSession;
  std::function<base::Result<std::string>(const base::Context&)> luvusStart;
  std::function<base::Error(const base::Context&)> luvusRefresh;
  // hc: the runtime's probe, launch (the command line it ran) and the wait
  // for its first snapshot.
  std::function<base::Error(const base::Context&)> hcProbe;
  std::function<base::Result<std::string>(const base::Context&)> hcLaunch;
  std::function<base::Error(const base::Context&)> hcWaitSnapshot;
};

// Backend name -> health, one entry per enabled backend.
using backendHealthMap = std::map<std::string, transport::SessionBackendHealthDTO>;

// The composition root owns one; fields are set while it is built and read
// afterwards. Optional services stay null when their backend is off.
class app {
 public:
  app() = default;
  app(const app&) = delete;
  app& operator=(const app&) = delete;
  ~app();

  // --- backend enablement and the session multiplexer (session_mux.cc) ---
  // The normalised configured default backend; "" when the list is present
  // and empty; "tmux" when unset or invalid.
  std::string configuredSessionBackend() const;
  // The default backend of this run: the configured one, unless hc failed.
  std::string sessionBackend() const;
  std::vector<std::string> enabledBackends() const;
  bool backendEnabled(std::string_view name) const;
  bool usesSessionMux() const;
  // Opens the catalog and starts the aggregator over one provider per enabled backend.
  base::Error initSessionMux(const RuntimeConfig& cfg);
  base::Result<std::vector<std::shared_ptr<sessionmux::Provider>>> muxProviders();
  void closeSessionMux(const base::Context& ctx);
  void closePtyHub();
  // Undoes the session start-up after a failure; `ctx` bounds the aggregator close.
  void abortSessionStart(const std::optional<base::Context>& ctx);
  // The tmux hub, made on first use; null when tmux is not enabled.
  std::shared_ptr<ptyorch::Hub> ptyHub();
  // The path of the server's end-to-end identity file: its own when set,
  // else the default one.
  std::string e2eIdentityStore() const;

  // --- catalog session records (aggregated_sessions.cc) ---
  // The session's own default directory, else its backend's fallback.
  std::string sessionDefaultCWD(const sessionmux::Session& session) const;
  std::string storedSessionDefaultCWD(const sessionmux::Session& session) const;
  // The create router of the HTTP API: in catalog mode every enabled
  // backend's creates wait for publication; `tmux_sessions` creates tmux
  // sessions.
  httpapi::CreateRouter httpCreateRouter(std::shared_ptr<const httpapi::SessionService> default_service,
                                         std::shared_ptr<const httpapi::SessionService> tmux_sessions);

  // --- tmux reconcile loop (tmux_glue.cc) ---
  // Starts the reconcile loop as background work when tmux is enabled.
  void startTmuxStateReconcileLoop(const std::optional<base::Context>& ctx, base::Signal ready);
  void runTmuxStateReconcileLoop(const base::Context& ctx, base::Signal ready);

  // --- terminal layout ownership and pane writes (layout_ownership.cc, pane_write.cc) ---
  // The tracker of tmux terminal layout ownership, made on first use.
  std::shared_ptr<terminalLayoutOwnership> tmuxLayoutOwnership();
  // The pane an agent-control write for (backend, session, pane) goes to; an
  // empty backend is the server's session backend.
  base::Result<agentControlTarget> resolveAgentControlTarget(std::string_view backend, const std::string& sessionID,
                                                             const std::string& paneID);
  // Writes terminal operations into a pane of any backend that takes them.
  base::Error writePaneTerminal(const base::Context& ctx, std::string_view backend, const std::string& sessionID,
                                const std::string& paneID, const std::vector<agentcontrol::TerminalOperation>& ops);
  base::Error writeTmuxPaneTerminal(const base::Context& ctx, const std::string& sessionID, const std::string& paneID,
                                    const std::vector<agentcontrol::TerminalOperation>& ops);

  // --- background work and shutdown (background.cc, shutdown.cc) ---
  // The server's shutdown scope; it ends when shutdown begins.
  base::Context backgroundContext();
  // Starts `task` unless shutdown has begun; shutdown waits for it.
  void goBackground(std::string_view name, std::function<void()> task);
  // Waits until every counted background task has returned or `ctx` ends.
  void waitBackgroundLoops(const base::Context& ctx);
  // Enters the shutting-down state for good and ends the shutdown scope.
  void beginShutdown();
  // The runtime clean-up. Its body runs once per process; a call made while
  // it runs waits for it.
  void shutdownRuntime();
  // Kills the tmux client processes the hub started (the tmux server stays).
  void killTmuxChildProcesses();
  // Ends the direct end-to-end connections within 3 s of `ctx`.
  void closeDirectE2E(const base::Context& ctx);
  // Releases the pairing lifecycle lease; later calls do nothing.
  void closePairingLease();
  // The live terminal WebSocket connections and port tunnels, by identity.
  void registerActiveConn(const std::shared_ptr<wsapi::Connection>& conn);
  void unregisterActiveConn(const std::shared_ptr<wsapi::Connection>& conn);
  void registerActiveTunnel(const std::shared_ptr<tunnel::ShutdownCloser>& t);
  void unregisterActiveTunnel(const std::shared_ptr<tunnel::ShutdownCloser>& t);
  // Takes one of the slots shared by terminal WebSockets and tunnels: none
  // past the limit, none unless the lifecycle is idle.
  bool acquireWebSocketSlot();
  // Closes every registered connection and tunnel, each on a task of its
  // own, and waits for them until `ctx` (background when absent) ends.
  void broadcastWSServerShutdown(const std::optional<base::Context>& ctx);
  // Owner of the tasks that a shutdown leaves running behind it (close
  // tasks, the clean-up beside the HTTP shutdown); joined when the app goes.
  base::TaskGroup& shutdownTasks() { return shutdownTasks_; }

  // --- session backends kept live (backend_launch.cc), their health
  // (backend_health.cc) and the activation of installed ones (backend_install.cc) ---
  // Builds the launcher from the configuration; the closures read this
  // record, so the outside services may come later.
  void initBackendLaunch(const RuntimeConfig& cfg);
  // One background attempt to get a backend live; the retry loop when it fails.
  void startBackendLaunch(const base::Context& ctx);
  // The retry loop (15 s doubling to 5 min between attempts) unless it runs.
  void startBackendRetry();
  backendlaunch::Ensurer::Live ensureLive(const base::Context& ctx, const std::vector<std::string>& requested);
  // The backend a new session goes to, made live; `requested` as the client sent it.
  base::Result<std::string> ensureCreateBackend(const base::Context& ctx, const std::string& requested);
  // The backends document, after waiting briefly for a launch that would help.
  transport::SessionBackendsDTO sessionBackendsForRequest(const base::Context& ctx);
  // No backend is healthy and a launch would help one.
  bool awaitingLaunch(const base::Context& ctx);
  // Starts a background ensure when the document shows an unhealthy backend.
  void maybeKickBackendLaunch(const transport::SessionBackendsDTO& doc);
  // For herdr: a reconcile now and the wait for its default session.
  base::Error refreshHerdrIfNeeded(const base::Context& ctx, std::string_view backend);
  // A child of `ctx` that ends after `longest`, or `reserve` before ctx's deadline.
  std::pair<base::Context, base::CancelFunc> syncWaitContext(const base::Context& ctx, base::Duration longest,
                                                             base::Duration reserve);
  base::Result<std::string> resolveRuntimeHcBin(const base::Context& ctx);
  transport::SessionBackendsDTO sessionBackendsDTOContext(const base::Context& ctx);
  transport::SessionBackendsDTO sessionBackendsDTO();
  backendHealthMap backendHealthMapContext(const base::Context& ctx);
  std::pair<bool, std::optional<transport::SessionBackendFailureDTO>> backendHealth(const base::Context& ctx,
                                                                                  std::string_view backend);
  backendHealthMap withUnhealthyReasons(backendHealthMap health) const;
  std::string defaultCreateBackend(const backendHealthMap& health) const;
  transport::SessionCapabilitiesDTO backendCapabilitiesDTO(std::string_view backend) const;
  base::Error probeShell(const base::Context& ctx);
  // The installation service's options with the server's rules; the
  // service itself stays absent until the installer exists.
  void initBackendInstallation(const RuntimeConfig& cfg);
  base::Error backendInstallEligible(std::string_view backend) const;
  bool backendBinaryAvailable(const base::Context& ctx, std::string_view backend);
  base::Result<std::string> resolveBackendBinary(const base::Context& ctx, std::string_view backend);
  // Records the installed executable where discovery finds it and brings the backend live.
  base::Error activateInstalledBackend(const base::Context& ctx, const std::string& settingsPath,
                                       std::string_view backend, const std::string& installedPath);
  backendlaunch::Ensurer::Live ensureInstalledBackendLive(const base::Context& ctx, std::string_view backend);

  // Fields, in the order of the application record.
  std::mutex mu;  // shutdown scope and background registration
  // Declared before the hub so it outlives it: the hub's tasks publish to it
  // until the hub is destroyed.
  std::shared_ptr<transport::Subscribers> appEvents = std::make_shared<transport::Subscribers>();
  std::shared_ptr<ptyorch::Hub> pty;
  std::string sessionBackendName;
  std::optional<std::vector<std::string>> sessionBackends;
  std::vector<transport::SessionBackendFailureDTO> backendInitFailures;
  std::string tmuxSocket;
  std::unique_ptr<sessionmux::Catalog> sessionCatalog;
  std::unique_ptr<sessionmux::Aggregator> sessionAgg;
  std::string terminalServerID;
  // The catalog providers of the outside backends, set by their adapters;
  // null while a backend's service is absent.
  std::shared_ptr<sessionmux::Provider> herdrMux;
  std::shared_ptr<sessionmux::Provider> luvusMux;
  std::shared_ptr<sessionmux::Provider> hcMux;
  // Their topology publishers (the hc one over its watcher and endpoint
  // session name), likewise set by the adapters; null while absent.
  std::shared_ptr<muxTopologyPublisher> herdrTopology;
  std::shared_ptr<muxTopologyPublisher> luvusTopology;
  std::shared_ptr<muxTopologyPublisher> hcTopology;
  std::shared_ptr<shellsession::Service> shellSvc;
  std::shared_ptr<sessiondefaultcwd::Store> defaultCWD;
  std::string termEnv;
  std::string langEnv;
  base::Duration tmuxClientRetention;
  std::string e2eIdentity;
  ptyorch::Ports ports;
  std::shared_ptr<agentwizard::BinaryResolver> agentBinaryResolver;
  std::shared_ptr<agentwizard::CodexDaemonAttacher> codexDaemon;
  std::shared_ptr<ptyorch::AgentLaunchBinder> agentControl;
  std::atomic<int64_t> activeWSConns{0};
  // Slots held by terminal WebSocket connections and tunnels together.
  std::atomic<int64_t> activeConns{0};
  // Wakes the tmux reconcile loop when the first connection arrives and
  // when the last one ends.
  base::Chan<bool> tmuxReconcileWake{1};
  lifecycle::Lifecycle lifecycle;
  std::shared_ptr<terminalLayoutOwnership> tmuxLayoutRecords;  // guarded by mu
  Services services;
  // The end-to-end entry's collaborators; absent ones get defaults when the
  // public routes are built.
  std::shared_ptr<pairingauth::Authenticator> pairingAuth;
  std::shared_ptr<const auth::TrustedProxies> trustedProxies;
  std::shared_ptr<relayagent::E2ESessionCounter> e2eSessions;
  std::shared_ptr<relayagent::E2EConnections> directE2EConns;

  // Seams to services that are wired in by the composition root; each may
  // be absent.
  // The server fingerprint of the end-to-end identity stored at a path.
  std::function<base::Result<std::string>(const std::string& path)> loadServerFingerprint;
  // Closing of the outside backends, agent control and the agent pane router.
  std::function<void(const base::Context&)> closeHerdr;
  std::function<void()> closeLuvus;
  std::function<void()> closeAgentControl;
  std::function<void()> closeAgentPaneRouter;
  // Services closed by the runtime clean-up; each may be absent.
  std::shared_ptr<directE2ERegistry> directE2E;
  std::shared_ptr<relayRuntime> relayAgent;
  // Start and stop hooks of the agent bridge runtime.
  lifecycle::Hooks runtimeHooks;
  std::unique_ptr<pairingLifecycleLease> pairingLease;  // guarded by mu
  std::function<base::Error(const base::Context&)> closeBackendInstallation;
  std::function<void()> closeHc;
  // Override of the reconcile of one loop pass; absent means the hub's.
  std::function<void(const base::Context&)> reconcileTmuxState;
  // Backend launching: the launcher (absent: backends are taken as named),
  // an optional replacement of ensureLive, the retry loop's flag and its
  // delays (zero: 15 s first, 5 min longest, 8 s backends request wait).
  std::unique_ptr<backendlaunch::Ensurer> backendLaunch;
  std::function<backendlaunch::Ensurer::Live(const base::Context&, const std::vector<std::string>&)> ensureLiveHook;
  std::atomic<bool> backendRetryActive{false};
  base::Duration backendRetryFirst;
  base::Duration backendRetryMax;
  base::Duration backendSnapshotWait;
  outsideBackendPorts outsideBackends;
  // Resolution of the backends' executables; absent: no executable discovery.
  std::shared_ptr<runtimeExecutableFinder> executableFinder;
  // The installation service (absent until built) and the options for it.
  std::shared_ptr<backendinstall::Service> backendInstall;
  backendinstall::Options backendInstallOptions;
  // Timers of the reconcile loop, the catalog and the hub.
  const base::Clock* clock = &base::RealClock();

  // Set by the application construction (construction.cc).
  // The device registry behind pairingAuth.
  std::shared_ptr<deviceauth::Manager> pairingManager;
  // The relay agent; relayAgent is its stop handle for the shutdown.
  std::shared_ptr<relayagent::Agent> relay;
  // The process-wide login-shell PATH collector.
  exefinder::LoginShellCollector* executableCollector = nullptr;
  // Executable resolutions shared by the agent programs' lookups.
  std::shared_ptr<exefinder::MemoryCache> executableCache;
  std::shared_ptr<exefinder::Discovery> executableDiscovery;
  std::shared_ptr<serverProcessRecorder> processRecorder;
  // The auto-updater and the server update check that feeds it.
  std::shared_ptr<autoUpdater> autoUpdate;
  std::shared_ptr<serverUpdateCheck> updateCheck;

 private:
  void ensureShutdownContextLocked();
  void backgroundTaskDone();

  std::optional<base::Context> shutdownCtx_;  // guarded by mu
  base::CancelFunc shutdownCancel_;           // guarded by mu
  base::TaskGroup backgroundWG_;
  int64_t backgroundRunning_ = 0;  // guarded by mu
  // Fires when backgroundRunning_ drops to zero; replaced when it leaves zero.
  base::Signal backgroundIdle_ = base::FiredSignal();  // guarded by mu
  std::once_flag shutdownOnce_;
  std::mutex activeMu_;
  std::map<const wsapi::Connection*, std::shared_ptr<wsapi::Connection>> activeWS_;  // guarded by activeMu_
  std::map<const tunnel::ShutdownCloser*, std::shared_ptr<tunnel::ShutdownCloser>>
      activeTunnels_;  // guarded by activeMu_
  base::TaskGroup shutdownTasks_;

 public:
  // Ends the shutdown scope and waits for the background work.
  void shutdownBackground();
};

}  // namespace corvanta::app
