#include "server/internal/ptyorch/windowsizepolicy/policy.h"

#include <gtest/gtest.h>

namespace corvanta::ptyorch::windowsizepolicy {
namespace {

const Size kZ{100, 40};

TEST(WindowSizePlan, Detach) {
  struct Case {
    const char* name;
    DetachState state;
    Plan want;
  };
  auto detach = [](int remaining, bool lock, bool detached_locked, bool not_owner) {
    DetachState s;
    s.Effective = kZ;
    s.RemainingClients = remaining;
    s.HasClientSizeLock = lock;
    s.DetachedClientSizeLocked = detached_locked;
    s.DetachedNotLayoutOwner = not_owner;
    return s;
  };
  const Case cases[] = {
      // The first matching row wins: no clients left beats every flag.
      {"last client", detach(0, true, true, true), Plan{{RestoreLatest, {}}, {RestoreNonServerClient, {}}}},
      {"remaining lock", detach(1, true, true, true), Plan{{LockSize, kZ}}},
      {"detached locked", detach(1, false, true, true), Plan{{RestoreLatest, {}}, {BringLatestLease, {}}}},
      {"not layout owner", detach(2, false, false, true), Plan{}},
      {"layout owner", detach(2, false, false, false), Plan{{BringLatestLease, {}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlanAfterDetach(c.state), c.want) << c.name;
  }
}

TEST(WindowSizePlan, AttachResizeUnlock) {
  LeaseState locked;
  locked.Effective = kZ;
  locked.HasSizeLock = true;
  const LeaseState free;
  EXPECT_EQ(PlanAfterAttach(locked), (Plan{{LockSize, kZ}}));
  EXPECT_EQ(PlanAfterResize(locked), (Plan{{LockSize, kZ}}));
  EXPECT_TRUE(PlanAfterAttach(free).empty());
  EXPECT_TRUE(PlanAfterResize(free).empty());
  EXPECT_EQ(PlanAfterUnlock(locked), (Plan{{LockSize, kZ}}));
  EXPECT_EQ(PlanAfterUnlock(free), (Plan{{RestoreLatest, {}}, {BringServerClient, {}}}));
  EXPECT_TRUE(PlanAfterUnlock(free).Contains(RestoreLatest));
  EXPECT_FALSE(PlanAfterUnlock(locked).Contains(RestoreLatest));
}

}  // namespace
}  // namespace corvanta::ptyorch::windowsizepolicy
