// One-shot broadcast signals and a notifier that replaces its signal on each
// notification.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "base/clock/clock.h"
#include "base/time/time.h"

namespace base {

namespace detail {
struct SignalState;
struct OnFireEntry;
struct SignalAccess;
}  // namespace detail

// A callback registered with Signal::OnFire. Dropping it leaves the callback
// registered.
class [[nodiscard]] Registration {
 public:
  Registration() = default;
  // Unregisters the callback; true when that kept it from running, false
  // when it has already started (or was stopped before).
  bool Stop() const;

 private:
  friend class Signal;
  Registration(std::weak_ptr<detail::SignalState> signal, std::shared_ptr<detail::OnFireEntry> entry)
      : signal_(std::move(signal)), entry_(std::move(entry)) {}
  std::weak_ptr<detail::SignalState> signal_;
  std::shared_ptr<detail::OnFireEntry> entry_;
};

// A one-shot broadcast event. Copies are cheap and share the event. A null
// signal (constructed from nullptr) never fires, and Select skips it.
class Signal {
 public:
  // A new signal that has not fired.
  Signal();
  Signal(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)

  // Fires the signal; later calls do nothing. Callbacks registered with
  // OnFire run here, in this thread, after the signal reads as fired.
  void Fire() const;
  bool Fired() const;
  // Blocks until the signal fires (forever for a null signal).
  void Wait() const;
  // Blocks until the signal fires or `clock` reaches `deadline`; true when
  // it fired.
  bool WaitUntil(Time deadline, const Clock& clock = RealClock()) const;
  bool WaitFor(Duration timeout, const Clock& clock = RealClock()) const;
  // Runs `cb` once when the signal fires, in the thread that fires it, or at
  // once in this thread when it has already fired. Never runs for a null
  // signal (the registration can still be stopped).
  Registration OnFire(std::function<void()> cb) const;

  explicit operator bool() const { return state_ != nullptr; }
  friend bool operator==(const Signal& a, const Signal& b) { return a.state_ == b.state_; }

 private:
  friend struct detail::SignalAccess;
  std::shared_ptr<detail::SignalState> state_;
};

// A signal that has always fired, shared by everyone.
const Signal& FiredSignal();

// Announces changes: each Notify fires the signal handed out by Observe and
// starts a new one.
class Notifier {
 public:
  struct Observation {
    uint64_t count;  // notifications so far
    Signal changed;  // fires on the next Notify
  };

  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Notify();
  Observation Observe() const;

 private:
  mutable std::mutex mu_;
  uint64_t count_ = 0;
  Signal current_;
};

namespace detail {

struct OnFireEntry {
  enum : int { kPending, kStarted, kStopped };
  std::atomic<int> state{kPending};
  std::function<void()> fn;
  // Guarded by the signal's mutex.
  bool listed = false;
  std::list<std::shared_ptr<OnFireEntry>>::iterator pos;
};

struct SelectState;

// A blocked Select's entry on a signal. Fire wakes it under the signal's
// mutex, which the Select takes again before it returns, so the entry and
// its Select may live on the Select's stack.
struct SignalWaiter {
  SelectState* select = nullptr;
  int index = -1;
  SignalWaiter* prev = nullptr;  // the list links are guarded by the signal's mutex
  SignalWaiter* next = nullptr;
  bool listed = false;
};

// Chooses case `index` of a blocked Select unless another case won first.
void WakeSelect(SelectState* select, int index);

struct SignalState {
  std::mutex mu;
  std::atomic<bool> fired{false};
  std::list<std::shared_ptr<OnFireEntry>> callbacks;  // guarded by mu
  SignalWaiter* waiters = nullptr;                    // guarded by mu

  // Lists `w`; false (and nothing listed) when the signal has fired.
  bool AddWaiter(SignalWaiter* w);
  // Unlists `w` if it is still listed. Always takes the mutex, so a Fire
  // that is waking `w` has finished with it on return.
  void RemoveWaiter(SignalWaiter* w);
};

}  // namespace detail
}  // namespace base
