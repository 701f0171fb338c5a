#include "server/internal/pairingauth/pairingauth.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include "base/clock/clock.h"
#include "base/encoding/encoding.h"
#include "base/process/process.h"
#include "server/internal/deviceauth/deviceauth.h"
#include "server/internal/deviceauth/testdevice.h"
#include "testing/tempdir.h"
#include "testing/sourcedir.h"

namespace corvanta::pairingauth {
namespace {

const std::string kFingerprint(64, 'e');
const std::string kBinding(32, '\x11');

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = deviceauth::Manager::New(dir_.Join("state/pairing_auth.json"), kFingerprint, &clock_, nullptr,
                                      base::Duration());
    ASSERT_TRUE(m.ok()) << m.error().Message();
    registry_ = *m;
    service_ = New(registry_);
  }
  void TearDown() override { deviceauth::detail::write_options_hook = nullptr; }

  std::string Code() { return std::get<0>(registry_->IssuePairingCode(ctx_)); }

  corvanta::testing::TempDir dir_;
  base::FakeClock clock_{base::Time::Unix(1750000000)};
  base::Context ctx_ = base::Background();
  std::shared_ptr<deviceauth::Manager> registry_;
  std::shared_ptr<Service> service_;
};

TEST_F(ServiceTest, AnIndependentPhonePairsAndProvesItsKey) {
  base::Result<std::string> node = base::process::LookPath("node");
  const char* ci = std::getenv("CI");
  if (!node && (ci == nullptr || *ci == '\0')) GTEST_SKIP() << "node is not installed";
  base::process::Options o;
  o.argv = {"node", ::corvanta::testing::SourceDir() + "/testing/devicepeer/phone.js",
            base::encoding::HexEncode(kBinding), "auth-7"};
  o.env = base::process::Env::Current();
  o.out = base::process::Stdio::Pipe();
  o.err = base::process::Stdio::Stdout();
  const base::process::Captured run = base::process::Capture(ctx_, o, base::Minute, 1 << 16);
  ASSERT_FALSE(run.error) << run.error.Message() << run.out;
  const nlohmann::json phone = nlohmann::json::parse(run.out);

  base::Result<std::string> id = service_->Pair(ctx_, phone["public_key"].get<std::string>(), Code(), "Node phone");
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, phone["device_id"].get<std::string>());
  EXPECT_EQ(registry_->List(ctx_)->at(0).DeviceID, *id);

  const auto& proofs = phone["proofs"];
  base::Result<DeviceAuthentication> auth =
      service_->AuthenticateDevice(ctx_, *id, proofs["good"].get<std::string>(), "auth-7", kBinding);
  ASSERT_TRUE(auth.ok()) << auth.error().Message();
  EXPECT_EQ(auth->Principal.Kind(), "device");
  EXPECT_EQ(auth->Principal.DeviceID(), *id);
  EXPECT_EQ(auth->Principal.ServerFingerprint(), kFingerprint);
  EXPECT_EQ(auth->Principal.CacheKey(), auth->Credential.PublicKeyDigest);
  EXPECT_TRUE(auth->Principal.Valid());
  EXPECT_FALSE(service_->RevalidateDevice(ctx_, *id, auth->Credential.PublicKeyDigest, kFingerprint));

  for (const char* bad : {"other_request", "other_binding", "other_device", "raw"}) {
    base::Result<DeviceAuthentication> refused =
        service_->AuthenticateDevice(ctx_, *id, proofs[bad].get<std::string>(), "auth-7", kBinding);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().Message(), "pairingauth: device proof invalid: deviceauth: invalid device proof") << bad;
    EXPECT_TRUE(base::Is(refused.error(), ErrDeviceProofInvalid));
  }
}

TEST_F(ServiceTest, RegistryErrorsBecomeTheFourServiceErrors) {
  deviceauth::testing::TestDevice phone;
  base::Result<DeviceAuthentication> unknown =
      service_->AuthenticateDevice(ctx_, phone.device_id(), phone.Sign(kBinding, "r"), "r", kBinding);
  EXPECT_EQ(unknown.error().Message(), "pairingauth: device proof invalid: deviceauth: invalid device proof");
  EXPECT_TRUE(base::Is(service_->RevalidateDevice(ctx_, "bad", std::string(64, '0'), kFingerprint),
                       ErrDeviceProofInvalid));

  const std::string stale = Code();
  clock_.Advance(deviceauth::kDefaultCodeTTL);
  base::Result<std::string> expired = service_->Pair(ctx_, phone.public_key(), stale, "Phone");
  EXPECT_TRUE(base::Is(expired.error(), ErrPairingCodeExpired));
  EXPECT_EQ(expired.error().Message(), "pairingauth: pairing code expired: deviceauth: pairing code expired");
  EXPECT_EQ(service_->Pair(ctx_, phone.public_key(), stale, "Phone").error().Message(),
            "pairingauth: pairing code invalid: deviceauth: invalid pairing code");
  base::Result<std::string> long_label = service_->Pair(ctx_, phone.public_key(), Code(), std::string(257, 'x'));
  EXPECT_TRUE(base::Is(long_label.error(), ErrPairingCodeInvalid));
  EXPECT_EQ(long_label.error().Message().rfind("pairingauth: pairing code invalid: ", 0), 0u);
  EXPECT_TRUE(base::Is(service_->Pair(ctx_, "key", Code(), "x").error(), ErrPairingCodeInvalid));

  // Only the registry looks at the context.
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(base::Is(service_->Pair(cancelled, phone.public_key(), Code(), "x").error(), ErrStoreUnavailable));
  EXPECT_EQ(service_->AuthenticateDevice(cancelled, phone.device_id(), "x", "r", kBinding).error(), base::ErrCanceled);
}

TEST_F(ServiceTest, ADirectoryFlushFailureStillPairsAndAuthenticates) {
  deviceauth::testing::TestDevice phone;
  const std::string code = Code();
  deviceauth::detail::write_options_hook = [](base::fs::WriteOptions& o) {
    o.sync_dir = [](const std::string&) { return base::New("input/output error"); };
  };
  base::Result<std::string> id = service_->Pair(ctx_, phone.public_key(), code, "Phone");
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_TRUE(registry_->DevicesChanged().TryRecv().has_value());
  base::Result<DeviceAuthentication> auth =
      service_->AuthenticateDevice(ctx_, *id, phone.Sign(kBinding, "r"), "r", kBinding);
  ASSERT_TRUE(auth.ok()) << auth.error().Message();
}

TEST_F(ServiceTest, AnUnusableStoreAndAMissingRegistryAreStoreUnavailable) {
  deviceauth::testing::TestDevice phone;
  const std::string code = Code();
  ASSERT_EQ(::chmod(dir_.Join("state").c_str(), 0755), 0);
  Service without(nullptr);
  for (Service* s : {service_.get(), &without}) {
    EXPECT_TRUE(base::Is(
        s->AuthenticateDevice(ctx_, phone.device_id(), phone.Sign(kBinding, "r"), "r", kBinding).error(),
        ErrStoreUnavailable));
    EXPECT_TRUE(base::Is(s->Pair(ctx_, phone.public_key(), code, "Phone").error(), ErrStoreUnavailable));
    EXPECT_TRUE(base::Is(s->RevalidateDevice(ctx_, phone.device_id(), std::string(64, '0'), kFingerprint),
                         ErrStoreUnavailable));
    base::Result<pairingproto::ServerAuthCapability> cap = s->AuthCapability(ctx_, kFingerprint);
    ASSERT_TRUE(cap.ok());
    EXPECT_EQ(*cap, (pairingproto::ServerAuthCapability{kFingerprint, {"device_pop_v1"}}));
  }
  EXPECT_EQ(without.Pair(ctx_, phone.public_key(), code, "Phone").error(), ErrStoreUnavailable);
  // The capability is found by asking the authenticator.
  Authenticator& held = *service_;
  EXPECT_NE(dynamic_cast<CapabilityProvider*>(&held), nullptr);
}

}  // namespace
}  // namespace corvanta::pairingauth
