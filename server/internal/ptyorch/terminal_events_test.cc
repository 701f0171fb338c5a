// Bells and background styles through the hub, against real tmux.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "server/internal/ptyorch/terminal_hub_fixture_for_test.h"

namespace corvanta::ptyorch {
namespace {

class TerminalEventsHub : public TerminalHubFixture {
 protected:
  std::string activePane() { return Tmux({"display-message", "-p", "-t", "main", "#{pane_id}"}); }
};

TEST_F(TerminalEventsHub, BellsReachTheSessionsTerminalsOfTheirGeneration) {
  const std::string pane = activePane();

  hub.publishTerminalBellFromControl(sid, " " + pane + " ", "tmux_output", true, generation);
  auto bells = Drain("terminal_bell");
  ASSERT_EQ(bells.size(), 1u);
  EXPECT_EQ(bells[0].TerminalBell->SessionSID, sid);
  EXPECT_EQ(bells[0].TerminalBell->SessionName, "main");
  EXPECT_EQ(bells[0].TerminalBell->PaneID, pane);
  EXPECT_TRUE(bells[0].TerminalBell->Exact);

  // Reports of another server, or without a generation, reach nobody.
  clock.Advance(3 * base::Second);
  hub.publishTerminalBellFromControl(sid, pane, "tmux_output", true, "1:2");
  hub.publishTerminalBellFromControl(sid, pane, "tmux_output", true, "");
  hub.publishTerminalBellFromControl("$999", pane, "tmux_output", true, generation);
  EXPECT_TRUE(Drain("terminal_bell").empty());

  // The byte-stream report goes out after its wait, for the active pane.
  hub.publishTerminalBellFromPTYGeneration(sid, generation);
  EXPECT_TRUE(Drain("terminal_bell").empty());
  clock.Advance(80 * base::Millisecond);
  bells = Drain("terminal_bell");
  ASSERT_EQ(bells.size(), 1u);
  EXPECT_EQ(bells[0].TerminalBell->PaneID, pane);
  EXPECT_EQ(bells[0].TerminalBell->Source, "pty_active_fallback");
  EXPECT_FALSE(bells[0].TerminalBell->Exact);
}

TEST_F(TerminalEventsHub, NotificationsStaySwitchedOff) {
  hub.publishTerminalNotificationFromControl(sid, activePane(), "Build done", "", "", true, generation);
  hub.publishTerminalNotificationFromPTYGeneration(sid, generation, "Build done", "", "");
  clock.Advance(base::Second);
  EXPECT_TRUE(Drain("terminal_notification").empty());
}

TEST_F(TerminalEventsHub, BackgroundStyleIsAppliedToppedUpAndCleared) {
  SessionService svc(&hub);
  Tmux({"new-window", "-d", "-t", "main:"});
  ASSERT_FALSE(hub.refreshControlStateCacheForSession(ctx, sid));
  const auto styleOf = [&](const std::string& window) {
    return Tmux({"show-options", "-wv", "-t", window, "window-style"}) + "|" +
           Tmux({"show-options", "-wv", "-t", window, "window-active-style"});
  };
  const auto windows = [&] {
    std::vector<std::string> ids;
    std::istringstream lines(Tmux({"list-windows", "-t", "main", "-F", "#{window_id}"}));
    for (std::string id; std::getline(lines, id);) ids.push_back(id);
    return ids;
  };

  ASSERT_FALSE(svc.SetTerminalStyle(ctx, sid, "", "#F6F8FA"));
  for (const auto& w : windows()) EXPECT_EQ(styleOf(w), "fg=#24292f,bg=#f6f8fa|fg=#24292f,bg=#f6f8fa") << w;

  // Another server's request changes nothing.
  EXPECT_TRUE(base::Is(svc.SetTerminalStyle(tmuxcli::WithExpectedServerGeneration(base::Background(), "1:2"), sid,
                                            "", "#000000"),
                       tmuxcli::ErrTmuxServerGenerationMismatch));

  // A window made afterwards is styled by the top-up that its notice schedules.
  Tmux({"new-window", "-d", "-t", "main:"});
  ASSERT_FALSE(hub.refreshControlStateCacheForSession(ctx, sid));
  hub.scheduleTerminalBgTopUpGeneration(sid, generation);
  hub.terminalBg.waitTopUpsForTest();
  ASSERT_EQ(windows().size(), 3u);
  for (const auto& w : windows()) EXPECT_EQ(styleOf(w), "fg=#24292f,bg=#f6f8fa|fg=#24292f,bg=#f6f8fa") << w;

  ASSERT_FALSE(svc.ClearTerminalBackground(ctx, sid));
  for (const auto& w : windows()) EXPECT_EQ(styleOf(w), "|") << w;

  EXPECT_EQ(SessionService().SetTerminalStyle(ctx, sid, "", "#ffffff"), ErrSessionServiceHubNil);
}

}  // namespace
}  // namespace corvanta::ptyorch
