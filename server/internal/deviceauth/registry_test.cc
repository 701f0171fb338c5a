#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64/base64.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "server/internal/deviceauth/deviceauth.h"
#include "server/internal/deviceauth/testdevice.h"
#include "testing/tempdir.h"

namespace corvanta::deviceauth {
namespace {

const std::string kRegistryFingerprint(64, 'a');
const std::string kRegistryBinding(32, '\x07');

// Counts up from a seed, so that every code differs and tests can fail it.
class ScriptedRandom : public base::crypto::RandomSource {
 public:
  base::Error Fill(void* out, size_t n) override {
    if (fail) return base::New("entropy exhausted");
    auto* p = static_cast<unsigned char*>(out);
    for (size_t i = 0; i < n; ++i) p[i] = next++;
    return {};
  }
  unsigned char next = 1;
  bool fail = false;
};

// Whether a change signal is pending; consumes it.
bool Pending(const ChangeSignal& ch) { return ch.TryRecv().has_value(); }

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = Manager::New(path_, kRegistryFingerprint, &clock_, &random_, base::Duration());
    ASSERT_TRUE(m.ok()) << m.error().Message();
    m_ = *m;
  }
  void TearDown() override { detail::write_options_hook = nullptr; }

  std::string Code() {
    auto [code, expires, err] = m_->IssuePairingCode(ctx_);
    EXPECT_FALSE(IgnoreUnsynced(err)) << err.Message();
    return code;
  }
  DeviceCredential PairDevice(const testing::TestDevice& d, std::string_view label = "Phone") {
    auto [cred, err] = m_->Pair(ctx_, d.public_key(), Code(), label);
    EXPECT_FALSE(err) << err.Message();
    return cred;
  }
  base::Error Auth(const testing::TestDevice& d, std::string_view request_id = "req") {
    return m_->Authenticate(ctx_, d.device_id(), d.Sign(kRegistryBinding, request_id), request_id, kRegistryBinding).second;
  }
  // The store file's inode: every write replaces the file.
  ino_t Inode() const {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return st.st_ino;
  }
  PushRegistration Apns(std::string token, std::string topic = "org.example.app") const {
    return {"apns", PushToken(std::move(token)), clock_.Now().UTC(), "production", std::move(topic), ""};
  }

  corvanta::testing::TempDir dir_;
  std::string path_ = dir_.Join("state/pairing_auth.json");
  base::FakeClock clock_{base::Time::Unix(1750000000)};
  ScriptedRandom random_;
  base::Context ctx_ = base::Background();
  std::shared_ptr<Manager> m_;
};

TEST_F(RegistryTest, PairsAuthenticatesRenamesAndRevokes) {
  testing::TestDevice phone, tablet;
  const std::string code = Code();
  EXPECT_TRUE(*m_->PairingCodePending(ctx_, code));
  auto [cred, err] = m_->Pair(ctx_, phone.public_key(), code, "  Phone  ");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(cred, (DeviceCredential{phone.device_id(), detail::digestHex(phone.der()), kRegistryFingerprint}));
  EXPECT_FALSE(*m_->PairingCodePending(ctx_, code));
  EXPECT_TRUE(Pending(m_->DevicesChanged()));
  EXPECT_FALSE(Pending(m_->NotificationChanged()));
  PairDevice(tablet, "Tablet");

  auto [auth_cred, auth_err] =
      m_->Authenticate(ctx_, phone.device_id(), phone.Sign(kRegistryBinding, "r1"), "r1", kRegistryBinding);
  ASSERT_FALSE(auth_err) << auth_err.Message();
  EXPECT_EQ(auth_cred, cred);
  // Another device's proof, an unknown device and a wrong signature look alike.
  testing::TestDevice stranger;
  EXPECT_EQ(Auth(stranger), ErrInvalidDeviceProof);
  EXPECT_EQ(m_->Authenticate(ctx_, phone.device_id(), tablet.Sign(kRegistryBinding, "r"), "r", kRegistryBinding).second,
            ErrInvalidDeviceProof);

  EXPECT_FALSE(m_->Revalidate(ctx_, phone.device_id(), cred.PublicKeyDigest, kRegistryFingerprint));
  EXPECT_EQ(m_->Revalidate(ctx_, phone.device_id(), cred.PublicKeyDigest, std::string(64, 'b')),
            ErrInvalidDeviceProof);
  EXPECT_EQ(m_->Revalidate(ctx_, phone.device_id(), detail::digestHex(tablet.der()), kRegistryFingerprint),
            ErrInvalidDeviceProof);

  EXPECT_FALSE(m_->Rename(ctx_, phone.device_id(), "  My phone "));
  EXPECT_EQ(m_->Rename(ctx_, phone.device_id(), " \t "), ErrInvalidDeviceLabel);
  EXPECT_EQ(m_->Rename(ctx_, stranger.device_id(), "x"), ErrDeviceNotFound);
  EXPECT_EQ(m_->Rename(ctx_, "nope", "x"), ErrInvalidDeviceID);
  std::vector<Device> list = *m_->List(ctx_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_LT(list[0].DeviceID, list[1].DeviceID);
  const Device& mine = list[0].DeviceID == phone.device_id() ? list[0] : list[1];
  EXPECT_EQ(mine.Label, "My phone");
  EXPECT_EQ(mine.Source, "pairing");
  EXPECT_TRUE(mine.IssuedAt.Equal(clock_.Now()));

  std::vector<std::string> raw = *m_->RelayDeviceIDs(ctx_);
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_LT(raw[0], raw[1]);
  EXPECT_EQ(base::base64::RawURLEncoding.Encode(raw[0]).size(), 43u);

  Pending(m_->DevicesChanged());
  EXPECT_FALSE(m_->Revoke(ctx_, phone.device_id()));
  EXPECT_TRUE(Pending(m_->DevicesChanged()));
  EXPECT_EQ(m_->Revoke(ctx_, phone.device_id()), ErrDeviceNotFound);
  EXPECT_FALSE(Pending(m_->DevicesChanged()));
  EXPECT_EQ(Auth(phone), ErrInvalidDeviceProof);
  EXPECT_EQ(m_->List(ctx_)->size(), 1u);

  // A cancelled context stops every operation before it starts.
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_EQ(m_->List(cancelled).error(), base::ErrCanceled);
  EXPECT_EQ(m_->Pair(cancelled, phone.public_key(), Code(), "x").second, base::ErrCanceled);
}

TEST_F(RegistryTest, PairingCodesExpireAndPairOnce) {
  testing::TestDevice phone, other;
  const std::string code = Code();
  clock_.Advance(kDefaultCodeTTL - base::Nanosecond);
  EXPECT_TRUE(*m_->PairingCodePending(ctx_, code));
  clock_.Advance(base::Nanosecond);
  EXPECT_FALSE(*m_->PairingCodePending(ctx_, code));
  EXPECT_EQ(m_->Pair(ctx_, phone.public_key(), code, "Phone").second, ErrPairingCodeExpired);
  EXPECT_EQ(m_->Pair(ctx_, phone.public_key(), code, "Phone").second, ErrInvalidPairingCode);
  EXPECT_FALSE(Pending(m_->DevicesChanged()));

  const std::string fresh = Code();
  ASSERT_FALSE(m_->Pair(ctx_, phone.public_key(), fresh, "Phone").second);
  EXPECT_EQ(m_->Pair(ctx_, other.public_key(), fresh, "Other").second, ErrInvalidPairingCode) << "already used";
  EXPECT_EQ(m_->PairingCodePending(ctx_, "short").error(), ErrInvalidPairingCode);
  EXPECT_EQ(m_->Pair(ctx_, "not a key", fresh, "x").second, ErrInvalidDevicePublicKey);
  EXPECT_EQ(m_->Pair(ctx_, other.public_key(), fresh, std::string(257, 'x')).second, ErrInvalidDeviceLabel);

  // A revocation of an unknown device still sweeps expired codes.
  const std::string stale = Code();
  clock_.Advance(kDefaultCodeTTL);
  const ino_t before = Inode();
  EXPECT_EQ(m_->Revoke(ctx_, other.device_id()), ErrDeviceNotFound);
  EXPECT_NE(Inode(), before);
  EXPECT_FALSE(*m_->PairingCodePending(ctx_, stale));

  random_.fail = true;
  auto [none, zero, err] = m_->IssuePairingCode(ctx_);
  EXPECT_EQ(err.Message(), "generate credential: entropy exhausted");
  EXPECT_TRUE(none.empty());
}

TEST_F(RegistryTest, LastSeenIsWrittenAtMostEveryFiveMinutes) {
  testing::TestDevice phone;
  PairDevice(phone);
  const ino_t paired = Inode();
  ASSERT_FALSE(Auth(phone));
  const ino_t first = Inode();
  EXPECT_NE(first, paired);
  clock_.Advance(4 * base::Minute);
  ASSERT_FALSE(Auth(phone));
  EXPECT_EQ(Inode(), first);
  clock_.Advance(base::Minute);
  ASSERT_FALSE(Auth(phone));
  EXPECT_NE(Inode(), first);
  EXPECT_TRUE(m_->List(ctx_)->at(0).LastSeenAt.Equal(clock_.Now()));

  // A clock behind the pairing time records the pairing time.
  testing::TestDevice late;
  PairDevice(late);
  const base::Time issued = clock_.Now().UTC();
  clock_.Set(issued.Add(-base::Hour));
  ASSERT_FALSE(Auth(late));
  const std::vector<Device> devices = *m_->List(ctx_);
  for (const Device& d : devices) {
    if (d.DeviceID == late.device_id()) {
      EXPECT_TRUE(d.LastSeenAt.Equal(issued));
    }
  }
}

TEST_F(RegistryTest, MalformedProofInputFailsBeforeTheStoreIsRead) {
  testing::TestDevice phone;
  PairDevice(phone);
  // With the directory unusable, only checks made before the store is read
  // can answer with the proof error.
  ASSERT_EQ(::chmod(dir_.Join("state").c_str(), 0755), 0);
  const std::string longest(65536, 'r');
  struct Case {
    std::string proof, request_id, binding;
  } cases[] = {
      {phone.Sign(kRegistryBinding, longest), longest, kRegistryBinding},
      {phone.Sign(kRegistryBinding, "r"), "", kRegistryBinding},
      {phone.Sign(kRegistryBinding.substr(1), "r"), "r", kRegistryBinding.substr(1)},
      {base::base64::RawURLEncoding.Encode(std::string(81, 'x')), "r", kRegistryBinding},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m_->Authenticate(ctx_, phone.device_id(), c.proof, c.request_id, c.binding).second,
              ErrInvalidDeviceProof);
  }
  EXPECT_TRUE(base::Is(Auth(phone), ErrStoreUnavailable));
  EXPECT_TRUE(base::Is(m_->List(ctx_).error(), ErrStateDirPermissions));
}

TEST_F(RegistryTest, SignalsCoalesceAndFollowPushRegistrations) {
  testing::TestDevice phone;
  for (int i = 0; i < 10; ++i) PairDevice(phone);
  EXPECT_TRUE(Pending(m_->DevicesChanged()));
  EXPECT_FALSE(Pending(m_->DevicesChanged()));
  EXPECT_FALSE(Pending(m_->NotificationChanged())) << "no registration was dropped";

  ASSERT_FALSE(m_->UpsertPush(ctx_, phone.device_id(), Apns("0a1b")));
  EXPECT_TRUE(Pending(m_->NotificationChanged()));
  // Pairing the same key again keeps one record, drops the registration and
  // says so.
  PairDevice(phone, "Renamed");
  EXPECT_TRUE(Pending(m_->NotificationChanged()));
  std::vector<Device> list = *m_->List(ctx_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Label, "Renamed");
  EXPECT_TRUE(list[0].LastSeenAt.IsZero());
  EXPECT_TRUE(m_->ListPush(ctx_)->empty());
}

TEST_F(RegistryTest, PushRegistrationsMoveAndChangeOnlyWhenDifferent) {
  testing::TestDevice a, b;
  PairDevice(a);
  PairDevice(b);
  EXPECT_TRUE(m_->ListPush(ctx_)->empty());
  ASSERT_FALSE(m_->UpsertPush(ctx_, a.device_id(), Apns("0a1b")));
  Pending(m_->NotificationChanged());

  // The same token on another device moves there, with one signal.
  ASSERT_FALSE(m_->UpsertPush(ctx_, b.device_id(), Apns("0a1b")));
  EXPECT_TRUE(Pending(m_->NotificationChanged()));
  std::vector<DevicePushRegistration> regs = *m_->ListPush(ctx_);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].DeviceID, b.device_id());

  // Exactly the same registration writes nothing; a newer one writes.
  const ino_t before = Inode();
  ASSERT_FALSE(m_->UpsertPush(ctx_, b.device_id(), Apns("0a1b")));
  EXPECT_EQ(Inode(), before);
  EXPECT_FALSE(Pending(m_->NotificationChanged()));
  clock_.Advance(base::Second);
  ASSERT_FALSE(m_->UpsertPush(ctx_, b.device_id(), Apns("0a1b")));
  EXPECT_TRUE(Pending(m_->NotificationChanged()));

  EXPECT_EQ(m_->UpsertPush(ctx_, "bad id", Apns("0a1b")), ErrInvalidNotificationSettings);
  EXPECT_EQ(m_->UpsertPush(ctx_, a.device_id(), Apns("0A1B")), ErrInvalidNotificationSettings);

  // Conditional removal compares platform, token, environment and topic only.
  EXPECT_FALSE(m_->RemovePushIfMatches(ctx_, b.device_id(), Apns("0a1b", "org.example.other")));
  EXPECT_EQ(m_->ListPush(ctx_)->size(), 1u);
  PushRegistration later = Apns("0a1b");
  later.Language = "de";
  later.UpdatedAt = later.UpdatedAt.Add(base::Hour);
  EXPECT_FALSE(m_->RemovePushIfMatches(ctx_, b.device_id(), later));
  EXPECT_TRUE(m_->ListPush(ctx_)->empty());
  EXPECT_TRUE(Pending(m_->NotificationChanged()));

  const ino_t idle = Inode();
  EXPECT_FALSE(m_->RemovePush(ctx_, a.device_id()));
  EXPECT_EQ(Inode(), idle);
  EXPECT_FALSE(Pending(m_->NotificationChanged()));
  EXPECT_EQ(m_->RemovePush(ctx_, "bad"), ErrInvalidDeviceID);

  NotificationPreferences prefs = *m_->NotificationPreferences(ctx_);
  EXPECT_EQ(prefs, NotificationPreferences());
  ASSERT_FALSE(m_->SetNotificationPreferences(ctx_, prefs));
  EXPECT_EQ(Inode(), idle);
  prefs.Fields.Project = true;
  ASSERT_FALSE(m_->SetNotificationPreferences(ctx_, prefs));
  EXPECT_TRUE(Pending(m_->NotificationChanged()));
  EXPECT_TRUE(m_->NotificationPreferences(ctx_)->Fields.Project);
  prefs.SchemaVersion = "other";
  EXPECT_EQ(m_->SetNotificationPreferences(ctx_, prefs), ErrInvalidNotificationSettings);
}

TEST_F(RegistryTest, AFailedDirectoryFlushStillCountsAsDone) {
  testing::TestDevice phone;
  const std::string code = Code();
  detail::write_options_hook = [](base::fs::WriteOptions& o) {
    o.sync_dir = [](const std::string&) { return base::New("input/output error"); };
  };
  auto [cred, err] = m_->Pair(ctx_, phone.public_key(), code, "Phone");
  EXPECT_EQ(cred.DeviceID, phone.device_id());
  EXPECT_TRUE(IsCommitted(err));
  EXPECT_NE(err.Message().find("deviceauth: committed but durability unknown: sync store directory: input/output error"),
            std::string::npos)
      << err.Message();
  EXPECT_FALSE(IgnoreUnsynced(err));
  EXPECT_TRUE(Pending(m_->DevicesChanged()));

  auto [auth_cred, auth_err] = m_->Authenticate(ctx_, phone.device_id(), phone.Sign(kRegistryBinding, "r"), "r", kRegistryBinding);
  EXPECT_TRUE(IsCommitted(auth_err));
  EXPECT_EQ(auth_cred, cred);

  // An expired code is deleted even when the flush fails, and the expiry is
  // what the caller hears.
  const std::string stale = Code();
  clock_.Advance(kDefaultCodeTTL);
  const base::Error expired = m_->Pair(ctx_, phone.public_key(), stale, "Phone").second;
  EXPECT_TRUE(base::Is(expired, ErrPairingCodeExpired));
  EXPECT_TRUE(IsCommitted(expired));
  EXPECT_EQ(IgnoreUnsynced(expired), expired);
  detail::write_options_hook = nullptr;
  EXPECT_EQ(m_->Pair(ctx_, phone.public_key(), stale, "Phone").second, ErrInvalidPairingCode);
  EXPECT_TRUE(testing::StoreTempFiles(dir_.Join("state")).empty());
}

}  // namespace
}  // namespace corvanta::deviceauth
