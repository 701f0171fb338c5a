#include "base/sync/select.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdint>
#include <functional>

namespace base {

namespace detail {

size_t ChanBase::Len() {
  std::lock_guard lock(mu);
  return BufSize();
}

template <class F>
bool ChanBase::WakeOne(std::deque<ChanWaiter*>& q, F&& transfer) {
  while (!q.empty()) {
    ChanWaiter* w = q.front();
    q.pop_front();
    w->queued = false;
    if (w->select->Win(w->index, true, [&] { transfer(w); })) return true;
  }
  return false;
}

bool ChanBase::TrySendLocked(void* src, bool* ok) {
  *ok = !closed_;
  if (closed_) return true;
  if (WakeOne(recvq_, [&](ChanWaiter* w) { Move(src, w->slot); })) return true;
  if (BufSize() < cap_) {
    BufPush(src);
    return true;
  }
  return false;
}

bool ChanBase::TryRecvLocked(void* dst, bool* ok) {
  *ok = true;
  if (BufSize() > 0) {
    BufPop(dst);
    // A waiting sender takes the freed place, keeping FIFO order.
    WakeOne(sendq_, [&](ChanWaiter* w) { BufPush(w->slot); });
    return true;
  }
  if (WakeOne(sendq_, [&](ChanWaiter* w) { Move(w->slot, dst); })) return true;
  if (closed_) {
    Clear(dst);
    *ok = false;
    return true;
  }
  return false;
}

void ChanBase::EnqueueLocked(ChanWaiter* w, bool send) {
  w->queued = true;
  (send ? sendq_ : recvq_).push_back(w);
}

void ChanBase::DequeueLocked(ChanWaiter* w, bool send) {
  if (!w->queued) return;
  auto& q = send ? sendq_ : recvq_;
  q.erase(std::find(q.begin(), q.end(), w));
  w->queued = false;
}

void ChanBase::Close() {
  std::lock_guard lock(mu);
  if (closed_) return;
  closed_ = true;
  for (ChanWaiter* w : recvq_) {
    w->queued = false;
    w->select->Win(w->index, false, [&] { Clear(w->slot); });
  }
  for (ChanWaiter* w : sendq_) {
    w->queued = false;
    w->select->Win(w->index, false, [] {});
  }
  recvq_.clear();
  sendq_.clear();
}

namespace {

// A small per-thread generator seeded from the OS; fairness needs no more.
uint64_t RandomBelow(uint64_t n) {
  thread_local uint64_t state = [] {
    uint64_t seed = 0;
    while (getrandom(&seed, sizeof seed, 0) != sizeof seed) {
    }
    return seed | 1;
  }();
  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  // The bias of a plain modulo is below 2^-50 for the handful of cases here.
  return (state * 0x2545F4914F6CDD1DULL) % n;
}

// Locks the distinct channels of a Select in address order.
class ChanLocks {
 public:
  explicit ChanLocks(std::vector<ChanBase*> chans) : chans_(std::move(chans)) {
    std::sort(chans_.begin(), chans_.end(), std::less<ChanBase*>());
    chans_.erase(std::unique(chans_.begin(), chans_.end()), chans_.end());
    Lock();
  }
  ~ChanLocks() {
    if (locked_) Unlock();
  }
  void Lock() {
    for (ChanBase* c : chans_) c->mu.lock();
    locked_ = true;
  }
  void Unlock() {
    for (auto it = chans_.rbegin(); it != chans_.rend(); ++it) (*it)->mu.unlock();
    locked_ = false;
  }

 private:
  std::vector<ChanBase*> chans_;
  bool locked_ = false;
};

}  // namespace

SelectResult DoSelect(std::span<const SelectCase> cases, bool block) {
  using Kind = SelectCase::Kind;
  const int n = static_cast<int>(cases.size());
  std::vector<int> order;
  std::vector<ChanBase*> chans;
  for (int i = 0; i < n; ++i) {
    if (cases[i].kind_ == Kind::kAbsent) continue;
    // Fisher-Yates, inline: a uniformly random poll order.
    order.push_back(i);
    std::swap(order.back(), order[RandomBelow(order.size())]);
    if (cases[i].chan_) chans.push_back(cases[i].chan_.get());
  }

  ChanLocks locks(std::move(chans));
  for (int i : order) {
    const SelectCase& c = cases[i];
    bool ok = true;
    bool done = false;
    switch (c.kind_) {
      case Kind::kSignal:
        done = c.signal_.Fired();
        break;
      case Kind::kRecv:
        done = c.chan_->TryRecvLocked(c.slot_, &ok);
        break;
      case Kind::kSend:
        done = c.chan_->TrySendLocked(c.slot_, &ok);
        break;
      case Kind::kAbsent:
        break;
    }
    if (done) return {i, ok};
  }
  if (!block) return {-1, false};

  // Nothing is ready: queue on every channel while all are still locked, so
  // no send or receive can slip between the poll and the queueing.
  auto state = std::make_shared<SelectState>();
  std::vector<ChanWaiter> waiters(n);
  for (int i : order) {
    const SelectCase& c = cases[i];
    if (!c.chan_) continue;
    waiters[i] = ChanWaiter{state.get(), i, c.slot_, false};
    c.chan_->EnqueueLocked(&waiters[i], c.kind_ == Kind::kSend);
  }
  locks.Unlock();

  std::vector<Registration> regs;
  for (int i : order) {
    if (cases[i].kind_ != Kind::kSignal) continue;
    regs.push_back(cases[i].signal_.OnFire([state, i] { state->Win(i, true, [] {}); }));
  }

  {
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->chosen >= 0; });
  }

  for (const Registration& r : regs) r.Stop();
  locks.Lock();
  for (int i : order) {
    if (cases[i].chan_) cases[i].chan_->DequeueLocked(&waiters[i], cases[i].kind_ == Kind::kSend);
  }
  return {state->chosen, state->ok};
}

}  // namespace detail

SelectCase SignalCase(Signal s) {
  SelectCase c;
  if (!s) return c;
  c.kind_ = SelectCase::Kind::kSignal;
  c.signal_ = std::move(s);
  return c;
}

int Select(std::span<const SelectCase> cases) { return detail::DoSelect(cases, true).index; }
int Select(std::initializer_list<SelectCase> cases) {
  return Select(std::span<const SelectCase>(cases.begin(), cases.size()));
}
int TrySelect(std::span<const SelectCase> cases) { return detail::DoSelect(cases, false).index; }
int TrySelect(std::initializer_list<SelectCase> cases) {
  return TrySelect(std::span<const SelectCase>(cases.begin(), cases.size()));
}

}  // namespace base
