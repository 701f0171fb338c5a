#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "server/internal/app/app.h"
#include "server/internal/app/backend_launch.h"
#include "server/internal/app/log_watch_for_test.h"
#include "server/internal/sessionbackend/sessionbackend.h"
#include "testing/tempdir.h"

namespace corvanta::app {
namespace {

using Live = backendlaunch::Ensurer::Live;

Live launchFailed(const std::string& backend, const std::string& code, const std::string& message) {
  transport::SessionBackendFailureDTO f;
  f.Backend = backend;
  f.Stage = "launch";
  f.Code = code;
  f.Message = message;
  Live live;
  live.Failures = {f};
  live.Err = base::Error(std::make_shared<backendlaunch::UnavailableError>(live.Failures));
  return live;
}

Live liveAs(const std::string& backend) {
  Live live;
  live.Backend = backend;
  return live;
}

// Receives within a minute of real time; a missing value fails the test.
template <typename T>
T recvBounded(base::Chan<T>& ch) {
  auto [bound, cancel] = base::WithTimeout(base::Background(), base::Minute);
  std::optional<T> v = ch.RecvUntil(bound);
  cancel();
  if (!v) ADD_FAILURE() << "nothing arrived within a minute";
  return v.value_or(T{});
}

void waitLoops(app& a) {
  auto [bound, cancel] = base::WithTimeout(base::Background(), base::Minute);
  a.waitBackgroundLoops(bound);
  cancel();
}

TEST(BackendRetry, BacksOffUntilABackendIsLiveOrShutdown) {
  base::FakeClock clock;
  app a;
  a.clock = &clock;
  a.sessionBackends = std::vector<std::string>{"tmux"};
  std::atomic<int> attempts{0};
  std::atomic<int> live_at{8};
  base::Chan<int> attempted(16);
  base::Chan<bool> proceed(16);
  a.ensureLiveHook = [&](const base::Context&, const std::vector<std::string>& requested) {
    EXPECT_TRUE(requested.empty());
    const int n = ++attempts;
    attempted.Send(n);
    // Held until the test has seen the attempt, so the next pause's timer
    // cannot be mistaken for this one.
    recvBounded(proceed);
    return n >= live_at ? liveAs("tmux") : launchFailed("tmux", "launch_failed", "down");
  };

  // Advances one second at a time until the loop's pause runs out; the
  // loop's timer is the only pending alarm.
  auto pause = [&] {
    clock.BlockUntil(1);
    int seconds = 0;
    while (clock.Pending() == 1) {
      clock.Advance(base::Second);
      ++seconds;
    }
    recvBounded(attempted);
    proceed.Send(true);
    return seconds;
  };

  a.startBackendRetry();
  a.startBackendRetry();  // one loop at a time
  std::vector<int> pauses;
  for (int i = 0; i < 8; ++i) pauses.push_back(pause());
  EXPECT_EQ(pauses, (std::vector<int>{15, 30, 60, 120, 240, 300, 300, 300}));
  waitLoops(a);
  EXPECT_EQ(attempts, 8);
  EXPECT_FALSE(a.backendRetryActive);

  // A new loop ends with the server.
  live_at = 1000;
  a.startBackendRetry();
  EXPECT_EQ(pause(), 15);
  clock.BlockUntil(1);
  a.beginShutdown();
  waitLoops(a);
  EXPECT_EQ(attempts, 9);
  EXPECT_FALSE(a.backendRetryActive);
}

// herdr as the only backend, its socket answering or not.
std::unique_ptr<backendlaunch::Ensurer> herdrLauncher(base::FakeClock& clock, bool answers) {
  backendlaunch::Config cfg;
  cfg.Enabled = {"herdr"};
  cfg.Clock = &clock;
  cfg.HerdrSocket = "/run/herdr.sock";
  cfg.DialHerdr = [answers](const base::Context&, const std::string&) {
    return answers ? base::Error() : base::New("connection refused");
  };
  cfg.Discover = [](const base::Context&) { return base::Error(); };
  cfg.ReadyNow = [] { return true; };
  return backendlaunch::New(cfg);
}

TEST(BackendsRequest, WaitsAtMostSixSecondsForAHelpfulLaunch) {
  base::FakeClock clock;
  app a;
  a.clock = &clock;
  a.sessionBackends = std::vector<std::string>{"herdr"};
  a.backendLaunch = herdrLauncher(clock, false);
  base::Chan<bool> entered(4);
  base::Signal release;
  std::atomic<int> ensures{0};
  a.ensureLiveHook = [&](const base::Context&, const std::vector<std::string>&) {
    ++ensures;
    entered.Send(true);
    release.Wait();
    return liveAs("herdr");
  };

  base::Signal returned;
  transport::SessionBackendsDTO doc;
  std::thread request([&] {
    doc = a.sessionBackendsForRequest(base::Background());
    returned.Fire();
  });
  recvBounded(entered);
  // The request's 8 s bound and its 6 s wait.
  clock.BlockUntil(2);
  clock.Advance(6 * base::Second - base::Millisecond);
  EXPECT_EQ(clock.Pending(), 2u);
  EXPECT_FALSE(returned.Fired());
  clock.Advance(base::Millisecond);
  request.join();
  ASSERT_EQ(doc.Backends.size(), 1u);
  EXPECT_FALSE(doc.Backends[0].Health.Healthy);
  ASSERT_TRUE(doc.Backends[0].Health.LastError);
  EXPECT_EQ(doc.Backends[0].Health.LastError->Message, "connection refused");
  // The unhealthy document kicked one more ensure; both go on after the request.
  recvBounded(entered);
  release.Fire();
  waitLoops(a);
  EXPECT_EQ(ensures, 2);

  // With a healthy backend nothing is waited for or kicked.
  app healthy;
  healthy.clock = &clock;
  healthy.sessionBackends = std::vector<std::string>{"herdr"};
  healthy.backendLaunch = herdrLauncher(clock, true);
  healthy.ensureLiveHook = a.ensureLiveHook;
  doc = healthy.sessionBackendsForRequest(base::Background());
  EXPECT_TRUE(doc.Backends.at(0).Health.Healthy);
  EXPECT_EQ(doc.DefaultCreateBackend, "herdr");
  waitLoops(healthy);
  EXPECT_EQ(ensures, 2);
}

// The launcher's closures read the record, so a service set after the
// launcher was built is used.
TEST(BackendLaunchWiring, OutsideServicesSetLater) {
  logWatch log;
  corvanta::testing::TempDir dir;
  base::FakeClock clock;
  app a;
  a.clock = &clock;
  a.sessionBackends = std::vector<std::string>{"luvus", "hc"};
  RuntimeConfig cfg;
  cfg.ConfigPath = dir.Join("config.toml");
  a.initBackendLaunch(cfg);

  Live live = a.ensureLive(base::Background(), {});
  ASSERT_EQ(live.Failures.size(), 2u);
  EXPECT_EQ(live.Failures[0].Code, "probe_failed");
  EXPECT_EQ(live.Failures[0].Message, "luvus is not installed");
  EXPECT_EQ(live.Failures[1].Message, "hc provider is not configured");
  EXPECT_TRUE(log.saw("warn", "BACKEND", "all session backends unavailable"));

  // luvus answers but runs no session: one start makes it live.
  std::atomic<int> starts{0};
  a.outsideBackends.luvusProbe = [](const base::Context&) { return base::Error(); };
  a.outsideBackends.luvusRunningSession = [&](const base::Context&) {
    return starts > 0 ? base::Error() : base::Errorf("luvus list: %w", errNoLuvusSession);
  };
  a.outsideBackends.luvusStart = [&](const base::Context&) -> base::Result<std::string> {
    ++starts;
    return std::string("luvus server --detach");
  };
  a.outsideBackends.luvusRefresh = [](const base::Context&) { return base::Error(); };
  live = a.ensureLive(base::Background(), {"luvus"});
  EXPECT_EQ(live.Backend, "luvus");
  EXPECT_FALSE(live.Err);
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(log.saw("info", "BACKEND", "luvus launched"));

  // herdr's refresh: a reconcile, then a wait of at most 10 s that keeps 2 s
  // of the caller's deadline free; nothing for other backends.
  int reconciles = 0;
  std::vector<base::Duration> waits;
  a.outsideBackends.herdrReconcile = [&](const base::Context&) { ++reconciles; };
  a.outsideBackends.herdrWaitDefaultReady = [&](const base::Context& ctx) {
    waits.push_back(ctx.Deadline()->Sub(clock.Now()));
    return base::Error();
  };
  EXPECT_FALSE(a.refreshHerdrIfNeeded(base::Background(), "tmux"));
  EXPECT_EQ(reconciles, 0);
  const base::Context on_clock = base::WithClock(base::Background(), clock);
  auto [soon, cancel] = base::WithTimeout(on_clock, 5 * base::Second);
  EXPECT_FALSE(a.refreshHerdrIfNeeded(on_clock, "herdr"));
  EXPECT_FALSE(a.refreshHerdrIfNeeded(soon, "herdr"));
  cancel();
  EXPECT_EQ(reconciles, 2);
  EXPECT_EQ(waits, (std::vector<base::Duration>{10 * base::Second, 3 * base::Second}));
}

TEST(BackendsRequest, CreateBackend) {
  app a;
  a.sessionBackends = std::vector<std::string>{"tmux", "shell"};
  std::mutex mu;
  std::vector<std::vector<std::string>> asked;
  Live answer;
  a.ensureLiveHook = [&](const base::Context&, const std::vector<std::string>& requested) {
    std::lock_guard lock(mu);
    asked.push_back(requested);
    return answer;
  };
  struct Case {
    const char* name;
    std::string requested;
    Live answer;
    std::vector<std::vector<std::string>> asked;
    std::string want;  // backend, or the error text
  };
  const Case cases[] = {
      {"no name: any backend", "", liveAs("tmux"), {{}}, "tmux"},
      {"an enabled one alone", "SHELL", liveAs("shell"), {{"shell"}}, "shell"},
      {"not enabled: nothing probed", "luvus", liveAs("x"), {}, "session backend is not enabled: luvus"},
      {"unknown", "vim", liveAs("x"), {}, "unknown session backend: vim"},
      {"none came up", "tmux", launchFailed("tmux", "binary_not_found", "tmux binary not found"), {{"tmux"}},
       "session backend unavailable: tmux: tmux binary not found"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    asked.clear();
    answer = tc.answer;
    auto got = a.ensureCreateBackend(base::Background(), tc.requested);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), tc.want);
    EXPECT_EQ(asked, tc.asked);
  }
  EXPECT_TRUE(base::Is(a.ensureCreateBackend(base::Background(), "luvus").error(), sessionbackend::ErrNotEnabled));
}

TEST(BackendRetry, OneRetryOfATerminalTargetAfterAnEnsure) {
  const transport::SessionBackendFailureDTO down = launchFailed("tmux", "launch_failed", "exit status 1").Failures[0];
  Live failed_without_list = launchFailed("tmux", "launch_failed", "exit status 1");
  failed_without_list.Failures.clear();
  struct Case {
    const char* name;
    std::vector<std::string> codes;  // of the operation's calls; "" succeeds
    Live ensure;
    int ensures;
    int calls;
    std::string want;  // "ok" or the error's code
    size_t failures;   // attached to the error
  };
  const Case cases[] = {
      {"back after the ensure", {"backend_unavailable", ""}, liveAs("tmux"), 1, 2, "ok", 0},
      {"still down: the second error as it is", {"backend_unavailable", "backend_unavailable"}, liveAs("tmux"), 1, 2,
       "backend_unavailable", 0},
      {"ensure failed: the first error with its failures", {"backend_unavailable"},
       launchFailed("tmux", "launch_failed", "exit status 1"), 1, 1, "backend_unavailable", 1},
      {"failures read from the error", {"backend_unavailable"}, failed_without_list, 1, 1, "backend_unavailable", 1},
      {"another code: no ensure", {"target_not_found"}, liveAs("tmux"), 0, 1, "target_not_found", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    app a;
    int ensures = 0;
    a.ensureLiveHook = [&](const base::Context&, const std::vector<std::string>& requested) {
      ++ensures;
      EXPECT_EQ(requested, std::vector<std::string>{"tmux"});
      return tc.ensure;
    };
    size_t calls = 0;
    auto got = retryAfterEnsure<int>(&a, base::Background(), "tmux", [&]() -> base::Result<int> {
      const std::string& code = tc.codes.at(calls++);
      if (code.empty()) return 7;
      return wsapi::NewTerminalTargetError(code);
    });
    EXPECT_EQ(ensures, tc.ensures);
    EXPECT_EQ(calls, static_cast<size_t>(tc.calls));
    EXPECT_EQ(got.ok() ? "ok" : wsapi::detail::terminalErrorCode(got.error()), tc.want);
    if (!got.ok()) {
      auto failures = wsapi::detail::terminalBackendFailures(got.error());
      ASSERT_EQ(failures.size(), tc.failures);
      if (tc.failures > 0) {
        EXPECT_EQ(failures[0].Message, down.Message);
      }
    }
  }
}

}  // namespace
}  // namespace corvanta::app
