// Scripted stand-ins for the self-updater, the lifecycle gate and the
// restarter, for tests of the update check, the auto-updater and the tray.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "server/internal/httpapi/ports.h"
#include "server/internal/update/update.h"

namespace corvanta::app {

// Every answer comes from the script members; calls are counted.
class scriptedUpdater final : public httpapi::Updater {
 public:
  std::optional<update::Check> CachedCheck() override {
    std::lock_guard lock(mu);
    return cached;
  }
  base::Error Check(const base::Context& ctx, update::Check* out) override {
    std::function<base::Error(const base::Context&, update::Check*)> fn;
    {
      std::lock_guard lock(mu);
      ++checks;
      fn = check;
    }
    return fn ? fn(ctx, out) : base::Error();
  }
  std::string CurrentRegion() override { return "global"; }
  base::Error Upgrade(const base::Context&, update::Result* out) override {
    std::function<void()> during;
    {
      std::lock_guard lock(mu);
      ++upgrades;
      during = duringUpgrade;
      *out = upgradeResult;
    }
    if (during) during();
    std::lock_guard lock(mu);
    return upgradeError;
  }
  base::Error UpgradeStream(const base::Context& ctx, const update::ProgressFunc&, const update::UpgradeOptions&,
                            update::Result* out) override {
    return Upgrade(ctx, out);
  }
  base::Error UpgradeWithOptions(const base::Context& ctx, const update::UpgradeOptions&,
                                 update::Result* out) override {
    return Upgrade(ctx, out);
  }
  update::Check WithInstalledState(const base::Context&, update::Check c) override {
    std::lock_guard lock(mu);
    installedVersion = c.CurrentVersion;
    c.RestartPending = restartPending;
    return c;
  }

  std::mutex mu;
  std::function<base::Error(const base::Context&, update::Check*)> check;
  std::optional<update::Check> cached;
  update::Result upgradeResult;
  base::Error upgradeError;
  std::function<void()> duringUpgrade;  // runs inside Upgrade
  bool restartPending = false;
  std::string installedVersion;  // the running version last asked about
  int checks = 0;
  int upgrades = 0;
};

// Grants or refuses as told and counts begins and releases.
class recordingGate final : public httpapi::LifecycleGate {
 public:
  base::Result<std::function<void()>> BeginRestart() override {
    std::lock_guard lock(mu);
    ++restartsBegun;
    if (refuseRestart) return refuseRestart;
    return std::function<void()>([this] {
      std::lock_guard l(mu);
      ++restartsReleased;
    });
  }
  base::Result<std::function<void()>> BeginUpdate() override {
    std::lock_guard lock(mu);
    ++updatesBegun;
    if (refuseUpdate) return refuseUpdate;
    return std::function<void()>([this] {
      std::lock_guard l(mu);
      ++updatesReleased;
    });
  }
  bool RestartInProgress() const override { return false; }
  bool UpdateInProgress() const override { return false; }

  mutable std::mutex mu;
  base::Error refuseRestart, refuseUpdate;
  int restartsBegun = 0, restartsReleased = 0, updatesBegun = 0, updatesReleased = 0;
};

class recordingRestarter final : public httpapi::Restarter {
 public:
  base::Error Restart() override {
    std::lock_guard lock(mu);
    ++restarts;
    return err;
  }
  std::mutex mu;
  base::Error err;
  int restarts = 0;
};

}  // namespace corvanta::app
