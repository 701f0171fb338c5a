// Restart in place: the server shuts down in order and then replaces its
// own process image with a fresh start of its executable (same process id,
// no child), and the loop runner that restarts a panicking background loop.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "base/time/time.h"
#include "server/internal/httpapi/ports.h"

namespace corvanta::app {

// Pause between entering the shutting-down state and killing the tmux clients.
inline constexpr base::Duration kRestartShutdownDelay = 750 * base::Millisecond;
// Time the candidate executable has to report its version.
inline constexpr base::Duration kRestartPreflightTimeout = 10 * base::Second;
// Longest wait of the relaunch for the shutdown to finish.
inline constexpr base::Duration kRestartPrepareWait = 30 * base::Second;
// Pause before a panicked loop runs again.
inline constexpr base::Duration kPanicRestartDelay = 1 * base::Second;

// What the restart executes, captured once at boot: later changes to the
// process environment do not reach the relaunch.
struct processRelaunchSpec {
  std::string executablePath;      // absolute, symbolic links resolved
  std::vector<std::string> argv;   // program name first; names the settings file
  std::vector<std::string> env;    // "NAME=value", cleaned
};

// The running executable, this process's arguments with the settings path
// made explicit, and its cleaned environment.
base::Result<processRelaunchSpec> captureProcessRelaunchSpec(const std::string& settingsPath);
// `args` with the first "--config" value (or "--config=" element after the
// program name) set to the trimmed settings path, or with "--config <path>"
// appended. Unchanged for a blank path or an empty list.
std::vector<std::string> ensureConfigArg(const std::vector<std::string>& args, std::string_view settingsPath);
// `env` without entries lacking "=", tmux's own variables and every
// CORVANTA_ setting or marker.
std::vector<std::string> sanitizeServerRelaunchEnv(const std::vector<std::string>& env);
// The candidate executable must answer "version"; only its failure matters.
base::Error serverRestartPreflight(const base::Context& ctx, const std::string& path);

// Used until the boot sequence attaches the process restarter.
class unavailableRestarter final : public httpapi::Restarter {
 public:
  base::Error Restart() override;
};

// One per run. Fields are set before the first Restart and not changed
// afterwards; each operation may be absent.
class processRestarter final : public httpapi::Restarter {
 public:
  processRestarter() = default;
  // Waits for a prepare still running.
  ~processRestarter();
  processRestarter(const processRestarter&) = delete;
  processRestarter& operator=(const processRestarter&) = delete;

  // Accepts one restart per process: checks the executable, then shuts the
  // server down on a task of its own and returns before that is done.
  base::Error Restart() override;
  base::Error preflight();
  // The shutdown half of a restart; prepareDone fires when it returns.
  void prepare();
  // Nothing when no restart was requested; otherwise waits (at most 30 s)
  // for the shutdown, runs `beforeExec` and replaces the process image.
  // Returns only when that fails.
  base::Error relaunchIfRequested(const std::function<void()>& beforeExec);
  base::Error exec(const std::string& path, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env);
  bool requestedRestart() const { return requested_.load(); }
  const base::Signal& prepareDone() const { return prepareDone_; }

  processRelaunchSpec spec;
  std::function<void()> prepareShutdown;
  std::function<void(const base::Context&)> broadcastClose;
  std::function<void()> cleanup;
  std::function<void()> killChildren;
  std::function<base::Error(const base::Context&)> shutdownServer;
  std::function<base::Error()> forceClose;
  std::function<base::Error(const base::Context&, const std::string& path)> preflightBinary;
  // Replaces the system's execute call (tests).
  std::function<base::Error(const std::string& path, const std::vector<std::string>& argv,
                            const std::vector<std::string>& env)>
      execProcess;
  const base::Clock* clock = &base::RealClock();

 private:
  std::atomic<bool> requested_{false};
  base::Signal prepareDone_;
  // Runs prepare and the clean-up the ordered shutdown leaves behind.
  base::TaskGroup tasks_;
};

// Runs `body` until it returns without throwing or `ctx` ends, pausing 1 s
// (on `clock`) after each throw.
void runRestartingOnPanic(const base::Context& ctx, std::string_view name,
                          const std::function<void(const base::Context&)>& body,
                          const base::Clock& clock = base::RealClock());
// Runs `body` once; true when it threw (logged under "DV2").
bool runRecovering(const base::Context& ctx, std::string_view name,
                   const std::function<void(const base::Context&)>& body);

}  // namespace corvanta::app
