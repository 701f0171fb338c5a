#include "server/internal/app/tray_host.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/clock/clock.h"
#include "base/sync/chan.h"
#include "server/internal/app/log_watch_for_test.h"
#include "server/internal/app/update_fakes_for_test.h"
#include "testing/tempdir.h"

namespace corvanta::app {
namespace {

class recordingTrayIcon final : public trayIcon {
 public:
  void RequestRefresh() override { refreshes.TrySend(1); }
  void Stop() override { stopped = true; }
  base::Chan<int> refreshes{16};
  std::atomic<bool> stopped{false};
};

// A menu-bar component that keeps the handlers it was given.
struct fakeTray {
  fakeTray() {
    component.Start = [this](trayHandlers h) -> base::Result<std::shared_ptr<trayIcon>> {
      ++starts;
      handlers = std::move(h);
      if (startErr) return startErr;
      return std::shared_ptr<trayIcon>(icon);
    };
    component.OpenInTextEditor = [this](const std::string& path) {
      std::lock_guard lock(mu);
      opened.push_back(path);
      return base::Error();
    };
  }
  trayComponent component;
  trayHandlers handlers;
  base::Error startErr;
  int starts = 0;
  std::shared_ptr<recordingTrayIcon> icon = std::make_shared<recordingTrayIcon>();
  std::mutex mu;
  std::vector<std::string> opened;
};

std::string readWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(TrayHost, DisabledOrUnavailableComponentsLeaveTheServerRunningWithoutIcon) {
  RuntimeConfig cfg;
  {
    fakeTray tray;
    cfg.TrayEnabled = false;
    applog::Subscription sub = applog::Subscribe(0);
    auto host = startTray({}, &tray.component, "127.0.0.1:1", nullptr, cfg);
    EXPECT_EQ(host->icon, nullptr);
    EXPECT_EQ(tray.starts, 0);
    int disabled = 0;
    while (auto e = sub.entries.TryRecv()) {
      disabled += e->Category == "TRAY" && e->Msg == "tray icon disabled by config key tray";
    }
    sub.cancel();
    EXPECT_EQ(disabled, 1);
  }
  cfg.TrayEnabled = true;
  {
    fakeTray tray;
    tray.startErr = base::New("no display");
    logWatch log;
    auto host = startTray({}, &tray.component, "127.0.0.1:1", nullptr, cfg);
    EXPECT_EQ(host->icon, nullptr);
    EXPECT_TRUE(log.saw("warn", "TRAY", "tray icon unavailable; server keeps running: no display"));
    host->markReady();  // nothing to refresh, nothing fails
    host->stop();
  }
  {
    logWatch log;
    auto host = startTray({}, nullptr, "127.0.0.1:1", nullptr, cfg);
    EXPECT_EQ(host->icon, nullptr);
    EXPECT_TRUE(log.saw("warn", "TRAY", "tray icon unavailable; server keeps running: menu bar component unavailable"));
  }
}

TEST(TrayHost, QuitEndsTheRunAndTheStatusShowsTheHostsValues) {
  fakeTray tray;
  base::FakeClock clock;
  trayHostDeps deps;
  deps.clock = &clock;
  deps.relayState = [] { return std::string("connected"); };
  deps.countPairedDevices = [] { return base::Result<int64_t>(int64_t{2}); };
  RuntimeConfig cfg;
  cfg.ConfigPath = "/nonexistent/config.toml";
  cfg.ProcessGetenv = [](std::string_view) { return std::string(); };
  int quits = 0;
  logWatch log;
  auto host = startTray(deps, &tray.component, "127.0.0.1:8443", [&quits] { ++quits; }, cfg);
  ASSERT_NE(host->icon, nullptr);
  host->markReady();
  trayStatusRecord s = tray.handlers.Status();
  EXPECT_TRUE(s.Ready);
  EXPECT_EQ(s.ListenAddr, "127.0.0.1:8443");
  EXPECT_EQ(s.RelayState, "connected");
  EXPECT_EQ(s.Lang, "en");
  tray.handlers.Quit();
  EXPECT_TRUE(log.saw("info", "TRAY", "quit requested from tray icon"));
  EXPECT_EQ(quits, 1);
  host->stop();
  EXPECT_TRUE(tray.icon->stopped);
}

TEST(TrayHost, LatestVersionOnlyWhileTheCachedCheckReportsAnUpdate) {
  auto updater = std::make_shared<scriptedUpdater>();
  trayHostDeps deps;
  deps.updater = updater;
  EXPECT_EQ(trayStatus(deps, true, "a", 1, 0, "en").LatestVersion, "");
  update::Check c;
  c.LatestVersion = "2.0.0";
  updater->cached = c;
  EXPECT_EQ(trayStatus(deps, true, "a", 1, 0, "en").LatestVersion, "");
  c.UpdateAvailable = true;
  updater->cached = c;
  EXPECT_EQ(trayStatus(deps, true, "a", 1, 0, "en").LatestVersion, "2.0.0");
  EXPECT_EQ(trayStatus({}, true, "a", 1, 0, "en").LatestVersion, "");
}

TEST(TrayHost, MenuLooksChangeRequestARefreshAndADeviceCountAloneDoesNot) {
  base::FakeClock clock;
  std::atomic<int64_t> devices{1}, attention{0};
  std::atomic<int> lang{static_cast<int>(uilang::Lang::kEnglish)};
  base::Chan<int> polled(16);
  trayPollSources sources;
  sources.pairedDevices = [&] {
    polled.TrySend(1);
    return devices.load();
  };
  sources.attention = [&] { return attention.load(); };
  sources.lang = [&] { return static_cast<uilang::Lang>(lang.load()); };
  auto icon = std::make_shared<recordingTrayIcon>();
  trayHost host;
  host.icon = icon;
  ASSERT_FALSE(base::Go(host.pollTask, "tray poll", [&] { host.pollLoop(sources, clock); }));
  auto waitFor = [](const base::Chan<int>& ch) {
    auto [bound, cancel] = base::WithTimeout(base::Background(), 20 * base::Second);
    bool got = ch.RecvUntil(bound).has_value();
    cancel();
    return got;
  };
  ASSERT_TRUE(waitFor(polled));  // at once
  clock.BlockUntil(1);
  devices = 2;
  clock.Advance(kTrayPollInterval);
  ASSERT_TRUE(waitFor(polled));
  clock.Advance(kTrayPollInterval);
  ASSERT_TRUE(waitFor(polled));  // the poll before has been acted on
  EXPECT_FALSE(icon->refreshes.TryRecv().has_value());
  EXPECT_EQ(host.pairedDevices.load(), 2);

  attention = 3;
  clock.Advance(kTrayPollInterval);
  EXPECT_TRUE(waitFor(icon->refreshes));
  lang = static_cast<int>(uilang::Lang::kSimplifiedChinese);
  clock.Advance(kTrayPollInterval);
  EXPECT_TRUE(waitFor(icon->refreshes));
  host.stop();
  EXPECT_TRUE(icon->stopped);
}

TEST(TrayLanguage, TheEnvironmentWinsThenTheSettingsFileThenTheSystem) {
  struct Case {
    const char* env;
    const char* setting;  // nullptr: the file cannot be read
    const char* system;
    uilang::Lang want;
  };
  using L = uilang::Lang;
  for (const Case& tc : {
           Case{"zh", "en", "en-US", L::kSimplifiedChinese},
           Case{"en", "zh", "zh-Hans-CN", L::kEnglish},
           Case{"xx", "zh-Hans", "en-US", L::kSimplifiedChinese},
           Case{"", nullptr, "zh-Hans-CN", L::kSimplifiedChinese},
           Case{"xx", "yy", "zh-Hans-CN", L::kSimplifiedChinese},
           Case{"xx", "yy", "en-GB", L::kEnglish},
       }) {
    auto getenv = [&](std::string_view name) { return name == "CORVANTA_CLI_LANG" ? tc.env : ""; };
    auto read = [&](const std::string&) -> base::Result<config::SettingsMap> {
      if (tc.setting == nullptr) return base::New("open config.toml: no such file or directory");
      return config::SettingsMap{{"CORVANTA_CLI_LANG", tc.setting}};
    };
    auto system = [&] { return std::vector<std::string>{tc.system}; };
    EXPECT_EQ(trayLanguage("/x/config.toml", getenv, read, system), tc.want)
        << tc.env << " / " << (tc.setting ? tc.setting : "(unreadable)") << " / " << tc.system;
  }
  // Without a settings path the file is not read.
  auto never = [](const std::string&) -> base::Result<config::SettingsMap> {
    ADD_FAILURE() << "read without a settings path";
    return config::SettingsMap{};
  };
  EXPECT_EQ(trayLanguage(" ", nullptr, never, nullptr), uilang::Lang::kEnglish);
}

TEST(RecentServerLog, TheLatestEntriesInLocalTimeWithCRLF) {
  EXPECT_EQ(formatRecentLogEntries({}), "No log entries recorded yet.\r\n");
  applog::detail::logStream empty(applog::detail::kStreamCapacity);
  EXPECT_TRUE(recentLogEntriesFrom(empty, kRecentLogEntries).empty());

  applog::Entry e;
  e.TS = base::Time::Unix(1700000000);
  e.Level = "warn";
  e.Category = "RELAY";
  e.Msg = "link lost";
  time_t t = 1700000000;
  struct tm local;
  localtime_r(&t, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  EXPECT_EQ(formatRecentLogEntries({e}), std::string(stamp) + " [warn] [RELAY] link lost\r\n");
}

TEST(RecentServerLog, WrittenOwnerOnlyWithoutFollowingALinkAndOpened) {
  for (int i = 0; i < 600; ++i) {
    applog::detail::processStream().publishEntry("info", "TEST", "entry " + std::to_string(i));
  }
  testing::TempDir dir;
  const std::string path = dir.Join(kRecentServerLogName);
  const std::string elsewhere = dir.Join("elsewhere.txt");
  std::ofstream(elsewhere) << "keep";
  ::chmod(elsewhere.c_str(), 0644);
  ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
  fakeTray tray;
  openRecentServerLog(tray.component, dir.Join("config.toml"));

  ASSERT_EQ(tray.opened, std::vector<std::string>{path});
  EXPECT_EQ(readWhole(elsewhere), "keep");
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = readWhole(path);
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 512u);
  EXPECT_TRUE(lines.front().ends_with(" [info] [TEST] entry 88")) << lines.front();
  EXPECT_TRUE(lines.back().ends_with(" [info] [TEST] entry 599")) << lines.back();

  // A file left with a wider mode is replaced by an owner-only one.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  std::ofstream(path) << "old";
  ::chmod(path.c_str(), 0644);
  openRecentServerLog(tray.component, dir.Join("config.toml"));
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TrayActions, ABlankSettingsPathHasNoFileToOpen) {
  fakeTray tray;
  logWatch log;
  openTrayConfig(tray.component, "  ");
  EXPECT_TRUE(log.saw("warn", "TRAY", "open config: no config file in use"));
  openTrayConfig(tray.component, "/x/config.toml");
  EXPECT_EQ(tray.opened, std::vector<std::string>{"/x/config.toml"});
  EXPECT_EQ(trayAppBundle(tray.component, "linux", "/x/config.toml"), "");
}

}  // namespace
}  // namespace corvanta::app
