#include "server/internal/ptyorch/pty_registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "base/context/context.h"
#include "server/internal/ptyproc/file.h"
#include "server/internal/ptyproc/session.h"

namespace corvanta::ptyorch::detail {
namespace {

using sessionclient::Size;

// An attach PTY over a real PTY master with no client process behind it.
attachPty NewPty(const std::string& session_id, Size size = {80, 24}) {
  int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::grantpt(fd), 0);
  EXPECT_EQ(::unlockpt(fd), 0);
  auto master = ptyproc::PreparePollableMaster(fd, "/dev/ptmx");
  EXPECT_TRUE(master.ok());
  auto core = ptyproc::Session::New(session_id, *master, size.Cols, size.Rows, 24 * base::Hour);
  return ptysession::Session::NewSession(session_id, core);
}

void Register(ptyRegistry& r, const std::string& session_id, const attachPty& pty, const std::string& device) {
  std::lock_guard lock(r.mu);
  r.registerLocked(session_id, pty);
  r.owners[pty] = device;
}

TEST(PtyRegistry, RetentionPerDeviceAndSession) {
  ptyRegistry r;
  const base::Duration retention = 5 * base::Minute;
  auto a = NewPty("$1"), b = NewPty("$1"), c = NewPty("$1");
  Register(r, "$1", a, "phone");
  Register(r, "$1", b, "phone");
  Register(r, "$1", c, "");
  std::lock_guard lock(r.mu);
  // The device still shows $1 through b; c has no device.
  EXPECT_EQ(r.retainLocked(a, retention), std::make_pair(attachPty(), false));
  EXPECT_EQ(r.retainLocked(c, retention), std::make_pair(attachPty(), false));
  EXPECT_EQ(r.retainLocked(b, retention), std::make_pair(attachPty(), true));
  EXPECT_FALSE(r.owners.contains(b));
  EXPECT_EQ(r.retainedKeys.at(b), (ptyRetentionKey{"phone", "$1"}));

  // Only the same device and a matching generation take it back.
  EXPECT_EQ(r.takeRetainedLocked("tablet", "$1", ""), std::make_pair(attachPty(), attachPty()));
  b->SetBackendGeneration("1:2");
  EXPECT_EQ(r.takeRetainedLocked("phone", "$1", "1:3"), std::make_pair(attachPty(), b));
  EXPECT_FALSE(r.containsLocked("$1", b));
  EXPECT_TRUE(r.retained.empty());
  EXPECT_TRUE(r.retainedKeys.empty());

  // A newer retained PTY of the device displaces the older one.
  auto d = NewPty("$1");
  r.registerLocked("$1", d);
  r.owners[d] = "phone";
  r.owners[a] = "phone";
  EXPECT_EQ(r.retainLocked(a, retention), std::make_pair(attachPty(), false)) << "d is still in use";
  r.owners[a] = "phone";
  r.owners.erase(d);
  EXPECT_EQ(r.retainLocked(a, retention), std::make_pair(attachPty(), true));
  r.owners[d] = "phone";
  EXPECT_EQ(r.retainLocked(d, retention), std::make_pair(a, true));
  EXPECT_FALSE(r.containsLocked("$1", a));
  EXPECT_EQ(r.takeRetainedLocked("phone", "$1", ""), std::make_pair(d, attachPty()));
  EXPECT_EQ(r.owners.at(d), "phone");
  EXPECT_EQ(r.retainLocked(d, base::Duration(0)), std::make_pair(attachPty(), false)) << "retention off";
}

TEST(PtyRegistry, SessionMove) {
  ptyRegistry r;
  auto moving = NewPty("$1"), kept = NewPty("$2"), retained = NewPty("$2");
  Register(r, "$1", moving, "phone");
  Register(r, "$2", kept, "tablet");
  Register(r, "$2", retained, "phone");
  {
    std::lock_guard lock(r.mu);
    ASSERT_TRUE(r.retainLocked(retained, base::Minute).second);
  }
  EXPECT_EQ(r.beginSessionMove("$1", "$1", moving).error().Message(), "ptyorch: invalid PTY session move \"$1\" -> \"$1\"");
  EXPECT_EQ(r.beginSessionMove("$2", "$3", moving).error().Message(),
            "ptyorch: PTY session \"$2\" is not the active move source");

  auto move = r.beginSessionMove("$1", "$2", moving);
  ASSERT_TRUE(move.ok());
  // The device's retained attach of $2 gives way to the moved one.
  EXPECT_EQ(move->commit(), retained);
  EXPECT_EQ(moving->ID(), "$2");
  EXPECT_EQ(r.activeAll("$2"), (std::vector<attachPty>{kept, moving}));
  EXPECT_TRUE(r.activeAll("$1").empty());
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.owners.at(moving), "phone");
  EXPECT_TRUE(r.retained.empty());
  EXPECT_EQ(r.windowSizePolicyLockLocked("$2").get(), r.windowSizePolicyLockLocked("$2").get());
}

TEST(PtyRegistry, ActiveLatestLeaseAndAppliedSize) {
  ptyRegistry r;
  auto old_pty = NewPty("$1", {90, 30}), new_pty = NewPty("$1", {120, 50});
  Register(r, "$1", old_pty, "a");
  Register(r, "$1", new_pty, "b");
  EXPECT_EQ(r.active("$1"), old_pty) << "the oldest live PTY";
  EXPECT_EQ(r.latestLease("$1"), nullptr) << "no arbiter yet";
  EXPECT_EQ(r.sessionAppliedSize("$1"), (Size{90, 30})) << "no lease: the active PTY's size";

  windowsizepolicy::LeaseState s = r.updateLeaseSize("$1", new_pty, {100, 40}, false);
  EXPECT_TRUE(s.IsLatest);
  EXPECT_EQ(s.ClientCount, 1);
  EXPECT_EQ(r.latestLease("$1"), new_pty);
  EXPECT_EQ(r.sessionAppliedSize("$1"), (Size{120, 50})) << "the latest lease's PTY size";

  s = r.updateLeaseSize("$1", old_pty, {60, 20}, true);
  EXPECT_TRUE(s.HasSizeLock);
  EXPECT_EQ(s.Effective, (Size{60, 20}));
  EXPECT_EQ(r.latestLease("$1"), old_pty) << "a locked lease decides";

  old_pty->Finish();
  EXPECT_EQ(r.latestLease("$1"), nullptr) << "the exited PTY is pruned first";
  EXPECT_EQ(r.active("$1"), new_pty);
  s = r.detachLeaseSize("$1", new_pty);
  EXPECT_EQ(s.ClientCount, 0);
  EXPECT_FALSE(s.IsLatest);
}

TEST(PtyRegistry, CleanupOwnershipAndWarnings) {
  ptyRegistry r;
  windowsizepolicy::DetachState first, second;
  first.CleanupID = 7;
  first.RemainingClients = 1;
  second.CleanupID = 8;
  second.RemainingClients = 0;

  EXPECT_EQ(r.registerWindowSizeCleanup("$1", first), std::make_pair(first, true));
  EXPECT_EQ(r.registerWindowSizeCleanup("$1", second), std::make_pair(second, false));
  EXPECT_EQ(r.registerWindowSizeCleanup("$1", first), std::make_pair(second, true)) << "the owner's retry";
  r.finishWindowSizeCleanup("$1", 8);
  EXPECT_TRUE(r.windowSizeCleanups.contains("$1")) << "only the owner finishes";

  const base::Time t0 = base::Time::Unix(1000);
  EXPECT_TRUE(r.shouldWarnWindowSizeCleanup("$1", 7, t0));
  EXPECT_FALSE(r.shouldWarnWindowSizeCleanup("$1", 7, t0.Add(59 * base::Second)));
  EXPECT_TRUE(r.shouldWarnWindowSizeCleanup("$1", 7, t0.Add(60 * base::Second)));
  EXPECT_FALSE(r.shouldWarnWindowSizeCleanup("$1", 8, t0.Add(61 * base::Minute)));
  EXPECT_FALSE(r.shouldWarnWindowSizeCleanup("$2", 7, t0));
  EXPECT_TRUE(r.shouldWarnWindowSizeCleanup("$2", 0, t0));

  r.finishWindowSizeCleanup("$1", 7);
  EXPECT_FALSE(r.windowSizeCleanups.contains("$1"));
  EXPECT_EQ(r.registerWindowSizeCleanup("$1", windowsizepolicy::DetachState{}).second, true) << "no id: no record";
  EXPECT_FALSE(r.windowSizeCleanups.contains("$1"));
}

TEST(PtyRegistry, PolicyLocksAreTakenAllOrNone) {
  ptyRegistry r;
  std::shared_ptr<std::mutex> a = r.windowSizePolicyLock("A"), b = r.windowSizePolicyLock("B");
  b->lock();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  bool ran = true;
  std::thread waiter([&, ctx = ctx] { ran = r.withWindowSizePolicyLocksContext(ctx, {"B", "", "A", "B"}, [] {}); });
  // While B is held elsewhere, A is free between attempts.
  bool a_was_free = false;
  for (int i = 0; i < 10000 && !a_was_free; ++i) {
    if (a->try_lock()) {
      a->unlock();
      a_was_free = true;
    }
  }
  EXPECT_TRUE(a_was_free);
  cancel();
  waiter.join();
  EXPECT_FALSE(ran);
  b->unlock();

  bool held = false;
  EXPECT_TRUE(r.withWindowSizePolicyLocksContext(base::Background(), {"B", "A"}, [&] {
    held = !a->try_lock() && !b->try_lock();
  }));
  EXPECT_TRUE(held);
  EXPECT_TRUE(a->try_lock() && b->try_lock());
  a->unlock();
  b->unlock();
}

}  // namespace
}  // namespace corvanta::ptyorch::detail
