// The pump of one tunnel: target to phone in binary messages of at most
// 32 KiB, phone to target one whole message at a time, half-closes in both
// directions (an empty text message means "no more data" either way), and an
// idle watchdog on the clock.
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/sync/task.h"
#include "server/internal/tunnel/tunnel.h"

namespace corvanta::tunnel::detail {
namespace {

class pump : public std::enable_shared_from_this<pump> {
 public:
  pump(std::shared_ptr<netadapter::WsConn> ws, std::unique_ptr<netadapter::Conn> upstream, base::Duration idle,
       const base::Clock& clock)
      : ws_(std::move(ws)),
        upstream_(std::move(upstream)),
        upstreamTCP_(dynamic_cast<netadapter::WriteCloser*>(upstream_.get())),
        idle_(idle),
        clock_(clock) {
    touch();
  }

  void run() {
    ws_->SetReadLimit(kMaxClientMessageBytes);
    scheduleWatchdog();
    {
      base::TaskGroup directions;
      auto self = shared_from_this();
      if (base::Go(directions, "tunnel-up", [self] { self->upstreamToWS(); }) ||
          base::Go(directions, "tunnel-down", [self] { self->wsToUpstream(); })) {
        closeAll();  // a direction that could not start ends the other
      }
      directions.Wait();
    }
    stopWatchdog();
    (void)upstream_->Close();
    ws_->Close();
  }

 private:
  enum class side { kClient, kUpstream };

  void touch() { lastActivity_.store(clock_.Now().UnixNanoseconds(), std::memory_order_relaxed); }

  void scheduleWatchdog() {
    std::lock_guard lock(watchMu_);
    if (watchStopped_) return;
    std::weak_ptr<pump> weak = weak_from_this();
    watchdog_ = clock_.Schedule(clock_.SteadyNow() + idle_ / 4, [weak] {
      if (auto self = weak.lock()) self->watchdogTick();
    });
  }

  void watchdogTick() {
    const int64_t last = lastActivity_.load(std::memory_order_relaxed);
    if (clock_.Now().UnixNanoseconds() - last >= idle_.Nanoseconds()) {
      closeAll();
      return;
    }
    scheduleWatchdog();
  }

  void stopWatchdog() {
    std::lock_guard lock(watchMu_);
    watchStopped_ = true;
    watchdog_.Stop();
  }

  // Both sides closed: blocked reads and writes on either fail at once.
  void closeAll() {
    ws_->Close();
    (void)upstream_->Close();
  }

  // Records that `s` half-closed; whether both have.
  bool markEOF(side s) {
    std::lock_guard lock(eofMu_);
    (s == side::kClient ? clientEOF_ : upstreamEOF_) = true;
    return clientEOF_ && upstreamEOF_;
  }

  bool clientEOF() {
    std::lock_guard lock(eofMu_);
    return clientEOF_;
  }

  base::Time writeDeadline() const { return clock_.Now().Add(idle_); }

  void upstreamToWS() {
    std::vector<char> buf(kUpstreamReadBytes);
    for (;;) {
      base::Result<size_t> n = upstream_->Read(std::span<char>(buf));
      if (n) {
        touch();
        ws_->SetWriteDeadline(writeDeadline());
        if (ws_->WriteMessage(netadapter::MessageType::kBinary, std::string_view(buf.data(), *n))) {
          closeAll();
          return;
        }
        continue;
      }
      if (n.error() == netadapter::ErrEOF) {
        touch();
        ws_->SetWriteDeadline(writeDeadline());
        // The empty text message tells the phone the target is done writing.
        if (ws_->WriteMessage(netadapter::MessageType::kText, "") || markEOF(side::kUpstream)) closeAll();
        return;
      }
      closeAll();
      return;
    }
  }

  void wsToUpstream() {
    for (;;) {
      base::Result<netadapter::WsMessage> msg = ws_->ReadMessage();
      if (!msg) {
        closeAll();
        return;
      }
      if (msg->type == netadapter::MessageType::kText) {
        if (clientEOF()) continue;  // only the first one counts
        if (upstreamTCP_ != nullptr) {
          (void)upstreamTCP_->CloseWrite();
        } else {
          (void)upstream_->Close();
        }
        if (markEOF(side::kClient)) {
          closeAll();
          return;
        }
        continue;
      }
      if (clientEOF()) {
        rejectDataAfterEOF();
        return;
      }
      touch();
      upstream_->SetWriteDeadline(writeDeadline());
      if (upstream_->Write(std::span<const char>(msg->data.data(), msg->data.size()))) {
        closeAll();
        return;
      }
    }
  }

  void rejectDataAfterEOF() {
    (void)ws_->WriteClose(netadapter::kCloseProtocolError, "data after half-close",
                          clock_.Now().Add(kCloseWriteDeadline));
    closeAll();
  }

  const std::shared_ptr<netadapter::WsConn> ws_;
  const std::unique_ptr<netadapter::Conn> upstream_;
  netadapter::WriteCloser* const upstreamTCP_;  // null: no half-close, the target is closed instead
  const base::Duration idle_;
  const base::Clock& clock_;
  std::atomic<int64_t> lastActivity_{0};  // wall time of the last data, in Unix nanoseconds

  std::mutex eofMu_;
  bool clientEOF_ = false;    // guarded by eofMu_
  bool upstreamEOF_ = false;  // guarded by eofMu_

  std::mutex watchMu_;
  bool watchStopped_ = false;  // guarded by watchMu_
  base::Alarm watchdog_;       // guarded by watchMu_
};

}  // namespace

void pipe(const std::shared_ptr<netadapter::WsConn>& ws, std::unique_ptr<netadapter::Conn> upstream,
          base::Duration idle, const base::Clock& clock) {
  std::make_shared<pump>(ws, std::move(upstream), idle, clock)->run();
}

}  // namespace corvanta::tunnel::detail
