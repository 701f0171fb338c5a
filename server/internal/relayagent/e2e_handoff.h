// The hand-offs between the halves of an /e2e connection's writer and of its
// reader. The writer: one task seals the session's outbound frames (the
// cipher pass) while another sends the frames sealed before (the socket
// copy). The reader: one task receives the next frame while another opens
// and dispatches the one before. At high rates no single thread then does
// two heavy passes over every byte.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace corvanta::relayagent::detail {

// How many sealed frames may wait for the sender.
inline constexpr size_t kE2ESealedAhead = 2;
// How many received frames may wait for the dispatcher.
inline constexpr size_t kE2EReceivedAhead = 1;
// A received frame up to this size is dispatched by the receiver itself
// when the dispatcher is idle: a short message (a keystroke, a round trip)
// gains nothing from the overlap and would pay for a thread's wake-up.
inline constexpr size_t kE2EInlineDispatchBytes = 16'384;

// Whether the process may run on enough CPUs for the halves to overlap (at
// least four): on fewer, the hand-offs' context switches cost more than the
// overlap gains, and each half does the other's work itself.
bool e2eHalvesOverlap();

// Items from one producer to one consumer, in order, at most `capacity`
// waiting; each holds what it charges (a frame's share of the session's byte
// budget) until the consumer is done with it, so the producer runs only that
// far ahead. Each side is woken only when it waits. An item dropped unused
// is destroyed, which releases what it holds.
template <class T>
class e2eHandoff {
 public:
  explicit e2eHandoff(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  e2eHandoff(const e2eHandoff&) = delete;
  e2eHandoff& operator=(const e2eHandoff&) = delete;

  // Whether the consumer waits with nothing to do, every item put before
  // consumed: the producer may then handle its item itself (the order
  // holds, as only the producer puts items).
  bool consumerIdle() {
    std::lock_guard lock(mu_);
    return consumerWaits_ && items_.empty() && !abandoned_;
  }

  // Queues `item`, waiting while the queue is full. False once the consumer
  // has abandoned the queue: the item is then dropped here.
  bool put(T item) {
    bool wake;
    {
      std::unique_lock lock(mu_);
      while (!abandoned_ && items_.size() >= capacity_) {
        producerWaits_ = true;
        room_.wait(lock);
        producerWaits_ = false;
      }
      if (abandoned_) {
        lock.unlock();
        T dropped = std::move(item);
        return false;
      }
      items_.push_back(std::move(item));
      wake = consumerWaits_;
    }
    if (wake) ready_.notify_one();
    return true;
  }

  // No more items come.
  void finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    ready_.notify_one();
  }

  // Moves every waiting item, in order, to the end of `out`, waiting until
  // there is one; false (nothing moved) once finished and empty.
  bool take(std::vector<T>& out) {
    bool wake;
    {
      std::unique_lock lock(mu_);
      while (items_.empty() && !finished_) {
        consumerWaits_ = true;
        ready_.wait(lock);
        consumerWaits_ = false;
      }
      if (items_.empty()) return false;
      for (T& item : items_) out.push_back(std::move(item));
      items_.clear();
      wake = producerWaits_;
    }
    if (wake) room_.notify_one();
    return true;
  }

  // The consumer is gone: items waiting or put later are dropped, and a
  // producer waiting for room returns.
  void abandon() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      abandoned_ = true;
      dropped.swap(items_);
    }
    room_.notify_one();
    // Dropped in order, outside the lock.
    while (!dropped.empty()) dropped.pop_front();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable room_, ready_;
  std::deque<T> items_;         // guarded by mu_
  bool finished_ = false;       // guarded by mu_
  bool abandoned_ = false;      // guarded by mu_
  bool producerWaits_ = false;  // guarded by mu_
  bool consumerWaits_ = false;  // guarded by mu_
};

}  // namespace corvanta::relayagent::detail
