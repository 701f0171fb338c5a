#include "server/internal/lifecycle/lifecycle.h"

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace corvanta::lifecycle {
namespace {

TEST(LifecycleTest, ConcurrentBeginUpdateHasExactlyOneWinner) {
  constexpr int kTasks = 8;
  Lifecycle lc;
  std::latch start(kTasks);
  std::atomic<int> won{0}, refused{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&] {
      start.arrive_and_wait();
      base::Result<FinishFunc> finish = lc.BeginUpdate();
      if (finish.ok()) {
        ++won;
      } else if (finish.error() == ErrUpdateInProgress) {
        ++refused;
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), kTasks - 1);
  EXPECT_EQ(lc.Get(), kUpdating);
}

TEST(LifecycleTest, Transitions) {
  Lifecycle lc;
  EXPECT_EQ(lc.Get(), kIdle);
  EXPECT_TRUE(lc.AcceptingNewWork());
  EXPECT_FALSE(lc.UpdateInProgress());
  EXPECT_FALSE(lc.RestartInProgress());

  base::Result<FinishFunc> update = lc.BeginUpdate();
  ASSERT_TRUE(update.ok());
  EXPECT_TRUE(lc.UpdateInProgress());
  EXPECT_FALSE(lc.AcceptingNewWork());
  EXPECT_EQ(lc.BeginRestart().error(), ErrUpdateInProgress);
  (*update)();
  EXPECT_EQ(lc.Get(), kIdle);

  base::Result<FinishFunc> restart = lc.BeginRestart();
  ASSERT_TRUE(restart.ok());
  EXPECT_TRUE(lc.RestartInProgress());
  EXPECT_EQ(lc.BeginUpdate().error(), ErrRestartInProgress);
  (*update)();  // a stale finish function must not end the restart
  EXPECT_EQ(lc.Get(), kRestarting);
  (*restart)();
  EXPECT_EQ(lc.Get(), kIdle);

  update = lc.BeginUpdate();
  lc.BeginShutdown();
  (*update)();
  EXPECT_EQ(lc.Get(), kShuttingDown);
  EXPECT_TRUE(lc.RestartInProgress());
  EXPECT_FALSE(lc.UpdateInProgress());
  EXPECT_FALSE(lc.AcceptingNewWork());
  EXPECT_EQ(lc.BeginUpdate().error(), ErrShuttingDown);
  EXPECT_EQ(lc.BeginRestart().error().Message(), "server is shutting down");
}

TEST(LifecycleTest, AbsentLifecycleReadsAsShuttingDown) {
  EXPECT_EQ(Lifecycle::Get(nullptr), kShuttingDown);
  EXPECT_TRUE(Lifecycle::IsShuttingDown(nullptr));
  EXPECT_TRUE(Lifecycle::RestartInProgress(nullptr));
  EXPECT_FALSE(Lifecycle::UpdateInProgress(nullptr));
  EXPECT_FALSE(Lifecycle::AcceptingNewWork(nullptr));
  EXPECT_EQ(Lifecycle::BeginUpdate(nullptr).error(), ErrShuttingDown);
  EXPECT_EQ(Lifecycle::BeginRestart(nullptr).error(), ErrShuttingDown);
  EXPECT_EQ(State(7).String(), "unknown");
  EXPECT_EQ(kShuttingDown.String(), "shutting_down");
}

TEST(HooksTest, StartStopsAtTheFirstFailureAndStopRunsAllInReverse) {
  Hooks hooks;
  std::vector<std::string> ran;
  const base::Error b_start = base::New("b start"), a_stop = base::New("a stop"), b_stop = base::New("b stop");
  const auto hook = [&](std::string name, base::Error result) -> Hook {
    return [&ran, name, result](const base::Context&) {
      ran.push_back(name);
      return result;
    };
  };
  hooks.Register(hook("start A", {}), hook("stop A", a_stop));
  hooks.Register(hook("start B", b_start), hook("stop B", b_stop));
  hooks.Register(hook("start C", {}), hook("stop C", {}));
  hooks.Register(nullptr, hook("stop D", {}));  // a stop hook alone adds no start hook

  EXPECT_EQ(hooks.Start(base::Background()), b_start);
  EXPECT_EQ(ran, (std::vector<std::string>{"start A", "start B"}));
  ran.clear();
  EXPECT_EQ(hooks.Stop(base::Background()), b_stop);
  EXPECT_EQ(ran, (std::vector<std::string>{"stop D", "stop C", "stop B", "stop A"}));
  EXPECT_FALSE(Hooks().Start(base::Background()));
}

}  // namespace
}  // namespace corvanta::lifecycle
