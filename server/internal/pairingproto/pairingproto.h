// Records that the device registry, its authentication service and the
// end-to-end gateway hand to each other.
#pragma once

#include <string>
#include <vector>

namespace corvanta::pairingproto {

// What a successful device authentication or pairing yields, and what a
// long-lived connection later revalidates.
struct DeviceCredential {
  std::string DeviceID;           // 43-character device id
  std::string PublicKeyDigest;    // lower-case hex SHA-256 of the device's DER public key
  std::string ServerFingerprint;  // lower-case hex server identity fingerprint

  friend bool operator==(const DeviceCredential&, const DeviceCredential&) = default;
};

// The client authentication the server offers (JSON members
// "identity_fingerprint", "auth_schemes").
struct ServerAuthCapability {
  std::string IdentityFingerprint;
  std::vector<std::string> AuthSchemes;

  friend bool operator==(const ServerAuthCapability&, const ServerAuthCapability&) = default;
};

}  // namespace corvanta::pairingproto
