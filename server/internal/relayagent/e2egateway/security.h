// Who is at the other end of a session: its frame crypto, its authentication
// state (pre-authentication, authenticated, paired, closing), the principal
// and credential of an authenticated device, and the task that revalidates
// that device against the registry.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "server/internal/applog/slog.h"
#include "server/internal/auth/auth.h"
#include "server/internal/pairingauth/pairingauth.h"
#include "server/internal/pairingproto/pairingproto.h"
#include "server/internal/relayagent/e2egateway/crypto.h"
#include "server/internal/relayagent/e2egateway/handshake.h"
#include "server/internal/relayagent/e2egateway/resource_scheduler.h"
#include "server/internal/relayagent/e2eidentity/e2eidentity.h"

namespace corvanta::relayagent::e2egateway::detail {

inline constexpr base::Duration kDefaultRevalidationInterval = 300 * base::Second;

enum class sessionAuthState : uint8_t { kPreAuth = 0, kAuthenticated = 1, kPaired = 2, kClosing = 3 };

// Lock: mu_ is never held while the authenticator, an enqueue or the
// heartbeat is called.
class sessionSecurity final : public businessGate {
 public:
  // Defaults: a registry-less authenticator, the default logger, the real
  // clock, 300 s.
  sessionSecurity(e2eidentity::Identity identity, std::shared_ptr<pairingauth::Authenticator> authenticator,
                  std::shared_ptr<const applog::StructuredLogger> log, const base::Clock* clock,
                  base::Duration revalidation_interval);
  ~sessionSecurity() override;

  const e2eidentity::Identity& identity() const { return identity_; }
  pairingauth::Authenticator& authenticator() const { return *authenticator_; }
  const base::Clock& clock() const { return clock_; }

  sessionAuthState state() const;
  bool expectState(sessionAuthState s) const { return state() == s; }
  void setState(sessionAuthState s);
  void setFullPrincipal(sessionAuthState s, const pairingproto::DeviceCredential& credential,
                        const auth::Principal& principal);
  // Sets closing; whether the state was authenticated before.
  bool beginClosing();
  bool businessAdmitted() const override;
  std::optional<auth::Principal> principalValue() const;
  std::optional<std::string> managedDeviceID() const;
  bool issuanceCompleted() const;
  // Starts the revalidation task once, in the authenticated state only.
  void startDeviceRevalidation();
  void revokeDevice(const pairingproto::DeviceCredential& credential);
  // Once: closing, the context cancelled. Then waits for the revalidation task.
  void close();

  // Installs the crypto of a successful handshake; fails once one exists.
  base::Error handshake(std::string_view client_hello, ServerHandshake& hs);
  std::shared_ptr<Crypto> crypto() const;
  bool handshakeReady() const { return crypto() != nullptr; }
  std::string transcriptHash() const;

  const base::Signal& preauthCompleted() const { return preauthCompleted_; }
  const base::Signal& revoked() const { return revoked_; }
  const base::Context& context() const { return ctx_; }

 private:
  void deviceRevalidationLoop();
  // Whether the loop goes on.
  bool revalidateDevice();
  bool performDeviceRevalidation(const pairingproto::DeviceCredential& credential);

  const e2eidentity::Identity identity_;
  const std::shared_ptr<pairingauth::Authenticator> authenticator_;
  const std::shared_ptr<const applog::StructuredLogger> log_;
  const base::Clock& clock_;
  const base::Duration revalidationInterval_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  mutable std::mutex mu_;
  std::shared_ptr<Crypto> crypto_;
  sessionAuthState authState_ = sessionAuthState::kPreAuth;
  std::optional<auth::Principal> principal_;
  pairingproto::DeviceCredential deviceCredential_;
  base::Duration deviceValidUntil_;  // steady time
  bool revalidationStarted_ = false;
  std::string deviceIDSticky_;
  bool issuanceDone_ = false;

  std::once_flag closeOnce_;
  const base::Signal preauthCompleted_;
  const base::Signal revoked_;
  base::TaskGroup wg_;
};

}  // namespace corvanta::relayagent::e2egateway::detail
