// The background style against a real tmux server on a private socket.
#include "server/internal/ptyorch/terminal_bg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/text/text.h"
#include "server/internal/tmuxcli/failure.h"
#include "testing/tmuxserver.h"

namespace corvanta::ptyorch::detail {
namespace {

// The hub's side, over one control client and one attach PTY record.
class FakeHost : public terminalBgHost {
 public:
  base::Error withControlContext(const base::Context& ctx, const std::string&,
                                 const std::function<base::Error(tmuxcontrol::Session&)>& step) override {
    if (base::Error err = ctx.Err()) return err;
    const std::string want = tmuxcli::ExpectedServerGeneration(ctx);
    if (!want.empty() && want != control->ServerGeneration()) return tmuxcli::ErrTmuxServerGenerationMismatch;
    return step(*control);
  }
  base::Result<ControlLease> AcquireControl(const base::Context&, const std::string&) override {
    return ControlLease{control, [this] { ++releases; }};
  }
  std::shared_ptr<ptysession::Session> activePty(const std::string&) override { return pty; }
  bool sourceGenerationMatchesControlAndSession(const std::string& generation, const tmuxcontrol::Session* c,
                                                const ptysession::Session* p) override {
    return c && p && c->ServerGeneration() == p->BackendGeneration() && generation == c->ServerGeneration();
  }
  bool shuttingDown() override { return false; }
  base::Context backgroundContext() override { return base::Background(); }

  std::shared_ptr<tmuxcontrol::Session> control;
  std::shared_ptr<ptysession::Session> pty;
  std::atomic<int> releases{0};
};

class TerminalBg : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Start("fixture");
    run({"new-window", "-d", "-t", "fixture:"});
    generation = out({"display-message", "-p", "#{pid}:#{start_time}"});
    sid = out({"display-message", "-p", "-t", "fixture", "#{session_id}"});
    tmuxcontrol::StartOptions o;
    o.SessionID = sid;
    o.TmuxPath = testing::TmuxServer::Binary();
    o.SocketPath = server.socket();
    o.ServerGeneration = generation;
    o.ReadPollInterval = 5 * base::Millisecond;
    o.LogCommand = [this](std::string_view, std::string_view command, std::string_view) {
      if (command.starts_with("set-option")) ++setOptions;
    };
    auto started = tmuxcontrol::StartSession(o);
    ASSERT_TRUE(started.ok()) << started.error().Message();
    host.control = *started;
    relist();
    host.pty = ptysession::Session::NewSession(sid, nullptr);
    host.pty->SetBackendGeneration(generation);
  }
  void TearDown() override {
    if (host.control) host.control->Close();
  }

  void run(const std::vector<std::string>& args) {
    auto r = server.Run(args);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  std::string out(const std::vector<std::string>& args) {
    return std::string(base::text::TrimSpace(server.Run(args).output));
  }
  // What the refresh loops do after a window notice.
  void relist() { ASSERT_TRUE(host.control->ListWindows(base::Background()).ok()); }
  std::vector<std::string> windowIDs() {
    std::vector<std::string> ids;
    for (const auto& w : host.control->SnapshotWindows()) ids.push_back(w.ID);
    return ids;
  }
  // "window-style value|window-active-style value" of one window; "|" when unset.
  std::string styleOf(const std::string& window) {
    return out({"show-options", "-wv", "-t", window, "window-style"}) + "|" +
           out({"show-options", "-wv", "-t", window, "window-active-style"});
  }
  // A host for top-up tasks that the fixture outlives.
  std::shared_ptr<terminalBgHost> shared() { return std::shared_ptr<terminalBgHost>(&host, [](terminalBgHost*) {}); }
  base::Context genCtx(const std::string& g) { return tmuxcli::WithExpectedServerGeneration(base::Background(), g); }

  testing::TmuxServer server;
  std::string generation, sid;
  FakeHost host;
  terminalBackground bg;
  std::atomic<int> setOptions{0};
};

TEST_F(TerminalBg, SetRestyleAndClear) {
  const auto ctx = genCtx(generation);
  ASSERT_EQ(windowIDs().size(), 2u);

  ASSERT_FALSE(bg.SetTerminalStyle(host, ctx, sid, "", "FFFFFF"));
  for (const auto& w : windowIDs()) EXPECT_EQ(styleOf(w), "fg=#24292f,bg=#ffffff|fg=#24292f,bg=#ffffff") << w;
  EXPECT_EQ(setOptions, 4);

  // The same style again touches no window.
  ASSERT_FALSE(bg.SetTerminalStyle(host, ctx, sid, "", "#ffffff"));
  EXPECT_EQ(setOptions, 4);

  // Another style restyles every window; a dark background gets the light text.
  ASSERT_FALSE(bg.SetTerminalStyle(host, ctx, sid, "", " #1E1E1E "));
  for (const auto& w : windowIDs()) EXPECT_EQ(styleOf(w), "fg=#d1d5da,bg=#1e1e1e|fg=#d1d5da,bg=#1e1e1e") << w;
  EXPECT_EQ(setOptions, 8);

  // Invalid colours are ignored without an error.
  EXPECT_FALSE(bg.SetTerminalStyle(host, ctx, sid, "red", "#000000"));
  EXPECT_FALSE(bg.SetTerminalStyle(host, ctx, sid, "", "#12345"));
  EXPECT_EQ(setOptions, 8);

  ASSERT_FALSE(bg.ClearTerminalBackground(host, ctx, sid));
  for (const auto& w : windowIDs()) EXPECT_EQ(styleOf(w), "|") << w;
  EXPECT_EQ(setOptions, 12);
  // Nothing remembered: no tmux command.
  ASSERT_FALSE(bg.ClearTerminalBackground(host, ctx, sid));
  EXPECT_EQ(setOptions, 12);
  EXPECT_EQ(host.releases, 5);  // every source lease went back
  EXPECT_TRUE(bg.terminalBgSched.slots.empty());
}

TEST_F(TerminalBg, RequestsOfAnotherGenerationAreRefused) {
  ASSERT_FALSE(bg.SetTerminalStyle(host, genCtx(generation), sid, "", "#ffffff"));
  const int before = setOptions;
  // No attach PTY of that generation.
  EXPECT_TRUE(base::Is(bg.SetTerminalStyle(host, genCtx("1:2"), sid, "", "#000000"),
                       tmuxcli::ErrTmuxServerGenerationMismatch));
  // No generation at all while one is recorded.
  EXPECT_TRUE(base::Is(bg.SetTerminalStyle(host, base::Background(), sid, "", "#000000"),
                       tmuxcli::ErrTmuxServerGenerationMismatch));
  EXPECT_TRUE(base::Is(bg.ClearTerminalBackground(host, base::Background(), sid),
                       tmuxcli::ErrTmuxServerGenerationMismatch));
  EXPECT_EQ(setOptions, before);
  EXPECT_EQ(styleOf(windowIDs()[0]), "fg=#24292f,bg=#ffffff|fg=#24292f,bg=#ffffff");
  EXPECT_EQ(bg.terminalBgBySession.at(sid).generation, generation);
}

TEST_F(TerminalBg, NewWindowsAreToppedUpUntilTheServerChanges) {
  ASSERT_FALSE(bg.SetTerminalStyle(host, genCtx(generation), sid, "#000000", "#ffffff"));
  run({"new-window", "-d", "-t", "fixture:"});
  relist();
  bg.scheduleTerminalBgTopUpGeneration(shared(), sid, generation);
  bg.waitTopUpsForTest();
  ASSERT_EQ(windowIDs().size(), 3u);
  for (const auto& w : windowIDs()) EXPECT_EQ(styleOf(w), "fg=#000000,bg=#ffffff|fg=#000000,bg=#ffffff") << w;
  EXPECT_EQ(setOptions, 6);

  // Reconcile saw another server: the style is forgotten and nothing tops up.
  bg.advanceTerminalBgServerGeneration(sid, "99:1");
  run({"new-window", "-d", "-t", "fixture:"});
  relist();
  bg.scheduleTerminalBgTopUpGeneration(shared(), sid, generation);
  bg.scheduleTerminalBgTopUpGeneration(shared(), sid, "99:1");
  bg.waitTopUpsForTest();
  EXPECT_EQ(setOptions, 6);
  EXPECT_FALSE(bg.terminalBgBySession.contains(sid));
}

TEST_F(TerminalBg, ServerChangeStopsARunningApplication) {
  const std::string first = windowIDs()[0];
  bg.terminalBgBeforeWindowLock = [&](const std::string& window) {
    if (window != first) bg.advanceTerminalBgServerGeneration(sid, "99:1");
  };
  EXPECT_TRUE(base::Is(bg.SetTerminalStyle(host, genCtx(generation), sid, "", "#ffffff"),
                       tmuxcli::ErrTmuxServerGenerationMismatch));
  EXPECT_EQ(styleOf(first), "fg=#24292f,bg=#ffffff|fg=#24292f,bg=#ffffff");
  EXPECT_EQ(styleOf(windowIDs()[1]), "|");
}

TEST_F(TerminalBg, ClearInterruptsARunningApplicationThenUnsetsEverything) {
  const std::string first = windowIDs()[0];
  std::thread clearer;
  base::Error clear_err;
  bg.terminalBgBeforeWindowLock = [&](const std::string& window) {
    if (window == first) return;
    auto slot = bg.terminalBgSlot(sid);
    const uint64_t seen = slot->generation.load();
    clearer = std::thread([&] { clear_err = bg.ClearTerminalBackground(host, genCtx(generation), sid); });
    // The clear interrupts before it waits for this application.
    while (slot->generation.load() == seen) std::this_thread::yield();
  };
  // Interrupted by a clear of the same generation: quiet.
  EXPECT_FALSE(bg.SetTerminalStyle(host, genCtx(generation), sid, "", "#ffffff"));
  clearer.join();
  EXPECT_FALSE(clear_err);
  for (const auto& w : windowIDs()) EXPECT_EQ(styleOf(w), "|") << w;
  EXPECT_EQ(setOptions, 2 + 4);  // one window styled, both unset
}

TEST_F(TerminalBg, KillForgetsTheStyleOfItsGenerationOnly) {
  ASSERT_FALSE(bg.SetTerminalStyle(host, genCtx(generation), sid, "", "#ffffff"));
  bg.clearTerminalBgGeneration(sid, "99:1");
  EXPECT_TRUE(bg.terminalBgBySession.contains(sid));
  bg.clearTerminalBgGeneration(sid, generation);
  EXPECT_FALSE(bg.terminalBgBySession.contains(sid));
  EXPECT_EQ(bg.terminalBgGeneration.at(sid), generation);
  EXPECT_TRUE(bg.terminalBgSched.slots.empty());
}

}  // namespace
}  // namespace corvanta::ptyorch::detail
