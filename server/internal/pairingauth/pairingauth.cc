#include "server/internal/pairingauth/pairingauth.h"

#include "base/format/format.h"
#include "server/internal/deviceauth/deviceauth.h"

namespace corvanta::pairingauth {

namespace {

// The service's error first (matchable), the registry's message after it.
base::Error translate(const base::Error& service_err, const base::Error& registry_err) {
  return base::Errorf("%w: %v", service_err, registry_err);
}

base::Error translateProofError(const base::Error& err) {
  if (!err) return {};
  if (base::Is(err, deviceauth::ErrInvalidDeviceProof) || base::Is(err, deviceauth::ErrInvalidDeviceID) ||
      base::Is(err, deviceauth::ErrDeviceNotFound)) {
    return translate(ErrDeviceProofInvalid, err);
  }
  return translate(ErrStoreUnavailable, err);
}

base::Error translatePairError(const base::Error& err) {
  if (!err) return {};
  if (base::Is(err, deviceauth::ErrInvalidPairingCode) || base::Is(err, deviceauth::ErrInvalidDevicePublicKey) ||
      base::Is(err, deviceauth::ErrInvalidDeviceLabel)) {
    return translate(ErrPairingCodeInvalid, err);
  }
  if (base::Is(err, deviceauth::ErrPairingCodeExpired)) return translate(ErrPairingCodeExpired, err);
  return translate(ErrStoreUnavailable, err);
}

}  // namespace

base::Result<DeviceAuthentication> Service::AuthenticateDevice(const base::Context& ctx, std::string_view device_id,
                                                               std::string_view proof, std::string_view request_id,
                                                               std::string_view binding) {
  if (base::Error err = ctx.Err()) return err;
  if (!devices_) return ErrStoreUnavailable;
  auto [credential, err] = devices_->Authenticate(ctx, device_id, proof, request_id, binding);
  if (base::Error remaining = deviceauth::IgnoreUnsynced(err)) return translateProofError(remaining);
  std::optional<auth::Principal> principal =
      auth::NewDevicePrincipalForServer(credential.DeviceID, credential.PublicKeyDigest, credential.ServerFingerprint);
  if (!principal) return ErrStoreUnavailable;
  return DeviceAuthentication{std::move(*principal), std::move(credential)};
}

base::Result<std::string> Service::Pair(const base::Context& ctx, std::string_view public_key, std::string_view code,
                                        std::string_view label) {
  if (!devices_) return ErrStoreUnavailable;
  auto [credential, err] = devices_->Pair(ctx, public_key, code, label);
  if (base::Error remaining = deviceauth::IgnoreUnsynced(err)) return translatePairError(remaining);
  return credential.DeviceID;
}

base::Error Service::RevalidateDevice(const base::Context& ctx, std::string_view device_id,
                                      std::string_view public_key_digest, std::string_view server_fingerprint) {
  if (!devices_) return ErrStoreUnavailable;
  return translateProofError(
      deviceauth::IgnoreUnsynced(devices_->Revalidate(ctx, device_id, public_key_digest, server_fingerprint)));
}

base::Result<pairingproto::ServerAuthCapability> Service::AuthCapability(const base::Context&,
                                                                         std::string_view identity_fingerprint) {
  return pairingproto::ServerAuthCapability{std::string(identity_fingerprint), {std::string(kAuthSchemeDevicePoP)}};
}

std::shared_ptr<Service> New(std::shared_ptr<deviceauth::Manager> devices) {
  return std::make_shared<Service>(std::move(devices));
}

}  // namespace corvanta::pairingauth
