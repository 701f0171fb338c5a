#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "server/internal/app/app.h"
#include "server/internal/app/app_fixture_for_test.h"
#include "server/internal/app/backend_launch.h"
#include "server/internal/app/executable_paths.h"
#include "server/internal/app/session_mux.h"
#include "server/internal/config/config.h"
#include "testing/tempdir.h"

namespace corvanta::app {
namespace {

// A launcher over fakes: tmux and herdr answer when named healthy.
std::unique_ptr<backendlaunch::Ensurer> healthLauncher(base::FakeClock& clock, std::vector<std::string> enabled,
                                                       std::set<std::string> healthy) {
  backendlaunch::Config cfg;
  cfg.Enabled = std::move(enabled);
  cfg.Clock = &clock;
  cfg.ResolveTmuxBin = [](const base::Context&) -> base::Result<std::string> { return std::string("/usr/bin/tmux"); };
  cfg.TmuxSocket = "/run/tmux.sock";
  cfg.TmuxSocketReady = [](const std::string&) { return base::Error(); };
  cfg.Exec = [healthy](const base::Context&, const std::string&, const std::vector<std::string>&,
                       const backendlaunch::ExecOpts&) {
    return std::make_pair(backendlaunch::ExecResult{},
                          healthy.count("tmux") ? base::Error() : base::New("no server running"));
  };
  cfg.HerdrSocket = "/run/herdr.sock";
  cfg.DialHerdr = [healthy](const base::Context&, const std::string&) {
    return healthy.count("herdr") ? base::Error() : base::New("connection refused");
  };
  cfg.Discover = [](const base::Context&) { return base::Error(); };
  cfg.ReadyNow = [] { return true; };
  return backendlaunch::New(cfg);
}

std::vector<std::string> describe(const transport::SessionBackendsDTO& doc) {
  std::vector<std::string> out;
  for (const auto& d : doc.Backends) {
    std::string line = d.Name + (d.Health.Healthy ? " healthy" : " unhealthy");
    if (d.Health.LastError) line += " " + d.Health.LastError->Code + " " + d.Health.LastError->Message;
    out.push_back(line);
  }
  return out;
}

TEST(BackendsDocument, HealthAndDefaultBackend) {
  base::FakeClock clock;
  transport::SessionBackendFailureDTO luvus_failed;
  luvus_failed.Backend = "luvus";
  luvus_failed.Stage = "init";
  luvus_failed.Code = "init_failed";
  luvus_failed.Message = "luvus socket is not private";
  struct Case {
    const char* name;
    std::string configured_default;
    std::vector<std::string> configured;
    std::vector<transport::SessionBackendFailureDTO> init_failures;
    std::set<std::string> healthy;
    std::vector<std::string> want;
    std::string want_default;
    int kicks;
  };
  const Case cases[] = {
      {"herdr first when healthy", "tmux", {"tmux", "herdr"}, {}, {"tmux", "herdr"},
       {"tmux healthy", "herdr healthy"}, "herdr", 0},
      {"the first healthy one", "herdr", {"herdr", "tmux"}, {}, {"tmux"},
       {"herdr unhealthy probe_failed connection refused", "tmux healthy"}, "tmux", 1},
      {"none healthy: the configured default", "tmux", {"herdr", "tmux"}, {}, {},
       {"herdr unhealthy probe_failed connection refused", "tmux unhealthy probe_failed tmux -V: no server running"},
       "tmux", 1},
      {"failed at start-up: listed last, default moves on", "luvus", {"luvus", "tmux"}, {luvus_failed}, {"tmux"},
       {"tmux healthy", "luvus unhealthy init_failed luvus socket is not private"}, "tmux", 1},
      {"failed at start-up, none healthy", "luvus", {"luvus", "tmux"}, {luvus_failed}, {},
       {"tmux unhealthy probe_failed tmux -V: no server running",
        "luvus unhealthy init_failed luvus socket is not private"},
       "tmux", 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    app a;
    a.clock = &clock;
    a.sessionBackendName = tc.configured_default;
    a.sessionBackends = tc.configured;
    a.backendInitFailures = tc.init_failures;
    a.backendLaunch = healthLauncher(clock, a.enabledBackends(), tc.healthy);
    std::atomic<int> kicks{0};
    a.ensureLiveHook = [&](const base::Context&, const std::vector<std::string>& requested) {
      EXPECT_TRUE(requested.empty());
      ++kicks;
      backendlaunch::Ensurer::Live live;
      live.Backend = "tmux";
      return live;
    };
    transport::SessionBackendsDTO doc = a.sessionBackendsDTO();
    EXPECT_EQ(describe(doc), tc.want);
    EXPECT_EQ(doc.DefaultCreateBackend, tc.want_default);
    EXPECT_FALSE(doc.Installation);
    auto [bound, cancel] = base::WithTimeout(base::Background(), base::Minute);
    a.waitBackgroundLoops(bound);
    cancel();
    EXPECT_EQ(kicks, tc.kicks);
  }
}

TEST(BackendsDocument, Capabilities) {
  app a;
  const transport::SessionCapabilitiesDTO herdr = a.backendCapabilitiesDTO("herdr");
  EXPECT_TRUE(herdr.Windows && herdr.Panes && herdr.AgentModelArguments && herdr.TerminalScroll);
  EXPECT_FALSE(herdr.CopyMode || herdr.TmuxCommands || herdr.WorkspaceManagement);
  EXPECT_EQ(herdr.CloseWorkspace, false);
  EXPECT_EQ(herdr.ClosePane, true);
  EXPECT_FALSE(herdr.TargetSwitch.has_value() || herdr.ScreenSelect.has_value());
  const transport::SessionCapabilitiesDTO hc = a.backendCapabilitiesDTO("hc");
  EXPECT_TRUE(hc.Windows && !hc.Panes && hc.AgentWindows);
  EXPECT_EQ(hc.ZoomPane, false);
  EXPECT_EQ(hc.ScreenSelect, true);
  const transport::SessionCapabilitiesDTO luvus = a.backendCapabilitiesDTO("luvus");
  EXPECT_TRUE(luvus.WorkspaceManagement && !luvus.AgentModelArguments);
  EXPECT_EQ(luvus.DefaultCWDStored, false);
  EXPECT_EQ(a.backendCapabilitiesDTO("shell").CreateWorkspace, true);
  const transport::SessionCapabilitiesDTO tmux = a.backendCapabilitiesDTO("tmux");
  EXPECT_TRUE(tmux.CopyMode && tmux.TmuxCommands && tmux.LayoutEditing);
  EXPECT_FALSE(tmux.TargetSwitch.has_value());  // no session catalog
  EXPECT_EQ(a.probeShell(base::Background()).Message(), "shell provider is not configured");
}

// tmux's probe succeeds, but its catalog provider has published nothing
// yet, and then its session listing fails.
TEST(BackendsDocument, TmuxProviderAndDiscoveryHealth) {
  hubFixture f;
  f.a.backendLaunch = healthLauncher(f.clock, {"tmux"}, {"tmux"});
  corvanta::testing::TempDir dir;
  auto catalog = sessionmux::Catalog::Open(dir.Join("session-sids.json"), &f.clock, "tmux", true);
  ASSERT_TRUE(catalog.ok()) << catalog.error().Message();
  f.a.sessionCatalog = std::move(*catalog);
  auto agg = sessionmux::StartAggregator(base::Background(), f.a.sessionCatalog.get(),
                                         {std::make_shared<tmuxMuxProvider>(f.hub, f.a.tmuxSocket)});
  ASSERT_TRUE(agg.ok()) << agg.error().Message();
  f.a.sessionAgg = std::move(*agg);

  backendHealthMap health = f.a.backendHealthMapContext(base::Background());
  transport::SessionBackendHealthDTO tmux = health.at("tmux");
  EXPECT_FALSE(tmux.Healthy);
  EXPECT_FALSE(tmux.UsingLKG);
  ASSERT_TRUE(tmux.LastError);
  EXPECT_EQ(tmux.LastError->Code, "probe_failed");
  EXPECT_EQ(tmux.LastError->Message, "session backend provider is unhealthy");
  EXPECT_EQ(tmux.LastError->At, f.clock.Now().UTC().FormatRFC3339());
  EXPECT_EQ(f.a.backendCapabilitiesDTO("tmux").TargetSwitch, true);

  f.hub->recordListSessionsResult(base::Background(), base::New("server exited unexpectedly"));
  tmux = f.a.backendHealthMapContext(base::Background()).at("tmux");
  EXPECT_FALSE(tmux.Healthy);
  EXPECT_FALSE(tmux.UsingLKG);  // no list was ever published
  ASSERT_TRUE(tmux.LastError);
  EXPECT_EQ(tmux.LastError->Code, "session_list_failed");
  f.a.sessionAgg.reset();
}

// A settings file and a finder that sees only the test's directory.
struct backendFinderFixture {
  backendFinderFixture() {
    settings = dir.Join("config.toml");
    EXPECT_FALSE(config::EnsureFile(settings));
    resolver.ProcessPath = [this] { return dir.Join("bin"); };
    resolver.LoginShellPath = [] { return exefinder::LoginShellSnapshot{}; };
    cfg.ConfigPath = settings;
    cfg.ProcessGetenv = [](std::string_view) { return std::string(); };
    installed = dir.Join("installed-herdr");
    std::ofstream(installed) << "#!/bin/sh\necho 'herdr 0.9.1'\n";
    chmod(installed.c_str(), 0755);
    a.sessionBackends = std::vector<std::string>{"herdr", "tmux"};
    a.executableFinder = std::make_shared<runtimeExecutableFinder>(
        settings, resolver, std::make_shared<runtimeExecutablePaths>(cfg));
  }
  corvanta::testing::TempDir dir;
  std::string settings, installed;
  exefinder::Resolver resolver;
  RuntimeConfig cfg;
  app a;
};

TEST(InstalledBackend, EligibilityAndAvailability) {
  backendFinderFixture f;
  transport::SessionBackendFailureDTO failed;
  failed.Backend = "tmux";
  f.a.backendInitFailures = {failed};
  struct Case {
    std::string backend;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"herdr", "", ""},
      {"tmux", "backend_init_failed",
       "tmux failed to initialize at startup; fix the reported error and restart the server"},
      {"luvus", "backend_not_enabled", "luvus is not enabled in the server configuration"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.backend);
    base::Error err = f.a.backendInstallEligible(tc.backend);
    const auto* start = base::As<backendinstall::StartError>(err);
    EXPECT_EQ(start ? start->Code : "", tc.code);
    EXPECT_EQ(err ? err.Message() : "", tc.message);
    if (start) {
      EXPECT_EQ(start->Backend, tc.backend);
    }
  }

  EXPECT_FALSE(f.a.backendBinaryAvailable(base::Background(), "herdr"));  // not found anywhere
  EXPECT_EQ(f.a.resolveBackendBinary(base::Background(), "luvus").error().Message(),
            "backend \"luvus\" has no installable binary");
  EXPECT_FALSE(f.a.backendBinaryAvailable(base::Background(), "luvus"));
  f.a.initBackendInstallation(f.cfg);
  const backendinstall::Options& o = f.a.backendInstallOptions;
  EXPECT_EQ(o.StatePath, f.dir.Join("backend_installations.json"));
  EXPECT_TRUE(o.Eligible("luvus"));
  EXPECT_FALSE(o.Available(base::Background(), "hc"));
  EXPECT_FALSE(f.a.backendInstall);
}

TEST(InstalledBackend, Activation) {
  backendFinderFixture f;
  std::vector<backendlaunch::Ensurer::Live> answers;
  int ensures = 0;
  f.a.ensureLiveHook = [&](const base::Context&, const std::vector<std::string>& requested) {
    EXPECT_EQ(requested, std::vector<std::string>{"herdr"});
    return answers.at(ensures++);
  };
  auto failed = [](const std::string& code, const std::string& message) {
    transport::SessionBackendFailureDTO f;
    f.Backend = "herdr";
    f.Code = code;
    f.Message = message;
    backendlaunch::Ensurer::Live live;
    live.Failures = {f};
    live.Err = base::Error(std::make_shared<backendlaunch::UnavailableError>(live.Failures));
    return live;
  };
  auto live = [](const std::string& backend) {
    backendlaunch::Ensurer::Live l;
    l.Backend = backend;
    return l;
  };
  struct Case {
    const char* name;
    std::vector<backendlaunch::Ensurer::Live> answers;
    int ensures;
    std::string want;
  };
  const Case cases[] = {
      {"discovery not caught up: once more at once",
       {failed("binary_not_found", "herdr binary not found"), live("herdr")}, 2, ""},
      {"throttled twice: the second result", {failed("launch_throttled", "x"), failed("launch_throttled", "y")}, 2,
       "herdr did not start: y"},
      {"exited: no second attempt", {failed("process_exited", "exit status 3")}, 1,
       "herdr did not start: exit status 3"},
      {"another backend came up", {live("tmux")}, 1, "herdr did not start: tmux became live instead"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    answers = tc.answers;
    ensures = 0;
    base::Error err = f.a.activateInstalledBackend(base::Background(), f.settings, "herdr", f.installed);
    EXPECT_EQ(err ? err.Message() : "", tc.want);
    EXPECT_EQ(ensures, tc.ensures);
  }
  // The installed path was recorded where discovery finds it.
  auto saved = config::Read(f.settings);
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  EXPECT_EQ((*saved)["CORVANTA_HERDR_BIN"], f.installed);
  EXPECT_EQ(*f.a.resolveBackendBinary(base::Background(), "herdr"), f.installed);
  EXPECT_TRUE(f.a.backendBinaryAvailable(base::Background(), "herdr"));

  f.a.executableFinder.reset();
  EXPECT_EQ(f.a.activateInstalledBackend(base::Background(), f.settings, "herdr", f.installed).Message(),
            "executable discovery is not configured");
}

}  // namespace
}  // namespace corvanta::app
