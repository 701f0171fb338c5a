// The server's long-lived X25519 key pair: the static key of the end-to-end
// handshake, whose fingerprint every paired phone pins. It lives in
// "e2e_identity.json" in the state directory, is created on first use and
// validated on every load, and is replaced only through a rotation: the new
// key pair is written to a journal beside the file first ("<path>.rotation")
// and committed afterwards, so a crash at any point leaves enough on disk to
// finish. Nothing is cached: a committed rotation takes effect on the next
// load. The rotation procedure itself belongs to the caller, under its own
// lock file; this package gives its steps.
#pragma once

#include <optional>
#include <string>

#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "server/internal/relayagent/identitystore/identitystore.h"

namespace corvanta::relayagent::e2eidentity {

// Every content error wraps this, so callers can tell a bad file from an
// absent one (not-found) and from an unreadable one.
extern const base::Error& ErrCorrupt;
// Every refused parent directory wraps this.
extern const base::Error& ErrParentPermission;

inline constexpr char kFileName[] = "e2e_identity.json";
inline constexpr char kRotationSuffix[] = ".rotation";

// The key pair. Only valid identities come out of this package: PublicKey is
// the key of PrivateKey, Fingerprint the server fingerprint of PublicKey
// (32 bytes each).
struct Identity {
  identitystore::SecretBytes PrivateKey;
  std::string PublicKey;
  std::string Fingerprint;
};

// The file at Path; the journal at Path + ".rotation".
struct Store {
  std::string Path;

  // The identity in the file; never creates one. A missing file gives the
  // not-found error.
  base::Result<Identity> Load() const;
  // The identity in the file, creating the file with a new identity when none
  // exists. A file that fails validation is returned as an error and left as
  // it is. Concurrent first creations all return the first published one.
  base::Result<Identity> LoadOrCreate() const;
  // Replaces the identity file atomically.
  base::Error CommitIdentity(const Identity& identity) const;
  // The identity waiting in the journal; nullopt when there is no journal.
  base::Result<std::optional<Identity>> LoadPendingRotation() const;
  // The identity a rotation will install: the journal's when one waits,
  // otherwise a new one written to the journal.
  base::Result<Identity> PrepareRotation() const;
  // Deletes the journal; an absent journal is no error.
  base::Error ClearRotationJournal() const;

  std::string RotationJournalPath() const { return Path + kRotationSuffix; }
};

// A store at `path`, or at DefaultIdentityPath() when it is empty.
Store NewStore(std::string path);
// "e2e_identity.json" in the default state directory (identitystore::DefaultDir).
std::string DefaultIdentityPath();
// A new identity from `random`: "generate x25519: %w" when it fails.
base::Result<Identity> Generate(base::crypto::RandomSource& random = base::crypto::SystemRandom());

}  // namespace corvanta::relayagent::e2eidentity
