// The server's maintenance state (idle, updating, restarting, shutting
// down), which keeps an update, a restart and shutdown apart, and the start
// and stop hooks of long-lived components.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"

namespace corvanta::lifecycle {

inline const base::Error& ErrUpdateInProgress = base::Sentinel("upgrade already in progress");
inline const base::Error& ErrRestartInProgress = base::Sentinel("server restart already in progress");
inline const base::Error& ErrShuttingDown = base::Sentinel("server is shutting down");
// What a restarter returns when the server cannot restart itself.
inline const base::Error& ErrRestartUnavailable = base::Sentinel("server restart unavailable");

class State {
 public:
  constexpr State() = default;
  constexpr explicit State(uint32_t v) : v_(v) {}
  constexpr uint32_t value() const { return v_; }
  // "idle", "updating", "restarting", "shutting_down" or "unknown".
  std::string_view String() const;
  friend constexpr bool operator==(State, State) = default;

 private:
  uint32_t v_ = 0;
};
inline constexpr State kIdle{0};
inline constexpr State kUpdating{1};
inline constexpr State kRestarting{2};
inline constexpr State kShuttingDown{3};

// Ends an update or cancels a restart: back to idle unless the state moved
// on meanwhile (shutdown). Safe to call more than once.
using FinishFunc = std::function<void()>;

// The process's maintenance state; the default is idle. The static forms
// accept a null lifecycle, which reads as shutting down and changes nothing.
class Lifecycle {
 public:
  State Get() const;
  bool UpdateInProgress() const;
  // Restarting or shutting down.
  bool RestartInProgress() const;
  bool IsShuttingDown() const;
  // Idle: new sessions, terminals and connections may start.
  bool AcceptingNewWork() const;
  // Idle -> updating; the finish function goes back to idle.
  base::Result<FinishFunc> BeginUpdate();
  // Idle -> restarting; the cancel function is for a restart that failed to
  // start.
  base::Result<FinishFunc> BeginRestart();
  // Any state -> shutting down, for good.
  void BeginShutdown();

  static State Get(const Lifecycle* l) { return l ? l->Get() : kShuttingDown; }
  static bool UpdateInProgress(const Lifecycle* l) { return l && l->UpdateInProgress(); }
  static bool RestartInProgress(const Lifecycle* l) { return !l || l->RestartInProgress(); }
  static bool IsShuttingDown(const Lifecycle* l) { return !l || l->IsShuttingDown(); }
  static bool AcceptingNewWork(const Lifecycle* l) { return l && l->AcceptingNewWork(); }
  static base::Result<FinishFunc> BeginUpdate(Lifecycle* l);
  static base::Result<FinishFunc> BeginRestart(Lifecycle* l);

 private:
  base::Result<FinishFunc> Begin(State target);

  std::atomic<uint32_t> state_{0};
};

using Hook = std::function<base::Error(const base::Context& ctx)>;

// Start hooks run in registration order and stop at the first failure; stop
// hooks all run, last registered first.
class Hooks {
 public:
  // Either hook may be empty.
  void Register(Hook start, Hook stop);
  // The first failing start hook's error; later hooks do not run.
  base::Error Start(const base::Context& ctx);
  // Runs every stop hook; the first error met (the latest-registered failure).
  base::Error Stop(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::vector<Hook> startups_;
  std::vector<Hook> stops_;
};

}  // namespace corvanta::lifecycle
