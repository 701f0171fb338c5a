#include "server/internal/exefinder/loginshell.h"

#include <sys/stat.h>

#include <thread>

#include "base/clock/clock.h"
#include "gtest/gtest.h"
#include "server/internal/exefinder/testutil.h"
#include "testing/tempdir.h"

namespace corvanta::exefinder {
namespace {

TEST(LoginShellOutputTest, DirectoriesBetweenTheMarkers) {
  const std::string m = "0123abcd";
  struct Case {
    std::string output;
    std::vector<std::string> want;  // empty: malformed
  } cases[] = {
      {"motd\n" + m + "\n/opt/homebrew/bin:/usr/bin::rel:/usr/bin/\n" + m + "\nbye\n", {"/opt/homebrew/bin", "/usr/bin"}},
      {"motd\r\n" + m + "\r\n/opt/homebrew/bin:/usr/bin\r\n" + m + "\r\n", {"/opt/homebrew/bin", "/usr/bin"}},
      {m + "\n/usr/bin\n", {}},
      {m + "\n/usr/bin\nnoise\n" + m + "\n", {}},
      {"nothing at all", {}},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<std::string>> got = detail::parseLoginShellOutput(c.output, m);
    if (c.want.empty()) {
      EXPECT_TRUE(base::Is(got.error(), ErrLoginShellMalformedOutput)) << c.output;
      EXPECT_EQ(detail::stableCollectionReason(got.error()), "login_shell_malformed_output");
    } else {
      ASSERT_TRUE(got.ok()) << c.output;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(LoginShellCommandTest, LoginShellsByFlagOrByName) {
  base::Result<detail::LoginShellCommand> zsh = detail::loginShellCommand("/bin/zsh", "S");
  ASSERT_TRUE(zsh.ok());
  EXPECT_EQ(zsh->argv0, "/bin/zsh");
  EXPECT_EQ(zsh->args, (std::vector<std::string>{"-l", "-c", "printf '%s\\n%s\\n%s\\n' \"$1\" \"$PATH\" \"$1\"",
                                                  "corvanta-path", "S"}));
  base::Result<detail::LoginShellCommand> tcsh = detail::loginShellCommand("/usr/bin/tcsh", "S");
  ASSERT_TRUE(tcsh.ok());
  EXPECT_EQ(tcsh->argv0, "-tcsh");
  EXPECT_EQ(tcsh->args, (std::vector<std::string>{"-c", "printf '%s\\n%s\\n%s\\n' \"$argv[2]\" \"$PATH\" \"$argv[2]\"",
                                                   "corvanta-path", "S"}));
  EXPECT_TRUE(base::Is(detail::loginShellCommand("/usr/bin/nu", "S").error(), ErrUnsupportedLoginShell));
}

class CollectorTest : public ::testing::Test {
 protected:
  // A login shell named `name` in its own directory, running `body`.
  std::string Shell(const std::string& dir, const std::string& name, const std::string& body) {
    ::mkdir(tmp_.Join(dir).c_str(), 0755);
    const std::string path = tmp_.Join(dir + "/" + name);
    MakeScript(path, body, 0755);
    return path;
  }
  void Use(const std::string& shell) {
    collector_.Identity = [this, shell] { return Identity{0, home_, shell, false}; };
  }

  corvanta::testing::TempDir tmp_;
  std::string home_ = tmp_.path();
  std::vector<std::string> warnings_;
  LoginShellCollector collector_;
  void SetUp() override {
    collector_.Warn = [this](const std::string& m) { warnings_.push_back(m); };
    collector_.Getenv = [](const std::string&) { return std::string(); };
    collector_.Now = [] { return base::Time::Unix(1700000000); };
  }
};

TEST_F(CollectorTest, RefreshThenTimeoutKeepsThePreviousDirectories) {
  // The real shell runs as a login shell with the account's home.
  std::ofstream(tmp_.Join(".profile")) << "PATH=/opt/x/bin:/usr/bin\n";
  Use(Shell("good", "sh", "echo chatter\nexec /bin/sh \"$@\""));
  LoginShellOutcome first = collector_.Refresh(base::Background());
  ASSERT_FALSE(first.Err) << first.Err.Message();
  EXPECT_EQ(first.Refresh.Status, kLoginShellRefreshed);
  EXPECT_EQ(first.Refresh.Directories, (std::vector<std::string>{"/opt/x/bin", "/usr/bin"}));
  EXPECT_EQ(first.Refresh.Generation, 1u);
  EXPECT_TRUE(collector_.Snapshot().Available);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], "corvanta: $HOME=\"\" does not match euid 0 home \"" + home_ + "\"; using passwd home");

  const std::string pidfile = tmp_.Join("pid");
  Use(Shell("slow", "sh", "sleep 60 &\necho $! > " + pidfile + "\nwait"));
  collector_.Getenv = [this](const std::string&) { return home_ + "/"; };  // same home: no warning
  base::FakeClock clock;
  LoginShellOutcome second;
  std::thread run([&] { second = collector_.collect(base::WithClock(base::Background(), clock)); });
  const pid_t child = WaitForPidFile(pidfile);
  clock.BlockUntil(1);
  clock.Advance(3 * base::Second);
  run.join();
  EXPECT_TRUE(base::Is(second.Err, ErrLoginShellTimeout));
  EXPECT_EQ(second.Refresh.Status, kLoginShellRetainedPrevious);
  EXPECT_EQ(second.Refresh.WarningCode, "login_shell_timeout");
  EXPECT_EQ(second.Refresh.Generation, 2u);
  EXPECT_EQ(second.Refresh.Directories, first.Refresh.Directories);
  const LoginShellSnapshot snap = collector_.Snapshot();
  EXPECT_TRUE(snap.Available);
  EXPECT_EQ(snap.Generation, 2u);
  EXPECT_EQ(snap.Directories, first.Refresh.Directories);
  EXPECT_EQ(warnings_.size(), 1u);
  EXPECT_TRUE(WaitGone(child)) << "the shell's process group outlived the collection";
}

TEST_F(CollectorTest, FailuresWithNothingToRetain) {
  struct Case {
    std::string shell;
    std::string warning;
  } cases[] = {
      {Shell("nu", "nu", "exit 0"), "unsupported_login_shell"},
      {"bin/sh", "login_shell_unavailable"},
      {tmp_.Join("missing/sh"), "login_shell_unavailable"},
      // 65,537 bytes: one over the limit; the shell is killed at once, not
      // after its sleep.
      {Shell("big", "sh", "head -c 65537 /dev/zero\nsleep 60"), "output_limit_exceeded"},
      {Shell("fails", "sh", "exit 3"), "login_shell_failed"},
  };
  uint64_t generation = 0;
  for (const Case& c : cases) {
    Use(c.shell);
    LoginShellOutcome got = collector_.collect(base::Background());
    EXPECT_TRUE(got.Err) << c.shell;
    EXPECT_EQ(got.Refresh.Status, kLoginShellUnavailable) << c.shell;
    EXPECT_EQ(got.Refresh.WarningCode, c.warning) << c.shell << ": " << got.Err.Message();
    EXPECT_EQ(got.Refresh.Generation, ++generation);
    EXPECT_FALSE(collector_.Snapshot().Available);
  }

  // An account without a login shell: unavailable, but not a failure.
  collector_.Identity = [this] { return Identity{0, home_, "/usr/sbin/nologin", true}; };
  LoginShellOutcome none = collector_.collect(base::Background());
  EXPECT_FALSE(none.Err);
  EXPECT_EQ(none.Refresh.Status, kLoginShellUnavailable);
  EXPECT_EQ(none.Refresh.WarningCode, "");
}

}  // namespace
}  // namespace corvanta::exefinder
