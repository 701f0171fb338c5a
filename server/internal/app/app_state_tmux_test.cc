// The session glue against a private tmux server and real login shells:
// one session service over both backends, and a phone subscribed to the
// session and topology state over the terminal WebSocket.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>

#include "server/internal/app/aggregated_sessions.h"
#include "server/internal/app/app_fixture_for_test.h"
#include "server/internal/app/app_state.h"
#include "server/internal/app/app_tmux_fixture_for_test.h"
#include "server/internal/app/pty_http_services.h"
#include "server/internal/app/tmux_terminal.h"
#include "server/internal/ptyorch/terminal_bell.h"
#include "server/internal/shellsession/terminal.h"
#include "server/internal/wsapi/testfake.h"
#include "testing/clockdriver.h"
#include "testing/tempdir.h"

namespace corvanta::app {
namespace {

class AppStateTmuxTest : public AppTmuxFixture {
 protected:
  void SetUp() override {
    AppTmuxFixture::SetUp();
    if (HasFatalFailure()) return;
    a->sessionBackends = std::vector<std::string>{"tmux", "shell"};
    a->loadServerFingerprint = [](const std::string&) -> base::Result<std::string> { return std::string("\xfe"); };
    const std::string h = home.path();
    a->shellSvc = shellsession::NewService("xterm-256color", "C.UTF-8",
                                           [h](const std::string& name) -> std::optional<std::string> {
                                             if (name == "SHELL") return "/bin/sh";
                                             if (name == "HOME") return h;
                                             return std::nullopt;
                                           });
    RuntimeConfig cfg;
    cfg.ConfigPath = dir.Join("config.toml");
    ASSERT_FALSE(a->initSessionMux(cfg));
    // The hub's quiet periods and the catalog run on the fake clock; keep it
    // moving while tmux acts on its own time.
    driver.emplace(clock, 50 * base::Millisecond, std::chrono::milliseconds(2));
  }

  void TearDown() override {
    driver.reset();
    if (a) {
      a->closeSessionMux(base::Background());
      // The tmux provider holds the hub: the fixture ends the hub before
      // the app only once nothing else does.
      a->sessionAgg.reset();
      a->sessionCatalog.reset();
      if (a->shellSvc) a->shellSvc->Close();
    }
    AppTmuxFixture::TearDown();
  }

  sessionmux::Snapshot Catalog(const std::function<bool(const sessionmux::Snapshot&)>& ok) {
    return waitSnapshot(*a->sessionAgg, ok);
  }
  static const sessionmux::Session* Find(const sessionmux::Snapshot& s, const std::string& sid) {
    for (const auto& session : s.Sessions) {
      if (session.SID == sid) return &session;
    }
    return nullptr;
  }

  corvanta::testing::TempDir home, dir;
  std::optional<corvanta::testing::ClockDriver> driver;
};

TEST_F(AppStateTmuxTest, TmuxAndShellSessionsThroughOneService) {
  aggregatedHTTPSessions tmux(a.get(), std::make_shared<ptyHTTPServices>(a.get()), "tmux");
  aggregatedHTTPSessions shell(a.get(), std::make_shared<shellHTTPSessionsRef>(a->shellSvc), "shell");
  const base::Context ctx = base::Background();

  auto tmuxID = tmux.CmdCreateSession(ctx, "work", home.path());
  ASSERT_TRUE(tmuxID.ok()) << tmuxID.error().Message();
  EXPECT_TRUE(tmuxID->starts_with("$")) << *tmuxID;
  auto shellID = shell.CmdCreateSession(ctx, "sh", home.path());
  ASSERT_TRUE(shellID.ok()) << shellID.error().Message();

  // Either service lists the sessions of both backends.
  auto listed = tmux.ListSessionDTOs(ctx);
  ASSERT_TRUE(listed.ok());
  std::map<std::string, std::string> backends;
  for (const auto& s : *listed) backends[s.SID] = s.Backend;
  EXPECT_EQ(backends[*tmuxID], "tmux");
  EXPECT_EQ(backends[*shellID], "shell");
  EXPECT_EQ(backends[sid], "tmux");
  EXPECT_EQ(shell.ListSessionDTOs(ctx)->size(), listed->size());

  ASSERT_FALSE(tmux.CmdRenameSession(ctx, *tmuxID, "renamed"));
  ASSERT_FALSE(shell.CmdRenameSession(ctx, *shellID, "sh2"));
  Catalog([&](const sessionmux::Snapshot& s) {
    const auto* t = Find(s, *tmuxID);
    const auto* l = Find(s, *shellID);
    return t && l && t->Name == "renamed" && l->Name == "sh2";
  });

  ASSERT_FALSE(tmux.CmdKillSession(ctx, *tmuxID));
  ASSERT_FALSE(shell.CmdKillSession(ctx, *shellID));
  auto snap = Catalog([&](const sessionmux::Snapshot& s) { return !Find(s, *tmuxID) && !Find(s, *shellID); });
  EXPECT_TRUE(Find(snap, sid));
}

TEST_F(AppStateTmuxTest, SubscribedPhoneSeesOutsideWindowsInTheTopology) {
  using namespace wsapi::testfake;
  ASSERT_TRUE(a->shellSvc->Create(base::Background(), "", "").ok());
  auto shellProvider = std::make_shared<shellsession::TerminalProvider>(a->shellSvc, a->terminalServerID);
  Harness h(HarnessOptions{.backend = wsapi::NewTerminalBackendRouter(a->terminalServerID, {{"shell", shellProvider}},
                                                                      nullptr),
                           .appState = std::make_shared<muxWSAppState>(a.get())});
  auto dialed = h.Dial();
  ASSERT_TRUE(dialed.ok());
  Client c = *dialed;
  (void)c.Read();  // flow config

  // A login-shell terminal, presented.
  const std::string instance = a->shellSvc->BackendInstanceID();
  wire::ClientFrame open = Open("t1", 1, "sh-1", instance);
  open.mutable_terminal()->mutable_open()->set_backend("shell");
  c.Send(open);
  const wsapi::TerminalTargetV3 target{a->terminalServerID, "shell", instance, "sh-1", "", "", "", ""};
  uint64_t finalSeq = 0;
  for (;;) {
    auto m = c.ReadTerminal();
    if (m.has_screen_end()) {
      finalSeq = m.screen_end().final_seq();
      break;
    }
  }
  c.Send(Presented("t1", 1, target, finalSeq));

  // Then the catalogue state of both backends and the tmux topology.
  bool sawSessions = false;
  uint64_t revision = 0;
  while (!sawSessions || revision == 0) {
    auto f = c.Read();
    if (f.has_sessions_state()) {
      EXPECT_EQ(f.sessions_state().sid(), "sh-1");
      sawSessions = f.sessions_state().sessions_size() == 2;
    } else if (f.has_topology_state()) {
      ASSERT_EQ(f.topology_state().sessions_size(), 1) << f.ShortDebugString();
      const auto& ts = f.topology_state().sessions(0);
      EXPECT_EQ(ts.sid(), sid);
      EXPECT_EQ(ts.server_id(), "fe");
      EXPECT_EQ(ts.backend(), "tmux");
      revision = f.topology_state().revision();
    }
  }

  // A window made from outside reaches the phone under a higher revision.
  Tmux({"new-window", "-d", "-t", "main:", "-n", "outside"});
  for (;;) {
    auto f = c.Read();
    if (!f.has_topology_state()) continue;
    EXPECT_GT(f.topology_state().revision(), revision);
    revision = f.topology_state().revision();
    const auto& windows = f.topology_state().sessions(0).windows();
    if (std::any_of(windows.begin(), windows.end(), [](const auto& w) { return w.name() == "outside"; })) break;
  }
}


// The wire target as the terminal API reads it.
wsapi::TerminalTargetV3 fromWire(const wire::TerminalTarget& t) {
  return {t.server_id(), t.backend(), t.backend_instance_id(), t.session_id(),
          t.window_id(), t.space_id(),  t.tab_id(),               t.pane_id()};
}

TEST_F(AppStateTmuxTest, TmuxTerminalGetsItsStateBellsAndNotifications) {
  using namespace wsapi::testfake;
  // Desktop notifications are published only once switched on.
  ptyorch::detail::terminalNotificationsEnabled = true;
  Harness h(HarnessOptions{.backend = newTerminalBackend(a.get()),
                           .appState = std::make_shared<muxWSAppState>(a.get())});
  auto dialed = h.Dial();
  ASSERT_TRUE(dialed.ok());
  Client c = *dialed;
  (void)c.Read();  // flow config

  // The pane's program rings and notifies once told to.
  Tmux({"respawn-pane", "-k", "-t", sid, "sh -c 'read x; printf \"\\a\\033]9;Build done\\007\"; exec cat'"});
  const sessionmux::Snapshot catalog = Catalog([&](const sessionmux::Snapshot& s) { return Find(s, sid); });
  c.Send(Open("t1", 1, sid, Find(catalog, sid)->identity.BackendInstanceID()));
  wsapi::TerminalTargetV3 target;
  uint64_t finalSeq = 0;
  for (;;) {
    auto m = c.ReadTerminal();
    if (HasFailure()) return;
    ASSERT_FALSE(m.has_switch_failed()) << m.ShortDebugString();
    if (m.has_screen_begin()) target = fromWire(m.screen_begin().target());
    if (m.has_screen_end()) {
      finalSeq = m.screen_end().final_seq();
      break;
    }
  }
  c.Send(Presented("t1", 1, target, finalSeq));

  // The pane, window, sessions and topology state of the terminal, keyed
  // by its tmux session.
  std::set<std::string> seen;
  while (seen.size() < 4) {
    auto f = c.Read();
    ASSERT_FALSE(HasFailure()) << "state seen: " << seen.size();
    if (f.has_pane_state()) {
      EXPECT_EQ(f.pane_state().sid(), sid);
      seen.insert("pane");
    } else if (f.has_window_state()) {
      EXPECT_EQ(f.window_state().sid(), sid);
      seen.insert("window");
    } else if (f.has_sessions_state()) {
      seen.insert("sessions");
    } else if (f.has_topology_state()) {
      seen.insert("topology");
    }
  }

  // A bell and a desktop notification raised by the program in the pane.
  Tmux({"send-keys", "-t", target.PaneID, "Enter"});
  bool bell = false, note = false;
  while (!bell || !note) {
    auto f = c.Read();
    ASSERT_FALSE(HasFailure()) << "bell " << bell << " notification " << note;
    if (f.has_terminal_bell()) {
      EXPECT_EQ(f.terminal_bell().session_sid(), sid);
      bell = true;
    } else if (f.has_terminal_notification()) {
      EXPECT_EQ(f.terminal_notification().session_sid(), sid);
      EXPECT_EQ(f.terminal_notification().title(), "Build done");
      note = true;
    }
  }
}

}  // namespace
}  // namespace corvanta::app
