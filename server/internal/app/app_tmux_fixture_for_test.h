// An application whose tmux hub runs against a private tmux server with the
// session "main" prepared, for tests that need real panes and attach
// clients. The hub's timers and the app's clock are one fake clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/text/text.h"
#include "server/internal/app/app.h"
#include "server/internal/ptyorch/hub_testutil.h"
#include "testing/clockdriver.h"
#include "testing/tmuxserver.h"

namespace corvanta::app {

class AppTmuxFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Window-size steps must not miss their bound only because the machine is busy.
    ptyorch::detail::windowSizeStepTimeout = 30 * base::Second;
    server.Start("main");
    a = std::make_unique<app>();
    a->clock = &clock;
    a->sessionBackendName = "tmux";
    a->tmuxClientRetention = 300 * base::Second;
    a->ports = ptyorch::TestPortsWithClock(server, clock);
    hub = a->ptyHub();
    // Outcomes, not the production bound, are under test.
    hub->prepareTimeout = 2 * base::Minute;
    generation = Tmux({"display-message", "-p", "#{pid}:#{start_time}"});
    sid = Tmux({"display-message", "-p", "-t", "main", "#{session_id}"});
    ASSERT_TRUE(hub->ReconcileTmuxState(base::Background()).ok());
  }

  void TearDown() override {
    a->lifecycle.BeginShutdown();
    a->closePtyHub();
    // The hub's loops may wait on the fake clock; keep it moving until they
    // have stopped.
    testing::ClockDriver driver(clock, 100 * base::Millisecond);
    // The hub's tasks publish to the app's event subscribers until the hub
    // is gone, so the hub goes first.
    hub.reset();
    a->pty.reset();
    a.reset();
  }

  // Runs tmux against the fixture's server; the output trimmed.
  std::string Tmux(const std::vector<std::string>& args) const {
    testing::TmuxServer::Result r = server.Run(args);
    EXPECT_EQ(r.status, 0) << r.output;
    return std::string(base::text::TrimSpace(r.output));
  }

  // Polls `done` (tmux and its clients act on their own time), at most 20 s.
  static bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  // A new window of "main" running `script` under sh; returns its pane id
  // once the pane shows `ready`.
  std::string NewPane(const std::string& script, const std::string& ready) {
    const std::string pane =
        Tmux({"new-window", "-d", "-t", "main:", "-P", "-F", "#{pane_id}", "sh -c '" + script + "'"});
    EXPECT_TRUE(Eventually([&] {
      return Tmux({"capture-pane", "-p", "-t", pane}).find(ready) != std::string::npos;
    })) << "pane never showed " << ready;
    return pane;
  }

  testing::TmuxServer server;
  base::FakeClock clock;
  std::unique_ptr<app> a;
  std::shared_ptr<ptyorch::Hub> hub;
  std::string generation, sid;
};

}  // namespace corvanta::app
