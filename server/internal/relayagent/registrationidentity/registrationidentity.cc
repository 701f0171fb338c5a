#include "server/internal/relayagent/registrationidentity/registrationidentity.h"

#include "base/encoding/encoding.h"
#include "base/format/format.h"
#include "base/path/path.h"

namespace corvanta::relayagent::registrationidentity {

const base::Error& ErrCorrupt = base::Sentinel("registration identity corrupt");
const base::Error& ErrParentPermission = base::Sentinel("registration identity permissions invalid");

namespace {

using base::Errorf;
using storedIdentity = identitystore::KeyFile;

constexpr char kVersion[] = "corvanta.relay.registration.v1";
constexpr char kAlgorithm[] = "Ed25519";
constexpr char kFingerprintPrefix[] = "sha256:";

identitystore::Store<storedIdentity> RegistrationStore(const std::string& path) {
  identitystore::Options o;
  o.TempPattern = ".relay-registration-identity-*.json";
  o.ReadLabel = "read registration identity";
  o.CorruptError = ErrCorrupt;
  o.PermissionError = ErrParentPermission;
  o.ParentPolicy = identitystore::ParentPolicyStrict;
  return {path, std::move(o)};
}

base::Result<Identity> identityFromKeys(std::string_view private_key, std::string_view public_key) {
  if (private_key.size() != base::crypto::kEd25519PrivateKeySize) {
    return Errorf("%w: private key length %d", ErrCorrupt, private_key.size());
  }
  if (public_key.size() != base::crypto::kEd25519PublicKeySize) {
    return Errorf("%w: public key length %d", ErrCorrupt, public_key.size());
  }
  base::Result<base::crypto::Ed25519Key> derived =
      base::crypto::Ed25519FromSeed(private_key.substr(0, base::crypto::kEd25519SeedSize));
  if (!derived) return Errorf("%w: private key: %v", ErrCorrupt, derived.error());
  Identity id;
  id.PrivateKey = identitystore::SecretBytes::Take(derived->PrivateKey);
  if (!base::crypto::ConstantTimeEqual(id.PrivateKey.view(), private_key)) {
    return Errorf("%w: private key does not match seed-derived key", ErrCorrupt);
  }
  if (derived->PublicKey != public_key) return Errorf("%w: public key does not match private key", ErrCorrupt);
  id.Fingerprint = kFingerprintPrefix + base::encoding::HexEncode(base::crypto::Sha256(derived->PublicKey));
  id.PublicKey = std::move(derived->PublicKey);
  return id;
}

base::Result<Identity> parseStored(const storedIdentity& stored) {
  if (stored.Version != kVersion) return Errorf("%w: version %q", ErrCorrupt, stored.Version);
  if (stored.Algorithm != kAlgorithm) return Errorf("%w: algorithm %q", ErrCorrupt, stored.Algorithm);
  base::Result<std::string> private_key = identitystore::DecodeKeyHex(
      ErrCorrupt, "private_key", stored.PrivateKey, base::crypto::kEd25519PrivateKeySize);
  if (!private_key) return private_key.error();
  identitystore::SecretBytes private_bytes = identitystore::SecretBytes::Take(*private_key);
  base::Result<std::string> public_key = identitystore::DecodeKeyHex(ErrCorrupt, "public_key", stored.PublicKey,
                                                                     base::crypto::kEd25519PublicKeySize);
  if (!public_key) return public_key.error();
  base::Result<Identity> id = identityFromKeys(private_bytes.view(), *public_key);
  if (!id) return id.error();
  if (id->Fingerprint != stored.Fingerprint) return Errorf("%w: fingerprint does not match public key", ErrCorrupt);
  return id;
}

storedIdentity encodeStoredIdentity(const Identity& id) {
  return {kVersion, kAlgorithm, id.PrivateKey.view(), id.PublicKey, id.Fingerprint};
}

base::Result<Identity> load(const std::string& path) {
  base::Result<storedIdentity> stored = RegistrationStore(path).Load();
  if (!stored) return stored.error();
  return parseStored(*stored);
}

}  // namespace

std::string DefaultIdentityPath() { return base::path::Join(identitystore::DefaultDir(), kFileName); }

base::Result<Identity> Generate(base::crypto::RandomSource& random) {
  base::Result<base::crypto::Ed25519Key> key = base::crypto::NewEd25519Key(random);
  if (!key) return Errorf("generate ed25519: %w", key.error());
  base::Result<Identity> id = identityFromKeys(key->PrivateKey, key->PublicKey);
  identitystore::Wipe(key->PrivateKey);
  return id;
}

base::Result<Identity> Store::Load() const { return load(Path); }

base::Result<Identity> Store::LoadOrCreate() const {
  return identitystore::LoadOrCreate<Identity>(
      RegistrationStore(Path), [this] { return load(Path); }, [] { return Generate(); }, encodeStoredIdentity);
}

}  // namespace corvanta::relayagent::registrationidentity
