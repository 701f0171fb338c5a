// The authentication capability that the end-to-end handshake announces, and
// the interface through which the channel asks the device authenticator for
// it.
#pragma once

#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "server/internal/pairingproto/pairingproto.h"

namespace corvanta::pairingauth {

// Implemented by the device authenticator; an authenticator without it
// cannot complete a handshake that asks for the capability.
class CapabilityProvider {
 public:
  virtual ~CapabilityProvider() = default;
  // The capability for the server whose fingerprint is `server_fingerprint`
  // (64 lowercase hexadecimal characters).
  virtual base::Result<pairingproto::ServerAuthCapability> AuthCapability(const base::Context& ctx,
                                                                          std::string_view server_fingerprint) = 0;
};

}  // namespace corvanta::pairingauth
