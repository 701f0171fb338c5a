// The state directory's derivation and its owner-only tightening.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/path/path.h"
#include "server/internal/app/state_dir.h"
#include "testing/tempdir.h"

namespace corvanta::app {
namespace {

// Sets or unsets one variable for the scope of a test body.
class scopedEnv {
 public:
  scopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? (void)::setenv(name, value->c_str(), 1) : (void)::unsetenv(name);
  }
  ~scopedEnv() { old_ ? (void)::setenv(name_, old_->c_str(), 1) : (void)::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

RuntimeConfig withConfig(const std::string& path) {
  RuntimeConfig cfg;
  cfg.ConfigPath = path;
  return cfg;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string accountHomeForTest() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_dir : "";
}

TEST(StateDir, DerivedFromTheSettingsPathOrTheEnvironment) {
  struct Case {
    std::string config;
    std::optional<std::string> home, tmpdir;
    std::string dir;
  };
  const Case cases[] = {
      {"/etc/x/config.toml", "/home/u", std::nullopt, "/etc/x"},
      {"  ", "/home/u", "/var/t", "/home/u/.config/corvanta-server-v2"},
      {"", std::nullopt, "/var/t", "/var/t/corvanta-server-v2"},
      {"", std::nullopt, std::nullopt, "/tmp/corvanta-server-v2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config + "|" + c.home.value_or("-"));
    scopedEnv home("HOME", c.home), tmp("TMPDIR", c.tmpdir);
    EXPECT_EQ(corvantaStateDirForConfig(c.config), c.dir);
    EXPECT_EQ(E2EIdentityPath(withConfig(c.config)), c.dir + "/e2e_identity.json");
  }
  EXPECT_EQ(RelayConfigPath(withConfig("/etc/x/config.toml")), "/etc/x/relay.json");
  EXPECT_EQ(favoritesPathForConfig("/etc/x/config.toml"), "/etc/x/file-favorites.json");
  EXPECT_TRUE(base::path::IsAbs(favoritesPathForConfig("rel/config.toml")));
}

TEST(StateDir, DefaultLayoutIsTheAccountHomeNotHOME) {
  const std::string account = accountHomeForTest();
  ASSERT_FALSE(account.empty());
  scopedEnv home("HOME", "/elsewhere/u");
  struct Case {
    std::string config;
    bool is_default;
  };
  const Case cases[] = {
      {account + "/.config/corvanta-server-v2/config.toml", true},
      {"/elsewhere/u/.config/corvanta-server-v2/config.toml", false},
      {"", false},  // HOME's default layout, which is not the account's
      {account + "/.config/corvanta-server-v2/other.toml", false},
      {account + "/.config/other/config.toml", false},
      {"/etc/x/config.toml", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    auto got = IsDefaultStateDir(c.config);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.is_default);
  }
}

TEST(StateDir, TighteningNeverFollowsALink) {
  testing::TempDir tmp;
  const std::string state = tmp.Join("state");
  ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((state + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(state.c_str(), tmp.Join("link").c_str()), 0);
  const std::string config = state + "/config.toml";
  std::ofstream(config) << "addr = \"x\"\n";
  ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(config.c_str(), (state + "/linked.toml").c_str()), 0);

  // A link anywhere on the path fails and leaves the modes alone.
  for (const std::string& path : {tmp.Join("link"), tmp.Join("link/sub")}) {
    SCOPED_TRACE(path);
    base::Error err = TightenStateDirOwnerOnly(path);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("open state dir without symlinks: ")) << err.Message();
  }
  base::Error err = TightenConfigFileOwnerOnly(tmp.Join("link/config.toml"));
  EXPECT_TRUE(err.Message().starts_with("open state dir without symlinks: ")) << err.Message();
  err = TightenConfigFileOwnerOnly(state + "/linked.toml");
  EXPECT_TRUE(err.Message().starts_with("open config without symlinks: ")) << err.Message();
  EXPECT_EQ(modeOf(state), 0755u);
  EXPECT_EQ(modeOf(state + "/sub"), 0755u);
  EXPECT_EQ(modeOf(config), 0644u);

  // A settings file outside the default layout leaves its directory alone.
  EXPECT_FALSE(ensureDefaultStateDirOwnerOnly(config));
  EXPECT_EQ(modeOf(state), 0755u);

  EXPECT_FALSE(TightenStateDirOwnerOnly(state));
  EXPECT_FALSE(TightenConfigFileOwnerOnly(config));
  EXPECT_EQ(modeOf(state), 0700u);
  EXPECT_EQ(modeOf(config), 0600u);
  EXPECT_EQ(TightenStateDirOwnerOnly(state + "/missing").Message().find("open state dir without symlinks: "), 0u);
}

}  // namespace
}  // namespace corvanta::app
