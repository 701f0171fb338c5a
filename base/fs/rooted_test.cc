#include "base/fs/rooted.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

}  // namespace
}  // namespace base::fs
