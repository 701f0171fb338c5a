#include "base/sync/signal.h"

#include "base/sync/select.h"
#include "base/sync/timer.h"

namespace base {

namespace {

// Runs the entry's callback unless it was stopped; runs it at most once.
void RunEntry(detail::OnFireEntry& e) {
  int expected = detail::OnFireEntry::kPending;
  if (!e.state.compare_exchange_strong(expected, detail::OnFireEntry::kStarted)) return;
  auto fn = std::move(e.fn);
  fn();
}

}  // namespace

bool Registration::Stop() const {
  if (!entry_) return false;
  int expected = detail::OnFireEntry::kPending;
  if (!entry_->state.compare_exchange_strong(expected, detail::OnFireEntry::kStopped)) return false;
  if (auto s = signal_.lock()) {
    std::lock_guard lock(s->mu);
    if (entry_->listed) {
      s->callbacks.erase(entry_->pos);
      entry_->listed = false;
    }
  }
  entry_->fn = nullptr;  // only this thread won the entry
  return true;
}

namespace detail {

bool SignalState::AddWaiter(SignalWaiter* w) {
  std::lock_guard lock(mu);
  if (fired.load(std::memory_order_relaxed)) return false;
  w->prev = nullptr;
  w->next = waiters;
  if (waiters) waiters->prev = w;
  waiters = w;
  w->listed = true;
  return true;
}

void SignalState::RemoveWaiter(SignalWaiter* w) {
  std::lock_guard lock(mu);
  if (!w->listed) return;
  if (w->prev) {
    w->prev->next = w->next;
  } else {
    waiters = w->next;
  }
  if (w->next) w->next->prev = w->prev;
  w->listed = false;
}

}  // namespace detail

Signal::Signal() : state_(std::make_shared<detail::SignalState>()) {}

void Signal::Fire() const {
  if (!state_) return;
  std::list<std::shared_ptr<detail::OnFireEntry>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    if (state_->fired.load(std::memory_order_relaxed)) return;
    state_->fired.store(true, std::memory_order_release);
    // Blocked Selects are woken under the mutex: see SignalWaiter.
    for (detail::SignalWaiter* w = state_->waiters; w != nullptr;) {
      detail::SignalWaiter* next = w->next;
      w->listed = false;
      detail::WakeSelect(w->select, w->index);
      w = next;
    }
    state_->waiters = nullptr;
    callbacks.swap(state_->callbacks);
    for (auto& e : callbacks) e->listed = false;
  }
  for (auto& e : callbacks) RunEntry(*e);
}

bool Signal::Fired() const { return state_ && state_->fired.load(std::memory_order_acquire); }

void Signal::Wait() const { Select({SignalCase(*this)}); }

bool Signal::WaitFor(Duration timeout, const Clock& clock) const {
  // A fake clock would hold an already-due timer until its next Advance.
  if (Fired() || timeout <= Duration(0)) return Fired();
  Timer t = NewTimer(clock, timeout);
  bool fired = Select({SignalCase(*this), t.C().RecvCase()}) == 0;
  t.Stop();
  return fired;
}

bool Signal::WaitUntil(Time deadline, const Clock& clock) const {
  return WaitFor(deadline.Sub(clock.Now()), clock);
}

Registration Signal::OnFire(std::function<void()> cb) const {
  auto e = std::make_shared<detail::OnFireEntry>();
  e->fn = std::move(cb);
  if (!state_) return Registration({}, std::move(e));
  {
    std::lock_guard lock(state_->mu);
    if (!state_->fired.load(std::memory_order_relaxed)) {
      e->pos = state_->callbacks.insert(state_->callbacks.end(), e);
      e->listed = true;
      return Registration(state_, std::move(e));
    }
  }
  RunEntry(*e);
  return Registration(state_, std::move(e));
}

const Signal& FiredSignal() {
  static const Signal fired = [] {
    Signal s;
    s.Fire();
    return s;
  }();
  return fired;
}

void Notifier::Notify() {
  Signal fired = nullptr;
  {
    std::lock_guard lock(mu_);
    ++count_;
    fired = std::exchange(current_, Signal());
  }
  fired.Fire();
}

Notifier::Observation Notifier::Observe() const {
  std::lock_guard lock(mu_);
  return {count_, current_};
}

}  // namespace base
