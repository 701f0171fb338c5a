// The server side of the end-to-end handshake: answers one client hello with
// a server hello and makes the session's frame crypto.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "server/internal/e2eproto/e2eproto.h"
#include "server/internal/pairingauth/capability.h"
#include "server/internal/relayagent/e2eidentity/e2eidentity.h"
#include "server/internal/relayagent/e2egateway/crypto.h"
#include "server/internal/relayagent/e2egateway/errors.h"

namespace corvanta::relayagent::e2egateway {

// Client hello extensions.
inline constexpr std::string_view kExtensionAuthCapability = "auth_capability_v1";
inline constexpr std::string_view kExtensionTerminalWSCapability = "terminal_ws_capability_v1";
// The one terminal WebSocket protocol offered, and the preferred one.
inline constexpr std::string_view kTerminalProtocol = "corvanta.v3";

// The terminal capability a server hello announces.
struct TerminalCapability {
  std::vector<std::string> Protocols;
  std::string Preferred;
};

// One handshake: what it is given, and what a successful one fills in (a
// failed one leaves every output empty).
struct ServerHandshake {
  // Given.
  e2eidentity::Identity Identity;
  // Used instead of a fresh key when non-empty (tests pass fixed ones).
  std::string EphemeralPrivateKey;
  // Used instead of a fresh nonce when non-empty; must be 16 bytes.
  std::string ServerNonce;
  // Required when the client asks for it; must carry the identity's fingerprint.
  std::optional<pairingproto::ServerAuthCapability> AuthCapability;
  // When given, it must be the fixed one (only "corvanta.v3", preferred).
  std::optional<e2egateway::TerminalCapability> TerminalCapability;
  // Where fresh keys and nonces come from; the system source when null.
  base::crypto::RandomSource* Random = nullptr;

  // Filled on success.
  e2eproto::ClientHello ClientHello;
  e2eproto::ServerHello ServerHello;  // with its transcript hash
  std::string ServerHelloBytes;       // transcript hash included
  e2eproto::ServerKeyInput KeyInput;
  std::shared_ptr<e2egateway::Crypto> Crypto;
};

// Decodes a client hello: "version_mismatch" comes back unchanged, every
// other failure as "invalid_handshake: <cause>" (matching "invalid_handshake").
base::Result<e2eproto::ClientHello> DecodeClientHello(std::string_view hello);

// Answers `client_hello` and fills `hs`. Refusals the client can provoke:
// "version_mismatch", "missing_pin", "wrong_server_key" (before any key is
// made), key agreement errors ("ee: ..."), and errors matching
// "invalid_handshake".
base::Error NewServerHandshake(std::string_view client_hello, ServerHandshake& hs);

}  // namespace corvanta::relayagent::e2egateway
