#include "server/internal/app/tmux_glue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/sync/chan.h"
#include "base/sync/timer.h"
#include "server/internal/app/app.h"

namespace corvanta::app {
namespace {

TEST(TmuxChildEnvTest, CleansInheritedAndAppliesConfiguration) {
  const std::vector<std::string> inherited = {"TMUX=/tmp/x,1,0", "HOME=/home/u", "PAGER=less", "TERM=vt100",
                                              "TERM=dumb",       "FOO=1",        "NO_COLOR=1", "CORVANTA_TOKEN=s"};
  RuntimeConfig cfg;
  cfg.TermEnv = "xterm-256color";
  cfg.LangEnv = "";
  cfg.TmuxSocket = "/run/t.sock";
  cfg.TmuxEnvUnset = {"FOO", "BAR"};
  cfg.TmuxEnv = {{"PAGER", "more"}, {"CORVANTA_TOKEN", "t"}, {"BAR", "back"}};

  EXPECT_EQ(buildTmuxChildEnv(inherited, cfg),
            (std::vector<std::string>{"HOME=/home/u", "TERM=xterm-256color", "TERM=dumb",
                                      "LANG=", "LC_ALL=", "CORVANTA_TMUX_SOCKET=/run/t.sock", "BAR=back"}));

  cfg.TmuxEnv["TERM"] = "screen";
  EXPECT_EQ(tmuxChildEnvLookup(inherited, "TERM", cfg), "screen");
  EXPECT_EQ(tmuxChildEnvLookup(inherited, "HOME", cfg), "/home/u");
  EXPECT_EQ(tmuxChildEnvLookup(inherited, "PAGER", cfg), "");
  EXPECT_EQ(tmuxChildEnvLookup(inherited, "MISSING", cfg), "");
}

ptyorch::TmuxDiscoveryFailure problem(std::string id, std::string message, int64_t since) {
  return {std::move(id), std::move(message), base::Time::Unix(since).UTC(), base::Time::Unix(since + 5).UTC()};
}

TEST(TmuxDiscoveryStatusTest, FoldsProblemsIntoHealth) {
  transport::SessionBackendHealthDTO healthy;
  healthy.Healthy = true;

  EXPECT_TRUE(withTmuxDiscoveryStatus(healthy, std::nullopt, {}, true).Healthy);

  std::vector<ptyorch::TmuxDiscoveryFailure> prepare;
  for (int i = 0; i < 10; ++i) prepare.push_back(problem("$" + std::to_string(i), "boom", 2000 - (i == 6 ? 500 : i)));
  transport::SessionBackendHealthDTO got = withTmuxDiscoveryStatus(healthy, std::nullopt, prepare, true);
  EXPECT_FALSE(got.Healthy);
  EXPECT_FALSE(got.UsingLKG);
  ASSERT_TRUE(got.LastError);
  EXPECT_EQ(got.LastError->Backend, "tmux");
  EXPECT_EQ(got.LastError->Stage, "ready");
  EXPECT_EQ(got.LastError->Code, "session_prepare_failed");
  EXPECT_EQ(got.LastError->Message, "10 tmux session(s) could not be prepared");
  EXPECT_EQ(got.LastError->Detail,
            "$0: boom\n$1: boom\n$2: boom\n$3: boom\n$4: boom\n$5: boom\n$6: boom\n$7: boom\n... and 2 more");
  EXPECT_EQ(got.LastError->At, base::Time::Unix(1500).UTC().FormatRFC3339());

  // A listing problem wins over prepare problems; its long text is cut
  // without splitting the two-byte character that straddles the limit.
  std::string long_message = std::string(299, 'x') + "\xc3\xa9" + std::string(99, 'y');
  got = withTmuxDiscoveryStatus(healthy, problem("", long_message, 3000), prepare, true);
  EXPECT_TRUE(got.UsingLKG);
  ASSERT_TRUE(got.LastError);
  EXPECT_EQ(got.LastError->Code, "session_list_failed");
  EXPECT_EQ(got.LastError->Message, "tmux session list failed");
  EXPECT_EQ(got.LastError->Detail, std::string(299, 'x') + "...");
  EXPECT_EQ(got.LastError->At, base::Time::Unix(3000).UTC().FormatRFC3339());
  EXPECT_FALSE(withTmuxDiscoveryStatus(healthy, problem("", "x", 1), {}, false).UsingLKG);

  transport::SessionBackendHealthDTO failed;
  failed.Healthy = true;
  failed.LastError = transport::SessionBackendFailureDTO{};
  failed.LastError->Code = "earlier";
  got = withTmuxDiscoveryStatus(failed, std::nullopt, prepare, true);
  EXPECT_FALSE(got.Healthy);
  EXPECT_EQ(got.LastError->Code, "earlier");
}

// A fake clock that reports every timer armed on it, with its interval.
class armingClock : public base::Clock {
 public:
  base::Time Now() const override { return fake.Now(); }
  base::Duration SteadyNow() const override { return fake.SteadyNow(); }
  base::Alarm Schedule(base::Duration deadline, std::function<void()> fn) const override {
    base::Duration interval = deadline - fake.SteadyNow();
    base::Alarm alarm = fake.Schedule(deadline, std::move(fn));
    armed.TrySend(interval);
    return alarm;
  }

  base::FakeClock fake;
  base::Chan<base::Duration> armed{256};
};

template <class T>
std::optional<T> recvWithin(const base::Chan<T>& ch) {
  base::Signal expired;
  base::Timer timer = base::AfterFunc(base::RealClock(), 20 * base::Second, [expired] { expired.Fire(); });
  std::optional<T> v = ch.RecvUntil(expired);
  timer.Stop();
  return v;
}

TEST(TmuxReconcileLoopTest, FastWhileConnectedOrRecentlyIdleThenSlow) {
  armingClock clk;
  base::Chan<base::Duration> reconciles(256);
  const base::Duration start = clk.fake.SteadyNow();
  app a;
  a.clock = &clk;
  a.reconcileTmuxState = [&](const base::Context& ctx) {
    EXPECT_TRUE(ctx.Deadline().has_value());
    reconciles.TrySend(clk.fake.SteadyNow() - start);
  };
  auto [ctx, cancel] = base::WithCancel(base::Background());
  a.startTmuxStateReconcileLoop(ctx, base::FiredSignal());

  // Nobody connected: every 10 seconds for the 30-minute grace, then every 10 minutes.
  std::vector<base::Duration> intervals;
  base::Duration elapsed;
  std::optional<base::Duration> next = recvWithin(clk.armed);
  ASSERT_TRUE(next);
  intervals.push_back(*next);
  for (int i = 0; i < 181; ++i) {
    clk.fake.Advance(*next);
    elapsed += *next;
    ASSERT_EQ(recvWithin(reconciles), elapsed);
    next = recvWithin(clk.armed);
    ASSERT_TRUE(next);
    intervals.push_back(*next);
  }
  std::vector<base::Duration> want(180, kTmuxReconcileFastInterval);
  want.push_back(kTmuxReconcileIdleInterval);
  want.push_back(kTmuxReconcileIdleInterval);
  EXPECT_EQ(intervals, want);

  // A phone connects between two slow ticks: reconcile at once, then fast.
  clk.fake.Advance(5 * base::Minute);
  elapsed += 5 * base::Minute;
  a.activeWSConns = 1;
  a.tmuxReconcileWake.TrySend(true);
  EXPECT_EQ(recvWithin(reconciles), elapsed);
  EXPECT_EQ(recvWithin(clk.armed), kTmuxReconcileFastInterval);
  clk.fake.Advance(kTmuxReconcileFastInterval);
  elapsed += kTmuxReconcileFastInterval;
  EXPECT_EQ(recvWithin(reconciles), elapsed);
  EXPECT_EQ(recvWithin(clk.armed), kTmuxReconcileFastInterval);

  // The last one leaves: no reconcile, the grace starts.
  a.activeWSConns = 0;
  a.tmuxReconcileWake.TrySend(true);
  EXPECT_EQ(recvWithin(clk.armed), kTmuxReconcileFastInterval);
  EXPECT_FALSE(reconciles.TryRecv());

  cancel();
  a.shutdownBackground();
  EXPECT_FALSE(reconciles.TryRecv());
}

TEST(TmuxReconcileLoopTest, StopsWhileWaitingForBootstrap) {
  armingClock clk;
  app a;
  a.clock = &clk;
  bool reconciled = false;
  a.reconcileTmuxState = [&](const base::Context&) { reconciled = true; };
  auto [ctx, cancel] = base::WithCancel(base::Background());
  a.startTmuxStateReconcileLoop(ctx, base::Signal());
  cancel();
  a.shutdownBackground();  // returns only once the loop has left
  EXPECT_FALSE(reconciled);
  EXPECT_FALSE(clk.armed.TryRecv());
}

}  // namespace
}  // namespace corvanta::app
