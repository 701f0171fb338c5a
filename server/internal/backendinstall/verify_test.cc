#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/context/context.h"
#include "base/process/process.h"
#include "server/internal/backendinstall/backendinstall.h"
#include "testing/tempdir.h"

namespace corvanta::backendinstall {
namespace {

std::string Script(const corvanta::testing::TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.Join(name);
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0755);
  return path;
}

TEST(VerifyBinary, VersionChecks) {
  corvanta::testing::TempDir dir;
  mkdir(dir.Join("adir").c_str(), 0700);
  struct Case {
    const char* name;
    std::string backend;
    std::string path;
    std::string want;  // "" passes
  };
  const Case cases[] = {
      {"tmux 3.3a", "tmux", Script(dir, "t33", "echo 'tmux 3.3a'"), ""},
      {"tmux 3.10", "tmux", Script(dir, "t310", "echo 'tmux 3.10'"), ""},
      {"no version at all", "tmux", Script(dir, "tnext", "echo 'tmux master'"), ""},
      {"tmux 3.1", "tmux", Script(dir, "t31", "echo 'tmux 3.1c'"), "tmux at " + dir.Join("t31") + " is older than 3.2"},
      {"failing run with its output", "tmux", Script(dir, "tbad", "printf 'bad\\033[2J\\n'; exit 2"),
       "tbad -V: exit status 2: bad[2J"},
      {"directory", "tmux", dir.Join("adir"), dir.Join("adir") + " is not a regular file"},
      {"missing", "herdr", dir.Join("none"), "stat " + dir.Join("none") + ": no such file or directory"},
      {"herdr", "herdr", Script(dir, "h", "echo 'herdr 0.9.1'"), ""},
      {"herdr silent", "herdr", Script(dir, "hq", "echo '  '"), "herdr --version printed nothing"},
      {"luvus", "luvus", Script(dir, "l", "echo 1"), "backend \"luvus\" has no installable binary"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Error err = VerifyBinary(base::Background(), tc.backend, tc.path);
    EXPECT_EQ(err ? err.Message() : "", tc.want);
  }
}

TEST(VerifyBinary, RealTmux) {
  auto tmux = base::process::LookPath("tmux");
  if (!tmux.ok()) GTEST_SKIP() << "tmux is not installed";
  EXPECT_FALSE(VerifyBinary(base::Background(), "tmux", *tmux));
}

TEST(VerifyBinary, OutputIsCutToItsEnd) {
  corvanta::testing::TempDir dir;
  const std::string path = Script(dir, "t", "head -c 6000 /dev/zero | tr '\\0' x; echo END");
  auto out = detail::runVersionCommand(base::Background(), path, {"-V"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->size(), 4096u);
  EXPECT_EQ(out->substr(out->size() - 4), "END\n");
}

}  // namespace
}  // namespace corvanta::backendinstall
