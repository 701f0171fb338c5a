// Binding this host to a cloud account, and tickets for phones the cloud
// pairs. The phone app, signed in to the account, hands the server a
// challenge and the account service's host-bind key ids; the server answers
// with a host bind signed by its relay registration key, which also proves
// (by a MAC keyed through an X25519 exchange with the chosen host-bind key)
// that it holds the end-to-end key the bind names. The same registration key
// signs the pairing tickets that let the relay admit a phone before pairing.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "server/internal/relayagent/e2eidentity/e2eidentity.h"
#include "server/internal/relayagent/registrationidentity/registrationidentity.h"

namespace corvanta::wire {
class RelayHostBindPayload;
class RelaySignedHostBind;
class RelayPairingTicketPayload;
class RelaySignedPairingTicket;
}  // namespace corvanta::wire

namespace corvanta::relayagent {

// Per site ("global", "cn"): key id -> the account service's 32-byte X25519
// host-bind public key.
using HostBindKeys = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// One built-in key: site, key id, public key in standard base64.
struct HostBindKeyRow {
  std::string site;
  std::string kid;
  std::string publicKey;
};

// The keys of this build's deployment settings. Rows that do not parse end
// the process with the parse error; the agent's constructor looks first, so
// that happens at start-up.
const HostBindKeys& BuiltinHostBindKeys();

// Completes `payload` (account id, challenge, site and relay id filled by the
// caller) with the end-to-end identity and the first offered key id that
// `keys` knows for `site`, and signs it. ErrNoKnownBindKey when no offered
// key id is known.
base::Result<wire::RelaySignedHostBind> SignHostBind(const registrationidentity::Identity& registration,
                                                     const wire::RelayHostBindPayload& payload,
                                                     const e2eidentity::Identity& e2e, std::string_view site,
                                                     std::span<const std::string> kids,
                                                     const HostBindKeys& keys = BuiltinHostBindKeys());

// The encoded ticket and the registration key's signature over it.
base::Result<wire::RelaySignedPairingTicket> SignPairingTicket(const registrationidentity::Identity& registration,
                                                               const wire::RelayPairingTicketPayload& payload);

namespace detail {

inline constexpr std::string_view kHostBindDomain = "corvanta.relay-host-bind.v1";
inline constexpr std::string_view kHostBindProofDomain = "corvanta.relay-host-bind-proof.v1";
inline constexpr std::string_view kPairingTicketDomain = "corvanta.relay-pairing-ticket.v1";

// The key table of `rows`, with an empty map for every site; the first bad
// row's error otherwise.
base::Result<HostBindKeys> parseHostBindKeys(std::span<const HostBindKeyRow> rows);

// The rows of this build's deployment settings (sites without a key left out).
std::vector<HostBindKeyRow> builtinHostBindKeyRows();

// The 32-byte proof that the holder of `x25519_private` signed `payload`:
// HMAC-SHA256 keyed by HKDF-SHA256 of the X25519 secret shared with
// `host_bind_public`, over the proof label, the registration public key and
// the payload.
base::Result<std::string> hostBindProof(std::string_view x25519_private, std::string_view host_bind_public,
                                        std::string_view registration_public, std::string_view payload);

}  // namespace detail
}  // namespace corvanta::relayagent
