#include "server/internal/app/maintenance.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "server/internal/app/server_version.h"

namespace corvanta::app {
namespace {

// A reserved example host: the mode never points at a real release.
constexpr char kMaintenanceReleaseURL[] = "https://example.com/corvanta/e2e";

const std::vector<update::Progress>& maintenanceSteps() {
  static const auto* steps = new std::vector<update::Progress>{
      {"check", "e2e maintenance check"},
      {"install", "e2e maintenance install skipped"},
      {"complete", "e2e maintenance complete"},
  };
  return *steps;
}

}  // namespace

bool e2eSafeMaintenanceEnabled() {
  const char* v = std::getenv(kE2ESafeMaintenanceEnv);
  return v != nullptr && std::string_view(v) == "1";
}

base::Result<std::function<void()>> e2eSafeLifecycleGate::BeginRestart() { return std::function<void()>([] {}); }
base::Result<std::function<void()>> e2eSafeLifecycleGate::BeginUpdate() { return std::function<void()>([] {}); }

std::string e2eSafeUpdater::currentVersion() const { return version.empty() ? serverVersion() : version; }

update::Check e2eSafeUpdater::maintenanceCheck() const {
  update::Check c;
  c.CurrentVersion = currentVersion();
  c.CurrentRegion = "global";
  c.LatestVersion = "e2e";
  c.ReleaseURL = kMaintenanceReleaseURL;
  c.AssetName = "corvanta-server-e2e";
  c.UpdateAvailable = true;
  c.Comparable = true;
  c.CheckedAt = clock_.Now().UTC().FormatRFC3339();
  return c;
}

update::Result e2eSafeUpdater::maintenanceResult() const {
  update::Result r;
  r.PreviousVersion = currentVersion();
  r.TargetVersion = "e2e";
  r.Updated = true;
  r.Progress = maintenanceSteps();
  return r;
}

std::optional<update::Check> e2eSafeUpdater::CachedCheck() { return maintenanceCheck(); }

base::Error e2eSafeUpdater::Check(const base::Context&, update::Check* out) {
  *out = maintenanceCheck();
  return {};
}

base::Error e2eSafeUpdater::Upgrade(const base::Context&, update::Result* out) {
  *out = maintenanceResult();
  return {};
}

base::Error e2eSafeUpdater::UpgradeStream(const base::Context&, const update::ProgressFunc& progress,
                                          const update::UpgradeOptions&, update::Result* out) {
  for (const update::Progress& step : maintenanceSteps()) {
    if (progress) progress(step);
  }
  *out = maintenanceResult();
  return {};
}

base::Error e2eSafeUpdater::UpgradeWithOptions(const base::Context&, const update::UpgradeOptions&,
                                               update::Result* out) {
  *out = maintenanceResult();
  return {};
}

update::Check e2eSafeUpdater::WithInstalledState(const base::Context&, update::Check check) { return check; }

void applyE2ESafeMaintenance(httpapi::Deps& deps) {
  deps.AutoUpdate = nullptr;
  deps.Lifecycle = std::make_shared<e2eSafeLifecycleGate>();
  deps.Updater = std::make_shared<e2eSafeUpdater>(serverVersion());
  deps.Restarter = std::make_shared<e2eSafeRestarter>();
}

}  // namespace corvanta::app
