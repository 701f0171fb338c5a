#include "server/internal/relayagent/e2egateway/security.h"

#include "base/sync/select.h"
#include "base/sync/signal.h"

namespace corvanta::relayagent::e2egateway::detail {

sessionSecurity::sessionSecurity(e2eidentity::Identity identity,
                                 std::shared_ptr<pairingauth::Authenticator> authenticator,
                                 std::shared_ptr<const applog::StructuredLogger> log, const base::Clock* clock,
                                 base::Duration revalidation_interval)
    : identity_(std::move(identity)),
      authenticator_(authenticator ? std::move(authenticator) : pairingauth::New(nullptr)),
      log_(log ? std::move(log) : applog::DefaultStructured()),
      clock_(clock != nullptr ? *clock : base::RealClock()),
      revalidationInterval_(revalidation_interval > base::Duration() ? revalidation_interval
                                                                     : kDefaultRevalidationInterval) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::WithClock(base::Background(), clock_));
}

sessionSecurity::~sessionSecurity() { close(); }

sessionAuthState sessionSecurity::state() const {
  std::lock_guard lock(mu_);
  return authState_;
}

void sessionSecurity::setState(sessionAuthState s) {
  {
    std::lock_guard lock(mu_);
    if (authState_ == sessionAuthState::kClosing) return;
    authState_ = s;
    if (s == sessionAuthState::kPaired) issuanceDone_ = true;
  }
  if (s != sessionAuthState::kPreAuth) preauthCompleted_.Fire();
}

void sessionSecurity::setFullPrincipal(sessionAuthState s, const pairingproto::DeviceCredential& credential,
                                       const auth::Principal& principal) {
  {
    std::lock_guard lock(mu_);
    if (authState_ == sessionAuthState::kClosing) return;
    authState_ = s;
    principal_ = principal;
    deviceCredential_ = credential;
    if (s == sessionAuthState::kAuthenticated) {
      deviceIDSticky_ = credential.DeviceID;
      deviceValidUntil_ = clock_.SteadyNow() + revalidationInterval_;
    }
  }
  preauthCompleted_.Fire();
}

bool sessionSecurity::beginClosing() {
  bool was;
  {
    std::lock_guard lock(mu_);
    was = authState_ == sessionAuthState::kAuthenticated;
    authState_ = sessionAuthState::kClosing;
  }
  preauthCompleted_.Fire();
  return was;
}

bool sessionSecurity::businessAdmitted() const { return state() != sessionAuthState::kClosing; }

std::optional<auth::Principal> sessionSecurity::principalValue() const {
  std::lock_guard lock(mu_);
  if (!principal_ || !principal_->Valid()) return std::nullopt;
  return principal_;
}

std::optional<std::string> sessionSecurity::managedDeviceID() const {
  std::lock_guard lock(mu_);
  if (deviceIDSticky_.empty()) return std::nullopt;
  return deviceIDSticky_;
}

bool sessionSecurity::issuanceCompleted() const {
  std::lock_guard lock(mu_);
  return issuanceDone_;
}

void sessionSecurity::startDeviceRevalidation() {
  {
    std::lock_guard lock(mu_);
    if (authState_ != sessionAuthState::kAuthenticated || revalidationStarted_) return;
    revalidationStarted_ = true;
  }
  // Refused only after close, when there is nothing left to revalidate.
  (void)base::Go(wg_, "e2e-revalidate", [this] { deviceRevalidationLoop(); });
}

void sessionSecurity::deviceRevalidationLoop() {
  while (state() == sessionAuthState::kAuthenticated) {
    if (!revalidateDevice()) return;
  }
}

bool sessionSecurity::revalidateDevice() {
  base::Duration until;
  {
    std::lock_guard lock(mu_);
    until = deviceValidUntil_;
  }
  // An alarm at the steady time itself, so a clock that moves on while it is
  // set neither delays it nor makes it miss.
  const base::Signal due;
  const base::Alarm alarm = clock_.Schedule(until, [due] { due.Fire(); });
  const int chosen = clock_.SteadyNow() < until ? base::Select({base::SignalCase(ctx_.Done()), base::SignalCase(due)})
                                                  : 1;
  (void)alarm.Stop();
  if (chosen == 0 || ctx_.Err()) return false;
  pairingproto::DeviceCredential credential;
  {
    std::lock_guard lock(mu_);
    if (authState_ != sessionAuthState::kAuthenticated) return false;
    if (deviceValidUntil_ > clock_.SteadyNow()) return true;
    credential = deviceCredential_;
  }
  return performDeviceRevalidation(credential);
}

bool sessionSecurity::performDeviceRevalidation(const pairingproto::DeviceCredential& credential) {
  auto [child, cancel] = base::WithCancel(ctx_);
  const base::Error err = authenticator_->RevalidateDevice(child, credential.DeviceID, credential.PublicKeyDigest,
                                                           credential.ServerFingerprint);
  cancel();
  if (err) {
    if (ctx_.Err()) return false;
    log_->Warn("device credential revalidation failed", {{"device_id", credential.DeviceID}});
    revokeDevice(credential);
    return false;
  }
  std::lock_guard lock(mu_);
  if (authState_ != sessionAuthState::kAuthenticated) return false;
  if (deviceCredential_ == credential) deviceValidUntil_ = clock_.SteadyNow() + revalidationInterval_;
  return true;
}

void sessionSecurity::revokeDevice(const pairingproto::DeviceCredential& credential) {
  {
    std::lock_guard lock(mu_);
    if (authState_ != sessionAuthState::kAuthenticated || !(deviceCredential_ == credential)) return;
    authState_ = sessionAuthState::kClosing;
  }
  revoked_.Fire();
}

void sessionSecurity::close() {
  std::call_once(closeOnce_, [this] {
    (void)beginClosing();
    cancel_();
  });
  wg_.Wait();
}

base::Error sessionSecurity::handshake(std::string_view client_hello, ServerHandshake& hs) {
  {
    std::lock_guard lock(mu_);
    if (crypto_) return ErrInvalidHandshake;
  }
  hs.Identity = identity_;
  if (base::Error err = NewServerHandshake(client_hello, hs)) return err;
  std::lock_guard lock(mu_);
  if (crypto_) return ErrInvalidHandshake;
  crypto_ = hs.Crypto;
  return {};
}

std::shared_ptr<Crypto> sessionSecurity::crypto() const {
  std::lock_guard lock(mu_);
  return crypto_;
}

std::string sessionSecurity::transcriptHash() const {
  std::shared_ptr<Crypto> c = crypto();
  return c ? c->transcriptHash() : std::string();
}

}  // namespace corvanta::relayagent::e2egateway::detail
