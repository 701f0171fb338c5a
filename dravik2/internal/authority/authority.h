// The durable store's writer authority: the id of the authority that owns a
// local server identity's catalog, the fingerprint of its Ed25519 key, and
// activation attestations, which prove which start of the daemon holds the
// right to write. The private key never enters this package: callers hand in
// a signer. No id or key is built in; ids come from a random source at run
// time.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/rand/rand.h"
#include "base/time/time.h"
#include "dravik2/internal/domain/identity.h"

namespace dravik2::authority {

// 16 random bytes as 22 characters of unpadded URL-safe base64.
using CatalogAuthorityID = std::string;
// The same form; new for every activation.
using WriterIncarnationID = std::string;
// SHA-256 of the 32-byte Ed25519 public key as 43 characters of unpadded
// URL-safe base64.
using AuthorityKeyFingerprint = std::string;

// Opens every activation signing payload, so that a signature made for
// anything else never verifies as an activation.
inline constexpr std::string_view kActivationDomain = "dravik2.authority.activation.v1";

inline const base::Error& ErrInvalidAuthorityID = base::Sentinel("invalid authority id");
inline const base::Error& ErrInvalidActivation = base::Sentinel("invalid authority activation");
inline const base::Error& ErrInvalidActivationSignature = base::Sentinel("invalid authority activation signature");
inline const base::Error& ErrInvalidEd25519Signer = base::Sentinel("invalid Ed25519 signer");

// One writer activation, signed by the authority key.
struct ActivationAttestation {
  domain::OriginServerID OriginServerID;
  authority::CatalogAuthorityID CatalogAuthorityID;
  authority::WriterIncarnationID WriterIncarnationID;
  // One more than the previous activation's; 1 for the first.
  uint64_t StartupEpoch = 0;
  // Signed to the nanosecond; the zone it is given in does not matter.
  base::Time ActivatedAt;
  authority::AuthorityKeyFingerprint AuthorityKeyFingerprint;
  // 64 bytes: the Ed25519 signature of the signing payload.
  std::string Signature;
};

// Holds the authority key and signs activations with it.
class ActivationSigner {
 public:
  virtual ~ActivationSigner() = default;
  // The Ed25519 public key.
  virtual std::string PublicKey() const = 0;
  // The signature of `payload`.
  virtual base::Result<std::string> Sign(std::string_view payload) const = 0;
};

// A new id from the kernel's random source.
base::Result<CatalogAuthorityID> GenerateCatalogAuthorityID();
// A new id from `source`: a missing source gives "invalid authority id: nil
// entropy source", a failed or short read "generate authority id: <error>".
base::Result<CatalogAuthorityID> GenerateCatalogAuthorityIDFrom(const base::rand::Source& source);
base::Result<WriterIncarnationID> GenerateWriterIncarnationIDFrom(const base::rand::Source& source);

// The text as a typed id when it is the canonical encoding of 16 bytes.
base::Result<CatalogAuthorityID> ParseCatalogAuthorityID(std::string_view text);
base::Result<WriterIncarnationID> ParseWriterIncarnationID(std::string_view text);

// The fingerprint of a 32-byte Ed25519 public key.
base::Result<AuthorityKeyFingerprint> Fingerprint(std::string_view public_key);

// CreateActivationFrom with the kernel's random source.
base::Result<ActivationAttestation> CreateActivation(std::string_view origin_server_id,
                                                     std::string_view catalog_authority_id, uint64_t startup_epoch,
                                                     const base::Time& activated_at, const ActivationSigner* signer);
// A new attestation with a writer incarnation id from `source`, signed by
// `signer`.
base::Result<ActivationAttestation> CreateActivationFrom(std::string_view origin_server_id,
                                                         std::string_view catalog_authority_id,
                                                         uint64_t startup_epoch, const base::Time& activated_at,
                                                         const ActivationSigner* signer,
                                                         const base::rand::Source& source);

// Nothing when `attestation` was signed by `public_key`. The key's
// fingerprint is compared before any signature is checked.
base::Error VerifyActivation(std::string_view public_key, const ActivationAttestation& attestation);

// ---------------------------------------------------------------------------
// Signing through a platform key store.

inline constexpr std::string_view kAlgorithmEd25519 = "Ed25519";

// What a platform signer hashes before signing; kNone is pure Ed25519.
enum class HashOption { kNone, kSHA512 };

// A key whose private half stays with the platform (a secret store, or
// memory for a disposable key).
class PlatformSigner {
 public:
  struct PublicKeyInfo {
    std::string Algorithm;  // kAlgorithmEd25519 for an Ed25519 key
    std::string Bytes;
  };
  virtual ~PlatformSigner() = default;
  virtual PublicKeyInfo Public() const = 0;
  // The signature of `message`, hashed first as `hash` says.
  virtual base::Result<std::string> Sign(const base::rand::Source& random, std::string_view message,
                                         HashOption hash) const = 0;
};

// An ActivationSigner over a platform Ed25519 key; immutable once made. A
// default-constructed one has no key: its public key is empty and Sign fails.
class Ed25519Signer final : public ActivationSigner {
 public:
  Ed25519Signer() = default;
  // A copy that callers may change freely.
  std::string PublicKey() const override;
  // Pure Ed25519 through the platform signer; exactly 64 bytes or an error.
  base::Result<std::string> Sign(std::string_view payload) const override;

 private:
  friend base::Result<Ed25519Signer> NewEd25519Signer(std::shared_ptr<const PlatformSigner> platform);

  std::shared_ptr<const PlatformSigner> platform_;
  std::string public_key_;
};

// Refuses a missing signer and a key that is not a 32-byte Ed25519 key.
base::Result<Ed25519Signer> NewEd25519Signer(std::shared_ptr<const PlatformSigner> platform);

}  // namespace dravik2::authority
