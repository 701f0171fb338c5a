#include "base/sync/select.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>

namespace base {

namespace detail {

struct SignalAccess {
  static SignalState* State(const Signal& s) { return s.state_.get(); }
};

void WakeSelect(SelectState* select, int index) {
  select->Win(index, true, [] {});
}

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

// Room for the cases of a Select: on the stack for the usual few, on the
// heap beyond that.
template <class T>
class CaseBuf {
 public:
  explicit CaseBuf(size_t n) {
    if (n > kInline) {
      heap_ = std::make_unique<T[]>(n);
      data_ = heap_.get();
    }
  }
  CaseBuf(const CaseBuf&) = delete;
  CaseBuf& operator=(const CaseBuf&) = delete;
  T& operator[](size_t i) { return data_[i]; }
  T* data() { return data_; }

 private:
  static constexpr size_t kInline = 32;
  T inline_[kInline];
  std::unique_ptr<T[]> heap_;
  T* data_ = inline_;
};

// Locks the distinct channels of a Select in address order.
class ChanLocks {
 public:
  ChanLocks(ChanBase** chans, size_t n) : chans_(chans) {
    std::sort(chans, chans + n, std::less<ChanBase*>());
    n_ = static_cast<size_t>(std::unique(chans, chans + n) - chans);
    Lock();
  }
  ~ChanLocks() {
    if (locked_) Unlock();
  }
  ChanLocks(const ChanLocks&) = delete;
  ChanLocks& operator=(const ChanLocks&) = delete;
  void Lock() {
    for (size_t i = 0; i < n_; ++i) chans_[i]->mu.lock();
    locked_ = true;
  }
  void Unlock() {
    for (size_t i = n_; i > 0; --i) chans_[i - 1]->mu.unlock();
    locked_ = false;
  }

 private:
  ChanBase** chans_;
  size_t n_ = 0;
  bool locked_ = false;
};

}  // namespace

SelectResult DoSelect(std::span<const SelectCase> cases, bool block) {
  using Kind = SelectCase::Kind;
  const size_t n = cases.size();
  CaseBuf<int> order(n);
  CaseBuf<ChanBase*> chans(n);
  size_t live = 0, nchans = 0;
  for (size_t i = 0; i < n; ++i) {
    if (cases[i].kind_ == Kind::kAbsent) continue;
    // Fisher-Yates, inline: a uniformly random poll order.
    order[live] = static_cast<int>(i);
    std::swap(order[live], order[RandomBelow(live + 1)]);
    ++live;
    if (cases[i].chan_) chans[nchans++] = cases[i].chan_.get();
  }

  ChanLocks locks(chans.data(), nchans);
  for (size_t k = 0; k < live; ++k) {
    const int i = order[k];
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
  SelectState state;
  CaseBuf<ChanWaiter> waiters(n);
  for (size_t k = 0; k < live; ++k) {
    const int i = order[k];
    const SelectCase& c = cases[i];
    if (!c.chan_) continue;
    waiters[i] = ChanWaiter{&state, i, c.slot_, false};
    c.chan_->EnqueueLocked(&waiters[i], c.kind_ == Kind::kSend);
  }
  locks.Unlock();

  CaseBuf<SignalWaiter> signals(n);
  for (size_t k = 0; k < live; ++k) {
    const int i = order[k];
    if (cases[i].kind_ != Kind::kSignal) continue;
    SignalWaiter& w = signals[i];
    w.select = &state;
    w.index = i;
    if (!SignalAccess::State(cases[i].signal_)->AddWaiter(&w)) {
      state.Win(i, true, [] {});
      break;  // chosen: the remaining signals need no waiters
    }
  }

  {
    std::unique_lock lock(state.mu);
    state.cv.wait(lock, [&] { return state.chosen >= 0; });
  }

  for (size_t k = 0; k < live; ++k) {
    const int i = order[k];
    if (signals[i].select) SignalAccess::State(cases[i].signal_)->RemoveWaiter(&signals[i]);
  }
  locks.Lock();
  for (size_t k = 0; k < live; ++k) {
    const int i = order[k];
    if (cases[i].chan_) cases[i].chan_->DequeueLocked(&waiters[i], cases[i].kind_ == Kind::kSend);
  }
  return {state.chosen, state.ok};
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
