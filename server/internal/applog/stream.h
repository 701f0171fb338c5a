// The in-memory stream of recent log entries and its subscribers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/sync/chan.h"
#include "base/time/time.h"

namespace corvanta::applog {

// One published entry.
struct Entry {
  uint64_t Seq = 0;
  base::Time TS;          // publishing time, UTC
  std::string Level;      // "error", "warn", "info" or "debug"
  std::string Category;   // as the caller gave it
  std::string Msg;        // formatted, without colour
  uint64_t Dropped = 0;   // entries this subscriber lost right before this one
};

// A subscriber's queue and the operation that ends the subscription and
// closes the queue (further calls do nothing).
struct Subscription {
  base::Chan<Entry> entries;
  std::function<void()> cancel;
};

// Replays up to `n` recent entries of the process stream, then delivers new
// ones. Delivery never waits for the reader.
Subscription Subscribe(int n);

namespace detail {

inline constexpr size_t kStreamCapacity = 512;
// Room a subscriber's queue has beyond its replay.
inline constexpr size_t kSubscriberSlack = 64;

class logStream {
 public:
  explicit logStream(size_t capacity, const base::Clock& clock = base::RealClock())
      : capacity_(capacity), clock_(clock) {}
  logStream(const logStream&) = delete;
  logStream& operator=(const logStream&) = delete;

  // Stamps, numbers, keeps and offers an entry to every subscriber.
  void publishEntry(std::string_view level, std::string_view category, std::string_view msg);
  void publish(Entry e);
  // The stream must outlive the cancel operation's last call.
  Subscription subscribe(int n);

 private:
  struct subscriber {
    base::Chan<Entry> ch;
    uint64_t dropped = 0;
  };

  std::mutex mu_;
  uint64_t next_seq_ = 0;
  std::deque<Entry> ring_;
  const size_t capacity_;
  std::map<uint64_t, subscriber> subscribers_;
  uint64_t next_sub_id_ = 0;
  const base::Clock& clock_;
};

// The process stream, with room for 512 entries.
logStream& processStream();

}  // namespace detail
}  // namespace corvanta::applog
