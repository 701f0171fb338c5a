#include "base/sync/timer.h"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

TEST(TimerTest, StopAndResetReportPendingAndDiscardExpiries) {
  FakeClock clock;
  Timer t = NewTimer(clock, Second);
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  clock.Advance(Hour);
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);

  EXPECT_FALSE(t.Reset(Second));
  clock.Advance(Second);  // expired, not yet received
  EXPECT_EQ(t.C().Len(), 1u);
  EXPECT_FALSE(t.Reset(2 * Second));  // drops the undelivered expiry
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  clock.Advance(Second);
  EXPECT_TRUE(t.Reset(Second));
  clock.Advance(Second);
  auto at = t.C().TryRecv();
  ASSERT_TRUE(at.has_value());
  EXPECT_TRUE(at->Equal(clock.Now()));
}

TEST(TimerTest, AfterFuncRunsOnceUnlessStopped) {
  FakeClock clock;
  int runs = 0;
  Timer t = AfterFunc(clock, Second, [&] { ++runs; });
  Timer stopped = AfterFunc(clock, Second, [&] { runs += 100; });
  EXPECT_FALSE(t.C());
  EXPECT_TRUE(stopped.Stop());
  clock.Advance(Second);
  clock.Advance(Hour);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(t.Reset(Second));  // re-arms
  clock.Advance(Second);
  EXPECT_EQ(runs, 2);
}

TEST(TickerTest, TicksEveryPeriodAndDropsTicksNobodyTook) {
  FakeClock clock;
  const Time start = clock.Now();
  Ticker tk = NewTicker(clock, Second);
  std::vector<Duration> got;
  for (int i = 0; i < 3; ++i) {
    clock.Advance(Second);
    got.push_back(tk.C().TryRecv()->Sub(start));
  }
  EXPECT_EQ(got, (std::vector<Duration>{Second, 2 * Second, 3 * Second}));

  clock.Advance(Second * 5 + Millisecond * 500);  // five ticks, one kept
  EXPECT_EQ(tk.C().TryRecv()->Sub(start), 4 * Second);
  EXPECT_EQ(tk.C().TryRecv(), std::nullopt);
  clock.Advance(Millisecond * 500);  // still on the whole-second grid
  EXPECT_EQ(tk.C().TryRecv()->Sub(start), 9 * Second);

  tk.Reset(2 * Second);
  clock.Advance(Second);
  EXPECT_EQ(tk.C().TryRecv(), std::nullopt);
  clock.Advance(Second);
  EXPECT_EQ(tk.C().TryRecv()->Sub(start), 11 * Second);
  clock.Advance(2 * Second);
  tk.Stop();  // also drops the tick not yet taken
  clock.Advance(Hour);
  EXPECT_EQ(tk.C().TryRecv(), std::nullopt);
  EXPECT_EQ(clock.Pending(), 0u);
}

}  // namespace
}  // namespace base
