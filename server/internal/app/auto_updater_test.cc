#include "server/internal/app/auto_updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/clock/clock.h"
#include "base/sync/chan.h"
#include "server/internal/app/log_watch_for_test.h"
#include "server/internal/app/update_fakes_for_test.h"

namespace corvanta::app {
namespace {

// Failures the fakes script; sentinels live for the whole process.
const base::Error& errExecFailed = base::Sentinel("exec failed");
const base::Error& errManifestUnreachable = base::Sentinel("manifest unreachable");

class memoryAutoUpdateStore final : public autoUpdateSettingStore {
 public:
  base::Result<bool> Load() const override {
    if (loadErr) return loadErr;
    return stored;
  }
  base::Error Save(bool enabled) const override {
    if (saveErr) return saveErr;
    stored = enabled;
    return {};
  }
  mutable bool stored = true;
  base::Error loadErr, saveErr;
};

// An auto-updater over scripted collaborators on a fake clock, stepped by
// hand every 10 s as the loop would.
struct autoUpdateFixture {
  explicit autoUpdateFixture(bool enabled = true) {
    store->stored = enabled;
    autoUpdaterOptions o;
    o.Store = store;
    o.Updater = updater;
    o.Lifecycle = gate;
    o.Restarter = [this] { return restarter; };
    o.Sessions = [this] { return sessions.load(); };
    o.Version = "1.0.0";
    o.Now = &clock;
    au = std::make_shared<autoUpdater>(std::move(o));
  }
  // One step now, then the clock moves to the next tick.
  void tick() {
    au->step(ctx);
    clock.Advance(kAutoUpdateTick);
  }
  int upgrades() {
    std::lock_guard lock(updater->mu);
    return updater->upgrades;
  }
  static update::Check available() {
    update::Check c;
    c.UpdateAvailable = true;
    c.LatestVersion = "1.1.0";
    return c;
  }

  base::FakeClock clock;
  base::Context ctx = base::WithClock(base::Background(), clock);
  std::shared_ptr<memoryAutoUpdateStore> store = std::make_shared<memoryAutoUpdateStore>();
  std::shared_ptr<scriptedUpdater> updater = std::make_shared<scriptedUpdater>();
  std::shared_ptr<recordingGate> gate = std::make_shared<recordingGate>();
  std::shared_ptr<recordingRestarter> restarter = std::make_shared<recordingRestarter>();
  std::atomic<int64_t> sessions{0};
  std::shared_ptr<autoUpdater> au;
};

TEST(AutoUpdater, InstallsOnlyAfterAFullIdleWindowWithoutClientSessions) {
  autoUpdateFixture f;
  f.updater->upgradeResult = {"1.0.0", "1.1.0", true, {}};
  f.au->AfterCheck(autoUpdateFixture::available(), {});
  f.sessions = 1;
  for (int i = 0; i < 360; ++i) f.tick();  // an hour with a phone connected
  EXPECT_EQ(f.upgrades(), 0);
  EXPECT_EQ(f.gate->updatesBegun, 0);

  // The phone leaves 5 s after a tick; the next tick starts the idle stretch.
  f.clock.Advance(5 * base::Second);
  f.sessions = 0;
  f.clock.Advance(5 * base::Second);
  const base::Time left = f.clock.Now().Add(-5 * base::Second);
  logWatch log;
  while (f.upgrades() == 0 && f.clock.Now().Sub(left) < 120 * base::Second) f.tick();
  // The install ran at the tick before the last advance.
  base::Duration after = f.clock.Now().Sub(left) - kAutoUpdateTick;
  EXPECT_GE(after, 60 * base::Second);
  EXPECT_LE(after, 70 * base::Second);
  EXPECT_EQ(f.upgrades(), 1);
  EXPECT_EQ(f.gate->updatesReleased, 1);
  EXPECT_TRUE(log.saw("info", "UPGRADE", "auto update installed: previous=1.0.0 target=1.1.0"));
  EXPECT_TRUE(log.saw("info", "UPGRADE", "auto update restart scheduled after idle install (idle 1m0s before install)"));
  EXPECT_EQ(f.restarter->restarts, 1);
  EXPECT_EQ(f.gate->restartsReleased, 0);  // the restart replaces the process
  EXPECT_EQ(f.au->Status().LastError, "");
}

TEST(AutoUpdater, ASwitchedOffUpdaterTakesNoUpdateUntilSwitchedOn) {
  autoUpdateFixture f(/*enabled=*/false);
  f.au->AfterCheck(autoUpdateFixture::available(), {});
  for (int i = 0; i < 20; ++i) f.tick();
  EXPECT_EQ(f.upgrades(), 0);

  // Switching on asks for one attempt; nothing newer is found, nothing is
  // installed, so no restart follows.
  auto status = f.au->SetEnabled(true);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->Enabled);
  EXPECT_TRUE(f.store->stored);
  for (int i = 0; i < 20; ++i) f.tick();
  EXPECT_EQ(f.upgrades(), 1);
  EXPECT_EQ(f.updater->installedVersion, "1.0.0");
  EXPECT_EQ(f.restarter->restarts, 0);
  EXPECT_EQ(f.gate->restartsBegun, 0);
}

TEST(AutoUpdater, RestartOutcomes) {
  struct Case {
    const char* name;
    bool restarter;
    base::Error restartErr;
    bool offDuringInstall;
    const char* lastError;
    int restarts;
    int released;  // restart phases ended again
  };
  for (const Case& tc : {
           Case{"no restarter", false, {}, false, "restart: server restart unavailable", 0, 1},
           Case{"restart fails", true, errExecFailed, false, "restart: exec failed", 1, 1},
           Case{"restarted", true, {}, false, "", 1, 0},
           Case{"switched off while installing", true, {}, true, "", 0, 0},
       }) {
    SCOPED_TRACE(tc.name);
    autoUpdateFixture f;
    if (!tc.restarter) f.restarter = nullptr;
    if (f.restarter) f.restarter->err = tc.restartErr;
    f.updater->upgradeResult = {"1.0.0", "1.1.0", true, {}};
    if (tc.offDuringInstall) f.updater->duringUpgrade = [&f] { ASSERT_TRUE(f.au->SetEnabled(false).ok()); };
    f.au->AfterCheck(autoUpdateFixture::available(), {});
    for (int i = 0; i < 8; ++i) f.tick();
    EXPECT_EQ(f.upgrades(), 1);
    EXPECT_EQ(f.au->Status().LastError, tc.lastError);
    if (*tc.lastError != '\0') {
      EXPECT_FALSE(f.au->Status().LastErrorAt.IsZero());
    }
    if (f.restarter) {
      EXPECT_EQ(f.restarter->restarts, tc.restarts);
    }
    EXPECT_EQ(f.gate->restartsReleased, tc.released);
  }
}

TEST(AutoUpdater, ANewerBuildInstalledElsewhereIsStartedAfterTheIdleWindow) {
  autoUpdateFixture f;
  f.updater->restartPending = true;
  logWatch log;
  for (int i = 0; i < 6; ++i) f.tick();
  EXPECT_EQ(f.restarter->restarts, 0);
  f.tick();
  EXPECT_EQ(f.restarter->restarts, 1);
  EXPECT_EQ(f.upgrades(), 0);
  EXPECT_TRUE(log.saw("info", "UPGRADE", "auto update idle restart scheduled after 1m0s without client E2E connections"));
}

TEST(AutoUpdater, AFailedInstallIsRecordedAndWaitsForTheNextCheck) {
  autoUpdateFixture f;
  f.updater->upgradeError = base::New("signature mismatch");
  f.au->AfterCheck(autoUpdateFixture::available(), {});
  for (int i = 0; i < 7; ++i) f.tick();
  ASSERT_EQ(f.upgrades(), 1);
  update::AutoUpdateStatus s = f.au->Status();
  EXPECT_EQ(s.LastError, "update: signature mismatch");
  EXPECT_TRUE(s.LastErrorAt.Equal(f.clock.Now().Add(-kAutoUpdateTick)));
  EXPECT_EQ(f.gate->updatesReleased, 1);

  for (int i = 0; i < 60; ++i) f.tick();  // ten more idle minutes
  EXPECT_EQ(f.upgrades(), 1);

  // The next check that still reports the update clears the error and asks again.
  f.au->AfterCheck(autoUpdateFixture::available(), {});
  EXPECT_EQ(f.au->Status().LastError, "");
  f.tick();
  EXPECT_EQ(f.upgrades(), 2);
}

TEST(AutoUpdater, CheckErrorsAndCancellation) {
  {
    autoUpdateFixture f;
    f.au->AfterCheck({}, errManifestUnreachable);
    EXPECT_EQ(f.au->Status().LastError, "check: manifest unreachable");
    // A cancelled check (shutdown) is no failure, and the older error stays.
    f.au->AfterCheck({}, base::Errorf("fetch manifest: %w", base::ErrCanceled));
    EXPECT_EQ(f.au->Status().LastError, "check: manifest unreachable");
    // Off: a failure is not recorded, the older one stays until a check succeeds.
    ASSERT_TRUE(f.au->SetEnabled(false).ok());
    f.au->AfterCheck({}, base::New("other"));
    EXPECT_EQ(f.au->Status().LastError, "check: manifest unreachable");
    f.au->AfterCheck({}, {});
    EXPECT_EQ(f.au->Status().LastError, "");
  }
  {
    // An install cancelled by the shutdown is not recorded either.
    autoUpdateFixture f;
    f.updater->upgradeError = base::Errorf("download: %w", base::ErrCanceled);
    f.au->AfterCheck(autoUpdateFixture::available(), {});
    for (int i = 0; i < 7; ++i) f.tick();
    EXPECT_EQ(f.upgrades(), 1);
    EXPECT_EQ(f.au->Status().LastError, "");
  }
}

TEST(AutoUpdater, ABusyLifecycleDefersTheInstall) {
  autoUpdateFixture f;
  f.gate->refuseUpdate = base::New("server restart already in progress");
  f.au->AfterCheck(autoUpdateFixture::available(), {});
  logWatch log;
  for (int i = 0; i < 7; ++i) f.tick();
  EXPECT_TRUE(log.saw("info", "UPGRADE", "auto update install skipped: server restart already in progress"));
  EXPECT_EQ(f.upgrades(), 0);
  f.gate->refuseUpdate = {};
  f.tick();  // still pending, still idle
  EXPECT_EQ(f.upgrades(), 1);
  EXPECT_EQ(f.au->Status().LastError, "");
}

TEST(AutoUpdater, TheSwitchIsStoredAndAnUnwritableStoreChangesNothing) {
  autoUpdateFixture f(/*enabled=*/false);
  f.store->saveErr = base::New("read-only file system");
  auto r = f.au->SetEnabled(true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "save auto update setting: read-only file system");
  EXPECT_TRUE(base::Is(r.error(), f.store->saveErr));
  EXPECT_FALSE(f.au->Status().Enabled);
  EXPECT_FALSE(f.store->stored);

  // A store that cannot be read switches on, with a warning; none at all starts off.
  auto unreadable = std::make_shared<memoryAutoUpdateStore>();
  unreadable->stored = false;
  unreadable->loadErr = base::New("bad toml");
  logWatch log;
  autoUpdaterOptions o;
  o.Store = unreadable;
  EXPECT_TRUE(autoUpdater(o).Status().Enabled);
  EXPECT_TRUE(log.saw("warn", "UPGRADE", "auto update setting load failed, treating as on: bad toml"));
  EXPECT_FALSE(autoUpdater(autoUpdaterOptions{}).Status().Enabled);
}

TEST(AutoUpdater, TheLoopStepsAtStartOnEveryTickAndOnWake) {
  autoUpdateFixture f;
  base::Chan<int> steps(16);
  autoUpdaterOptions o;
  o.Store = f.store;
  o.Updater = f.updater;
  o.Lifecycle = f.gate;
  o.Sessions = [&steps] {
    steps.TrySend(1);
    return int64_t{1};
  };
  o.Now = &f.clock;
  autoUpdater au(o);
  auto [ctx, cancel] = base::WithCancel(f.ctx);
  std::thread loop([&au, ctx = ctx] { au.run(ctx); });
  auto bounded = [] { return base::WithTimeout(base::Background(), 20 * base::Second); };
  auto next = [&] {
    auto [b, c] = bounded();
    bool got = steps.RecvUntil(b).has_value();
    c();
    return got;
  };
  EXPECT_TRUE(next());  // at start
  f.clock.Advance(kAutoUpdateTick);
  EXPECT_TRUE(next());  // on the tick
  ASSERT_TRUE(au.SetEnabled(true).ok());
  EXPECT_TRUE(next());  // on the wake, without time passing
  cancel();
  loop.join();
  EXPECT_FALSE(steps.TryRecv().has_value());
}

}  // namespace
}  // namespace corvanta::app
