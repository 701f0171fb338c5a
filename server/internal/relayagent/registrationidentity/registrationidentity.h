// The server's Ed25519 key pair for the cloud relay: the key that proves that
// requests to the relay and the account service come from this server. It
// lives in "relay_registration_identity.json" beside the end-to-end identity,
// is created on first use, validated on every load, and never rotated,
// replaced or deleted. Nothing is cached.
#pragma once

#include <string>

#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "server/internal/relayagent/identitystore/identitystore.h"

namespace corvanta::relayagent::registrationidentity {

// Every content error wraps this.
extern const base::Error& ErrCorrupt;
// Every refused parent directory wraps this.
extern const base::Error& ErrParentPermission;

inline constexpr char kFileName[] = "relay_registration_identity.json";

// The key pair. Only valid identities come out of this package: the last 32
// bytes of PrivateKey are PublicKey, the key its seed gives, and Fingerprint
// is "sha256:" and the lower-case hex SHA-256 of PublicKey.
struct Identity {
  identitystore::SecretBytes PrivateKey;  // 64 bytes: the seed, then the public key
  std::string PublicKey;                  // 32 bytes
  std::string Fingerprint;                // 71 characters
};

// The file at Path; callers without a configured path use DefaultIdentityPath.
struct Store {
  std::string Path;

  // The identity in the file; never creates one. A missing file gives the
  // not-found error.
  base::Result<Identity> Load() const;
  // The identity in the file, creating the file with a new identity when none
  // exists; concurrent first creations all return the first published one.
  base::Result<Identity> LoadOrCreate() const;
};

// "relay_registration_identity.json" in the default state directory.
std::string DefaultIdentityPath();
// A new identity from `random`: "generate ed25519: %w" when it fails.
base::Result<Identity> Generate(base::crypto::RandomSource& random = base::crypto::SystemRandom());

}  // namespace corvanta::relayagent::registrationidentity
