// The device authenticator of the end-to-end channel: the gateway and the
// relay agent authenticate, pair and revalidate phones through it instead of
// talking to the device registry. It reduces the registry's many errors to
// four the gateway can act on, and counts a change whose flush to stable
// storage is unknown as done.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "server/internal/auth/auth.h"
#include "server/internal/pairingauth/capability.h"
#include "server/internal/pairingproto/pairingproto.h"

namespace corvanta::deviceauth {
class Manager;
}  // namespace corvanta::deviceauth

namespace corvanta::pairingauth {

inline const base::Error& ErrDeviceProofInvalid = base::Sentinel("pairingauth: device proof invalid");
inline const base::Error& ErrPairingCodeInvalid = base::Sentinel("pairingauth: pairing code invalid");
inline const base::Error& ErrPairingCodeExpired = base::Sentinel("pairingauth: pairing code expired");
inline const base::Error& ErrStoreUnavailable = base::Sentinel("pairingauth: store unavailable");

// The one client authentication scheme the server offers.
inline constexpr std::string_view kAuthSchemeDevicePoP = "device_pop_v1";

// An authenticated device: the request principal and the credential a
// long-lived connection revalidates.
struct DeviceAuthentication {
  auth::Principal Principal;
  pairingproto::DeviceCredential Credential;
};

// What the gateway's session security, its connection handler, the relay
// agent and agent control hold. A holder that needs the capability asks for
// CapabilityProvider with dynamic_cast.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Checks the device's proof over the connection's 32-byte channel binding.
  virtual base::Result<DeviceAuthentication> AuthenticateDevice(const base::Context& ctx, std::string_view device_id,
                                                                std::string_view proof, std::string_view request_id,
                                                                std::string_view binding) = 0;
  // Pairs a new device with an issued code; the new device's id.
  virtual base::Result<std::string> Pair(const base::Context& ctx, std::string_view public_key,
                                         std::string_view code, std::string_view label) = 0;
  // Whether a connection's credential is still valid.
  virtual base::Error RevalidateDevice(const base::Context& ctx, std::string_view device_id,
                                       std::string_view public_key_digest, std::string_view server_fingerprint) = 0;
};

// The authenticator over a device registry. Without a registry it refuses
// every authentication, pairing and revalidation with ErrStoreUnavailable
// but still states its capability.
class Service final : public Authenticator, public CapabilityProvider {
 public:
  explicit Service(std::shared_ptr<deviceauth::Manager> devices) : devices_(std::move(devices)) {}

  base::Result<DeviceAuthentication> AuthenticateDevice(const base::Context& ctx, std::string_view device_id,
                                                        std::string_view proof, std::string_view request_id,
                                                        std::string_view binding) override;
  base::Result<std::string> Pair(const base::Context& ctx, std::string_view public_key, std::string_view code,
                                 std::string_view label) override;
  base::Error RevalidateDevice(const base::Context& ctx, std::string_view device_id,
                               std::string_view public_key_digest, std::string_view server_fingerprint) override;
  // The given fingerprint and ["device_pop_v1"]; never fails.
  base::Result<pairingproto::ServerAuthCapability> AuthCapability(const base::Context& ctx,
                                                                  std::string_view identity_fingerprint) override;

 private:
  std::shared_ptr<deviceauth::Manager> devices_;
};

// A service over `devices` (which may be null).
std::shared_ptr<Service> New(std::shared_ptr<deviceauth::Manager> devices);

}  // namespace corvanta::pairingauth
