// Select over channel and signal cases, and the waiter interface that
// channels offer to it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/sync/signal.h"

namespace base {

namespace detail {

// One blocked Select, on its own stack. Every party that completes one of
// its cases goes through Win, so exactly one case is chosen. Wakers hold the
// mutex of their channel or signal while they call Win, and the Select takes
// each of those again before it returns: the state outlives every Win.
struct SelectState {
  std::mutex mu;
  std::condition_variable cv;
  int chosen = -1;
  bool ok = false;

  // Runs `transfer` and records case `index` as chosen, unless another case
  // won first. Lock order: channel or signal, then select.
  template <class F>
  bool Win(int index, bool result, F&& transfer) {
    {
      std::lock_guard lock(mu);
      if (chosen >= 0) return false;
      transfer();
      chosen = index;
      ok = result;
    }
    // Woken after the unlock, so the waiter does not run into the lock.
    cv.notify_one();
    return true;
  }
};

// A Select's entry in a channel's send or receive queue.
struct ChanWaiter {
  SelectState* select = nullptr;
  int index = -1;
  // Send: the T to move from. Receive: the std::optional<T> to fill, or null
  // to drop the value.
  void* slot = nullptr;
  bool queued = false;  // guarded by the channel's mutex
};

// The untyped part of a channel. Chan<T> supplies the buffer operations.
class ChanBase {
 public:
  explicit ChanBase(size_t cap) : cap_(cap) {}
  virtual ~ChanBase() = default;
  ChanBase(const ChanBase&) = delete;
  ChanBase& operator=(const ChanBase&) = delete;

  size_t Cap() const { return cap_; }
  size_t Len();
  // Wakes every waiting receiver (no value) and sender (not sent).
  void Close();

  // The waiter interface used by Select; callers hold mu.
  // Sends *src when possible; *ok is false when the channel is closed.
  bool TrySendLocked(void* src, bool* ok);
  // Receives into *dst when possible; *ok is false when closed and drained.
  bool TryRecvLocked(void* dst, bool* ok);
  void EnqueueLocked(ChanWaiter* w, bool send);
  void DequeueLocked(ChanWaiter* w, bool send);

  std::mutex mu;

 protected:
  virtual size_t BufSize() const = 0;
  virtual void BufPush(void* src) = 0;         // moves the T at src in
  virtual void BufPop(void* dst) = 0;          // front into optional<T>* dst (or drops)
  virtual void Move(void* src, void* dst) = 0;  // T at src into optional<T>* dst (or drops)
  virtual void Clear(void* dst) = 0;           // resets optional<T>* dst

 private:
  // The first queued waiter whose Select accepts `transfer`; stale waiters
  // (their Select chose another case) are dropped on the way.
  template <class F>
  bool WakeOne(std::deque<ChanWaiter*>& q, F&& transfer);

  const size_t cap_;
  bool closed_ = false;
  std::deque<ChanWaiter*> recvq_, sendq_;
};

}  // namespace detail

class SelectCase;

namespace detail {

struct SelectResult {
  int index;
  bool ok;  // false for a receive or send on a closed channel
};
SelectResult DoSelect(std::span<const SelectCase> cases, bool block);

}  // namespace detail

// One arm of a Select: a channel receive or send, or a signal. A default
// case, or one made from a null channel or signal, is absent and never
// chosen. Built by RecvCase, SendCase (base/sync/chan.h) and SignalCase.
class SelectCase {
 public:
  SelectCase() = default;

 private:
  template <class T>
  friend class Chan;
  friend SelectCase SignalCase(Signal s);
  friend detail::SelectResult detail::DoSelect(std::span<const SelectCase> cases, bool block);
  enum class Kind { kAbsent, kRecv, kSend, kSignal };

  Kind kind_ = Kind::kAbsent;
  std::shared_ptr<detail::ChanBase> chan_;
  Signal signal_ = nullptr;
  void* slot_ = nullptr;
  std::shared_ptr<void> owned_;  // a send case's value
};

// A case chosen when `s` has fired.
SelectCase SignalCase(Signal s);

// Waits until one of the cases can proceed, performs exactly that one and
// returns its index. Among ready cases the choice is uniformly random.
// Blocks forever when every case is absent. A send case on a closed channel
// is chosen with its value dropped (Chan::Send reports it).
int Select(std::span<const SelectCase> cases);
int Select(std::initializer_list<SelectCase> cases);
// Performs one ready case like Select, or returns -1 when none is ready.
int TrySelect(std::span<const SelectCase> cases);
int TrySelect(std::initializer_list<SelectCase> cases);

}  // namespace base
