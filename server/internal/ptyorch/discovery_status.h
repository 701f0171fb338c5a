// What went wrong while discovering and preparing tmux sessions, kept for the
// backend health report and for showing prepare failures to users without
// repeating them.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"

namespace corvanta::ptyorch {

struct TmuxDiscoveryFailure {
  std::string SessionID;  // empty for a listing failure
  std::string Message;
  base::Time Since;  // first failure of the current run of failures
  base::Time LastSeen;
};

namespace detail {

struct prepareErrorEntry {
  std::string message;
  base::Time since;
  base::Time lastSeen;
  base::Time notifiedAt;
};

class discoveryStatus {
 public:
  explicit discoveryStatus(const base::Clock& clock = base::RealClock()) : clock_(clock) {}

  // Records a failed listing (keeping the first time of the run) or clears
  // it after a success. Cancellations by the caller change nothing.
  void recordListSessionsResult(const base::Context& ctx, const base::Error& err);
  // Records a prepare failure; returns the wrapped failure when it should be
  // shown to users: a new text at once, the same text at most once a minute.
  base::Error publishPrepareSessionError(const std::string& session_id, const base::Error& failure);
  void clearPrepareSessionError(const std::string& session_id);
  void retainPrepareSessionErrors(const std::set<std::string>& seen);

  // The listing failure, and the prepare failures ordered by session id.
  std::pair<std::optional<TmuxDiscoveryFailure>, std::vector<TmuxDiscoveryFailure>> TmuxDiscoveryStatus();

 private:
  const base::Clock& clock_;
  std::mutex prepareErrorMu_;
  std::map<std::string, prepareErrorEntry> prepareErrorLast_;
  std::optional<TmuxDiscoveryFailure> listErrorLast_;
};

}  // namespace detail
}  // namespace corvanta::ptyorch
