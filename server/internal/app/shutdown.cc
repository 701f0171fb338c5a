#include "server/internal/app/shutdown.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "server/internal/app/app.h"
#include "server/internal/applog/applog.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/tunnel/tunnel.h"
#include "server/internal/wsapi/wsapi.h"

namespace corvanta::app {
namespace {

constexpr base::Duration kDirectE2ECloseTimeout = 3 * base::Second;

// Counts outstanding close tasks and fires once the last one is done. The
// tasks share it, so it outlives a broadcast that stopped waiting.
struct closeCountdown {
  explicit closeCountdown(size_t n) : left(n) {}
  void Done() {
    {
      std::lock_guard lock(mu);
      if (--left > 0) return;
    }
    finished.Fire();
  }
  std::mutex mu;
  size_t left;
  base::Signal finished;
};

// Starts `close` on a task of `tasks`; when no task can be started it runs
// here, so the countdown still ends.
void startClose(base::TaskGroup& tasks, std::function<void()> close, const std::shared_ptr<closeCountdown>& countdown) {
  auto run = [close = std::move(close), countdown] {
    struct Done {
      closeCountdown* c;
      ~Done() { c->Done(); }
    } done{countdown.get()};
    close();
  };
  if (base::Go(tasks, "shutdown-close", run)) run();
}

}  // namespace

void app::registerActiveConn(const std::shared_ptr<wsapi::Connection>& conn) {
  if (!conn) return;
  bool first;
  {
    std::lock_guard lock(activeMu_);
    if (!activeWS_.emplace(conn.get(), conn).second) return;
    first = activeWSConns.fetch_add(1) == 0;
  }
  // The reconcile loop runs faster while anyone is connected.
  if (first) (void)tmuxReconcileWake.TrySend(true);
}

void app::unregisterActiveConn(const std::shared_ptr<wsapi::Connection>& conn) {
  if (!conn) return;
  bool last;
  {
    std::lock_guard lock(activeMu_);
    if (activeWS_.erase(conn.get()) == 0) return;
    last = activeWSConns.fetch_sub(1) == 1;
  }
  if (last) (void)tmuxReconcileWake.TrySend(true);
}

void app::registerActiveTunnel(const std::shared_ptr<tunnel::ShutdownCloser>& t) {
  if (!t) return;
  std::lock_guard lock(activeMu_);
  activeTunnels_[t.get()] = t;
}

void app::unregisterActiveTunnel(const std::shared_ptr<tunnel::ShutdownCloser>& t) {
  if (!t) return;
  std::lock_guard lock(activeMu_);
  activeTunnels_.erase(t.get());
}

void app::broadcastWSServerShutdown(const std::optional<base::Context>& ctx) {
  std::vector<std::function<void()>> closes;
  {
    std::lock_guard lock(activeMu_);
    // Members stay registered: each unregisters itself when it ends.
    for (const auto& [key, conn] : activeWS_) closes.emplace_back([conn] { conn->CloseForShutdown(); });
    for (const auto& [key, t] : activeTunnels_) closes.emplace_back([t] { t->CloseForShutdown(); });
  }
  if (closes.empty()) return;
  auto countdown = std::make_shared<closeCountdown>(closes.size());
  for (auto& close : closes) startClose(shutdownTasks_, std::move(close), countdown);
  // A close that hangs is left to finish on its own once the budget is spent.
  (void)base::Select({base::SignalCase(countdown->finished), base::SignalCase(ctx ? ctx->Done() : nullptr)});
}

void app::killTmuxChildProcesses() {
  if (!backendEnabled("tmux") || !pty) return;
  pty->KillTmuxChildProcesses();
}

void app::closeDirectE2E(const base::Context& ctx) {
  if (!directE2E) return;
  auto [bounded, cancel] = base::WithTimeout(ctx, kDirectE2ECloseTimeout);
  if (base::Error err = directE2E->Shutdown(bounded)) {
    applog::Warn("E2E", "direct e2e shutdown incomplete, continuing cleanup: %v", err);
  }
  cancel();
}

void app::closePairingLease() {
  std::unique_ptr<pairingLifecycleLease> lease;
  {
    std::lock_guard lock(mu);
    lease = std::move(pairingLease);
  }
  if (!lease) return;
  if (base::Error err = lease->Close()) applog::Warn("AUTH", "pairing lifecycle lock close: %v", err);
}

void app::shutdownRuntime() {
  // call_once: one run per process; a concurrent caller waits for it.
  std::call_once(shutdownOnce_, [this] {
    beginShutdown();
    auto [ctx, cancel] = base::WithTimeout(base::WithClock(base::Background(), *clock), kRuntimeCleanupTimeout);
    closeDirectE2E(ctx);
    if (relayAgent) relayAgent->Stop();
    if (base::Error err = runtimeHooks.Stop(ctx)) applog::Warn("AGENT", "runtime hooks stop: %v", err);
    if (closeAgentControl) closeAgentControl();
    if (closeAgentPaneRouter) closeAgentPaneRouter();
    if (closeBackendInstallation) {
      if (base::Error err = closeBackendInstallation(ctx)) {
        applog::Warn("BACKEND", "backend installation close: %v", err);
      }
    }
    closePtyHub();
    closeSessionMux(ctx);
    if (closeHerdr) closeHerdr(ctx);
    if (closeLuvus) closeLuvus();
    if (closeHc) closeHc();
    // Closed but kept: request handlers still running may read the field.
    if (shellSvc) shellSvc->Close();
    waitBackgroundLoops(ctx);
    cancel();
  });
}

base::Error runServerShutdown(const serverShutdownSteps& steps, base::TaskGroup& tasks, const base::Clock& clock) {
  if (steps.prepareShutdown) steps.prepareShutdown();
  if (steps.stopSignals) steps.stopSignals();
  auto [close_ctx, cancel_close] = base::WithTimeout(base::WithClock(base::Background(), clock), kShutdownCloseBudget);
  if (steps.broadcastClose) steps.broadcastClose(close_ctx);

  base::Signal cleanup_done = nullptr;
  base::Timer cleanup_timer;
  if (steps.cleanup) {
    cleanup_done = base::Signal();
    cleanup_timer = base::NewTimer(clock, kRuntimeCleanupTimeout);
    auto run = [cleanup = steps.cleanup, cleanup_done] {
      struct Done {
        const base::Signal& s;
        ~Done() { s.Fire(); }
      } done{cleanup_done};
      cleanup();
    };
    // Without a task of its own (the owner is closing) it runs here.
    if (base::Go(tasks, "runtime-cleanup", run)) run();
  }

  base::Error result;
  if (steps.shutdownServer) {
    result = steps.shutdownServer(close_ctx);
    if (result && steps.forceClose) {
      applog::Warn("SERVER", "graceful shutdown timed out (%v), forcing connection close", result);
      base::Error err = steps.forceClose();
      if (err && !base::Is(err, netadapter::ErrServerClosed)) {
        applog::Default().Error("SERVER", "force close error: %v", err);
      }
    }
  }

  if (steps.cleanup) {
    if (base::Select({base::SignalCase(cleanup_done), cleanup_timer.C().RecvCase()}) == 1 && !cleanup_done.Fired()) {
      applog::Warn("SERVER", "runtime cleanup timed out after %s", kRuntimeCleanupTimeout);
    }
    cleanup_timer.Stop();
  }
  cancel_close();
  return result;
}

}  // namespace corvanta::app
