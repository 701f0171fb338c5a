#include "server/internal/ptyorch/discovery.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/internal/applog/capture_for_test.h"
#include "server/internal/lifecycle/lifecycle.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/transport/subscribers.h"
#include "server/internal/tmuxcli/failure.h"
#include "testing/tmuxserver.h"

namespace corvanta::ptyorch {
namespace {

class FakeTmuxPort final : public TmuxPort {
 public:
  base::Error ApplyWindowSizeLatest(const base::Context&, std::string_view) override { return {}; }
  base::Result<tmuxcli::CreatedWindow> CreateAgentWindow(const base::Context&, std::string_view, std::string_view,
                                                         std::string_view, std::string_view) override {
    return tmuxcli::CreatedWindow{};
  }
  base::Error CreateSession(const base::Context&, std::string_view, std::string_view,
                            tmuxcli::CreatedSession*) override {
    return {};
  }
  base::Result<bool> HasSession(const base::Context&, std::string_view) override { return false; }
  base::Error KillSession(const base::Context&, std::string_view) override { return {}; }
  base::Error RenameSession(const base::Context&, std::string_view, std::string_view) override { return {}; }
  base::Result<std::vector<tmuxcli::Session>> ListSessions(const base::Context&) override {
    ++calls;
    if (exits_first > 0) {
      --exits_first;
      return tmuxcli::ErrTmuxServerExited;
    }
    return result;
  }
  int exits_first = 0;  // answers "server exited" this many times first
  int calls = 0;
  base::Error PurgeGlobalSyncFeature(const base::Context&) override {
    ++purges;
    return purge_result;
  }
  base::Error purge_result;
  int purges = 0;
  base::Result<std::vector<tmuxcli::Session>> result = std::vector<tmuxcli::Session>{};
};

tmuxcli::Session Listed(std::string id, std::string generation) {
  tmuxcli::Session s;
  s.ID = std::move(id);
  s.ServerGeneration = std::move(generation);
  return s;
}

TEST(ListTmuxSessions, DerivesOneGenerationOrFails) {
  const struct {
    const char* name;
    std::vector<tmuxcli::Session> sessions;
    std::string socket;
    base::Error want_err;
    std::string want_generation;
  } cases[] = {
      {"no server lists empty", {}, "/tmp/s", {}, ""},
      {"one generation", {Listed("$1", "10:20"), Listed("$2", "10:20")}, "/tmp/s", {}, "10:20"},
      {"mixed generations", {Listed("$1", "10:20"), Listed("$2", "11:30")}, "", ErrMixedServerGenerations, ""},
      {"missing generation with socket", {Listed("$1", "10:20"), Listed("$2", "")}, " /tmp/s ",
       ErrServerGenerationUnavailable, ""},
      {"missing generation on default server", {Listed("$1", ""), Listed("$2", "10:20")}, "  ", {}, "10:20"},
  };
  for (const auto& c : cases) {
    FakeTmuxPort port;
    port.result = c.sessions;
    auto listed = listTmuxSessions(base::Background(), &port, c.socket);
    if (c.want_err) {
      ASSERT_FALSE(listed.ok()) << c.name;
      EXPECT_TRUE(base::Is(listed.error(), c.want_err)) << c.name << ": " << listed.error().Message();
      continue;
    }
    ASSERT_TRUE(listed.ok()) << c.name << ": " << listed.error().Message();
    EXPECT_EQ(listed->generation, c.want_generation) << c.name;
    EXPECT_EQ(listed->sessions.size(), c.sessions.size()) << c.name;
  }
}

TEST(ListTmuxSessions, PortFailuresPassThroughUnchanged) {
  FakeTmuxPort port;
  port.result = base::New("protocol version mismatch");
  auto listed = listTmuxSessions(base::Background(), &port, "");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().Message(), "protocol version mismatch");
  EXPECT_TRUE(base::Is(listTmuxSessions(base::Background(), nullptr, "").error(), ErrTmuxPortNil));
}

TEST(GlobalSyncPurge, DoneOnceAndRetriedAfterFailures) {
  applog::testing::CapturedLog log;
  detail::globalSyncPurge purge;
  FakeTmuxPort port;
  port.purge_result = base::Errorf("%w: no server running on /s", tmuxcli::ErrTmuxServerNotRunning);
  purge.run(base::Background(), &port, log.logger);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_FALSE(purge.done());

  port.purge_result = base::New("boom");
  purge.run(base::Background(), &port, log.logger);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("purge global terminal-features *:sync failed: boom"), std::string::npos);

  port.purge_result = {};
  purge.run(base::Background(), &port, log.logger);
  purge.run(base::Background(), &port, log.logger);
  EXPECT_TRUE(purge.done());
  EXPECT_EQ(port.purges, 3);
}

TEST(ListTmuxSessions, AsksAgainWhileTheServerIsExiting) {
  base::FakeClock clock;
  FakeTmuxPort port;
  port.exits_first = 2;
  port.result = std::vector<tmuxcli::Session>{Listed("$1", "10:20")};
  std::thread timer([&clock] {
    for (const int ms : {10, 20}) {
      clock.BlockUntil(1);
      clock.Advance(ms * base::Millisecond);
    }
  });
  auto listed = listTmuxSessions(base::Background(), &port, "/s", clock);
  timer.join();
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  EXPECT_EQ(listed->generation, "10:20");
  EXPECT_EQ(port.calls, 3);
}

// A tmux server exits on its own time: the hub's pause before asking again
// must not wait for a test's fake clock, which nobody advances.
TEST(ListTmuxSessions, TheHubsPauseForAnExitingServerIsRealTime) {
  base::FakeClock clock;
  lifecycle::Lifecycle life;
  transport::Subscribers events;
  auto port = std::make_shared<FakeTmuxPort>();
  port->exits_first = 1;
  Hub hub;
  Deps deps;
  deps.Ports.Tmux = port;
  deps.Lifecycle = &life;
  deps.AppEvents = &events;
  deps.Clock = &clock;
  hub.configure(std::move(deps));
  EXPECT_FALSE(hub.ReconcileTmuxState(base::Background()));
  EXPECT_EQ(port->calls, 2);
  life.BeginShutdown();
}

TEST(TmuxCLIPort, ListsARealServerUnderOneGeneration) {
  corvanta::testing::TmuxServer server;
  TmuxRuntime rt;
  rt.ResolveBinary = [] { return base::Result<std::string>(corvanta::testing::TmuxServer::Binary()); };
  rt.SocketPath = server.socket();
  rt.CommandTimeout = 2 * base::Minute;  // outcomes, not the production bound
  detail::tmuxCLIPort port(rt, "");

  // No server yet: an empty listing, not an error.
  auto none = listTmuxSessions(base::Background(), &port, rt.SocketPath);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->sessions.empty());
  EXPECT_TRUE(none->generation.empty());

  server.Start("one");
  ASSERT_EQ(server.Run({"new-session", "-d", "-s", "two"}).status, 0);
  auto listed = listTmuxSessions(base::Background(), &port, rt.SocketPath);
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  ASSERT_EQ(listed->sessions.size(), 2u);
  EXPECT_EQ(listed->generation, listed->sessions[0].ServerGeneration);
  EXPECT_EQ(listed->generation.substr(0, listed->generation.find(':')), std::to_string(server.ServerPid()));

  // A fence on another generation refuses the command.
  auto fenced = port.ListSessions(tmuxcli::WithExpectedServerGeneration(base::Background(), "1:1"));
  ASSERT_FALSE(fenced.ok());
  EXPECT_TRUE(base::Is(fenced.error(), tmuxcli::ErrTmuxServerGenerationMismatch)) << fenced.error().Message();
}

}  // namespace
}  // namespace corvanta::ptyorch
