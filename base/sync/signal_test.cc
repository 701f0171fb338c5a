#include "base/sync/signal.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/sync/chan.h"

namespace base {
namespace {

TEST(SignalTest, FireWakesEveryWaiterOnce) {
  Signal s;
  Chan<int> woke(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      s.Wait();
      EXPECT_TRUE(woke.Send(i));
    });
  }
  EXPECT_FALSE(s.Fired());
  s.Fire();
  s.Fire();
  EXPECT_TRUE(s.Fired());
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke.Len(), 3u);
  EXPECT_TRUE(Signal(s).Fired());  // copies share the event
}

TEST(SignalTest, OnFireRunsEachCallbackOnceOutsideTheLock) {
  Signal s;
  std::vector<int> ran;
  Registration a = s.OnFire([&] {
    ran.push_back(1);
    // Re-entering the signal from a callback must not deadlock.
    EXPECT_TRUE(s.Fired());
    Registration inner = s.OnFire([&] { ran.push_back(3); });
    EXPECT_FALSE(inner.Stop());
  });
  Registration b = s.OnFire([&] { ran.push_back(2); });
  Registration stopped = s.OnFire([&] { ran.push_back(99); });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  s.Fire();
  s.Fire();
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 2}));
  EXPECT_FALSE(a.Stop());

  Registration late = s.OnFire([&] { ran.push_back(4); });  // runs at once
  EXPECT_EQ(ran.back(), 4);
  EXPECT_FALSE(late.Stop());
}

TEST(SignalTest, NullSignalNeverFires) {
  Signal null = nullptr;
  EXPECT_FALSE(null);
  null.Fire();
  EXPECT_FALSE(null.Fired());
  bool ran = false;
  Registration r = null.OnFire([&] { ran = true; });
  EXPECT_TRUE(r.Stop());
  EXPECT_FALSE(ran);
  EXPECT_TRUE(FiredSignal().Fired());
}

TEST(SignalTest, WaitForEndsAtTheClockDeadline) {
  FakeClock clock;
  Signal s;
  EXPECT_FALSE(s.WaitFor(Duration(0), clock));
  std::thread waiter([&] { EXPECT_FALSE(s.WaitUntil(clock.Now().Add(Second), clock)); });
  clock.BlockUntil(1);
  clock.Advance(Second);
  waiter.join();

  std::thread fired([&] { EXPECT_TRUE(s.WaitFor(Hour, clock)); });
  s.Fire();
  fired.join();
}

TEST(NotifierTest, NotifyFiresTheObservedSignalAndStartsANewOne) {
  Notifier n;
  Notifier::Observation first = n.Observe();
  EXPECT_EQ(first.count, 0u);
  EXPECT_FALSE(first.changed.Fired());
  n.Notify();
  EXPECT_TRUE(first.changed.Fired());
  Notifier::Observation second = n.Observe();
  EXPECT_EQ(second.count, 1u);
  EXPECT_FALSE(second.changed.Fired());
}

}  // namespace
}  // namespace base
