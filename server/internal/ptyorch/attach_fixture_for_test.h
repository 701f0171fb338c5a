// A hub over a private tmux server, for tests of attach PTYs and the
// window-size policy: real tmux, real PTYs, a fake clock for retention.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/process/process.h"
#include "base/text/text.h"
#include "server/internal/lifecycle/lifecycle.h"
#include "server/internal/ptyorch/attach_pty.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/ptyorch/hub_testutil.h"
#include "server/internal/transport/subscribers.h"
#include "testing/tmuxserver.h"

namespace corvanta::ptyorch {

class AttachHubFixture {
 public:
  explicit AttachHubFixture(base::Duration retention, const std::string& first_session = "main") {
    // Policy steps must not miss their bound only because the machine is busy.
    detail::windowSizeStepTimeout = 30 * base::Second;
    server.Start(first_session);
    runtime = TestRuntime(server);
    Deps deps;
    deps.Lifecycle = &life;
    deps.AppEvents = &events;
    deps.TerminalRetention = retention;
    deps.Clock = &clock;
    deps.Ports = TestPortsWithClock(server, clock);
    hub.configure(std::move(deps));
    // Outcomes, not the production bound, are under test; a busy machine
    // can take longer than that to start a control client.
    hub.prepareTimeout = 2 * base::Minute;
    generation = Tmux({"display-message", "-p", "#{pid}:#{start_time}"});
  }

  // Shutting down first keeps late notifications from starting refresh work
  // while the hub is destroyed.
  ~AttachHubFixture() {
    life.BeginShutdown();
    hub.CloseAllPtys();
  }

  // Runs tmux against the fixture's server; the output trimmed.
  std::string Tmux(const std::vector<std::string>& args) const {
    testing::TmuxServer::Result r = server.Run(args);
    EXPECT_EQ(r.status, 0) << r.output;
    return std::string(base::text::TrimSpace(r.output));
  }

  // Prepares every session of the server (control clients included); the
  // id of the named one.
  std::string Prepare(const std::string& name) {
    const std::string id = Tmux({"display-message", "-p", "-t", name, "#{session_id}"});
    EXPECT_TRUE(hub.ReconcileTmuxState(base::Background()).ok());
    EXPECT_TRUE(hub.state->hasPreparedSession(id));
    return id;
  }

  testing::TmuxServer server;
  base::FakeClock clock;
  lifecycle::Lifecycle life;
  transport::Subscribers events;
  TmuxRuntime runtime;
  Hub hub;
  std::string generation;
};

}  // namespace corvanta::ptyorch
