#include <gtest/gtest.h>

#include <thread>

#include "server/internal/ptyorch/attach_fixture_for_test.h"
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

}  // namespace
}  // namespace corvanta::ptyorch
