#include <gtest/gtest.h>

#include <thread>

#include "server/internal/ptyorch/attach_fixture_for_test.h"
#include "server/internal/control/commands.h"
#include "server/internal/ptyproc/spawn.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch {
namespace {

namespace wsp = windowsizepolicy;
using sessionclient::Size;

// A tmux client on the computer itself: attached in a PTY of its own whose
// output is drained, as a terminal window would.
class DesktopClient {
 public:
  DesktopClient(const AttachHubFixture& f, const std::string& session, Size size) {
    ptyproc::SpawnOptions o;
    o.path = testing::TmuxServer::Binary();
    o.argv = {"tmux", "-S", f.server.socket(), "attach-session", "-t", session};
    o.env = base::process::Env(f.runtime.Environ());
    o.env.Set("TERM", "xterm-256color");
    o.cols = size.Cols;
    o.rows = size.Rows;
    auto spawned = ptyproc::Spawn(o);
    EXPECT_TRUE(spawned.ok()) << spawned.error().Message();
    master_ = spawned->master;
    process_.emplace(std::move(spawned->process));
    drain_ = std::thread([m = master_] {
      char buf[4096];
      for (;;) {
        auto n = m->Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) return;
      }
    });
  }
  ~DesktopClient() {
    (void)process_->SendSignal(SIGKILL);
    (void)process_->Wait(base::Background());
    (void)master_->Close();
    drain_.join();
  }
  int pid() const { return process_->pid(); }

 private:
  std::shared_ptr<ptyproc::File> master_;
  std::optional<base::process::Process> process_;
  std::thread drain_;
};

// Waits (bounded) until tmux lists a client with `pid`.
bool WaitForClient(const AttachHubFixture& f, int pid) {
  for (int i = 0; i < 500; ++i) {
    if (f.server.Run({"list-clients", "-F", "#{client_pid}"}).output.find(std::to_string(pid)) != std::string::npos) {
      return true;
    }
    ::usleep(10 * 1000);
  }
  return false;
}

struct WindowSizing {
  std::string mode, size;
};

WindowSizing Window(const AttachHubFixture& f, const std::string& target) {
  return {f.Tmux({"display-message", "-p", "-t", target, "#{window-size}"}),
          f.Tmux({"display-message", "-p", "-t", target, "#{window_width}x#{window_height}"})};
}

// tmux reports no height for control clients: their width stands for the size.
std::string ControlClientWidth(const AttachHubFixture& f, const std::string& sid) {
  std::string out = f.Tmux({"list-clients", "-t", sid, "-F", "#{client_control_mode} #{client_width}"});
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    if (line.rfind("1 ", 0) == 0) return line.substr(2);
    start = end + 1;
  }
  return "";
}

TEST(WindowSizePolicy, SizeLockLocksOnlyTheCurrentWindow) {
  AttachHubFixture f(5 * base::Minute);
  f.Tmux({"new-window", "-t", "main"});  // window 1 becomes current
  const std::string sid = f.Prepare("main");
  SessionService service(&f.hub);
  const base::Context ctx = tmuxcli::WithExpectedServerGeneration(base::Background(), f.generation);
  auto pty = f.hub.AcquireTerminalPty(ctx, sid, "phone", {100, 40});
  ASSERT_TRUE(pty.ok()) << pty.error().Message();

  service.WindowSizeAfterAttach(*pty, sid, f.generation, {100, 40}, true);
  const WindowSizing current = Window(f, sid + ":1"), other = Window(f, sid + ":0");
  EXPECT_EQ(current.mode, "manual");
  EXPECT_EQ(current.size, "100x39") << "the status line is taken off";
  EXPECT_EQ(other.mode, "latest");
  EXPECT_EQ(ControlClientWidth(f, sid), "100");

  // Unlocking with no other lock returns the window to latest sizing.
  service.WindowSizeAfterUnlock(*pty, sid, f.generation, {100, 40}, true);
  EXPECT_EQ(Window(f, sid + ":1").mode, "latest");
}

TEST(WindowSizePolicy, LastPhoneLeavingHandsTheSessionToTheDesktop) {
  AttachHubFixture f(5 * base::Minute);
  f.Tmux({"new-window", "-t", "main"});
  const std::string sid = f.Prepare("main");
  DesktopClient desktop(f, "main", {120, 50});
  ASSERT_TRUE(WaitForClient(f, desktop.pid()));
  SessionService service(&f.hub);

  const base::Context ctx = tmuxcli::WithExpectedServerGeneration(base::Background(), f.generation);
  auto acquired = f.hub.AcquireTerminalPty(ctx, sid, "phone", {100, 40});
  ASSERT_TRUE(acquired.ok()) << acquired.error().Message();
  const AttachPTY pty = *acquired;
  service.WindowSizeAfterAttach(pty, sid, f.generation, {100, 40}, true);
  ASSERT_EQ(Window(f, sid + ":1").mode, "manual");

  wsp::DetachState detach;
  detach.CleanupID = 1;
  detach.DetachedClientSizeLocked = true;
  detach.BackendGeneration = f.generation;
  detach = service.LeaseDetachState(pty, sid, detach);
  EXPECT_EQ(detach.RemainingClients, 0);
  base::Error err = service.WindowSizeAfterDetach(pty, sid, detach);
  ASSERT_FALSE(err) << err.Message();

  for (const std::string window : {":0", ":1"}) {
    EXPECT_EQ(Window(f, sid + window).mode, "latest") << window;
  }
  EXPECT_EQ(Window(f, sid + ":1").size, "120x49") << "the desktop client is the latest again";
  EXPECT_EQ(ControlClientWidth(f, sid), "120");
  EXPECT_EQ(pty->CurrentSize(), (Size{120, 50})) << "the attach PTY takes the desktop's size";
  f.hub.ReleaseTerminalPty(pty, false);
  EXPECT_FALSE(pty->Exited());
  EXPECT_FALSE(f.hub.registry->windowSizeCleanups.contains(sid)) << "the clean-up finished";
}


TEST(WindowSizePolicy, LockedSessionKeepsTheLockAcrossWindowSwitches) {
  AttachHubFixture f(5 * base::Minute);
  f.Tmux({"new-window", "-t", "main"});
  const std::string sid = f.Prepare("main");
  SessionService service(&f.hub);
  auto select = [&](int index) {
    return [sid, index](const base::Context& ctx, tmuxcontrol::Session& s) {
      return control::detail::runAction(ctx, s, "select-window failed",
                                        "select-window -t " + sid + ":" + std::to_string(index));
    };
  };

  // Without an attach PTY nothing takes the policy lock.
  bool switched = false;
  ASSERT_TRUE(f.hub.withSessionWindowSizePolicyLock(base::Background(), sid, [&] {
    switched = !service.switchActiveWindow(base::Background(), sid, true, select(0));
  }));
  EXPECT_TRUE(switched);
  ASSERT_FALSE(service.switchActiveWindow(base::Background(), sid, true, select(1)));

  const base::Context ctx = tmuxcli::WithExpectedServerGeneration(base::Background(), f.generation);
  auto pty = f.hub.AcquireTerminalPty(ctx, sid, "phone", {100, 40});
  ASSERT_TRUE(pty.ok()) << pty.error().Message();
  service.WindowSizeAfterAttach(*pty, sid, f.generation, {100, 40}, true);
  ASSERT_EQ(Window(f, sid + ":1").mode, "manual");

  ASSERT_FALSE(service.switchActiveWindow(ctx, sid, true, select(0)));
  EXPECT_EQ(Window(f, sid + ":1").mode, "latest") << "the outgoing window";
  const WindowSizing incoming = Window(f, sid + ":0");
  EXPECT_EQ(incoming.mode, "manual");
  EXPECT_EQ(incoming.size, "100x39");
}


TEST(WindowSizePolicy, DetachOfOneOfTwoPhonesBringsTheOtherForward) {
  AttachHubFixture f(5 * base::Minute);
  const std::string sid = f.Prepare("main");
  SessionService service(&f.hub);
  const base::Context ctx = tmuxcli::WithExpectedServerGeneration(base::Background(), f.generation);
  auto a = f.hub.AcquireTerminalPty(ctx, sid, "phone-a", {100, 40});
  auto b = f.hub.AcquireTerminalPty(ctx, sid, "phone-b", {80, 30});
  ASSERT_TRUE(a.ok() && b.ok());
  service.WindowSizeAfterAttach(*a, sid, f.generation, {100, 40}, false);
  service.WindowSizeAfterAttach(*b, sid, f.generation, {80, 30}, false);  // b reported last

  // tmux's latest client is a when a leaves.
  const std::string clients = f.Tmux({"list-clients", "-F", "#{client_pid} #{client_name}"});
  const std::string a_pid = std::to_string(detail::ptyAttachPid(*a)) + " ";
  const size_t at = clients.find(a_pid);
  ASSERT_NE(at, std::string::npos);
  const std::string a_name = clients.substr(at + a_pid.size(), clients.find('\n', at) - at - a_pid.size());
  f.Tmux({"switch-client", "-c", a_name, "-t", sid});
  ASSERT_EQ(Window(f, sid + ":0").size, "100x39");

  wsp::DetachState detach;
  detach.CleanupID = 1;
  detach.BackendGeneration = f.generation;
  detach = service.LeaseDetachState(*a, sid, detach);
  EXPECT_EQ(detach.RemainingClients, 1);
  EXPECT_FALSE(service.WindowSizeAfterDetach(*a, sid, detach));
  EXPECT_EQ(Window(f, sid + ":0").size, "80x29") << "b's client is the latest now";
}

}  // namespace
}  // namespace corvanta::ptyorch
