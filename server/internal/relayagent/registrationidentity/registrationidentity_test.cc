#include "server/internal/relayagent/registrationidentity/registrationidentity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/encoding/encoding.h"
#include "server/internal/relayagent/identitystore/testhelpers.h"
#include "testing/tempdir.h"

namespace corvanta::relayagent::registrationidentity {
namespace {

using base::encoding::HexEncode;

std::string FirstUse(const std::string& path) {
  base::Result<Identity> id = Store{path}.LoadOrCreate();
  return id ? id->Fingerprint : "";
}
[[maybe_unused]] const bool kFirstUseChild = identitystore::testing::RegisterFirstUseChild(FirstUse);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The file as the store writes it.
std::string FileText(const std::string& version, const std::string& algorithm, const std::string& priv,
                     const std::string& pub, const std::string& fp) {
  return R"({"version":")" + version + R"(","algorithm":")" + algorithm + R"(","private_key":")" + priv +
         R"(","public_key":")" + pub + R"(","fingerprint":")" + fp + "\"}\n";
}

// A key pair computed here from a fixed seed, independently of the package.
struct Keys {
  std::string priv, pub, fp;
};
Keys KeysOf(char fill) {
  base::Result<base::crypto::Ed25519Key> k = base::crypto::Ed25519FromSeed(std::string(32, fill));
  return {k->PrivateKey, k->PublicKey, "sha256:" + HexEncode(base::crypto::Sha256(k->PublicKey))};
}

class RegistrationIdentityTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  std::string dir_ = tmp_.Join("state");
  std::string path_ = dir_ + "/relay_registration_identity.json";
  Store store_{path_};
};

TEST_F(RegistrationIdentityTest, FirstUseWritesTheFileLaterCallsReturn) {
  EXPECT_TRUE(base::Is(store_.Load().error(), base::ErrNotExist));
  EXPECT_NE(::access(dir_.c_str(), F_OK), 0);  // Load creates nothing

  base::Result<Identity> first = store_.LoadOrCreate();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string priv = HexEncode(first->PrivateKey.view());
  const std::string pub = HexEncode(first->PublicKey);
  EXPECT_EQ(priv.size(), 128u);
  EXPECT_EQ(priv.substr(64), pub);
  EXPECT_EQ(first->Fingerprint, "sha256:" + HexEncode(base::crypto::Sha256(first->PublicKey)));
  EXPECT_EQ(base::crypto::Ed25519FromSeed(first->PrivateKey.view().substr(0, 32))->PublicKey, first->PublicKey);
  EXPECT_EQ(ReadFile(path_), FileText("corvanta.relay.registration.v1", "Ed25519", priv, pub, first->Fingerprint));
  // The key signs as it should.
  base::Result<std::string> sig = base::crypto::Ed25519Sign(first->PrivateKey.view(), "m");
  EXPECT_TRUE(base::crypto::Ed25519Verify(first->PublicKey, "m", *sig));

  base::Result<Identity> second = store_.LoadOrCreate();
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->PrivateKey == first->PrivateKey);
  EXPECT_EQ(second->PublicKey, first->PublicKey);
  EXPECT_EQ(second->Fingerprint, first->Fingerprint);
}

TEST_F(RegistrationIdentityTest, ContentRules) {
  const Keys a = KeysOf('\x01');
  const Keys b = KeysOf('\x02');
  const std::string pa = HexEncode(a.priv), qa = HexEncode(a.pub);
  const std::string v = "corvanta.relay.registration.v1";
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // "" loads identity a
  };
  const std::vector<Case> cases = {
      {"upper case keys", FileText(v, "Ed25519", Upper(pa), Upper(qa), a.fp), ""},
      {"upper case fingerprint", FileText(v, "Ed25519", pa, qa, Upper(a.fp)),
       "fingerprint does not match public key"},
      {"upper case digest", FileText(v, "Ed25519", pa, qa, "sha256:" + Upper(a.fp.substr(7))),
       "fingerprint does not match public key"},
      {"other prefix", FileText(v, "Ed25519", pa, qa, "sha512:" + a.fp.substr(7)),
       "fingerprint does not match public key"},
      {"algorithm case", FileText(v, "ed25519", pa, qa, a.fp), "algorithm \"ed25519\""},
      {"other algorithm", FileText(v, "X25519", pa, qa, a.fp), "algorithm \"X25519\""},
      {"version", FileText("corvanta.e2e.v1", "Ed25519", pa, qa, a.fp), "version \"corvanta.e2e.v1\""},
      {"seed only", FileText(v, "Ed25519", pa.substr(0, 64), qa, a.fp), "private_key length 32"},
      {"short public key", FileText(v, "Ed25519", pa, qa.substr(2), a.fp), "public_key length 31"},
      {"private key hex", FileText(v, "Ed25519", "0G" + pa.substr(2), qa, a.fp),
       "private_key hex: encoding/hex: invalid byte: U+0047 'G'"},
      // The stored public half is b's although public_key matches a's seed.
      {"foreign public half", FileText(v, "Ed25519", pa.substr(0, 64) + HexEncode(b.pub), qa, a.fp),
       "private key does not match seed-derived key"},
      {"foreign public key", FileText(v, "Ed25519", pa, HexEncode(b.pub), b.fp),
       "public key does not match private key"},
      {"array", "[1]", "decode: json: cannot unmarshal array into object"},
  };
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, c.content);
    base::Result<Identity> loaded = store_.Load();
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
      EXPECT_EQ(loaded->PrivateKey.view(), a.priv);
      EXPECT_EQ(loaded->PublicKey, a.pub);
      EXPECT_EQ(loaded->Fingerprint, a.fp);
    } else {
      EXPECT_EQ(loaded.error().Message(), "registration identity corrupt: " + c.error);
      EXPECT_TRUE(base::Is(loaded.error(), ErrCorrupt));
      // First use neither repairs nor replaces a bad file.
      EXPECT_EQ(store_.LoadOrCreate().error().Message(), loaded.error().Message());
    }
    EXPECT_EQ(ReadFile(path_), c.content);
  }
}

TEST_F(RegistrationIdentityTest, ParentModeIsItsOwnPermissionError) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  base::Result<Identity> got = store_.LoadOrCreate();
  EXPECT_EQ(got.error().Message(), "registration identity permissions invalid: " + dir_ + " mode 755");
  EXPECT_TRUE(base::Is(got.error(), ErrParentPermission));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_NE(::access(path_.c_str(), F_OK), 0);
}

TEST_F(RegistrationIdentityTest, ConcurrentFirstUsesAgreeAcrossThreadsAndProcesses) {
  const std::vector<std::string> got = identitystore::testing::RaceFirstUse(path_, FirstUse, 4, 4);
  ASSERT_EQ(got.size(), 8u);
  const std::string on_disk = store_.Load()->Fingerprint;
  for (const std::string& fp : got) EXPECT_EQ(fp, on_disk);
}

TEST(RegistrationIdentityPathTest, DefaultPathLiesBesideTheE2EIdentity) {
  identitystore::testing::ScopedEnv env;
  env.Set("HOME", "/home/u");
  EXPECT_EQ(DefaultIdentityPath(), "/home/u/.config/corvanta-server-v2/relay_registration_identity.json");
  env.Set("HOME", nullptr);
  env.Set("TMPDIR", "/t");
  EXPECT_EQ(DefaultIdentityPath(), "/t/corvanta-server-v2/relay_registration_identity.json");
}

TEST(RegistrationIdentityGenerateTest, RandomFailureIsReported) {
  struct Broken : base::crypto::RandomSource {
    base::Error Fill(void*, size_t) override { return base::New("entropy gone"); }
  } broken;
  EXPECT_EQ(Generate(broken).error().Message(), "generate ed25519: entropy gone");
}

}  // namespace
}  // namespace corvanta::relayagent::registrationidentity
