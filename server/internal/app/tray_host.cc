#include "server/internal/app/tray_host.h"

#include <cstdlib>

#include "base/fs/fs.h"
#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "base/text/text.h"
#include "server/internal/app/app.h"
#include "server/internal/app/server_version.h"
#include "server/internal/app/state_dir.h"
#include "server/internal/applog/applog.h"
#include "server/internal/update/executable.h"

namespace corvanta::app {
namespace {

constexpr char kTrayCategory[] = "TRAY";
constexpr char kCLILangEnv[] = "CORVANTA_CLI_LANG";

const base::Error& errTrayComponentUnavailable = base::Sentinel("menu bar component unavailable");

}  // namespace

trayHost::~trayHost() { stop(); }

bool trayHost::poll(const trayPollSources& sources) {
  if (sources.pairedDevices) pairedDevices.store(sources.pairedDevices());
  int64_t oldAttention = attention.load();
  if (sources.attention) attention.store(sources.attention());
  int oldLang = lang.load();
  if (sources.lang) lang.store(static_cast<int>(sources.lang()));
  // The device count reaches the menu with the component's next regular
  // status write; only what changes the menu's look asks for one now.
  return oldLang < 0 || oldLang != lang.load() || oldAttention != attention.load();
}

void trayHost::pollLoop(const trayPollSources& sources, const base::Clock& clock) {
  base::Ticker ticker = base::NewTicker(clock, kTrayPollInterval);
  for (;;) {
    if (poll(sources) && icon) icon->RequestRefresh();
    if (base::Select({ticker.C().RecvCase(), base::SignalCase(stopPolling)}) != 0) break;
  }
  ticker.Stop();
}

void trayHost::markReady() {
  if (!icon) return;
  ready.store(true);
  icon->RequestRefresh();
}

void trayHost::stop() {
  stopPolling.Fire();
  pollTask.Wait();
  if (icon && !iconStopped_.exchange(true)) icon->Stop();
}

uilang::Lang trayHost::storedLang(bool* valid) const {
  int v = lang.load();
  *valid = v >= 0;
  return v >= 0 ? static_cast<uilang::Lang>(v) : uilang::Lang::kEnglish;
}

std::function<std::string(std::string_view)> processEnvLookup(std::function<std::string(std::string_view)> getenv) {
  if (getenv) return getenv;
  return [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
}

base::Result<config::SettingsMap> readSettingsFile(const std::string& path) { return config::Read(path); }

uilang::Lang trayLanguage(const std::string& settingsPath, const std::function<std::string(std::string_view)>& getenv,
                          const std::function<base::Result<config::SettingsMap>(const std::string&)>& readSettings,
                          const std::function<std::vector<std::string>()>& systemLanguages) {
  if (getenv) {
    if (auto l = uilang::Parse(getenv(kCLILangEnv)); l.ok()) return *l;
  }
  if (!base::text::TrimSpace(settingsPath).empty() && readSettings) {
    if (auto settings = readSettings(settingsPath); settings.ok()) {
      if (auto it = settings->find(kCLILangEnv); it != settings->end()) {
        if (auto l = uilang::Parse(it->second); l.ok()) return *l;
      }
    }
  }
  std::vector<std::string> languages = systemLanguages ? systemLanguages() : std::vector<std::string>{};
  return uilang::FromSystemLanguages(languages);
}

trayStatusRecord trayStatus(const trayHostDeps& deps, bool ready, const std::string& listenAddr,
                            int64_t pairedDevices, int64_t attention, const std::string& lang) {
  trayStatusRecord s;
  s.Ready = ready;
  s.Version = serverVersion();
  s.ListenAddr = listenAddr;
  if (deps.relayState) s.RelayState = deps.relayState();
  s.PairedDevices = pairedDevices;
  if (deps.updater) {
    if (auto cached = deps.updater->CachedCheck(); cached && cached->UpdateAvailable) {
      s.LatestVersion = cached->LatestVersion;
    }
  }
  s.Attention = attention;
  s.Lang = lang;
  return s;
}

trayPollSources makeTrayPollSources(const trayHostDeps& deps, const trayComponent* component,
                                    const RuntimeConfig& cfg) {
  trayPollSources s;
  const std::string stateDir = corvantaStateDirForConfig(cfg.ConfigPath);
  s.attention = [count = deps.diagnosticsAttention, stateDir]() -> int64_t { return count ? count(stateDir) : 0; };
  auto getenv = processEnvLookup(cfg.ProcessGetenv);
  std::function<std::vector<std::string>()> systemLanguages;
  if (component != nullptr) systemLanguages = component->SystemLanguages;
  s.lang = [settingsPath = cfg.ConfigPath, getenv, systemLanguages] {
    return trayLanguage(settingsPath, getenv, readSettingsFile, systemLanguages);
  };
  s.pairedDevices = [count = deps.countPairedDevices]() -> int64_t {
    if (!count) return -1;
    auto n = count();
    return n.ok() ? *n : -1;
  };
  return s;
}

trayHostDeps appTrayHostDeps(app& a) {
  trayHostDeps d;
  d.updater = a.services.Updater;
  d.clock = a.clock;
  return d;
}

std::shared_ptr<trayHost> startTray(const trayHostDeps& deps, const trayComponent* component,
                                    const std::string& listenAddr, std::function<void()> quit,
                                    const RuntimeConfig& cfg) {
  auto host = std::make_shared<trayHost>();
  if (!cfg.TrayEnabled) {
    applog::Info(kTrayCategory, "tray icon disabled by config key tray");
    return host;
  }
  if (component == nullptr || !component->Start) {
    applog::Warn(kTrayCategory, "tray icon unavailable; server keeps running: %v", errTrayComponentUnavailable);
    return host;
  }
  const std::string settingsPath = cfg.ConfigPath;
  // The handlers outlive no host: the component is stopped before the host goes.
  trayHost* h = host.get();
  trayComponent comp = *component;
  trayHandlers handlers;
  handlers.Status = [h, deps, listenAddr] {
    bool valid = false;
    uilang::Lang l = h->storedLang(&valid);
    return trayStatus(deps, h->ready.load(), listenAddr, h->pairedDevices.load(), h->attention.load(),
                      valid ? std::string(uilang::String(l)) : std::string());
  };
  handlers.OpenWindow = [comp, settingsPath](const std::string& page) { openTrayWindow(comp, settingsPath, page); };
  handlers.Console = [comp, settingsPath](const std::string& action) {
    launchTrayConsole(comp, action, settingsPath);
  };
  handlers.ViewLogs = [comp, settingsPath] { openRecentServerLog(comp, settingsPath); };
  handlers.OpenConfig = [comp, settingsPath] { openTrayConfig(comp, settingsPath); };
  handlers.Quit = [quit = std::move(quit)] {
    applog::Info(kTrayCategory, "quit requested from tray icon");
    if (quit) quit();
  };
  handlers.Logf = [](const std::string& message) { applog::Info(kTrayCategory, "%s", message); };
  auto icon = component->Start(std::move(handlers));
  if (!icon.ok()) {
    applog::Warn(kTrayCategory, "tray icon unavailable; server keeps running: %v", icon.error());
    return host;
  }
  host->icon = *icon;
  trayPollSources sources = makeTrayPollSources(deps, component, cfg);
  const base::Clock* clock = deps.clock ? deps.clock : &base::RealClock();
  if (base::Error err = base::Go(host->pollTask, "tray poll", [h, sources, clock] { h->pollLoop(sources, *clock); })) {
    applog::Warn(kTrayCategory, "tray status polling unavailable: %v", err);
  }
  return host;
}

void launchTrayConsole(const trayComponent& component, const std::string& action, const std::string& settingsPath) {
  auto exe = update::ResolveExecutablePath();
  if (!exe.ok()) {
    applog::Warn(kTrayCategory, "resolve server executable for %s: %v", action, exe.error());
    return;
  }
  if (!component.ConsoleLaunchArgs || !component.LaunchConsole) {
    applog::Warn(kTrayCategory, "open console for %s: %v", action, errTrayComponentUnavailable);
    return;
  }
  auto args = component.ConsoleLaunchArgs(action, settingsPath);
  if (!args.ok()) {
    applog::Warn(kTrayCategory, "%v", args.error());
    return;
  }
  if (base::Error err = component.LaunchConsole(*exe, *args)) {
    applog::Warn(kTrayCategory, "open console for %s: %v", action, err);
  }
}

std::string trayAppBundle(const trayComponent& component, std::string_view os, const std::string& settingsPath) {
  if (os != "darwin" || !component.DesktopAppBundle) return "";
  return component.DesktopAppBundle(settingsPath);
}

void openTrayWindow(const trayComponent& component, const std::string& settingsPath, const std::string& page) {
  auto exe = update::ResolveExecutablePath();
  if (!exe.ok()) {
    applog::Warn(kTrayCategory, "resolve server executable for the window: %v", exe.error());
    return;
  }
  if (!component.WindowCommand || !component.LaunchWindow) {
    applog::Warn(kTrayCategory, "open window: %s", errTrayComponentUnavailable.Message());
    return;
  }
  const std::string bundle = trayAppBundle(component, "darwin", settingsPath);
  auto [command, args] = component.WindowCommand("darwin", *exe, settingsPath, bundle, page);
  auto report = [](const std::string& text) { applog::Warn(kTrayCategory, "open window: %s", text); };
  if (base::Error err = component.LaunchWindow(command, args, report)) {
    applog::Warn(kTrayCategory, "open window: %s", err.Message());
  }
}

void openTrayConfig(const trayComponent& component, const std::string& settingsPath) {
  if (base::text::TrimSpace(settingsPath).empty()) {
    applog::Warn(kTrayCategory, "open config: no config file in use");
    return;
  }
  base::Error err = component.OpenInTextEditor ? component.OpenInTextEditor(settingsPath)
                                               : errTrayComponentUnavailable;
  if (err) applog::Warn(kTrayCategory, "open config: %v", err);
}

void openRecentServerLog(const trayComponent& component, const std::string& settingsPath) {
  const std::string text = formatRecentLogEntries(recentLogEntries(kRecentLogEntries));
  const std::string path = corvantaStatePathForConfig(settingsPath, kRecentServerLogName);
  // Replaced through a new owner-only file: a wider mode left on an older
  // file, or a symbolic link planted at the name, never receives the log.
  base::fs::WriteOptions options;
  options.sync = false;
  if (base::Error err = base::fs::WriteFileAtomic(path, text, 0600, options)) {
    applog::Warn(kTrayCategory, "write recent log: %v", err);
    return;
  }
  base::Error err = component.OpenInTextEditor ? component.OpenInTextEditor(path) : errTrayComponentUnavailable;
  if (err) applog::Warn(kTrayCategory, "open recent log: %v", err);
}

std::vector<applog::Entry> recentLogEntriesFrom(applog::detail::logStream& stream, int n) {
  std::vector<applog::Entry> out;
  if (n <= 0) return out;
  applog::Subscription sub = stream.subscribe(n);
  while (static_cast<int>(out.size()) < n) {
    auto e = sub.entries.TryRecv();
    if (!e) break;
    out.push_back(std::move(*e));
  }
  sub.cancel();
  return out;
}

std::vector<applog::Entry> recentLogEntries(int n) {
  return recentLogEntriesFrom(applog::detail::processStream(), n);
}

std::string formatRecentLogEntries(const std::vector<applog::Entry>& entries) {
  if (entries.empty()) return "No log entries recorded yet.\r\n";
  std::string out;
  for (const auto& e : entries) {
    base::Time::Fields f = e.TS.Local().Civil();
    out += base::Sprintf("%04d-%02d-%02d %02d:%02d:%02d [%s] [%s] %s\r\n", f.year, f.month, f.day, f.hour, f.minute,
                         f.second, e.Level, e.Category, e.Msg);
  }
  return out;
}

}  // namespace corvanta::app
