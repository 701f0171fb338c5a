#include "server/internal/app/startup_diagnostics.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock/clock.h"
#include "server/internal/app/log_watch_for_test.h"
#include "testing/tempdir.h"

namespace corvanta::app {
namespace {

TEST(StartupDoctorArgs, LanguageAlwaysAndTheSettingsFileWhenNamed) {
  using V = std::vector<std::string>;
  EXPECT_EQ(startupDoctorArgs("  ", "en"), (V{"doctor", "--json", "--ui-lang", "en"}));
  EXPECT_EQ(startupDoctorArgs(" /x/config.toml", "zh-Hans"),
            (V{"doctor", "--json", "--ui-lang", "zh-Hans", "--config", " /x/config.toml"}));
}

// A stand-in for the server's own executable: it notes its arguments, tells
// the test through a FIFO that it runs, and then runs `body`; `setup` runs
// before it tells (traps belong there). "@EVENTS@" names the FIFO.
struct doctorFixture {
  explicit doctorFixture(const std::string& body, const std::string& setup = "") {
    fifo = dir.Join("events");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Read and write: the test's own writer end keeps reads from seeing an end.
    events = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    exe = dir.Join("corvanta-server");
    std::ofstream f(exe);
    f << "#!/bin/sh\n"
      << "echo \"$@\" > '" << dir.Join("args") << "'\n"
      << replaceEvents(setup) << "\n"
      << "echo started > '" << fifo << "'\n"
      << replaceEvents(body) << "\n";
    f.close();
    ::chmod(exe.c_str(), 0755);
    cfg.ConfigPath = dir.Join("config.toml");
    cfg.ProcessGetenv = [](std::string_view name) { return name == "CORVANTA_CLI_LANG" ? "zh" : ""; };
  }
  std::string replaceEvents(std::string text) const {
    for (size_t at; (at = text.find("@EVENTS@")) != std::string::npos;) text.replace(at, 8, fifo);
    return text;
  }
  ~doctorFixture() {
    cancel();
    if (task.joinable()) task.join();
    ::close(events);
  }
  void start() {
    doctor = newStartupDoctorAt(exe, cfg, clock);
    task = std::thread([this] { doctor.runOnce(ctx); });
    clock.BlockUntil(1);  // the start delay
  }
  // The next line the child wrote to the FIFO; "" after 20 s without one.
  std::string event() {
    std::string line;
    for (;;) {
      pollfd p{events, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return "";
      char c;
      if (::read(events, &c, 1) != 1) return "";
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
  std::string args() {
    std::ifstream f(dir.Join("args"));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  testing::TempDir dir;
  std::string fifo, exe;
  int events = -1;
  RuntimeConfig cfg;
  base::FakeClock clock;
  std::pair<base::Context, base::CancelFunc> scope = base::WithCancel(base::WithClock(base::Background(), clock));
  base::Context& ctx = scope.first;
  base::CancelFunc& cancel = scope.second;
  startupDoctor doctor;
  std::thread task;
};

TEST(StartupDoctor, ExitStatusOneIsSuccessAndOthersAreFailures) {
  struct Case {
    int status;
    const char* level;
    const char* msg;
  };
  for (const Case& tc : {Case{1, "info", "startup diagnostics finished"},
                         Case{0, "info", "startup diagnostics finished"},
                         Case{2, "warn", "startup diagnostics failed: exit status 2"}}) {
    SCOPED_TRACE(tc.status);
    doctorFixture f("exit " + std::to_string(tc.status));
    logWatch log;
    f.start();
    f.clock.Advance(kStartupDoctorDelay);
    EXPECT_EQ(f.event(), "started");
    EXPECT_TRUE(log.saw(tc.level, "DOCTOR", tc.msg));
    f.task.join();
    EXPECT_EQ(f.args(), "doctor --json --ui-lang zh-Hans --config " + f.cfg.ConfigPath + "\n");
  }
}

TEST(StartupDoctor, AHangingChildIsInterruptedAtTheLimitAndKilledAfterTheGrace) {
  // It notes the interrupt and carries on.
  doctorFixture f("while :; do sleep 0.05; done", "trap \"echo TERM > '@EVENTS@'\" TERM");
  logWatch log;
  f.start();
  f.clock.Advance(kStartupDoctorDelay);
  ASSERT_EQ(f.event(), "started");
  f.clock.Advance(kStartupDoctorTimeout);
  ASSERT_EQ(f.event(), "TERM");
  f.clock.BlockUntil(1);  // the grace before the kill
  f.clock.Advance(kStartupDoctorGrace);
  EXPECT_TRUE(log.saw("warn", "DOCTOR", "startup diagnostics did not finish within 2m0s"));
  f.task.join();
}

TEST(StartupDoctor, AShutdownStopsTheRunOrPreventsIt) {
  {
    // During the run: the child is interrupted and the stop is logged.
    doctorFixture f("while :; do sleep 0.05; done", "trap 'exit 0' TERM");
    logWatch log;
    f.start();
    f.clock.Advance(kStartupDoctorDelay);
    ASSERT_EQ(f.event(), "started");
    f.cancel();
    EXPECT_TRUE(log.saw("info", "DOCTOR", "startup diagnostics stopped: the server is shutting down"));
    f.task.join();
  }
  {
    // Within the first 30 s: no child and no line.
    doctorFixture f("exit 0");
    applog::Subscription sub = applog::Subscribe(0);
    f.start();
    f.clock.Advance(kStartupDoctorDelay - base::Second);
    f.cancel();
    f.task.join();
    f.clock.Advance(base::Second);
    EXPECT_EQ(f.args(), "");
    while (auto e = sub.entries.TryRecv()) EXPECT_NE(e->Category, "DOCTOR") << e->Msg;
    sub.cancel();
  }
}

}  // namespace
}  // namespace corvanta::app
