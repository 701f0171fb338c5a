#include "server/internal/app/executable_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "server/internal/agentwizard/agentwizard.h"
#include "server/internal/app/log_watch_for_test.h"
#include "server/internal/config/config.h"
#include "testing/tempdir.h"

namespace corvanta::app {
namespace {

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A lookup that sees no environment overrides.
std::string noEnv(std::string_view) { return ""; }

TEST(RuntimeConfigRecord, GetenvAnswersFromItsOwnCopy) {
  RuntimeConfig cfg;
  cfg.Addr = "addr";
  cfg.LangEnv = "lang";
  cfg.TermEnv = "term";
  cfg.HcBin = "hc";
  cfg.UpdateReleasesBase = "releases";
  cfg.TmuxBin = "tmux";
  cfg.HcSocket = "hcsock";
  cfg.HerdrBin = "herdr";
  cfg.LuvusBin = "luvus";
  cfg.HcSession = "hcsess";
  cfg.TmuxSocket = "tmuxsock";
  cfg.SessionBackend = "backend";
  cfg.SessionBackends = std::vector<std::string>{"tmux", "herdr"};
  cfg.UpdateManifestURL = "manifest";
  cfg.TrustedProxies = "10.0.0.0/8";
  auto get = runtimeGetenvFromRuntimeConfig(cfg);
  cfg.Addr = "changed later";
  const std::pair<const char*, const char*> want[] = {
      {"CORVANTA_ADDR", "addr"},
      {"CORVANTA_LANG", "lang"},
      {"CORVANTA_TERM", "term"},
      {"CORVANTA_HC_BIN", "hc"},
      {"CORVANTA_RELEASES", "releases"},
      {"CORVANTA_TMUX_BIN", "tmux"},
      {"CORVANTA_HC_SOCKET", "hcsock"},
      {"CORVANTA_HERDR_BIN", "herdr"},
      {"CORVANTA_LUVUS_BIN", "luvus"},
      {"CORVANTA_HC_SESSION", "hcsess"},
      {"CORVANTA_TMUX_SOCKET", "tmuxsock"},
      {"CORVANTA_SESSION_BACKEND", "backend"},
      {"CORVANTA_SESSION_BACKENDS", "tmux,herdr"},
      {"CORVANTA_UPDATE_MANIFEST_URL", "manifest"},
      {"CORVANTA_TRUSTED_PROXIES", ""},
      {"PATH", ""},
      {"corvanta_addr", ""},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(get(name), value) << name;
}

TEST(RuntimeConfigRecord, EnabledBackends) {
  using List = std::vector<std::string>;
  transport::SessionBackendFailureDTO tmuxFailed;
  tmuxFailed.Backend = "tmux";
  struct Case {
    std::optional<List> list;
    std::string single;
    std::vector<transport::SessionBackendFailureDTO> failures;
    List want;
  } cases[] = {
      {List{}, "herdr", {}, {}},
      {std::nullopt, "bogus", {}, {"tmux"}},
      {std::nullopt, "herdr", {}, {"herdr"}},
      {List{"tmux", "shell"}, "tmux", {tmuxFailed}, {"shell"}},
      {std::nullopt, "tmux", {tmuxFailed}, {}},
  };
  for (const auto& c : cases) {
    RuntimeConfig cfg;
    cfg.SessionBackends = c.list;
    cfg.SessionBackend = c.single;
    cfg.BackendInitFailures = c.failures;
    EXPECT_EQ(enabledBackends(cfg), c.want) << c.single;
    EXPECT_EQ(backendEnabled(cfg, "tmux"), std::find(c.want.begin(), c.want.end(), "tmux") != c.want.end());
  }
}

TEST(ExecutablePaths, TheMarkDecidesWhetherAPathWasSavedAutomatically) {
  auto env = [](const std::string&) { return std::string(); };
  struct Case {
    std::string mark;
    bool automatic;
  } cases[] = {{" /opt/tmux ", true}, {"/opt/tmux", true}, {"", false}, {"/usr/bin/tmux", false}};
  for (const auto& c : cases) {
    config::SettingsMap settings = {{"CORVANTA_TMUX_BIN", "/opt/tmux"}, {"CORVANTA_TMUX_BIN_AUTO", c.mark}};
    exefinder::Request r = BackendExecutableRequest("tmux", settings, env);
    EXPECT_EQ(r.ExplicitPath, "/opt/tmux");
    EXPECT_EQ(r.ConfigFingerprint, c.automatic ? "operator=false:/opt/tmux" : "operator=true:/opt/tmux") << c.mark;
  }
  EXPECT_TRUE(BackendExecutableRequest("shell", {}, env).Dependency.empty());

  // A refresh ignores automatic paths, so it searches again.
  RuntimeConfig cfg;
  cfg.ProcessGetenv = noEnv;
  cfg.TmuxBin = " /opt/tmux ";
  cfg.TmuxBinAuto = true;
  runtimeExecutablePaths automatic(cfg);
  EXPECT_EQ(automatic.current("tmux", false), std::make_pair(std::string("/opt/tmux"), true));
  EXPECT_EQ(automatic.request("tmux", true).ExplicitPath, "");
  EXPECT_EQ(automatic.request("tmux", false).ExplicitPath, "/opt/tmux");
  cfg.TmuxBinAuto = false;
  runtimeExecutablePaths chosen(cfg);
  EXPECT_EQ(chosen.request("tmux", true).ExplicitPath, "/opt/tmux");
  EXPECT_EQ(chosen.current("nope", false), std::make_pair(std::string(), false));
}

// A settings file, a fake tmux on a private PATH and a resolver that sees only that.
struct finderFixture {
  finderFixture() {
    settings = dir.Join("config.toml");
    EXPECT_FALSE(config::EnsureFile(settings));
    ::mkdir(dir.Join("bin").c_str(), 0700);
    tmux = dir.Join("bin/tmux");
    std::ofstream(tmux) << "#!/bin/sh\necho 'tmux 3.4'\n";
    ::chmod(tmux.c_str(), 0755);
    resolver.ProcessPath = [this] { return dir.Join("bin"); };
    resolver.LoginShellPath = [] { return exefinder::LoginShellSnapshot{}; };
    cfg.ConfigPath = settings;
    cfg.ProcessGetenv = noEnv;
  }
  std::shared_ptr<runtimeExecutablePaths> paths(base::Error fail = {}) {
    return std::make_shared<runtimeExecutablePaths>(
        cfg, [this, fail](const std::string& path, const std::map<std::string, std::string>& updates) {
          ++writes;
          last = updates;
          return fail ? fail : config::WriteKeys(path, updates);
        });
  }
  testing::TempDir dir;
  std::string settings, tmux;
  exefinder::Resolver resolver;
  RuntimeConfig cfg;
  int writes = 0;
  std::map<std::string, std::string> last;
};

TEST(ExecutablePaths, FinderSavesAFoundTmuxWithItsMarkInOneWrite) {
  logWatch log;
  finderFixture f;
  runtimeExecutableFinder finder(f.settings, f.resolver, f.paths());
  auto got = finder.resolveTmux(base::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, f.tmux);
  EXPECT_EQ(f.writes, 1);
  EXPECT_EQ(f.last, (std::map<std::string, std::string>{{"CORVANTA_TMUX_BIN", f.tmux}, {"CORVANTA_TMUX_BIN_AUTO", f.tmux}}));
  auto saved = config::Read(f.settings);
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  EXPECT_EQ((*saved)["CORVANTA_TMUX_BIN"], f.tmux);
  EXPECT_EQ((*saved)["CORVANTA_TMUX_BIN_AUTO"], f.tmux);
  EXPECT_EQ(finder.paths()->current("tmux", false), std::make_pair(f.tmux, true));
  EXPECT_TRUE(log.saw("info", "CONFIG", "Updated CORVANTA_TMUX_BIN in " + f.settings));
}

TEST(ExecutablePaths, PersistAutoRefusalsChangeNothing) {
  finderFixture f;
  const std::string before = fileText(f.settings);
  auto paths = f.paths();
  auto shell = paths->persistAuto(base::Background(), f.settings, "shell", "/bin/sh");
  ASSERT_FALSE(shell.ok());
  EXPECT_EQ(shell.error().Message(), "unsupported persistent executable dependency \"shell\"");
  EXPECT_EQ(f.writes, 0);

  auto failing = f.paths(base::New("settings locked"));
  auto failed = failing->persistAuto(base::Background(), f.settings, "herdr", "/opt/herdr");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "settings locked");
  EXPECT_EQ(failing->current("herdr", false), std::make_pair(std::string(), false));

  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(base::Is(paths->persistAuto(ended, f.settings, "tmux", f.tmux).error(), base::ErrCanceled));
  EXPECT_EQ(fileText(f.settings), before);
}

TEST(ExecutablePaths, DiscoveryCoversAgentsAndTheDiagnosticOneNeverWrites) {
  auto snap = std::make_shared<agentwizard::Snapshot>();
  snap->Version = 7;
  snap->StandardPaths = {"/usr/bin"};
  auto agent = [](std::string id, std::vector<std::string> known) {
    agentwizard::AgentDef def;
    def.ID = id;
    def.Executable = id;
    def.KnownPaths = std::move(known);
    return def;
  };
  snap->Agents.push_back(agent("claude", {"~/.claude/local"}));
  snap->Agents.push_back(agent("codex", {}));
  std::shared_ptr<const agentwizard::Snapshot> before_registry = agentwizard::Current();
  agentwizard::InstallSnapshot(snap);
  struct Restore {
    std::shared_ptr<const agentwizard::Snapshot> snap;
    ~Restore() { agentwizard::InstallSnapshot(snap); }
  } restore{before_registry};

  finderFixture f;
  f.cfg.AgentBins = {{"codex", " /opt/codex "}};
  const std::string before = fileText(f.settings);
  auto diag = newDiagnosticExecutableDiscovery(f.cfg, f.resolver);
  std::vector<exefinder::Request> reqs = diag->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Dependency, "tmux");
  EXPECT_EQ(reqs[1].Dependency, "agent:claude");
  EXPECT_EQ(reqs[1].ExplicitPath, "");
  EXPECT_EQ(reqs[1].ConfigFingerprint, "registry:7:");
  EXPECT_EQ(reqs[1].ExplicitKey, "agent_bins.claude");
  EXPECT_EQ(reqs[1].KnownLocations, std::vector<std::string>{"~/.claude/local"});
  EXPECT_EQ(reqs[1].CachePolicy, "memory");
  EXPECT_EQ(reqs[2].ExplicitPath, "/opt/codex");
  EXPECT_EQ(reqs[2].ConfigFingerprint, "registry:7:/opt/codex");
  EXPECT_EQ(reqs[2].StandardPaths, std::vector<std::string>{"/usr/bin"});

  // The diagnostic discovery finds the fake tmux but leaves the settings alone.
  auto inspected = diag->Inspect(base::Background());
  ASSERT_FALSE(inspected.Dependencies.empty());
  EXPECT_EQ(inspected.Dependencies[0].Path, f.tmux);
  EXPECT_EQ(fileText(f.settings), before);
}

}  // namespace
}  // namespace corvanta::app
