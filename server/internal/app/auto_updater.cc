#include "server/internal/app/auto_updater.h"

#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "base/sync/timer.h"
#include "base/text/text.h"
#include "server/internal/app/app.h"
#include "server/internal/app/maintenance.h"
#include "server/internal/app/server_version.h"
#include "server/internal/applog/applog.h"
#include "server/internal/config/config.h"
#include "server/internal/config/stores.h"
#include "server/internal/relayagent/e2e.h"

namespace corvanta::app {
namespace {

constexpr char kAutoUpdateCategory[] = "UPGRADE";

const base::Error& errAutoRestartUnavailable = base::Sentinel("server restart unavailable");
const base::Error& errAutoUpdaterNotConfigured = base::Sentinel("updater not configured");

class autoUpdateConfigStore final : public autoUpdateSettingStore {
 public:
  explicit autoUpdateConfigStore(std::string path) : store_{std::move(path)} {}
  base::Result<bool> Load() const override { return store_.Load(); }
  base::Error Save(bool enabled) const override { return store_.Save(enabled); }

 private:
  config::AutoUpdateStore store_;
};

base::Duration autoUpdateWholeSeconds(base::Duration d) { return base::Second * (d / base::Second); }

}  // namespace

std::shared_ptr<autoUpdateSettingStore> configAutoUpdateStore(const std::string& path) {
  return std::make_shared<autoUpdateConfigStore>(path);
}

autoUpdater::autoUpdater(autoUpdaterOptions opts) : opts_(std::move(opts)) {
  if (!opts_.Store) return;
  auto loaded = opts_.Store->Load();
  if (!loaded.ok()) {
    applog::Warn(kAutoUpdateCategory, "auto update setting load failed, treating as on: %v", loaded.error());
    enabled_ = true;
  } else {
    enabled_ = *loaded;
  }
}

update::AutoUpdateStatus autoUpdater::statusLocked() const {
  update::AutoUpdateStatus s;
  s.Enabled = enabled_;
  s.PackageManaged = opts_.PackageManaged;
  s.LastError = lastError_;
  s.LastErrorAt = lastErrorAt_;
  return s;
}

update::AutoUpdateStatus autoUpdater::Status() {
  std::lock_guard lock(mu_);
  return statusLocked();
}

base::Result<update::AutoUpdateStatus> autoUpdater::SetEnabled(bool enabled) {
  if (opts_.Store) {
    if (base::Error err = opts_.Store->Save(enabled)) return base::Errorf("save auto update setting: %w", err);
  }
  update::AutoUpdateStatus status;
  {
    std::lock_guard lock(mu_);
    enabled_ = enabled;
    idleSince_ = base::Time();
    // Switching on asks for an attempt at the next idle step; off drops one.
    upgradePending_ = enabled;
    status = statusLocked();
  }
  applog::Info(kAutoUpdateCategory, "auto update set: enabled=%t", enabled);
  if (enabled) wake_.TrySend(true);
  return status;
}

void autoUpdater::AfterCheck(const update::Check& check, const base::Error& err) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (!err) {
      lastError_.clear();
      lastErrorAt_ = base::Time();
    }
    if (!enabled_) return;
    if (err) {
      recordFailureLocked("check", err);
      return;
    }
    if (check.UpdateAvailable || !check.Updates.empty()) {
      upgradePending_ = true;
      wake = true;
    }
  }
  if (wake) wake_.TrySend(true);
}

void autoUpdater::run(const base::Context& ctx) {
  base::Ticker ticker = base::NewTicker(clock(), kAutoUpdateTick);
  struct StopTicker {
    base::Ticker& t;
    ~StopTicker() { t.Stop(); }
  } stop{ticker};
  for (;;) {
    step(ctx);
    int chosen = base::Select({ticker.C().RecvCase(), wake_.RecvCase(), base::SignalCase(base::Signal(ctx.Done()))});
    if (chosen == 2) return;
  }
}

void autoUpdater::step(const base::Context& ctx) {
  bool enabled;
  {
    std::lock_guard lock(mu_);
    enabled = enabled_;
    if (!enabled) idleSince_ = base::Time();
  }
  if (!enabled || ctx.Err()) return;
  auto [idle, elapsed] = idleWindowElapsed();
  if (!elapsed) return;
  bool pending;
  {
    std::lock_guard lock(mu_);
    pending = upgradePending_;
  }
  if (pending) {
    upgradeWhenIdle(ctx, idle);
    return;
  }
  // A newer build installed by other means is started after the idle window.
  if (restartPending(ctx)) {
    resetIdle();
    restart(base::Sprintf("idle restart scheduled after %s without client E2E connections", autoUpdateWholeSeconds(idle)));
  }
}

std::pair<base::Duration, bool> autoUpdater::idleWindowElapsed() {
  const auto& gate = opts_.Lifecycle;
  if ((gate && (gate->UpdateInProgress() || gate->RestartInProgress())) ||
      (opts_.Sessions && opts_.Sessions() > 0)) {
    resetIdle();
    return {base::Duration(), false};
  }
  base::Time now = clock().Now();
  base::Duration idle;
  {
    std::lock_guard lock(mu_);
    if (idleSince_.IsZero()) idleSince_ = now;
    idle = now.Sub(idleSince_);
  }
  return {idle, idle >= kAutoUpdateIdleWindow};
}

void autoUpdater::upgradeWhenIdle(const base::Context& ctx, base::Duration idle) {
  std::function<void()> release;
  if (opts_.Lifecycle) {
    auto begun = opts_.Lifecycle->BeginUpdate();
    if (!begun.ok()) {
      // Another update or restart is running: the pending flag stays for the next idle step.
      applog::Info(kAutoUpdateCategory, "auto update install skipped: %v", begun.error());
      return;
    }
    release = *begun;
  }
  resetIdle();
  update::Result result;
  base::Error err = errAutoUpdaterNotConfigured;
  if (opts_.Updater) err = opts_.Updater->Upgrade(ctx, &result);
  if (release) release();
  bool enabled;
  {
    std::lock_guard lock(mu_);
    upgradePending_ = false;
    if (err) {
      recordFailureLocked("update", err);
      return;
    }
    lastError_.clear();
    lastErrorAt_ = base::Time();
    enabled = enabled_;
  }
  if (result.Updated) {
    applog::Info(kAutoUpdateCategory, "auto update installed: previous=%s target=%s", result.PreviousVersion,
                 result.TargetVersion);
  } else if (!restartPending(ctx)) {
    return;
  }
  // Switched off while installing: the new build waits for a manual restart.
  if (!enabled) return;
  restart(base::Sprintf("restart scheduled after idle install (idle %s before install)", autoUpdateWholeSeconds(idle)));
}

bool autoUpdater::restartPending(const base::Context& ctx) {
  if (!opts_.Updater) return false;
  update::Check running;
  running.CurrentVersion = opts_.Version;
  return opts_.Updater->WithInstalledState(ctx, running).RestartPending;
}

void autoUpdater::restart(const std::string& reason) {
  std::function<void()> release;
  if (opts_.Lifecycle) {
    auto begun = opts_.Lifecycle->BeginRestart();
    if (!begun.ok()) {
      applog::Info(kAutoUpdateCategory, "auto update restart skipped: %v", begun.error());
      return;
    }
    release = *begun;
  }
  std::shared_ptr<httpapi::Restarter> restarter = opts_.Restarter ? opts_.Restarter() : nullptr;
  if (!restarter) {
    if (release) release();
    recordFailure("restart", errAutoRestartUnavailable);
    return;
  }
  if (base::Error err = restarter->Restart()) {
    if (release) release();
    recordFailure("restart", err);
    return;
  }
  // The restart phase stays open: the restart replaces the process.
  applog::Info(kAutoUpdateCategory, "auto update %s", reason);
}

void autoUpdater::resetIdle() {
  std::lock_guard lock(mu_);
  idleSince_ = base::Time();
}

void autoUpdater::recordFailure(const std::string& op, const base::Error& err) {
  std::lock_guard lock(mu_);
  recordFailureLocked(op, err);
}

void autoUpdater::recordFailureLocked(const std::string& op, const base::Error& err) {
  // A shutdown cancels what runs; that is no failure.
  if (base::Is(err, base::ErrCanceled)) return;
  lastError_ = op + ": " + err.Message();
  lastErrorAt_ = clock().Now();
  applog::Warn(kAutoUpdateCategory, "auto update %s failed: %v", op, err);
}

std::shared_ptr<autoUpdater> newAppAutoUpdater(app& a, const std::string& settingsPath) {
  std::string path = settingsPath;
  if (base::text::TrimSpace(path).empty()) {
    auto def = config::FilePath();
    path = def.ok() ? *def : std::string();
  }
  autoUpdaterOptions o;
  o.Store = configAutoUpdateStore(path);
  o.Updater = a.services.Updater;
  // The application owns its lifecycle and outlives the auto-updater.
  o.Lifecycle = httpapi::NewLifecycleGate(std::shared_ptr<lifecycle::Lifecycle>(std::shared_ptr<void>(), &a.lifecycle));
  // Read at each restart: the process restarter replaces the unavailable
  // one when the routes are attached, before the background loops start.
  o.Restarter = [&a] { return a.services.Restarter; };
  o.Sessions = [&a]() -> int64_t { return a.e2eSessions ? a.e2eSessions->Active() : 0; };
  o.Version = serverVersion();
  o.PackageManaged = false;
  o.Now = a.clock;
  return std::make_shared<autoUpdater>(std::move(o));
}

void startAutoUpdateLoop(app& a, const std::shared_ptr<autoUpdater>& updater,
                         const std::optional<base::Context>& ctx) {
  if (!updater || e2eSafeMaintenanceEnabled()) return;
  base::Context run_ctx = ctx ? *ctx : base::Background();
  a.goBackground("auto update", [updater, run_ctx] { updater->run(run_ctx); });
}

}  // namespace corvanta::app
