#include "server/internal/transport/queue.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "base/text/text.h"
#include "server/internal/transport/fields.h"

namespace corvanta::transport {
namespace {

constexpr int64_t kBudgetEvents = 4096;
constexpr int64_t kBudgetBytes = 32 << 20;
constexpr int64_t kBudgetTerminalCapacity = 64;
constexpr int64_t kBudgetTerminalBytes = 16 << 10;
constexpr int64_t kQueueEvents = 1024;
constexpr int64_t kQueueBytes = 8 << 20;
constexpr int64_t kFrameEnvelopeBytes = 16;
// The longest reason a WebSocket close frame can carry.
constexpr size_t kMaxCloseTextBytes = 123;

[[noreturn]] void BrokenInvariant(const char* msg) {
  std::fprintf(stderr, "%s\n", msg);
  std::abort();
}

// Upper estimate of the encoded size of a server frame, from the values.
class protoSizeCounter {
 public:
  explicit protoSizeCounter(int64_t limit) : limit_(limit) {}

  void add(int64_t n) {
    if (!ok_) return;
    if (n > limit_ - size_) {
      ok_ = false;
      return;
    }
    size_ += n;
  }

  // A field is present when it came through an optional or is an element of
  // a list; a plain field counts only when it is not zero.
  template <class T>
  void field(const T& v, bool present) {
    if constexpr (detail::IsOptional<T>::value) {
      if (v.has_value()) field(*v, true);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (present || v) add(3);
    } else if constexpr (std::is_integral_v<T>) {
      if (present || v != 0) add(12);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
      if (present || !v.empty()) {
        add(7);
        add(static_cast<int64_t>(v.size()));
      }
    } else if constexpr (detail::IsVector<T>::value) {
      for (const auto& e : v) {
        add(7);
        if constexpr (detail::Record<typename T::value_type>) {
          fields(e);
        } else {
          field(e, true);
        }
      }
    } else {
      static_assert(detail::Record<T>, "the size estimate cannot count this field type");
      add(7);
      fields(v);
    }
  }

  template <class T>
  void fields(const T& record) {
    detail::VisitFields(record, [this](std::string_view, const auto& v, detail::Omit = detail::Omit::kNever) {
      this->field(v, false);
    });
  }

  std::optional<int64_t> result() const { return ok_ ? std::optional<int64_t>(size_) : std::nullopt; }

 private:
  int64_t size_ = 0;
  int64_t limit_;
  bool ok_ = true;
};

template <class T>
std::optional<int64_t> frameEstimate(std::string_view frame_sid, int64_t limit, const T& record) {
  protoSizeCounter c(limit);
  c.add(kFrameEnvelopeBytes);
  c.field(frame_sid, false);
  c.fields(record);
  return c.result();
}

}  // namespace

namespace detail {

std::optional<int64_t> messageQueueBytesLimit(std::string_view frame_sid, int64_t limit, const Message& msg) {
  return frameEstimate(frame_sid, limit, msg);
}

std::optional<int64_t> topologyStateQueueBytesLimit(std::string_view frame_sid, const TopologyStateData& data,
                                                    int64_t limit) {
  return frameEstimate(frame_sid, limit, data);
}

std::shared_ptr<SharedEventBudget> newSharedEventBudgetWithLimits(int64_t max_events, int64_t max_bytes,
                                                                  int64_t terminal_capacity, int64_t terminal_bytes) {
  return std::shared_ptr<SharedEventBudget>(
      new SharedEventBudget(max_events, max_bytes, terminal_capacity, terminal_bytes));
}

std::shared_ptr<EventQueue> newEventQueueWithLimitsAndBudget(int64_t max_events, int64_t max_bytes,
                                                             std::shared_ptr<SharedEventBudget> budget) {
  return std::shared_ptr<EventQueue>(new EventQueue(max_events, max_bytes, std::move(budget), ""));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Budget

std::shared_ptr<SharedEventBudget> NewSharedEventBudget() {
  return detail::newSharedEventBudgetWithLimits(kBudgetEvents, kBudgetBytes, kBudgetTerminalCapacity,
                                                kBudgetTerminalBytes);
}

SharedEventBudget::Usage SharedEventBudget::Reserved() const {
  std::lock_guard lock(mu);
  return Usage{events, bytes, terminalReserved};
}

bool SharedEventBudget::reserve(int64_t n, int64_t b) {
  if (n < 0 || b < 0) return false;
  std::lock_guard lock(mu);
  if (maxEvents - terminalCapacity - events < n || maxBytes - terminalBytes - bytes < b) return false;
  events += n;
  bytes += b;
  return true;
}

void SharedEventBudget::release(int64_t n, int64_t b) {
  if (n + b == 0) return;
  std::lock_guard lock(mu);
  events -= n;
  bytes -= b;
  if (events < 0 || bytes < 0) BrokenInvariant("transport: shared event budget underflow");
}

bool SharedEventBudget::reserveTerminal() {
  std::lock_guard lock(mu);
  if (terminalReserved >= terminalCapacity) return false;
  ++terminalReserved;
  return true;
}

void SharedEventBudget::releaseTerminal() {
  std::lock_guard lock(mu);
  if (--terminalReserved < 0) BrokenInvariant("transport: shared terminal budget underflow");
}

// ---------------------------------------------------------------------------
// Lease

struct EventLease::Share {
  std::shared_ptr<SharedEventBudget> budget;
  bool terminal = false;  // gives back a close reservation
  int64_t bytes = 0;
  std::atomic<bool> done{false};
};

void EventLease::Release() const {
  if (!share_ || share_->done.exchange(true)) return;
  if (share_->terminal) {
    share_->budget->releaseTerminal();
  } else {
    share_->budget->release(1, share_->bytes);
  }
}

// ---------------------------------------------------------------------------
// Queue

std::shared_ptr<EventQueue> NewEventQueueWithSharedBudget(std::string frameSID,
                                                          std::shared_ptr<SharedEventBudget> budget) {
  return std::shared_ptr<EventQueue>(new EventQueue(kQueueEvents, kQueueBytes, std::move(budget), std::move(frameSID)));
}

EventQueue::EventQueue(int64_t max_events, int64_t max_bytes, std::shared_ptr<SharedEventBudget> budget,
                       std::string frame_sid)
    : maxEvents(std::max<int64_t>(max_events, 1)),
      maxBytes(std::max<int64_t>(max_bytes, kFrameEnvelopeBytes)),
      shared(std::move(budget)),
      frameSID(std::move(frame_sid)) {
  if (shared) terminalReserved = shared->reserveTerminal();
}

bool EventQueue::HasTerminalReservation() const {
  std::lock_guard lock(mu);
  return !shared || terminalReserved;
}

bool EventQueue::EnqueueText(const Message& msg) {
  const auto size = detail::messageQueueBytesLimit(frameSID, maxBytes, msg);
  if (!size) return false;
  base::Signal raised(nullptr);
  {
    std::lock_guard lock(mu);
    if (closed || events.count + 1 > maxEvents || events.bytes + *size > maxBytes || !reserveShared(1, *size)) {
      return false;
    }
    appendLocked(EventKind::kText, StateSlot(), *size).Message = msg;
    raised = raiseLocked();
  }
  raised.Fire();
  return true;
}

bool EventQueue::EnqueueState(StateSlot slot, uint64_t version, const Message& msg) {
  if (!slot.Valid()) return false;
  const auto size = detail::messageQueueBytesLimit(frameSID, maxBytes, msg);
  if (!size) return false;
  base::Signal raised(nullptr);
  bool ok;
  {
    std::lock_guard lock(mu);
    ok = enqueueMergedStateLocked(
        slot, version, *size, /*replace_equal=*/false, [&](Event& ev) { ev.Message = msg; }, raised);
  }
  raised.Fire();
  return ok;
}

bool EventQueue::EnqueueTopologyState(std::string_view frame_sid, uint64_t revision,
                                      std::vector<TopologySession> sessions, std::string_view error_text) {
  if (revision == 0) return false;
  TopologyStateData data{revision, std::move(sessions), std::string(error_text)};
  const auto size = detail::topologyStateQueueBytesLimit(frame_sid, data, maxBytes);
  if (!size) return false;
  base::Signal raised(nullptr);
  bool ok;
  {
    std::lock_guard lock(mu);
    ok = enqueueMergedStateLocked(
        kTopologyStateSlot, revision, *size, /*replace_equal=*/true,
        [&](Event& ev) { ev.TopologyState = std::move(data); }, raised);
  }
  raised.Fire();
  return ok;
}

template <class Fill>
bool EventQueue::enqueueMergedStateLocked(StateSlot slot, uint64_t version, int64_t size, bool replace_equal,
                                          const Fill& fill, base::Signal& raised) {
  if (closed) return false;
  if (auto& pending = events.states[slot.value]) {
    Node& node = **pending;
    const uint64_t held = node.event.StateVersion;
    if (version < held || (version == held && !replace_equal)) return true;
    const int64_t d = size - node.bytes;
    // Evicting text leaves the pending node where it is.
    if (d > 0 && !makeRoomLocked(0, d)) return false;
    fill(node.event);
    node.event.StateVersion = version;
    node.bytes = size;
    events.bytes += d;
    if (d < 0) releaseShared(0, -d);
    raised = raiseLocked();
    return true;
  }
  if (!makeRoomLocked(1, size)) return false;
  Event& ev = appendLocked(EventKind::kState, slot, size);
  ev.StateVersion = version;
  fill(ev);
  raised = raiseLocked();
  return true;
}

void EventQueue::EnqueueClose(int code, std::string_view text) {
  // Cut at a character boundary: a close reason that is not valid UTF-8
  // fails the peer's WebSocket.
  const std::string_view cut = base::text::CutAtRuneBoundary(text, kMaxCloseTextBytes);
  const int64_t size = static_cast<int64_t>(cut.size()) + kFrameEnvelopeBytes;
  base::Signal raised(nullptr);
  {
    std::lock_guard lock(mu);
    enqueueTerminalLocked(code, cut, 0, size, raised);
  }
  raised.Fire();
}

void EventQueue::EnqueueCloseReason(CloseReason reason) {
  if (reason == 0) return;
  base::Signal raised(nullptr);
  {
    std::lock_guard lock(mu);
    enqueueTerminalLocked(0, "", reason, kFrameEnvelopeBytes, raised);
  }
  raised.Fire();
}

void EventQueue::enqueueTerminalLocked(int code, std::string_view text, CloseReason reason, int64_t size,
                                       base::Signal& raised) {
  if (closed) return;
  // A held close reservation pays for the event on the budget's side.
  const bool room = terminalReserved ? makeLocalRoomLocked(1, size) : makeRoomLocked(1, size);
  if (!room) {
    clearAllLocked();
    if (!terminalReserved && !reserveShared(1, size)) return;
  }
  Event& ev = appendLocked(EventKind::kClose, StateSlot(), size);
  ev.CloseCode = code;
  ev.CloseText = std::string(text);
  ev.CloseReason = reason;
  raised = raiseLocked();
  closed = true;
}

base::Signal EventQueue::WaitChan() const {
  std::lock_guard lock(mu);
  if (events.count > 0) return base::FiredSignal();
  notifyTaken = true;
  return notify;
}

std::optional<EventLease> EventQueue::PullNextLease() {
  std::lock_guard lock(mu);
  if (events.nodes.empty()) return std::nullopt;
  const auto head = events.nodes.begin();
  const int64_t bytes = head->bytes;
  std::optional<EventLease> out(std::in_place);
  EventLease& lease = *out;
  takeLocked(head, &lease.event);
  if (shared) {
    auto share = std::make_shared<EventLease::Share>();
    share->budget = shared;
    share->bytes = bytes;
    if (lease.event.Kind == EventKind::kClose && terminalReserved) {
      terminalReserved = false;
      share->terminal = true;
    }
    lease.share_ = std::move(share);
  }
  return out;
}

size_t EventQueue::Len() const {
  std::lock_guard lock(mu);
  return static_cast<size_t>(events.count);
}

void EventQueue::Discard() {
  base::Signal raised(nullptr);
  eventStream dropped;
  {
    std::lock_guard lock(mu);
    releaseStreamReservationsLocked();
    std::swap(dropped, events);
    if (terminalReserved) {
      terminalReserved = false;
      shared->releaseTerminal();
    }
    closed = true;
    // Left raised for good: a discarded queue has nothing more to wait for.
    raised = notify;
  }
  raised.Fire();
}

bool EventQueue::makeLocalRoomLocked(int64_t n, int64_t b) {
  if (events.count + n - events.textCount > maxEvents || events.bytes + b - events.textBytes > maxBytes) {
    return false;
  }
  while (events.count + n > maxEvents || events.bytes + b > maxBytes) evictOldestTextLocked();
  return true;
}

bool EventQueue::makeRoomLocked(int64_t n, int64_t b) {
  if (!makeLocalRoomLocked(n, b)) return false;
  while (!reserveShared(n, b)) {
    if (events.textCount == 0) return false;
    evictOldestTextLocked();
  }
  return true;
}

void EventQueue::evictOldestTextLocked() {
  const auto it = events.texts.front();
  const int64_t bytes = it->bytes;
  takeLocked(it, nullptr);
  releaseShared(1, bytes);
}

Event& EventQueue::appendLocked(EventKind kind, StateSlot slot, int64_t size) {
  Node& node = events.nodes.emplace_back();
  node.event.Kind = kind;
  node.event.Slot = slot;
  node.bytes = size;
  const auto it = std::prev(events.nodes.end());
  if (kind == EventKind::kText) {
    it->text_pos = events.texts.insert(events.texts.end(), it);
    ++events.textCount;
    events.textBytes += size;
  } else if (kind == EventKind::kState) {
    events.states[slot.value] = it;
  }
  ++events.count;
  events.bytes += size;
  return node.event;
}

void EventQueue::takeLocked(std::list<Node>::iterator it, Event* out) {
  if (it->event.Kind == EventKind::kText) {
    events.texts.erase(it->text_pos);
    --events.textCount;
    events.textBytes -= it->bytes;
  } else if (it->event.Kind == EventKind::kState) {
    events.states[it->event.Slot.value].reset();
  }
  --events.count;
  events.bytes -= it->bytes;
  if (out != nullptr) *out = std::move(it->event);
  events.nodes.erase(it);
}

void EventQueue::releaseStreamReservationsLocked() {
  int64_t n = events.count;
  int64_t b = events.bytes;
  // The close event, when queued, is always the last one.
  if (terminalReserved && !events.nodes.empty() && events.nodes.back().event.Kind == EventKind::kClose) {
    --n;
    b -= events.nodes.back().bytes;
    terminalReserved = false;
    shared->releaseTerminal();
  }
  releaseShared(n, b);
}

void EventQueue::clearAllLocked() {
  releaseStreamReservationsLocked();
  events = eventStream{};
}

base::Signal EventQueue::raiseLocked() {
  if (!notifyTaken) return nullptr;
  notifyTaken = false;
  base::Signal old = std::move(notify);
  notify = base::Signal();
  return old;
}

bool EventQueue::reserveShared(int64_t n, int64_t b) { return !shared || shared->reserve(n, b); }

void EventQueue::releaseShared(int64_t n, int64_t b) {
  if (shared) shared->release(n, b);
}

}  // namespace corvanta::transport
