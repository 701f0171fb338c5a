// Fixtures shared by the package's tests: an application whose tmux hub is
// configured but talks to no tmux (tests publish its sessions by hand), and
// a bounded wait for an aggregator snapshot.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "server/internal/app/app.h"
#include "server/internal/tmuxcli/format.h"

namespace corvanta::app {

struct hubFixture {
  hubFixture() {
    a.clock = &clock;
    a.sessionBackendName = "tmux";
    a.tmuxSocket = "  /run/tmux.sock ";
    hub = a.ptyHub();
  }
  void prepare(const std::string& id, const std::string& created, const std::string& cwd,
               const std::string& generation = "123:456") {
    tmuxcli::Session s;
    s.ID = id;
    s.Name = "name" + id;
    s.CWD = cwd;
    s.Windows = 2;
    s.Created = created;
    s.Attached = true;
    ASSERT_FALSE(hub->state->markSessionPreparedWithGeneration(generation, s));
  }

  base::FakeClock clock;
  app a;
  std::shared_ptr<ptyorch::Hub> hub;
};

// Waits (bounded) until the aggregator publishes a snapshot that `ok` accepts.
inline sessionmux::Snapshot waitSnapshot(sessionmux::Aggregator& agg,
                                         const std::function<bool(const sessionmux::Snapshot&)>& ok) {
  for (;;) {
    auto [version, changed] = agg.Observe();
    sessionmux::Snapshot snap = agg.Snapshot();
    if (ok(snap)) return snap;
    if (!changed.WaitFor(20 * base::Second)) {
      ADD_FAILURE() << "no matching snapshot; last version " << version;
      return snap;
    }
  }
}

}  // namespace corvanta::app
