#include "server/internal/relayagent/e2eidentity/e2eidentity.h"

#include "base/encoding/encoding.h"
#include "base/format/format.h"
#include "base/path/path.h"
#include "server/internal/e2eproto/e2eproto.h"

namespace corvanta::relayagent::e2eidentity {

const base::Error& ErrCorrupt = base::Sentinel("e2e identity corrupt");
const base::Error& ErrParentPermission = base::Sentinel("e2e identity parent directory must be mode 0700");

namespace {

using base::Error;
using base::Errorf;
using identitystore::Wipe;

constexpr char kVersion[] = "corvanta.e2e.v1";
constexpr char kAlgorithm[] = "X25519";
constexpr char kRotationVersion[] = "corvanta.identity-rotation.v1";
constexpr size_t kKeySize = 32;

using storedIdentity = identitystore::KeyFile;

struct rotationJournal {
  std::string Version;
  storedIdentity Identity;

  void WriteJSON(base::json::Writer& w) const {
    w.BeginObject();
    w.Key("version").String(Version);
    w.Key("identity");
    Identity.WriteJSON(w);
    w.EndObject();
  }
  Error ReadJSON(const base::json::Value& v) {
    base::json::ObjectReader r(v);
    r.String("version", &Version);
    Error nested;
    if (const base::json::Value* identity = r.Get("identity"); identity != nullptr) {
      nested = Identity.ReadJSON(*identity);
    }
    // The reader's own error belongs to an earlier member or the object itself.
    if (Error err = r.Finish()) return err;
    return nested;
  }
};

identitystore::Options StoreOptions(const char* temp_pattern, const char* read_label) {
  identitystore::Options o;
  o.TempPattern = temp_pattern;
  o.ReadLabel = read_label;
  o.CorruptError = ErrCorrupt;
  o.PermissionError = ErrParentPermission;
  o.ParentPolicy = identitystore::ParentPolicyStrict;
  return o;
}

identitystore::Store<storedIdentity> IdentityStore(const std::string& path) {
  return {path, StoreOptions(".e2e-identity-*.json", "read e2e identity")};
}

identitystore::Store<rotationJournal> JournalStore(const std::string& path) {
  return {path, StoreOptions(".e2e-identity-rotation-*.json", "read identity rotation journal")};
}

base::Result<Identity> identityFromPrivate(std::string_view private_key) {
  base::Result<std::string> public_key = base::crypto::X25519PublicKey(private_key);
  if (!public_key) return Errorf("%w: private key: %v", ErrCorrupt, public_key.error());
  Identity id;
  id.PrivateKey = identitystore::SecretBytes(private_key);
  id.Fingerprint = e2eproto::ServerFingerprint(*public_key);
  id.PublicKey = std::move(*public_key);
  return id;
}

base::Result<std::string> decodeHex(std::string_view key_name, std::string_view text) {
  return identitystore::DecodeKeyHex(ErrCorrupt, key_name, text, kKeySize);
}

base::Result<Identity> parseStored(const storedIdentity& stored) {
  if (stored.Version != kVersion) return Errorf("%w: version %q", ErrCorrupt, stored.Version);
  if (stored.Algorithm != kAlgorithm) return Errorf("%w: algorithm %q", ErrCorrupt, stored.Algorithm);
  base::Result<std::string> private_key = decodeHex("private_key", stored.PrivateKey);
  if (!private_key) return private_key.error();
  identitystore::SecretBytes private_bytes = identitystore::SecretBytes::Take(*private_key);
  base::Result<std::string> public_key = decodeHex("public_key", stored.PublicKey);
  if (!public_key) return public_key.error();
  base::Result<std::string> fingerprint = decodeHex("fingerprint", stored.Fingerprint);
  if (!fingerprint) return fingerprint.error();
  base::Result<Identity> id = identityFromPrivate(private_bytes.view());
  if (!id) return id.error();
  if (id->PublicKey != *public_key) return Errorf("%w: public key does not match private key", ErrCorrupt);
  if (id->Fingerprint != *fingerprint) return Errorf("%w: fingerprint does not match public key", ErrCorrupt);
  return id;
}

storedIdentity encodeStoredIdentity(const Identity& id) {
  return {kVersion, kAlgorithm, id.PrivateKey.view(), id.PublicKey, base::encoding::HexEncode(id.Fingerprint)};
}

base::Result<Identity> load(const std::string& path) {
  base::Result<storedIdentity> stored = IdentityStore(path).Load();
  if (!stored) return stored.error();
  return parseStored(*stored);
}

Error save(const std::string& path, const Identity& id) { return IdentityStore(path).Save(encodeStoredIdentity(id)); }

Error saveRotationJournal(const std::string& journal_path, const Identity& id) {
  rotationJournal journal;
  journal.Version = kRotationVersion;
  journal.Identity = encodeStoredIdentity(id);
  return JournalStore(journal_path).Save(journal);
}

}  // namespace

std::string DefaultIdentityPath() { return base::path::Join(identitystore::DefaultDir(), kFileName); }

Store NewStore(std::string path) { return Store{path.empty() ? DefaultIdentityPath() : std::move(path)}; }

base::Result<Identity> Generate(base::crypto::RandomSource& random) {
  base::Result<std::string> private_key = base::crypto::NewX25519PrivateKey(random);
  if (!private_key) return Errorf("generate x25519: %w", private_key.error());
  base::Result<Identity> id = identityFromPrivate(*private_key);
  Wipe(*private_key);
  return id;
}

base::Result<Identity> Store::Load() const { return load(Path); }

base::Result<Identity> Store::LoadOrCreate() const {
  return identitystore::LoadOrCreate<Identity>(
      IdentityStore(Path), [this] { return load(Path); }, [] { return Generate(); }, encodeStoredIdentity);
}

Error Store::CommitIdentity(const Identity& identity) const { return save(Path, identity); }

base::Result<std::optional<Identity>> Store::LoadPendingRotation() const {
  base::Result<rotationJournal> journal = JournalStore(RotationJournalPath()).Load();
  if (!journal) {
    if (base::Is(journal.error(), base::ErrNotExist)) return std::optional<Identity>();
    return journal.error();
  }
  if (journal->Version != kRotationVersion) {
    return Errorf("%w: rotation journal version %q", ErrCorrupt, journal->Version);
  }
  base::Result<Identity> id = parseStored(journal->Identity);
  if (!id) return id.error();
  return std::optional<Identity>(std::move(*id));
}

base::Result<Identity> Store::PrepareRotation() const {
  base::Result<std::optional<Identity>> pending = LoadPendingRotation();
  if (!pending) return pending.error();
  if (pending->has_value()) return std::move(**pending);
  base::Result<Identity> fresh = Generate();
  if (!fresh) return fresh.error();
  if (Error err = saveRotationJournal(RotationJournalPath(), *fresh)) return err;
  return fresh;
}

Error Store::ClearRotationJournal() const { return JournalStore(RotationJournalPath()).Remove(); }

}  // namespace corvanta::relayagent::e2eidentity
