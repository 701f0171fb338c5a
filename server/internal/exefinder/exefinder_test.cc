#include "server/internal/exefinder/exefinder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "base/clock/clock.h"

#include "gtest/gtest.h"
#include "server/internal/exefinder/testutil.h"
#include "testing/tempdir.h"

namespace corvanta::exefinder {
namespace {


class ResolverTest : public ::testing::Test {
 protected:
  Request TmuxRequest() {
    Request r;
    r.Dependency = "tmux";
    r.Name = "tmux";
    r.CachePolicy = std::string(kCachePersistentConfig);
    r.StandardPaths = std::vector<std::string>{};
    r.UnitBaselinePaths = std::vector<std::string>{};
    return r;
  }
  std::string Dir(const std::string& name) {
    const std::string p = tmp_.Join(name);
    ::mkdir(p.c_str(), 0755);
    return p;
  }
  corvanta::testing::TempDir tmp_;
};

TEST_F(ResolverTest, SkipsRefusedCandidatesAndRecordsTheLayers) {
  const std::string a = Dir("a"), b = Dir("b");
  MakeFile(a + "/tmux", 0644);  // not executable
  MakeFile(b + "/tmux", 0755);
  Resolver resolver;
  resolver.ProcessPath = [&] { return "relative:" + a + ":" + b + "/:" + a; };
  Request req = TmuxRequest();
  req.StandardPaths = std::vector<std::string>{b};  // already searched: not listed again
  Resolution res;
  ASSERT_FALSE(resolver.Resolve(req, &res));
  EXPECT_EQ(res.Status, kStatusResolved);
  EXPECT_EQ(res.Path, b + "/tmux");
  EXPECT_EQ(res.Layer, kLayerProcessPath);
  ASSERT_EQ(res.Attempts.size(), 2u);
  EXPECT_EQ(res.Attempts[0].Layer, kLayerExplicitConfig);
  EXPECT_EQ(res.Attempts[0].Result, kAttemptMiss);
  EXPECT_EQ(res.Attempts[1].Result, kAttemptHit);
  EXPECT_EQ(res.Attempts[1].Reason, "");
  EXPECT_EQ(res.Attempts[1].Locations, (std::vector<std::string>{a + "/tmux", b + "/tmux"}));
  EXPECT_EQ(res.SearchedDirectories, (std::vector<std::string>{a, b}));

  // The validator refuses; the layer records why and the search fails.
  req.Validator = [](const std::string&) { return CandidateVerdict{false, "tmux_version_too_old"}; };
  base::Error err = resolver.Resolve(req, &res);
  EXPECT_TRUE(base::Is(err, ErrBinaryNotFound));
  EXPECT_EQ(err.Message(), "binary_not_found: tmux");
  EXPECT_EQ(res.Status, kStatusNotFound);
  EXPECT_EQ(res.Attempts[1].Result, kAttemptInvalid);
  EXPECT_EQ(res.Attempts[1].Reason, "tmux_version_too_old");
  ASSERT_EQ(res.Attempts.size(), 6u);
  EXPECT_EQ(res.Attempts[2].Layer, kLayerUnitBaselinePath);
  EXPECT_EQ(res.Attempts[3].Layer, kLayerLoginShellPath);
  EXPECT_EQ(res.Attempts[3].Result, kAttemptUnavailable);
  EXPECT_EQ(res.Attempts[3].Reason, "login_shell_unavailable");
  EXPECT_EQ(res.Attempts[4].Layer, kLayerKnownLocationGlob);
  EXPECT_EQ(res.Attempts[5].Layer, kLayerStandardSystemDirectory);
  EXPECT_TRUE(res.Attempts[5].Locations.empty());
}

TEST_F(ResolverTest, ExplicitPaths) {
  const std::string bin = Dir("bin");
  MakeFile(bin + "/tmux", 0755);
  Resolver resolver;
  Request req = TmuxRequest();
  req.ExplicitPath = bin + "//tmux";
  Resolution res;
  ASSERT_FALSE(resolver.Resolve(req, &res));
  EXPECT_EQ(res.Path, bin + "/tmux");
  EXPECT_EQ(res.Layer, kLayerExplicitConfig);

  req.ExplicitPath = "tmux";
  req.ExplicitKey = "agent_bins.codex";
  base::Error err = resolver.Resolve(req, &res);  // persistent: searched on
  EXPECT_TRUE(base::Is(err, ErrBinaryNotFound));
  EXPECT_EQ(res.Attempts[0].Reason, "explicit_config_not_absolute");
  EXPECT_EQ(res.Attempts[0].Locations, std::vector<std::string>{"tmux"});

  req.CachePolicy = std::string(kCacheMemory);
  err = resolver.Resolve(req, &res);
  EXPECT_EQ(err.Message(), "invalid_explicit_config: agent_bins.codex");
  EXPECT_EQ(res.Status, kStatusInvalidExplicitConfig);
  EXPECT_EQ(res.Attempts.back().Reason, "explicit_config_not_absolute:agent_bins.codex");

  req.CachePolicy = "";
  EXPECT_EQ(resolver.Resolve(req, &res).Message(), "invalid executable discovery cache policy \"\"");
  req.Name = "";
  EXPECT_EQ(resolver.Resolve(req, &res).Message(), "invalid executable discovery request");
  EXPECT_EQ(res.Status, kStatusNotFound);
}


TEST_F(ResolverTest, KnownLocationsPreferTheHighestVersionElseTheNewestFile) {
  // mtimes favour 3.4.0, versions favour 3.10.1.
  for (const auto& [dir, mtime] : std::vector<std::pair<std::string, time_t>>{{"3.10.1", 1000}, {"3.4.0", 2000}}) {
    Dir(dir);
    MakeFile(Dir(dir + "/bin") + "/tmux", 0755);
    SetMtime(tmp_.Join(dir + "/bin/tmux"), mtime);
  }
  Resolver resolver;
  Request req = TmuxRequest();
  req.KnownLocations = {tmp_.Join("*/bin/tmux"), "relative/tmux"};
  Resolution res;
  ASSERT_FALSE(resolver.Resolve(req, &res));
  EXPECT_EQ(res.Path, tmp_.Join("3.10.1/bin/tmux"));
  EXPECT_EQ(res.Layer, kLayerKnownLocationGlob);
  // The refused relative pattern stays recorded on the hit.
  EXPECT_EQ(res.Attempts.back().Reason, "known_location_not_absolute");
  EXPECT_EQ(res.Attempts.back().Locations, std::vector<std::string>{tmp_.Join("*/bin/tmux")});
  EXPECT_EQ(res.SearchedDirectories, std::vector<std::string>{tmp_.path()});

  // One unversioned match: all are ordered by modification time.
  Dir("3.4");
  MakeFile(Dir("3.4/bin") + "/tmux", 0755);
  SetMtime(tmp_.Join("3.4/bin/tmux"), 1500);
  ASSERT_FALSE(resolver.Resolve(req, &res));
  EXPECT_EQ(res.Path, tmp_.Join("3.4.0/bin/tmux"));

  req.KnownLocations = {tmp_.Join("[/tmux")};
  EXPECT_TRUE(base::Is(resolver.Resolve(req, &res), ErrBinaryNotFound));
  EXPECT_EQ(res.Attempts[4].Result, kAttemptError);
  EXPECT_EQ(res.Attempts[4].Reason, "invalid_glob");
}

TEST(SemanticVersionTest, Ordering) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"v3.10.1", "v3.4.0", 1},     {"v1.0.0-rc.1", "v1.0.0", -1},     {"v1.0.0-rc.2", "v1.0.0-rc.10", -1},
      {"v1.0.0-1", "v1.0.0-a", -1}, {"v1.0.0-a.b", "v1.0.0-a", 1},     {"v1.0.0+build", "v1.0.0", 0},
      {"v99999999999999999999.0.0", "v2.0.0", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::compareSemanticVersions(c.a, c.b), c.want) << c.a << " " << c.b;
  EXPECT_EQ(detail::semanticVersionFromPath("/opt/tmux/3.5.1/bin/tmux"), "v3.5.1");
  EXPECT_EQ(detail::semanticVersionFromPath("/opt/tmux-3.5/bin/tmux"), "");
  EXPECT_EQ(detail::semanticVersionFromPath("/opt/1.0.0-01/tmux"), "");  // leading zero: not a version
}

TEST_F(ResolverTest, LoginShellLayerSearchesTheSnapshot) {
  const std::string login = Dir("login");
  MakeFile(login + "/tmux", 0755);
  Resolver resolver;
  resolver.LoginShellPath = [&] { return LoginShellSnapshot{{login}, {}, 4, true}; };
  Request req = TmuxRequest();
  req.Generation = 4;
  Resolution res;
  ASSERT_FALSE(resolver.Resolve(req, &res));
  EXPECT_EQ(res.Layer, kLayerLoginShellPath);
  EXPECT_EQ(res.Generation, 4u);

  resolver.Identity = [] { return Identity{0, "relative", "", false}; };
  base::Error err = resolver.Resolve(req, &res);
  EXPECT_TRUE(base::Is(err, ErrIdentityUnavailable));
  EXPECT_EQ(err.Message(), "identity_unavailable: passwd home is not absolute");
}

class FakeSetups : public ProviderSetups {
 public:
  std::vector<std::string> RegisteredProviderKinds() const override { return {"a", "b"}; }
  std::vector<std::string> ExecutableLocations(const std::string& kind) const override {
    if (kind == "a") return {"~/.agent/bin/a", "~/we:ird/a"};
    return {};
  }
};

TEST(UnitBaselineTest, SystemThenUserDirectoriesInsideTheHome) {
  corvanta::testing::TempDir home;
  for (const char* d : {".local", ".local/bin", ".agent", ".agent/bin", "we:ird", "extra"}) {
    ::mkdir(home.Join(d).c_str(), 0755);
  }
  SetProviderSetups(std::make_shared<FakeSetups>());
  const std::vector<std::string> got = UnitBaselinePaths(home.path(), {{"~/extra/x", "/abs/ignored/x", "~/../x"}});
  SetProviderSetups(nullptr);
  std::vector<std::string> want = UnitBaselineSystemPaths;
  for (const char* d : {".agent/bin", ".local/bin", "extra"}) want.push_back(home.Join(d));
  std::sort(want.begin() + 6, want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(UnitBaselinePaths("relative/home", {}), UnitBaselineSystemPaths);
}

TEST(RunVersionCommandTest, TimeoutKillsTheGroupAndOutputIsCapped) {
  corvanta::testing::TempDir dir;
  const std::string pidfile = dir.Join("pid");
  const std::string sleeper = dir.Join("sleeper");
  MakeScript(sleeper, "sleep 60 &\necho $! > " + pidfile + "\nwait", 0755);
  base::FakeClock clock;
  const base::Context ctx = base::WithClock(base::Background(), clock);
  CommandOutput got;
  std::thread run([&] { got = RunVersionCommand(ctx, sleeper, 2 * base::Second); });
  const pid_t child = WaitForPidFile(pidfile);
  clock.BlockUntil(1);
  clock.Advance(2 * base::Second);
  run.join();
  EXPECT_TRUE(base::Is(got.Err, ErrVersionTimeout));
  EXPECT_EQ(got.Err.Message(), "version_timeout after 2s");
  EXPECT_TRUE(WaitGone(child)) << "the sleeper's group outlived the call";

  const std::string chatty = dir.Join("chatty");
  MakeScript(chatty, "head -c 1048576 /dev/zero", 0755);
  got = RunVersionCommand(base::Background(), chatty, 30 * base::Second);
  EXPECT_FALSE(got.Err) << got.Err.Message();
  EXPECT_EQ(got.Output.size(), 65536u);
}

TEST(RecordedCopyTest, LinksToOneFileAreOneCopy) {
  corvanta::testing::TempDir dir;
  MakeFile(dir.Join("prog"), 0755);
  ::symlink(dir.Join("prog").c_str(), dir.Join("link").c_str());
  std::optional<ExecutableCopy> a = RecordedCopy(dir.Join("prog")), b = RecordedCopy(dir.Join("link"));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(sameCopy(*a, *b, false));
  EXPECT_EQ(b->RealPath, a->Path);
  EXPECT_FALSE(RecordedCopy("prog"));
  EXPECT_FALSE(RecordedCopy(dir.Join("missing")));
}

}  // namespace
}  // namespace corvanta::exefinder
