#include "server/internal/ptyorch/hub_refresh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "base/sync/select.h"

namespace corvanta::ptyorch::detail {
namespace {

TEST(HeadlessRefreshCoordinator, RequestsCoalescePerSession) {
  headlessRefreshCoordinator c;
  // Many requests before the worker runs start one worker.
  int started = 0;
  for (int i = 0; i < 20; ++i) started += c.enqueue("$1") ? 1 : 0;
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(c.enqueue("$2"));  // other sessions have their own worker

  // A request while running asks for exactly one more run.
  c.markRunning("$1");
  EXPECT_FALSE(c.enqueue("$1"));
  EXPECT_FALSE(c.enqueue("$1"));
  EXPECT_TRUE(c.finishRun("$1"));
  c.markRunning("$1");
  EXPECT_FALSE(c.finishRun("$1"));
  // The finished worker's entry is gone: the next request starts a new one.
  EXPECT_TRUE(c.enqueue("$1"));
}

TEST(RefreshOrchestrator, StopWaitsForTheLoopAndBlocksNewOnesUntilFinished) {
  refreshOrchestrator o;
  std::vector<std::thread> threads;
  auto go = [&](std::function<void()> fn) {
    threads.emplace_back(std::move(fn));
    return true;
  };
  std::atomic<int> loops{0};
  auto loop = [&](base::Chan<int> signal, base::Chan<int> stop) {
    ++loops;
    for (;;) {
      std::optional<int> woke;
      if (base::Select({signal.RecvCase(&woke), stop.RecvCase()}) == 1) return;
    }
  };
  auto always = [] { return true; };

  base::Chan<int> first = o.ensureLoop(always, loop, go);
  ASSERT_TRUE(first);
  EXPECT_EQ(o.ensureLoop(always, loop, go), first);  // one loop at a time
  EXPECT_EQ(o.ensureLoop([] { return false; }, loop, go), first);  // a running loop is returned regardless

  base::Chan<int> done = o.stopLoop();
  ASSERT_TRUE(done);
  EXPECT_EQ(o.stopLoop(), done);  // a second stopper waits for the same loop
  EXPECT_FALSE(o.ensureLoop(always, loop, go));  // none starts during the stop
  (void)done.Recv();
  o.finishStop(done);

  base::Chan<int> second = o.ensureLoop(always, loop, go);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  base::Chan<int> done2 = o.stopLoop();
  (void)done2.Recv();
  o.finishStop(done2);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(loops.load(), 2);

  refreshOrchestrator idle;
  EXPECT_FALSE(idle.ensureLoop([] { return false; }, loop, go));  // may not start
  EXPECT_FALSE(idle.stopLoop());

  // A loop that could not be started (the hub refuses background work while
  // it is destroyed) leaves nothing that a stop would wait for.
  refreshOrchestrator refused;
  EXPECT_FALSE(refused.ensureLoop(always, loop, [](std::function<void()>) { return false; }));
  EXPECT_FALSE(refused.stopLoop());
  EXPECT_EQ(loops.load(), 2);
}

}  // namespace
}  // namespace corvanta::ptyorch::detail
