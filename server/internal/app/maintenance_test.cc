// The internal route table, and the end-to-end-safe maintenance mode seen
// through the HTTP API.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/app/app.h"
#include "server/internal/app/maintenance.h"
#include "server/internal/app/routes.h"
#include "server/internal/app/server_version.h"
#include "server/internal/app/wiring.h"
#include "server/internal/auth/auth.h"
#include "server/internal/httpapi/testwriter_for_test.h"

namespace corvanta::app {
namespace {

class maintenanceEnv {
 public:
  explicit maintenanceEnv(const std::optional<std::string>& value) {
    value ? (void)::setenv(kE2ESafeMaintenanceEnv, value->c_str(), 1) : (void)::unsetenv(kE2ESafeMaintenanceEnv);
  }
  ~maintenanceEnv() { ::unsetenv(kE2ESafeMaintenanceEnv); }
};

class InternalRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    a.sessionBackends = std::vector<std::string>{};  // no backend: nothing to start
    base::Result<Services> services = buildServices(&a.lifecycle, "/etc/x/config.toml", nullptr);
    ASSERT_TRUE(services.ok());
    a.services = *services;
  }

  // One request, with a paired device's principal unless `device` is false.
  httpapi::testing::FlushingWriter Do(netadapter::Handler& h, const std::string& method, const std::string& target,
                                      bool device = true) {
    netadapter::Request r;
    r.method = method;
    r.target = target;
    r.remote_addr = "127.0.0.1:5000";
    if (device) {
      auto p = auth::NewDevicePrincipalForServer("dev-1", std::string(64, 'a'), std::string(64, 'b'));
      r.ctx = auth::ContextWithPrincipal(r.ctx, *p);
    }
    httpapi::testing::FlushingWriter w;
    h.ServeHTTP(w, r);
    return w;
  }

  app a;
};

TEST_F(InternalRoutes, MountTheAPIsAndNothingElse) {
  maintenanceEnv off(std::nullopt);
  auto internal = internalRoutes(a);
  ASSERT_TRUE(internal.ok()) << internal.error().Message();
  struct Case {
    std::string method, target;
    int status;
  };
  const Case cases[] = {
      {"GET", "/v3/api", 301},           {"GET", "/v3/api/sessions", 200}, {"PUT", "/v3/api/sessions", 405},
      {"GET", "/v2", 404},               {"GET", "/api/sessions", 404},    {"GET", "/ws/", 404},
      {"GET", "/v3/healthz", 404},       {"GET", "/", 404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Do(**internal, c.method, c.target).status, c.status) << c.method << " " << c.target;
  }
  EXPECT_EQ(Do(**internal, "GET", "/v3/api?x=1").header_.Get("Location"), "/v3/api/?x=1");
  EXPECT_EQ(Do(**internal, "GET", "/v3/api/sessions", false).status, 401);
  // Without the mode a restart is refused by the restarter the routes were given.
  EXPECT_EQ(Do(**internal, "POST", "/v3/api/restart").status, 503);
}

TEST_F(InternalRoutes, MaintenanceModeUpdatesAndRestartsWithoutChangingAnything) {
  for (const std::string value : {"true", "yes", " 1", "01"}) {
    maintenanceEnv env(value);
    httpapi::Deps d = buildHTTPAPIDeps(a);
    EXPECT_EQ(d.Updater, a.services.Updater) << value;
    EXPECT_EQ(d.Restarter, a.services.Restarter) << value;
    EXPECT_EQ(dynamic_cast<e2eSafeLifecycleGate*>(d.Lifecycle.get()), nullptr) << value;
  }

  maintenanceEnv on("1");
  httpapi::Deps d = buildHTTPAPIDeps(a);
  EXPECT_EQ(d.AutoUpdate, nullptr);
  std::vector<std::string> steps;
  update::Result result;
  ASSERT_FALSE(d.Updater->UpgradeStream(
      base::Background(), [&](const update::Progress& p) { steps.push_back(p.Stage + ": " + p.Message); }, {},
      &result));
  EXPECT_EQ(steps, (std::vector<std::string>{"check: e2e maintenance check",
                                             "install: e2e maintenance install skipped",
                                             "complete: e2e maintenance complete"}));
  EXPECT_EQ(result.PreviousVersion, serverVersion());
  EXPECT_EQ(result.TargetVersion, "e2e");
  EXPECT_TRUE(result.Updated);
  EXPECT_EQ(result.Progress.size(), 3u);

  base::FakeClock clock(base::Time::Unix(1'700'000'000, 250'000'000));
  e2eSafeUpdater updater("1.2.3", clock);
  update::Check check;
  ASSERT_FALSE(updater.Check(base::Background(), &check));
  EXPECT_EQ(check.CheckedAt, "2023-11-14T22:13:20Z");
  EXPECT_EQ(check.CurrentVersion, "1.2.3");
  EXPECT_TRUE(check.UpdateAvailable && check.Comparable);
  EXPECT_EQ(check.ReleaseURL, "https://example.com/corvanta/e2e");
  EXPECT_TRUE(updater.CachedCheck().has_value());

  // Through the API: two restarts in a row succeed and nothing stops, and an
  // update streams the three steps.
  auto internal = internalRoutes(a);
  ASSERT_TRUE(internal.ok());
  EXPECT_EQ(Do(**internal, "POST", "/v3/api/restart").status, 200);
  EXPECT_EQ(Do(**internal, "POST", "/v3/api/restart").status, 200);
  EXPECT_TRUE(a.lifecycle.AcceptingNewWork());
  httpapi::testing::FlushingWriter update = Do(**internal, "POST", "/v3/api/update");
  EXPECT_EQ(update.status, 200);
  size_t at = 0;
  for (const char* text : {"e2e maintenance check", "e2e maintenance install skipped", "e2e maintenance complete"}) {
    at = update.body.find(text, at);
    ASSERT_NE(at, std::string::npos) << text;
  }
}

}  // namespace
}  // namespace corvanta::app
