// The auto-updater: installs a newer server release without the user's
// action and restarts into it, but only after a full idle window without
// any client end-to-end session, and never while an update or a restart is
// under way. It is the HTTP API's automatic-update switch too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/chan.h"
#include "base/time/time.h"
#include "server/internal/httpapi/ports.h"
#include "server/internal/update/update.h"

namespace corvanta::app {

class app;

// Time between two steps of the loop.
inline constexpr base::Duration kAutoUpdateTick = 10 * base::Second;
// How long no client may be connected before an installation or restart.
inline constexpr base::Duration kAutoUpdateIdleWindow = 60 * base::Second;

// Where the switch is kept.
class autoUpdateSettingStore {
 public:
  virtual ~autoUpdateSettingStore() = default;
  virtual base::Result<bool> Load() const = 0;
  virtual base::Error Save(bool enabled) const = 0;
};
// The settings file's "auto_update" key at `path`.
std::shared_ptr<autoUpdateSettingStore> configAutoUpdateStore(const std::string& path);

struct autoUpdaterOptions {
  std::shared_ptr<autoUpdateSettingStore> Store;  // absent: not persisted, starts off
  std::shared_ptr<httpapi::Updater> Updater;
  std::shared_ptr<httpapi::LifecycleGate> Lifecycle;
  // Asked at each restart, so a restarter installed later is used; may
  // return null.
  std::function<std::shared_ptr<httpapi::Restarter>()> Restarter;
  // Client end-to-end sessions open now.
  std::function<int64_t()> Sessions;
  std::string Version;
  bool PackageManaged = false;
  // Stamps failures and times the idle window and the ticker; the real
  // clock when absent.
  const base::Clock* Now = nullptr;
};

class autoUpdater final : public httpapi::AutoUpdate {
 public:
  explicit autoUpdater(autoUpdaterOptions opts);

  update::AutoUpdateStatus Status() override;
  // Persists first; a store that cannot be written changes nothing.
  base::Result<update::AutoUpdateStatus> SetEnabled(bool enabled) override;
  // Called after every update check, background or client-requested.
  void AfterCheck(const update::Check& check, const base::Error& err);
  // Steps at once, every tick and on each wake, until `ctx` ends.
  void run(const base::Context& ctx);

  // One pass of the loop.
  void step(const base::Context& ctx);
  // The idle time so far and whether the window has elapsed; a session or a
  // busy lifecycle ends the idle stretch.
  std::pair<base::Duration, bool> idleWindowElapsed();
  void upgradeWhenIdle(const base::Context& ctx, base::Duration idle);
  void restart(const std::string& reason);
  void resetIdle();
  void recordFailure(const std::string& op, const base::Error& err);

 private:
  void recordFailureLocked(const std::string& op, const base::Error& err);
  const base::Clock& clock() const { return opts_.Now ? *opts_.Now : base::RealClock(); }
  update::AutoUpdateStatus statusLocked() const;
  // Whether the updater reports a newer build installed but not running.
  bool restartPending(const base::Context& ctx);

  const autoUpdaterOptions opts_;
  base::Chan<bool> wake_{1};
  std::mutex mu_;
  bool enabled_ = false;         // guarded by mu_
  bool upgradePending_ = false;  // guarded by mu_
  std::string lastError_;        // guarded by mu_
  base::Time lastErrorAt_;       // guarded by mu_
  base::Time idleSince_;         // guarded by mu_; zero: no stretch measured
};

// The auto-updater of the application: the switch in the settings file at
// `settingsPath` (blank: the default settings file), the application's
// updater, lifecycle, current restarter and end-to-end session count.
std::shared_ptr<autoUpdater> newAppAutoUpdater(app& a, const std::string& settingsPath);

// Registers the loop as background work; nothing without an auto-updater or
// in the end-to-end-safe maintenance mode.
void startAutoUpdateLoop(app& a, const std::shared_ptr<autoUpdater>& updater,
                         const std::optional<base::Context>& ctx);

}  // namespace corvanta::app
