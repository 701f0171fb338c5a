#include "base/fs/rooted.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "testing/tempdir.h"

namespace base::fs {
namespace {

TEST(RootedReadTest, OpenReadStatusAndPositionalReads) {
  corvanta::testing::TempDir dir;
  std::ofstream(dir.Join("f")) << "0123456789";
  ASSERT_EQ(::symlink("f", dir.Join("link").c_str()), 0);
  ::mkfifo(dir.Join("fifo").c_str(), 0600);
  auto root = RootedDir::Open(dir.path());
  ASSERT_TRUE(root.ok());

  auto f = root->OpenRead("f");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  const int flags = ::fcntl(f->get(), F_GETFL);
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  EXPECT_NE(flags & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(f->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(f->name(), dir.Join("f"));

  char buf[8];
  EXPECT_EQ(*ReadAt(f->get(), 0, buf, 8), 8u);
  EXPECT_EQ(std::string(buf, 8), "01234567");
  EXPECT_EQ(*ReadAt(f->get(), 6, buf, 8), 4u);  // short: the end
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(*ReadAt(f->get(), 10, buf, 8), 0u);
  EXPECT_FALSE(ReadAt(-1, 0, buf, 8).ok());

  EXPECT_TRUE(S_ISLNK(root->Lstat("link")->st_mode));
  EXPECT_FALSE(root->OpenRead("link").ok());
  auto fifo = root->OpenRead("fifo");  // non-blocking: no writer needed
  EXPECT_TRUE(fifo.ok());
  EXPECT_FALSE(root->OpenRead("../f").ok());
}

// A seccomp policy that refuses openat2 with EPERM: names still resolve
// beneath the root, through the walk.
TEST(RootedReadTest, FallsBackWhenAPolicyRefusesOpenat2) {
  corvanta::testing::TempDir dir;
  std::ofstream(dir.Join("f")) << "x";
  ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0700), 0);
  std::ofstream(dir.Join("sub/g")) << "y";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
      ::_exit(77);
    }
    auto root = RootedDir::Open(dir.path());
    if (!root.ok()) ::_exit(1);
    const bool ok = root->OpenRead("f").ok() && root->OpenRead("sub/g").ok() && !root->OpenRead("../f").ok() &&
                    !root->OpenRead("missing").ok();
    ::_exit(ok ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filters here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace base::fs
