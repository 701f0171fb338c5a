// The one writer task of a multiplexed connection, its bounded outbound
// queue, and the credit books that bound what is in flight to the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/clock/clock.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "base/time/time.h"

namespace corvanta::netadapter {
class WsConn;
}  // namespace corvanta::netadapter
namespace corvanta::wire {
class ServerFrame;
}  // namespace corvanta::wire

namespace corvanta::wsapi::detail {

inline constexpr int kOutboundQueueFrames = 256;
inline constexpr int64_t kOutboundQueuedBytes = 8388608;
inline constexpr int64_t kInitialWindowBytes = 262144;
inline constexpr int64_t kInitialWindowFrames = 16;
inline constexpr int64_t kMaxWindowBytes = 8388608;
inline constexpr int64_t kMaxWindowFrames = 64;
inline constexpr base::Duration kStarvationTimeout = 60 * base::Second;

inline constexpr int kMessageBinary = 2;
inline constexpr int kMessageClose = 8;

// How a producer asks for credit.
enum creditMode : int { creditNone = 0, creditWait = 1, creditForce = 2 };

// One queued message.
struct outboundFrame {
  bool stateCredit = false;  // state frames that wait for credit
  bool ptyOutput = false;    // terminal output
  base::Signal terminalFence = nullptr;  // fired before the write: the frame is stale
  int messageType = kMessageBinary;
  std::string payload;  // flags byte and ServerFrame; empty for close frames
  int closeCode = 0;
  std::string closeText;
  base::Duration writeTimeout;  // 0: 10 seconds
  bool creditAdmitted = false;
  int64_t creditWireBytes = 0;
  std::function<void(bool written)> settle;

  // Tells `settle`, at most once, whether the frame was written.
  void settleWrite(bool written);
};

// The client's credit window and what is in flight against it.
class flowController {
 public:
  struct books {
    bool enabled;
    int64_t windowBytes, windowFrames;
    int64_t sentBytes, sentFrames, consumedBytes, consumedFrames, reservedBytes, reservedFrames;
  };
  struct waitResult {
    bool reserved = false;
    bool starved = false;
  };

  flowController(const base::Clock& clock, base::Duration starvationTimeout);

  bool Enabled() const;
  // Applies a client update; the first accepted one enables credit. Returns
  // whether credit is enabled.
  bool ApplyUpdate(int64_t consumedBytes, int64_t consumedFrames, int64_t windowBytes, int64_t windowFrames);
  // Waits until a frame of `bytes` fits the window, giving up on the three
  // signals; starved after the starvation timeout of this one wait.
  waitResult WaitReserve(int64_t bytes, const base::Signal& cancelA, const base::Signal& cancelB,
                         const base::Signal& stop);
  void ForceReserve(int64_t bytes);
  // A reserved frame was written.
  void Commit(int64_t bytes);
  // A reserved frame was not written.
  void ReleaseReserve(int64_t bytes);
  books Books() const;
  // Notified each time a credit wait starts its starvation timer.
  base::Notifier& waitStarted() { return waitStarted_; }

 private:
  bool tryReserveLocked(int64_t bytes, bool force);
  void wakeLocked();

  const base::Clock& clock_;
  mutable std::mutex mu_;
  bool enabled_ = false;
  int64_t windowBytes_ = kInitialWindowBytes;
  int64_t windowFrames_ = kInitialWindowFrames;
  int64_t sentBytes_ = 0, sentFrames_ = 0;
  int64_t consumedBytes_ = 0, consumedFrames_ = 0;
  int64_t reservedBytes_ = 0, reservedFrames_ = 0;
  base::Signal notify_;
  const int64_t maxWindowBytes_ = kMaxWindowBytes;
  const int64_t maxWindowFrames_ = kMaxWindowFrames;
  const base::Duration starvationTimeout_;
  base::Notifier waitStarted_;
};

// What admitCredit decided.
struct creditAdmission {
  bool admitted = false;
  int64_t bytes = 0;
  bool proceed = false;
};

// The live mode of a connection (wire LiveMode and LiveModeReason values).
// All fields are guarded by `mu`.
struct unackedLiveController {
  std::mutex mu;
  int requested = 0;
  int actual = 1;  // safe credit
  int64_t generation = 0;
  base::Time lastOverload;
  int overloadsInWindow = 0;
  bool tripped = false;
  bool recovering = false;
};

struct unackedOverloadDecision {
  bool downgrade = false;
  int64_t generation = 0;
  bool started = false;
};

// The answer to a requested live mode.
struct liveModeAnswer {
  int mode = 0;
  int64_t generation = 0;
  int reason = 0;
  bool activate = false;
};

inline constexpr base::Duration kOverloadWindow = 30 * base::Second;

class multiplexWriter {
 public:
  multiplexWriter(std::shared_ptr<netadapter::WsConn> conn, std::shared_ptr<flowController> flow,
                  const base::Clock& clock);
  ~multiplexWriter();
  multiplexWriter(const multiplexWriter&) = delete;
  multiplexWriter& operator=(const multiplexWriter&) = delete;

  // Starts the writer task; `done` fires when it ends.
  void start(base::Signal stop, base::Signal done);
  void wait();
  // Runs when a credit wait starves.
  void setStarvationHook(std::function<void()> hook) { onFlowStarvation_ = std::move(hook); }

  // Queues a server frame without waiting (credit forced).
  bool trySendServerFrame(const wire::ServerFrame& frame);
  // Queues a server frame, waiting for the frame slot, credit, byte budget
  // and queue room until `cancel` or the stop signal fires.
  bool sendServerFrameMode(const wire::ServerFrame& frame, const base::Signal& cancel, creditMode mode);

  creditAdmission admitCredit(int64_t bytes, creditMode mode, const base::Signal& cancelA,
                              const base::Signal& cancelB);
  // Waits for byte budget and queue room; on failure the frame is settled
  // false and its bytes and credit are returned.
  bool sendFrame(const base::Signal& cancel, outboundFrame frame);
  // Queues at once or fails, returning what it held; never settles.
  bool sendFrameNonBlocking(outboundFrame frame);

  // The connection's one close frame, written here and now.
  void sendClose(int code, const std::string& text);
  // The connection's one close frame, behind what is queued; closes the
  // socket at once when it cannot be queued.
  bool sendQueuedClose(int code, const std::string& text);

  flowController& flow() { return *flow_; }

  // Live mode.
  unackedLiveController& live();
  bool unackedLiveActive();
  int64_t currentLiveGeneration();
  liveModeAnswer prepareRequestedLiveMode(int requested);
  void commitUnackedActivation(int64_t generation);
  unackedOverloadDecision beginUnackedOverload(int reason, int64_t generation);
  std::pair<int64_t, bool> beginServerQueueRecovery();
  void finishUnackedRecovery(int64_t generation);
  std::pair<int, int64_t> markUnackedDowngraded();

  base::Signal stopSignal() const { return stopCh_; }
  // Frames waiting in the queue.
  size_t queued() const { return outbound_.Len(); }

 private:
  void run();
  bool writeSingleFrame(outboundFrame& f);
  void drainPending();
  void releaseCredit(const outboundFrame& f);

  // The one server-frame send: waiting for each step, or trying once.
  bool sendServerFrame(const wire::ServerFrame& frame, const base::Signal& cancel, creditMode mode, bool wait);
  bool acquireFrameSlot(const base::Signal& cancel, bool wait);
  void releaseFrameSlot();
  base::Result<outboundFrame> encodeOutboundServerFrame(const wire::ServerFrame& frame);

  bool reserveOutboundBytes(int64_t n, const base::Signal& cancel);
  bool tryReserveOutboundBytes(int64_t n);
  void releaseOutboundBytes(int64_t n);

  bool enterSend(std::shared_lock<std::shared_mutex>& lock);

  std::shared_ptr<netadapter::WsConn> conn_;
  const base::Clock& clock_;
  base::Chan<outboundFrame> outbound_;
  base::Signal stopCh_ = nullptr;
  base::Signal doneCh_ = nullptr;
  std::shared_ptr<flowController> flow_;
  std::function<void()> onFlowStarvation_;
  std::once_flag closeOnce_;
  base::TaskGroup wg_;
  // Held shared by each send for its whole length, exclusively by the
  // ending writer once `closed_` is set: it then knows no send is midway.
  std::shared_mutex lifecycleMu_;
  std::atomic<bool> closed_{false};
  std::mutex bytesMu_;
  int64_t queuedBytes_ = 0;
  base::Signal bytesNotify_ = nullptr;
  base::Chan<int> frameSlot_;
  std::once_flag unackedOnce_;
  std::unique_ptr<unackedLiveController> unacked_;
};

// The frame's type name: the member set in the ServerFrame choice.
std::string serverFrameType(const wire::ServerFrame& frame);

}  // namespace corvanta::wsapi::detail
