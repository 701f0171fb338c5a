// Terminal targets through the session service, against real tmux.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "server/internal/control/commands.h"
#include "server/internal/ptyorch/terminal_hub_fixture_for_test.h"

namespace corvanta::ptyorch {
namespace {

class TerminalTargetHub : public TerminalHubFixture {
 protected:
  std::string Fmt(const std::string& target, const std::string& format) {
    return Tmux({"display-message", "-p", "-t", target, format});
  }
  // The text a pane shows, once it holds `want` (tmux draws asynchronously).
  std::string PaneTextOnceItHas(const std::string& pane, const std::string& want) {
    std::string text;
    for (int i = 0; i < 500; ++i) {
      text = Tmux({"capture-pane", "-p", "-t", pane});
      if (text.find(want) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return text;
  }
  SessionService svc{&hub};
};

TEST_F(TerminalTargetHub, TargetsAreValidatedAndResolved) {
  Tmux({"new-window", "-d", "-t", "main:"});
  Tmux({"new-session", "-d", "-s", "other"});
  ASSERT_TRUE(hub.ReconcileTmuxState(base::Background()).ok());
  const std::string w1 = Fmt("main", "#{window_id}"), p1 = Fmt("main", "#{pane_id}");
  const std::string w2 = Fmt("main:1", "#{window_id}"), p2 = Fmt("main:1", "#{pane_id}");
  const std::string foreign = Fmt("other", "#{pane_id}");

  EXPECT_FALSE(svc.ValidateTerminalTarget(ctx, sid, w2, p2));  // inactive is fine
  EXPECT_EQ(svc.ValidateTerminalTarget(ctx, sid, w1, p2), control::ErrTmuxPaneTargetNotOwned);
  EXPECT_TRUE(base::Is(svc.ValidateTerminalTarget(ctx, sid, w1, ""), tmuxcli::ErrTmuxPaneNotFound));
  EXPECT_TRUE(base::Is(svc.ValidateTerminalTarget(ctx, "$404", w1, p1), tmuxcli::ErrTmuxSessionNotFound));

  auto has = svc.HasTerminalTarget(ctx, sid, w2, p2);
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(*has);
  has = svc.HasTerminalTarget(ctx, sid, w1, "%999");
  ASSERT_TRUE(has.ok()) << has.error().Message();
  EXPECT_FALSE(*has);
  EXPECT_EQ(svc.HasTerminalTarget(ctx, sid, w1, foreign).error(), control::ErrTmuxPaneTargetNotOwned);

  auto active = svc.ResolveActiveTerminalTarget(ctx, sid);
  ASSERT_TRUE(active.ok()) << active.error().Message();
  EXPECT_EQ(active->WindowID, w1);
  EXPECT_EQ(active->PaneID, p1);

  // Another server's lease is refused by the control client.
  EXPECT_TRUE(base::Is(svc.ValidateTerminalTarget(tmuxcli::WithExpectedServerGeneration(base::Background(), "1:2"),
                                                  sid, w2, p2),
                       tmuxcli::ErrTmuxServerGenerationMismatch));
}

TEST_F(TerminalTargetHub, SelectFocusAndTypeIntoATarget) {
  Tmux({"new-window", "-d", "-t", "main:", "cat -v"});
  ASSERT_TRUE(hub.ReconcileTmuxState(base::Background()).ok());
  const std::string w1 = Fmt("main:0", "#{window_id}"), p1 = Fmt("main:0", "#{pane_id}");
  const std::string w2 = Fmt("main:1", "#{window_id}"), p2 = Fmt("main:1", "#{pane_id}");

  auto selected = svc.PrepareTerminalTargetStream(ctx, pty, w1, p1, nullptr, "", "");
  ASSERT_TRUE(selected.ok()) << selected.error().Message();
  auto claim = selected->Claim;
  ASSERT_TRUE(claim);
  EXPECT_EQ(selected->History, pty->History());
  EXPECT_FALSE(svc.CheckActiveTerminalTarget(ctx, sid, w1, p1, claim));
  EXPECT_EQ(svc.CheckActiveTerminalTarget(ctx, sid, w2, p2, claim), control::ErrTmuxPaneTargetNotOwned);

  auto focused = svc.FocusTerminalTarget(ctx, claim, sid, sid, w2, p2);
  ASSERT_TRUE(focused.ok()) << focused.error().Message();
  EXPECT_EQ(*focused, claim);
  EXPECT_EQ(claim->Target(), std::make_pair(w2, p2));
  EXPECT_FALSE(svc.CheckActiveTerminalTarget(ctx, sid, w2, p2, claim));
  EXPECT_EQ(svc.FocusTerminalTarget(ctx, claim, "$404", "$404", w2, p2).error(), ptysession::ErrTargetNotOwned);

  // The pane tracks no mouse: the mouse report never reaches cat.
  ASSERT_FALSE(svc.SendTerminalTargetInput(ctx, claim, sid, p2, "ab\x1b[<0;3;4Mcd\r"));
  const std::string text = PaneTextOnceItHas(p2, "abcd");
  EXPECT_NE(text.find("abcd"), std::string::npos) << text;
  EXPECT_EQ(text.find("[<0"), std::string::npos) << text;

  // A newer selection takes the target over.
  auto again = svc.PrepareTerminalTargetStream(ctx, pty, w1, p1, nullptr, "", "");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(svc.SendTerminalTargetInput(ctx, claim, sid, p2, "x"), ptysession::ErrTargetNotOwned);
}

TEST_F(TerminalTargetHub, FocusMovesTheTerminalToAnotherSession) {
  Tmux({"new-session", "-d", "-s", "other"});
  ASSERT_TRUE(hub.ReconcileTmuxState(base::Background()).ok());
  const std::string other = Fmt("other", "#{session_id}");
  auto selected = svc.PrepareTerminalTargetStream(ctx, pty, Fmt("main", "#{window_id}"), Fmt("main", "#{pane_id}"),
                                                  nullptr, "", "");
  ASSERT_TRUE(selected.ok()) << selected.error().Message();
  const std::string w = Fmt("other", "#{window_id}"), p = Fmt("other", "#{pane_id}");

  auto focused = svc.FocusTerminalTarget(ctx, selected->Claim, sid, other, w, p);
  ASSERT_TRUE(focused.ok()) << focused.error().Message();
  EXPECT_EQ(pty->ID(), other);
  EXPECT_EQ(selected->Claim->SessionID(), other);
  EXPECT_EQ(hub.activePty(other), pty);
  EXPECT_EQ(hub.activePty(sid), nullptr);
  // Besides the session's own control client.
  EXPECT_NE(("\n" + Tmux({"list-clients", "-t", other, "-F", "#{client_pid}"}) + "\n")
                .find("\n" + std::to_string(pty->Attach()->Pid) + "\n"),
            std::string::npos);
  EXPECT_FALSE(svc.CheckActiveTerminalTarget(ctx, other, w, p, selected->Claim));
}

TEST_F(TerminalTargetHub, SelectionSetsAndClearsTheBackground) {
  const std::string w = Fmt("main", "#{window_id}"), p = Fmt("main", "#{pane_id}");
  auto selected = svc.PrepareTerminalTargetStream(ctx, pty, w, p, nullptr, "", "#FFFFFF");
  ASSERT_TRUE(selected.ok()) << selected.error().Message();
  EXPECT_EQ(Tmux({"show-options", "-wv", "-t", w, "window-style"}), "fg=#24292f,bg=#ffffff");

  int resized = 0;
  selected = svc.PrepareTerminalTargetStream(ctx, pty, w, p, [&] {
                                               ++resized;
                                               return base::Error();
                                             },
                                             "", "default");
  ASSERT_TRUE(selected.ok()) << selected.error().Message();
  EXPECT_EQ(resized, 1);
  EXPECT_EQ(Tmux({"show-options", "-wv", "-t", w, "window-style"}), "");
}

TEST_F(TerminalTargetHub, RepaintThatNeverComesTimesOutOnTheHubClock) {
  auto selected = svc.PrepareTerminalTargetStream(ctx, pty, Fmt("main", "#{window_id}"), Fmt("main", "#{pane_id}"),
                                                  nullptr, "", "");
  ASSERT_TRUE(selected.ok()) << selected.error().Message();
  // The client is never asked to redraw.
  pty->Attach()->SignalWindowChange = [] { return base::Error(); };
  std::atomic<bool> done{false};
  base::Result<SessionService::CapturedRepaint> captured = base::New("not run");
  std::thread capture([&] {
    captured = svc.CaptureRepaint(ctx, pty);
    done = true;
  });
  while (!done.load()) {
    clock.Advance(100 * base::Millisecond);
    std::this_thread::yield();
  }
  capture.join();
  ASSERT_FALSE(captured.ok());
  EXPECT_EQ(captured.error().Message(),
            base::Sprintf("ptyorch: CaptureRepaint: session %q redraw not captured within 5s", sid));

  // The caller's own cancellation is reported as it is.
  auto [cancelled, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_TRUE(base::Is(svc.CaptureRepaint(cancelled, pty).error(), base::ErrCanceled));
}

}  // namespace
}  // namespace corvanta::ptyorch
