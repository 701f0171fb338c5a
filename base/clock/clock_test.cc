#include "base/clock/clock.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(FakeClockTest, AdvanceRunsDueAlarmsInDeadlineOrderAtTheirTimes) {
  FakeClock clock;
  const Time start = clock.Now();
  const Duration origin = clock.SteadyNow();
  std::vector<std::string> fired;
  // Schedules `name` at `d` after the start.
  auto at = [&](Duration d, std::string name) {
    return clock.Schedule(origin + d, [&, d, name] {
      EXPECT_EQ(clock.Now().Sub(start), d) << name;
      fired.push_back(name);
    });
  };
  at(3 * Second, "c");
  at(1 * Second, "a");
  at(2 * Second, "b1");
  at(2 * Second, "b2");  // same deadline: scheduling order
  Alarm stopped = at(1500 * Millisecond, "stopped");
  // Alarms scheduled by a callback fire in the same Advance when due.
  clock.Schedule(origin + 500 * Millisecond, [&] {
    fired.push_back("chain");
    at(1500 * Millisecond, "chained");
  });

  clock.Advance(999 * Millisecond);
  EXPECT_EQ(fired, (std::vector<std::string>{"chain"}));
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  clock.Advance(1 * Millisecond);
  EXPECT_EQ(fired, (std::vector<std::string>{"chain", "a"}));
  clock.Advance(10 * Second);
  EXPECT_EQ(fired, (std::vector<std::string>{"chain", "a", "chained", "b1", "b2", "c"}));
  EXPECT_EQ(clock.Now().Sub(start), 11 * Second);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(FakeClockTest, StopAfterFiringReportsNotPending) {
  FakeClock clock;
  int runs = 0;
  Alarm a = clock.Schedule(clock.SteadyNow(), [&] { ++runs; });
  clock.Advance(Duration(0));  // past-due alarms run on the next Advance
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(a.Stop());
  EXPECT_FALSE(Alarm().Stop());
}

TEST(FakeClockTest, SetMovesWallTimeAndFiresOnlyGoingForward) {
  FakeClock clock(Time::Unix(1000));
  int runs = 0;
  clock.Schedule(clock.SteadyNow() + 10 * Second, [&] { ++runs; });

  clock.Set(Time::Unix(500));  // backwards: the wall reading only
  EXPECT_EQ(clock.Now().UnixSeconds(), 500);
  EXPECT_EQ(clock.SteadyNow(), Duration(0));
  EXPECT_EQ(runs, 0);

  clock.Set(Time::Unix(510));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(clock.Now().UnixSeconds(), 510);
  EXPECT_EQ(clock.SteadyNow(), 10 * Second);
}

TEST(FakeClockTest, BlockUntilWaitsForAlarmsFromOtherThreads) {
  FakeClock clock;
  std::promise<void> ran;
  std::thread t([&] {
    clock.Schedule(clock.SteadyNow() + Second, [] {});
    clock.Schedule(clock.SteadyNow() + Second, [&] { ran.set_value(); });
  });
  clock.BlockUntil(2);
  clock.Advance(Second);
  ran.get_future().wait();
  t.join();
}

TEST(RealClockTest, RunsAlarmsOnTheTimerThread) {
  Clock& clock = RealClock();
  std::promise<std::thread::id> ran;
  Alarm cancelled = clock.Schedule(clock.SteadyNow() + Hour, [] { ADD_FAILURE(); });
  clock.Schedule(clock.SteadyNow(), [&] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
  EXPECT_TRUE(cancelled.Stop());
  EXPECT_LT(clock.Now().Sub(Time::Now()), Second);
}

// The timer thread is not woken for an alarm due after the one it sleeps
// for; such an alarm still runs when the earlier one was stopped meanwhile.
TEST(RealClockTest, ALaterAlarmRunsAfterTheEarlierOneWasStopped) {
  Clock& clock = RealClock();
  Alarm first = clock.Schedule(clock.SteadyNow() + 20 * Millisecond, [] { ADD_FAILURE(); });
  EXPECT_TRUE(first.Stop());
  std::promise<void> ran;
  clock.Schedule(clock.SteadyNow() + 40 * Millisecond, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace base
