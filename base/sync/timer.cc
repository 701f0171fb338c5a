#include "base/sync/timer.h"

#include <cstdint>
#include <mutex>

namespace base {

namespace {

const Chan<Time>& NullTimeChan() {
  static const Chan<Time> null = nullptr;
  return null;
}

}  // namespace

// Each arming gets a new generation, so an expiry already on its way when
// the timer is stopped or re-armed is recognised as stale and dropped.
struct Timer::State {
  const Clock* clock = nullptr;
  Chan<Time> c = nullptr;
  std::function<void()> fn;
  std::mutex mu;
  uint64_t gen = 0;  // guarded by mu, like the fields below
  bool pending = false;
  Alarm alarm;

  static void Arm(const std::shared_ptr<State>& st, Duration d) {
    const uint64_t gen = ++st->gen;
    st->pending = true;
    st->alarm = st->clock->Schedule(st->clock->SteadyNow() + d, [st, gen] { Expire(*st, gen); });
  }

  static void Expire(State& st, uint64_t gen) {
    std::function<void()> fn;
    {
      std::lock_guard lock(st.mu);
      if (gen != st.gen || !st.pending) return;
      st.pending = false;
      if (st.c) {
        st.c.TrySend(st.clock->Now());
      } else {
        fn = st.fn;
      }
    }
    if (fn) fn();
  }

  // Cancels the armed expiry and drops an undelivered one; caller holds mu.
  bool DisarmLocked() {
    const bool was = pending;
    pending = false;
    ++gen;
    alarm.Stop();
    if (c) (void)c.TryRecv();
    return was;
  }
};

Timer Timer::Start(std::shared_ptr<State> st, Duration d) {
  std::lock_guard lock(st->mu);
  State::Arm(st, d);
  return Timer(st);
}

Timer NewTimer(const Clock& clock, Duration d) {
  auto st = std::make_shared<Timer::State>();
  st->clock = &clock;
  st->c = Chan<Time>(1);
  return Timer::Start(std::move(st), d);
}

Timer AfterFunc(const Clock& clock, Duration d, std::function<void()> fn) {
  auto st = std::make_shared<Timer::State>();
  st->clock = &clock;
  st->fn = std::move(fn);
  return Timer::Start(std::move(st), d);
}

bool Timer::Stop() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->DisarmLocked();
}

bool Timer::Reset(Duration d) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  const bool was = state_->DisarmLocked();
  State::Arm(state_, d);
  return was;
}

const Chan<Time>& Timer::C() const { return state_ ? state_->c : NullTimeChan(); }

struct Ticker::State {
  const Clock* clock = nullptr;
  Chan<Time> c = Chan<Time>(1);
  std::mutex mu;
  uint64_t gen = 0;  // guarded by mu, like the fields below
  Duration period;
  Duration next;  // steady time of the next tick
  Alarm alarm;

  // A ticker nobody holds stops: its tick callbacks hold it only weakly.
  ~State() { alarm.Stop(); }

  static void Start(const std::shared_ptr<State>& st, Duration period) {
    const uint64_t gen = ++st->gen;
    st->period = period;
    if (period <= Duration(0)) return;
    st->next = st->clock->SteadyNow() + period;
    Schedule(st, gen);
  }

  static void Schedule(const std::shared_ptr<State>& st, uint64_t gen) {
    st->alarm = st->clock->Schedule(st->next, [weak = std::weak_ptr<State>(st), gen] {
      if (auto st = weak.lock()) Tick(st, gen);
    });
  }

  static void Tick(const std::shared_ptr<State>& st, uint64_t gen) {
    std::lock_guard lock(st->mu);
    if (gen != st->gen) return;
    st->c.TrySend(st->clock->Now());
    // The next tick keeps to the original grid, skipping ticks already missed.
    const Duration now = st->clock->SteadyNow();
    st->next += st->period;
    if (st->next <= now) st->next += st->period * ((now - st->next) / st->period + 1);
    Schedule(st, gen);
  }

  void StopLocked() {
    ++gen;
    alarm.Stop();
    (void)c.TryRecv();
  }
};

Ticker NewTicker(const Clock& clock, Duration period) {
  auto st = std::make_shared<Ticker::State>();
  st->clock = &clock;
  std::lock_guard lock(st->mu);
  Ticker::State::Start(st, period);
  return Ticker(st);
}

void Ticker::Stop() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->StopLocked();
}

void Ticker::Reset(Duration period) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->StopLocked();
  State::Start(state_, period);
}

const Chan<Time>& Ticker::C() const { return state_ ? state_->c : NullTimeChan(); }

}  // namespace base
