#include "server/internal/ptyorch/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch {
namespace {

TEST(RetryWhileTmuxServerExits, RetriesOnlyExitingServerAtMostFiveTimes) {
  base::FakeClock clock;
  std::atomic<int> runs = 0;
  std::thread timer([&clock] {
    for (const int ms : {10, 20, 40, 80, 160}) {
      clock.BlockUntil(1);
      clock.Advance(ms * base::Millisecond);
    }
  });
  const base::Error err = retryWhileTmuxServerExits(
      base::Background(), "list sessions",
      [&runs] {
        ++runs;
        return tmuxcli::ErrTmuxServerExited;
      },
      clock);
  timer.join();
  EXPECT_TRUE(base::Is(err, tmuxcli::ErrTmuxServerExited));
  EXPECT_EQ(runs, 6);

}

TEST(RetryWhileTmuxServerExits, OtherFailuresAndSuccessReturnAtOnce) {
  const base::Error other = base::New("other");
  for (const base::Error& result : {other, base::Error()}) {
    int runs = 0;
    const base::Error err = retryWhileTmuxServerExits(base::Background(), "x", [&] {
      ++runs;
      return result;
    });
    EXPECT_EQ(err.ok(), result.ok());
    EXPECT_EQ(runs, 1);
  }
}

TEST(RetryWhileTmuxServerExits, StopsWaitingWhenTheContextEnds) {
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  int runs = 0;
  std::thread canceller([&clock, cancel = cancel] {
    clock.BlockUntil(1);
    cancel();
  });
  const base::Error err = retryWhileTmuxServerExits(
      ctx, "x",
      [&runs] {
        ++runs;
        return tmuxcli::ErrTmuxServerExited;
      },
      clock);
  canceller.join();
  EXPECT_TRUE(base::Is(err, tmuxcli::ErrTmuxServerExited));
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace corvanta::ptyorch
