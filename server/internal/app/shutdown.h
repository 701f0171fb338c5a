// The ordered shutdown of a serve run: connection close broadcast, graceful
// HTTP stop with a forced close behind it, and the runtime clean-up beside it.
#pragma once

#include <functional>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/task.h"
#include "base/time/time.h"

namespace corvanta::app {

// The connection broadcast and the graceful HTTP shutdown share this budget.
inline constexpr base::Duration kShutdownCloseBudget = 3 * base::Second;
// How long the shutdown waits for the runtime clean-up, and the clean-up's
// own bound.
inline constexpr base::Duration kRuntimeCleanupTimeout = 10 * base::Second;

// The steps of runServerShutdown, run in this order; each may be absent.
struct serverShutdownSteps {
  std::function<void()> prepareShutdown;
  std::function<void()> stopSignals;
  std::function<void(const base::Context&)> broadcastClose;
  std::function<void()> cleanup;
  // The HTTP server's graceful shutdown, then its immediate close.
  std::function<base::Error(const base::Context&)> shutdownServer;
  std::function<base::Error()> forceClose;
};

// Runs the steps; the clean-up runs on a task of `tasks` beside the graceful
// shutdown and is waited for at most 10 s. The result is the graceful
// shutdown's error; the forced close's never is. Waits run on `clock`.
base::Error runServerShutdown(const serverShutdownSteps& steps, base::TaskGroup& tasks,
                              const base::Clock& clock = base::RealClock());

}  // namespace corvanta::app
