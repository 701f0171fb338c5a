#include "server/internal/wsapi/writer.h"

#include <algorithm>
#include <utility>

#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "server/internal/applog/applog.h"
#include "server/internal/multiplexproto/codec.h"
#include "server/internal/netadapter/websocket.h"
#include "server/internal/wirepb/codec.h"
#include "server/internal/wirepb/multiplex.pb.h"

namespace corvanta::wsapi::detail {
namespace {

constexpr base::Duration kDefaultWriteTimeout = 10 * base::Second;
constexpr base::Duration kCloseWriteTimeout = 100 * base::Millisecond;

bool fired(const base::Signal& s) { return s && s.Fired(); }

void logOutboundServerFrame(const wire::ServerFrame& frame) {
  auto& log = applog::Default();
  if (!log.DebugEnabled("WS")) return;
  std::string type = serverFrameType(frame);
  std::string text;
  if (frame.has_terminal()) {
    const auto& t = frame.terminal();
    if (t.has_output()) return;
    type += "/" + wirepb::OneofMemberName(t, "body");
    if (t.has_history_snapshot_chunk()) {
      const auto& c = t.history_snapshot_chunk();
      text = base::Sprintf("terminal_id=%q generation=%d request_id=%q bytes=%d last=%t", t.terminal_id(),
                           t.generation(), c.request_id(), c.data().size(), c.last());
    }
  }
  if (text.empty()) text = frame.ShortDebugString();
  log.WSMessage("send", "", type, text);
}

}  // namespace

void outboundFrame::settleWrite(bool written) {
  if (!settle) return;
  auto fn = std::move(settle);
  settle = nullptr;
  fn(written);
}

std::string serverFrameType(const wire::ServerFrame& frame) { return wirepb::OneofMemberName(frame, "message"); }

// ---- flow controller ----

flowController::flowController(const base::Clock& clock, base::Duration starvationTimeout)
    : clock_(clock), starvationTimeout_(starvationTimeout > base::Duration() ? starvationTimeout : kStarvationTimeout) {}

bool flowController::Enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

bool flowController::ApplyUpdate(int64_t consumedBytes, int64_t consumedFrames, int64_t windowBytes,
                                 int64_t windowFrames) {
  std::lock_guard lock(mu_);
  if (consumedBytes < 0 || consumedFrames < 0 || windowBytes < 0 || windowFrames < 0) return enabled_;
  bool changed = false;
  if (consumedBytes >= consumedBytes_) {
    changed = changed || consumedBytes > consumedBytes_;
    consumedBytes_ = consumedBytes;
  }
  if (consumedFrames >= consumedFrames_) {
    changed = changed || consumedFrames > consumedFrames_;
    consumedFrames_ = consumedFrames;
  }
  const int64_t wb = std::min(windowBytes, maxWindowBytes_);
  const int64_t wf = std::min(windowFrames, maxWindowFrames_);
  changed = changed || wb != windowBytes_ || wf != windowFrames_;
  windowBytes_ = wb;
  windowFrames_ = wf;
  if (!enabled_) {
    enabled_ = true;
    wakeLocked();
  } else if (changed) {
    wakeLocked();
  }
  return enabled_;
}

void flowController::wakeLocked() {
  notify_.Fire();
  notify_ = base::Signal();
}

bool flowController::tryReserveLocked(int64_t bytes, bool force) {
  bytes = std::max<int64_t>(bytes, 0);
  const int64_t inBytes = std::max<int64_t>(sentBytes_ - consumedBytes_ + reservedBytes_, 0);
  const int64_t inFrames = std::max<int64_t>(sentFrames_ - consumedFrames_ + reservedFrames_, 0);
  const bool idle = inBytes == 0 && inFrames == 0 && reservedBytes_ == 0 && reservedFrames_ == 0;
  if (!force && !idle && (bytes > windowBytes_ - inBytes || windowFrames_ - inFrames < 1)) return false;
  reservedBytes_ += bytes;
  reservedFrames_ += 1;
  return true;
}

flowController::waitResult flowController::WaitReserve(int64_t bytes, const base::Signal& cancelA,
                                                       const base::Signal& cancelB, const base::Signal& stop) {
  {
    // Most frames fit at once: they need no starvation timer.
    std::lock_guard lock(mu_);
    if (!enabled_ || tryReserveLocked(bytes, false)) return {true, false};
  }
  base::Timer timer = base::NewTimer(clock_, starvationTimeout_);
  waitStarted_.Notify();
  waitResult out;
  for (;;) {
    base::Signal notify = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!enabled_ || tryReserveLocked(bytes, false)) {
        out.reserved = true;
        break;
      }
      notify = notify_;
    }
    if (fired(cancelA) || fired(cancelB) || fired(stop)) break;
    const int i = base::Select({base::SignalCase(stop), base::SignalCase(cancelB), base::SignalCase(cancelA),
                                timer.C().RecvCase(), base::SignalCase(notify)});
    if (i == 3) {
      out.starved = true;
      break;
    }
    if (i != 4) break;
  }
  timer.Stop();
  return out;
}

void flowController::ForceReserve(int64_t bytes) {
  std::lock_guard lock(mu_);
  if (enabled_) tryReserveLocked(bytes, true);
}

void flowController::Commit(int64_t bytes) {
  std::lock_guard lock(mu_);
  if (!enabled_) return;
  bytes = std::max<int64_t>(bytes, 0);
  reservedBytes_ = std::max<int64_t>(reservedBytes_ - bytes, 0);
  reservedFrames_ = std::max<int64_t>(reservedFrames_ - 1, 0);
  sentBytes_ += bytes;
  sentFrames_ += 1;
}

void flowController::ReleaseReserve(int64_t bytes) {
  std::lock_guard lock(mu_);
  if (!enabled_) return;
  bytes = std::max<int64_t>(bytes, 0);
  reservedBytes_ = std::max<int64_t>(reservedBytes_ - bytes, 0);
  reservedFrames_ = std::max<int64_t>(reservedFrames_ - 1, 0);
  wakeLocked();
}

flowController::books flowController::Books() const {
  std::lock_guard lock(mu_);
  return {enabled_,        windowBytes_,    windowFrames_,  sentBytes_,     sentFrames_,
          consumedBytes_, consumedFrames_, reservedBytes_, reservedFrames_};
}

// ---- writer ----

multiplexWriter::multiplexWriter(std::shared_ptr<netadapter::WsConn> conn, std::shared_ptr<flowController> flow,
                                 const base::Clock& clock)
    : conn_(std::move(conn)), clock_(clock), outbound_(kOutboundQueueFrames), flow_(std::move(flow)), frameSlot_(1) {
  frameSlot_.TrySend(0);
}

multiplexWriter::~multiplexWriter() { wg_.Wait(); }

void multiplexWriter::start(base::Signal stop, base::Signal done) {
  stopCh_ = std::move(stop);
  doneCh_ = std::move(done);
  if (auto err = base::Go(wg_, "ws-writer", [this] { run(); })) {
    closed_ = true;
    doneCh_.Fire();
  }
}

void multiplexWriter::wait() { wg_.Wait(); }

void multiplexWriter::releaseCredit(const outboundFrame& f) {
  if (f.creditAdmitted) flow_->ReleaseReserve(f.creditWireBytes);
}

void multiplexWriter::run() {
  for (;;) {
    std::optional<outboundFrame> got;
    const int i = base::Select({outbound_.RecvCase(&got), base::SignalCase(stopCh_)});
    if (i == 0 && got) {
      releaseOutboundBytes(static_cast<int64_t>(got->payload.size()));
      if (!writeSingleFrame(*got)) {
        releaseCredit(*got);
        break;
      }
      continue;
    }
    // Stopped: write what is still queued, then end.
    while (auto f = outbound_.TryRecv()) {
      releaseOutboundBytes(static_cast<int64_t>(f->payload.size()));
      if (!writeSingleFrame(*f)) releaseCredit(*f);
    }
    break;
  }
  closed_ = true;
  doneCh_.Fire();
  { std::unique_lock wait(lifecycleMu_); }
  drainPending();
}

void multiplexWriter::drainPending() {
  while (auto f = outbound_.TryRecv()) {
    releaseOutboundBytes(static_cast<int64_t>(f->payload.size()));
    releaseCredit(*f);
    f->settleWrite(false);
  }
}

bool multiplexWriter::writeSingleFrame(outboundFrame& f) {
  if (fired(f.terminalFence)) {
    releaseCredit(f);
    f.settleWrite(false);
    return true;
  }
  const base::Duration timeout = f.writeTimeout > base::Duration() ? f.writeTimeout : kDefaultWriteTimeout;
  conn_->SetWriteDeadline(clock_.Now().Add(timeout));
  if (f.messageType == kMessageClose) {
    if (auto err = conn_->WriteClose(f.closeCode, f.closeText, clock_.Now().Add(kCloseWriteTimeout))) {
      applog::Warn("WS", "multiplex close failed: %v", err);
      return false;
    }
    return true;
  }
  auto type = static_cast<netadapter::MessageType>(f.messageType);
  if (auto err = conn_->WriteMessage(type, f.payload)) {
    applog::Warn("WS", "multiplex write failed: %v", err);
    f.settleWrite(false);
    return false;
  }
  if (f.creditAdmitted) flow_->Commit(f.creditWireBytes);
  f.settleWrite(true);
  return true;
}

bool multiplexWriter::acquireFrameSlot(const base::Signal& cancel, bool wait) {
  if (fired(cancel) || fired(stopCh_)) return false;
  if (wait) {
    const int i = base::Select({frameSlot_.RecvCase(), base::SignalCase(cancel), base::SignalCase(stopCh_)});
    if (i != 0) return false;
  } else if (!frameSlot_.TryRecv()) {
    return false;
  }
  if (fired(cancel) || fired(stopCh_)) {
    releaseFrameSlot();
    return false;
  }
  return true;
}

void multiplexWriter::releaseFrameSlot() { frameSlot_.TrySend(0); }

base::Result<outboundFrame> multiplexWriter::encodeOutboundServerFrame(const wire::ServerFrame& frame) {
  auto bytes = multiplexproto::EncodeServerFrame(frame);
  if (!bytes.ok()) {
    applog::Warn("WS", "multiplex frame %s not encoded: %v", serverFrameType(frame), bytes.error());
    return bytes.error();
  }
  logOutboundServerFrame(frame);
  outboundFrame f;
  f.payload = std::move(*bytes);
  return f;
}

bool multiplexWriter::trySendServerFrame(const wire::ServerFrame& frame) {
  return sendServerFrame(frame, nullptr, creditForce, false);
}

bool multiplexWriter::sendServerFrameMode(const wire::ServerFrame& frame, const base::Signal& cancel,
                                          creditMode mode) {
  return sendServerFrame(frame, cancel, mode, true);
}

bool multiplexWriter::sendServerFrame(const wire::ServerFrame& frame, const base::Signal& cancel, creditMode mode,
                                      bool wait) {
  if (!acquireFrameSlot(cancel, wait)) return false;
  bool queued = false;
  if (auto f = encodeOutboundServerFrame(frame); f.ok()) {
    auto adm = admitCredit(static_cast<int64_t>(f->payload.size()), mode, cancel, nullptr);
    if (adm.proceed) {
      f->creditAdmitted = adm.admitted;
      f->creditWireBytes = adm.bytes;
      queued = wait ? sendFrame(cancel, std::move(*f)) : sendFrameNonBlocking(std::move(*f));
    }
  }
  releaseFrameSlot();
  return queued;
}

creditAdmission multiplexWriter::admitCredit(int64_t bytes, creditMode mode, const base::Signal& cancelA,
                                             const base::Signal& cancelB) {
  if (!flow_ || mode == creditNone || !flow_->Enabled()) return {false, 0, true};
  if (mode == creditWait) {
    auto r = flow_->WaitReserve(bytes, cancelA, cancelB, stopCh_);
    if (r.reserved) return {true, bytes, true};
    if (r.starved && onFlowStarvation_) onFlowStarvation_();
    return {false, 0, false};
  }
  if (mode == creditForce) {
    flow_->ForceReserve(bytes);
    return {true, bytes, true};
  }
  return {false, 0, true};
}

bool multiplexWriter::enterSend(std::shared_lock<std::shared_mutex>& lock) {
  lock = std::shared_lock(lifecycleMu_);
  return !closed_;
}

bool multiplexWriter::sendFrame(const base::Signal& cancel, outboundFrame frame) {
  const auto n = static_cast<int64_t>(frame.payload.size());
  auto giveUp = [this, &frame](bool bytesHeld, int64_t held) {
    if (bytesHeld) releaseOutboundBytes(held);
    releaseCredit(frame);
    frame.settleWrite(false);
    return false;
  };
  std::shared_lock<std::shared_mutex> lock;
  if (!enterSend(lock)) return giveUp(false, 0);
  if (!reserveOutboundBytes(n, cancel)) return giveUp(false, 0);
  // A copy goes into the queue so that the settle callback stays here when
  // the frame is not taken; the payload moves, giving up needs only its size.
  auto settle = std::move(frame.settle);
  frame.settle = nullptr;
  std::string payload = std::move(frame.payload);
  outboundFrame queuedCopy = frame;
  queuedCopy.payload = std::move(payload);
  queuedCopy.settle = settle;
  const int i = base::Select({outbound_.SendCase(std::move(queuedCopy)), base::SignalCase(cancel),
                              base::SignalCase(stopCh_)});
  if (i == 0) return true;
  frame.settle = std::move(settle);
  return giveUp(true, n);
}

bool multiplexWriter::sendFrameNonBlocking(outboundFrame frame) {
  const auto n = static_cast<int64_t>(frame.payload.size());
  std::shared_lock<std::shared_mutex> lock;
  if (!enterSend(lock) || !tryReserveOutboundBytes(n)) {
    releaseCredit(frame);
    return false;
  }
  // Giving up needs only the size and the credit fields, which a move keeps.
  if (fired(stopCh_) || !outbound_.TrySend(std::move(frame))) {
    releaseOutboundBytes(n);
    releaseCredit(frame);
    return false;
  }
  return true;
}

bool multiplexWriter::reserveOutboundBytes(int64_t n, const base::Signal& cancel) {
  if (n <= 0) return true;
  for (;;) {
    base::Signal wake = nullptr;
    {
      std::lock_guard lock(bytesMu_);
      if (queuedBytes_ == 0 || queuedBytes_ + n <= kOutboundQueuedBytes) {
        queuedBytes_ += n;
        return true;
      }
      if (!bytesNotify_) bytesNotify_ = base::Signal();
      wake = bytesNotify_;
    }
    const int i = base::Select({base::SignalCase(cancel), base::SignalCase(stopCh_), base::SignalCase(wake)});
    if (i != 2) return false;
  }
}

bool multiplexWriter::tryReserveOutboundBytes(int64_t n) {
  if (n <= 0) return true;
  std::lock_guard lock(bytesMu_);
  if (queuedBytes_ != 0 && queuedBytes_ + n > kOutboundQueuedBytes) return false;
  queuedBytes_ += n;
  return true;
}

void multiplexWriter::releaseOutboundBytes(int64_t n) {
  std::lock_guard lock(bytesMu_);
  queuedBytes_ = std::max<int64_t>(queuedBytes_ - n, 0);
  if (bytesNotify_) {
    bytesNotify_.Fire();
    bytesNotify_ = nullptr;
  }
}

void multiplexWriter::sendClose(int code, const std::string& text) {
  std::call_once(closeOnce_, [&] { (void)conn_->WriteClose(code, text, clock_.Now().Add(kCloseWriteTimeout)); });
}

bool multiplexWriter::sendQueuedClose(int code, const std::string& text) {
  bool queued = false;
  std::call_once(closeOnce_, [&] {
    outboundFrame f;
    f.messageType = kMessageClose;
    f.closeCode = code;
    f.closeText = text;
    std::shared_lock<std::shared_mutex> lock;
    queued = enterSend(lock) && outbound_.TrySend(std::move(f));
    // A close that cannot follow the queued frames still ends the connection.
    if (!queued) conn_->Close();
  });
  return queued;
}

}  // namespace corvanta::wsapi::detail
