#include "server/internal/ptyorch/attach_pty.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "server/internal/ptyorch/attach_fixture_for_test.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch {
namespace {

constexpr sessionclient::Size kSize{100, 40};

// The attach client's environment as the kernel holds it.
std::vector<std::string> ProcessEnviron(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> out;
  std::string entry;
  for (char c : ss.str()) {
    if (c == '\0') {
      out.push_back(entry);
      entry.clear();
    } else {
      entry.push_back(c);
    }
  }
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Waits (bounded) for the attach PTY to have finished and its client to be gone.
bool Finished(const AttachPTY& pty, int pid) {
  if (!pty->ExitReceiver().WaitFor(10 * base::Second)) return false;
  // The client is killed after the PTY reports its exit.
  for (int i = 0; i < 1000 && !testing::ProcessGone(pid); ++i) ::usleep(10 * 1000);
  return testing::ProcessGone(pid);
}

TEST(AttachPtySpawn, ArgsFenceTheAttachOnTheGeneration) {
  const struct {
    std::string socket, generation;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", {"-T", "sync", "attach-session", "-t", "$1"}},
      {" /tmp/s ",
       "12:34",
       {"-S", "/tmp/s", "-T", "sync", "if-shell", "-F", "#{&&:#{==:#{pid},12},#{==:#{start_time},34}}",
        "'attach-session' '-t' '$1'", "corvanta-stale-server-generation"}},
      {"", "bogus", {"-T", "sync", "corvanta-stale-server-generation"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tmuxAttachArgsForGeneration("$1", c.socket, c.generation), c.want) << c.generation;
  }
}

TEST(AttachPtySpawn, EffectiveTermAndLang) {
  auto env = [](std::string term, std::string lc_all, std::string lang) {
    return [=](std::string_view name) -> std::string {
      if (name == "TERM") return term;
      if (name == "LC_ALL") return lc_all;
      if (name == "LANG") return lang;
      return "";
    };
  };
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(effectiveTmuxEnvWithGetter(" screen ", " C.UTF-8 ", env("vt100", "x", "y")), Pair("screen", "C.UTF-8"));
  EXPECT_EQ(effectiveTmuxEnvWithGetter("", "", env(" vt100 ", " ", "de_DE.UTF-8")), Pair("vt100", "de_DE.UTF-8"));
  EXPECT_EQ(effectiveTmuxEnvWithGetter("", "", env("", "fr_FR.UTF-8", "de_DE.UTF-8")),
            Pair("xterm-256color", "fr_FR.UTF-8"));
  EXPECT_EQ(effectiveTmuxEnvWithGetter("", "", env("", "", "")), Pair("xterm-256color", "en_US.UTF-8"));
}

TEST(AttachPtySpawn, AttachesMarkedClientAndRefusesStaleGeneration) {
  AttachHubFixture f(5 * base::Minute);
  const std::string sid = f.Prepare("main");
  TmuxPort* port = f.hub.ports.Tmux.get();
  detail::attachStartupGrace = 2 * base::Second;  // long enough for tmux to refuse on a busy machine

  auto stale = spawnTmuxWithRuntimeGeneration(sid, "1:1", kSize, "", "en_US.UTF-8", port, f.runtime, f.clock);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(base::Is(stale.error(), tmuxcli::ErrTmuxServerGenerationMismatch)) << stale.error().Message();

  auto pty = spawnTmuxWithRuntimeGeneration(sid, f.generation, kSize, "", "en_US.UTF-8", port, f.runtime, f.clock);
  ASSERT_TRUE(pty.ok()) << pty.error().Message();
  const int pid = detail::ptyAttachPid(*pty);
  ASSERT_GT(pid, 0);
  EXPECT_EQ((*pty)->BackendGeneration(), f.generation);
  EXPECT_EQ((*pty)->CurrentSize(), kSize);
  EXPECT_NE(f.Tmux({"list-clients", "-t", sid, "-F", "#{client_pid} #{client_width}x#{client_height}"})
                .find(std::to_string(pid) + " 100x40"),
            std::string::npos);

  const std::vector<std::string> env = ProcessEnviron(pid);
  EXPECT_TRUE(Contains(env, "CORVANTA_ATTACH_MARKER=corvanta-attach-v1"));
  EXPECT_TRUE(Contains(env, "CORVANTA_ATTACH_SESSION_ID=" + sid));
  EXPECT_TRUE(Contains(env, "CORVANTA_ATTACH_SERVER_PID=" + std::to_string(::getpid())));
  EXPECT_TRUE(Contains(env, "CORVANTA_ATTACH_BOOT_ID=" + tmuxcli::BootID()));
  EXPECT_TRUE(Contains(env, "CORVANTA_ATTACH_SOCKET=" + f.server.socket()));
  EXPECT_TRUE(Contains(env, "LC_ALL=en_US.UTF-8"));
  (*pty)->Finish();
  EXPECT_TRUE(Finished(*pty, pid));
}

TEST(AttachPtyRetention, ZeroRetentionFinishesAtOnce) {
  AttachHubFixture f(base::Duration(0));
  const std::string sid = f.Prepare("main");
  auto pty = f.hub.AcquireTerminalPty(base::Background(), sid, "phone", kSize);
  ASSERT_TRUE(pty.ok()) << pty.error().Message();
  f.hub.ReleaseTerminalPty(*pty, false);
  EXPECT_TRUE((*pty)->Exited());
  EXPECT_EQ(f.hub.activePty(sid), nullptr);
}

TEST(AttachPtyRetention, SameDeviceReusesUntilRetentionEnds) {
  AttachHubFixture f(5 * base::Minute);
  const std::string sid = f.Prepare("main");
  auto first = f.hub.AcquireTerminalPty(base::Background(), sid, "phone", kSize);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const AttachPTY pty = *first;

  // The stream's size lease detaches its client, which starts the idle timer.
  auto lease = pty->AttachClientWithSizeLock(kSize.Cols, kSize.Rows, false);
  pty->DetachClient(lease.ClientID);
  f.hub.ReleaseTerminalPty(pty, false);
  EXPECT_FALSE(pty->Exited());

  // Another device, and a stream without a device, get clients of their own.
  auto other = f.hub.AcquireTerminalPty(base::Background(), sid, "tablet", kSize);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, pty);
  auto anonymous = f.hub.AcquireTerminalPty(base::Background(), sid, "", kSize);
  ASSERT_TRUE(anonymous.ok());
  f.hub.ReleaseTerminalPty(*anonymous, false);
  EXPECT_TRUE((*anonymous)->Exited()) << "an empty device id is never retained";

  f.clock.Advance(4 * base::Minute);
  auto again = f.hub.AcquireTerminalPty(base::Background(), sid, "phone", kSize);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, pty);
  f.clock.Advance(2 * base::Minute);  // the reuse stopped the idle timer
  EXPECT_FALSE(pty->Exited());

  lease = pty->AttachClientWithSizeLock(kSize.Cols, kSize.Rows, false);
  pty->DetachClient(lease.ClientID);
  f.hub.ReleaseTerminalPty(pty, false);
  const int pid = detail::ptyAttachPid(pty);
  f.clock.Advance(5 * base::Minute);
  ASSERT_TRUE(Finished(pty, pid));

  auto fresh = f.hub.AcquireTerminalPty(base::Background(), sid, "phone", kSize);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(*fresh, pty);
  EXPECT_NE(detail::ptyAttachPid(*fresh), pid);
}

TEST(AttachPtyRetention, SecondStreamOfDeviceIsFinishedFirst) {
  AttachHubFixture f(5 * base::Minute);
  const std::string sid = f.Prepare("main");
  auto a = f.hub.AcquireTerminalPty(base::Background(), sid, "phone", kSize);
  auto b = f.hub.AcquireTerminalPty(base::Background(), sid, "phone", kSize);
  ASSERT_TRUE(a.ok() && b.ok());
  f.hub.ReleaseTerminalPty(*a, false);
  EXPECT_TRUE((*a)->Exited()) << "the device still shows the session through the other stream";
  f.hub.ReleaseTerminalPty(*b, false);
  EXPECT_FALSE((*b)->Exited());
  auto back = f.hub.AcquireTerminalPty(base::Background(), sid, "phone", kSize);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *b);
}

TEST(AttachPtyRetention, StaleGenerationOrLifecycleRefusesReuse) {
  AttachHubFixture f(5 * base::Minute);
  const std::string sid = f.Prepare("main");
  auto a = f.hub.AcquireTerminalPty(base::Background(), sid, "phone", kSize);
  ASSERT_TRUE(a.ok());
  f.hub.ReleaseTerminalPty(*a, false);
  detail::attachStartupGrace = 2 * base::Second;  // long enough for tmux to refuse on a busy machine

  // A context that expects another server: the retained client is finished
  // and the new attach is refused by tmux.
  auto stale = f.hub.AcquireTerminalPty(tmuxcli::WithExpectedServerGeneration(base::Background(), "1:1"), sid,
                                        "phone", kSize);
  EXPECT_TRUE((*a)->Exited());
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(base::Is(stale.error(), tmuxcli::ErrTmuxServerGenerationMismatch)) << stale.error().Message();

  auto missing = f.hub.AcquireTerminalPty(base::Background(), "$99", "phone", kSize);
  EXPECT_TRUE(base::Is(missing.error(), tmuxcli::ErrTmuxSessionNotFound));

  auto b = f.hub.AcquireTerminalPty(base::Background(), sid, "phone", kSize);
  ASSERT_TRUE(b.ok());
  auto finish = lifecycle::Lifecycle::BeginUpdate(&f.life);
  ASSERT_TRUE(finish.ok());
  auto refused = f.hub.AcquireTerminalPty(base::Background(), sid, "phone", kSize);
  EXPECT_TRUE(base::Is(refused.error(), lifecycle::ErrShuttingDown));
  f.life.BeginShutdown();
  f.hub.ReleaseTerminalPty(*b, false);
  EXPECT_TRUE((*b)->Exited()) << "nothing is retained while shutting down";
}


TEST(AttachPtyStaleClients, SweepSparesThisRunsClients) {
  AttachHubFixture f(5 * base::Minute);
  const std::string sid = f.Prepare("main");
  auto pty = f.hub.AcquireTerminalPty(base::Background(), sid, "phone", kSize);
  ASSERT_TRUE(pty.ok()) << pty.error().Message();
  const std::set<int> own = f.hub.currentTmuxChildPIDs();
  EXPECT_TRUE(own.contains(detail::ptyAttachPid(*pty)));
  EXPECT_EQ(own.size(), 2u) << "the attach client and the session's control client";

  f.hub.SweepStaleTmuxClients(base::Background());
  const std::string listed = f.Tmux({"list-clients", "-F", "#{client_pid}"});
  for (int p : own) EXPECT_NE(listed.find(std::to_string(p)), std::string::npos) << p;
}

}  // namespace
}  // namespace corvanta::ptyorch
