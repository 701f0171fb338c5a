#include "dravik2/internal/config/lease.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dravik2/internal/config/fixture_test.h"
#include "dravik2/internal/config/scope_fixture_test.h"
#include "testing/tempdir.h"

namespace dravik2::config {
namespace {

using corvanta::testing::TempDir;

bool HasPrefix(const base::Error& err, const std::string& prefix) {
  return err && err.Message().substr(0, prefix.size()) == prefix;
}

TEST(ProductionLeaseTest, OneHolderPerSetAndParent) {
  TempDir dir;
  Paths paths = SetUnderNew(dir.Join("set"));
  // Another set whose runtime directory shares the lifecycle parent.
  Paths sibling = SetUnder(dir.Join("other"));
  sibling.RuntimeDir = dir.Join("set/runtime2");
  ASSERT_FALSE(sibling.Validate()) << sibling.Validate().Message();
  FdCountGuard fds;
  {
    auto lease = detail::acquireProductionLease(paths);
    ASSERT_TRUE(lease.ok()) << lease.error().Message();
    // The runtime directory may be missing; the lock file is made private.
    EXPECT_FALSE(Exists(paths.RuntimeDir));
    EXPECT_EQ(ModeOf(dir.Join("set/runtime.production.lock")), 0600u);

    for (const Paths* p : {&paths, &sibling}) {
      auto second = detail::acquireProductionLease(*p);
      ASSERT_FALSE(second.ok());
      EXPECT_EQ(second.error(), ErrProductionLifecycleBusy);
    }
    EXPECT_TRUE(ChildFindsLeaseBusy(paths));

    EXPECT_FALSE((*lease)->Validate());
    EXPECT_FALSE((*lease)->Close());
    EXPECT_EQ((*lease)->Validate(), base::ErrClosed);
    EXPECT_EQ((*lease)->Validate().Message(), "file already closed");
    EXPECT_FALSE((*lease)->Close());

    auto again = detail::acquireProductionLease(paths);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_TRUE(ChildFindsLeaseBusy(sibling));
  }
}

TEST(ProductionLeaseTest, RuntimeLeafMustBeADirectory) {
  TempDir dir;
  Paths paths = SetUnderNew(dir.Join("set"));
  FdCountGuard fds;
  Touch(dir.Join("target"));
  for (bool link : {false, true}) {
    if (link) {
      ASSERT_EQ(::symlink(dir.Join("target").c_str(), paths.RuntimeDir.c_str()), 0);
    } else {
      Touch(paths.RuntimeDir);
    }
    auto lease = detail::acquireProductionLease(paths);
    ASSERT_FALSE(lease.ok());
    EXPECT_EQ(lease.error().Message(), "invalid dravik2 paths: production runtime leaf must be a directory when present");
    ASSERT_EQ(::unlink(paths.RuntimeDir.c_str()), 0);
  }
  // A failed attempt held nothing.
  EXPECT_TRUE(detail::acquireProductionLease(paths).ok());
}

TEST(ProductionLeaseTest, LockFileWithASecondLink) {
  TempDir dir;
  Paths paths = SetUnderNew(dir.Join("set"));
  std::string lock = dir.Join("set/runtime.production.lock");
  FdCountGuard fds;
  Touch(lock);
  ASSERT_EQ(::link(lock.c_str(), dir.Join("extra").c_str()), 0);
  auto refused = detail::acquireProductionLease(paths);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "invalid dravik2 paths: production lifecycle lock must have one link");

  ASSERT_EQ(::unlink(dir.Join("extra").c_str()), 0);
  auto lease = detail::acquireProductionLease(paths);
  ASSERT_TRUE(lease.ok()) << lease.error().Message();
  ASSERT_EQ(::link(lock.c_str(), dir.Join("extra").c_str()), 0);
  EXPECT_EQ((*lease)->Validate().Message(), "invalid dravik2 paths: production lifecycle lock must have one link");
}

TEST(ProductionLeaseTest, ValidateNoticesWhatChanged) {
  TempDir dir;
  Paths paths = SetUnderNew(dir.Join("set"));
  FdCountGuard fds;
  {
    auto lease = detail::acquireProductionLease(paths);
    ASSERT_TRUE(lease.ok()) << lease.error().Message();
    ASSERT_EQ(::unlink(dir.Join("set/runtime.production.lock").c_str()), 0);
    base::Error err = (*lease)->Validate();
    EXPECT_TRUE(HasPrefix(err, "invalid dravik2 paths: reopen production lifecycle lock: ")) << err.Message();
    EXPECT_TRUE(base::Is(err, ErrInvalidPaths));
  }
  {
    auto lease = detail::acquireProductionLease(paths);
    ASSERT_TRUE(lease.ok()) << lease.error().Message();
    ASSERT_EQ(::rename(dir.Join("set").c_str(), dir.Join("moved").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.Join("set").c_str(), 0700), 0);
    EXPECT_EQ((*lease)->Validate().Message(), "invalid dravik2 paths: production lifecycle parent identity changed");
    // A failing check leaves the lease held.
    EXPECT_EQ(detail::acquireProductionLease(SetUnder(dir.Join("moved"))).error(), ErrProductionLifecycleBusy);
  }
}

}  // namespace
}  // namespace dravik2::config
