#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/format/format.h"
#include "base/fs/fs.h"
#include "base/process/process.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "server/internal/backendlaunch/backendlaunch.h"
#include "testing/clockdriver.h"
#include "testing/fakeexe.h"
#include "testing/tempdir.h"

namespace corvanta::backendlaunch {
namespace {

// Log lines as "level line".
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  Logger logger() {
    return [this](std::string_view level, const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(std::string(level) + " " + line);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

std::vector<std::string> Backends(const std::vector<SessionBackendFailureDTO>& failures) {
  std::vector<std::string> out;
  for (const auto& f : failures) out.push_back(f.Backend + "/" + f.Stage + "/" + f.Code);
  return out;
}

base::Result<std::string> NotInstalled(const base::Context&) { return base::New("not on PATH"); }

TEST(EnsureLive, TrialOrderRequestsAndRoundLog) {
  base::FakeClock clock;
  LogLines log;
  std::atomic<int> resolves{0};
  std::atomic<bool> luvus_up{false};
  Config cfg;
  cfg.Enabled = {"tmux", "luvus", "herdr"};
  cfg.Clock = &clock;
  cfg.Log = log.logger();
  cfg.ResolveTmuxBin = [&](const base::Context& ctx) {
    ++resolves;
    return NotInstalled(ctx);
  };
  cfg.ResolveHerdrBin = cfg.ResolveTmuxBin;
  cfg.ProbeLuvus = [&](const base::Context&) { return luvus_up ? base::Error() : base::New("luvus socket missing"); };
  auto e = New(cfg);

  struct Case {
    const char* name;
    std::vector<std::string> requested;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no names: herdr first", {}, {"herdr/launch/binary_not_found", "tmux/launch/binary_not_found",
                                     "luvus/probe/probe_failed"}},
      {"names: enabled ones in configured order, then the others once",
       {" shell", "luvus", "tmux", "shell", " "},
       {"tmux/launch/binary_not_found", "luvus/probe/probe_failed", "shell/probe/not_enabled"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Ensurer::Live live = e->EnsureLive(base::Background(), tc.requested);
    EXPECT_EQ(live.Backend, "");
    EXPECT_EQ(Backends(live.Failures), tc.want);
    ASSERT_TRUE(base::Is(live.Err, ErrUnavailable));
    EXPECT_EQ(FailuresOf(live.Err)->size(), tc.want.size());
    EXPECT_EQ(live.Err.Message(), "session backend unavailable: " + live.Failures[0].Backend + ": " +
                                      live.Failures[0].Message);
  }
  const SessionBackendFailureDTO shell = e->EnsureLive(base::Background(), {"shell"}).Failures.at(0);
  EXPECT_EQ(shell.Message, "backend is not enabled");
  EXPECT_EQ(shell.At, clock.Now().UTC().FormatRFC3339());
  EXPECT_EQ(e->EnsureLive(base::Background(), {"tmux"}).Failures.at(0).Message,
            "tmux binary not found: not on PATH");

  log.take();
  resolves = 0;
  {
    SCOPED_TRACE("blank names");
    Ensurer::Live live = e->EnsureLive(base::Background(), {" ", ""});
    EXPECT_TRUE(live.Failures.empty());
    EXPECT_EQ(live.Err.Message(), "session backend unavailable");
    EXPECT_EQ(resolves, 0);
    EXPECT_TRUE(log.take().empty());
  }

  // One round is logged once, and again after a backend was live.
  const std::vector<std::string> round = {
      "warn all session backends unavailable",
      "warn herdr: stage=launch exit= msg=herdr binary not found: not on PATH",
      "warn tmux: stage=launch exit= msg=tmux binary not found: not on PATH",
      "warn luvus: stage=probe exit= msg=luvus socket missing",
  };
  EXPECT_EQ(log.take(), std::vector<std::string>{});
  (void)e->EnsureLive(base::Background(), {});
  EXPECT_EQ(log.take(), round);
  (void)e->EnsureLive(base::Background(), {});
  EXPECT_EQ(log.take(), std::vector<std::string>{});
  luvus_up = true;
  Ensurer::Live live = e->EnsureLive(base::Background(), {});
  EXPECT_EQ(live.Backend, "luvus");
  EXPECT_FALSE(live.Err);
  EXPECT_EQ(Backends(live.Failures),
            (std::vector<std::string>{"herdr/launch/binary_not_found", "tmux/launch/binary_not_found"}));
  luvus_up = false;
  (void)e->EnsureLive(base::Background(), {});
  EXPECT_EQ(log.take(), round);
}

TEST(EnsureLive, OneAttemptPerBackendShared) {
  base::FakeClock clock;
  corvanta::testing::TempDir dir;
  std::atomic<int> launches{0};
  base::Signal discovering, release;
  std::atomic<int> discover_calls{0};
  Config cfg;
  cfg.Enabled = {"herdr"};
  cfg.Clock = &clock;
  cfg.StateDir = dir.path();
  cfg.HerdrBin = "/opt/herdr";
  cfg.HerdrSocket = dir.Join("herdr.sock");
  cfg.DialHerdr = [](const base::Context&, const std::string&) { return base::Error(); };
  cfg.Discover = [&](const base::Context& ctx) -> base::Error {
    if (launches == 0) return base::Errorf("list sessions: %w", ErrNoRunningSession);
    // The first look after the start waits for the test.
    if (discover_calls++ == 0) {
      discovering.Fire();
      base::Select({base::SignalCase(release), base::SignalCase(ctx.Done())});
    }
    return {};
  };
  cfg.Exec = [&](const base::Context&, const std::string& bin, const std::vector<std::string>& args,
                 const ExecOpts& opts) {
    EXPECT_EQ(bin, "/opt/herdr");
    EXPECT_EQ(args, std::vector<std::string>{"server"});
    EXPECT_TRUE(opts.Detach);
    EXPECT_GE(opts.LogFile, 0);
    ++launches;
    return std::make_pair(ExecResult{}, base::Error());
  };
  auto e = New(cfg);

  Ensurer::Live first, second;
  std::thread a([&] { first = e->EnsureLive(base::Background(), {}); });
  discovering.Wait();
  std::thread b([&] { second = e->EnsureLive(base::Background(), {"herdr"}); });
  // A caller whose own context ends while it waits gets its own record.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread c([&, ctx = ctx] {
    Ensurer::Live live = e->EnsureLive(ctx, {});
    ASSERT_EQ(live.Failures.size(), 1u);
    EXPECT_EQ(live.Failures[0].Stage, "ready");
    EXPECT_EQ(live.Failures[0].Code, "ready_failed");
    EXPECT_EQ(live.Failures[0].Message, "context canceled");
  });
  cancel();
  c.join();
  // Not stored: herdr reads healthy, not held back by a ready-stage failure.
  EXPECT_TRUE(e->Healthy(base::Background(), "herdr").first);
  release.Fire();
  a.join();
  b.join();
  EXPECT_EQ(first.Backend, "herdr");
  EXPECT_EQ(second.Backend, "herdr");
  EXPECT_EQ(launches, 1);
}

// herdr played by a script that exits before it ever answers.
TEST(EnsureLive, DetachedHerdrThatExitsEarly) {
  corvanta::testing::TempDir dir;
  base::FakeClock clock;
  // Real pace: the process ends in real time.
  corvanta::testing::ClockDriver driver(clock, 10 * base::Millisecond, std::chrono::milliseconds(10));
  const std::string herdr = dir.Join("herdr");
  const std::string log_path = detail::launchLogPath(dir.path(), "herdr");
  ASSERT_FALSE(base::fs::MkdirAll(dir.Join("backend-launch"), 0700));
  // An old log over 1 MiB is emptied by the next launch.
  std::ofstream(log_path) << std::string((1 << 20) + 1, 'x');

  struct Case {
    int exit_code;
    std::string message;
    std::optional<int64_t> exit;
  };
  for (const Case& tc : {Case{3, "exit status 3", 3}, Case{0, "process exited before ready", std::nullopt}}) {
    SCOPED_TRACE(tc.exit_code);
    corvanta::testing::FakeExe{.output = "herdr: cannot bind", .runs_file = dir.Join("runs"),
                               .exit_code = tc.exit_code}
        .Write(herdr);
    Config cfg;
    cfg.Enabled = {"herdr"};
    cfg.Clock = &clock;
    cfg.StateDir = dir.path();
    cfg.HerdrBin = herdr;
    cfg.HerdrSocket = dir.Join("herdr.sock");  // nothing listens: the dial fails
    cfg.Discover = [](const base::Context&) { return base::Error(); };
    auto e = New(cfg);
    Ensurer::Live live = e->EnsureLive(base::Background(), {});
    ASSERT_EQ(live.Failures.size(), 1u);
    const SessionBackendFailureDTO& f = live.Failures[0];
    EXPECT_EQ(f.Stage, "ready");
    EXPECT_EQ(f.Code, "process_exited");
    EXPECT_EQ(f.Message, tc.message);
    EXPECT_EQ(f.ExitCode, tc.exit);
    EXPECT_EQ(f.Command, herdr + " server");
    EXPECT_EQ(f.Detail.substr(f.Detail.size() - 19), "herdr: cannot bind\n");

    // Within the launch interval the stored failure is shown, nothing starts.
    Ensurer::Live again = e->EnsureLive(base::Background(), {});
    ASSERT_EQ(again.Failures.size(), 1u);
    EXPECT_EQ(again.Failures[0].Code, "process_exited");
    EXPECT_EQ(again.Failures[0].Message, tc.message);
  }
  EXPECT_EQ(*base::fs::ReadFile(dir.Join("runs")), "run\nrun\n");
  // Emptied once, then appended to.
  EXPECT_EQ(*base::fs::ReadFile(log_path), "herdr: cannot bind\nherdr: cannot bind\n");
}

TEST(EnsureLive, RealTmuxProbeAndLaunch) {
  auto tmux = base::process::LookPath("tmux");
  if (!tmux.ok()) GTEST_SKIP() << "tmux is not installed";
  corvanta::testing::TempDir dir;
  const std::string socket = dir.Join("tmux/sock");
  base::FakeClock clock;
  corvanta::testing::ClockDriver driver(clock, 100 * base::Millisecond, std::chrono::milliseconds(1));
  Config cfg;
  cfg.Enabled = {"tmux"};
  cfg.Clock = &clock;
  cfg.StateDir = dir.path();
  cfg.TmuxBin = *tmux;
  cfg.TmuxSocket = socket;
  {
    auto e = New(cfg);
    // Probing asks tmux for its version and makes the socket directory; it
    // starts no server.
    EXPECT_FALSE(e->Probe(base::Background(), "tmux"));
    struct stat st {};
    ASSERT_EQ(stat(dir.Join("tmux").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(stat(socket.c_str(), &st), 0);
    EXPECT_EQ(e->EnsureLive(base::Background(), {}).Backend, "tmux");
  }
  // A socket directory that stays unusable: tmux is started, then the wait
  // for readiness runs out.
  cfg.TmuxSocketReady = [](const std::string&) { return base::New("socket directory is not private"); };
  auto e = New(cfg);
  Ensurer::Live live = e->EnsureLive(base::Background(), {});
  ASSERT_EQ(live.Failures.size(), 1u);
  EXPECT_EQ(live.Failures[0].Code, "ready_timeout");
  EXPECT_EQ(live.Failures[0].Message, "ready timeout");
  EXPECT_EQ(live.Failures[0].Command, *tmux + " -S " + socket + " start-server");
  base::process::Options kill;
  kill.argv = {*tmux, "-S", socket, "kill-server"};
  (void)base::process::Capture(base::Background(), kill, base::Minute, 4096);
  EXPECT_TRUE(e->NeedsLaunch(base::Background(), "tmux"));
}

TEST(EnsureLive, HcSnapshotAfterTheDeadlineIsATimeout) {
  base::FakeClock clock;
  Config cfg;
  cfg.Enabled = {"hc"};
  cfg.Clock = &clock;
  cfg.ProbeHc = [](const base::Context&) { return base::Error(); };
  cfg.SyncHc = [&](const base::Context&) {
    clock.Advance(11 * base::Second);
    return base::Error();
  };
  auto e = New(cfg);
  Ensurer::Live live = e->EnsureLive(base::Background(), {});
  ASSERT_EQ(live.Failures.size(), 1u);
  EXPECT_EQ(live.Failures[0].Code, "ready_timeout");
  EXPECT_EQ(live.Failures[0].Message, "hc snapshot arrived after the ready wait: context deadline exceeded");
}

TEST(EnsureLive, ThrottledLaunchWithoutAStoredFailure) {
  corvanta::testing::TempDir dir;
  base::FakeClock clock;
  corvanta::testing::ClockDriver driver(clock, 100 * base::Millisecond, std::chrono::milliseconds(1));
  std::atomic<bool> up{false};
  int launches = 0;
  Config cfg;
  cfg.Enabled = {"herdr"};
  cfg.Clock = &clock;
  cfg.StateDir = dir.path();
  cfg.HerdrBin = "/opt/herdr";
  cfg.HerdrSocket = "/run/herdr.sock";
  cfg.LaunchInterval = base::Hour;
  cfg.ReadyNow = [] { return true; };
  cfg.DialHerdr = [&](const base::Context&, const std::string&) {
    return up ? base::Error() : base::New("connection refused");
  };
  cfg.Discover = [](const base::Context&) { return base::Error(); };
  cfg.Exec = [&](const base::Context&, const std::string&, const std::vector<std::string>&, const ExecOpts& o) {
    ++launches;
    (void)!write(o.LogFile, "started\n", 8);
    return std::make_pair(ExecResult{}, base::Error());
  };
  auto e = New(cfg);
  EXPECT_EQ(e->EnsureLive(base::Background(), {}).Failures.at(0).Code, "ready_timeout");
  up = true;
  EXPECT_TRUE(e->Healthy(base::Background(), "herdr").first);  // forgets the failure, not the launch time
  up = false;
  const SessionBackendFailureDTO f = e->EnsureLive(base::Background(), {}).Failures.at(0);
  EXPECT_EQ(f.Code, "launch_throttled");
  EXPECT_EQ(f.Message, "launch throttled");
  EXPECT_EQ(f.Command, "/opt/herdr server");
  EXPECT_EQ(f.Detail, "started\n");
  EXPECT_EQ(launches, 1);
  e->ResetLaunchThrottle("herdr");
  (void)e->EnsureLive(base::Background(), {});
  EXPECT_EQ(launches, 2);
}

TEST(Ensurer, HealthAndDiscoveryNotes) {
  base::FakeClock clock;
  LogLines log;
  std::atomic<bool> tmux_found{false};
  Config cfg;
  cfg.Enabled = {"tmux", "herdr"};
  cfg.Clock = &clock;
  cfg.Log = log.logger();
  cfg.ResolveTmuxBin = [&](const base::Context&) -> base::Result<std::string> {
    if (!tmux_found) return base::New("not on PATH");
    return std::string("/usr/bin/tmux");
  };
  cfg.Exec = [](const base::Context&, const std::string&, const std::vector<std::string>&, const ExecOpts&) {
    return std::make_pair(ExecResult{}, base::New("tmux -V answered garbage"));
  };
  cfg.HerdrSocket = "/run/herdr.sock";
  cfg.DialHerdr = [](const base::Context&, const std::string&) { return base::Error(); };
  cfg.Discover = [](const base::Context&) { return base::Error(); };
  auto e = New(cfg);

  // tmux: once it resolves again the current probe error is shown instead
  // of the stored "binary_not_found".
  (void)e->EnsureLive(base::Background(), {"tmux"});
  auto [healthy, shown] = e->Healthy(base::Background(), "tmux");
  EXPECT_FALSE(healthy);
  EXPECT_EQ(shown->Code, "binary_not_found");
  tmux_found = true;
  std::tie(healthy, shown) = e->Healthy(base::Background(), "tmux");
  EXPECT_EQ(shown->Code, "probe_failed");
  EXPECT_EQ(shown->Message, "tmux -V: tmux -V answered garbage");
  EXPECT_FALSE(e->Healthy(base::Background(), "luvus").second);

  // herdr's discovery: one record and one line per distinct text.
  log.take();
  e->NoteDiscoverError(base::New("list: timeout"));
  e->NoteDiscoverError(base::New("list: timeout"));
  e->NoteDiscoverError(base::Error());
  EXPECT_EQ(log.take(), std::vector<std::string>{"warn herdr: stage=probe exit= msg=list: timeout"});
  std::tie(healthy, shown) = e->Healthy(base::Background(), "herdr");
  EXPECT_TRUE(healthy);  // the probe succeeds: the note is forgotten
  e->NoteDiscoverError(base::New("list: timeout"));
  EXPECT_EQ(log.take().size(), 1u);
}

TEST(Helpers, Utf8TailAndHerdrSocket) {
  struct Tail {
    std::string in;
    size_t n;
    std::string want;
  };
  const Tail tails[] = {
      {"", 4, ""},
      {"abcdef", 4, "cdef"},
      {"a\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},    // would start inside é
      {"x\xE2\x82\xAC", 2, ""},                // inside € with no start in reach
      {"ok\xFF" "done", 16, "okdone"},         // invalid bytes removed
      {"\xF0\x9F\x98\x80" "ab", 5, "ab"},
  };
  for (const Tail& t : tails) EXPECT_EQ(detail::utf8Tail(t.in, t.n), t.want) << t.in;

  struct Socket {
    std::string os;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Socket sockets[] = {
      {"windows", {{"APPDATA", " C:/Users/u/AppData "}, {"XDG_CONFIG_HOME", "/x"}}, "C:/Users/u/AppData/herdr/herdr.sock"},
      {"linux", {{"APPDATA", "/a"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x/herdr/herdr.sock"},
      {"darwin", {{"XDG_CONFIG_HOME", " "}, {"HOME", "/h"}}, "/h/.config/herdr/herdr.sock"},
  };
  for (const Socket& s : sockets) {
    auto get = [&](std::string_view name) {
      auto it = s.env.find(std::string(name));
      return it == s.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(detail::defaultHerdrSocketFor(s.os, get), s.want);
  }
}

}  // namespace
}  // namespace corvanta::backendlaunch
