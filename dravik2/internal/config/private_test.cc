#include "dravik2/internal/config/private.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dravik2/internal/config/fixture_test.h"
#include "testing/tempdir.h"

namespace dravik2::config {
namespace {

using corvanta::testing::TempDir;

std::string RealPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  std::string out = r != nullptr ? r : "";
  ::free(r);
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(TrustedPathTest, Canonicalises) {
  TempDir tmp;
  const std::string root = RealPath(tmp.path());
  ASSERT_EQ(::mkdir((root + "/a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/a/b").c_str(), 0700), 0);
  Touch(root + "/a/file");
  ASSERT_EQ(::symlink("a/b", (root + "/rel").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/a").c_str(), (root + "/abs").c_str()), 0);
  ASSERT_EQ(::symlink("..", (root + "/a/b/up").c_str()), 0);
  // 300 bytes of target: more than the first read buffer holds.
  std::string long_target = root + "/a/b";
  while (long_target.size() < 300) long_target += "/.";
  ASSERT_EQ(::symlink(long_target.c_str(), (root + "/long").c_str()), 0);

  struct Case {
    std::string in, want, error;
  } cases[] = {
      {"/", "/", ""},
      {"relative/path", "", "trusted path must be absolute"},
      {"", "", "trusted path must be absolute"},
      {root + "/a/missing/deeper", root + "/a/missing/deeper", ""},
      {root + "/rel/x/y", root + "/a/b/x/y", ""},
      {root + "/abs/b/up/file", root + "/a/file", ""},
      {root + "/long/tail", root + "/a/b/tail", ""},
      {root + "/a/file", root + "/a/file", ""},
      {root + "/a/file/x", "", "path component \"" + root + "/a/file\" is not a directory"},
      {root + "//a/./b/../b", root + "/a/b", ""},
  };
  for (const auto& c : cases) {
    FdCountGuard fds;
    auto got = detail::canonicalizeTrustedPath(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.error) << c.in;
    }
  }
}

TEST(TrustedPathTest, LinkChainLimit) {
  TempDir tmp;
  const std::string root = RealPath(tmp.path());
  // l0 -> l1 -> ... -> l256, a directory: 256 links in a row.
  ASSERT_EQ(::mkdir((root + "/l256").c_str(), 0700), 0);
  for (int i = 0; i < 256; ++i) {
    std::string target = "l" + std::to_string(i + 1);
    ASSERT_EQ(::symlink(target.c_str(), (root + "/l" + std::to_string(i)).c_str()), 0);
  }
  FdCountGuard fds;
  auto too_many = detail::canonicalizeTrustedPath(root + "/l0/x");
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().Message(), "too many symbolic links");
  auto within = detail::canonicalizeTrustedPath(root + "/l1/x");
  ASSERT_TRUE(within.ok()) << within.error().Message();
  EXPECT_EQ(*within, root + "/l256/x");
}

const std::string* swap_root = nullptr;  // set by the test that installs the hook

void SwapLink(const std::string& link_path) {
  // Put a different link, to the same target, in place of the one seen.
  std::string tmp = *swap_root + "/swap";
  ASSERT_EQ(::symlink("a", tmp.c_str()), 0);
  ASSERT_EQ(::rename(tmp.c_str(), link_path.c_str()), 0);
}

TEST(TrustedPathTest, LinkSwappedAfterCheckIsRefused) {
  TempDir tmp;
  const std::string root = RealPath(tmp.path());
  swap_root = &root;
  ASSERT_EQ(::mkdir((root + "/a").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("a", (root + "/l").c_str()), 0);
  FdCountGuard fds;
  detail::SetTrustedPathHookForTest(&SwapLink);
  auto got = detail::canonicalizeTrustedPath(root + "/l/x");
  detail::SetTrustedPathHookForTest(nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "symbolic link changed during trusted path traversal");
}

TEST(PrivateDirectoryTest, MakesPrivateAndRefusesLinksAndForeignOwners) {
  TempDir tmp;
  FdCountGuard fds;
  std::string existing = tmp.Join("open");
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
  EXPECT_TRUE(EnsurePrivateDirectory(existing).ok());
  EXPECT_EQ(ModeOf(existing), 0700u);

  std::string fresh = tmp.Join("x/y/z");
  EXPECT_TRUE(EnsurePrivateDirectory(fresh).ok());
  EXPECT_EQ(ModeOf(fresh), 0700u);

  std::string link = tmp.Join("link");
  ASSERT_EQ(::symlink(existing.c_str(), link.c_str()), 0);
  auto err = EnsurePrivateDirectory(link);
  EXPECT_TRUE(err);
  EXPECT_TRUE(base::ErrnoOf(err) == ELOOP || base::ErrnoOf(err) == ENOTDIR) << err.Message();

  for (const std::string& bad : {std::string(), std::string("rel"), tmp.Join("open") + "/"}) {
    EXPECT_TRUE(EnsurePrivateDirectory(bad) == ErrInvalidPaths) << bad;
  }

  // A directory this user does not own cannot be made private to it.
  if (::geteuid() == 0) {
    std::string foreign = tmp.Join("foreign");
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto ferr = EnsurePrivateDirectory(foreign);
    EXPECT_TRUE(base::Is(ferr, ErrInvalidPaths));
    EXPECT_EQ(ferr.Message(), "invalid dravik2 paths: private directory is not usable");
  }
}

TEST(PrivateFileTest, ProtectAndValidate) {
  TempDir tmp;
  FdCountGuard fds;
  const std::string not_usable = "invalid dravik2 paths: file is not a usable regular file";

  std::string file = tmp.Join("state.json");
  Touch(file);
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ProtectPrivateFile(fd).ok());
  EXPECT_EQ(ModeOf(file), 0600u);
  if (::geteuid() == 0) {
    ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
    EXPECT_EQ(ProtectPrivateFile(fd).Message(), not_usable);
    // An existing file is only checked for its kind.
    EXPECT_TRUE(ValidatePrivatePath(file).ok());
  }
  ::close(fd);

  std::string fifo = tmp.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int pfd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(pfd, 0);
  auto perr = ProtectPrivateFile(pfd);
  EXPECT_TRUE(base::Is(perr, ErrInvalidPaths));
  EXPECT_EQ(perr.Message(), not_usable);
  ::close(pfd);

  EXPECT_EQ(ProtectPrivateFile(-1).Message(), "nil private file");
  EXPECT_EQ(ValidatePrivateFile(-1).Message(), "nil private file");
  EXPECT_TRUE(ValidatePrivatePath(tmp.Join("missing")) == base::ErrNotExist);
  EXPECT_EQ(ValidatePrivatePath(fifo).Message(), "invalid dravik2 paths: path lock must be a regular file");
}

}  // namespace
}  // namespace dravik2::config
