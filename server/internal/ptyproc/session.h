// The core of one process running in a pseudo-terminal: the master, the
// history of its output, a queued input pump, the applied size, the attached
// clients and an idle-shutdown timer, with a once-only exit sequence. The
// wrappers start the process and run the read loop.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "base/time/time.h"
#include "server/internal/ptyproc/file.h"
#include "server/internal/ptyproc/history.h"
#include "server/internal/sessionclient/state.h"

namespace corvanta::ptyproc {

using Size = sessionclient::Size;

inline const base::Error& ErrSessionExited = base::Sentinel("session exited");
inline const base::Error& ErrInputTooLarge = base::Sentinel("PTY input exceeds queue byte limit");
inline const base::Error& ErrResizerUnavailable = base::Sentinel("pty resizer unavailable");

inline constexpr size_t kMaxQueuedInputBytes = 8 * 1024 * 1024;
inline constexpr int kMaxQueuedInputRequests = 64;
inline constexpr int64_t kHistoryBytes = 1024 * 1024;

// The group of every task this package starts (input pumps, idle timer
// callbacks); never destroyed, so process exit does not wait for it.
base::TaskGroup& Tasks();

class Resizer {
 public:
  virtual ~Resizer() = default;
  virtual base::Error Resize(uint16_t cols, uint16_t rows) = 0;
};

// Applies sizes with the set-window-size request on the master.
class RealResizer : public Resizer {
 public:
  explicit RealResizer(std::shared_ptr<File> master) : Master(std::move(master)) {}
  base::Error Resize(uint16_t cols, uint16_t rows) override;
  std::shared_ptr<File> Master;
};

// The idle-shutdown timer: runs its callback on a task of its own.
class Timer : public std::enable_shared_from_this<Timer> {
 public:
  static std::shared_ptr<Timer> NewTimer(const base::Clock& clock, base::Duration d,
                                         std::function<void(std::shared_ptr<Timer>)> callback);
  // True only when the timer was stopped before it fired.
  bool Stop();
  // Waits until the timer is finished: stopped, or its callback returned.
  void Wait() const { done_.Wait(); }

 private:
  Timer() = default;
  void finish() { done_.Fire(); }

  std::mutex mu_;
  base::Alarm alarm_;
  base::Signal done_;
};

using IdleShutdownCallback = std::function<void(uint64_t generation, std::shared_ptr<Timer> timer)>;

// The PTY session's client record. Unlocked: the session calls it under its
// client lock.
struct Clients {
  int ClientCount = 0;
  std::shared_ptr<Timer> IdleTimer;
  uint64_t IdleGeneration = 0;

  // Each wrapper first creates the table when missing, remembering `fallback`.
  int64_t registerSizeWithLock(Size size, bool locked, Size fallback, sessionclient::Transition* out);
  sessionclient::Transition updateSizeWithLock(int64_t id, Size size, bool locked, Size fallback);
  sessionclient::Transition unregisterSize(int64_t id, Size fallback);
  bool restoreIdleEffective(Size size);
  bool HasSizeLock();
  Size PolicySnapshot(bool* any_active_lock);
  uint64_t AttachmentGeneration();

 private:
  sessionclient::State& ensureState(Size fallback);
  std::unique_ptr<sessionclient::State> state;
};

// What the process session holds of the PTY.
struct Process {
  std::shared_ptr<File> Master;
  std::unique_ptr<OutputHistory> History;
  std::shared_ptr<ptyproc::Resizer> Resizer;
};

struct AttachResult {
  int64_t ClientID = 0;
  Size Effective;
  bool Changed = false;
  bool Attached = false;
};

struct DetachResult {
  Size Effective;
  bool Changed = false;
  bool FinishNow = false;
};

struct SizeChange {
  Size Effective;
  bool Changed = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A session over `master` (from PreparePollableMaster) of cols × rows, with
  // a 1 MiB history. Idle timers run on `clock`.
  static std::shared_ptr<Session> New(std::string session_id, std::shared_ptr<File> master, uint16_t cols,
                                      uint16_t rows, base::Duration idle_timeout,
                                      const base::Clock& clock = base::RealClock());
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Queues `data` for the PTY and waits until it is written or ends otherwise.
  base::Error WriteInputContext(const base::Context& ctx, std::string_view data);

  void SetSessionID(std::string id);
  std::string SessionID() const;

  void BeginReadLoop();
  void FinishReadLoop();
  void WaitReadLoop();

  base::Error Resize(uint16_t cols, uint16_t rows);
  Size CurrentSize();
  uint64_t SizeEpoch() const { return sizeEpoch_.load(); }

  AttachResult AttachClientWithSizeLock(uint16_t cols, uint16_t rows, bool lock);
  DetachResult DetachClient(int64_t client_id, IdleShutdownCallback idle);
  base::Result<SizeChange> UpdateClientSizeWithLock(int64_t client_id, uint16_t cols, uint16_t rows, bool lock);
  bool RestoreIdleEffective(uint16_t cols, uint16_t rows);
  int ClientCountValue();
  uint64_t AttachmentGeneration();
  bool HasClientSizeLock();
  Size ClientSizePolicySnapshot(bool* any_active_lock);

  void SetIdleTimeout(base::Duration d);
  void CancelIdleTimer();
  std::shared_ptr<Timer> TakeIdleTimer(bool bump_generation, const std::shared_ptr<Timer>& except);
  void StopIdleTimerForFinish(const std::shared_ptr<Timer>& timer);
  bool BeginIdleShutdownWithTimer(uint64_t generation, const std::shared_ptr<Timer>& timer);

  // The exit sequence, once: later calls do nothing.
  void FinishOnce(const std::shared_ptr<Timer>& triggering, const std::function<void()>& before_close,
                  const std::function<void()>& after_close,
                  const std::function<void(base::Error)>& close_error);

  Process Proc;
  base::Signal ExitCh;
  std::atomic<bool> Exited{false};

 private:
  friend class SessionTestPeer;
  struct inputRequest;
  struct inputPump {
    std::once_flag once;
    std::mutex mu;
    std::array<std::shared_ptr<inputRequest>, kMaxQueuedInputRequests> queue;
    int head = 0;
    int queued = 0;
    size_t bytes = 0;
    int count = 0;
    bool stopped = false;
    base::Signal workNotify, roomNotify, stopCh;
  };

  Session(std::string session_id, std::shared_ptr<File> master, Size size, base::Duration idle_timeout,
          const base::Clock& clock);

  base::Error enqueueInput(const base::Context& ctx, const std::shared_ptr<inputRequest>& req, std::string_view data);
  void runInputPump();
  std::shared_ptr<inputRequest> nextInput();
  // Marks a request done and gives back its room; under the pump's mu.
  void releaseLocked(inputRequest& req);
  void finishInput(const std::shared_ptr<inputRequest>& req, base::Error err);
  bool cancelQueuedInput(const std::shared_ptr<inputRequest>& req, base::Error err);
  void stopInputPump();
  base::Error writeInputNow(const base::Context& ctx, std::string_view payload);
  // Under sizeMu_: the applied size and whether a Resize is running.
  Size currentSizeSnapshot(bool* resize_pending);

  const base::Clock& clock_;

  mutable std::mutex lifecycleMu_;
  std::string sessionID_;
  base::Signal readLoopDone_ = nullptr;
  bool readLoopStarted_ = false;

  std::mutex clientMu_;
  base::Duration idleTimeout_;
  Clients clients_;

  inputPump input_;

  std::mutex resizeMu_;
  std::mutex sizeMu_;
  int resizePending_ = 0;
  Size lastAppliedSize_;
  std::atomic<uint64_t> sizeEpoch_{0};

  std::once_flag exitOnce_;
};

}  // namespace corvanta::ptyproc
