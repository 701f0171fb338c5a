// Terminal size reports: the phone asks for a size, the terminal may end up
// with another. With resize acknowledgement the channel tells the phone the
// size the terminal really has: in answer to each numbered resize, after a
// settled screen or continuous switch, and when a session wake or a poll
// finds it changed.
#include <utility>

#include "server/internal/applog/applog.h"
#include "server/internal/wirepb/multiplex.pb.h"
#include "server/internal/wirepb/values.h"
#include "server/internal/wsapi/channel.h"
#include "server/internal/wsapi/connection.h"

namespace corvanta::wsapi::detail {

using Stage = terminalSwitchStage;

base::Result<TerminalEffectiveSize> queryEffectiveSize(const base::Context& ctx,
                                                       const std::shared_ptr<TerminalLease>& lease,
                                                       const TerminalTargetV3& target) {
  auto* s = dynamic_cast<TerminalSizeReportLease*>(lease.get());
  if (!s) return NewTerminalTargetError(kCodeTerminalSwitchUnsupported);
  return s->EffectiveTerminalSize(ctx, target);
}

bool terminalChannel::resizeAckActive(const TerminalTargetV3& target) const {
  if (!resizeAckEnabled) return false;
  for (const auto& name : acceptedCaps(target)) {
    if (name == wirepb::kCapResizeAckV1) return true;
  }
  return false;
}

bool terminalChannel::admitResizeSeq(uint64_t seq) {
  if (!resizeAckEnabled || seq == 0) return true;
  if (seq <= resizeAck_.maxSeq) {
    // Out of order: not applied, but the phone still gets its answer.
    if (pending.stage == Stage::steady) enqueueSizeReport(seq, true);
    return false;
  }
  resizeAck_.maxSeq = seq;
  return true;
}

void terminalChannel::enqueueSizeReport(uint64_t seq, bool always) {
  if (pending.stage != Stage::steady || !resizeAckActive(owner.target)) return;
  enqueue({work_.orElse(ctx), owner.generation, owner.target, nullptr, terminalSizeReportJob{seq, always}});
}

void terminalChannel::reportSizeAfterSettle() {
  resizeAck_.watch.reset();
  resizeAck_.watchDirty = false;
  enqueueSizeReport(resizeAck_.maxSeq, true);
  armSizePoll();
}

void terminalChannel::watchSizeChange() {
  if (pending.stage != Stage::steady || !resizeAckActive(owner.target)) return;
  auto& a = resizeAck_;
  if (a.watch && !a.watch->Err()) {
    // One watch at a time; signals meanwhile make one more afterwards.
    a.watchDirty = true;
    return;
  }
  a.watch = work_.orElse(ctx);
  a.watchDirty = false;
  enqueueSizeReport(a.maxSeq, false);
}

void terminalChannel::armSizePoll() {
  stopSizePoll();
  if (pending.stage != Stage::steady || !visible || !resizeAckActive(owner.target)) return;
  auto* poll = dynamic_cast<const TerminalSizePollBackend*>(mc->deps().TerminalBackend.get());
  if (!poll) return;
  const base::Duration interval = poll->TerminalSizePollInterval(owner.target);
  if (interval > base::Duration()) sizePoll_ = base::NewTimer(clock_, interval);
}

void terminalChannel::stopSizePoll() {
  if (sizePoll_) sizePoll_->Stop();
  sizePoll_.reset();
}

void terminalChannel::sizePollElapsed() {
  sizePoll_.reset();
  watchSizeChange();
  armSizePoll();
}

void terminalChannel::resultSizeReport(const terminalResult& r) {
  const auto& job = std::get<terminalSizeReportJob>(r.job.op);
  if (!job.always) resizeAck_.watch.reset();
  if (r.err) {
    applog::Warn("WS", "terminal effective size query failed terminal=%s code=%s", id, terminalErrorCode(r.err));
  } else {
    const auto& last = resizeAck_.reported;
    const bool changed = !resizeAck_.reportedSet || r.size.Cols != last.Cols || r.size.Rows != last.Rows ||
                         r.size.Known != last.Known;
    if (job.always || changed) sendTerminalSize(job.seq, r.size);
  }
  if (!job.always && resizeAck_.watchDirty) watchSizeChange();
}

void terminalChannel::resultResizeAck(const terminalResult& r) {
  const auto& job = std::get<terminalResizeJob>(r.job.op);
  if (job.ackSeq == 0 || pending.stage != Stage::steady || r.job.generation != owner.generation) return;
  if (r.sizeErr) {
    applog::Warn("WS", "terminal effective size query failed terminal=%s code=%s", id, terminalErrorCode(r.sizeErr));
    return;
  }
  sendTerminalSize(job.ackSeq, r.size);
}

void terminalChannel::sendTerminalSize(uint64_t seq, const TerminalEffectiveSize& size) {
  if (!resizeAckActive(owner.target)) return;
  resizeAck_.reported = size;
  resizeAck_.reportedSet = true;
  wire::TerminalServerMessage msg;
  auto* m = msg.mutable_terminal_size();
  m->set_seq(seq);
  if (size.Known) {
    m->set_cols(size.Cols);
    m->set_rows(size.Rows);
  }
  sendKeyed(events_.orElse(ctx), owner.generation, std::move(msg), "");
}

}  // namespace corvanta::wsapi::detail
