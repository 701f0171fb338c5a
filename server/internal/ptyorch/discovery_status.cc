#include "server/internal/ptyorch/discovery_status.h"

#include "base/format/format.h"

namespace corvanta::ptyorch::detail {

namespace {
constexpr base::Duration kPrepareErrorRepeat = 60 * base::Second;
}  // namespace

void discoveryStatus::recordListSessionsResult(const base::Context& ctx, const base::Error& err) {
  if (!err.ok() && (base::Is(err, base::ErrCanceled) || base::Is(ctx.Err(), base::ErrCanceled))) return;
  std::lock_guard lock(prepareErrorMu_);
  if (err.ok()) {
    listErrorLast_.reset();
    return;
  }
  const base::Time now = clock_.Now();
  const base::Time since = listErrorLast_ ? listErrorLast_->Since : now;
  listErrorLast_ = TmuxDiscoveryFailure{"", err.Message(), since, now};
}

base::Error discoveryStatus::publishPrepareSessionError(const std::string& session_id, const base::Error& failure) {
  if (failure.ok()) return {};
  base::Error wrapped = base::Errorf("prepare tmux state for %s failed: %w", session_id, failure);
  const std::string message = wrapped.Message();
  std::lock_guard lock(prepareErrorMu_);
  const base::Time now = clock_.Now();
  prepareErrorEntry entry{message, now, now, now};
  bool suppressed = false;
  if (const auto prev = prepareErrorLast_.find(session_id); prev != prepareErrorLast_.end()) {
    entry.since = prev->second.since;
    if (prev->second.message == message && now.Sub(prev->second.notifiedAt) < kPrepareErrorRepeat) {
      suppressed = true;
      entry.notifiedAt = prev->second.notifiedAt;
    }
  }
  prepareErrorLast_[session_id] = entry;
  return suppressed ? base::Error() : wrapped;
}

void discoveryStatus::clearPrepareSessionError(const std::string& session_id) {
  if (session_id.empty()) return;
  std::lock_guard lock(prepareErrorMu_);
  prepareErrorLast_.erase(session_id);
}

void discoveryStatus::retainPrepareSessionErrors(const std::set<std::string>& seen) {
  std::lock_guard lock(prepareErrorMu_);
  std::erase_if(prepareErrorLast_, [&seen](const auto& item) { return !seen.contains(item.first); });
}

std::pair<std::optional<TmuxDiscoveryFailure>, std::vector<TmuxDiscoveryFailure>>
discoveryStatus::TmuxDiscoveryStatus() {
  std::lock_guard lock(prepareErrorMu_);
  std::vector<TmuxDiscoveryFailure> sessions;
  for (const auto& [id, entry] : prepareErrorLast_) {
    sessions.push_back(TmuxDiscoveryFailure{id, entry.message, entry.since, entry.lastSeen});
  }
  return {listErrorLast_, std::move(sessions)};
}

}  // namespace corvanta::ptyorch::detail
