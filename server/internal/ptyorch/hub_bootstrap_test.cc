#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/internal/control/registry.h"
#include "server/internal/ptyorch/hub_testutil.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch {
namespace {

// A tmux port whose listing is scripted; a set gate holds every listing
// until it fires.
class scriptedPort final : public TmuxPort {
 public:
  base::Error ApplyWindowSizeLatest(const base::Context&, std::string_view) override { return {}; }
  base::Result<tmuxcli::CreatedWindow> CreateAgentWindow(const base::Context&, std::string_view, std::string_view,
                                                         std::string_view, std::string_view) override {
    return base::New("unused");
  }
  base::Error CreateSession(const base::Context&, std::string_view, std::string_view,
                            tmuxcli::CreatedSession*) override {
    return base::New("unused");
  }
  base::Result<bool> HasSession(const base::Context&, std::string_view) override { return false; }
  base::Error KillSession(const base::Context&, std::string_view) override { return {}; }
  base::Result<std::vector<tmuxcli::Session>> ListSessions(const base::Context&) override {
    const int n = ++listings;
    if (entered) entered(n);
    if (gate) gate.Wait();
    return sessions;
  }
  base::Error PurgeGlobalSyncFeature(const base::Context&) override { return {}; }
  base::Error RenameSession(const base::Context&, std::string_view, std::string_view) override { return {}; }

  std::vector<tmuxcli::Session> sessions;
  base::Signal gate = nullptr;
  std::function<void(int)> entered;
  std::atomic<int> listings{0};
};

tmuxcli::Session listed(std::string id, std::string generation) {
  tmuxcli::Session s;
  s.ID = std::move(id);
  s.Name = "s" + s.ID;
  s.ServerGeneration = std::move(generation);
  return s;
}

std::string output(const corvanta::testing::TmuxServer& server, const std::vector<std::string>& args) {
  std::string out = server.Run(args).output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(HubBootstrap, NoTmuxServerPublishesAnEmptySnapshot) {
  corvanta::testing::TmuxServer server;  // never started
  TestHub t(server);
  auto done = t.hub.BootstrapTmuxState(base::Background());
  ASSERT_TRUE(done.ok()) << done.error().Message();
  ASSERT_TRUE(done->WaitFor(20 * base::Second));
  auto [version, message] = t.hub.LoadSessions();
  EXPECT_EQ(version, 1u);
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->Sessions.empty());
  auto [list_failure, prepare_failures] = t.hub.TmuxDiscoveryStatus();
  EXPECT_FALSE(list_failure);
  EXPECT_TRUE(prepare_failures.empty());
}

TEST(HubBootstrap, MixedGenerationsFailTheListingAndPrepareNothing) {
  auto port = std::make_shared<scriptedPort>();
  port->sessions = {listed("$1", "10:20"), listed("$2", "11:20")};
  Ports ports;
  ports.Tmux = port;
  ports.Runtime.SocketPath = "/s";
  TestHub t(ports);

  auto done = t.hub.BootstrapTmuxState(base::Background());
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().Message(), "ptyorch: tmux session list contains mixed server generations");
  EXPECT_FALSE(t.hub.LoadSessions().second);
  auto [list_failure, prepare_failures] = t.hub.TmuxDiscoveryStatus();
  ASSERT_TRUE(list_failure);
  EXPECT_EQ(list_failure->Message, "ptyorch: tmux session list contains mixed server generations");
  EXPECT_TRUE(prepare_failures.empty());
  EXPECT_TRUE(base::Is(t.hub.ReconcileTmuxState(base::Background()), ErrMixedServerGenerations));
  EXPECT_FALSE(t.hub.LoadSessions().second);
}

TEST(HubBootstrap, PrepareFailureHidesTheSessionAndIsReported) {
  corvanta::testing::TmuxServer server;
  server.Start("main");
  // A control starter that never yields a client: the session cannot be prepared.
  Ports ports = PortsForRuntimeEnv(TestRuntime(server), "", "");
  ports.Control = [](const std::string&, const std::string&) -> base::Result<control::Control> {
    return base::New("no control here");
  };
  TestHub t(ports);
  ASSERT_TRUE(t.hub.ReconcileTmuxState(base::Background()).ok());
  auto [version, message] = t.hub.LoadSessions();
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->Sessions.empty());
  auto [list_failure, prepare_failures] = t.hub.TmuxDiscoveryStatus();
  EXPECT_FALSE(list_failure);
  ASSERT_EQ(prepare_failures.size(), 1u);
  EXPECT_EQ(prepare_failures[0].SessionID, output(server, {"display-message", "-p", "-t", "main", "#{session_id}"}));
  EXPECT_NE(prepare_failures[0].Message.find("no control here"), std::string::npos) << prepare_failures[0].Message;
}

TEST(HubReconcile, OutsideChangesReachTheTopologyThroughNotifications) {
  corvanta::testing::TmuxServer server;
  server.Start("main");
  ASSERT_EQ(server.Run({"new-session", "-d", "-s", "other"}).status, 0);
  TestHub t(server);
  const std::string main_id = output(server, {"display-message", "-p", "-t", "main", "#{session_id}"});
  const std::string other_id = output(server, {"display-message", "-p", "-t", "other", "#{session_id}"});
  ASSERT_TRUE(t.ReconcileAndCountPrepared(2));
  auto [first_revision, first] = t.hub.LoadTopology();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Sessions.size(), 2u);

  // A window made with plain tmux shows up with a higher revision; no
  // reconcile runs, only the control client's notices.
  const std::string window_id = output(server, {"new-window", "-P", "-F", "#{window_id}", "-t", "main:"});
  ASSERT_FALSE(window_id.empty());
  auto has_window = [&] {
    auto [revision, topology] = t.hub.LoadTopology();
    if (!topology || revision <= first_revision) return false;
    for (const auto& s : topology->Sessions) {
      for (const auto& w : s.Windows) {
        if (s.SID == main_id && w.WindowID == window_id) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(t.WaitFor(has_window));

  // A session killed from outside goes after the reconcile its notice asks for.
  // tmux 3.3a crashes when a session goes while a control client with
  // subscriptions is still attached to it a second later, as a loaded machine
  // can leave the hub's client of that session: its clients move to another
  // session instead of leaving.
  ASSERT_EQ(server.Run({"set-option", "-t", "other", "detach-on-destroy", "off"}).status, 0);
  ASSERT_EQ(server.Run({"kill-session", "-t", "other"}).status, 0);
  auto other_gone = [&] {
    auto [version, message] = t.hub.LoadSessions();
    if (!message || message->Sessions.size() != 1) return false;
    return message->Sessions[0].SID == main_id;
  };
  EXPECT_TRUE(t.WaitFor(other_gone));
  EXPECT_FALSE(t.hub.headlessControls->Has(other_id));
}

TEST(HubReconcile, BurstDuringARunCausesExactlyOneMore) {
  auto port = std::make_shared<scriptedPort>();
  base::Signal first_entered, second_entered;
  port->gate = base::Signal();
  port->entered = [&](int n) {
    if (n == 1) first_entered.Fire();
    if (n == 2) second_entered.Fire();
  };
  Ports ports;
  ports.Tmux = port;
  {
    TestHub t(ports);
    t.hub.enqueueReconcile();
    ASSERT_TRUE(first_entered.WaitFor(20 * base::Second));
    for (int i = 0; i < 10; ++i) t.hub.enqueueReconcile();
    port->gate.Fire();
    ASSERT_TRUE(second_entered.WaitFor(20 * base::Second));
  }  // the hub waits for its background work
  EXPECT_EQ(port->listings.load(), 2);
}

TEST(HubReconcile, RunSlotAdmitsOneReconcileAndGivesUpWithTheContext) {
  auto port = std::make_shared<scriptedPort>();
  base::Signal entered;
  port->gate = base::Signal();
  port->entered = [&](int) { entered.Fire(); };
  Ports ports;
  ports.Tmux = port;
  TestHub t(ports);
  std::thread first([&] { EXPECT_TRUE(t.hub.ReconcileTmuxState(base::Background()).ok()); });
  ASSERT_TRUE(entered.WaitFor(20 * base::Second));
  // A second reconcile waits for the slot and gives up when its context ends.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50 * base::Millisecond);
  EXPECT_TRUE(base::Is(t.hub.ReconcileTmuxState(ctx), base::ErrDeadlineExceeded));
  cancel();
  port->gate.Fire();
  first.join();
  EXPECT_EQ(port->listings.load(), 1);
}

TEST(HubShutdown, ControlNoticeAfterTheBackgroundStoppedStartsNothingToWaitFor) {
  auto port = std::make_shared<scriptedPort>();
  Ports ports;
  ports.Tmux = port;
  TestHub t(ports);
  t.hub.enqueueTopologyRefresh();
  t.hub.stopBackground();  // as the destructor does first
  // A notice of a control client that is not closed yet: a loop started now
  // would never be stopped, and the destructor would wait for it forever.
  t.hub.enqueueTopologyRefresh();
  t.hub.enqueueSessionsRefresh();
  EXPECT_FALSE(t.hub.refresh.stopLoop());
}

}  // namespace
}  // namespace corvanta::ptyorch
