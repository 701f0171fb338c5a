#include "server/internal/tmuxcli/socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include "gtest/gtest.h"
#include "server/internal/tmuxcli/testutil.h"
#include "testing/tempdir.h"

namespace corvanta::tmuxcli {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Runs the test as user 501 with owners reported as `owner`.
class AsUser501 {
 public:
  explicit AsUser501(int64_t owner) : uid_(detail::currentUID), owner_(detail::lookupOwnerUID) {
    detail::currentUID = [] { return int64_t{501}; };
    detail::lookupOwnerUID = [owner](const struct stat&) { return std::pair<int64_t, bool>(owner, true); };
  }
  ~AsUser501() {
    detail::currentUID = uid_;
    detail::lookupOwnerUID = owner_;
  }

 private:
  std::function<int64_t()> uid_;
  std::function<std::pair<int64_t, bool>(const struct stat&)> owner_;
};

const std::string kUid = std::to_string(::getuid());

TEST(SocketDirTest, PrivateDirectoriesOnly) {
  corvanta::testing::TempDir tmp;
  // A missing directory is made private.
  const std::string fresh = tmp.Join("new/deeper");
  ASSERT_FALSE(EnsureSocketDir(fresh + "/sock"));
  EXPECT_EQ(ModeOf(fresh), 0700u);

  const std::string open = tmp.Join("open");
  ::mkdir(open.c_str(), 0755);
  ::chmod(open.c_str(), 0755);
  base::Error err = EnsureSocketDirWithSource(open + "/sock", "CORVANTA_TMUX_SOCKET");
  EXPECT_EQ(err.Message(), "tmux socket dir \"" + open +
                               "\" has permissions 0755, want 0700 (owner rwx, no group/other) (expected uid=" + kUid +
                               " actual owner_uid=" + kUid + " socket=" + open + "/sock source=CORVANTA_TMUX_SOCKET)");
  EXPECT_EQ(ModeOf(open), 0755u);  // never repaired

  ::symlink(fresh.c_str(), tmp.Join("link").c_str());
  EXPECT_EQ(EnsureSocketDir(tmp.Join("link/sock")).Message().rfind("tmux socket dir \"" + tmp.Join("link") +
                                                                       "\" is a symlink; refusing to use it (",
                                                                   0),
            0u);

  {
    AsUser501 other(0);
    EXPECT_EQ(EnsureSocketDir(fresh + "/sock").Message(),
              "tmux socket dir \"" + fresh + "\" is owned by uid 0, not current uid 501; refusing to use it" +
                  " (expected uid=501 actual owner_uid=0 socket=" + fresh + "/sock source=default)");
  }
  EXPECT_FALSE(EnsureSocketDir("sock"));
  EXPECT_FALSE(EnsureSocketDir("/sock"));
  const PreparedSocket blank{" ", "default", false, ""};
  EXPECT_EQ(blank.EnsureDir().Message(), "tmux socket path is empty");
}

TEST(SocketPathTest, DefaultsPerUserAndTmuxValues) {
  {
    AsUser501 user(501);
    EXPECT_EQ(*ResolveSocketPath("", MapGetter({})), "/tmp/tmux-501/default");
    EXPECT_EQ(*ResolveSocketPath("", MapGetter({{"TMUX_TMPDIR", "/var/run/u"}})), "/var/run/u/tmux-501/default");
    EXPECT_EQ(DefaultSocketPath(), "/tmp/tmux-501/default");
    EXPECT_EQ(*NormalizeSocketPath(" "), "/tmp/tmux-501/default");
    EXPECT_EQ(SocketPathForName(MapGetter({{"TMUX_TMPDIR", "/x"}}), " "), "/x/tmux-501/default");
    EXPECT_EQ(SocketPathFromEnv(MapGetter({{"TMUX_TMPDIR", "/x"}})), "/x/tmux-501/default");
    EXPECT_EQ(SocketPathFromEnv(nullptr), "/tmp/tmux-501/default");
  }
  EXPECT_EQ(SocketPathFromTMUXValue("  /tmp/tmux-501/default , 77,0"), "/tmp/tmux-501/default");
  EXPECT_EQ(SocketPathFromTMUXValue(" /s "), "/s");
  EXPECT_EQ(SocketPathFromEnv(MapGetter({{"TMUX", "/t/s,1,2"}})), "/t/s");
}

TEST(StickySocketTest, RebakeOnlyWhenTheDirectoryIsGone) {
  corvanta::testing::TempDir tmp;
  const std::string dir = tmp.Join("mine");
  ::mkdir(dir.c_str(), 0700);

  base::Result<PreparedSocket> kept = EvaluateStickySocket(" " + dir + "/sock ", "", MapGetter({}));
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_EQ(kept->Path, dir + "/sock");
  EXPECT_EQ(kept->Source, "CORVANTA_TMUX_SOCKET");
  EXPECT_FALSE(kept->Rebaked);

  base::Result<PreparedSocket> rebaked =
      EvaluateStickySocket(tmp.Join("gone/sock"), "CORVANTA_TMUX_SOCKET", MapGetter({{"TMUX_TMPDIR", tmp.path()}}));
  ASSERT_TRUE(rebaked.ok()) << rebaked.error().Message();
  EXPECT_TRUE(rebaked->Rebaked);
  EXPECT_EQ(rebaked->PreviousPath, tmp.Join("gone/sock"));
  EXPECT_EQ(rebaked->Path, tmp.Join("tmux-" + kUid + "/default"));
  EXPECT_EQ(::access(tmp.Join("tmux-" + kUid).c_str(), F_OK), -1);  // inspected only
  ASSERT_FALSE(rebaked->EnsureDir());
  EXPECT_EQ(ModeOf(tmp.Join("tmux-" + kUid)), 0700u);

  EXPECT_EQ(EvaluateStickySocket("/sock", "", nullptr).error().Message(),
            "tmux socket path \"/sock\" has no parent directory");
  ::symlink(dir.c_str(), tmp.Join("tmpdir-link").c_str());
  EXPECT_EQ(EvaluateStickySocket(dir + "/sock", "", MapGetter({{"TMUX_TMPDIR", tmp.Join("tmpdir-link")}}))
                .error()
                .Message()
                .rfind("TMUX_TMPDIR \"" + tmp.Join("tmpdir-link") + "\" is a symlink; refusing to use it (", 0),
            0u);

  // A directory named for another user's id is that user's, whoever owns it.
  const std::string root_dir = tmp.Join("tmux-0");
  ::mkdir(root_dir.c_str(), 0700);
  AsUser501 user(501);
  base::Result<PreparedSocket> mixed = EvaluateStickySocket(root_dir + "/default", "", MapGetter({}));
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().Message().rfind("corvanta: unsupported mixed identity: mixed-socket\nexpected euid=501 home=", 0),
            0u);
  EXPECT_NE(mixed.error().Message().find("\nactual owner_uid=501 path=" + root_dir + "/default\nsource=CORVANTA_TMUX_SOCKET\n"
                                         "fix: "),
            std::string::npos)
      << mixed.error().Message();
}

}  // namespace
}  // namespace corvanta::tmuxcli
