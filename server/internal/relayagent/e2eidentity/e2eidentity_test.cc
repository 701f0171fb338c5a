#include "server/internal/relayagent/e2eidentity/e2eidentity.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/encoding/encoding.h"
#include "server/internal/e2eproto/e2eproto.h"
#include "server/internal/relayagent/identitystore/testhelpers.h"
#include "testing/tempdir.h"

namespace corvanta::relayagent::e2eidentity {
namespace {

using base::encoding::HexEncode;

std::string FirstUse(const std::string& path) {
  base::Result<Identity> id = Store{path}.LoadOrCreate();
  return id ? HexEncode(id->Fingerprint) : "";
}
[[maybe_unused]] const bool kFirstUseChild = identitystore::testing::RegisterFirstUseChild(FirstUse);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An identity computed here from a fixed private key, independently of the package.
struct Keys {
  std::string priv, pub, fp;
};
Keys KeysOf(char fill) {
  Keys k;
  k.priv = std::string(32, fill);
  k.pub = *base::crypto::X25519PublicKey(k.priv);
  k.fp = e2eproto::ServerFingerprint(k.pub);
  return k;
}

std::string FileText(const std::string& version, const std::string& algorithm, const std::string& priv,
                     const std::string& pub, const std::string& fp) {
  return R"({"version":")" + version + R"(","algorithm":")" + algorithm + R"(","private_key":")" + priv +
         R"(","public_key":")" + pub + R"(","fingerprint":")" + fp + "\"}\n";
}

std::string FileOf(const Keys& k) {
  return FileText("corvanta.e2e.v1", "X25519", HexEncode(k.priv), HexEncode(k.pub), HexEncode(k.fp));
}

class E2EIdentityTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  std::string dir_ = tmp_.Join("state");
  std::string path_ = dir_ + "/e2e_identity.json";
  Store store_ = NewStore(path_);
};

TEST_F(E2EIdentityTest, FirstUseCreatesAPrivateFileThatLaterCallsReturn) {
  for (mode_t mask : {mode_t{077}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    const std::string dir = tmp_.Join("m" + std::to_string(mask)) + "/corvanta-server-v2";
    Store store = NewStore(dir + "/e2e_identity.json");
    const mode_t old = ::umask(mask);
    base::Result<Identity> first = store.LoadOrCreate();
    ::umask(old);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    EXPECT_EQ(ModeOf(dir), 0700u);
    EXPECT_EQ(ModeOf(store.Path), 0600u);
    EXPECT_EQ(*base::crypto::X25519PublicKey(first->PrivateKey.view()), first->PublicKey);
    EXPECT_EQ(e2eproto::ServerFingerprint(first->PublicKey), first->Fingerprint);
    EXPECT_EQ(ReadFile(store.Path), FileText("corvanta.e2e.v1", "X25519", HexEncode(first->PrivateKey.view()),
                                             HexEncode(first->PublicKey), HexEncode(first->Fingerprint)));

    base::Result<Identity> second = store.LoadOrCreate();
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(second->PrivateKey == first->PrivateKey);
    EXPECT_EQ(second->PublicKey, first->PublicKey);
    EXPECT_EQ(second->Fingerprint, first->Fingerprint);
  }
}

TEST_F(E2EIdentityTest, ContentRules) {
  const Keys a = KeysOf('\x11');
  const Keys b = KeysOf('\x22');
  const std::string pa = HexEncode(a.priv), qa = HexEncode(a.pub), fa = HexEncode(a.fp);
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // "" loads identity a
  };
  const std::vector<Case> cases = {
      {"upper case hex", FileText("corvanta.e2e.v1", "X25519", Upper(pa), Upper(qa), Upper(fa)), ""},
      {"algorithm case", FileText("corvanta.e2e.v1", "x25519", pa, qa, fa), "algorithm \"x25519\""},
      {"version", FileText("corvanta.e2e.v2", "X25519", pa, qa, fa), "version \"corvanta.e2e.v2\""},
      {"missing version", R"({"algorithm":"X25519"})", "version \"\""},
      {"short private key", FileText("corvanta.e2e.v1", "X25519", pa.substr(2), qa, fa), "private_key length 31"},
      {"private key hex", FileText("corvanta.e2e.v1", "X25519", "zz" + pa.substr(2), qa, fa),
       "private_key hex: encoding/hex: invalid byte: U+007A 'z'"},
      {"odd public key", FileText("corvanta.e2e.v1", "X25519", pa, qa + "0", fa),
       "public_key hex: encoding/hex: odd length hex string"},
      {"long fingerprint", FileText("corvanta.e2e.v1", "X25519", pa, qa, fa + "00"), "fingerprint length 33"},
      // b's public key with b's own fingerprint still does not belong to a's private key.
      {"foreign public key", FileText("corvanta.e2e.v1", "X25519", pa, HexEncode(b.pub), HexEncode(b.fp)),
       "public key does not match private key"},
      {"foreign fingerprint", FileText("corvanta.e2e.v1", "X25519", pa, qa, HexEncode(b.fp)),
       "fingerprint does not match public key"},
      {"array", "[]", "decode: json: cannot unmarshal array into object"},
      {"truncated", R"({"version":"corvanta.e2e.v1")", "decode: unexpected end of JSON input"},
  };
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, c.content);
    const ino_t inode = InodeOf(path_);
    base::Result<Identity> loaded = store_.Load();
    base::Result<Identity> created = store_.LoadOrCreate();
    if (c.error.empty()) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
      EXPECT_EQ(loaded->PrivateKey.view(), a.priv);
      EXPECT_EQ(loaded->PublicKey, a.pub);
      EXPECT_EQ(loaded->Fingerprint, a.fp);
      EXPECT_TRUE(created.ok());
    } else {
      EXPECT_EQ(loaded.error().Message(), "e2e identity corrupt: " + c.error);
      EXPECT_TRUE(base::Is(loaded.error(), ErrCorrupt));
      EXPECT_EQ(created.error().Message(), loaded.error().Message());
    }
    // Neither call rewrites the file, valid or not.
    EXPECT_EQ(ReadFile(path_), c.content);
    EXPECT_EQ(InodeOf(path_), inode);
  }
}

TEST_F(E2EIdentityTest, ParentDirectoryRules) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // Without a file the lookup answers first.
  EXPECT_TRUE(base::Is(store_.Load().error(), base::ErrNotExist));
  base::Result<Identity> created = store_.LoadOrCreate();
  EXPECT_EQ(created.error().Message(), "e2e identity parent directory must be mode 0700: " + dir_ + " mode 755");
  EXPECT_TRUE(base::Is(created.error(), ErrParentPermission));
  EXPECT_EQ(ModeOf(dir_), 0755u);

  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  WriteFile(path_, FileOf(KeysOf('\x33')));
  ASSERT_EQ(::chmod(dir_.c_str(), 0750), 0);
  EXPECT_EQ(store_.Load().error().Message(), "e2e identity parent directory must be mode 0700: " + dir_ + " mode 750");
}

TEST_F(E2EIdentityTest, RotationSteps) {
  base::Result<Identity> original = store_.LoadOrCreate();
  ASSERT_TRUE(original.ok());
  const std::string journal = path_ + ".rotation";

  base::Result<std::optional<Identity>> none = store_.LoadPendingRotation();
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(store_.ClearRotationJournal());

  base::Result<Identity> next = store_.PrepareRotation();
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_NE(next->Fingerprint, original->Fingerprint);
  EXPECT_EQ(ModeOf(journal), 0600u);
  std::string inner = FileText("corvanta.e2e.v1", "X25519", HexEncode(next->PrivateKey.view()),
                               HexEncode(next->PublicKey), HexEncode(next->Fingerprint));
  inner.pop_back();  // the line feed ends the file, not the inner object
  EXPECT_EQ(ReadFile(journal), R"({"version":"corvanta.identity-rotation.v1","identity":)" + inner + "}\n");
  const ino_t journal_inode = InodeOf(journal);

  // Again: the same identity, the journal untouched.
  base::Result<Identity> again = store_.PrepareRotation();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->PrivateKey == next->PrivateKey);
  EXPECT_EQ(InodeOf(journal), journal_inode);
  base::Result<std::optional<Identity>> pending = store_.LoadPendingRotation();
  ASSERT_TRUE(pending.ok() && pending->has_value());
  EXPECT_EQ((*pending)->Fingerprint, next->Fingerprint);
  // The identity file still holds the old key until the commit.
  EXPECT_EQ(store_.Load()->Fingerprint, original->Fingerprint);

  const ino_t identity_inode = InodeOf(path_);
  ASSERT_FALSE(store_.CommitIdentity(*next));
  EXPECT_NE(InodeOf(path_), identity_inode);  // replaced by rename, never rewritten in place
  EXPECT_EQ(store_.LoadOrCreate()->Fingerprint, next->Fingerprint);

  ASSERT_FALSE(store_.ClearRotationJournal());
  EXPECT_FALSE(store_.LoadPendingRotation()->has_value());
  EXPECT_EQ(store_.Load()->Fingerprint, next->Fingerprint);
}

TEST_F(E2EIdentityTest, BadJournalsAreReportedAndKept) {
  ASSERT_TRUE(store_.LoadOrCreate().ok());
  const std::string journal = path_ + ".rotation";
  const Keys k = KeysOf('\x44');
  const std::string inner = FileOf(k).substr(0, FileOf(k).size() - 1);
  struct Case {
    std::string content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"version":"x","identity":)" + inner + "}", "e2e identity corrupt: rotation journal version \"x\""},
      {R"({"version":"corvanta.identity-rotation.v1","identity":{"version":"corvanta.e2e.v1"}})",
       "e2e identity corrupt: algorithm \"\""},
      {R"({"version":"corvanta.identity-rotation.v1"})", "e2e identity corrupt: version \"\""},
      {R"({"version":"corvanta.identity-rotation.v1","identity":"text"})",
       "e2e identity corrupt: decode: json: cannot unmarshal string into object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(journal, c.content);
    base::Result<std::optional<Identity>> pending = store_.LoadPendingRotation();
    EXPECT_EQ(pending.error().Message(), c.error);
    EXPECT_TRUE(base::Is(pending.error(), ErrCorrupt));
    EXPECT_EQ(store_.PrepareRotation().error().Message(), c.error);
    EXPECT_EQ(ReadFile(journal), c.content);
  }
  const std::string upper_inner = FileText("corvanta.e2e.v1", "X25519", Upper(HexEncode(k.priv)),
                                           Upper(HexEncode(k.pub)), Upper(HexEncode(k.fp)));
  WriteFile(journal, R"({"VERSION":"corvanta.identity-rotation.v1","Identity":)" + upper_inner + "}");
  base::Result<std::optional<Identity>> lenient = store_.LoadPendingRotation();
  ASSERT_TRUE(lenient.ok()) << lenient.error().Message();
  EXPECT_EQ((*lenient)->Fingerprint, k.fp);
}

TEST_F(E2EIdentityTest, ConcurrentFirstUsesAgreeAcrossThreadsAndProcesses) {
  const std::vector<std::string> got = identitystore::testing::RaceFirstUse(path_, FirstUse, 4, 4);
  ASSERT_EQ(got.size(), 8u);
  const std::string on_disk = HexEncode(store_.Load()->Fingerprint);
  for (const std::string& fp : got) EXPECT_EQ(fp, on_disk);
  // Only the published file remains: no temporary file of the losers.
  DIR* d = ::opendir(dir_.c_str());
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  EXPECT_EQ(names, std::vector<std::string>{"e2e_identity.json"});
}

TEST(E2EIdentityPathTest, DefaultPathWithoutHome) {
  identitystore::testing::ScopedEnv env;
  env.Set("HOME", "/home/u");
  EXPECT_EQ(DefaultIdentityPath(), "/home/u/.config/corvanta-server-v2/e2e_identity.json");
  EXPECT_EQ(NewStore("").Path, DefaultIdentityPath());
  EXPECT_EQ(NewStore("/x/id.json").Path, "/x/id.json");
  env.Set("HOME", nullptr);
  env.Set("TMPDIR", "/t");
  EXPECT_EQ(DefaultIdentityPath(), "/t/corvanta-server-v2/e2e_identity.json");
  env.Set("TMPDIR", "");
  EXPECT_EQ(DefaultIdentityPath(), "/tmp/corvanta-server-v2/e2e_identity.json");
}

TEST(E2EIdentityGenerateTest, RandomFailureIsReported) {
  struct Broken : base::crypto::RandomSource {
    base::Error Fill(void*, size_t) override { return base::New("entropy gone"); }
  } broken;
  base::Result<Identity> id = Generate(broken);
  EXPECT_EQ(id.error().Message(), "generate x25519: entropy gone");
}

}  // namespace
}  // namespace corvanta::relayagent::e2eidentity
