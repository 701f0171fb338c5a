#include "server/internal/app/tmux_prep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "server/internal/app/log_watch_for_test.h"
#include "server/internal/config/config.h"
#include "testing/tempdir.h"

namespace corvanta::app {
namespace {

class TmuxPrepTest : public ::testing::Test {
 protected:
  TmuxPrepTest() {
    mkdir(dir_.Join("tmuxdir").c_str(), 0700);
    cfg_.SessionBackends = std::vector<std::string>{"tmux", "shell"};
    cfg_.ProcessGetenv = [tmpdir = dir_.Join("tmuxdir")](std::string_view name) {
      return name == "TMUX_TMPDIR" ? tmpdir : std::string();
    };
  }
  std::string defaultSocket() const { return dir_.Join("tmuxdir") + "/tmux-" + std::to_string(getuid()) + "/default"; }

  corvanta::testing::TempDir dir_;
  RuntimeConfig cfg_;
};

TEST_F(TmuxPrepTest, ASocketInAMissingDirectoryFallsBackToTheDefaultOne) {
  for (bool with_settings : {true, false}) {
    SCOPED_TRACE(with_settings ? "settings file" : "no settings file");
    const std::string gone = dir_.Join(with_settings ? "gone1/sock" : "gone2/sock");
    const std::string settings = dir_.Join(with_settings ? "config.toml" : "absent/config.toml");
    if (with_settings) std::ofstream(settings) << "tmux_socket = \"" << gone << "\"\n";
    cfg_.ConfigPath = with_settings ? settings : "";
    cfg_.TmuxSocket = gone;
    logWatch log;

    ASSERT_FALSE(prepareTmuxSocketForBackend(cfg_));
    EXPECT_EQ(cfg_.TmuxSocket, defaultSocket());
    EXPECT_TRUE(log.saw("info", "CONFIG", "rebaked CORVANTA_TMUX_SOCKET " + gone + " -> " + defaultSocket()));
    struct stat st {};
    ASSERT_EQ(stat(std::filesystem::path(defaultSocket()).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (with_settings) {
      auto read = config::Read(settings);
      ASSERT_TRUE(read.ok()) << read.error().Message();
      EXPECT_EQ((*read)["CORVANTA_TMUX_SOCKET"], defaultSocket());
    } else {
      EXPECT_FALSE(std::filesystem::exists(settings));
    }
  }
}

TEST_F(TmuxPrepTest, ALinkedSocketDirectoryDisablesTmuxForTheRun) {
  const std::string real = dir_.Join("real");
  mkdir(real.c_str(), 0700);
  ASSERT_EQ(symlink(real.c_str(), dir_.Join("link").c_str()), 0);
  cfg_.TmuxSocket = dir_.Join("link/sock");
  logWatch log;

  ensureTmuxSocketDirForBackend(cfg_);
  ASSERT_EQ(cfg_.BackendInitFailures.size(), 1u);
  const transport::SessionBackendFailureDTO& f = cfg_.BackendInitFailures[0];
  EXPECT_EQ(f.Backend, "tmux");
  EXPECT_EQ(f.Code, "init_failed");
  EXPECT_EQ(f.Message.rfind("tmux socket directory rejected: ", 0), 0u) << f.Message;
  EXPECT_FALSE(backendEnabled(cfg_, "tmux"));
  EXPECT_TRUE(backendEnabled(cfg_, "shell"));
  const std::string cause = f.Message.substr(std::string_view("tmux socket directory rejected: ").size());
  EXPECT_TRUE(log.saw("error", "SERVER",
                      cause + "; refusing tmux backend. Use a real, non-symlink socket directory. On Unix it must be "
                              "private, current-user-owned, and mode 0700 — e.g. $XDG_RUNTIME_DIR/tmux "
                              "(/run/user/<uid>, writable by a systemd user service), or an admin-provisioned "
                              "/run/tmux (root can create it via tmpfiles for a system service). Windows does not "
                              "infer ACL security from POSIX mode bits. The server keeps running without tmux"));
}

std::atomic<int> reaped{0};
std::atomic<int> cleaned{0};
void countReap() { ++reaped; }
void countCleanup(const base::Context&, std::string_view) { ++cleaned; }

TEST_F(TmuxPrepTest, WithoutTmuxNoStepTouchesIt) {
  auto saved_reap = reapInheritedZombies.exchange(&countReap);
  auto saved_cleanup = cleanupOrphanTmuxAttaches.exchange(&countCleanup);
  for (bool tmux : {false, true}) {
    SCOPED_TRACE(tmux ? "tmux" : "shell only");
    reaped = 0;
    cleaned = 0;
    cfg_.SessionBackends = tmux ? std::vector<std::string>{"tmux"} : std::vector<std::string>{"shell"};
    cfg_.TmuxSocket = dir_.Join("gone/sock");
    cfg_.ConfigPath = "";
    ASSERT_FALSE(prepareTmuxSocketForBackend(cfg_));
    EXPECT_EQ(cfg_.TmuxSocket, tmux ? defaultSocket() : dir_.Join("gone/sock"));
    reapInheritedZombiesForBackend(cfg_);
    cleanupOrphanTmuxAttachesForBackend(base::Background(), cfg_);
    EXPECT_EQ(reaped.load(), tmux ? 1 : 0);
    EXPECT_EQ(cleaned.load(), tmux ? 1 : 0);
    EXPECT_FALSE(bootstrapTmuxStateForBackend(nullptr, std::nullopt, cfg_));
  }
  reapInheritedZombies = saved_reap;
  cleanupOrphanTmuxAttaches = saved_cleanup;
}

TEST(LoginShellAtStartup, WithoutACollectorTheRecordSaysUnavailable) {
  base::Error seen;
  exefinder::LoginShellRefresh r =
      collectLoginShellPathAtStartup(std::nullopt, nullptr, [&](const base::Error& err) { seen = err; });
  EXPECT_EQ(r.Status, "unavailable");
  EXPECT_EQ(r.WarningCode, "login_shell_unavailable");
  EXPECT_TRUE(r.Directories.empty());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen.Message(), "login-shell PATH collector is unavailable");
}

}  // namespace
}  // namespace corvanta::app
