// The server capability document: its constant members, the members filled
// for one request, its JSON form and the handler that serves it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/pairingproto/pairingproto.h"
#include "server/internal/relayagent/e2eidentity/e2eidentity.h"

namespace corvanta::pairingproto {

inline constexpr char kE2EProtocol[] = "corvanta.e2e.v2";
inline constexpr char kAuthSchemeDevicePoP[] = "device_pop_v1";
inline constexpr char kPairingProtocol[] = "pairing_code_v1";
inline constexpr int64_t kPairingCodeTTLSeconds = 900;
inline constexpr int64_t kDeviceRevalidationSeconds = 300;
inline constexpr char kTerminalWSProtocol[] = "corvanta.v3";
inline constexpr char kCapabilityUnavailable[] = "e2e identity unavailable";

// Loads the server's end-to-end identity, creating it when none exists.
using IdentityLoader = std::function<base::Result<relayagent::e2eidentity::Identity>()>;

// The identity's fingerprint as the payload and the document show it: 64
// lower-case hex digits.
std::string IdentityFingerprintHex(const relayagent::e2eidentity::Identity& identity);

// The constant members.
PairingServerCapability ServerCapabilityTemplate();

// The document for one request: `scheme` is "ws" or "wss", `host` the
// authority the client reached.
PairingServerCapability FillServerCapability(std::string_view version, std::string_view fingerprint_hex,
                                             std::string_view scheme, std::string_view host);

// The scheme of a request's end-to-end entry: "wss" over TLS or when the
// first "X-Forwarded-Proto" value is https or wss, else "ws".
std::string CapabilityScheme(const netadapter::Request& r);

// The document as one JSON object followed by a line feed.
std::string EncodeServerCapability(const PairingServerCapability& capability);

// Serves the document; a failing loader answers 503 "e2e identity
// unavailable". An empty version is "dev".
std::shared_ptr<netadapter::Handler> NewCapabilityHandler(std::string version, IdentityLoader loader);

}  // namespace corvanta::pairingproto
