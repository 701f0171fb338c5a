// The relay agent: the server's single owner of the cloud relay connection.
// It follows the binding file relay.json (at start and every 2 seconds),
// runs at most one relay link daemon for the binding found there, replaces
// the daemon when the binding changes and stops it when the binding goes,
// and keeps the relay state that the HTTP API, the command line and the
// desktop window show. The composition root builds one, starts it with the
// internal routes (the handler that end-to-end sessions arriving over the
// relay are served against) and stops it at shutdown.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/task.h"
#include "base/sync/timer.h"
#include "server/internal/applog/slog.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/pairingauth/pairingauth.h"
#include "server/internal/relayagent/daemon.h"
#include "server/internal/relayagent/e2e.h"
#include "server/internal/relayagent/e2eidentity/e2eidentity.h"
#include "server/internal/relayagent/enable_request.h"
#include "server/internal/relayagent/hostbind.h"
#include "server/internal/relayagent/notify_transport.h"
#include "server/internal/relayagent/registrationidentity/registrationidentity.h"
#include "server/internal/relayagent/relay_config.h"
#include "server/internal/relayagent/relay_state.h"

namespace corvanta::relayagent {

inline const base::Error& ErrAgentNotStarted = base::Sentinel("relayagent: not started");
inline const base::Error& ErrMuxRequired = base::Sentinel("relayagent: mux is required");

// What an agent is built from; empty fields take their defaults.
struct AgentOptions {
  std::string ConfigPath;                // relay.json; empty: no status file
  std::string IdentityPath;              // default: the default end-to-end identity path
  std::string RegistrationIdentityPath;  // default: the default registration identity path
  std::shared_ptr<pairingauth::Authenticator> Authenticator;  // default: one without a device registry
  std::shared_ptr<const applog::StructuredLogger> Logger;     // default: the process's
  bool PersistStatus = false;  // mirror the state to relay_status.json beside ConfigPath
  std::shared_ptr<E2ESessionCounter> Sessions;
  std::shared_ptr<AllowlistSource> Allowlist;  // none: the relay gets an empty allow-list
};

namespace detail {
// What tests put in place of the real clock and link daemon.
struct agentSeams {
  const base::Clock* clock = nullptr;
  daemonFactory newDaemon;
  const HostBindKeys* hostBindKeys = nullptr;  // default: BuiltinHostBindKeys()
};
struct scheduledDaemonStop;
}  // namespace detail

class Agent {
 public:
  // A new agent, not started. Never fails.
  explicit Agent(AgentOptions options, detail::agentSeams seams = {});
  // Stops the agent.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts watching the binding file and serving the binding found there
  // with `mux`. A problem with the file shows in the state, not here. A
  // second Start while started does nothing.
  base::Error Start(const base::Context& ctx, std::shared_ptr<netadapter::Handler> mux);
  // Stops the watcher and every daemon, and returns when all have stopped.
  void Stop();
  // Makes `binding` the current one: writes relay.json (stamped now) and
  // restarts the daemon, unless the relay is already registered for that
  // target. Its validation error comes back unchanged.
  base::Error Configure(const base::Context& ctx, Config binding);
  // Binds the host for the phone's request: signs the host bind with both
  // identities (created when missing) and switches to a lease-mode binding
  // of the request's site through Configure. Refusals wrap
  // ErrInvalidEnableRequest or are ErrNoKnownBindKey; nothing is written then.
  base::Result<wire::RelaySignedHostBind> Enable(const base::Context& ctx, const EnableRequest& req);
  // Deletes relay.json and stops the daemon; when `ctx` is a request that
  // came through the end-to-end channel, after its response was written.
  base::Error Disable(const base::Context& ctx);
  // A copy of the live state.
  relayagent::Status Status() const;
  // The server's end-to-end identity, created when missing; the outcome is
  // recorded in the state.
  base::Result<e2eidentity::Identity> E2EIdentity(const base::Context& ctx);
  const e2eidentity::Store& E2EIdentityStore() const { return identity_; }

  // The agent as the sender of push notifications: the request goes out on
  // the relay link, adapted to the notification versions the relay
  // announced on that link. A response whose status is not "delivered" is
  // still a successful send.
  base::Result<NotifyResponse> SendNotification(const base::Context& ctx,
                                                const std::shared_ptr<const NotifyRequest>& req);
  // The push providers the relay of the current link can deliver through;
  // nullopt while not known.
  std::optional<std::vector<std::string>> RelayPushProviders() const;
  // Whether the relay of the current link takes notifications in `version`.
  bool SupportsNotifySchema(std::string_view version) const;

 private:
  using daemonRef = std::shared_ptr<detail::linkDaemon>;

  void watchConfig(const base::Context& ctx, const base::Ticker& ticker);
  void reloadFromDisk(const base::Context& ctx);
  // With mu_ held.
  void startDaemonLocked(const Config& binding);
  daemonRef detachLocked();
  void scheduleDaemonStop(const base::Context& ctx, daemonRef daemon);
  void startPendingDaemonStops();
  base::Time nowUTC() const { return clock_.Now().UTC(); }

  const std::string configPath_;
  const e2eidentity::Store identity_;
  const registrationidentity::Store registrationIdentity_;
  const std::shared_ptr<pairingauth::Authenticator> authenticator_;
  const std::shared_ptr<E2ESessionCounter> sessions_;
  const std::shared_ptr<AllowlistSource> allowlist_;
  const std::shared_ptr<const applog::StructuredLogger> log_;
  const base::Clock& clock_;
  const HostBindKeys& hostBindKeys_;
  const std::shared_ptr<detail::stateBox> state_;
  const detail::daemonFactory newDaemon_;

  std::mutex lifecycleMu_;  // serialises Start, Stop, Configure, Disable and reloads; before mu_
  mutable std::mutex mu_;
  // Guarded by mu_.
  bool started_ = false;
  std::shared_ptr<netadapter::Handler> mux_;
  daemonRef daemon_;
  base::Context parent_;
  base::CancelFunc cancel_;
  // The watcher and the reloads daemons asked for, of one Start.
  std::shared_ptr<base::TaskGroup> runTasks_;

  std::mutex stopMu_;  // taken alone
  std::set<std::shared_ptr<detail::scheduledDaemonStop>> pendingStop_;  // guarded by stopMu_
  base::TaskGroup stopTasks_;  // one task per daemon stop
};

// The end-to-end identity store of `agent`, or of the default path without one.
e2eidentity::Store E2EIdentityStoreOf(const Agent* agent);

}  // namespace corvanta::relayagent
