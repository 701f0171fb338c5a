// The tray host: the server's side of its menu-bar presence. It supplies
// the status the menu shows, polls the slow parts of it every 10 seconds,
// and carries out the menu's actions (open the desktop window or a console,
// show the recent server log, open the settings file, quit). The menu-bar
// component itself is a port: the server runs without one until it exists,
// as it does when the component fails to start.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "base/time/time.h"
#include "server/internal/app/runtime_config.h"
#include "server/internal/applog/stream.h"
#include "server/internal/config/config.h"
#include "server/internal/httpapi/ports.h"
#include "server/internal/uilang/uilang.h"

namespace corvanta::app {

class app;

inline constexpr base::Duration kTrayPollInterval = 10 * base::Second;
inline constexpr char kRecentServerLogName[] = "recent-server-log.txt";
// Entries written to the recent log file.
inline constexpr int kRecentLogEntries = 512;

// What the menu shows.
struct trayStatusRecord {
  bool Ready = false;
  std::string Version;
  std::string ListenAddr;
  std::string RelayState;
  int64_t PairedDevices = -1;
  std::string LatestVersion;
  int64_t Attention = 0;
  std::string Lang;
};

// What the menu asks of the server; called on the component's own tasks.
struct trayHandlers {
  std::function<trayStatusRecord()> Status;
  std::function<void(const std::string& page)> OpenWindow;  // "pair", "status", "diagnostics" or ""
  std::function<void(const std::string& action)> Console;   // "restart" or "check-update"
  std::function<void()> ViewLogs;
  std::function<void()> OpenConfig;
  std::function<void()> Quit;
  std::function<void(const std::string& message)> Logf;
};

// A running menu-bar presence.
class trayIcon {
 public:
  virtual ~trayIcon() = default;
  // Asks for a status write soon; dropped when one is pending. Never blocks.
  virtual void RequestRefresh() = 0;
  virtual void Stop() = 0;
};

// The menu-bar component and the desktop operations its actions use.
struct trayComponent {
  std::function<base::Result<std::shared_ptr<trayIcon>>(trayHandlers)> Start;
  // The console's arguments for a menu action; unknown actions fail.
  std::function<base::Result<std::vector<std::string>>(const std::string& action, const std::string& settingsPath)>
      ConsoleLaunchArgs;
  std::function<base::Error(const std::string& executable, const std::vector<std::string>& args)> LaunchConsole;
  // The command that opens the desktop window on a page, and its arguments.
  std::function<std::pair<std::string, std::vector<std::string>>(
      std::string_view os, const std::string& executable, const std::string& settingsPath,
      const std::string& bundle, const std::string& page)>
      WindowCommand;
  // Starts the command detached; a later failure goes to `report`.
  std::function<base::Error(const std::string& command, const std::vector<std::string>& args,
                            const std::function<void(const std::string&)>& report)>
      LaunchWindow;
  std::function<base::Error(const std::string& path)> OpenInTextEditor;
  // The system's preferred languages.
  std::function<std::vector<std::string>()> SystemLanguages;
  // On macOS: the user's desktop application bundle to open for the
  // settings file at `settingsPath`, or "" (the server runs inside a bundle,
  // serves another settings file, or no bundle is installed).
  std::function<std::string(const std::string& settingsPath)> DesktopAppBundle;
};

// The slow parts of the status, read on the poll task.
struct trayPollSources {
  std::function<int64_t()> pairedDevices;
  std::function<int64_t()> attention;
  std::function<uilang::Lang()> lang;
};

// What the host reads of the application; each may be absent.
struct trayHostDeps {
  std::shared_ptr<httpapi::Updater> updater;
  // The relay agent's state.
  std::function<std::string()> relayState;
  // The number of paired devices the registry lists.
  std::function<base::Result<int64_t>()> countPairedDevices;
  // Items of the last diagnostics run that need attention, by state directory.
  std::function<int64_t(const std::string& stateDir)> diagnosticsAttention;
  const base::Clock* clock = &base::RealClock();
};

class trayHost {
 public:
  trayHost() = default;
  ~trayHost();
  trayHost(const trayHost&) = delete;
  trayHost& operator=(const trayHost&) = delete;

  // Stores the sources' values; true when the menu needs a refresh (the
  // language or the attention count changed; the device count alone does not).
  bool poll(const trayPollSources& sources);
  // Polls at once and every 10 s until `stop` is called.
  void pollLoop(const trayPollSources& sources, const base::Clock& clock);
  // The boot sequence's: the server answers; the menu is refreshed.
  void markReady();
  // Ends polling, waits for the poll task and stops the icon; later calls
  // do nothing more.
  void stop();
  uilang::Lang storedLang(bool* valid) const;

  std::shared_ptr<trayIcon> icon;  // absent: disabled or failed to start
  std::atomic<bool> ready{false};
  std::atomic<int64_t> pairedDevices{-1};
  std::atomic<int64_t> attention{0};
  // A uilang::Lang, or -1 when the stored value is not a language.
  std::atomic<int> lang{static_cast<int>(uilang::Lang::kEnglish)};
  base::Signal stopPolling;
  base::TaskGroup pollTask;

 private:
  std::atomic<bool> iconStopped_{false};
};

// Starts the menu-bar presence unless the configuration turns it off. A
// component that is absent or fails to start leaves the host without icon
// and the server running. `quit` starts the orderly shutdown.
std::shared_ptr<trayHost> startTray(const trayHostDeps& deps, const trayComponent* component,
                                    const std::string& listenAddr, std::function<void()> quit,
                                    const RuntimeConfig& cfg);
// The application's updater; the other members are the composition root's to fill.
trayHostDeps appTrayHostDeps(app& a);
trayPollSources makeTrayPollSources(const trayHostDeps& deps, const trayComponent* component,
                                    const RuntimeConfig& cfg);
trayStatusRecord trayStatus(const trayHostDeps& deps, bool ready, const std::string& listenAddr,
                            int64_t pairedDevices, int64_t attention, const std::string& lang);

// The environment lookup `getenv`, or the process environment when absent.
std::function<std::string(std::string_view)> processEnvLookup(std::function<std::string(std::string_view)> getenv);
base::Result<config::SettingsMap> readSettingsFile(const std::string& path);
// CORVANTA_CLI_LANG from the environment, else from the settings file, else
// the system's preferred languages.
uilang::Lang trayLanguage(const std::string& settingsPath, const std::function<std::string(std::string_view)>& getenv,
                          const std::function<base::Result<config::SettingsMap>(const std::string&)>& readSettings,
                          const std::function<std::vector<std::string>()>& systemLanguages);

// The menu's actions; every failure is a warning under "TRAY".
void launchTrayConsole(const trayComponent& component, const std::string& action, const std::string& settingsPath);
void openTrayWindow(const trayComponent& component, const std::string& settingsPath, const std::string& page);
std::string trayAppBundle(const trayComponent& component, std::string_view os, const std::string& settingsPath);
void openTrayConfig(const trayComponent& component, const std::string& settingsPath);
void openRecentServerLog(const trayComponent& component, const std::string& settingsPath);

// Up to `n` of the most recent process log entries, oldest first.
std::vector<applog::Entry> recentLogEntries(int n);
std::vector<applog::Entry> recentLogEntriesFrom(applog::detail::logStream& stream, int n);
// One "YYYY-MM-DD HH:MM:SS [level] [category] message" line per entry in
// local time, each ended with CR LF; a fixed line when there are none.
std::string formatRecentLogEntries(const std::vector<applog::Entry>& entries);

}  // namespace corvanta::app
