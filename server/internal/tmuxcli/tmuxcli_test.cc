#include "server/internal/tmuxcli/tmuxcli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include <thread>

#include "base/clock/clock.h"
#include "gtest/gtest.h"
#include "server/internal/tmuxcli/testutil.h"
#include "testing/tempdir.h"

namespace corvanta::tmuxcli {
namespace {

void MakeScript(const std::string& path, const std::string& body, mode_t mode) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), mode);
}

const std::string kOwnUid = std::to_string(::getuid());

TEST(SocketPathTest, NormalizeAndResolve) {
  EXPECT_EQ(*NormalizeSocketPath(""), "/tmp/tmux-" + kOwnUid + "/default");
  EXPECT_EQ(*NormalizeSocketPath(" /a//b/./c/../sock "), "/a/b/sock");
  EXPECT_EQ(NormalizeSocketPath("x").error().Message(), "CORVANTA_TMUX_SOCKET must be an absolute path: \"x\"");

  EXPECT_EQ(*ResolveSocketPath(" /s ", MapGetter({{"TMUX_TMPDIR", "/other"}})), "/s");
  EXPECT_EQ(*ResolveSocketPath("", MapGetter({{"TMUX_TMPDIR", " /var/tmp/ "}})), "/var/tmp/tmux-" + kOwnUid + "/default");
  EXPECT_EQ(*ResolveSocketPath("", nullptr), "/tmp/tmux-" + kOwnUid + "/default");
  EXPECT_EQ(ResolveSocketPath("", MapGetter({{"TMUX_TMPDIR", "rel"}})).error().Message(),
            "TMUX_TMPDIR must resolve to an absolute path: \"rel/tmux-" + kOwnUid + "/default\"");
}

TEST(BinaryOverrideTest, AbsoluteExecutablesOnly) {
  corvanta::testing::TempDir dir;
  const std::string exe = dir.Join("tmux"), plain = dir.Join("plain");
  MakeScript(exe, "echo tmux 3.4", 0755);
  MakeScript(plain, "", 0644);
  EXPECT_EQ(*BinaryOverride(MapGetter({})), "");
  EXPECT_EQ(*BinaryOverride(nullptr), "");
  EXPECT_EQ(*BinaryOverride(MapGetter({{"CORVANTA_TMUX_BIN", " " + exe + " "}})), exe);
  EXPECT_EQ(BinaryOverride(MapGetter({{"CORVANTA_TMUX_BIN", "tmux"}})).error().Message(),
            "invalid CORVANTA_TMUX_BIN value \"tmux\": must be an absolute path");
  for (const std::string& bad : {plain, dir.path(), dir.Join("missing")}) {
    base::Result<std::string> got = BinaryOverride(MapGetter({{"CORVANTA_TMUX_BIN", bad}}));
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().Message().rfind("invalid CORVANTA_TMUX_BIN value \"" + bad + "\": ", 0), 0u)
        << got.error().Message();
  }
}

TEST(VersionTest, MinimumIs32) {
  for (const char* ok : {"tmux 3.2", "tmux 3.4", "tmux 10.0", "tmux master", "tmux next-3.6", ""}) {
    EXPECT_TRUE(VersionOutputMeetsMin(ok)) << ok;
  }
  for (const char* old : {"tmux 3.1c", "tmux 2.9a"}) EXPECT_FALSE(VersionOutputMeetsMin(old)) << old;
  int major = 0, minor = 0;
  ASSERT_TRUE(detail::parseTmuxVersion("tmux 3.5a", &major, &minor));
  EXPECT_EQ(major, 3);
  EXPECT_EQ(minor, 5);
  EXPECT_FALSE(detail::parseTmuxVersion("tmux 3", &major, &minor));
}

TEST(DiscoverTest, FindsAVersionCheckedTmuxOnThePath) {
  corvanta::testing::TempDir dir;
  MakeScript(dir.Join("tmux"), "echo tmux 3.4", 0755);
  base::Result<std::string> got = Discover(MapGetter({{"PATH", dir.path()}}));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, dir.Join("tmux"));

  // A candidate that fails its probe is passed over.
  MakeScript(dir.Join("tmux"), "exit 1", 0755);
  got = Discover(MapGetter({{"PATH", dir.path()}}));
  EXPECT_TRUE(!got.ok() || *got != dir.Join("tmux"));
  if (!got.ok()) {
    EXPECT_EQ(got.error().Message().rfind("tmux not found in configured discovery layers. Please install tmux >= 3.2: ", 0),
              0u);
  }
}


// A resolver that searches only the given PATH, so the installed tmux stays
// out of sight.
exefinder::ResolveFunc OnlyPath(const std::string& path) {
  exefinder::Resolver r;
  r.ProcessPath = [path] { return path; };
  return [r](const base::Context& ctx, const exefinder::Request& req, exefinder::Resolution* out) {
    exefinder::Request narrowed = req;
    narrowed.UnitBaselinePaths = std::vector<std::string>{};
    narrowed.StandardPaths = std::vector<std::string>{};
    narrowed.KnownLocations.clear();
    return r.Resolve(ctx, narrowed, out);
  };
}

TEST(ResolveExecutableTest, OldTmuxIsRefusedUnlessTheOperatorChoseIt) {
  corvanta::testing::TempDir dir;
  ::mkdir(dir.Join("a").c_str(), 0755);
  ::mkdir(dir.Join("b").c_str(), 0755);
  const std::string old30 = dir.Join("a/tmux"), old31 = dir.Join("b/tmux");
  MakeScript(old30, "echo tmux 3.0", 0755);
  MakeScript(old31, "echo tmux 3.1", 0755);
  const std::string too_old_30 = "tmux at " + old30 + " is version 3.0; Corvanta requires tmux >= 3.2. Please upgrade tmux.";
  struct Case {
    std::string path_list, explicit_path;
    bool operator_set;
    std::string want_path, want_err;
  } cases[] = {
      {dir.Join("a"), "", false, "", too_old_30},
      {dir.Join("a") + ":" + dir.Join("b"), "", false, "", too_old_30},  // the first refused is named
      {"", " " + old30 + " ", true, old30, ""},                          // trusted, not probed
      {"", old30, false, "", too_old_30},                                // stored by discovery: probed
  };
  for (const Case& c : cases) {
    exefinder::Resolution res;
    base::Error err = ResolveExecutable(base::Background(), OnlyPath(c.path_list), c.explicit_path, c.operator_set, &res);
    EXPECT_EQ(err.Message(), c.want_err) << c.path_list << " " << c.explicit_path;
    EXPECT_EQ(res.Path, c.want_path);
  }
  exefinder::Resolution res;
  ASSERT_TRUE(ResolveExecutable(base::Background(), OnlyPath(dir.Join("a")), "", false, &res));
  EXPECT_EQ(res.Attempts[1].Reason, "tmux_version_too_old");
  EXPECT_EQ(ExecutableDiscoveryRequest(old30, true).ConfigFingerprint, "operator=true:" + old30);
}

TEST(VersionTest, MeetsMinVersionRunsOnlyExecutables) {
  corvanta::testing::TempDir dir;
  struct Case {
    std::string name, body;
    mode_t mode;
    bool want;
  } cases[] = {
      {"new", "echo tmux 3.4", 0755, true},   {"old", "echo tmux 3.1c", 0755, false},
      {"quiet", "exit 0", 0755, true},         {"broken", "echo tmux 3.4; exit 1", 0755, false},
      {"plain", "echo tmux 3.4", 0644, false},
  };
  for (const Case& c : cases) {
    MakeScript(dir.Join(c.name), c.body, c.mode);
    EXPECT_EQ(MeetsMinVersion(dir.Join(c.name)), c.want) << c.name;
  }
  EXPECT_FALSE(MeetsMinVersion(dir.path()));
}

TEST(ExplicitPathTest, Provenance) {
  struct Case {
    std::string configured;
    bool auto_stored;
    std::map<std::string, std::string> env;
    std::string want_path;
    bool want_operator;
  } cases[] = {
      {"/cfg/tmux", false, {{"CORVANTA_TMUX_BIN", " /env/tmux "}}, "/env/tmux", true},
      {" /cfg/tmux ", false, {{"CORVANTA_TMUX_BIN", "  "}}, "/cfg/tmux", true},
      {"/cfg/tmux", true, {}, "/cfg/tmux", false},
      {"", false, {}, "", false},
  };
  for (const Case& c : cases) {
    ExplicitPath got = RuntimeExplicitPathWithProvenance(c.configured, c.auto_stored, MapGetter(c.env));
    EXPECT_EQ(got.path, c.want_path);
    EXPECT_EQ(got.operator_set, c.want_operator) << c.configured;
  }
}

TEST(ExecTest, CancelledOrTimedOut) {
  int calls = 0;
  const auto binary = [&] {
    ++calls;
    return base::Result<std::string>("/bin/tmux");
  };
  const ExecRunner blocking = [&](const base::Context& ctx, const std::string&, const std::vector<std::string>&) {
    ++calls;
    ctx.Done().Wait();
    return CommandResult{"partial", base::New("signal: killed")};
  };
  std::vector<std::string> observed;
  const CommandObserver observer = [&](const std::string&, const std::vector<std::string>&, const std::string& out,
                                       const base::Error& err) { observed.push_back(out + "|" + err.Message()); };

  auto [cancelled, cancel] = base::WithCancel(base::Background());
  cancel();
  CommandResult got = Exec(cancelled, binary, blocking, observer, {"ls"});
  EXPECT_EQ(got.Err, base::ErrCanceled);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(observed.empty());

  base::FakeClock clock;
  std::thread run([&] { got = Exec(base::WithClock(base::Background(), clock), binary, blocking, observer, {"ls"}); });
  clock.BlockUntil(1);
  clock.Advance(10 * base::Second);
  run.join();
  EXPECT_EQ(got.Err, base::ErrDeadlineExceeded);
  EXPECT_EQ(got.Output, "partial");
  EXPECT_EQ(observed, std::vector<std::string>{"partial|context deadline exceeded"});
}

TEST(EnvTest, LanguageAndMarkers) {
  const std::vector<std::string> base_env = {"A=1", "LANG=", "LC_ALL=x"};
  EXPECT_EQ(tmuxCommandEnv(base_env, MapGetter({{"LANG", " "}, {"LC_ALL", "C.UTF-8"}})),
            (std::vector<std::string>{"A=1", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"}));
  EXPECT_EQ(tmuxCommandEnv({"A=1"}, MapGetter({{"CORVANTA_LANG", "zh_CN.UTF-8"}})),
            (std::vector<std::string>{"A=1", "LANG=zh_CN.UTF-8", "LC_ALL=zh_CN.UTF-8"}));
  EXPECT_EQ(tmuxCommandEnv({"A=1"}, MapGetter({})), std::vector<std::string>{"A=1"});
  EXPECT_EQ(UnsetEnv({"A=1", "AB=2", "A=3"}, "A"), std::vector<std::string>{"AB=2"});

  ASSERT_EQ(BootID().size(), 32u);
  EXPECT_EQ(AppendControlMarkerEnv({"X=1"}, "$3", 4242, MapGetter({{"TMUX", "/tmp/tmux-501/default,77,0"}})),
            (std::vector<std::string>{"X=1", "CORVANTA_CONTROL_MARKER=corvanta-control-v1",
                                      "CORVANTA_CONTROL_SESSION_ID=$3", "CORVANTA_CONTROL_SERVER_PID=4242",
                                      "CORVANTA_CONTROL_BOOT_ID=" + BootID(),
                                      "CORVANTA_CONTROL_SOCKET=/tmp/tmux-501/default"}));
  const std::vector<std::string> attach = AppendAttachMarkerEnvForSocket({}, "$1", 7, "  ");
  ASSERT_EQ(attach.size(), 4u);
  EXPECT_EQ(attach[0], "CORVANTA_ATTACH_MARKER=corvanta-attach-v1");
}

TEST(QuoteTest, CommandLineText) {
  struct Case {
    std::string in, quoted, escaped;
  } cases[] = {
      {"it's", "'it'\\''s'", "it's"},
      {"a\nb", "'a'\\n'b'", "a\nb"},
      {"", "''", ""},
      {"c:\\d\r", "'c:\\d'\\r''", "c:\\d\r"},
      {"x#(touch F)##{pid}", "'x#(touch F)##{pid}'", "x##(touch F)####{pid}"},
      {"x-#[fg=red]##[#", "'x-#[fg=red]##[#'", "x-#[fg=red]##[##"},
      {"#(#[a)###", "'#(#[a)###'", "##(#[a)######"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quoted);
    EXPECT_EQ(EscapeFormatValue(c.in), c.escaped);
  }
  EXPECT_EQ(PaneTarget("$3", 2), "$3:.2");
}

}  // namespace
}  // namespace corvanta::tmuxcli
