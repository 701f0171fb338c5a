#include "server/internal/tmuxcli/tmuxcli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "gtest/gtest.h"
#include "testing/tempdir.h"

namespace corvanta::tmuxcli {
namespace {

Getter MapGetter(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::string {
    auto it = values.find(name);
    return it == values.end() ? "" : it->second;
  };
}

void MakeScript(const std::string& path, const std::string& body, mode_t mode) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), mode);
}

const std::string kUid = std::to_string(::getuid());

TEST(SocketPathTest, NormalizeAndResolve) {
  EXPECT_EQ(*NormalizeSocketPath(""), "/tmp/tmux-" + kUid + "/default");
  EXPECT_EQ(*NormalizeSocketPath(" /a//b/./c/../sock "), "/a/b/sock");
  EXPECT_EQ(NormalizeSocketPath("x").error().Message(), "CORVANTA_TMUX_SOCKET must be an absolute path: \"x\"");

  EXPECT_EQ(*ResolveSocketPath(" /s ", MapGetter({{"TMUX_TMPDIR", "/other"}})), "/s");
  EXPECT_EQ(*ResolveSocketPath("", MapGetter({{"TMUX_TMPDIR", " /var/tmp/ "}})), "/var/tmp/tmux-" + kUid + "/default");
  EXPECT_EQ(*ResolveSocketPath("", nullptr), "/tmp/tmux-" + kUid + "/default");
  EXPECT_EQ(ResolveSocketPath("", MapGetter({{"TMUX_TMPDIR", "rel"}})).error().Message(),
            "TMUX_TMPDIR must resolve to an absolute path: \"rel/tmux-" + kUid + "/default\"");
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

}  // namespace
}  // namespace corvanta::tmuxcli
