// A hub over a private tmux server with its sessions prepared (control
// clients running) and one attach PTY of the first session watched by an
// event queue, for the tests of bells, background styles and terminal
// targets. The hub's timers run on a fake clock.
#pragma once

#include <gtest/gtest.h>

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
#include "server/internal/tmuxcli/failure.h"
#include "server/internal/transport/queue.h"
#include "server/internal/transport/subscribers.h"
#include "testing/clockdriver.h"
#include "testing/tmuxserver.h"

namespace corvanta::ptyorch {

class TerminalHubFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Start("main");
    Deps deps;
    deps.Ports = TestPortsWithClock(server, clock);
    deps.Lifecycle = &life;
    deps.AppEvents = &events;
    deps.Clock = &clock;
    hub.configure(std::move(deps));
    hub.prepareTimeout = 2 * base::Minute;  // outcomes, not the production bound
    generation = Tmux({"display-message", "-p", "#{pid}:#{start_time}"});
    sid = Tmux({"display-message", "-p", "-t", "main", "#{session_id}"});
    ASSERT_TRUE(hub.ReconcileTmuxState(base::Background()).ok());
    ctx = tmuxcli::WithExpectedServerGeneration(base::Background(), generation);
    auto acquired = hub.AcquireTerminalPty(ctx, sid, "phone", sessionclient::Size{80, 24});
    ASSERT_TRUE(acquired.ok()) << acquired.error().Message();
    pty = *acquired;
    pty->SubscribeEvents(queue);
  }

  void TearDown() override {
    hub.closeHeadlessControls();
    hub.CloseAllPtys();
    // The hub's loops may be waiting on the fake clock; keep it moving until
    // the hub has stopped them.
    testing::ClockDriver driver(clock, 100 * base::Millisecond);
    owned.reset();
  }

  // Runs tmux against the fixture's server; the output trimmed.
  std::string Tmux(const std::vector<std::string>& args) const {
    testing::TmuxServer::Result r = server.Run(args);
    EXPECT_EQ(r.status, 0) << r.output;
    return std::string(base::text::TrimSpace(r.output));
  }

  // The text events of `type` queued for the terminal so far.
  std::vector<transport::Message> Drain(const std::string& type) {
    std::vector<transport::Message> out;
    while (auto lease = queue->PullNextLease()) {
      if (lease->event.Kind == transport::EventKind::kText && lease->event.Message.Type == type) {
        out.push_back(lease->event.Message);
      }
      lease->Release();
    }
    return out;
  }

  testing::TmuxServer server;
  base::FakeClock clock;
  lifecycle::Lifecycle life;
  transport::Subscribers events;
  std::shared_ptr<transport::EventQueue> queue = transport::NewEventQueueWithSharedBudget("", nullptr);
  std::unique_ptr<Hub> owned = std::make_unique<Hub>();  // after its dependencies
  Hub& hub = *owned;
  std::string generation, sid;
  base::Context ctx;
  AttachPTY pty;
};

}  // namespace corvanta::ptyorch
