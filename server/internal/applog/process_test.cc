// Tests of what is fixed per process (colour mode, Fatal) run the test binary
// again as a child with a scenario name in APPLOG_TEST_CHILD.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/applog/applog.h"
#include "testing/taskcheck.h"

extern char** environ;

namespace corvanta::applog {
namespace {

constexpr char kChildVar[] = "APPLOG_TEST_CHILD";
constexpr int kFatalLines = 1500;

int RunScenario(std::string_view name) {
  if (name == "warn") {
    Warn("TRAY", "open config: %s", "no config file in use");
    // The mode was fixed at start; a later change of the environment is ignored.
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv("CORVANTA_FORCE_COLOR");
    Warn("TRAY", "again");
    FlushAsync();
    return 0;
  }
  if (name == "fatal" || name == "fatal-after-close") {
    for (int i = 0; i < kFatalLines; ++i) Info("SERVER", "line %d", i);
    if (name == "fatal-after-close") CloseAsync();
    Default().Fatal("SERVER", "cannot continue: %s", "boom");
  }
  return 99;
}

struct ChildResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string err;
};

// Runs this binary with the scenario and environment changes (nullopt
// unsets), collecting its standard error.
ChildResult RunChild(std::string_view scenario, const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (name == kChildVar || env.contains(name)) continue;
    entries.emplace_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) entries.push_back(name + "=" + *value);
  }
  entries.push_back(std::string(kChildVar) + "=" + std::string(scenario));
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ChildResult result;
  if (rc != 0) {
    ::close(fds[0]);
    return result;
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n > 0) result.err.append(buf, static_cast<size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(fds[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

constexpr char kPlainClock[] = "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]";
constexpr char kColorClock[] = "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9][0-9][0-9][0-9]";

TEST(ColourMode, ChosenOnceFromTheEnvironmentAtStart) {
  using ::testing::ElementsAre;
  using ::testing::MatchesRegex;
  const std::string plain_warn = std::string(kPlainClock) + " \\[WARN\\] \\[TRAY\\] open config: no config file in use";
  const std::string color_warn = std::string(kColorClock) +
                                 " \x1b\\[33m\\[WARN\\]\x1b\\[0m \x1b\\[90m\\[TRAY\\]\x1b\\[0m \x1b\\[33mopen config: "
                                 "no config file in use\x1b\\[0m";
  const std::string color_again = std::string(kColorClock) + " \x1b.*again\x1b\\[0m";

  ChildResult off = RunChild("warn", {{"NO_COLOR", "1"}, {"CORVANTA_FORCE_COLOR", std::nullopt}});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.err.find('\x1b'), std::string::npos);
  EXPECT_THAT(SplitLines(off.err),
              ElementsAre(MatchesRegex(plain_warn), MatchesRegex(std::string(kPlainClock) + " .*again")));

  for (const auto& env : std::vector<std::map<std::string, std::optional<std::string>>>{
           {{"NO_COLOR", ""}, {"CORVANTA_FORCE_COLOR", std::nullopt}},
           {{"NO_COLOR", "1"}, {"CORVANTA_FORCE_COLOR", "1"}},
       }) {
    ChildResult on = RunChild("warn", env);
    EXPECT_EQ(on.status, 0);
    EXPECT_THAT(SplitLines(on.err), ElementsAre(MatchesRegex(color_warn), MatchesRegex(color_again)));
  }
}

TEST(Fatal, ReachesStandardErrorAfterEveryEarlierLineAndExitsWithOne) {
  for (const char* scenario : {"fatal", "fatal-after-close"}) {
    SCOPED_TRACE(scenario);
    ChildResult r = RunChild(scenario, {{"NO_COLOR", "1"}, {"CORVANTA_FORCE_COLOR", std::nullopt}});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = SplitLines(r.err);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kFatalLines) + 1) << r.err.substr(0, 2000);
    // The fatal line bypasses the line logger: no time prefix.
    EXPECT_EQ(lines.back(), "[FATAL] [SERVER] cannot continue: boom");
    std::vector<bool> seen(kFatalLines, false);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      const size_t at = lines[i].find("[INFO] [SERVER] line ");
      ASSERT_NE(at, std::string::npos) << lines[i];
      seen[static_cast<size_t>(std::atoi(lines[i].c_str() + at + 21))] = true;
    }
    EXPECT_THAT(seen, ::testing::Each(true));
  }
}

}  // namespace
}  // namespace corvanta::applog

int main(int argc, char** argv) {
  if (const char* scenario = std::getenv(corvanta::applog::kChildVar)) {
    return corvanta::applog::RunScenario(scenario);
  }
  ::testing::InitGoogleMock(&argc, argv);
  corvanta::testing::InstallTaskLeakCheck();
  return RUN_ALL_TESTS();
}
