// Clocks: the wall time, a monotonic time and scheduled callbacks, either
// real or advanced by hand in tests.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/time/time.h"

namespace base {

namespace detail {
class AlarmQueue;
struct AlarmEntry;
}  // namespace detail

// A callback scheduled on a Clock. Copies share the same schedule.
class Alarm {
 public:
  Alarm() = default;
  // Cancels the callback; true when it was still pending (it will not run).
  bool Stop() const;

 private:
  friend class detail::AlarmQueue;
  Alarm(std::shared_ptr<detail::AlarmQueue> queue, std::shared_ptr<detail::AlarmEntry> entry)
      : queue_(std::move(queue)), entry_(std::move(entry)) {}
  std::shared_ptr<detail::AlarmQueue> queue_;
  std::shared_ptr<detail::AlarmEntry> entry_;
};

// The source of time for everything that waits, ticks or stamps. Thread-safe.
// Timers and tickers with channels are built on Schedule (base/sync/timer.h).
class Clock {
 public:
  virtual ~Clock() = default;
  // The wall-clock time.
  virtual Time Now() const = 0;
  // Monotonic time since an arbitrary fixed origin; never goes back.
  virtual Duration SteadyNow() const = 0;
  // Runs `fn` once when SteadyNow() reaches `steady_deadline`. On the real
  // clock callbacks run one at a time on the shared timer thread, so they must
  // be short; on a FakeClock they run inside Advance.
  virtual Alarm Schedule(Duration steady_deadline, std::function<void()> fn) const = 0;

  // Time elapsed since `t` by the wall clock.
  Duration Since(Time t) const { return Now().Sub(t); }
};

// The process-wide real clock; all its alarms share one timer thread.
Clock& RealClock();

namespace detail {

struct AlarmEntry {
  Duration when;
  uint64_t seq = 0;
  std::function<void()> fn;
  bool queued = false;
};

// Alarms ordered by deadline (then by scheduling order); shared by the real
// and the fake clock. All members are guarded by mu.
class AlarmQueue : public std::enable_shared_from_this<AlarmQueue> {
 public:
  Alarm Add(Duration when, std::function<void()> fn);
  bool Remove(AlarmEntry& entry);
  // Removes and returns the callback of the earliest alarm due by `now`;
  // sets *when to its deadline. Empty when none is due. Caller holds mu.
  std::function<void()> PopDueLocked(Duration now, Duration* when);
  // Drops every pending alarm.
  void Clear();

  std::mutex mu;
  // Notified when an alarm is added, unless the waiter sleeps until
  // `wake_at` and the alarm is due no earlier than that.
  std::condition_variable added;
  // Set by the real clock's timer thread while it sleeps until a deadline:
  // an alarm due no earlier needs no wake-up, which spares a thread switch
  // per short-lived timer (request deadlines are set and stopped per call).
  std::optional<Duration> wake_at;
  std::map<std::pair<Duration, uint64_t>, std::shared_ptr<AlarmEntry>> entries;

 private:
  uint64_t next_seq_ = 0;
};

}  // namespace detail

// A clock that moves only when told to. Due alarms run inside Advance, in
// deadline order, each seeing Now() equal to its deadline.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time::Unix(1'000'000'000));
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Time Now() const override;
  Duration SteadyNow() const override;
  Alarm Schedule(Duration steady_deadline, std::function<void()> fn) const override;

  // Moves time forward by `d`, running every alarm that falls due, including
  // alarms scheduled by those callbacks. Alarms already past due (deadline at
  // or before now) run on the next call, even Advance(Duration(0)). Must not
  // be called from one of its own callbacks.
  void Advance(Duration d);
  // Sets the wall clock. Forward moves are an Advance; backward moves change
  // only the wall reading (steady time never goes back).
  void Set(Time t);
  // The number of pending alarms.
  size_t Pending() const;
  // Blocks until at least `n` alarms are pending.
  void BlockUntil(size_t n) const;

 private:
  Time NowLocked() const;

  std::shared_ptr<detail::AlarmQueue> queue_;
  std::mutex advance_mu_;  // one Advance at a time
  // Guarded by queue_->mu.
  Duration steady_;
  Time wall_base_;
  Duration steady_base_;
};

}  // namespace base
