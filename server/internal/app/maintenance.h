// The end-to-end-safe maintenance mode: with CORVANTA_E2E_SAFE_MAINTENANCE
// set to exactly "1", the HTTP API's update check, upgrade, restart and their
// lifecycle gate answer as if everything succeeded, report a fixed update,
// install nothing and restart nothing. Outside the HTTP API nothing changes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "server/internal/httpapi/deps.h"
#include "server/internal/httpapi/ports.h"
#include "server/internal/update/update.h"

namespace corvanta::app {

inline constexpr char kE2ESafeMaintenanceEnv[] = "CORVANTA_E2E_SAFE_MAINTENANCE";

// Whether the mode is on in the process environment.
bool e2eSafeMaintenanceEnabled();

// Never refuses; the release does nothing.
class e2eSafeLifecycleGate final : public httpapi::LifecycleGate {
 public:
  base::Result<std::function<void()>> BeginRestart() override;
  base::Result<std::function<void()>> BeginUpdate() override;
  bool RestartInProgress() const override { return false; }
  bool UpdateInProgress() const override { return false; }
};

class e2eSafeRestarter final : public httpapi::Restarter {
 public:
  base::Error Restart() override { return {}; }
};

// Every call answers anew: a check that always finds the update "e2e", and
// an upgrade to it that installs nothing.
class e2eSafeUpdater final : public httpapi::Updater {
 public:
  explicit e2eSafeUpdater(std::string version, const base::Clock& clock = base::RealClock())
      : version(std::move(version)), clock_(clock) {}

  std::optional<update::Check> CachedCheck() override;
  base::Error Check(const base::Context& ctx, update::Check* out) override;
  std::string CurrentRegion() override { return "global"; }
  base::Error Upgrade(const base::Context& ctx, update::Result* out) override;
  base::Error UpgradeStream(const base::Context& ctx, const update::ProgressFunc& progress,
                            const update::UpgradeOptions& options, update::Result* out) override;
  base::Error UpgradeWithOptions(const base::Context& ctx, const update::UpgradeOptions& options,
                                 update::Result* out) override;
  update::Check WithInstalledState(const base::Context& ctx, update::Check check) override;

  std::string version;  // empty: the server version

 private:
  std::string currentVersion() const;
  update::Check maintenanceCheck() const;
  update::Result maintenanceResult() const;

  const base::Clock& clock_;
};

// In the mode: no auto-update switch, and the three stand-ins in place of
// the lifecycle gate, the updater and the restarter.
void applyE2ESafeMaintenance(httpapi::Deps& deps);

}  // namespace corvanta::app
