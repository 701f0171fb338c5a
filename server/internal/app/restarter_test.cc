#include "server/internal/app/restarter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "server/internal/app/log_watch_for_test.h"
#include "server/internal/lifecycle/lifecycle.h"

namespace corvanta::app {
namespace {

using Args = std::vector<std::string>;
constexpr base::Duration kBound = 20 * base::Second;

TEST(RelaunchSpec, EnsureConfigArgNamesTheSettingsFile) {
  const std::string path = "/a/config.toml";
  struct Case {
    Args in;
    std::string settings;
    Args want;
  } cases[] = {
      {{"prog", "serve"}, path, {"prog", "serve", "--config", path}},
      {{"prog", "--config", "/old.toml", "serve"}, path, {"prog", "--config", path, "serve"}},
      {{"prog", "serve", "--config"}, path, {"prog", "serve", "--config", path}},
      {{"prog", "--config=/old.toml"}, path, {"prog", "--config=" + path}},
      {{"prog", "--config=/x", "--config", "/y"}, "  " + path + "\t", {"prog", "--config=" + path, "--config", "/y"}},
      {{"--config", "serve"}, path, {"--config", "serve", "--config", path}},  // the program name is not the flag
      {{"prog", "serve"}, "   ", {"prog", "serve"}},
      {{}, path, {}},
  };
  for (const auto& c : cases) {
    Args in = c.in;
    EXPECT_EQ(ensureConfigArg(in, c.settings), c.want) << ::testing::PrintToString(c.in);
    EXPECT_EQ(in, c.in);
  }
}

TEST(RelaunchSpec, SanitizeDropsTmuxAndServerVariables) {
  Args env = {"TMUX=/tmp/s,1,0", "PATH=/bin",  "TMUX_PANE=%1",   "TMUXX=1",     "TMUX_TMPDIR=/t",
              "FOO",            "CORVANTA_ADDR=:1", "TMUX_SOCKET=/s", "CORVANTA_=x", "HOME=/h"};
  EXPECT_EQ(sanitizeServerRelaunchEnv(env), (Args{"PATH=/bin", "TMUXX=1", "TMUX_SOCKET=/s", "HOME=/h"}));
}

TEST(RelaunchSpec, CaptureTakesThisProcess) {
  ASSERT_EQ(::setenv("CORVANTA_RELAUNCH_PROBE", "1", 1), 0);
  ASSERT_EQ(::setenv("KEEP_RELAUNCH_PROBE", "2", 1), 0);
  auto spec = captureProcessRelaunchSpec("/a/config.toml");
  ASSERT_TRUE(spec.ok()) << spec.error().Message();
  EXPECT_TRUE(spec->executablePath.ends_with("/corvanta_app_test")) << spec->executablePath;
  ASSERT_GE(spec->argv.size(), 3u);
  EXPECT_TRUE(spec->argv[0].ends_with("corvanta_app_test")) << spec->argv[0];
  EXPECT_EQ(spec->argv[spec->argv.size() - 2], "--config");
  EXPECT_EQ(spec->argv.back(), "/a/config.toml");
  auto has = [&](const std::string& e) { return std::find(spec->env.begin(), spec->env.end(), e) != spec->env.end(); };
  EXPECT_TRUE(has("KEEP_RELAUNCH_PROBE=2"));
  EXPECT_FALSE(has("CORVANTA_RELAUNCH_PROBE=1"));
}

// A restarter whose steps only record that they ran.
struct restarterFixture {
  restarterFixture() {
    r.clock = &clock;
    r.spec = {"/srv/corvanta", {"corvanta", "serve", "--config", "/a/config.toml"}, {"PATH=/bin"}};
    r.prepareShutdown = [this] { step("prepare"); };
    r.killChildren = [this] { step("kill"); };
    r.broadcastClose = [this](const base::Context&) { step("broadcast"); };
    r.cleanup = [this] { step("cleanup"); };
    r.shutdownServer = [this](const base::Context&) {
      step("shutdown");
      return base::Error();
    };
    r.forceClose = [] { return base::Error(); };
    r.preflightBinary = [this](const base::Context&, const std::string& path) {
      step("preflight " + path);
      return preflight_err;
    };
    r.execProcess = [this](const std::string& path, const Args& argv, const Args& env) {
      step("exec " + path);
      exec_argv = argv;
      exec_env = env;
      return base::New("exec refused");
    };
  }
  void step(std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return steps;
  }

  base::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> steps;
  base::Error preflight_err;
  Args exec_argv, exec_env;
  processRestarter r;
};

TEST(ProcessRestarter, AdmitsOneRestartShutsDownAndExecs) {
  logWatch log;
  restarterFixture f;
  EXPECT_FALSE(f.r.relaunchIfRequested([&] { f.step("before-exec"); }));  // nothing requested
  EXPECT_TRUE(f.taken().empty());

  f.preflight_err = base::New("exit status 2: bad build");
  base::Error err = f.r.Restart();
  EXPECT_TRUE(base::Is(err, lifecycle::ErrRestartUnavailable));
  EXPECT_EQ(err.Message(), "server restart unavailable: restart preflight failed: exit status 2: bad build");
  EXPECT_TRUE(log.saw("warn", "SERVER", "server restart preflight failed: exe=/srv/corvanta err=exit status 2: bad build"));
  EXPECT_FALSE(f.r.requestedRestart());

  f.preflight_err = base::Error();
  ASSERT_FALSE(f.r.Restart());  // a failed preflight does not block a later try
  EXPECT_TRUE(log.saw("info", "SERVER", "server restart requested: exe=/srv/corvanta args=4 env=1"));
  EXPECT_TRUE(base::Is(f.r.Restart(), lifecycle::ErrRestartInProgress));
  EXPECT_TRUE(log.saw("warn", "SERVER", "server restart requested while another restart is already in progress"));

  f.clock.BlockUntil(1);  // the pause before the tmux clients are killed
  EXPECT_EQ(f.taken().back(), "prepare");
  f.clock.Advance(kRestartShutdownDelay);
  ASSERT_TRUE(f.r.prepareDone().WaitFor(kBound));

  err = f.r.relaunchIfRequested([&] { f.step("before-exec"); });
  EXPECT_EQ(err.Message(), "exec refused");
  EXPECT_TRUE(log.saw("info", "SERVER", "executing restarted server binary: /srv/corvanta"));
  std::vector<std::string> got = f.taken();
  ASSERT_EQ(got.size(), 9u);
  // The clean-up runs beside the graceful shutdown: their order is open.
  std::sort(got.begin() + 5, got.begin() + 7);
  EXPECT_EQ(got, (std::vector<std::string>{"preflight /srv/corvanta", "preflight /srv/corvanta", "prepare", "kill",
                                           "broadcast", "cleanup", "shutdown", "before-exec", "exec /srv/corvanta"}));
  EXPECT_EQ(f.exec_argv, f.r.spec.argv);
  EXPECT_EQ(f.exec_env, f.r.spec.env);
}

TEST(ProcessRestarter, ExecStartsTheImageWithDefaultSignalsAndNothingBlocked) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // What a running server may have changed: an ignored and a blocked signal.
    ::signal(SIGTERM, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &block, nullptr);
    ::dup2(fds[1], 1);
    processRestarter r;
    (void)r.exec("/bin/sh", {"probe", "-c", "echo $0; grep -E '^Sig(Ign|Blk)' /proc/self/status"}, {"PATH=/bin"});
    ::_exit(99);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out, "probe\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

  processRestarter r;
  EXPECT_TRUE(base::Is(r.exec("", {"x"}, {}), lifecycle::ErrRestartUnavailable));
  EXPECT_EQ(r.exec("/nonexistent/corvanta", {"x"}, {}).Message(),
            "fork/exec /nonexistent/corvanta: no such file or directory");
}

TEST(RunRestartingOnPanic, RerunsAThrowingBodyAfterAPause) {
  logWatch log;
  base::FakeClock clock;
  std::atomic<int> runs{0};
  std::thread loop([&] {
    runRestartingOnPanic(base::Background(), "agent program status", [&](const base::Context&) {
      if (++runs <= 3) throw std::runtime_error("boom");
    }, clock);
  });
  for (int i = 1; i <= 3; ++i) {
    clock.BlockUntil(1);
    EXPECT_EQ(runs.load(), i);
    EXPECT_TRUE(log.saw("error", "DV2", "agent program status panicked, restarting: boom"));
    clock.Advance(kPanicRestartDelay);
  }
  loop.join();
  EXPECT_EQ(runs.load(), 4);
}

TEST(RunRestartingOnPanic, StopsWhenTheContextEndsDuringThePause) {
  base::FakeClock clock;
  std::atomic<int> runs{0};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread loop([&, ctx = ctx] {
    runRestartingOnPanic(ctx, "tab title sync", [&](const base::Context&) {
      ++runs;
      throw 42;  // not even an exception class
    }, clock);
  });
  clock.BlockUntil(1);
  cancel();
  loop.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(runRecovering(ctx, "done", [](const base::Context&) {}));
}

}  // namespace
}  // namespace corvanta::app
