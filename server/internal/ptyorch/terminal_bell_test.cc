#include "server/internal/ptyorch/terminal_bell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "server/internal/transport/queue.h"

namespace corvanta::ptyorch::detail {
namespace {

tmuxcli::Window W(uint32_t index, std::string id, bool active, std::string name) {
  tmuxcli::Window w;
  w.Index = index;
  w.ID = std::move(id);
  w.Active = active;
  w.Panes = 1;
  w.Name = std::move(name);
  return w;
}

tmuxcli::Pane P(uint32_t index, std::string id, std::string window, bool active) {
  tmuxcli::Pane p;
  p.Index = index;
  p.ID = std::move(id);
  p.WindowID = std::move(window);
  p.Active = active;
  p.Title = "title-" + p.ID;
  p.Command = "zsh";
  return p;
}

// A session with two windows (@1 active, holding active pane %1; @2 with
// %2), one watching terminal and a fake clock.
struct BellFixture {
  base::FakeClock clock;
  std::shared_ptr<tmuxcontrol::Session> control =
      tmuxcontrol::Session::newSession("$1", "10:20", &clock, nullptr, nullptr, nullptr);
  std::shared_ptr<ptysession::Session> pty = ptysession::Session::NewSession("$1", nullptr, clock);
  std::shared_ptr<transport::EventQueue> queue = transport::NewEventQueueWithSharedBudget("", nullptr);
  terminalBells bells;
  terminalEventTarget target;

  BellFixture() {
    control->setWindowCache({W(0, "@1", true, "editor"), W(3, "@2", false, "logs")});
    control->setPaneCache({P(0, "%1", "@1", true), P(1, "%2", "@2", true)});
    pty->SetBackendGeneration("10:20");
    pty->SubscribeEvents(queue);
    target = terminalEventTarget{"$1", "main", control.get(), {pty}};
  }

  // The hub's two bell paths over this fixture's terminals.
  void exactBell(const std::string& pane) { bells.publishBell(clock, target, "10:20", pane, "tmux_output", true); }
  void ptyBell() {
    bells.startTerminalBellFallback(clock, "$1", "10:20", [this] {
      bells.publishBell(clock, target, "10:20", "", "pty_active_fallback", false);
    });
  }

  std::vector<transport::Message> drain() {
    std::vector<transport::Message> out;
    while (auto lease = queue->PullNextLease()) {
      out.push_back(lease->event.Message);
      lease->Release();
    }
    return out;
  }
};

TEST(TerminalBell, ExactBellCarriesPaneAndWindow) {
  BellFixture f;
  f.exactBell("%2");
  auto events = f.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "terminal_bell");
  ASSERT_TRUE(events[0].TerminalBell.has_value());
  const auto& b = *events[0].TerminalBell;
  EXPECT_EQ(b.SessionSID, "$1");
  EXPECT_EQ(b.SessionName, "main");
  EXPECT_EQ(b.WindowID, "@2");
  EXPECT_EQ(b.WindowIndex, 3u);
  EXPECT_EQ(b.WindowName, "logs");
  EXPECT_EQ(b.PaneID, "%2");
  EXPECT_EQ(b.PaneIndex, 1u);
  EXPECT_EQ(b.PaneTitle, "title-%2");
  EXPECT_EQ(b.PaneCommand, "zsh");
  EXPECT_EQ(b.Source, "tmux_output");
  EXPECT_TRUE(b.Exact);
}

TEST(TerminalBell, UncachedPaneFallsBackToActivePaneInexact) {
  BellFixture f;
  f.exactBell("%99");
  auto events = f.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].TerminalBell->PaneID, "%1");
  EXPECT_EQ(events[0].TerminalBell->Source, "pty_active_fallback");
  EXPECT_FALSE(events[0].TerminalBell->Exact);
}

TEST(TerminalBell, CooldownPerPane) {
  struct Step {
    base::Duration after;  // before this bell
    bool exact;
    std::string pane;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t want;
  } cases[] = {
      {"exact 1s apart", {{base::Duration(), true, "%2"}, {base::Second, true, "%2"}}, 1},
      {"exact 2s apart", {{base::Duration(), true, "%2"}, {2 * base::Second, true, "%2"}}, 2},
      {"inexact then exact", {{base::Duration(), false, "%1"}, {base::Second, true, "%1"}}, 2},
      {"exact then inexact", {{base::Duration(), true, "%1"}, {base::Second, false, "%1"}}, 1},
      {"other pane", {{base::Duration(), true, "%1"}, {base::Duration(), true, "%2"}}, 2},
  };
  for (const auto& c : cases) {
    BellFixture f;
    for (const auto& s : c.steps) {
      f.clock.Advance(s.after);
      f.bells.publishBell(f.clock, f.target, "10:20", s.pane, s.exact ? "tmux_output" : "pty_active_fallback",
                          s.exact);
    }
    EXPECT_EQ(f.drain().size(), c.want) << c.name;
  }
}

TEST(TerminalBell, ExactBellCancelsWaitingPTYBell) {
  BellFixture f;
  f.ptyBell();
  f.clock.Advance(40 * base::Millisecond);
  f.exactBell("%2");
  f.clock.Advance(base::Second);
  auto events = f.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].TerminalBell->PaneID, "%2");
  EXPECT_EQ(events[0].TerminalBell->Source, "tmux_output");
  EXPECT_TRUE(events[0].TerminalBell->Exact);
}

TEST(TerminalBell, PTYBellAloneGoesOutAfterDelayAndDropsRepeats) {
  BellFixture f;
  f.ptyBell();
  f.ptyBell();  // dropped: the first still waits
  f.clock.Advance(79 * base::Millisecond);
  EXPECT_TRUE(f.drain().empty());
  f.clock.Advance(base::Millisecond);
  auto events = f.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].TerminalBell->PaneID, "%1");
  EXPECT_EQ(events[0].TerminalBell->Source, "pty_active_fallback");
  EXPECT_FALSE(events[0].TerminalBell->Exact);
  // The key is free again; the cooldown of the pane then holds the next one back.
  f.ptyBell();
  f.clock.Advance(base::Second);
  EXPECT_TRUE(f.drain().empty());
}

TEST(TerminalBell, FallbackTokensAndKeys) {
  terminalBells b;
  EXPECT_FALSE(b.beginTerminalBellFallback("  ", "1:2").second);
  auto [t1, ok1] = b.beginTerminalBellFallback("$1", "1:2");
  ASSERT_TRUE(ok1);
  EXPECT_EQ(t1, 1u);
  EXPECT_FALSE(b.beginTerminalBellFallback("$1", "1:2").second);
  EXPECT_TRUE(b.beginTerminalBellFallback("$1", "1:3").second);  // another generation
  b.cancelTerminalBellFallback("$1", "1:2");
  auto [t2, ok2] = b.beginTerminalBellFallback("$1", "1:2");
  ASSERT_TRUE(ok2);
  EXPECT_FALSE(b.consumeTerminalBellFallback("$1", "1:2", t1));  // stale token
  EXPECT_TRUE(b.consumeTerminalBellFallback("$1", "1:2", t2));
  EXPECT_FALSE(b.consumeTerminalBellFallback("$1", "1:2", t2));
}

TEST(TerminalBell, PaneWithoutIDIsKeyedByIndex) {
  EXPECT_EQ(terminalPaneKey(P(4, "", "@1", true)), "idx-4");
  EXPECT_EQ(terminalPaneKey(P(4, "%7", "@1", true)), "%7");
}

TEST(TerminalBell, FullCooldownTableEvictsItsOldestEntry) {
  base::FakeClock clock;
  terminalBells b;
  for (size_t i = 0; i < kTerminalEventCooldownMaxEntries; ++i) {
    ASSERT_TRUE(b.shouldPublishTerminalBell(clock, "$1", "1:2", "%" + std::to_string(i), true));
    clock.Advance(base::Millisecond);
  }
  EXPECT_EQ(b.bellCooldownSizeForTest(), kTerminalEventCooldownMaxEntries);
  ASSERT_TRUE(b.shouldPublishTerminalBell(clock, "$1", "1:2", "%new", true));
  EXPECT_EQ(b.bellCooldownSizeForTest(), kTerminalEventCooldownMaxEntries);
  // %0 was evicted, so it passes again; the newest entries still cool down.
  EXPECT_TRUE(b.shouldPublishTerminalBell(clock, "$1", "1:2", "%0", true));
  EXPECT_FALSE(b.shouldPublishTerminalBell(clock, "$1", "1:2", "%1023", true));
}

// Turns desktop notifications on for one test.
struct NotificationsOn {
  NotificationsOn() { terminalNotificationsEnabled = true; }
  ~NotificationsOn() { terminalNotificationsEnabled = false; }
};

TEST(TerminalNotification, NothingGoesOutWhileSwitchedOff) {
  BellFixture f;
  EXPECT_FALSE(f.bells.publishNotification(f.clock, f.target, "10:20", "%2", "Build done", "", "osc9", true));
  EXPECT_TRUE(f.drain().empty());
}

TEST(TerminalNotification, RecordsAndCooldownPerText) {
  NotificationsOn on;
  BellFixture f;
  EXPECT_FALSE(f.bells.publishNotification(f.clock, f.target, "10:20", "%2", "  ", "b", "", true));
  ASSERT_TRUE(f.bells.publishNotification(f.clock, f.target, "10:20", "%2", " Build done ", " ok ", "", true));
  EXPECT_FALSE(f.bells.publishNotification(f.clock, f.target, "10:20", "%2", "Build done", " ok ", "osc9", true));
  EXPECT_TRUE(f.bells.publishNotification(f.clock, f.target, "10:20", "%2", "Tests done", " ok ", "osc9", true));
  auto events = f.drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, "terminal_notification");
  const auto& n = *events[0].TerminalNotification;
  EXPECT_EQ(n.Title, "Build done");
  EXPECT_EQ(n.Body, "ok");
  EXPECT_EQ(n.Source, "osc9");
  EXPECT_EQ(n.WindowName, "logs");
  EXPECT_TRUE(n.Exact);
}

TEST(TerminalNotification, FallbacksCountInFlightAndAreBounded) {
  base::FakeClock clock;
  terminalBells b;
  int published = 0;
  for (int i = 0; i < kTerminalNotificationFallbackLimit; ++i) {
    b.startTerminalNotificationFallback(clock, "$1", "1:2", "t" + std::to_string(i), "", "osc9",
                                        [&] { ++published; });
  }
  EXPECT_EQ(b.notificationFallbacksInFlightForTest(), kTerminalNotificationFallbackLimit);
  EXPECT_FALSE(b.beginTerminalNotificationFallback("$1", "1:2", "one more", "", "osc9").second);
  // An exact report cancels one; its task still ends and frees its slot.
  b.cancelTerminalNotificationFallback("$1", "1:2", " t0 ", "", "osc9");
  clock.Advance(kTerminalEventFallbackDelay);
  EXPECT_EQ(published, kTerminalNotificationFallbackLimit - 1);
  EXPECT_EQ(b.notificationFallbacksInFlightForTest(), 0);
  EXPECT_TRUE(b.beginTerminalNotificationFallback("$1", "1:2", "one more", "", "osc9").second);
}

}  // namespace
}  // namespace corvanta::ptyorch::detail
