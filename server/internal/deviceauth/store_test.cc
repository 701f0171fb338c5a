#include "server/internal/deviceauth/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/format/format.h"
#include "server/internal/config/config.h"
#include "server/internal/deviceauth/deviceauth.h"
#include "server/internal/deviceauth/testdevice.h"
#include "testing/tempdir.h"
#include "testing/sourcedir.h"

namespace corvanta::deviceauth {
namespace {

using namespace detail;

const std::string kTestdata = ::corvanta::testing::SourceDir() + "/server/internal/deviceauth/testdata/";
// The fingerprint the fixture files are bound to.
const std::string kFixtureFingerprint = "5eb61b7397e30e1e8a3774f2a0d2d573661319562b9ec9f07ee0fa01713a6b83";
const std::string kPhoneOne = "pMxOeopzWAkNJEJLNQ-oI8fa9fOCqAzGT49FVYRXnzk";
const std::string kTablet = "b0hf20hzxlCkR-fG0PaAUVlZm9cCx9_URE5JdCtoW6s";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class StoreTest : public ::testing::Test {
 protected:
  std::string Fixture(const std::string& name) {
    WriteFile(path_, ReadFile(kTestdata + name));
    return path_;
  }
  // A valid version 8 store with one device, as text, after `edit`.
  std::string Current(const std::function<void(snapshot&)>& edit = nullptr) {
    snapshot s = emptySnapshot(kFixtureFingerprint);
    (*s.Devices)[phone_.device_id()] = deviceRecord{phone_.public_key(), "Phone", base::Time::Unix(1700000000),
                                                    std::nullopt, "pairing", std::nullopt};
    if (edit) edit(s);
    return *encodeSnapshot(s);
  }

  corvanta::testing::TempDir dir_;
  std::string path_ = dir_.Join("pairing_auth.json");
  testing::TestDevice phone_;
};

TEST_F(StoreTest, OlderVersionsOpenConvertAndAreWrittenBackCurrent) {
  for (int version : {1, 3, 4, 5, 6, 7}) {
    SCOPED_TRACE(version);
    Fixture("store_v" + std::to_string(version) + ".json");
    base::Result<fileStore> store = openFileStore(path_, kFixtureFingerprint);
    ASSERT_TRUE(store.ok()) << store.error().Message();
    // Written back at once: the current reader takes it.
    base::Result<readResult> r = readSnapshot(path_, kFixtureFingerprint, true);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const snapshot& s = r->content;
    EXPECT_EQ(s.PairingCodes->size(), 1u);
    if (version == 1) {
      EXPECT_TRUE(s.Devices->empty());
      continue;
    }
    ASSERT_EQ(s.Devices->size(), 2u);
    const deviceRecord& one = s.Devices->at(kPhoneOne);
    const deviceRecord& tablet = s.Devices->at(kTablet);
    EXPECT_EQ(one.Label, "Phone One");
    EXPECT_EQ(one.LastSeenAt->FormatRFC3339Nano(), "2025-03-02T11:30:00.5Z");
    EXPECT_FALSE(tablet.LastSeenAt);
    EXPECT_EQ(tablet.Source, "migration");
    if (version < 5) {
      EXPECT_FALSE(one.Push || tablet.Push);
      EXPECT_EQ(s.Preferences, NotificationPreferences());
      continue;
    }
    EXPECT_FALSE(s.Preferences.Enabled);
    EXPECT_TRUE(s.Preferences.Fields.Summary);
    EXPECT_EQ(tablet.Push->Platform, "fcm");
    EXPECT_EQ(tablet.Push->APNsEnvironment, "");
    EXPECT_EQ(tablet.Push->APNsTopic, "");
    EXPECT_EQ(one.Push->APNsEnvironment, version == 7 ? "sandbox" : "production");
    EXPECT_EQ(one.Push->APNsTopic, version == 7 ? "org.example.phone" : config::kDefaultAPNsTopic);
  }
  // The exact written form.
  Fixture("store_v6.json");
  ASSERT_TRUE(openFileStore(path_, kFixtureFingerprint).ok());
  EXPECT_EQ(ReadFile(path_), ReadFile(kTestdata + "store_v6_upgraded.json"));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(testing::StoreTempFiles(dir_.path()).empty());
}

TEST_F(StoreTest, RefusedFilesNameTheirFault) {
  const std::string valid = Current();
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = valid;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string prefix = "deviceauth: store unavailable: ";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {replace("\"version\": 8", "\"version\": 0"), "deviceauth: unsupported store version: version 0"},
      {replace("\"version\": 8", "\"version\": 2"), "deviceauth: unsupported store version: version 2"},
      {replace("\"version\": 8", "\"version\": 9"), "deviceauth: unsupported store version: version 9"},
      {replace("\"source\"", "\"extra\": 1, \"source\""), "deviceauth: corrupt store: decode: json: unknown field \"extra\""},
      {replace("\"session_ended\": true", "\"session_ended\": true, \"x\": null"),
       "deviceauth: corrupt store: decode: json: unknown field \"x\""},
      {valid + "{}", "deviceauth: corrupt store: decode: trailing JSON value"},
      {valid + "}", "deviceauth: corrupt store: decode: invalid character '}' looking for beginning of value"},
      {valid.substr(0, 40), "deviceauth: corrupt store: decode: unexpected EOF"},
      {replace("\"pairing_codes\": {}", "\"pairing_codes\": null"), "deviceauth: corrupt store: null record map"},
      {replace("corvanta.notification-preferences.v1", "corvanta.notification-preferences.v2"),
       "deviceauth: corrupt store: null record map"},
      {replace("\"label\": \"Phone\"", "\"label\": \" Phone\""), "deviceauth: corrupt store: invalid device record"},
      {replace("\"issued_at\": \"2023-11-14T22:13:20Z\"",
               "\"issued_at\": \"2023-11-14T22:13:20Z\", \"last_seen_at\": \"2023-11-14T22:13:19Z\""),
       "deviceauth: corrupt store: invalid device record"},
      {replace("\"server_fingerprint\": \"5", "\"server_fingerprint\": \"6"),
       "deviceauth: server fingerprint mismatch: stored 6" + kFixtureFingerprint.substr(1) + " expected " +
           kFixtureFingerprint},
  };
  for (const Case& c : cases) {
    WriteFile(path_, c.text);
    base::Result<readResult> r = readSnapshot(path_, kFixtureFingerprint, true);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Opening reads the version first, as a whole document, and leaves a
  // refused file as it was.
  for (const Case& c : {cases[1], cases[3], cases[5]}) {
    WriteFile(path_, c.text);
    base::Result<fileStore> store = openFileStore(path_, kFixtureFingerprint);
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().Message().rfind(prefix + "deviceauth: ", 0), 0u) << store.error().Message();
    EXPECT_EQ(ReadFile(path_), c.text);
  }

  // A link is refused even when it leads to a valid store.
  WriteFile(dir_.Join("real.json"), valid);
  ::unlink(path_.c_str());
  ASSERT_EQ(::symlink(dir_.Join("real.json").c_str(), path_.c_str()), 0);
  EXPECT_EQ(openFileStore(path_, kFixtureFingerprint).error().Message(),
            "deviceauth: store unavailable: deviceauth: corrupt store: store is not a regular file");
}

TEST_F(StoreTest, ValidationChecksKeysAndTokens) {
  testing::TestDevice other;
  WriteFile(path_, Current());
  snapshot base = readSnapshot(path_, kFixtureFingerprint, true)->content;
  (*base.Devices)[other.device_id()] =
      deviceRecord{other.public_key(), "Other", base::Time::Unix(1700000000), std::nullopt, "pairing", std::nullopt};
  ASSERT_FALSE(validateSnapshot(kFixtureFingerprint, true, base));

  auto with_push = [&](std::string platform_a, std::string platform_b) {
    snapshot t = base;
    const base::Time at = base::Time::Unix(1700000001);
    auto reg = [&](const std::string& platform) {
      return PushRegistration{platform, PushToken("0a1b"), at, platform == "apns" ? "production" : "",
                              platform == "apns" ? "org.example.app" : "", ""};
    };
    (*t.Devices)[phone_.device_id()].Push = reg(platform_a);
    (*t.Devices)[other.device_id()].Push = reg(platform_b);
    return validateSnapshot(kFixtureFingerprint, true, t);
  };
  EXPECT_EQ(with_push("apns", "apns").Message(), "deviceauth: corrupt store: duplicate push token");
  EXPECT_FALSE(with_push("apns", "fcm"));

  // A record under another device's id.
  snapshot swapped = base;
  (*swapped.Devices)[phone_.device_id()].PublicKey = other.public_key();
  EXPECT_EQ(validateSnapshot(kFixtureFingerprint, true, swapped).Message(),
            "deviceauth: corrupt store: invalid device record");
  snapshot bad_code = base;
  (*bad_code.PairingCodes)[std::string(64, 'A')] = {base::Time::Unix(1)};
  EXPECT_EQ(validateSnapshot(kFixtureFingerprint, true, bad_code).Message(),
            "deviceauth: corrupt store: invalid pairing code record");
}

TEST_F(StoreTest, StateDirectoryMustBeOwnerOnly) {
  const std::string state = dir_.Join("state");
  ::umask(022);
  ASSERT_FALSE(ensureStateDir(state + "/inner"));
  struct stat st {};
  ASSERT_EQ(::stat((state + "/inner").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
  EXPECT_EQ(ensureStateDir(state).Message(),
            "deviceauth: state directory permissions must be 0700: " + state + " mode 755");
  struct stat after {};
  ASSERT_EQ(::stat(state.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0755u) << "the mode is not repaired";
  EXPECT_EQ(openFileStore(state + "/pairing_auth.json", kFixtureFingerprint).error().Message(),
            "deviceauth: store unavailable: deviceauth: state directory permissions must be 0700: " + state +
                " mode 755");
  WriteFile(dir_.Join("file"), "");
  EXPECT_EQ(ensureStateDir(dir_.Join("file")).Message(), "state parent is not a directory: " + dir_.Join("file"));
}

TEST_F(StoreTest, FailedReplacementsLeaveNoTemporaryFile) {
  ASSERT_TRUE(openFileStore(path_, kFixtureFingerprint).ok());
  const std::string before = ReadFile(path_);
  const std::string other_fingerprint(64, 'b');

  // Before the rename: the old file stays.
  write_options_hook = [](base::fs::WriteOptions& o) {
    o.check = [](const std::string&) { return base::New("disk full"); };
  };
  base::Error err = ResetForRotation(path_, other_fingerprint);
  write_options_hook = nullptr;
  EXPECT_EQ(err.Message(), "deviceauth: store unavailable: write store temp: disk full");
  EXPECT_FALSE(IsCommitted(err));
  EXPECT_EQ(ReadFile(path_), before);
  EXPECT_TRUE(testing::StoreTempFiles(dir_.path()).empty());

  // After the rename: the new content is in place, durability unknown.
  write_options_hook = [](base::fs::WriteOptions& o) {
    o.sync_dir = [](const std::string&) { return base::New("input/output error"); };
  };
  err = ResetForRotation(path_, other_fingerprint);
  write_options_hook = nullptr;
  EXPECT_EQ(err.Message(),
            "deviceauth: store unavailable: deviceauth: committed but durability unknown: sync store directory: "
            "input/output error");
  EXPECT_TRUE(IsCommitted(err));
  EXPECT_FALSE(IgnoreUnsynced(err));
  EXPECT_FALSE(InspectSnapshot(path_, other_fingerprint));
  EXPECT_TRUE(testing::StoreTempFiles(dir_.path()).empty());

  // The rename itself.
  const std::string blocked = dir_.Join("blocked.json");
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  WriteFile(blocked + "/keep", "");
  err = ResetForRotation(blocked, other_fingerprint);
  EXPECT_EQ(err.Message().rfind("deviceauth: store unavailable: replace store: rename ", 0), 0u) << err.Message();
  EXPECT_TRUE(testing::StoreTempFiles(dir_.path()).empty());

  EXPECT_TRUE(base::Is(InspectSnapshot(dir_.Join("absent.json"), other_fingerprint), base::ErrNotExist));
  EXPECT_TRUE(base::Is(InspectSnapshot(path_, kFixtureFingerprint), ErrServerFingerprintMismatch));
}

TEST_F(StoreTest, ReadOnlyCountNeedsNoLockAndWritesNothing) {
  EXPECT_EQ(*CountDevicesReadOnly(path_), 0u);
  Fixture("store_v3.json");
  EXPECT_EQ(*CountDevicesReadOnly(path_), 2u);
  EXPECT_EQ(ReadFile(path_), ReadFile(kTestdata + "store_v3.json"));
  WriteFile(path_, "{");
  EXPECT_TRUE(base::Is(CountDevicesReadOnly(path_).error(), ErrStoreUnavailable));
}

}  // namespace
}  // namespace corvanta::deviceauth
