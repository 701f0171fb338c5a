// The fan-out point of a terminal source: event queues registered under ids,
// into which the source puts a text event or a close reason for all at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "server/internal/transport/events.h"
#include "server/internal/transport/queue.h"

namespace corvanta::transport {

class Subscribers {
 public:
  // Registers `queue` and returns its id (from 1, never reused); 0 and
  // nothing registered for a null queue.
  int64_t Subscribe(std::shared_ptr<EventQueue> queue);
  // Removes the queue of `id`; unknown ids change nothing.
  void Unsubscribe(int64_t id);
  // Queues `msg` as a text event into every registered queue. A queue that is
  // full or closed simply does not take it.
  void PublishText(const Message& msg);
  // Queues a close event with `reason` into every registered queue.
  void PublishCloseReason(CloseReason reason);

 private:
  std::vector<std::shared_ptr<EventQueue>> snapshot();

  // Queue operations run outside `mu`, so a slow queue never blocks
  // subscription changes; a queue unsubscribed during a publish may still
  // take that one event.
  std::mutex mu;
  int64_t nextID = 0;
  std::unordered_map<int64_t, std::shared_ptr<EventQueue>> subs;
};

}  // namespace corvanta::transport
