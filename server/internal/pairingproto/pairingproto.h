// Records that the device registry, its authentication service and the
// end-to-end gateway hand to each other.
#pragma once

#include <cstdint>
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

// What a phone reads to pair directly: JSON members "server_url",
// "pairing_code", "server_fingerprint" and, when not empty, "alt_hosts".
struct PairQRPayload {
  std::string ServerURL;
  std::string PairingCode;
  std::string ServerFingerprint;      // 64 lower-case hex digits
  std::vector<std::string> AltHosts;  // at most four, rank order, no port

  friend bool operator==(const PairQRPayload&, const PairQRPayload&) = default;
};

// How a server tells clients where its end-to-end entry is and how it
// authenticates devices, before any pairing exists. Served without
// authentication: its fingerprint is information, never a pin.
struct PairingServerCapability {
  std::string Version;                           // "version"
  std::string E2EProtocol;                       // "e2e_protocol"
  std::string DirectE2EEndpoint;                 // "direct_e2e_endpoint"
  std::string IdentityFingerprint;               // "identity_fingerprint"
  std::vector<std::string> AuthSchemes;          // "auth_schemes"
  std::string PairingProtocol;                   // "pairing_protocol"
  int64_t PairingCodeTTLSeconds = 0;             // "pairing_code_ttl_seconds"
  int64_t DeviceRevalidationSeconds = 0;         // "device_revalidation_seconds"
  std::vector<std::string> TerminalWSProtocols;  // "terminal_ws_protocols", omitted when empty
  std::string PreferredTerminalWSProtocol;       // "preferred_terminal_ws_protocol", omitted when empty

  friend bool operator==(const PairingServerCapability&, const PairingServerCapability&) = default;
};

}  // namespace corvanta::pairingproto
