// A hub configured against a private tmux server, for this package's tests.
#pragma once

#include <memory>
#include <string>

#include "base/process/process.h"
#include "base/sync/signal.h"
#include "server/internal/lifecycle/lifecycle.h"
#include "server/internal/ptyorch/attach_pty.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/transport/subscribers.h"
#include "testing/tmuxserver.h"

namespace corvanta::ptyorch {

inline TmuxRuntime TestRuntime(const corvanta::testing::TmuxServer& server) {
  TmuxRuntime rt;
  rt.ResolveBinary = [] { return base::Result<std::string>(corvanta::testing::TmuxServer::Binary()); };
  rt.SocketPath = server.socket();
  // A loaded machine can take far longer than the production bound to run
  // one tmux command; the tests are about outcomes, not that bound.
  rt.CommandTimeout = 2 * base::Minute;
  // Tests may run inside tmux; a nested client would refuse to attach.
  rt.Environ = [] {
    base::process::Env env = base::process::Env::Current();
    env.Remove("TMUX");
    env.Remove("TMUX_PANE");
    return env.entries();
  };
  return rt;
}

// Ports over `server` whose attach clients wait for start-up on `clock`.
inline Ports TestPortsWithClock(const corvanta::testing::TmuxServer& server, const base::Clock& clock) {
  Ports ports = PortsForRuntimeEnv(TestRuntime(server), "", "");
  ports.Spawn = [&clock](const std::string& session_id, const std::string& generation, sessionclient::Size size,
                         const std::string& term, const std::string& lang, TmuxPort* port, const TmuxRuntime& rt) {
    return spawnTmuxWithRuntimeGeneration(session_id, generation, size, term, lang, port, rt, clock);
  };
  return ports;
}

struct TestHub {
  explicit TestHub(Ports ports) {
    Deps deps;
    deps.Ports = std::move(ports);
    deps.Lifecycle = &lifecycle;
    deps.AppEvents = &events;
    hub.configure(std::move(deps));
    // A loaded machine can take far longer than the production bound to
    // start a control client; the tests are about outcomes, not that bound.
    hub.prepareTimeout = 2 * base::Minute;
  }
  explicit TestHub(const corvanta::testing::TmuxServer& server)
      : TestHub(PortsForRuntimeEnv(TestRuntime(server), "", "")) {}

  // Waits (bounded) until `done` holds, re-checking after every change of
  // the published sessions or topology.
  template <class F>
  bool WaitFor(F done, base::Duration bound = 20 * base::Second) {
    const base::Time deadline = base::RealClock().Now().Add(bound);
    for (;;) {
      auto [sessions_count, sessions_changed] = hub.ObserveSessions();
      auto [topology_count, topology_changed] = hub.ObserveTopology();
      (void)sessions_count;
      (void)topology_count;
      if (done()) return true;
      base::Signal any;
      auto r1 = sessions_changed.OnFire([any] { any.Fire(); });
      auto r2 = topology_changed.OnFire([any] { any.Fire(); });
      if (!any.WaitUntil(deadline)) return done();
    }
  }

  // Reconciles once and tells whether exactly `n` sessions are prepared.
  bool ReconcileAndCountPrepared(size_t n) {
    if (!hub.ReconcileTmuxState(base::Background()).ok()) return false;
    auto [version, message] = hub.LoadSessions();
    return message && message->Sessions.size() == n;
  }

  lifecycle::Lifecycle lifecycle;
  transport::Subscribers events;
  Hub hub;  // last: destroyed first, while its dependencies live
};

}  // namespace corvanta::ptyorch
