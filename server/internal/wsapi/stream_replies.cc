// Stream attach bookkeeping of a terminal channel: the operation being
// traced, the reattach budget of a live stream, the lines that trace stream
// operations, and the phone's query replies sent to the attached stream
// while a switch is pending.
#include <string>
#include <utility>

#include "server/internal/applog/applog.h"
#include "server/internal/termstream/termstream.h"
#include "server/internal/wsapi/channel.h"
#include "server/internal/wsapi/stream.h"

namespace corvanta::wsapi {

base::Duration StreamElapsed(base::Time started, base::Time now) {
  if (started.IsZero()) return {};
  // Halves round away from zero.
  const int64_t ns = now.Sub(started).count();
  const int64_t ms = base::Millisecond.count();
  const int64_t half = ns < 0 ? -ms / 2 : ms / 2;
  return base::Duration((ns + half) / ms * ms);
}

namespace detail {

using Stage = terminalSwitchStage;

bool terminalStreamState::admitReattach(base::Time now) {
  while (!reattaches.empty() && now.Sub(reattaches.front()) >= kReattachWindow) reattaches.pop_front();
  if (reattaches.size() >= static_cast<size_t>(kReattachLimit)) return false;
  reattaches.push_back(now);
  return true;
}

base::Duration terminalStreamState::elapsed(base::Time now) const { return StreamElapsed(started, now); }

void terminalChannel::beginOperation(std::string_view op) {
  stream_.operation = std::string(op);
  stream_.started = clock_.Now();
}

void terminalChannel::noteStreamReattach() {
  applog::Info("WS", "terminal stream reattach terminal=%s generation=%d attempt=%d limit=%d window=%s", id,
               owner.generation, stream_.reattaches.size(), terminalStreamState::kReattachLimit,
               terminalStreamState::kReattachWindow);
}

void terminalChannel::noteStreamReady() {
  if (!liveStream_) return;
  applog::Info("WS", "terminal stream ready terminal=%s generation=%d op=%s phase=%s elapsed=%s", id, generation,
               stream_.operation, pending.phase, stream_.elapsed(clock_.Now()));
}

void terminalChannel::noteStreamTimeout() {
  if (!streamAttachEnabled) return;
  applog::Warn("WS", "terminal operation timeout terminal=%s generation=%d op=%s stage=%s elapsed=%s", id, generation,
               stream_.operation, stageName(pending.stage), stream_.elapsed(clock_.Now()));
}

void terminalChannel::noteStreamBlocked(std::string_view code) {
  if (!streamAttachEnabled) return;
  applog::Warn("WS", "terminal stream blocked terminal=%s generation=%d op=%s code=%s", id, generation,
               stream_.operation, code);
}

bool terminalChannel::routeStreamQueryReplies(TerminalInputDataV3& input) {
  // The attached stream asked these questions; the pending target did not,
  // so its answers must not wait for the switch or reach the new pane.
  if (!streamAttachEnabled || !liveStream_ || !live_ || input.Kind != "bytes" ||
      (pending.stage != Stage::validating && pending.stage != Stage::focusing)) {
    return true;
  }
  std::string replies, rest;
  for (const auto& seg : termstream::SplitQueryReplies(input.Data)) {
    (seg.Reply ? replies : rest).append(seg.Data);
  }
  if (replies.empty()) return true;
  flushInput();
  enqueue({ctx, generation, owner.target, nullptr, terminalQueryReplyJob{std::move(replies)}});
  if (rest.empty()) return false;
  input.Data = std::move(rest);
  return true;
}

}  // namespace detail
}  // namespace corvanta::wsapi
