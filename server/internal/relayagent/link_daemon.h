// The relay link daemon: serves one binding for as long as the agent keeps
// it. A lease-mode binding (one that names a site) keeps the server attached
// to a relay node: lease from the account service, registration with the
// leased node, the node's streams served as phone connections through the
// end-to-end handler, the lease renewed in the background, and every failure
// retried with backoff. A binding of the older cloud generation (no site)
// runs the host migration loop instead, until the binding is rewritten.
//
// Per link the daemon runs the lease renewal, the notification capability
// probe and the device allow-list beside the link's HTTP server; they all
// end with the link.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "base/time/time.h"
#include "server/internal/netadapter/conn.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/relayagent/daemon.h"
#include "server/internal/relayagent/lease.h"
#include "server/internal/relayagent/notify_transport.h"
#include "server/internal/yamux/yamux.h"

namespace corvanta::relayagent::detail {

inline constexpr base::Duration kLeaseCallTimeout = 15 * base::Second;
inline constexpr base::Duration kAppBindingWindow = 600 * base::Second;
inline constexpr base::Duration kLinkReadHeaderTimeout = 30 * base::Second;
inline constexpr base::Duration kAllowlistPollDefault = 2 * base::Second;

inline const base::Error& ErrDaemonStopTimedOut = base::Sentinel("relayagent: daemon stop timed out after force close");

// Kinds of the streams the server opens on a link (RelayServerStreamKind).
inline constexpr int32_t kStreamKindControl = 1;
inline constexpr int32_t kStreamKindNotify = 2;

// `body` with its length in front (4 bytes, big-endian): the framing of
// the link's stream headers and control messages.
std::string lengthPrefixed(std::string_view body);
// Fills `buf` whole: the end of the stream before its first byte is ErrEOF,
// after it ErrUnexpectedEOF; other read errors come back unchanged.
base::Error readFull(netadapter::Conn& r, std::span<char> buf);

// Writes the header the server puts first on every stream it opens: the
// encoded header message's length (4 bytes, big-endian), then the message.
base::Error writeStreamHeader(netadapter::Conn& w, int32_t kind);

// Whether a link was reported as registered: at most once, never after the
// link ended.
class linkReadiness {
 public:
  void report(const std::function<void()>& action);
  void end();

 private:
  std::mutex mu_;
  bool ended_ = false;
  bool reported_ = false;
};

// The link's session seen as a listener: each stream the relay opens is one
// connection.
class yamuxListener {
 public:
  explicit yamuxListener(std::shared_ptr<yamux::Session> session) : session_(std::move(session)) {}
  // The next stream; netadapter::ErrClosedConn once the session is down.
  base::Result<std::unique_ptr<yamux::Stream>> Accept();
  base::Error Close() { return session_->Close(); }
  // Network "relay", text "yamux".
  static std::string Addr() { return "yamux"; }

 private:
  std::shared_ptr<yamux::Session> session_;
};

// What a relay said it can deliver, learned on one link.
struct notifyCapabilityRecord {
  std::shared_ptr<yamux::Session> session;  // the link it was learned on
  std::vector<std::string> versions;
  std::optional<std::vector<std::string>> providers;
};

// A wait of `d` that ends early, giving false, when the context ends.
using sleepFunc = std::function<bool(const base::Context&, base::Duration)>;

// Why a lease request failed, as a state and a reason.
struct leaseFailure {
  const char* state;
  const char* reason;
};
leaseFailure leaseFailureState(const base::Error& err);

class daemonInstance final : public linkDaemon {
 public:
  explicit daemonInstance(daemonParams params);
  // Stops the daemon and waits for all of its tasks.
  ~daemonInstance() override;

  void start(const base::Context& parent) override;
  base::Error stop(const base::Context& ctx) override;
  base::Signal stopped() const override { return stopped_; }

  base::Result<NotifyResponse> sendNotification(const base::Context& ctx, const NotifyRequest& req) override;
  bool supportsNotifySchema(std::string_view version) const override;
  std::optional<std::vector<std::string>> notifyProviders() const override;

  // What the daemon was built with.
  const std::string configPath;
  const std::shared_ptr<netadapter::Handler> mux;
  const std::shared_ptr<stateBox> state;
  const std::shared_ptr<const applog::StructuredLogger> log;
  const e2eidentity::Store identity;
  const registrationidentity::Store regID;
  const std::shared_ptr<pairingauth::Authenticator> auth;
  const base::Clock& clock;

  // Settings; tests may change them before start.
  base::Duration allowlistPoll{};  // zero: kAllowlistPollDefault
  base::Duration initialBackoff = 1 * base::Second;
  base::Duration maxBackoff = 60 * base::Second;
  base::Duration rejectedBackoff = 60 * base::Second;
  base::Duration pendingBindRetry = 3 * base::Second;
  base::Duration quotaInitialBackoff = 60 * base::Second;
  base::Duration quotaMaxBackoff = 1800 * base::Second;
  base::Duration renewMaxBackoff = 600 * base::Second;
  base::Duration stableResetDuration = 30 * base::Second;
  base::Duration stopTimeout = 3 * base::Second;     // zero or less: 3 s
  base::Duration forceCloseWait = 1 * base::Second;  // zero or less: 1 s
  sleepFunc sleep;       // the main loops' and the probe's waits; sleepWithCtx
  sleepFunc renewSleep;  // the renewal task's waits; sleepWithCtx
  // Writes the binding file; the caller holds the configuration lock.
  std::function<base::Error(const std::string&, const Config&)> writeConfig;
  leaseClient leases;

  base::Time nowUTC() const { return clock.Now().UTC(); }
  base::Duration now() const { return clock.SteadyNow(); }
  // Waits `d` on the daemon's clock; false when `ctx` ended first.
  bool sleepWithCtx(const base::Context& ctx, base::Duration d) const;
  // Hands a state to the box unless the daemon is detached.
  void setStateReason(std::string_view state_text, std::string_view last_error, std::string_view reason);

  // The main task: the lease loop for a site, else the migration loop.
  void runLoop(const base::Context& ctx);
  void runLeaseLoop(const base::Context& ctx);
  // Moves a binding without a site to the current cloud; returns when the
  // binding was rewritten, the failure is final, or `ctx` ended.
  void runMigrationLoop(const base::Context& ctx);

  struct identities {
    registrationidentity::Identity registration;
    std::string hostID;  // the end-to-end identity's fingerprint
  };
  base::Result<identities> leaseIdentities();
  base::Result<relayLease> requestLease(const base::Context& ctx, const identities& ids);
  void renewWhileRegistered(const base::Context& ctx, const identities& ids);
  std::optional<relayLease> currentLease() const;
  void dropLease();
  // Inside the first ten minutes after the binding was written the app may
  // not have bound the host yet.
  bool awaitingAppBinding() const;
  // Serves the streams the relay opens until the link or the daemon ends.
  base::Error serve(const base::Context& ctx, const std::shared_ptr<yamux::Session>& session);
  static void forceClose(const std::shared_ptr<netadapter::Server>& server,
                         const std::shared_ptr<yamux::Session>& session);
  // The current link's session, or null.
  std::shared_ptr<yamux::Session> currentSession() const;
  // The relay's feature level of the current link, or nullopt.
  std::optional<uint32_t> relayFeatureLevel() const;

  // Per-link tasks.
  void runAllowlist(const base::Context& ctx, const std::shared_ptr<yamux::Session>& session,
                    const std::function<void()>& on_acknowledged);
  void probeNotifyCapability(const base::Context& ctx, const std::string& relay_url,
                             const std::shared_ptr<yamux::Session>& session);
  base::Result<notifyHealth> readNotifyHealth(const base::Context& ctx, const std::string& relay_url);

 private:
  base::Error waitAfterForceClose(const base::Context& ctx);
  // Runs `fn` in the daemon's task group, or here when the group is closed.
  void goOrRun(std::string_view name, std::function<void()> fn);

  const base::Signal stopped_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  base::CancelFunc cancel_;
  bool started_ = false;
  std::shared_ptr<netadapter::Server> current_;
  std::shared_ptr<yamux::Session> currentSession_;
  notifyCapabilityRecord notifyCapability_;
  std::optional<relayLease> lease_;
  std::shared_ptr<yamux::Session> featureSession_;
  uint32_t featureLevel_ = 0;

  base::TaskGroup tasks_;  // last: joined before the fields above go
};

}  // namespace corvanta::relayagent::detail
