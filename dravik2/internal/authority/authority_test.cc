#include "dravik2/internal/authority/authority.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/crypto/crypto.h"
#include "base/error/io.h"

namespace dravik2::authority {
namespace {

// A source that hands out `bytes` and then ends.
base::rand::Source Fixed(std::string bytes) {
  return [bytes = std::move(bytes), pos = size_t{0}](std::span<unsigned char> out) mutable -> base::Result<size_t> {
    size_t n = std::min(out.size(), bytes.size() - pos);
    std::copy_n(bytes.data() + pos, n, out.data());
    pos += n;
    return n;
  };
}

std::string Counting(size_t n, unsigned char first = 0) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(first + i);
  return s;
}

// An Ed25519 key held in memory, as a platform signer; it can be made to
// answer with a signature of the wrong length or an error.
class MemoryPlatform : public PlatformSigner {
 public:
  explicit MemoryPlatform(unsigned char seed_byte) {
    key_ = *base::crypto::Ed25519FromSeed(std::string(base::crypto::kEd25519SeedSize, static_cast<char>(seed_byte)));
  }
  PublicKeyInfo Public() const override { return {algorithm, key_.PublicKey.substr(0, public_key_size)}; }
  base::Result<std::string> Sign(const base::rand::Source& random, std::string_view message,
                                 HashOption hash) const override {
    if (!random || hash != HashOption::kNone) return base::New("unexpected signing options");
    if (fail) return base::New("key store locked");
    base::Result<std::string> sig = base::crypto::Ed25519Sign(key_.PrivateKey, message);
    if (sig && truncate) sig->pop_back();
    return sig;
  }
  const std::string& PublicKeyBytes() const { return key_.PublicKey; }

  std::string algorithm = std::string(kAlgorithmEd25519);
  size_t public_key_size = 32;
  bool fail = false;
  bool truncate = false;

 private:
  base::crypto::Ed25519Key key_;
};

// An activation signer that is not an Ed25519Signer.
class RawSigner : public ActivationSigner {
 public:
  std::string PublicKey() const override { return key; }
  base::Result<std::string> Sign(std::string_view) const override { return signature; }
  std::string key = std::string(32, 'k');
  std::string signature = std::string(63, 's');
};

constexpr char kCatalogID[] = "AAECAwQFBgcICQoLDA0ODw";  // bytes 0..15

TEST(AuthorityID, GenerateAndParse) {
  base::Result<CatalogAuthorityID> id = GenerateCatalogAuthorityIDFrom(Fixed(Counting(16)));
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, kCatalogID);
  EXPECT_EQ(*ParseCatalogAuthorityID(*id), *id);
  EXPECT_EQ(*ParseWriterIncarnationID(*id), *id);

  base::Result<CatalogAuthorityID> random = GenerateCatalogAuthorityID();
  ASSERT_TRUE(random.ok());
  EXPECT_EQ(random->size(), 22u);
  EXPECT_TRUE(ParseCatalogAuthorityID(*random).ok());
  EXPECT_NE(*random, *GenerateCatalogAuthorityID());
}

TEST(AuthorityID, Refusals) {
  const std::string canonical = kCatalogID;
  const std::string refused[] = {
      canonical.substr(0, 21),
      canonical + "A",
      canonical + "==",
      "+" + canonical.substr(1),
      "/" + canonical.substr(1),
      canonical.substr(0, 21) + "x",  // 'x' leaves unused bits set
      canonical.substr(0, 11) + "\n" + canonical.substr(11),
      canonical.substr(0, 21) + "\n",
      "",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    for (auto parse : {ParseCatalogAuthorityID, ParseWriterIncarnationID}) {
      base::Result<std::string> got = parse(text);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), "invalid authority id: expected canonical 128-bit base64url-no-pad");
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidAuthorityID));
    }
  }
}

TEST(AuthorityID, SourceFailures) {
  base::Result<CatalogAuthorityID> got = GenerateCatalogAuthorityIDFrom(nullptr);
  EXPECT_EQ(got.error().Message(), "invalid authority id: nil entropy source");
  EXPECT_TRUE(base::Is(got.error(), ErrInvalidAuthorityID));

  got = GenerateCatalogAuthorityIDFrom(Fixed(Counting(15)));
  EXPECT_EQ(got.error().Message(), "generate authority id: unexpected EOF");
  EXPECT_TRUE(base::Is(got.error(), base::ErrUnexpectedEOF));
  got = GenerateWriterIncarnationIDFrom(Fixed(""));
  EXPECT_EQ(got.error().Message(), "generate authority id: EOF");
  base::Error failed = base::New("no entropy");
  got = GenerateCatalogAuthorityIDFrom([&](std::span<unsigned char>) -> base::Result<size_t> { return failed; });
  EXPECT_EQ(got.error().Message(), "generate authority id: no entropy");
  EXPECT_TRUE(base::Is(got.error(), failed));
}

TEST(Fingerprint, KeyLength) {
  base::Result<AuthorityKeyFingerprint> fp = Fingerprint(Counting(32));
  ASSERT_TRUE(fp.ok());
  EXPECT_EQ(*fp, "Yw3NKWbEM2aRElRIu7JbT_QSpJxzLbLIq8G4WBvXEN0");
  for (size_t n : {31, 33}) {
    fp = Fingerprint(Counting(n));
    ASSERT_FALSE(fp.ok());
    EXPECT_EQ(fp.error().Message(),
              "invalid authority activation signature: Ed25519 public key has " + std::to_string(n) + " bytes");
    EXPECT_TRUE(base::Is(fp.error(), ErrInvalidActivationSignature));
  }
}

class Activation : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<Ed25519Signer> s = NewEd25519Signer(platform_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    signer_ = std::move(s).value();
  }

  base::Result<ActivationAttestation> Create(uint64_t epoch, base::Time at) {
    return CreateActivationFrom("origin-1", kCatalogID, epoch, at, &signer_, Fixed(Counting(16, 0x40)));
  }

  std::shared_ptr<MemoryPlatform> platform_ = std::make_shared<MemoryPlatform>(7);
  Ed25519Signer signer_;
};

// The signed bytes, laid out independently of the package.
std::string ExpectedPayload(const ActivationAttestation& a, std::string_view time_text) {
  std::string out;
  auto text = [&](std::string_view t) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((t.size() >> shift) & 0xFF);
    out.append(t);
  };
  text("dravik2.authority.activation.v1");
  text(a.OriginServerID);
  text(a.CatalogAuthorityID);
  text(a.WriterIncarnationID);
  text(time_text);
  text(a.AuthorityKeyFingerprint);
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((a.StartupEpoch >> shift) & 0xFF);
  return out;
}

TEST_F(Activation, SignsTheFixedPayload) {
  const struct {
    int64_t nanos;
    uint64_t epoch;
    const char* time_text;
  } cases[] = {
      {123456789, 1, "2023-11-14T22:13:20.123456789Z"},
      {120000000, 2, "2023-11-14T22:13:20.12Z"},
      {0, 3, "2023-11-14T22:13:20Z"},
      {0, UINT64_MAX, "2023-11-14T22:13:20Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time_text);
    // Given two hours east of UTC: the payload holds the UTC text.
    base::Time at = base::Time::InFixedZone(1700000000, c.nanos, 7200);
    base::Result<ActivationAttestation> a = Create(c.epoch, at);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_EQ(a->OriginServerID, "origin-1");
    EXPECT_EQ(a->CatalogAuthorityID, kCatalogID);
    EXPECT_EQ(a->WriterIncarnationID, "QEFCQ0RFRkdISUpLTE1OTw");  // bytes 0x40..0x4F
    EXPECT_EQ(a->AuthorityKeyFingerprint, *Fingerprint(platform_->PublicKeyBytes()));
    EXPECT_EQ(a->ActivatedAt.zone(), base::Time::Zone::kUTC);
    EXPECT_TRUE(a->ActivatedAt.Equal(at));
    EXPECT_TRUE(base::crypto::Ed25519Verify(platform_->PublicKeyBytes(), ExpectedPayload(*a, c.time_text),
                                            a->Signature));
    EXPECT_FALSE(VerifyActivation(platform_->PublicKeyBytes(), *a));

    ActivationAttestation elsewhere = *a;
    elsewhere.ActivatedAt = a->ActivatedAt.Local();
    EXPECT_FALSE(VerifyActivation(platform_->PublicKeyBytes(), elsewhere));
  }
}

TEST_F(Activation, TamperingBreaksTheSignature) {
  base::Result<ActivationAttestation> signed_one = Create(5, base::Time::Unix(1700000000, 123456789));
  ASSERT_TRUE(signed_one.ok()) << signed_one.error().Message();
  using Mutate = std::function<void(ActivationAttestation&)>;
  const struct {
    const char* name;
    Mutate mutate;
  } cases[] = {
      {"signature bit", [](ActivationAttestation& a) { a.Signature[10] ^= 0x04; }},
      {"short signature", [](ActivationAttestation& a) { a.Signature.pop_back(); }},
      {"epoch", [](ActivationAttestation& a) { a.StartupEpoch = 6; }},
      {"time lost nanoseconds", [](ActivationAttestation& a) { a.ActivatedAt = base::Time::Unix(1700000000, 123456000); }},
      {"origin", [](ActivationAttestation& a) { a.OriginServerID = "origin-2"; }},
      {"catalog id", [](ActivationAttestation& a) { a.CatalogAuthorityID = "AAECAwQFBgcICQoLDA0OEA"; }},
      {"incarnation id", [](ActivationAttestation& a) { a.WriterIncarnationID = kCatalogID; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActivationAttestation a = *signed_one;
    c.mutate(a);
    EXPECT_EQ(VerifyActivation(platform_->PublicKeyBytes(), a), ErrInvalidActivationSignature);
  }

  // Another key is caught by its fingerprint before the signature is looked at.
  MemoryPlatform other(8);
  base::Error err = VerifyActivation(other.PublicKeyBytes(), *signed_one);
  EXPECT_EQ(err.Message(), "invalid authority activation signature: authority key fingerprint mismatch");
  ActivationAttestation forged = *signed_one;
  forged.AuthorityKeyFingerprint = *Fingerprint(other.PublicKeyBytes());
  EXPECT_EQ(VerifyActivation(other.PublicKeyBytes(), forged), ErrInvalidActivationSignature);
  EXPECT_EQ(VerifyActivation(Counting(31), *signed_one).Message(),
            "invalid authority activation signature: Ed25519 public key has 31 bytes");
}

TEST_F(Activation, InvalidFields) {
  const base::Time at = base::Time::Unix(1700000000);
  const struct {
    const char* origin;
    const char* catalog;
    uint64_t epoch;
    base::Time at;
    const char* err;
  } cases[] = {
      {"", kCatalogID, 1, at, "invalid authority activation: origin server id: invalid origin server id: empty"},
      {"origin-1", "AAECAwQFBgcICQoLDA0ODx", 1, at,
       "invalid authority activation: catalog authority id: invalid authority id: expected canonical 128-bit "
       "base64url-no-pad"},
      {"origin-1", kCatalogID, 0, at, "invalid authority activation: startup epoch must be positive"},
      {"origin-1", kCatalogID, 1, base::Time(), "invalid authority activation: activation time is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    base::Result<ActivationAttestation> a =
        CreateActivationFrom(c.origin, c.catalog, c.epoch, c.at, &signer_, Fixed(Counting(16)));
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().Message(), c.err);
    EXPECT_TRUE(base::Is(a.error(), ErrInvalidActivation));
  }

  // The same checks guard verification.
  base::Result<ActivationAttestation> a = Create(1, at);
  ASSERT_TRUE(a.ok());
  a->StartupEpoch = 0;
  EXPECT_EQ(VerifyActivation(platform_->PublicKeyBytes(), *a).Message(),
            "invalid authority activation: startup epoch must be positive");
  a->StartupEpoch = 1;
  a->WriterIncarnationID = "short";
  EXPECT_EQ(VerifyActivation(platform_->PublicKeyBytes(), *a).Message(),
            "invalid authority activation: writer incarnation id: invalid authority id: expected canonical 128-bit "
            "base64url-no-pad");

  EXPECT_EQ(CreateActivationFrom("origin-1", kCatalogID, 1, at, nullptr, Fixed(Counting(16))).error().Message(),
            "invalid authority activation: nil signer");
  EXPECT_EQ(CreateActivationFrom("origin-1", kCatalogID, 1, at, &signer_, Fixed(Counting(3))).error().Message(),
            "create authority activation: generate authority id: unexpected EOF");
  EXPECT_EQ(CreateActivationFrom("origin-1", kCatalogID, 1, at, &signer_, nullptr).error().Message(),
            "create authority activation: invalid authority id: nil entropy source");
}

TEST_F(Activation, SignerFailures) {
  const base::Time at = base::Time::Unix(1700000000);
  // A signer of another kind answering with 63 bytes.
  RawSigner raw;
  base::Result<ActivationAttestation> a = CreateActivationFrom("origin-1", kCatalogID, 1, at, &raw, Fixed(Counting(16)));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Message(), "invalid authority activation signature: Ed25519 signature has 63 bytes");
  raw.key = std::string(33, 'k');
  a = CreateActivationFrom("origin-1", kCatalogID, 1, at, &raw, Fixed(Counting(16)));
  EXPECT_EQ(a.error().Message(),
            "create authority activation: invalid authority activation signature: Ed25519 public key has 33 bytes");

  // The Ed25519 signer checks its platform's answers itself.
  platform_->truncate = true;
  base::Result<std::string> sig = signer_.Sign("payload");
  EXPECT_EQ(sig.error().Message(), "invalid Ed25519 signer: signature has 63 bytes");
  a = Create(1, at);
  EXPECT_EQ(a.error().Message(), "create authority activation: sign: invalid Ed25519 signer: signature has 63 bytes");
  platform_->truncate = false;
  platform_->fail = true;
  EXPECT_EQ(signer_.Sign("payload").error().Message(), "sign Ed25519 activation: key store locked");

  // Through CreateActivation's own random source, the real way round.
  platform_->fail = false;
  a = CreateActivation("origin-1", kCatalogID, 1, at, &signer_);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_FALSE(VerifyActivation(signer_.PublicKey(), *a));
}

TEST(Ed25519Signer, Construction) {
  EXPECT_EQ(NewEd25519Signer(nullptr).error().Message(), "invalid Ed25519 signer: nil");
  auto wrong_algorithm = std::make_shared<MemoryPlatform>(1);
  wrong_algorithm->algorithm = "ECDSA";
  auto short_key = std::make_shared<MemoryPlatform>(1);
  short_key->public_key_size = 31;
  for (const auto& p : {wrong_algorithm, short_key}) {
    base::Result<Ed25519Signer> s = NewEd25519Signer(p);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), "invalid Ed25519 signer: public key is not Ed25519");
    EXPECT_TRUE(base::Is(s.error(), ErrInvalidEd25519Signer));
  }

  auto platform = std::make_shared<MemoryPlatform>(1);
  base::Result<Ed25519Signer> s = NewEd25519Signer(platform);
  ASSERT_TRUE(s.ok());
  std::string key = s->PublicKey();
  key[0] ^= 1;
  EXPECT_EQ(s->PublicKey(), platform->PublicKeyBytes());

  Ed25519Signer missing;
  EXPECT_EQ(missing.PublicKey(), "");
  EXPECT_EQ(missing.Sign("payload").error().Message(), "invalid Ed25519 signer: nil");
}

}  // namespace
}  // namespace dravik2::authority
