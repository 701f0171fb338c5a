// The channel's output path: owned messages and live output kept in the
// order they were produced, live output packed into frames of up to 64 KiB
// within a 10 ms window, a bounded queue with an overflow list behind it,
// fences that drop stale entries, and the pump that waits for credit.
#include <utility>

#include "server/internal/wsapi/channel.h"
#include "server/internal/wsapi/connection.h"

namespace corvanta::wsapi::detail {

bool terminalChannel::congested() const { return !overflow_.empty() || outbound.Len() >= kCongestionMark; }

void terminalChannel::queueOwnedOutput(const base::Context& scope, terminalOutbound entry) {
  entry.ctx = scope;
  // Output accepted before the message leaves before it.
  if (!flushOutput()) {
    abandonOutbound(entry);
    return;
  }
  enqueueOutbound(std::move(entry));
}

void terminalChannel::enqueueOutbound(terminalOutbound entry) {
  entry.frame.terminalFence = entry.ctx.Done();
  if (ctx.Err()) {
    abandonOutbound(entry);
    return;
  }
  // The loop is the queue's only producer: with room now, the push cannot
  // fail, so the entry (and its payload) moves in without a copy.
  if (overflow_.empty() && outbound.Len() < outbound.Cap() && outbound.TrySend(std::move(entry))) return;
  stageOverflow(std::move(entry));
}

void terminalChannel::stageOverflow(terminalOutbound entry) {
  std::deque<terminalOutbound> kept;
  for (auto& e : overflow_) {
    if (e.ctx.Err() || (!entry.coalesce.empty() && e.coalesce == entry.coalesce)) {
      abandonOutbound(e);
    } else {
      kept.push_back(std::move(e));
    }
  }
  overflow_ = std::move(kept);
  overflow_.push_back(std::move(entry));
  if (overflow_.size() > kOverflowLimit) failConnection();
}

void terminalChannel::resumeOutbound() {
  // As in enqueueOutbound: with room, the push cannot fail, so the entry
  // moves rather than being copied for a try.
  while (!overflow_.empty() && outbound.Len() < outbound.Cap() && outbound.TrySend(std::move(overflow_.front()))) {
    overflow_.pop_front();
  }
  if (overflow_.empty()) overflow_ = {};
  pumpScreen();
  maybeStartRepaint();
  feedLive();
  if (pendingOutput_.due && !congested()) (void)flushBatch();
}

void terminalChannel::abandonOutbound(terminalOutbound& entry) {
  if (entry.release) {
    auto r = std::move(entry.release);
    entry.release = nullptr;
    r();
  }
  entry.frame.settleWrite(false);
}

void terminalChannel::discardOutbound() {
  for (auto& e : overflow_) abandonOutbound(e);
  overflow_ = {};
  while (auto e = outbound.TryRecv()) abandonOutbound(*e);
}

// ---- live output ----

void terminalChannel::acceptLive(std::string data) {
  liveBacklog_.data = std::move(data);
  liveBacklog_.offset = 0;
  liveBacklog_.generation = outputGeneration();
  liveBacklog_.fence = liveFence_.orElse(fence_.orElse(ctx));
  feedLive();
}

void terminalChannel::feedLive() {
  auto& b = liveBacklog_;
  while (!b.empty() && !congested()) {
    auto [taken, ok] = bufferOutput(std::string_view(b.data).substr(b.offset), b.generation, b.fence);
    b.offset += taken;
    if (!ok) break;
  }
  if (b.empty()) b = {};
}

std::pair<size_t, bool> terminalChannel::bufferOutput(std::string_view bytes, uint64_t gen,
                                                      const base::Context& fence) {
  auto& batch = pendingOutput_;
  if (!batch.data.empty() && (batch.generation != gen || batch.fence.Done() != fence.Done())) {
    if (!flushBatch()) return {0, false};
  }
  if (batch.data.empty()) {
    batch.generation = gen;
    batch.fence = fence;
    if (!batch.timer) batch.timer = base::NewTimer(clock_, kBatchWindow);
    // One allocation per frame instead of a doubling series of copies.
    batch.data.reserve(kBatchBytes);
  }
  const size_t n = std::min(kBatchBytes - batch.data.size(), bytes.size());
  batch.data.append(bytes.substr(0, n));
  if (batch.data.size() == kBatchBytes && !flushBatch()) return {n, false};
  return {n, true};
}

void terminalChannel::batchWindowExpired() {
  pendingOutput_.timer.reset();
  if (congested()) {
    pendingOutput_.due = true;
  } else {
    (void)flushBatch();
  }
}

bool terminalChannel::flushBatch() {
  std::string data = std::move(pendingOutput_.data);
  const uint64_t gen = pendingOutput_.generation;
  base::Context fence = pendingOutput_.fence;
  discardOutput();
  if (data.empty() || fence.Err()) return true;
  return outputFrame(fence, gen, std::move(data));
}

bool terminalChannel::flushOutput() {
  auto& b = liveBacklog_;
  while (!b.empty()) {
    auto [taken, ok] = bufferOutput(std::string_view(b.data).substr(b.offset), b.generation, b.fence);
    b.offset += taken;
    if (!ok) return false;
  }
  b = {};
  return flushBatch();
}

void terminalChannel::discardOutput() {
  if (pendingOutput_.timer) pendingOutput_.timer->Stop();
  pendingOutput_ = {};
}

void terminalChannel::discardLive() {
  discardOutput();
  liveBacklog_ = {};
  liveFence_.replace(fence_.orElse(ctx));
}

// ---- pump ----

void terminalChannel::runOutbound() {
  for (;;) {
    auto entry = outbound.RecvUntil(ctx);
    if (!entry) return;
    outboundSpace.TrySend(0);
    sendOutput(std::move(*entry));
  }
}

void terminalChannel::sendOutput(terminalOutbound entry) {
  if (entry.ctx.Err()) {
    abandonOutbound(entry);
    return;
  }
  auto& writer = mc->writer();
  const creditMode mode = entry.frame.stateCredit || entry.frame.ptyOutput ? creditWait : creditForce;
  auto adm = writer.admitCredit(static_cast<int64_t>(entry.frame.payload.size()), mode, entry.ctx.Done(),
                                ctx.Done());
  if (!adm.proceed) {
    abandonOutbound(entry);
    return;
  }
  entry.frame.creditAdmitted = adm.admitted;
  entry.frame.creditWireBytes = adm.bytes;
  (void)writer.sendFrame(entry.ctx.Done(), std::move(entry.frame));
  entry.frame.settle = nullptr;
  if (entry.release) entry.release();
}

}  // namespace corvanta::wsapi::detail
