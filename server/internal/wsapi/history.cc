// History snapshots: the recent scroll-back of the shown terminal, captured
// by the worker and sent in chunks, or a failure with its reason.
#include <utility>

#include "server/internal/applog/applog.h"
#include "server/internal/wirepb/terminal.pb.h"
#include "server/internal/wsapi/channel.h"
#include "server/internal/wsapi/connection.h"

namespace corvanta::wsapi::detail {

int terminalHistorySnapshotFailure(const base::Error& err) {
  if (base::Is(err, ErrTerminalHistorySnapshotUnsupported)) return wire::TERMINAL_HISTORY_SNAPSHOT_FAILURE_UNSUPPORTED;
  if (base::Is(err, ErrTerminalHistorySnapshotTooLarge)) return wire::TERMINAL_HISTORY_SNAPSHOT_FAILURE_TOO_LARGE;
  const auto* te = base::As<TerminalTargetError>(err);
  if (te && (te->Code == kCodeTargetNotFound || te->Code == kCodeStaleBackendInstance ||
             te->Code == kCodeTargetNotOwned)) {
    return wire::TERMINAL_HISTORY_SNAPSHOT_FAILURE_TARGET_CHANGED;
  }
  return wire::TERMINAL_HISTORY_SNAPSHOT_FAILURE_UNAVAILABLE;
}

void terminalChannel::requestHistorySnapshot(uint64_t gen, const std::string& requestID) {
  if (pending.stage != terminalSwitchStage::steady || gen != owner.generation) {
    failHistorySnapshot(gen, requestID, wire::TERMINAL_HISTORY_SNAPSHOT_FAILURE_NOT_READY);
    return;
  }
  // Under the channel scope: a later switch does not cancel the capture.
  enqueue({ctx, owner.generation, owner.target, nullptr, terminalHistorySnapshotJob{requestID}});
}

void terminalChannel::answerHistorySnapshot(const terminalResult& r) {
  if (r.job.ctx.Err()) return;
  const uint64_t gen = r.job.generation;
  const std::string& requestID = std::get<terminalHistorySnapshotJob>(r.job.op).requestID;
  if (pending.stage != terminalSwitchStage::steady || owner.generation != gen || owner.target != r.job.target) {
    failHistorySnapshot(gen, requestID, wire::TERMINAL_HISTORY_SNAPSHOT_FAILURE_TARGET_CHANGED);
    return;
  }
  base::Error err = r.err;
  if (!err && r.history.size() > kHistorySnapshotBytes) err = ErrTerminalHistorySnapshotTooLarge;
  if (err) {
    const int reason = terminalHistorySnapshotFailure(err);
    applog::Info("WS", "terminal history snapshot failed terminal=%s generation=%d request_id=%q reason=%s code=%s",
                 id, gen, requestID,
                 wire::TerminalHistorySnapshotFailure_Name(static_cast<wire::TerminalHistorySnapshotFailure>(reason)),
                 terminalErrorCode(err));
    failHistorySnapshot(gen, requestID, reason);
    return;
  }
  const std::string& h = r.history;
  size_t off = 0;
  do {
    const size_t n = std::min(kHistoryChunkBytes, h.size() - off);
    wire::TerminalServerMessage msg;
    auto* c = msg.mutable_history_snapshot_chunk();
    c->set_request_id(requestID);
    c->set_data(h.substr(off, n));
    off += n;
    c->set_last(off == h.size());
    sendKeyed(ctx, gen, std::move(msg), "");
  } while (off < h.size());
}

void terminalChannel::failHistorySnapshot(uint64_t gen, const std::string& requestID, int reason) {
  wire::TerminalServerMessage msg;
  auto* f = msg.mutable_history_snapshot_failed();
  f->set_request_id(requestID);
  f->set_reason(static_cast<wire::TerminalHistorySnapshotFailure>(reason));
  sendKeyed(ctx, gen, std::move(msg), "");
}

}  // namespace corvanta::wsapi::detail
