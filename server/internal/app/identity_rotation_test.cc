#include "server/internal/app/identity_rotation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/encoding/encoding.h"
#include "server/internal/app/state_dir.h"
#include "server/internal/deviceauth/deviceauth.h"
#include "server/internal/deviceauth/testdevice.h"
#include "testing/tempdir.h"

namespace corvanta::app {
namespace {

namespace e2eidentity = relayagent::e2eidentity;

class IdentityRotationTest : public ::testing::Test {
 protected:
  IdentityRotationTest() { cfg_.ConfigPath = dir_.Join("config.toml"); }

  e2eidentity::Store store() const { return e2eidentity::NewStore(E2EIdentityPath(cfg_)); }
  static std::string hex(const e2eidentity::Identity& id) { return base::encoding::HexEncode(id.Fingerprint); }

  // A pairing store bound to `id` with one paired device.
  void pairDeviceFor(const e2eidentity::Identity& id) {
    auto m = deviceauth::Manager::Open(pairingStorePath(cfg_), hex(id));
    ASSERT_TRUE(m.ok()) << m.error().Message();
    auto [code, expires, err] = (*m)->IssuePairingCode(base::Background());
    ASSERT_FALSE(err) << err.Message();
    deviceauth::testing::TestDevice phone;
    ASSERT_FALSE((*m)->Pair(base::Background(), phone.public_key(), code, "phone").second);
  }

  // The devices of a store bound to `id`; fails when it is bound elsewhere.
  base::Result<size_t> devicesFor(const e2eidentity::Identity& id) {
    if (base::Error err = deviceauth::InspectSnapshot(pairingStorePath(cfg_), hex(id))) return err;
    auto m = deviceauth::Manager::Open(pairingStorePath(cfg_), hex(id));
    if (!m) return m.error();
    auto devices = (*m)->List(base::Background());
    if (!devices) return devices.error();
    return devices->size();
  }

  corvanta::testing::TempDir dir_;
  RuntimeConfig cfg_;
};

TEST_F(IdentityRotationTest, RecoveryBringsEveryJournaledStateToTheJournalsIdentity) {
  enum class Bound { kOld, kNew, kMissing };
  struct Case {
    const char* name;
    bool journal;
    bool identity_new;
    Bound store;
  };
  const Case cases[] = {
      {"nothing started", false, false, Bound::kOld},
      {"journal written", true, false, Bound::kOld},
      {"store reset", true, false, Bound::kNew},
      {"identity committed", true, true, Bound::kNew},
      {"identity committed, store old", true, true, Bound::kOld},
      {"identity committed, store missing", true, true, Bound::kMissing},
      {"rotation finished", false, true, Bound::kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvanta::testing::TempDir dir;
    cfg_.ConfigPath = dir.Join("config.toml");
    auto old_id = store().LoadOrCreate();
    ASSERT_TRUE(old_id.ok()) << old_id.error().Message();
    auto new_id = store().PrepareRotation();
    ASSERT_TRUE(new_id.ok()) << new_id.error().Message();
    if (c.identity_new) {
      ASSERT_FALSE(store().CommitIdentity(*new_id));
    }
    if (c.store == Bound::kOld) pairDeviceFor(*old_id);
    if (c.store == Bound::kNew) {
      ASSERT_FALSE(deviceauth::ResetForRotation(pairingStorePath(cfg_), hex(*new_id)));
    }
    if (!c.journal) {
      ASSERT_FALSE(store().ClearRotationJournal());
    }

    ASSERT_FALSE(recoverIdentityRotation(cfg_));

    auto pending = store().LoadPendingRotation();
    ASSERT_TRUE(pending.ok()) << pending.error().Message();
    EXPECT_FALSE(pending->has_value());
    auto current = store().Load();
    ASSERT_TRUE(current.ok()) << current.error().Message();
    if (c.journal) {
      EXPECT_EQ(hex(*current), hex(*new_id));
      auto devices = devicesFor(*new_id);
      ASSERT_TRUE(devices.ok()) << devices.error().Message();
      EXPECT_EQ(*devices, 0u);
    } else {
      // Left exactly as found.
      const e2eidentity::Identity& expected = c.identity_new ? *new_id : *old_id;
      EXPECT_EQ(hex(*current), hex(expected));
      auto devices = devicesFor(expected);
      ASSERT_TRUE(devices.ok()) << devices.error().Message();
      EXPECT_EQ(*devices, c.store == Bound::kOld ? 1u : 0u);
    }
  }
}

TEST_F(IdentityRotationTest, RotatingTwiceGivesTwoFingerprintsAndNoDevices) {
  auto first_id = store().LoadOrCreate();
  ASSERT_TRUE(first_id.ok()) << first_id.error().Message();
  pairDeviceFor(*first_id);

  auto second = RotateServerIdentity(cfg_);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_NE(hex(*second), hex(*first_id));
  auto devices = devicesFor(*second);
  ASSERT_TRUE(devices.ok()) << devices.error().Message();
  EXPECT_EQ(*devices, 0u);

  pairDeviceFor(*second);
  auto third = RotateServerIdentity(cfg_);
  ASSERT_TRUE(third.ok()) << third.error().Message();
  EXPECT_NE(hex(*third), hex(*second));
  EXPECT_NE(hex(*third), hex(*first_id));
  devices = devicesFor(*third);
  ASSERT_TRUE(devices.ok()) << devices.error().Message();
  EXPECT_EQ(*devices, 0u);
  auto current = store().Load();
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(hex(*current), hex(*third));
}

TEST_F(IdentityRotationTest, ARotationAfterAnInterruptedOneReusesTheJournal) {
  ASSERT_TRUE(store().LoadOrCreate().ok());
  auto journaled = store().PrepareRotation();
  ASSERT_TRUE(journaled.ok());
  auto rotated = RotateServerIdentity(cfg_);
  ASSERT_TRUE(rotated.ok()) << rotated.error().Message();
  EXPECT_EQ(hex(*rotated), hex(*journaled));
}

TEST_F(IdentityRotationTest, ACorruptJournalStopsRecoveryAndIsKept) {
  ASSERT_TRUE(store().LoadOrCreate().ok());
  std::ofstream(store().RotationJournalPath()) << "{";
  EXPECT_TRUE(recoverIdentityRotation(cfg_));
  EXPECT_TRUE(std::filesystem::exists(store().RotationJournalPath()));
}

}  // namespace
}  // namespace corvanta::app
