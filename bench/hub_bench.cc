// The tmux hub against a private tmux server with many sessions: the time
// from bootstrap to the first complete topology, and the time to republish
// after a window is added and after one is renamed, each with the number of
// tmux commands (one-shot and control-mode) the change made the hub run.
//
//   hub_bench [sessions] [windows per session]   (default 50 and 4)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/process/process.h"
#include "server/internal/lifecycle/lifecycle.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/ptyorch/hub_control.h"
#include "server/internal/transport/subscribers.h"
#include "testing/tmuxserver.h"

namespace {

using namespace corvanta;
using Clock = std::chrono::steady_clock;

std::atomic<int> oneShotCommands{0};
std::atomic<int> controlCommands{0};

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

tmuxcli::CommandResult countingRunner(const base::Context& ctx, const std::string& exe,
                                      const std::vector<std::string>& args) {
  ++oneShotCommands;
  base::process::Options options;
  options.argv.push_back(exe);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = base::process::Env::Current();
  options.out = base::process::Stdio::Pipe();
  options.err = base::process::Stdio::Stdout();
  base::process::Captured got = base::process::Capture(ctx, std::move(options), base::Duration(), 1 << 20);
  return tmuxcli::CommandResult{std::move(got.out), got.error};
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Waits until `done` holds, waking on every topology publication.
template <class F>
bool waitTopology(ptyorch::Hub& hub, F done, base::Duration bound = 120 * base::Second) {
  const base::Time deadline = base::RealClock().Now().Add(bound);
  for (;;) {
    auto [count, changed] = hub.ObserveTopology();
    (void)count;
    if (done()) return true;
    if (!changed.WaitUntil(deadline)) return done();
  }
}

// Waits until no tmux command ran for `quiet`, so a change's trailing work is counted.
void settle(std::chrono::milliseconds quiet) {
  int last = -1;
  for (;;) {
    const int now = oneShotCommands.load() + controlCommands.load();
    if (now == last) return;
    last = now;
    std::this_thread::sleep_for(quiet);
  }
}

struct Counts {
  int oneShot, control;
};
Counts snapshot() { return {oneShotCommands.load(), controlCommands.load()}; }

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 50;
  const int windows = argc > 2 ? std::atoi(argv[2]) : 4;

  corvanta::testing::TmuxServer server;
  server.Start("s0");
  // Light panes: the bench measures the hub, not shell start-up.
  server.Run({"set-option", "-g", "default-shell", "/bin/sh"});
  server.Run({"set-option", "-g", "default-command", "exec cat"});
  std::vector<std::string> setup;
  for (int i = 0; i < sessions; ++i) {
    const std::string name = "s" + std::to_string(i);
    if (i > 0) setup.insert(setup.end(), {"new-session", "-d", "-s", name, ";"});
    for (int w = 1; w < windows; ++w) setup.insert(setup.end(), {"new-window", "-d", "-t", name + ":", ";"});
  }
  if (!setup.empty()) setup.pop_back();
  if (server.Run(setup).status != 0) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }

  ptyorch::TmuxRuntime runtime;
  runtime.ResolveBinary = [] { return base::Result<std::string>(corvanta::testing::TmuxServer::Binary()); };
  runtime.ExecRunner = countingRunner;
  runtime.SocketPath = server.socket();
  ptyorch::Ports ports = ptyorch::PortsForRuntimeEnv(runtime, "", "");
  ports.Control = [runtime](const std::string& session_id, const std::string& generation) {
    tmuxcontrol::StartOptions opts = ptyorch::detail::controlStartOptions(runtime, session_id, generation, "", "");
    opts.TmuxPath = corvanta::testing::TmuxServer::Binary();
    opts.LogCommand = [](std::string_view, std::string_view, std::string_view) { ++controlCommands; };
    return tmuxcontrol::StartSession(std::move(opts));
  };

  lifecycle::Lifecycle lifecycle;
  transport::Subscribers events;
  ptyorch::Hub hub;
  ptyorch::Deps deps;
  deps.Ports = ports;
  deps.Lifecycle = &lifecycle;
  deps.AppEvents = &events;
  hub.configure(std::move(deps));

  auto windowCount = [&] {
    size_t n = 0;
    auto [revision, topology] = hub.LoadTopology();
    if (!topology) return n;
    for (const auto& s : topology->Sessions) n += s.Windows.size();
    return n;
  };

  // Bootstrap to the first topology holding every session and window.
  const auto t0 = Clock::now();
  auto done = hub.BootstrapTmuxState(base::Background());
  if (!done.ok()) {
    std::fprintf(stderr, "bootstrap: %s\n", done.error().Message().c_str());
    return 1;
  }
  const size_t all = static_cast<size_t>(sessions) * static_cast<size_t>(windows);
  if (!waitTopology(hub, [&] { return windowCount() == all; })) {
    std::fprintf(stderr, "bootstrap: topology incomplete (%zu of %zu windows)\n", windowCount(), all);
    return 1;
  }
  const auto t1 = Clock::now();
  (void)done->WaitFor(60 * base::Second);
  settle(std::chrono::milliseconds(1500));
  const Counts boot = snapshot();
  std::printf("sessions=%d windows/session=%d\n", sessions, windows);
  std::printf("bootstrap -> first complete topology: %.1f ms (tmux commands: %d one-shot, %d control)\n",
              millis(t1 - t0), boot.oneShot, boot.control);

  // One window added from outside.
  const Counts before_add = snapshot();
  const auto a0 = Clock::now();
  const std::string added = trimmed(server.Run({"new-window", "-d", "-P", "-F", "#{window_id}", "-t", "s0:"}).output);
  if (!waitTopology(hub, [&] { return windowCount() == all + 1; })) {
    std::fprintf(stderr, "add: window %s never published\n", added.c_str());
    return 1;
  }
  const auto a1 = Clock::now();
  settle(std::chrono::milliseconds(1500));
  const Counts after_add = snapshot();
  std::printf("window added -> republished: %.1f ms (tmux commands: %d one-shot, %d control)\n", millis(a1 - a0),
              after_add.oneShot - before_add.oneShot, after_add.control - before_add.control);

  // The same window renamed from outside.
  const Counts before_rename = snapshot();
  const auto r0 = Clock::now();
  server.Run({"rename-window", "-t", added, "renamed-by-bench"});
  auto renamed = [&] {
    auto [revision, topology] = hub.LoadTopology();
    if (!topology) return false;
    for (const auto& s : topology->Sessions) {
      for (const auto& w : s.Windows) {
        if (w.WindowID == added && w.Name == "renamed-by-bench") return true;
      }
    }
    return false;
  };
  if (!waitTopology(hub, renamed)) {
    std::fprintf(stderr, "rename: never published\n");
    return 1;
  }
  const auto r1 = Clock::now();
  settle(std::chrono::milliseconds(1500));
  const Counts after_rename = snapshot();
  std::printf("window renamed -> republished: %.1f ms (tmux commands: %d one-shot, %d control)\n", millis(r1 - r0),
              after_rename.oneShot - before_rename.oneShot, after_rename.control - before_rename.control);

  hub.closeHeadlessControls();
  hub.StopSessionsRefreshLoop();
  return 0;
}
