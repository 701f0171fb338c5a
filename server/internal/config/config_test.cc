#include "server/internal/config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "server/internal/config/internal.h"
#include "testing/tempdir.h"

namespace corvanta::config {
namespace {

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

// The two-process writer test re-executes this binary as its writers: a child
// forked from a process with running threads could inherit a lock some thread
// held at the fork, so each writer starts as a fresh process and does its
// writes before any test runs.
constexpr const char* kWriterEnv = "CORVANTA_CONFIG_TEST_WRITER";
constexpr const char* kWriterPathEnv = "CORVANTA_CONFIG_TEST_PATH";
constexpr const char* kWriterGateEnv = "CORVANTA_CONFIG_TEST_GATE";
constexpr int kWriterChildWrites = 15;

[[maybe_unused]] const bool kRanAsWriterChild = [] {
  const char* who = std::getenv(kWriterEnv);
  if (who == nullptr) return false;
  const char* path = std::getenv(kWriterPathEnv);
  const char* gate = std::getenv(kWriterGateEnv);
  if (path == nullptr || gate == nullptr) ::_exit(2);
  char c;
  // Both writers start when the parent closes its end of the gate.
  (void)::read(std::atoi(gate), &c, 1);
  for (int i = 0; i < kWriterChildWrites; ++i) {
    const std::string key = std::string("CORVANTA_TMUX_ENV_") + who + std::to_string(i);
    if (WriteKey(path, key, "v")) ::_exit(1);
  }
  ::_exit(0);
}();

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  std::string WithFile(const std::string& text) {
    WriteText(path_, text);
    return path_;
  }
  corvanta::testing::TempDir dir_;
  std::string path_ = dir_.Join("config.toml");
};

TEST_F(ConfigFileTest, ReadTurnsTheDocumentIntoASettingsMap) {
  const SettingsMap got = *Read(WithFile(R"(
token = "secret"
addr = " 127.0.0.1:9000 "
tray = true
tmux_client_retention = 3
ratio = 1.5
big = 1e21
tmux_env_foo_bar = "x"
debug_categories = ["server", " ws "]
[agent_bins]
codex = " /opt/codex "
[claude_desktop_code]
enabled = false
)"));
  const SettingsMap want = {
      {"CORVANTA_ADDR", "127.0.0.1:9000"},
      {"CORVANTA_TRAY", "true"},
      {"CORVANTA_TMUX_CLIENT_RETENTION", "3"},
      {"ratio", "1.5"},
      {"big", "1000000000000000000000"},
      {"CORVANTA_TMUX_ENV_FOO_BAR", "x"},
      {"CORVANTA_DEBUG_CATEGORIES", "server,ws"},
      {"CORVANTA_AGENT_BIN.codex", "/opt/codex"},
      {"CORVANTA_CLAUDE_DESKTOP_CODE_ENABLED", "false"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(AgentBins(got), (std::map<std::string, std::string>{{"codex", "/opt/codex"}}));

  EXPECT_EQ(*Read(WithFile("")), SettingsMap{});
  EXPECT_EQ(Read(WithFile("debug_categories = \"server, ws\"\n"))->at("CORVANTA_DEBUG_CATEGORIES"), "server, ws");
}

TEST_F(ConfigFileTest, ReadRefusesBadKeysAndValues) {
  const std::string p = path_;
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"Addr = \"x\"", "read config " + p + ": legacy key \"Addr\" is not supported; use \"addr\" instead"},
      {"CORVANTA_ADDR = \"x\"", "read config " + p + ": legacy key \"CORVANTA_ADDR\" is not supported; use \"addr\" instead"},
      {"CORVANTA_FOO = \"x\"", "read config " + p + ": legacy key \"CORVANTA_FOO\" is not supported in config.toml"},
      {"agent_bins = \"x\"", "read config " + p + ": key \"agent_bins\": expected table"},
      {"[agent_bins]\nCodex = \"x\"",
       "read config " + p + ": key \"agent_bins\".\"Codex\": legacy key \"Codex\" is not supported; use \"codex\" instead"},
      {"addr = \"a\\nb\"", "read config " + p + ": key \"addr\": newlines are not allowed in config values"},
      {"when = 1979-05-27",
       "read config " + p + ": key \"when\": unsupported value type date (use string, bool, or number)"},
      {"debug_categories = [\"a,b\"]",
       "read config " + p + ": key \"debug_categories\": array items must not contain newlines or commas"},
      {"debug_categories = [1]",
       "read config " + p + ": key \"debug_categories\": unsupported array item type integer (use strings)"},
      {"claude_desktop_code = 1", "claude_desktop_code must be a table"},
      {"[claude_desktop_code]\nother = 1", "unknown claude_desktop_code setting"},
      {"[claude_desktop_code]\nenabled = [1]", "invalid claude_desktop_code.enabled"},
  };
  for (const auto& c : cases) {
    base::Result<SettingsMap> got = Read(WithFile(c.text));
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  base::Result<SettingsMap> bad_toml = Read(WithFile("addr = "));
  ASSERT_FALSE(bad_toml.ok());
  EXPECT_EQ(bad_toml.error().Message().rfind("read config " + p + ": ", 0), 0u) << bad_toml.error().Message();
}

TEST_F(ConfigFileTest, ReadRefusesWhatIsNotASmallRegularFile) {
  base::Result<SettingsMap> missing = Read(path_);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().Message();

  const std::string target = dir_.Join("real.toml");
  WriteText(target, "addr = \"x:1\"\n");
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_EQ(Read(path_).error().Message(), "read config " + path_ + ": not a regular file");
  EXPECT_EQ(Read(dir_.path()).error().Message(), "read config " + dir_.path() + ": not a regular file");
  ::unlink(path_.c_str());

  // A comment fills the file up to the limit exactly.
  std::string text = "#" + std::string(kMaxFileBytes - 2, 'x') + "\n";
  EXPECT_TRUE(Read(WithFile(text)).ok());
  EXPECT_EQ(Read(WithFile(text + "\n")).error().Message(),
            "read config " + path_ + ": file exceeds 1048576 bytes or is not regular");
}

TEST_F(ConfigFileTest, WriteKeysReplacesTheFileAndKeepsOtherSettings) {
  WithFile("token = \"retired\"\ntray = false\nport = 7\n[agent_bins]\ncodex = \"/opt/codex\"\n");
  ASSERT_FALSE(WriteKeys(path_, {{"CORVANTA_ADDR", " 127.0.0.1:9 "},
                                 {"CORVANTA_TMUX_ENV_FOO", "bar"},
                                 {"CORVANTA_CLAUDE_DESKTOP_CODE_ENABLED", "true"},
                                 {"custom_key", "v"}}));
  const SettingsMap want = {
      {"CORVANTA_ADDR", "127.0.0.1:9"},
      {"CORVANTA_TMUX_ENV_FOO", "bar"},
      {"CORVANTA_CLAUDE_DESKTOP_CODE_ENABLED", "true"},
      {"custom_key", "v"},
      {"CORVANTA_TRAY", "false"},
      {"port", "7"},
      {"CORVANTA_AGENT_BIN.codex", "/opt/codex"},
  };
  EXPECT_EQ(*Read(path_), want);
  const std::string text = ReadText(path_);
  EXPECT_EQ(text.find("token"), std::string::npos) << text;
  // Untouched values keep their TOML types.
  EXPECT_NE(text.find("tray = false"), std::string::npos) << text;
  EXPECT_NE(text.find("port = 7"), std::string::npos) << text;
  EXPECT_NE(text.find("enabled = true"), std::string::npos) << text;

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(DirEntries(dir_.path()).size(), 2u);  // the file and its lock, no temporary files
}

TEST_F(ConfigFileTest, RefusedWritesLeaveTheFileUntouched) {
  const std::string before = "addr = \"0.0.0.0:1\"\ntoken = \"retired\"\n";
  const struct {
    std::string key, value, want;
  } cases[] = {
      {"CORVANTA_CLOUD_PAIRING_REGION", "eu",
       "invalid config value for CORVANTA_CLOUD_PAIRING_REGION: want one of global, cn, got \"eu\""},
      {"CORVANTA_SERVER_FOLLOWS_APP", "1",
       "invalid config value for CORVANTA_SERVER_FOLLOWS_APP: want true or false, got \"1\""},
      {"CORVANTA_TERM", "a\nb", "invalid config value for CORVANTA_TERM: newlines are not allowed"},
      {" addr", "x", "invalid config key \" addr\""},
      {"a=b", "x", "invalid config key \"a=b\""},
      {"Addr", "x", "invalid config key \"Addr\": TOML keys must be lowercase"},
      {"CORVANTA_FOO", "x", "invalid config key \"CORVANTA_FOO\": no lowercase TOML mapping"},
      // Both reach the read-back check, which finds a different value.
      {"CORVANTA_CLAUDE_DESKTOP_CODE_ENABLED", "1",
       "validate rendered config: CORVANTA_CLAUDE_DESKTOP_CODE_ENABLED=\"true\", want \"1\""},
      {"addr", "1.2.3.4:5", "validate rendered config: addr=\"\", want \"1.2.3.4:5\""},
  };
  for (const auto& c : cases) {
    WithFile(before);
    const ino_t inode = Inode(path_);
    base::Error err = WriteKey(path_, c.key, c.value);
    ASSERT_TRUE(err) << c.key;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(ReadText(path_), before) << c.key;
    EXPECT_EQ(Inode(path_), inode) << c.key;
  }
  EXPECT_EQ(DirEntries(dir_.path()).size(), 2u);

  EXPECT_EQ(WriteKey("", "CORVANTA_TERM", "x").Message(), "config path is empty");
  base::Error missing = WriteKey(dir_.Join("absent.toml"), "CORVANTA_TERM", "x");
  EXPECT_TRUE(base::Is(missing, base::ErrNotExist)) << missing.Message();
}

TEST_F(ConfigFileTest, DeleteKeysAndTokenRemoval) {
  WithFile("token = \"retired\"\nterm = \"vt100\"\nlang = \"C\"\n[claude_desktop_code]\nenabled = true\n");
  ino_t inode = Inode(path_);
  ASSERT_FALSE(DeleteKeys(path_, {"CORVANTA_ADDR", "tmux_env_x"}));
  EXPECT_EQ(Inode(path_), inode) << "nothing to delete must not rewrite the file";

  ASSERT_FALSE(DeleteKeys(path_, {"CORVANTA_TERM", "CORVANTA_CLAUDE_DESKTOP_CODE_ENABLED"}));
  EXPECT_EQ(*Read(path_), (SettingsMap{{"CORVANTA_LANG", "C"}}));
  EXPECT_NE(ReadText(path_).find("token"), std::string::npos) << "deleting keeps the retired token";
  EXPECT_EQ(DeleteKeys(path_, {"Bad"}).Message(), "invalid config key \"Bad\": TOML keys must be lowercase");

  base::Result<bool> removed = RemoveLegacyRootToken(path_);
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(ReadText(path_).find("token"), std::string::npos);
  EXPECT_EQ(*Read(path_), (SettingsMap{{"CORVANTA_LANG", "C"}}));

  inode = Inode(path_);
  EXPECT_FALSE(*RemoveLegacyRootToken(path_));
  EXPECT_EQ(Inode(path_), inode);
  EXPECT_EQ(RemoveLegacyRootToken("").error().Message(), "config path is empty");
}

TEST_F(ConfigFileTest, TheLockIsHeldCloseOnExec) {
  WithFile("");
  int lock_fds = 0;
  detail::while_locked_hook = [&] {
    for (const std::string& name : DirEntries("/proc/self/fd")) {
      char target[4096];
      const std::string link = "/proc/self/fd/" + name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
      if (n <= 0 || std::string(target, n) != path_ + ".lock") continue;
      ++lock_fds;
      const int flags = ::fcntl(std::stoi(name), F_GETFD);
      EXPECT_TRUE(flags & FD_CLOEXEC) << "a child process would inherit the settings lock";
    }
  };
  EXPECT_FALSE(WriteKey(path_, "CORVANTA_TERM", "x"));
  detail::while_locked_hook = nullptr;
  EXPECT_EQ(lock_fds, 1);
}

TEST_F(ConfigFileTest, ConcurrentWritersInTwoProcessesLoseNothing) {
  WithFile("");
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const std::string gate_env = std::string(kWriterGateEnv) + "=" + std::to_string(gate[0]);
  const std::string path_env = std::string(kWriterPathEnv) + "=" + path_;
  std::vector<pid_t> children;
  for (const char* who : {"A", "B"}) {
    const std::string who_env = std::string(kWriterEnv) + "=" + who;
    // Everything the child touches is prepared before fork: it only closes,
    // execs and exits.
    char* const argv[] = {const_cast<char*>("corvanta_config_test"), nullptr};
    char* const envp[] = {const_cast<char*>(who_env.c_str()), const_cast<char*>(path_env.c_str()),
                          const_cast<char*>(gate_env.c_str()), nullptr};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      ::execve("/proc/self/exe", argv, envp);
      ::_exit(127);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer child status " << status;
  }
  const SettingsMap got = *Read(path_);
  EXPECT_EQ(got.size(), 2u * kWriterChildWrites);
  for (char who : {'A', 'B'}) {
    for (int i = 0; i < kWriterChildWrites; ++i) {
      EXPECT_EQ(got.count(std::string("CORVANTA_TMUX_ENV_") + who + std::to_string(i)), 1u);
    }
  }
}

TEST_F(ConfigFileTest, KeyMappingAndLocation) {
  EXPECT_EQ(TOMLKey("CORVANTA_ADDR"), "addr");
  EXPECT_EQ(TOMLKey("CORVANTA_CLAUDE_DESKTOP_CODE_ENABLED"), "claude_desktop_code.enabled");
  EXPECT_EQ(TOMLKey("CORVANTA_TMUX_ENV_Foo"), "tmux_env_foo");
  EXPECT_EQ(TOMLKey("CORVANTA_TMUX_ENV_UNSET"), "tmux_env_unset");
  EXPECT_EQ(TOMLKey("CORVANTA_NOPE"), "CORVANTA_NOPE");
  EXPECT_EQ(detail::envNameForTOMLKey("tmux_env_lc_all"), "CORVANTA_TMUX_ENV_LC_ALL");
  EXPECT_EQ(detail::envNameForTOMLKey("custom"), "custom");
  EXPECT_EQ(SortedKeys({{"b", ""}, {"B", ""}, {"a", ""}}), (std::vector<std::string>{"B", "a", "b"}));

  ASSERT_EQ(::setenv("HOME", dir_.path().c_str(), 1), 0);
  const std::string want = dir_.path() + "/.config/corvanta-server-v2/config.toml";
  EXPECT_EQ(*FilePath(), want);
  ASSERT_FALSE(EnsureFile(want));
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() + "/.config/corvanta-server-v2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(WriteKey(want, "CORVANTA_TERM", "vt100"));
  ASSERT_FALSE(EnsureFile(want));
  EXPECT_EQ(Read(want)->at("CORVANTA_TERM"), "vt100");

  ASSERT_EQ(::setenv("HOME", "", 1), 0);
  EXPECT_EQ(FilePath().error().Message(), "cannot determine home directory: $HOME is not defined");
}

}  // namespace
}  // namespace corvanta::config
