#include "base/clock/clock.h"

#include <chrono>
#include <thread>
#include <vector>

namespace base {

namespace detail {

Alarm AlarmQueue::Add(Duration when, std::function<void()> fn) {
  auto entry = std::make_shared<AlarmEntry>();
  entry->when = when;
  entry->fn = fn ? std::move(fn) : [] {};  // an empty fn would read as "none due"

  bool wake;
  {
    std::lock_guard lock(mu);
    entry->seq = next_seq_++;
    entry->queued = true;
    entries.emplace(std::make_pair(when, entry->seq), entry);
    wake = !wake_at || when < *wake_at;
  }
  if (wake) added.notify_all();
  return Alarm(shared_from_this(), std::move(entry));
}

bool AlarmQueue::Remove(AlarmEntry& entry) {
  std::function<void()> dropped;  // destroyed outside the lock: it may own timers
  std::lock_guard lock(mu);
  if (!entry.queued) return false;
  entry.queued = false;
  entries.erase({entry.when, entry.seq});
  dropped = std::move(entry.fn);
  return true;
}

std::function<void()> AlarmQueue::PopDueLocked(Duration now, Duration* when) {
  if (entries.empty() || entries.begin()->first.first > now) return nullptr;
  std::shared_ptr<AlarmEntry> entry = std::move(entries.begin()->second);
  entries.erase(entries.begin());
  entry->queued = false;
  *when = entry->when;
  return std::move(entry->fn);
}

void AlarmQueue::Clear() {
  std::vector<std::function<void()>> dropped;
  std::lock_guard lock(mu);
  for (auto& [key, entry] : entries) {
    entry->queued = false;
    dropped.push_back(std::move(entry->fn));
  }
  entries.clear();
}

}  // namespace detail

bool Alarm::Stop() const { return entry_ != nullptr && queue_->Remove(*entry_); }

namespace {

Duration SteadyClockNow() {
  return Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

class Real final : public Clock {
 public:
  Real() : queue_(std::make_shared<detail::AlarmQueue>()) {
    std::thread([q = queue_] { Run(*q); }).detach();
  }

  Time Now() const override { return Time::Now(); }
  Duration SteadyNow() const override { return SteadyClockNow(); }
  Alarm Schedule(Duration steady_deadline, std::function<void()> fn) const override {
    return queue_->Add(steady_deadline, std::move(fn));
  }

 private:
  static void Run(detail::AlarmQueue& q) {
    std::unique_lock lock(q.mu);
    for (;;) {
      if (q.entries.empty()) {
        q.wake_at.reset();
        q.added.wait(lock);
        continue;
      }
      Duration when;
      if (auto fn = q.PopDueLocked(SteadyClockNow(), &when)) {
        lock.unlock();
        fn();
        fn = nullptr;
        lock.lock();
        continue;
      }
      const Duration next = q.entries.begin()->first.first;
      q.wake_at = next;
      q.added.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next.count())));
    }
  }

  std::shared_ptr<detail::AlarmQueue> queue_;
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: the timer thread runs for the life of the process.
  static Real* clock = new Real();
  return *clock;
}

FakeClock::FakeClock(Time start)
    : queue_(std::make_shared<detail::AlarmQueue>()), wall_base_(start) {}

// Pending callbacks may own timers that refer back to the queue; dropping
// them breaks those cycles.
FakeClock::~FakeClock() { queue_->Clear(); }

Time FakeClock::NowLocked() const { return wall_base_.Add(steady_ - steady_base_); }

Time FakeClock::Now() const {
  std::lock_guard lock(queue_->mu);
  return NowLocked();
}

Duration FakeClock::SteadyNow() const {
  std::lock_guard lock(queue_->mu);
  return steady_;
}

Alarm FakeClock::Schedule(Duration steady_deadline, std::function<void()> fn) const {
  return queue_->Add(steady_deadline, std::move(fn));
}

void FakeClock::Advance(Duration d) {
  std::lock_guard advancing(advance_mu_);
  std::unique_lock lock(queue_->mu);
  const Duration target = steady_ + (d > Duration(0) ? d : Duration(0));
  for (;;) {
    Duration when;
    auto fn = queue_->PopDueLocked(target, &when);
    if (!fn) break;
    if (when > steady_) steady_ = when;
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
  steady_ = target;
}

void FakeClock::Set(Time t) {
  Duration forward;
  {
    std::lock_guard lock(queue_->mu);
    Time now = NowLocked();
    if (!t.After(now)) {
      wall_base_ = t;
      steady_base_ = steady_;
      return;
    }
    forward = t.Sub(now);
  }
  Advance(forward);
}

size_t FakeClock::Pending() const {
  std::lock_guard lock(queue_->mu);
  return queue_->entries.size();
}

void FakeClock::BlockUntil(size_t n) const {
  std::unique_lock lock(queue_->mu);
  queue_->added.wait(lock, [&] { return queue_->entries.size() >= n; });
}

}  // namespace base
