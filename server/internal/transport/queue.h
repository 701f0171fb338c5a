// Bounded per-subscription event queues and the budget that all queues of
// one client connection share.
//
// A queue holds text events (hints, bells, notifications, errors), at most one
// pending state event per slot (merged in place when a newer state arrives)
// and one final close event. Text events never evict anything; state and close
// events evict the oldest text events when room runs short. The budget keeps a
// reserve so that every queue holding a close reservation can always deliver
// its close event. The reader pulls events as leases and gives each event's
// share of the budget back only after sending it.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/signal.h"
#include "server/internal/transport/events.h"

namespace corvanta::transport {

enum class EventKind : uint8_t {
  kText = 0,
  kState = 1,
  kClose = 2,
};

// The numbered place of a pending state event; 1 to 5 are valid.
struct StateSlot {
  uint8_t value = 0;

  constexpr StateSlot() = default;
  constexpr StateSlot(uint8_t v) : value(v) {}  // NOLINT(google-explicit-constructor)
  constexpr bool Valid() const { return value >= 1 && value <= 5; }
  friend constexpr bool operator==(StateSlot, StateSlot) = default;
};

// Slot of the topology snapshot.
inline constexpr StateSlot kTopologyStateSlot{5};

// Why a source closed its subscribers' queues; 0 is none.
using CloseReason = uint8_t;
// The terminal target is gone.
inline constexpr CloseReason kCloseReasonTargetGone = 1;

// One queued event.
struct Event {
  EventKind Kind = EventKind::kText;
  StateSlot Slot;  // state events only
  transport::Message Message;  // text events and non-topology state events
  std::optional<TopologyStateData> TopologyState;  // topology state events
  uint64_t StateVersion = 0;  // the revision for topology
  int CloseCode = 0;          // EnqueueClose: WebSocket close code
  std::string CloseText;      // EnqueueClose: at most 123 bytes
  transport::CloseReason CloseReason = 0;  // EnqueueCloseReason
};

class EventQueue;
class SharedEventBudget;

namespace detail {
// A queue with its own limits (at least 1 event and 16 bytes).
std::shared_ptr<EventQueue> newEventQueueWithLimitsAndBudget(int64_t max_events, int64_t max_bytes,
                                                             std::shared_ptr<SharedEventBudget> budget);
// A budget with other totals than the defaults.
std::shared_ptr<SharedEventBudget> newSharedEventBudgetWithLimits(int64_t max_events, int64_t max_bytes,
                                                                  int64_t terminal_capacity, int64_t terminal_bytes);

// Frame size estimates: an upper bound of the encoded size of the frame that
// carries the record, computed from the values. Nothing when the estimate
// exceeds `limit` or meets a value it cannot count.
std::optional<int64_t> messageQueueBytesLimit(std::string_view frame_sid, int64_t limit, const Message& msg);
std::optional<int64_t> topologyStateQueueBytesLimit(std::string_view frame_sid, const TopologyStateData& data,
                                                    int64_t limit);
}  // namespace detail

// The event budget of one client connection, shared by all its queues.
class SharedEventBudget {
 public:
  struct Usage {
    int64_t events = 0;
    int64_t bytes = 0;
    int64_t terminal_reserved = 0;
    friend bool operator==(const Usage&, const Usage&) = default;
  };

  SharedEventBudget(const SharedEventBudget&) = delete;
  SharedEventBudget& operator=(const SharedEventBudget&) = delete;

  // What the queues and unreleased leases hold right now.
  Usage Reserved() const;

 private:
  friend std::shared_ptr<SharedEventBudget> NewSharedEventBudget();
  friend class EventQueue;
  friend class EventLease;
  friend std::shared_ptr<SharedEventBudget> detail::newSharedEventBudgetWithLimits(int64_t, int64_t, int64_t,
                                                                                    int64_t);

  SharedEventBudget(int64_t max_events, int64_t max_bytes, int64_t terminal_capacity, int64_t terminal_bytes)
      : maxEvents(max_events),
        maxBytes(max_bytes),
        terminalCapacity(terminal_capacity),
        terminalBytes(terminal_bytes) {}

  bool reserve(int64_t n, int64_t b);
  void release(int64_t n, int64_t b);
  bool reserveTerminal();
  void releaseTerminal();

  mutable std::mutex mu;
  const int64_t maxEvents;
  const int64_t maxBytes;
  const int64_t terminalCapacity;
  const int64_t terminalBytes;
  int64_t events = 0;
  int64_t bytes = 0;
  int64_t terminalReserved = 0;
};

// 4,096 events and 32 MiB, with 64 close reservations and 16 KiB set apart
// for them.
std::shared_ptr<SharedEventBudget> NewSharedEventBudget();

// One event taken from a queue, with its share of the budget still held.
class EventLease {
 public:
  Event event;

  // Gives the event's share back to the budget; call it once the event was
  // sent or given up. Runs at most once across all copies, from any thread.
  void Release() const;

 private:
  friend class EventQueue;
  struct Share;
  std::shared_ptr<Share> share_;
};

// The events waiting for one client on one terminal subscription. Any number
// of producers and one reader.
class EventQueue {
 public:
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // True when the queue has no budget or holds a close reservation; a
  // subscription whose queue has none cannot be served.
  bool HasTerminalReservation() const;

  // Queues `msg` as a text event; false when closed, full or over the budget.
  bool EnqueueText(const Message& msg);
  // Queues or merges the state of `slot` (an older or equal version changes
  // nothing and counts as success); false when the slot is invalid, the queue
  // closed or no room can be made.
  bool EnqueueState(StateSlot slot, uint64_t version, const Message& msg);
  // Queues or replaces the topology snapshot (an equal revision replaces it);
  // `frame_sid` is used for the size estimate. Revision 0 is refused.
  bool EnqueueTopologyState(std::string_view frame_sid, uint64_t revision, std::vector<TopologySession> sessions,
                            std::string_view error_text);
  // Queues the final close event (the text is cut to at most 123 bytes) and
  // closes the queue; does nothing once closed.
  void EnqueueClose(int code, std::string_view text);
  // Like EnqueueClose with a reason code; reason 0 does nothing.
  void EnqueueCloseReason(CloseReason reason);

  // A signal that is raised when the queue has events.
  base::Signal WaitChan() const;
  // Removes the oldest event; nothing when empty.
  std::optional<EventLease> PullNextLease();
  size_t Len() const;
  // Drops everything, returns all reservations, closes the queue and wakes
  // the reader.
  void Discard();

 private:
  friend std::shared_ptr<EventQueue> NewEventQueueWithSharedBudget(std::string frameSID,
                                                                   std::shared_ptr<SharedEventBudget> budget);
  friend std::shared_ptr<EventQueue> detail::newEventQueueWithLimitsAndBudget(int64_t, int64_t,
                                                                               std::shared_ptr<SharedEventBudget>);

  struct Node {
    Event event;
    int64_t bytes = 0;
    std::list<std::list<Node>::iterator>::iterator text_pos;  // text events only
  };

  // The ordered events; text events are also linked in their own list so the
  // oldest one is found at once.
  struct eventStream {
    std::list<Node> nodes;
    std::list<std::list<Node>::iterator> texts;
    std::array<std::optional<std::list<Node>::iterator>, 6> states;  // by slot
    int64_t count = 0;
    int64_t bytes = 0;
    int64_t textCount = 0;
    int64_t textBytes = 0;
  };

  EventQueue(int64_t max_events, int64_t max_bytes, std::shared_ptr<SharedEventBudget> budget,
             std::string frame_sid);

  template <class Fill>
  bool enqueueMergedStateLocked(StateSlot slot, uint64_t version, int64_t size, bool replace_equal,
                                const Fill& fill, base::Signal& raised);
  bool makeLocalRoomLocked(int64_t n, int64_t b);
  bool makeRoomLocked(int64_t n, int64_t b);
  void evictOldestTextLocked();
  void enqueueTerminalLocked(int code, std::string_view text, CloseReason reason, int64_t size,
                             base::Signal& raised);
  // Appends a node and returns its event to be filled in place (events are
  // large; moving them around costs more than the rest of an enqueue).
  Event& appendLocked(EventKind kind, StateSlot slot, int64_t size);
  // Unlinks the node, moving its event to `out` when given.
  void takeLocked(std::list<Node>::iterator it, Event* out);
  void releaseStreamReservationsLocked();
  void clearAllLocked();
  // Replaces `notify` and hands the old signal out, to be fired once the
  // lock is gone; a null signal when no reader took the current one.
  base::Signal raiseLocked();
  // The budget operations; without a budget, reserving always succeeds.
  bool reserveShared(int64_t n, int64_t b);
  void releaseShared(int64_t n, int64_t b);

  mutable std::mutex mu;
  eventStream events;
  base::Signal notify;
  // WaitChan handed `notify` out since it was last replaced.
  mutable bool notifyTaken = false;
  bool closed = false;
  const int64_t maxEvents;
  const int64_t maxBytes;
  const std::shared_ptr<SharedEventBudget> shared;
  bool terminalReserved = false;
  // The session id in every frame sent from this queue; counts in the size
  // estimate.
  const std::string frameSID;
};

// A queue of 1,024 events and 8 MiB whose frames carry `frameSID`, drawing on
// `budget` (which may be null).
std::shared_ptr<EventQueue> NewEventQueueWithSharedBudget(std::string frameSID,
                                                          std::shared_ptr<SharedEventBudget> budget);

}  // namespace corvanta::transport
