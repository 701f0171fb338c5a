// The control client against a real tmux server on a private socket.
#include <signal.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/sync/chan.h"
#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "base/text/text.h"
#include "gtest/gtest.h"
#include "server/internal/tmuxcli/failure.h"
#include "server/internal/tmuxcontrol/session.h"
#include "testing/tmuxserver.h"

namespace corvanta::tmuxcontrol {
namespace {

class RealTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Start("fixture");
    generation = std::string(base::text::TrimSpace(server.Run({"display-message", "-p", "#{pid}:#{start_time}"}).output));
  }

  std::shared_ptr<Session> Start(const std::string& recorded_generation) {
    StartOptions o;
    o.SessionID = "$0";
    o.TmuxPath = testing::TmuxServer::Binary();
    o.SocketPath = server.socket();
    o.ServerGeneration = recorded_generation;
    o.ReadPollInterval = 5 * base::Millisecond;
    base::Result<std::shared_ptr<Session>> s = StartSession(o);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : nullptr;
  }

  void Run(const std::vector<std::string>& args) {
    testing::TmuxServer::Result r = server.Run(args);
    ASSERT_EQ(r.status, 0) << r.output;
  }

  testing::TmuxServer server;
  std::string generation;
};

// Acts as the orchestrator does: takes refreshes off the client's callback
// and re-lists when the caches are stale, until `done` holds.
bool WaitFor(Session& s, base::Chan<Refresh>& refreshes, const std::function<bool()>& done) {
  // Only a guard against a hang; every pass waits for a delivered refresh.
  base::Timer guard = base::NewTimer(base::RealClock(), 20 * base::Second);
  while (!done()) {
    std::optional<Refresh> r;
    if (base::Select({refreshes.RecvCase(&r), guard.C().RecvCase()}) != 0) return false;
    if (r && r->ControlStateDirty) {
      EXPECT_TRUE(s.ListWindows(base::Background()).ok());
      EXPECT_TRUE(s.ListPanes(base::Background()).ok());
    }
  }
  return true;
}

std::set<std::string> WindowNames(const Session& s) {
  std::set<std::string> names;
  for (const tmuxcli::Window& w : s.SnapshotWindows()) names.insert(w.Name);
  return names;
}

TEST_F(RealTmux, SnapshotsFollowWindowsAndPanes) {
  std::shared_ptr<Session> s = Start(generation);
  ASSERT_TRUE(s);
  base::Chan<Refresh> refreshes(4096);
  s->SetNotify([&](const Refresh& r) { refreshes.TrySend(r); });

  // The subscription protocol: list, subscribe, list again.
  ASSERT_TRUE(s->ListWindows(base::Background()).ok());
  ASSERT_TRUE(s->ListPanes(base::Background()).ok());
  ASSERT_TRUE(s->BeginStateSubscriptionAttempt());
  ASSERT_FALSE(s->SubscribePaneState(base::Background()));
  ASSERT_FALSE(s->SubscribeWindowState(base::Background()));
  ASSERT_FALSE(s->SubscribeSessionState(base::Background()));
  s->MarkStateSubscriptionsReady();
  EXPECT_FALSE(s->BeginStateSubscriptionAttempt());
  base::Result<std::vector<tmuxcli::Window>> windows = s->ListWindows(base::Background());
  ASSERT_TRUE(windows.ok());
  ASSERT_EQ(windows->size(), 1u);
  const std::string first = (*windows)[0].ID;
  ASSERT_TRUE(s->ListPanes(base::Background()).ok());
  ASSERT_TRUE(s->ActivePane());
  EXPECT_TRUE(s->SnapshotAllPanesAndWindows().Consistent);

  Run({"new-window", "-d", "-t", "$0", "-n", "two"});
  ASSERT_TRUE(WaitFor(*s, refreshes, [&] {
    AllPanesAndWindows all = s->SnapshotAllPanesAndWindows();
    return all.Consistent && all.Windows.size() == 2 && all.Panes.size() == 2;
  }));
  const std::optional<tmuxcli::Window> two = [&]() -> std::optional<tmuxcli::Window> {
    for (const tmuxcli::Window& w : s->SnapshotWindows()) {
      if (w.Name == "two") return w;
    }
    return std::nullopt;
  }();
  ASSERT_TRUE(two);

  Run({"rename-window", "-t", two->ID, "three"});
  ASSERT_TRUE(WaitFor(*s, refreshes, [&] { return WindowNames(*s).contains("three"); }));

  Run({"split-window", "-d", "-t", first});
  ASSERT_TRUE(WaitFor(*s, refreshes, [&] {
    return s->SnapshotPanes().size() == 2 && s->SnapshotAllPanesAndWindows().Consistent;
  }));

  std::vector<std::string> doomed;
  for (const tmuxcli::Pane& p : s->SnapshotAllPanesAndWindows().Panes) {
    if (p.WindowID == two->ID) doomed.push_back(p.ID);
  }
  ASSERT_EQ(doomed.size(), 1u);
  Run({"kill-window", "-t", two->ID});
  ASSERT_TRUE(WaitFor(*s, refreshes, [&] { return !s->WindowByID(two->ID); }));
  EXPECT_FALSE(s->PaneByID(doomed[0]));
  EXPECT_EQ(s->SnapshotWindows().size(), 1u);
  EXPECT_TRUE(s->SnapshotAllPanesAndWindows().Consistent);

  const pid_t pid = s->ControlPID();
  s->Close();
  EXPECT_NE(::kill(pid, 0), 0);  // the child is gone once Close returns
}

TEST_F(RealTmux, CommandsConditionalsAndGenerations) {
  std::shared_ptr<Session> s = Start(generation);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->ValidateServerGeneration(base::Background()));

  Reply r = s->runCommand(base::Background(), "display-message -p hello");
  EXPECT_EQ(r.Lines, std::vector<std::string>{"hello"});
  r = s->runCommand(base::Background(), "select-pane -t %99");
  EXPECT_EQ(r.Err.Message(), "can't find pane: %99");
  EXPECT_TRUE(s->Available());

  struct Case {
    std::string condition, then, otherwise;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"1", "display-message -p yes", "display-message -p no", {"yes"}},
      {"0", "display-message -p yes", "display-message -p no", {"no"}},
      {"0", "display-message -p 'it''s'", "", {}},
      {"1", "display-message -p 'a b' ; display-message -p c", "", {"a b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition + " " + c.then);
    Reply got = s->runIfShell(base::Background(), "$0", c.condition, c.then, c.otherwise);
    EXPECT_FALSE(got.Err) << got.Err.Message();
    EXPECT_EQ(got.Lines, c.want);
  }
  // Replies stay in step after the conditionals.
  EXPECT_EQ(s->runCommand(base::Background(), "display-message -p after").Lines,
            std::vector<std::string>{"after"});

  const base::Context fenced = tmuxcli::WithExpectedServerGeneration(base::Background(), "1:2");
  EXPECT_EQ(s->runCommand(fenced, "display-message -p x").Err, tmuxcli::ErrTmuxServerGenerationMismatch);

  // The window style options land on the window.
  ASSERT_FALSE(s->SetWindowStyle(base::Background(), "$0:0", "#24292f", "#ffffff"));
  EXPECT_EQ(s->runCommand(base::Background(), "show-options -wv -t '$0:0' window-active-style").Lines,
            std::vector<std::string>{"fg=#24292f,bg=#ffffff"});
  ASSERT_FALSE(s->UnsetWindowStyleBg(base::Background(), "$0:0"));
  EXPECT_EQ(s->SetWindowStyle(base::Background(), "@404", "#24292f", "#ffffff").Message(),
            "tmux set-option window-style failed: no such window: @404");
  s->Close();

  std::shared_ptr<Session> stale = Start("1:2");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->ValidateServerGeneration(base::Background()), tmuxcli::ErrTmuxServerGenerationMismatch);
  stale->Close();
}

TEST_F(RealTmux, ServerExitClosesTheClient) {
  std::shared_ptr<Session> s = Start(generation);
  ASSERT_TRUE(s);
  Run({"kill-server"});
  // A command that slipped in before the exit may still be answered; the
  // next ones fail once the client has seen the end.
  int answered = 0;
  while (!s->runCommand(base::Background(), "display-message -p x").Err) ASSERT_LT(++answered, 100);
  s->Close();
  EXPECT_FALSE(s->Available());
  EXPECT_TRUE(s->CloseReason());
}

}  // namespace
}  // namespace corvanta::tmuxcontrol
