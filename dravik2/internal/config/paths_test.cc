#include "dravik2/internal/config/paths.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dravik2/internal/config/fixture_test.h"
#include "testing/tempdir.h"

namespace dravik2::config {
namespace {

using corvanta::testing::TempDir;

std::vector<std::string> All(const Paths& p) {
  return {p.ConfigDir, p.StateDir, p.IngressDir, p.ControlDir, p.RuntimeDir, p.ClientConfigDir};
}

TEST(PathsTest, ResolveStandard) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string goos, home, user_config, runtime;
    Env env;
    std::vector<std::string> want;  // config, state, ingress, control, runtime, client
    std::string error;
  } cases[] = {
      {"no system name first", "", "rel", "", "", {}, {}, "invalid dravik2 paths: GOOS is required"},
      {"darwin",
       "darwin",
       "/Users/x",
       "/Users/x/Library/Application Support",
       "/var/folders/T/dravik2",
       {},
       {"/Users/x/Library/Application Support/dravik2/config", "/Users/x/Library/Application Support/dravik2/state",
        "/Users/x/Library/Application Support/dravik2/ingress",
        "/Users/x/Library/Application Support/dravik2/control", "/var/folders/T/dravik2",
        "/Users/x/Library/Application Support/dravik2/client"},
       ""},
      {"windows like darwin",
       "windows",
       "/h",
       "/h/cfg",
       "/r/dravik2",
       {},
       {"/h/cfg/dravik2/config", "/h/cfg/dravik2/state", "/h/cfg/dravik2/ingress", "/h/cfg/dravik2/control",
        "/r/dravik2", "/h/cfg/dravik2/client"},
       ""},
      {"linux fallbacks",
       "linux",
       "/home/u",
       "/home/u/.config",
       "/run/user/1/dravik2",
       {{"XDG_STATE_HOME", ""}},
       {"/home/u/.config/dravik2", "/home/u/.local/state/dravik2", "/home/u/.local/share/dravik2/ingress",
        "/home/u/.local/share/dravik2/control", "/run/user/1/dravik2", "/home/u/.config/dravik2-client"},
       ""},
      {"linux xdg",
       "linux",
       "/home/u",
       "/c",
       "/run/user/1/dravik2",
       {{"XDG_STATE_HOME", "/s"}, {"XDG_DATA_HOME", "/d"}},
       {"/c/dravik2", "/s/dravik2", "/d/dravik2/ingress", "/d/dravik2/control", "/run/user/1/dravik2",
        "/c/dravik2-client"},
       ""},
      {"relative state", "linux", "/h", "/h/c", "/r/dravik2", {{"XDG_STATE_HOME", "state"}}, {},
       "invalid dravik2 paths: XDG_STATE_HOME must be absolute"},
      {"unclean state", "linux", "/h", "/h/c", "/r/dravik2", {{"XDG_STATE_HOME", "/s/"}}, {},
       "invalid dravik2 paths: XDG_STATE_HOME must be clean"},
      {"relative home", "linux", "h", "/h/c", "/r/dravik2", {}, {}, "invalid dravik2 paths: home must be absolute"},
      {"empty runtime", "darwin", "/h", "/h/c", "", {}, {}, "invalid dravik2 paths: stable runtime is empty"},
      {"runtime inside config", "darwin", "/h", "/h/c", "/h/c/dravik2/config/rt", {}, {},
       "invalid dravik2 paths: config_dir and runtime_dir overlap"},
  };
  for (const auto& c : cases) {
    auto got = ResolveStandard(c.goos, c.home, c.user_config, c.runtime, c.env);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->Mode, "production") << c.name;
      EXPECT_EQ(All(*got), c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidPaths)) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

TEST(PathsTest, ProductionRootAndValidation) {
  auto root = ResolveProductionRoot("/");
  ASSERT_TRUE(root.ok()) << root.error().Message();
  EXPECT_EQ(All(*root),
            (std::vector<std::string>{"/config", "/state", "/ingress", "/control", "/runtime", "/client"}));
  EXPECT_EQ(detail::productionLifecycleLockPath(root->RuntimeDir), "/runtime.production.lock");
  EXPECT_EQ(ResolveProductionRoot("/srv/b/").error().Message(),
            "invalid dravik2 paths: production root must be clean");

  auto base_set = *ResolveProductionRoot("/p");
  struct Case {
    const char* name;
    void (*edit)(Paths&);
    std::string error;
  } cases[] = {
      {"valid", [](Paths&) {}, ""},
      {"mode", [](Paths& p) { p.Mode = "disposable"; }, "invalid dravik2 paths: production scope mode is required"},
      {"nested", [](Paths& p) { p.ConfigDir = "/a", p.StateDir = "/a/b"; },
       "invalid dravik2 paths: config_dir and state_dir overlap"},
      {"case and composition",
       [](Paths& p) { p.ConfigDir = "/users/x/caf\xC3\xA9", p.StateDir = "/Users/x/Cafe\xCC\x81"; },
       "invalid dravik2 paths: config_dir and state_dir overlap"},
      {"equals lock", [](Paths& p) { p.ClientConfigDir = "/p/runtime.production.lock"; },
       "invalid dravik2 paths: client_config_dir overlaps production lifecycle lock"},
      {"below lock", [](Paths& p) { p.ControlDir = "/p/runtime.production.lock/c"; },
       "invalid dravik2 paths: control_dir overlaps production lifecycle lock"},
      {"nul", [](Paths& p) { p.IngressDir = std::string("/p/i\0x", 6); },
       "invalid dravik2 paths: ingress_dir must be valid UTF-8 without NUL"},
      {"bad utf8", [](Paths& p) { p.IngressDir = "/p/\xFF"; },
       "invalid dravik2 paths: ingress_dir must be valid UTF-8 without NUL"},
  };
  for (const auto& c : cases) {
    Paths p = base_set;
    c.edit(p);
    auto err = p.Validate();
    EXPECT_EQ(err.Message(), c.error) << c.name;
    if (!c.error.empty()) {
      EXPECT_TRUE(base::Is(err, ErrInvalidPaths)) << c.name;
    }
  }

  // Sibling names sharing a prefix are not nested.
  EXPECT_FALSE(detail::pathsOverlap("/a/b", "/a/bc"));
  EXPECT_FALSE(detail::portablePathsOverlap("/a/B", "/a/bc"));
  EXPECT_TRUE(IsValid("runtime"));
  EXPECT_FALSE(IsValid("Runtime"));
}

TEST(PathsTest, RuntimeLocations) {
  auto darwin = detail::stableDarwinRuntimeLocation("/var/folders/ab/cd/T/");
  ASSERT_TRUE(darwin.ok());
  EXPECT_EQ(darwin->runtime_dir, "/var/folders/ab/cd/T/dravik2");
  EXPECT_EQ(detail::productionLifecycleLockPath(darwin->runtime_dir), "/var/folders/ab/cd/T/dravik2.production.lock");
  EXPECT_EQ(detail::stableDarwinRuntimeLocation("T/").error().Message(),
            "invalid dravik2 paths: invalid DARWIN_USER_TEMP_DIR");

  struct Case {
    std::string runtime, cache, home, want;
  } cases[] = {
      {"/run/user/7", "/c", "/h", "/run/user/7/dravik2"},
      {"/run/user/7/", "/c", "/h", "/c/dravik2"},
      {"relative", "", "/h", "/h/.cache/dravik2"},
  };
  for (const auto& c : cases) {
    auto got = detail::stableLinuxRuntimeLocation(c.runtime, c.cache, c.home);
    ASSERT_TRUE(got.ok()) << c.runtime;
    EXPECT_EQ(got->runtime_dir, c.want) << c.runtime;
  }

  TempDir tmp;
  FdCountGuard fds;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
  auto ok = detail::requireStableRuntimeParent({tmp.Join("dravik2"), tmp.path()});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, tmp.Join("dravik2"));
  ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
  EXPECT_FALSE(detail::requireStableRuntimeParent({tmp.Join("dravik2"), tmp.path()}).ok());
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
  EXPECT_FALSE(detail::requireStableRuntimeParent({tmp.Join("missing/dravik2"), tmp.Join("missing")}).ok());
}

TEST(PathsTest, CanonicalFormsAndIdentity) {
  TempDir tmp;
  char* r = ::realpath(tmp.path().c_str(), nullptr);
  const std::string root = r;
  ::free(r);
  ASSERT_EQ(::mkdir((root + "/a").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("a", (root + "/l").c_str()), 0);
  ASSERT_EQ(::symlink("a/gone", (root + "/dangling").c_str()), 0);
  FdCountGuard fds;

  EXPECT_EQ(*detail::canonicalizePath(root + "/l/x/y"), root + "/a/x/y");
  EXPECT_EQ(*detail::canonicalizePath(root + "/dangling/z"), root + "/a/gone/z");

  auto same = detail::pathsOverlapByIdentity(root + "/l/sub", root + "/a");
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(*same);
  auto apart = detail::overlapsAnyByIdentity(root + "/a", {root + "/b", root + "/c/d"});
  ASSERT_TRUE(apart.ok());
  EXPECT_FALSE(*apart);

  auto prod = *ResolveProductionRoot(root + "/p");
  auto canon = detail::canonicalProductionPaths(prod);
  ASSERT_TRUE(canon.ok()) << canon.error().Message();
  EXPECT_EQ((*canon)[0], root + "/p/config");
  // Two names for one directory are refused.
  ASSERT_EQ(::mkdir((root + "/p").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/p/state").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("state", (root + "/p/control").c_str()), 0);
  EXPECT_EQ(detail::canonicalProductionPaths(prod).error().Message(),
            "invalid dravik2 paths: canonical production scopes overlap");
}

}  // namespace
}  // namespace dravik2::config
