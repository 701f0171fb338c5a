// What the relay agent needs of a relay link daemon: one daemon serves one
// binding from start until the agent stops it, reports to the state box
// until the agent detaches it, and asks the agent to reload the binding
// file after it rewrote the file itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "server/internal/applog/slog.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/pairingauth/pairingauth.h"
#include "server/internal/relayagent/e2e.h"
#include "server/internal/relayagent/e2eidentity/e2eidentity.h"
#include "server/internal/relayagent/notify_transport.h"
#include "server/internal/relayagent/registrationidentity/registrationidentity.h"
#include "server/internal/relayagent/relay_config.h"
#include "server/internal/relayagent/relay_state.h"

namespace corvanta::relayagent {

// The source of the paired devices that the relay admits (the device
// manager); declared with the allow-list pusher.
class AllowlistSource;

namespace detail {

// What a daemon is built from.
struct daemonParams {
  std::string configPath;
  std::shared_ptr<netadapter::Handler> mux;  // the internal routes
  std::shared_ptr<stateBox> state;
  e2eidentity::Store identity;
  registrationidentity::Store registrationIdentity;
  Config cfg;
  std::shared_ptr<pairingauth::Authenticator> auth;
  std::shared_ptr<const applog::StructuredLogger> log;
  // Wall time for lease times and the binding window, monotonic time for
  // link lifetimes, and every wait; the real clock when null.
  const base::Clock* clock = nullptr;
};

// One relay link daemon.
class linkDaemon {
 public:
  explicit linkDaemon(Config cfg) : cfg_(std::move(cfg)) {}
  virtual ~linkDaemon() = default;
  linkDaemon(const linkDaemon&) = delete;
  linkDaemon& operator=(const linkDaemon&) = delete;

  // Runs the daemon in a task of its own, under a child of `parent`.
  virtual void start(const base::Context& parent) = 0;
  // Ends the daemon and waits for its run to end; gives up when `ctx` ends.
  virtual base::Error stop(const base::Context& ctx) = 0;
  // Fires when the daemon's run has ended.
  virtual base::Signal stopped() const = 0;

  // The notification transport over the daemon's current link; without a
  // link nothing is supported and sends fail with ErrNotifyUnavailable.
  virtual base::Result<NotifyResponse> sendNotification(const base::Context& ctx, const NotifyRequest& req);
  virtual bool supportsNotifySchema(std::string_view version) const;
  virtual std::optional<std::vector<std::string>> notifyProviders() const;

  // The binding the daemon serves.
  const Config& cfg() const { return cfg_; }
  // From now on the daemon writes nothing to the state box: another daemon
  // owns it, or none.
  void detach() { detached_.store(true); }
  bool detached() const { return detached_.load(); }

  // Set by the agent before start.
  std::shared_ptr<E2ESessionCounter> sessions;
  std::shared_ptr<AllowlistSource> allowlist;
  std::function<void()> configChanged;  // the daemon rewrote the binding file

 private:
  const Config cfg_;
  std::atomic<bool> detached_{false};
};

using daemonFactory = std::function<std::shared_ptr<linkDaemon>(daemonParams)>;

// The daemon of the running server.
std::shared_ptr<linkDaemon> newDaemonWithAuthenticator(daemonParams params);

}  // namespace detail
}  // namespace corvanta::relayagent
