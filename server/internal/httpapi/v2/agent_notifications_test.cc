// The agent notification routes against a fake service: the device checks,
// the push rules applied before the port, the body refusals, the status
// map and the conversions.
#include <gtest/gtest.h>

#include "server/internal/deviceauth/identity.h"
#include "server/internal/httpapi/agent_ports.h"
#include "server/internal/httpapi/testwriter_for_test.h"
#include "server/internal/httpapi/v2/fixture_for_test.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/wirepb/error.pb.h"
#include "server/internal/wirepb/http_agent_notifications.pb.h"

namespace corvanta::httpapi::v2 {
namespace {

using testing::Fixture;
namespace da = deviceauth;

struct FakeNotifications : AgentNotifications {
  base::Result<da::NotificationPreferences> Preferences(const base::Context&) const override { return prefs; }
  base::Result<agentnotify::DeviceRegistration> RegisterDevice(const base::Context&, const std::string& device,
                                                               const da::PushRegistration& reg) const override {
    std::lock_guard lock(mu);
    registered.push_back(reg);
    if (err) return err;
    return agentnotify::DeviceRegistration{std::string(agentnotify::kSettingsSchema), device, reg.Platform,
                                           base::Time::Unix(1700000000)};
  }
  base::Error RevokeDevice(const base::Context&, const std::string& device) const override {
    std::lock_guard lock(mu);
    revoked.push_back(device);
    return err;
  }
  base::Result<da::NotificationPreferences> SetPreferences(const base::Context&,
                                                           const da::NotificationPreferences& p) const override {
    if (!p.Valid()) return da::ErrInvalidNotificationSettings;
    prefs = p;
    return p;
  }
  base::Result<agentnotify::Status> Status(const base::Context&) const override {
    agentnotify::Status s;
    s.SchemaVersion = std::string(agentnotify::kStatusSchema);
    s.RegisteredDevices = 2;
    s.Providers = {{"claude", "managed_current", "ok", false, true, true, ""}};
    s.RelayPushProvidersKnown = true;
    s.RelayPushProviders = {"apns"};
    return s;
  }
  mutable da::NotificationPreferences prefs;
  base::Error err;
  mutable std::mutex mu;
  mutable std::vector<da::PushRegistration> registered;
  mutable std::vector<std::string> revoked;
};

struct NotifyFixture : Fixture {
  NotifyFixture() { deps.AgentNotifications = notify; }
  std::shared_ptr<FakeNotifications> notify = std::make_shared<FakeNotifications>();
};

wire::AgentNotificationDeviceRegistrationRequest registration(std::string platform, std::string token) {
  wire::AgentNotificationDeviceRegistrationRequest r;
  r.set_schema_version("corvanta.agent-notification-settings.v1");
  r.set_platform(std::move(platform));
  r.set_token(std::move(token));
  return r;
}

const std::string kDevice = "/v3/api/agent-notifications/device";

TEST(AgentNotificationRoutes, DeviceRegistration) {
  NotifyFixture f;
  f.Serve();
  auto apns = registration("apns", "0a1b");
  apns.set_language("it");
  auto ok = f.Do("PUT", kDevice, apns.SerializeAsString());
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header.Get("Cache-Control"), "no-store");
  wire::AgentNotificationDeviceRegistration answer;
  ASSERT_TRUE(answer.ParseFromString(ok.body));
  EXPECT_EQ(answer.device_id(), "dev-1");
  EXPECT_EQ(answer.updated_at(), "2023-11-14T22:13:20Z");
  ASSERT_EQ(f.notify->registered.size(), 1u);
  const da::PushRegistration& reg = f.notify->registered[0];
  EXPECT_EQ(reg.APNsEnvironment, "production");
  EXPECT_EQ(reg.APNsTopic, da::DefaultAPNsTopic());
  EXPECT_EQ(reg.Language, "");
  EXPECT_EQ(reg.Token.Reveal(), "0a1b");
  EXPECT_TRUE(reg.UpdatedAt.IsZero());

  auto fcm_sandbox = registration("fcm", "tok");
  fcm_sandbox.set_apns_environment("sandbox");
  auto wrong_schema = registration("fcm", "tok");
  wrong_schema.set_schema_version("corvanta.agent-notification-settings.v2");
  for (const auto& bad : {fcm_sandbox, registration("apns", "0A1B"), registration("apns", "0a1"),
                          registration("fcm", "to k"), registration("webpush", "tok"), wrong_schema}) {
    auto resp = f.Do("PUT", kDevice, bad.SerializeAsString());
    EXPECT_EQ(resp.status, 400) << bad.ShortDebugString();
    EXPECT_EQ(Fixture::Error(resp).error(), "invalid notification settings");
  }
  EXPECT_EQ(f.notify->registered.size(), 1u);

  auto big = f.Do("PUT", kDevice, std::string(70000, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(Fixture::Error(big).error(), "body too large");
  EXPECT_EQ(Fixture::Error(big).code(), wire::ERROR_CODE_UNSPECIFIED);
  EXPECT_EQ(f.Do("PUT", kDevice, "{}", "device", "application/json").status, 415);

  // Not a device: refused before the body is read (a body that would be
  // refused as too large never is).
  httpapi::testing::RecordingWriter w;
  netadapter::Request r;
  r.method = "PUT";
  r.target = kDevice;
  r.ctx = auth::ContextWithPrincipal(base::Background(), auth::Principal());
  r.content_length = 70000;
  detail::handleAgentNotificationDevicePut(w, r, f.deps);
  EXPECT_EQ(w.status, 403);
  wire::ErrorResponse e;
  ASSERT_TRUE(e.ParseFromString(w.body));
  EXPECT_EQ(e.code(), wire::ERROR_CODE_DEVICE_AUTH_REQUIRED);
}

TEST(AgentNotificationRoutes, RevokePreferencesStatusAndErrors) {
  NotifyFixture f;
  f.Serve();
  EXPECT_EQ(f.Do("DELETE", kDevice).status, 204);
  auto again = f.Do("DELETE", kDevice);
  EXPECT_EQ(again.status, 204);
  EXPECT_TRUE(again.body.empty());
  EXPECT_EQ(f.notify->revoked, (std::vector<std::string>{"dev-1", "dev-1"}));

  wire::AgentNotificationPreferences prefs;
  prefs.set_schema_version("corvanta.notification-preferences.v1");
  prefs.mutable_fields()->set_summary(true);
  auto put = f.Do("PUT", "/v3/api/agent-notifications/preferences", prefs.SerializeAsString());
  ASSERT_EQ(put.status, 200);
  wire::AgentNotificationPreferences stored;
  ASSERT_TRUE(stored.ParseFromString(put.body));
  EXPECT_TRUE(stored.fields().summary());
  EXPECT_TRUE(stored.has_categories());
  EXPECT_FALSE(stored.categories().task_complete());  // absent categories read as all false
  prefs.set_schema_version("corvanta.notification-preferences.v1 ");
  EXPECT_EQ(f.Do("PUT", "/v3/api/agent-notifications/preferences", prefs.SerializeAsString()).status, 400);
  ASSERT_TRUE(stored.ParseFromString(f.Do("GET", "/v3/api/agent-notifications/preferences").body));
  EXPECT_TRUE(stored.fields().summary());

  auto status = f.Do("GET", "/v3/api/agent-notifications/status");
  ASSERT_EQ(status.status, 200);
  wire::AgentNotificationStatus s;
  ASSERT_TRUE(s.ParseFromString(status.body));
  EXPECT_EQ(s.registered_devices(), 2);
  ASSERT_EQ(s.providers_size(), 1);
  EXPECT_TRUE(s.providers(0).task_complete_reliable());
  EXPECT_EQ(s.relay_push_providers(0), "apns");
  auto query = f.Do("GET", "/v3/api/agent-notifications/status?x");
  EXPECT_EQ(query.status, 400);
  EXPECT_EQ(Fixture::Error(query).error(), "invalid notification settings");

  struct Case {
    base::Error err;
    int status;
    wire::ErrorCode code;
  } cases[] = {
      {da::ErrDeviceNotFound, 404, wire::ERROR_CODE_DEVICE_NOT_FOUND},
      {da::ErrInvalidDeviceID, 400, wire::ERROR_CODE_INVALID_REQUEST},
      {base::Errorf("revoke: %w", agentnotify::ErrUnavailable), 503, wire::ERROR_CODE_UNAVAILABLE},
      {base::New("disk"), 500, wire::ERROR_CODE_INTERNAL_ERROR},
  };
  for (const Case& c : cases) {
    f.notify->err = c.err;
    auto resp = f.Do("DELETE", kDevice);
    EXPECT_EQ(resp.status, c.status) << c.err.Message();
    EXPECT_EQ(Fixture::Error(resp).code(), c.code) << c.err.Message();
  }
  f.deps.AgentNotifications = nullptr;
  f.Serve();
  auto absent = f.Do("GET", "/v3/api/agent-notifications/status");
  EXPECT_EQ(absent.status, 503);
  EXPECT_EQ(Fixture::Error(absent).error(), "notification service unavailable");
}

}  // namespace
}  // namespace corvanta::httpapi::v2
