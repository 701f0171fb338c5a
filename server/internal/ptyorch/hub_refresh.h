// The hub's refresh loops and reconcile coordination: one reconcile at a
// time with bursts of requests collapsed into one more run, one sessions and
// topology refresh loop, and at most one headless refresh worker per session.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "base/time/time.h"

namespace corvanta::ptyorch {

// Quiet period after the last request before refreshed state is published.
inline constexpr base::Duration kRefreshQuietPeriod = 50 * base::Millisecond;
// Bound of one control-state re-listing.
inline constexpr base::Duration kControlStateRefreshTimeout = 10 * base::Second;
// Longest wait between retries of an attach client's failed flush.
inline constexpr base::Duration kControlRefreshMaxRetryDelay = 5 * base::Second;

namespace detail {

// The run slot of reconciles and the scheduling flags of the background
// reconcile loop.
class reconcileCoordinator {
 public:
  // Creates the run slot; a coordinator without one schedules nothing.
  void init();
  bool initialized() const { return static_cast<bool>(runSem_); }
  // Waits for the run slot; the context's error when it ends first.
  base::Error acquire(const base::Context& ctx);
  void release();

  // True when the caller must start the loop; false when a running loop
  // will take the request.
  bool requestRun();
  // True when another run was requested meanwhile (and clears it); false
  // ends the loop.
  bool finishRun();

 private:
  base::Chan<int> runSem_ = nullptr;
  std::mutex schedMu_;
  bool running_ = false;
  bool pending_ = false;
};

// The sessions and topology refresh loop: started on demand, stopped at
// shutdown, never two at once.
class refreshOrchestrator {
 public:
  using Loop = std::function<void(base::Chan<int> signal, base::Chan<int> stop)>;

  // The wake-up queue of the running loop; starts one through `go` when
  // `may_start` allows and no stop is in progress; null otherwise, and when
  // `go` could not start it.
  base::Chan<int> ensureLoop(const std::function<bool()>& may_start, const Loop& loop,
                             const std::function<bool(std::function<void()>)>& go);
  // Asks the loop to end; the queue closed when it has ended, or null.
  base::Chan<int> stopLoop();
  void finishStop(const base::Chan<int>& done);

  std::atomic<bool> pending{false};
  std::atomic<bool> topologyPending{false};

 private:
  std::mutex mu_;
  base::Chan<int> signal_ = nullptr;
  base::Chan<int> stop_ = nullptr;
  base::Chan<int> done_ = nullptr;
  bool stopping_ = false;
  base::Chan<int> stoppingDone_ = nullptr;
};

enum class headlessRefreshPhase : uint8_t { headlessRefreshQueued = 0, headlessRefreshRunning = 1 };

struct headlessRefreshState {
  headlessRefreshPhase phase = headlessRefreshPhase::headlessRefreshQueued;
  bool pending = false;
};

// One headless refresh worker per session at most.
class headlessRefreshCoordinator {
 public:
  // True when the caller must start the session's worker; a request while
  // the worker runs makes it run once more, one before that is absorbed.
  bool enqueue(const std::string& session_id);
  void markRunning(const std::string& session_id);
  // True when the worker must run again; false removes its entry.
  bool finishRun(const std::string& session_id);

 private:
  std::mutex mu_;
  std::map<std::string, headlessRefreshState> workers_;
};

}  // namespace detail
}  // namespace corvanta::ptyorch
