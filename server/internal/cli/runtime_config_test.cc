#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "server/internal/cli/cli.h"
#include "testing/tempdir.h"

namespace corvanta::cli {
namespace {

TEST(RuntimeConfigDefaults, AnExplicitTmuxSelectionGetsItsSocketStoredOnce) {
  struct Case {
    const char* name;
    std::string settings;
    std::string flag;
    bool stored;
  };
  const Case cases[] = {
      {"explicit tmux", "session_backends = \"tmux,shell\"\n", "", true},
      {"flag wins", "session_backend = \"tmux\"\n", "/srv/tmux/sock", true},
      {"no explicit selection", "", "", false},
      {"tmux not selected", "session_backends = \"shell\"\n", "", false},
      {"socket already stored", "session_backends = \"tmux\"\ntmux_socket = \"/srv/own\"\n", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvanta::testing::TempDir dir;
    const std::string path = dir.Join("config.toml");
    std::ofstream(path) << c.settings;
    auto settings = config::Read(path);
    ASSERT_TRUE(settings.ok()) << settings.error().Message();
    const config::SettingsMap before = *settings;
    config::Getter lookup = [&dir](const std::string& name) {
      return name == "TMUX_TMPDIR" ? dir.Join("tmux") : std::string();
    };
    ASSERT_FALSE(ensureRuntimeConfigDefaults(path, *settings, c.flag, lookup));

    const std::string want =
        !c.flag.empty() ? c.flag : dir.Join("tmux") + "/tmux-" + std::to_string(getuid()) + "/default";
    auto reread = config::Read(path);
    ASSERT_TRUE(reread.ok());
    if (c.stored) {
      EXPECT_EQ((*settings)["CORVANTA_TMUX_SOCKET"], want);
      EXPECT_EQ((*reread)["CORVANTA_TMUX_SOCKET"], want);
      // The next start finds it and writes nothing.
      ASSERT_FALSE(ensureRuntimeConfigDefaults(path, *settings, "/elsewhere", lookup));
      EXPECT_EQ(config::Read(path)->at("CORVANTA_TMUX_SOCKET"), want);
    } else {
      EXPECT_EQ(*settings, before);
      EXPECT_EQ(*reread, before);
    }
  }
}

TEST(RuntimeConfigMap, TmuxEnvOverridesAndUnsetList) {
  const config::SettingsMap settings = {
      {"CORVANTA_TMUX_ENV_PATH", "/opt/bin"},
      {"CORVANTA_TMUX_ENV_BAD-NAME", "x"},
      {"CORVANTA_TMUX_ENV_UNSET", "B, A,,A ,1X"},
      {"CORVANTA_TMUX_BIN", " /opt/tmux "},
      {"CORVANTA_TMUX_BIN_AUTO", "/opt/tmux"},
  };
  auto [env, unset] = tmuxEnvOverridesFromConfig(settings);
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"PATH", "/opt/bin"}}));
  EXPECT_EQ(unset, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(autoPersistedExecutable(settings, "CORVANTA_TMUX_BIN", "CORVANTA_TMUX_BIN_AUTO"));
  EXPECT_FALSE(autoPersistedExecutable(settings, "CORVANTA_HERDR_BIN", "CORVANTA_HERDR_BIN_AUTO"));
  EXPECT_TRUE(localeNamesEqual("en_US.UTF-8", " en_us.utf8"));
  EXPECT_TRUE(localeNamesEqual("de_DE.ISO-8859-1@euro", "de_de.iso88591@euro"));
  EXPECT_FALSE(localeNamesEqual("en_US.UTF-8", "en_GB.UTF-8"));
}

}  // namespace
}  // namespace corvanta::cli
