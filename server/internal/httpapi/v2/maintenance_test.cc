// The update and restart routes over a scripted updater, restarter and
// automatic-update switch, and the server's real lifecycle.
#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "server/internal/httpapi/v2/fixture_for_test.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/lifecycle/lifecycle.h"
#include "server/internal/update/update.h"
#include "server/internal/wirepb/error.pb.h"
#include "server/internal/wirepb/update.pb.h"

namespace corvanta::httpapi::v2 {
namespace {

using testing::InProcessRequest;
using testing::ServeInProcess;

// An updater whose check and upgrade the test scripts; it records the
// context of the last check.
struct ScriptedUpdater : update::Unavailable {
  ScriptedUpdater() : update::Unavailable("1.0.0") {}
  std::optional<update::Check> CachedCheck() override { return cached; }
  base::Error Check(const base::Context& ctx, update::Check* out) override {
    ++checks;
    check_deadline = ctx.Deadline();
    check_principal = auth::PrincipalFromContext(ctx).has_value();
    *out = fresh;
    return fresh_error;
  }
  base::Error UpgradeStream(const base::Context&, const update::ProgressFunc& progress, const update::UpgradeOptions& o,
                            update::Result* out) override {
    ++upgrades;
    channel = o.Channel;
    if (upgrade) return upgrade(progress, out);
    return {};
  }
  update::Check WithInstalledState(const base::Context&, update::Check c) override {
    c.InstalledVersion = "1.0.0";
    return c;
  }
  std::optional<update::Check> cached;
  update::Check fresh;
  base::Error fresh_error;
  std::function<base::Error(const update::ProgressFunc&, update::Result*)> upgrade;
  int checks = 0;
  int upgrades = 0;
  std::optional<base::Time> check_deadline;
  bool check_principal = false;
  std::string channel;
};

struct ScriptedRestarter : Restarter {
  base::Error Restart() override {
    ++restarts;
    return error;
  }
  int restarts = 0;
  base::Error error;
};

struct ScriptedAutoUpdate : AutoUpdate {
  base::Result<update::AutoUpdateStatus> SetEnabled(bool enabled) override {
    if (set_error) return set_error;
    status.Enabled = enabled;
    return status;
  }
  update::AutoUpdateStatus Status() override { return status; }
  update::AutoUpdateStatus status;
  base::Error set_error;
};

struct MaintenanceFixture : testing::Fixture {
  MaintenanceFixture() {
    deps.Version = "1.0.0";
    deps.Lifecycle = NewLifecycleGate(lifecycle);
    deps.Updater = std::make_shared<update::Unavailable>("1.0.0");
  }
  std::shared_ptr<netadapter::Handler> Handler() { return testing::HandlerOf(deps); }
  std::shared_ptr<lifecycle::Lifecycle> lifecycle = std::make_shared<lifecycle::Lifecycle>();
};

wire::ServerUpdate ParseUpdate(const httpapi::testing::RecordingWriter& w) {
  wire::ServerUpdate u;
  EXPECT_TRUE(u.ParseFromString(w.body));
  return u;
}

TEST(UpdateRoutes, WithoutAnyCheckTheAnswerIsTheRunningServerAndAFreshCheckItsError) {
  MaintenanceFixture f;  // the updater of a server without self-update
  auto h = f.Handler();
  auto before = ServeInProcess(*h, {.target = "/v3/api/update"});
  ASSERT_EQ(before->status, 200);
  wire::ServerUpdate u = ParseUpdate(*before);
  EXPECT_EQ(u.current_version(), "1.0.0");
  EXPECT_EQ(u.current_region(), "global");
  EXPECT_EQ(u.asset_name(), *update::AssetName(update::HostOS(), update::HostArch()));
  EXPECT_FALSE(u.update_available());
  EXPECT_FALSE(u.has_latest_version());
  EXPECT_FALSE(u.has_check_error());

  auto refreshed = ServeInProcess(*h, {.target = "/v3/api/update?refresh=1"});
  ASSERT_EQ(refreshed->status, 200);
  u = ParseUpdate(*refreshed);
  EXPECT_EQ(u.check_error(), "update check failed");
  EXPECT_EQ(u.current_version(), "1.0.0");
}

TEST(UpdateRoutes, OnlyRefreshOneChecksAfreshUnderItsOwnLimitAndReportsTheCheck) {
  base::FakeClock clock(base::Time::Unix(1700000000));
  MaintenanceFixture f;
  auto updater = std::make_shared<ScriptedUpdater>();
  update::Check cached;
  cached.CurrentVersion = "1.0.0";
  cached.LatestVersion = "1.1.0";
  cached.UpdateAvailable = true;
  cached.Updates = {{"server2", "1.1.0", ""}};
  updater->cached = cached;
  updater->fresh.CurrentVersion = "1.0.0";
  updater->fresh.LatestVersion = "1.2.0";
  f.deps.Updater = updater;
  std::vector<std::string> refreshed;
  f.deps.OnUpdateCheckRefreshed = [&](const update::Check& c, const base::Error& err) {
    refreshed.push_back(c.LatestVersion + "|" + err.Message());
  };
  auto h = f.Handler();

  for (const char* target : {"/v3/api/update?refresh=true", "/v3/api/update?refresh=%201", "/v3/api/update"}) {
    auto w = ServeInProcess(*h, {.target = target, .clock = &clock});
    ASSERT_EQ(w->status, 200) << target;
    wire::ServerUpdate u = ParseUpdate(*w);
    EXPECT_EQ(u.latest_version(), "1.1.0") << target;
    EXPECT_EQ(u.installed_version(), "1.0.0");
    ASSERT_EQ(u.updates_size(), 1);
    EXPECT_FALSE(u.updates(0).has_release_url());
  }
  EXPECT_EQ(updater->checks, 0);

  auto fresh = ServeInProcess(*h, {.target = "/v3/api/update?refresh=1&refresh=0", .clock = &clock});
  ASSERT_EQ(fresh->status, 200);
  EXPECT_EQ(ParseUpdate(*fresh).latest_version(), "1.2.0");
  EXPECT_EQ(updater->checks, 1);
  // Not the request's 10-second limit, and the request's values kept.
  ASSERT_TRUE(updater->check_deadline.has_value());
  EXPECT_TRUE(updater->check_deadline->Equal(clock.Now().Add(20 * base::Second)));
  EXPECT_TRUE(updater->check_principal);

  updater->fresh_error = base::Errorf("%w: manifest \xff unreadable", update::ErrCheckFailed);
  auto failed = ServeInProcess(*h, {.target = "/v3/api/update?refresh=1", .clock = &clock});
  ASSERT_EQ(failed->status, 200);
  EXPECT_EQ(ParseUpdate(*failed).check_error(), "update check failed: manifest \xEF\xBF\xBD unreadable");
  EXPECT_EQ(refreshed, (std::vector<std::string>{"1.2.0|", "1.2.0|update check failed: manifest \xff unreadable"}));

  auto other = ServeInProcess(*h, {.method = "DELETE", .target = "/v3/api/update"});
  EXPECT_EQ(other->status, 405);
  EXPECT_EQ(testing::ErrorOf(*other).error(), "Method not allowed");
  EXPECT_EQ(testing::ErrorOf(*other).code(), 0);
}

std::string UpdateRequestBody(std::optional<std::string> channel) {
  wire::ServerUpdateRequest req;
  if (channel) req.set_channel(*channel);
  return req.SerializeAsString();
}

TEST(UpdateRoutes, TheStreamCarriesProgressThenOneOutcomeAndFreesTheGate) {
  MaintenanceFixture f;
  auto updater = std::make_shared<ScriptedUpdater>();
  updater->upgrade = [&](const update::ProgressFunc& progress, update::Result* out) {
    EXPECT_TRUE(f.lifecycle->UpdateInProgress());
    progress({"download", "fetching \xff"});
    progress({"install", "replacing"});
    *out = {"1.0.0", "1.1.0", true, {}};
    return base::Error();
  };
  f.deps.Updater = updater;
  auto h = f.Handler();

  auto refused = ServeInProcess(*h, {.method = "POST", .target = "/v3/api/update", .body = UpdateRequestBody("beta")});
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(testing::ErrorOf(*refused).error(), "update body has unknown channel");

  auto ok = ServeInProcess(*h, {.method = "POST", .target = "/v3/api/update", .body = UpdateRequestBody("preview")});
  ASSERT_EQ(ok->status, 200);
  EXPECT_EQ(updater->channel, "preview");
  auto events = testing::DelimitedFrames<wire::ServerUpdateStreamEvent>(ok->body);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].progress().stage(), "download");
  EXPECT_EQ(events[0].progress().message(), "fetching \xEF\xBF\xBD");
  EXPECT_EQ(events[1].progress().stage(), "install");
  ASSERT_TRUE(events[2].has_result());
  EXPECT_EQ(events[2].result().previous_version(), "1.0.0");
  EXPECT_EQ(events[2].result().target_version(), "1.1.0");
  EXPECT_TRUE(events[2].result().restart_required());
  EXPECT_FALSE(events[2].result().restart_scheduled());
  EXPECT_EQ(events[2].result().status(), 200);
  EXPECT_EQ(f.lifecycle->Get(), lifecycle::kIdle);

  // A second update while one runs: one error event, nothing upgraded.
  auto hold = f.lifecycle->BeginUpdate();
  ASSERT_TRUE(hold.ok());
  auto busy = ServeInProcess(*h, {.method = "POST", .target = "/v3/api/update", .body = UpdateRequestBody(std::nullopt)});
  ASSERT_EQ(busy->status, 200);
  events = testing::DelimitedFrames<wire::ServerUpdateStreamEvent>(busy->body);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].error().status(), 409);
  EXPECT_EQ(events[0].error().code(), wire::ERROR_CODE_UPDATE_IN_PROGRESS);
  EXPECT_EQ(events[0].error().previous_version(), "");
  EXPECT_FALSE(events[0].error().has_target_version());
  EXPECT_EQ(updater->upgrades, 1) << "the updater was not called";
  (*hold)();

  // A failed upgrade reports how far it got and still frees the gate.
  updater->upgrade = [](const update::ProgressFunc&, update::Result* out) {
    *out = {"1.0.0", "1.1.0", false, {}};
    return base::Errorf("%w: 404", update::ErrDownloadFailed);
  };
  auto failed = ServeInProcess(*h, {.method = "POST", .target = "/v3/api/update", .body = UpdateRequestBody(std::nullopt)});
  events = testing::DelimitedFrames<wire::ServerUpdateStreamEvent>(failed->body);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].error().error(), "update download failed: 404");
  EXPECT_EQ(events[0].error().status(), 503);
  EXPECT_EQ(events[0].error().target_version(), "1.1.0");
  EXPECT_EQ(events[0].error().code(), wire::ERROR_CODE_UNSPECIFIED);
  EXPECT_EQ(f.lifecycle->Get(), lifecycle::kIdle);
}

TEST(RestartRoute, TheGateDecidesAndAFailedRestartGoesBackToIdle) {
  MaintenanceFixture f;
  auto h = f.Handler();
  auto none = ServeInProcess(*h, {.method = "POST", .target = "/v3/api/restart"});
  EXPECT_EQ(none->status, 503);
  EXPECT_EQ(testing::ErrorOf(*none).error(), "server restart unavailable");

  auto restarter = std::make_shared<ScriptedRestarter>();
  f.deps.Restarter = restarter;
  h = f.Handler();
  struct Case {
    const char* name;
    std::function<lifecycle::FinishFunc()> hold;
    int status;
    const char* error;
    int code;
  };
  const Case cases[] = {
      {"update running", [&] { return *f.lifecycle->BeginUpdate(); }, 409, "upgrade already in progress",
       wire::ERROR_CODE_UPDATE_IN_PROGRESS},
      {"restart pending", [&] { return *f.lifecycle->BeginRestart(); }, 409, "server restart already in progress",
       wire::ERROR_CODE_RESTART_IN_PROGRESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lifecycle::FinishFunc release = c.hold();
    auto w = ServeInProcess(*h, {.method = "POST", .target = "/v3/api/restart"});
    EXPECT_EQ(w->status, c.status);
    EXPECT_EQ(testing::ErrorOf(*w).error(), c.error);
    EXPECT_EQ(testing::ErrorOf(*w).code(), c.code);
    release();
  }
  EXPECT_EQ(restarter->restarts, 0);

  restarter->error = base::New("restart preflight failed");
  auto failed = ServeInProcess(*h, {.method = "POST", .target = "/v3/api/restart"});
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(testing::ErrorOf(*failed).error(), "restart preflight failed");
  EXPECT_EQ(f.lifecycle->Get(), lifecycle::kIdle);

  restarter->error = {};
  auto ok = ServeInProcess(*h, {.method = "POST", .target = "/v3/api/restart"});
  ASSERT_EQ(ok->status, 200);
  wire::ServerRestartResult result;
  ASSERT_TRUE(result.ParseFromString(ok->body));
  EXPECT_TRUE(result.restart_scheduled());
  EXPECT_EQ(f.lifecycle->Get(), lifecycle::kRestarting);
}

TEST(AutoUpdateRoute, ReadsAndSwitchesWithoutCaching) {
  MaintenanceFixture f;
  auto h = f.Handler();
  auto none = ServeInProcess(*h, {.target = "/v3/api/update/auto"});
  EXPECT_EQ(none->status, 503);
  EXPECT_EQ(testing::ErrorOf(*none).error(), "Auto update unavailable");

  auto autoupdate = std::make_shared<ScriptedAutoUpdate>();
  autoupdate->status.LastError = "update: boom";
  autoupdate->status.LastErrorAt = *base::ParseRFC3339Nano("2026-03-01T12:00:00.75+08:00");
  f.deps.AutoUpdate = autoupdate;
  h = f.Handler();
  auto read = ServeInProcess(*h, {.target = "/v3/api/update/auto"});
  ASSERT_EQ(read->status, 200);
  EXPECT_EQ(read->header_.Get("Cache-Control"), "no-store");
  wire::ServerAutoUpdateSettings s;
  ASSERT_TRUE(s.ParseFromString(read->body));
  EXPECT_FALSE(s.enabled());
  EXPECT_EQ(s.last_error_at(), "2026-03-01T04:00:00Z");

  wire::ServerAutoUpdateSettingsRequest on;
  on.set_enabled(true);
  auto set = ServeInProcess(*h, {.method = "PUT", .target = "/v3/api/update/auto", .body = on.SerializeAsString()});
  ASSERT_EQ(set->status, 200);
  ASSERT_TRUE(s.ParseFromString(set->body));
  EXPECT_TRUE(s.enabled());

  autoupdate->set_error = update::ErrStoreManaged;
  auto managed = ServeInProcess(*h, {.method = "PUT", .target = "/v3/api/update/auto", .body = on.SerializeAsString()});
  EXPECT_EQ(managed->status, 409);
  EXPECT_EQ(testing::ErrorOf(*managed).error(), update::ErrStoreManaged.Message());

  // The status route carries the switch too.
  wire::ServerUpdate u = ParseUpdate(*ServeInProcess(*h, {.target = "/v3/api/update"}));
  EXPECT_TRUE(u.auto_update_enabled());
  EXPECT_EQ(u.auto_update_error(), "update: boom");
}

}  // namespace
}  // namespace corvanta::httpapi::v2
