// Stream attach over the terminal WebSocket, through the router and the
// tmux lease, against a private tmux server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text/text.h"
#include "server/internal/app/app.h"
#include "server/internal/app/app_fixture_for_test.h"
#include "server/internal/app/tmux_terminal.h"
#include "server/internal/ptyorch/hub_testutil.h"
#include "server/internal/wsapi/testfake.h"
#include "testing/tempdir.h"
#include "testing/tmuxserver.h"

namespace corvanta::app {
namespace {

namespace tf = wsapi::testfake;

class StreamOverWire : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Start("main");
    Tmux({"split-window", "-t", "main"});
    sid = Tmux({"display-message", "-p", "-t", "main", "#{session_id}"});
    a.sessionBackendName = "tmux";
    a.tmuxSocket = server.socket();
    a.ports = ptyorch::PortsForRuntimeEnv(ptyorch::TestRuntime(server), "", "");
    a.loadServerFingerprint = [](const std::string&) -> base::Result<std::string> { return std::string("\x01", 1); };
    auto hub = a.ptyHub();
    hub->prepareTimeout = 2 * base::Minute;  // outcomes, not the production bound
    ASSERT_FALSE(hub->ReconcileTmuxState(base::Background()));
    RuntimeConfig cfg;
    cfg.ConfigPath = dir.path() + "/config.toml";
    ASSERT_FALSE(a.initSessionMux(cfg));
    auto snap = waitSnapshot(*a.sessionAgg, [](const sessionmux::Snapshot& s) { return s.Sessions.size() == 1; });
    ASSERT_EQ(snap.Sessions.size(), 1u);
    instance = snap.Sessions[0].identity.BackendInstanceID();
    hs = std::make_unique<tf::Harness>(tf::HarnessOptions{.backend = newTerminalBackend(&a)});
  }
  void TearDown() override {
    hs.reset();
    a.lifecycle.BeginShutdown();
    a.closePtyHub();
    a.closeSessionMux(base::Background());
  }

  std::string Tmux(const std::vector<std::string>& args) const {
    auto r = server.Run(args);
    EXPECT_EQ(r.status, 0) << r.output;
    return std::string(base::text::TrimSpace(r.output));
  }
  // Process ids of the attach (not control-mode) clients, once `want` holds
  // for them (bounded).
  std::set<std::string> AttachClients(const std::function<bool(const std::set<std::string>&)>& want) const {
    std::set<std::string> out;
    for (int i = 0; i < 1000; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      out.clear();
      std::string rest = Tmux({"list-clients", "-F", "#{client_control_mode} #{client_pid}"}) + "\n";
      for (size_t at; (at = rest.find('\n')) != std::string::npos; rest.erase(0, at + 1)) {
        if (rest.starts_with("0 ")) out.insert(rest.substr(2, at - 2));
      }
      if (want(out)) break;
    }
    return out;
  }

  // The next terminal message; state frames in between are skipped.
  static wire::TerminalServerMessage Next(const tf::Client& c) {
    for (;;) {
      auto f = c.Read();
      if (f.has_terminal() || f.ByteSizeLong() == 0) return f.terminal();
    }
  }

  // Reads one stream screen, presents it and expects the switch to complete.
  void Present(const tf::Client& c, uint64_t gen) {
    auto begin = Next(c);
    ASSERT_TRUE(begin.has_screen_begin()) << begin.ShortDebugString();
    EXPECT_TRUE(begin.screen_begin().stream());
    const auto& t = begin.screen_begin().target();
    shown = {t.server_id(), t.backend(), t.backend_instance_id(), t.session_id(), t.window_id(), "", "", t.pane_id()};
    uint64_t last = begin.screen_begin().base_seq();
    for (;;) {
      auto m = Next(c);
      if (m.has_screen_end()) break;
      EXPECT_TRUE(m.output().data().empty()) << "a stream's screen carries no bytes";
      last = m.output().seq();
    }
    c.Send(tf::Presented("t1", gen, shown, last));
    auto done = Next(c);
    EXPECT_TRUE(done.has_switch_complete()) << done.ShortDebugString();
  }

  corvanta::testing::TempDir dir;
  corvanta::testing::TmuxServer server;
  app a;
  std::unique_ptr<tf::Harness> hs;
  std::string sid, instance;
  wsapi::TerminalTargetV3 shown;
};

TEST_F(StreamOverWire, EverySelectAttachesAFreshClientThatDrawsTheScreen) {
  auto c = hs->Dial();
  ASSERT_TRUE(c.ok());
  (void)c->Read();  // flow config
  auto open = tf::Open("t1", 1, sid, instance);
  open.mutable_terminal()->mutable_open()->add_caps(wire::TERMINAL_CAPABILITY_STREAM_ATTACH_V1);
  c->Send(open);
  EXPECT_TRUE(Next(*c).has_opened());
  Present(*c, 1);
  const std::string firstPane = shown.PaneID;
  // Live output starts with tmux drawing the screen for the new client.
  auto drawn = Next(*c);
  ASSERT_TRUE(drawn.has_output()) << drawn.ShortDebugString();
  EXPECT_FALSE(drawn.output().data().empty());
  const auto one = AttachClients([](const std::set<std::string>& s) { return s.size() == 1; });
  ASSERT_EQ(one.size(), 1u);

  // Another pane of the same session: a new client, the old one gone.
  wsapi::TerminalTargetV3 next = shown;
  const std::string panes = Tmux({"list-panes", "-t", "main", "-F", "#{pane_id}"});
  next.PaneID = panes.substr(0, panes.find('\n'));
  if (next.PaneID == firstPane) next.PaneID = panes.substr(panes.find('\n') + 1);
  ASSERT_NE(next.PaneID, firstPane);
  c->Send(tf::Switch("t1", 2, next));
  wire::TerminalServerMessage m;
  do {
    m = Next(*c);  // live output of the first client may still come
  } while (m.has_output());
  EXPECT_TRUE(m.has_switch_accepted()) << m.ShortDebugString();
  Present(*c, 2);
  EXPECT_EQ(shown, next);
  const auto two = AttachClients([&](const std::set<std::string>& s) { return s.size() == 1 && s != one; });
  ASSERT_EQ(two.size(), 1u);
  EXPECT_NE(two, one);
  const std::string clients = Tmux({"list-clients", "-F", "#{client_pid} #{pane_id}"});
  EXPECT_NE(clients.find(*two.begin() + " " + next.PaneID), std::string::npos) << clients;
  c->ws->Close();
}

}  // namespace
}  // namespace corvanta::app
