#include "dravik2/internal/config/lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dravik2/internal/config/fixture_test.h"
#include "testing/tempdir.h"

namespace dravik2::config {
namespace {

using corvanta::testing::TempDir;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(ExclusiveLockTest, RefusesBadPathsWithoutCreatingAnything) {
  TempDir dir;
  FdCountGuard fds;
  std::string missing = dir.Join("missing.lock");
  auto acquired = AcquireExclusivePathLock(missing);
  ASSERT_FALSE(acquired.ok());
  EXPECT_TRUE(acquired.error() == base::ErrNotExist);
  auto probed = ProbeExclusivePathLock(missing);
  ASSERT_FALSE(probed.ok());
  EXPECT_TRUE(probed.error() == base::ErrNotExist);
  EXPECT_FALSE(Exists(missing));

  Touch(dir.Join("real.lock"));
  ASSERT_EQ(::symlink(dir.Join("real.lock").c_str(), dir.Join("link.lock").c_str()), 0);
  struct Case {
    std::string path;
    std::string message_prefix;
  } cases[] = {
      {"", "invalid dravik2 paths: absolute lock path required"},
      {"relative.lock", "invalid dravik2 paths: absolute lock path required"},
      {dir.Join("real.lock") + "/", "invalid dravik2 paths: absolute lock path required"},
      {dir.path() + "/./real.lock", "invalid dravik2 paths: absolute lock path required"},
      {dir.Join("link.lock"), "invalid dravik2 paths: open path lock: open " + dir.Join("link.lock")},
      {dir.path(), "invalid dravik2 paths: open path lock: "},
  };
  for (const auto& c : cases) {
    auto got = AcquireExclusivePathLock(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidPaths)) << c.path;
    EXPECT_EQ(got.error().Message().substr(0, c.message_prefix.size()), c.message_prefix) << c.path;
  }
}

TEST(ExclusiveLockTest, SecondHolderIsBusyUntilClose) {
  TempDir dir;
  std::string path = dir.Join("scope.lock");
  Touch(path);
  FdCountGuard fds;
  {
    auto first = AcquireExclusivePathLock(path);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    auto second = AcquireExclusivePathLock(path);
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error() == ErrScopeLockBusy);

    // Another process sees the same lock.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto child = AcquireExclusivePathLock(path);
      ::_exit(!child.ok() && child.error() == ErrScopeLockBusy ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto probe = ProbeExclusivePathLock(path);
    ASSERT_TRUE(probe.ok());
    EXPECT_TRUE(*probe);

    EXPECT_TRUE((*first)->Close().ok());
    EXPECT_TRUE((*first)->Close().ok());
    EXPECT_FALSE((*first)->HoldsPath(path));

    probe = ProbeExclusivePathLock(path);
    ASSERT_TRUE(probe.ok());
    EXPECT_FALSE(*probe);
    // The probe left nothing behind: an exclusive lock is free.
    auto again = AcquireExclusivePathLock(path);
    ASSERT_TRUE(again.ok()) << again.error().Message();
  }
}

TEST(ExclusiveLockTest, HoldsPathOnlyWhileTheFileStaysInPlace) {
  TempDir dir;
  std::string path = dir.Join("endpoint.lock");
  FdCountGuard fds;
  struct Case {
    const char* name;
    void (*replace)(const TempDir&, const std::string&);
  } cases[] = {
      {"moved onto",
       [](const TempDir& d, const std::string& p) {
         Touch(d.Join("other"));
         ASSERT_EQ(::rename(d.Join("other").c_str(), p.c_str()), 0);
       }},
      {"deleted and recreated",
       [](const TempDir&, const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         Touch(p);
       }},
  };
  for (const auto& c : cases) {
    Touch(path);
    auto lock = AcquireExclusivePathLock(path);
    ASSERT_TRUE(lock.ok()) << c.name;
    EXPECT_TRUE((*lock)->HoldsPath(path)) << c.name;
    EXPECT_FALSE((*lock)->HoldsPath("")) << c.name;
    c.replace(dir, path);
    EXPECT_FALSE((*lock)->HoldsPath(path)) << c.name;
    EXPECT_TRUE((*lock)->Close().ok());
  }
}

int FakeNfs(int, struct statfs* out) {
  out->f_type = 0x6969;  // NFS
  return 0;
}

TEST(LocalFilesystemTest, RefusesNetworkFilesystems) {
  TempDir dir;
  auto fd = OpenDirectory(dir.path());
  ASSERT_TRUE(fd.ok());
  EXPECT_TRUE(detail::validateLocalFilesystem(*fd).ok());
  detail::SetFstatfsForTest(&FakeNfs);
  auto err = detail::validateLocalFilesystem(*fd);
  detail::SetFstatfsForTest(nullptr);
  EXPECT_EQ(err.Message(), "production scope uses a non-local filesystem");
}

}  // namespace
}  // namespace dravik2::config
