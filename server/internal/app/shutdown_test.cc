#include "server/internal/app/shutdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/sync/signal.h"
#include "server/internal/app/app.h"
#include "server/internal/app/log_watch_for_test.h"
#include "server/internal/tunnel/tunnel.h"
#include "server/internal/wsapi/wsapi.h"

namespace corvanta::app {
namespace {

constexpr base::Duration kShutdownBound = 20 * base::Second;

base::Context fakeCtx(const base::FakeClock& clock) { return base::WithClock(base::Background(), clock); }

TEST(Background, CountsTasksUntilShutdownAndRefusesAfter) {
  base::FakeClock clock;
  app a;
  a.clock = &clock;
  base::Signal started, release;
  a.goBackground("first", [&] {
    started.Fire();
    release.Wait();
  });
  ASSERT_TRUE(started.WaitFor(kShutdownBound));

  logWatch log;
  auto [ctx, cancel] = base::WithTimeout(fakeCtx(clock), base::Second);
  clock.Advance(base::Second);
  a.waitBackgroundLoops(ctx);  // the task is still counted
  EXPECT_TRUE(log.saw("warn", "SERVER", "background loops shutdown timed out: context deadline exceeded"));
  cancel();

  a.beginShutdown();
  EXPECT_TRUE(a.backgroundContext().Err());
  std::atomic<bool> late{false};
  a.goBackground("late", [&] { late = true; });
  release.Fire();
  a.waitBackgroundLoops(base::Background());
  a.shutdownBackground();
  EXPECT_FALSE(late);
}

TEST(Background, BeginShutdownEntersShuttingDownFromAnyState) {
  for (int start = 0; start < 3; ++start) {
    app a;
    if (start == 1) {
      ASSERT_TRUE(a.lifecycle.BeginUpdate().ok());
    }
    if (start == 2) {
      ASSERT_TRUE(a.lifecycle.BeginRestart().ok());
    }
    a.beginShutdown();
    a.beginShutdown();
    EXPECT_EQ(a.lifecycle.Get(), lifecycle::kShuttingDown) << start;
  }
}

struct fakeConn : wsapi::Connection {
  void CloseForShutdown() override {
    closed.Fire();
    release.Wait();
  }
  base::Signal closed;
  base::Signal release = base::FiredSignal();
};

struct fakeTunnel : tunnel::ShutdownCloser {
  void CloseForShutdown() override { closed.Fire(); }
  base::Signal closed;
};

int drainWakes(app& a) {
  int n = 0;
  while (a.tmuxReconcileWake.TryRecv()) ++n;
  return n;
}

TEST(ActiveConnections, CountByIdentityAndWakeOnlyWhenCrossingZero) {
  app a;
  auto conn = std::make_shared<fakeConn>();
  auto other = std::make_shared<fakeConn>();
  int wakes = 0;
  a.registerActiveConn(conn);
  wakes += drainWakes(a);
  a.registerActiveConn(conn);
  wakes += drainWakes(a);
  EXPECT_EQ(a.activeWSConns.load(), 1);
  a.unregisterActiveConn(other);  // never registered
  EXPECT_EQ(drainWakes(a), 0);
  a.unregisterActiveConn(conn);
  wakes += drainWakes(a);
  EXPECT_EQ(a.activeWSConns.load(), 0);
  EXPECT_EQ(wakes, 2);
  a.unregisterActiveConn(conn);
  a.unregisterActiveConn(nullptr);
  EXPECT_EQ(drainWakes(a), 0);
  EXPECT_EQ(a.activeWSConns.load(), 0);
}

TEST(ActiveConnections, BroadcastClosesEachAndStopsWaitingAtTheBudget) {
  base::FakeClock clock;
  app a;
  a.broadcastWSServerShutdown(std::nullopt);  // nothing registered: returns at once

  auto quick = std::make_shared<fakeConn>();
  auto stuck = std::make_shared<fakeConn>();
  stuck->release = base::Signal();
  auto tun = std::make_shared<fakeTunnel>();
  auto gone = std::make_shared<fakeTunnel>();
  a.registerActiveConn(quick);
  a.registerActiveConn(stuck);
  a.registerActiveTunnel(tun);
  a.registerActiveTunnel(gone);
  a.unregisterActiveTunnel(gone);

  auto [ctx, cancel] = base::WithTimeout(fakeCtx(clock), kShutdownCloseBudget);
  std::thread broadcast([&, ctx = ctx] { a.broadcastWSServerShutdown(ctx); });
  EXPECT_TRUE(quick->closed.WaitFor(kShutdownBound));
  EXPECT_TRUE(stuck->closed.WaitFor(kShutdownBound));
  EXPECT_TRUE(tun->closed.WaitFor(kShutdownBound));
  clock.Advance(kShutdownCloseBudget);  // the stuck close is left behind
  broadcast.join();
  EXPECT_FALSE(gone->closed.Fired());
  EXPECT_EQ(a.activeWSConns.load(), 2);  // members unregister themselves
  stuck->release.Fire();
  cancel();
}

TEST(RunServerShutdown, GracefulTimeoutForcesCloseAndReturnsTheDeadline) {
  base::FakeClock clock;
  base::TaskGroup tasks;
  logWatch log;
  std::vector<std::string> order;
  std::optional<base::Time> broadcast_deadline, shutdown_deadline;
  serverShutdownSteps steps;
  steps.prepareShutdown = [&] { order.push_back("prepare"); };
  steps.stopSignals = [&] { order.push_back("signals"); };
  steps.broadcastClose = [&](const base::Context& ctx) {
    order.push_back("broadcast");
    broadcast_deadline = ctx.Deadline();
  };
  steps.shutdownServer = [&](const base::Context& ctx) {
    order.push_back("shutdown");
    shutdown_deadline = ctx.Deadline();
    ctx.Done().Wait();
    return ctx.Err();
  };
  steps.forceClose = [&] {
    order.push_back("force");
    return base::New("listener gone");
  };
  const base::Time start = clock.Now();
  base::Error result;
  std::thread run([&] { result = runServerShutdown(steps, tasks, clock); });
  clock.BlockUntil(1);
  clock.Advance(kShutdownCloseBudget);
  run.join();

  EXPECT_TRUE(base::Is(result, base::ErrDeadlineExceeded)) << result.Message();
  EXPECT_EQ(order, (std::vector<std::string>{"prepare", "signals", "broadcast", "shutdown", "force"}));
  ASSERT_TRUE(broadcast_deadline && shutdown_deadline);
  EXPECT_TRUE(broadcast_deadline->Equal(start.Add(kShutdownCloseBudget)));  // one budget for both
  EXPECT_TRUE(shutdown_deadline->Equal(*broadcast_deadline));
  EXPECT_TRUE(log.saw("warn", "SERVER", "graceful shutdown timed out (context deadline exceeded), forcing connection close"));
  EXPECT_TRUE(log.saw("error", "SERVER", "force close error: listener gone"));
}

TEST(RunServerShutdown, SlowCleanupIsAbandonedAfterTenSeconds) {
  base::FakeClock clock;
  base::TaskGroup tasks;
  logWatch log;
  base::Signal release, cleanup_started;
  serverShutdownSteps steps;
  steps.cleanup = [&] {
    cleanup_started.Fire();
    release.Wait();
  };
  steps.shutdownServer = [](const base::Context&) { return base::Error(); };
  steps.forceClose = [] { return base::New("never called"); };
  base::Error result = base::New("unset");
  std::thread run([&] { result = runServerShutdown(steps, tasks, clock); });
  ASSERT_TRUE(cleanup_started.WaitFor(kShutdownBound));
  clock.BlockUntil(2);  // the close budget and the clean-up wait
  clock.Advance(kRuntimeCleanupTimeout);
  run.join();  // returns while the clean-up still runs
  EXPECT_FALSE(result) << result.Message();
  EXPECT_TRUE(log.saw("warn", "SERVER", "runtime cleanup timed out after 10s"));
  release.Fire();
  tasks.Wait();

  EXPECT_FALSE(runServerShutdown({}, tasks, clock));  // nothing to do: at once
}

struct fakeRelay : relayRuntime {
  explicit fakeRelay(std::function<void()> f) : stop(std::move(f)) {}
  void Stop() override { stop(); }
  std::function<void()> stop;
};

struct fakeDirect : directE2ERegistry {
  void BeginShutdown() override { began = true; }
  base::Error Shutdown(const base::Context& ctx) override {
    deadline = ctx.Deadline();
    return base::New("2 e2e connections still running: context deadline exceeded");
  }
  std::atomic<bool> began{false};
  std::optional<base::Time> deadline;
};

struct fakeLease : pairingLifecycleLease {
  base::Error Close() override { return base::New("unlock failed"); }
};

TEST(ShutdownRuntime, RunsItsStepsOnceInOrderAndLaterCallersWait) {
  base::FakeClock clock;
  logWatch log;
  app a;
  a.clock = &clock;
  std::mutex mu;
  std::vector<std::string> order;
  auto step = [&](std::string name) {
    std::lock_guard lock(mu);
    order.push_back(std::move(name));
  };
  auto direct = std::make_shared<fakeDirect>();
  a.directE2E = direct;
  a.relayAgent = std::make_shared<fakeRelay>([&] { step("relay"); });
  a.runtimeHooks.Register(nullptr, [&](const base::Context&) {
    step("hooks");
    return base::New("bridge busy");
  });
  a.closeAgentControl = [&] { step("agent-control"); };
  a.closeAgentPaneRouter = [&] { step("pane-router"); };
  a.closeBackendInstallation = [&](const base::Context&) {
    step("install");
    return base::Error();
  };
  a.closeHerdr = [&](const base::Context&) { step("herdr"); };
  a.closeLuvus = [&] { step("luvus"); };
  base::Signal in_hc, release_hc;
  std::atomic<bool> hc_done{false};
  a.closeHc = [&] {
    step("hc");
    in_hc.Fire();
    release_hc.Wait();
    hc_done = true;
  };
  const base::Time start = clock.Now();

  std::thread first([&] { a.shutdownRuntime(); });
  ASSERT_TRUE(in_hc.WaitFor(kShutdownBound));
  std::atomic<bool> second_saw_done{false};
  std::thread second([&] {
    a.shutdownRuntime();
    second_saw_done = hc_done.load();
  });
  release_hc.Fire();
  first.join();
  second.join();
  a.shutdownRuntime();

  EXPECT_TRUE(second_saw_done);
  EXPECT_EQ(order, (std::vector<std::string>{"relay", "hooks", "agent-control", "pane-router", "install", "herdr",
                                             "luvus", "hc"}));
  EXPECT_TRUE(direct->began);
  ASSERT_TRUE(direct->deadline);
  EXPECT_TRUE(direct->deadline->Equal(start.Add(3 * base::Second)));
  EXPECT_EQ(a.lifecycle.Get(), lifecycle::kShuttingDown);
  EXPECT_TRUE(a.backgroundContext().Err());
  EXPECT_TRUE(log.saw("warn", "E2E",
                      "direct e2e shutdown incomplete, continuing cleanup: 2 e2e connections still running: context "
                      "deadline exceeded"));
  EXPECT_TRUE(log.saw("warn", "AGENT", "runtime hooks stop: bridge busy"));
}

TEST(ShutdownRuntime, PairingLeaseClosesOnce) {
  logWatch log;
  app a;
  a.pairingLease = std::make_unique<fakeLease>();
  a.closePairingLease();
  EXPECT_TRUE(log.saw("warn", "AUTH", "pairing lifecycle lock close: unlock failed"));
  EXPECT_EQ(a.pairingLease, nullptr);
  a.closePairingLease();
  EXPECT_FALSE(log.sawNow("pairing lifecycle lock close: unlock failed"));
}

}  // namespace
}  // namespace corvanta::app
