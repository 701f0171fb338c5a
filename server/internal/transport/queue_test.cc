#include "server/internal/transport/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace corvanta::transport {

void PrintTo(const SharedEventBudget::Usage& u, std::ostream* os) {
  *os << "{events " << u.events << ", bytes " << u.bytes << ", terminal " << u.terminal_reserved << "}";
}

namespace {

using Usage = SharedEventBudget::Usage;

Message Text(std::string type) {
  Message m;
  m.Type = std::move(type);
  return m;
}

// Pulls every queued event, releasing each lease, and returns them in order.
std::vector<Event> Drain(EventQueue& q) {
  std::vector<Event> out;
  while (auto lease = q.PullNextLease()) {
    lease->Release();
    out.push_back(std::move(lease->event));
  }
  return out;
}

// Text types of text events, "S<slot>v<version>" of state events, "close".
std::vector<std::string> Describe(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) {
    switch (e.Kind) {
      case EventKind::kText:
        out.push_back(e.Message.Type);
        break;
      case EventKind::kState:
        out.push_back("S" + std::to_string(e.Slot.value) + "v" + std::to_string(e.StateVersion));
        break;
      case EventKind::kClose:
        out.push_back("close");
        break;
    }
  }
  return out;
}

using Strings = std::vector<std::string>;

TEST(SizeEstimate, CountsWhatTheFrameCarries) {
  PaneDTO pane;
  pane.ID = "%1";
  pane.Active = true;
  pane.Width = 80;
  pane.Height = 24;
  pane.WindowID = "@1";
  Message ok = Text("x");
  ok.OK = false;  // present, so counted although false
  Message hint = Text("x");
  hint.TUIHint = TUIHintDTO{};
  SessionDTO session;
  session.Capabilities = SessionCapabilitiesDTO{};

  struct Case {
    const char* name;
    Message msg;
    int64_t want;
  } cases[] = {
      {"no panes", PaneStateMessage({}), 42},
      {"one pane", PaneStateMessage({pane}), 42 + 52},
      {"optional bool", ok, 16 + 9 + 8 + 3},
      {"empty optional record", hint, 16 + 9 + 8 + 7},
      {"session with empty capabilities", SessionsStateMessage({session}), 16 + 9 + 21 + 7 + 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::messageQueueBytesLimit("$1", 1 << 20, c.msg), c.want) << c.name;
    EXPECT_EQ(detail::messageQueueBytesLimit("$1", c.want, c.msg), c.want) << c.name;
    EXPECT_EQ(detail::messageQueueBytesLimit("$1", c.want - 1, c.msg), std::nullopt) << c.name;
  }

  TopologyStateData topo;
  topo.Revision = 3;
  topo.Sessions.push_back(TopologySession{"$1", "", "", "", {}, {pane}});
  EXPECT_EQ(detail::topologyStateQueueBytesLimit("$1", topo, 1 << 20), 16 + 9 + 12 + 7 + 9 + 52);
}

TEST(EventQueue, LimitsAreClamped) {
  auto q = detail::newEventQueueWithLimitsAndBudget(0, 5, nullptr);
  EXPECT_FALSE(q->EnqueueText(Text("x"))) << "24 bytes over a 16-byte limit";
  EXPECT_TRUE(q->EnqueueText(Message{})) << "an empty message is exactly the 16-byte envelope";
  EXPECT_FALSE(q->EnqueueText(Message{})) << "one event only";
  EXPECT_EQ(q->Len(), 1u);
}

TEST(EventQueue, StateMergesByVersion) {
  auto budget = NewSharedEventBudget();
  auto q = detail::newEventQueueWithLimitsAndBudget(10, 1 << 20, budget);
  ASSERT_TRUE(q->EnqueueState(2, 7, Text("seven")));
  ASSERT_TRUE(q->EnqueueText(Text("t1")));
  EXPECT_TRUE(q->EnqueueState(2, 5, Text("five"))) << "older counts as success";
  EXPECT_TRUE(q->EnqueueState(2, 7, Text("seven again"))) << "equal keeps the old message";
  auto events = Drain(*q);
  ASSERT_EQ(Describe(events), (Strings{"S2v7", "t1"}));
  EXPECT_EQ(events[0].Message.Type, "seven");

  ASSERT_TRUE(q->EnqueueState(2, 7, Text("seven")));
  ASSERT_TRUE(q->EnqueueText(Text("t1")));
  EXPECT_TRUE(q->EnqueueState(2, 9, Text("a much longer nine")));
  EXPECT_EQ(budget->Reserved().bytes, (16 + 25) + (16 + 9));
  EXPECT_TRUE(q->EnqueueState(2, 10, Text("ten")));
  EXPECT_EQ(budget->Reserved().bytes, (16 + 10) + (16 + 9));
  events = Drain(*q);
  ASSERT_EQ(Describe(events), (Strings{"S2v10", "t1"})) << "a newer state keeps its place";
  EXPECT_EQ(events[0].Message.Type, "ten");
  EXPECT_EQ(budget->Reserved(), (Usage{0, 0, 1}));

  for (uint8_t bad : {0, 6}) EXPECT_FALSE(q->EnqueueState(bad, 1, Text("x"))) << int(bad);
  EXPECT_FALSE(q->EnqueueTopologyState("$1", 0, {}, ""));
  EXPECT_EQ(q->Len(), 0u);
}

TEST(EventQueue, TopologyEqualRevisionReplaces) {
  auto q = detail::newEventQueueWithLimitsAndBudget(10, 1 << 20, nullptr);
  ASSERT_TRUE(q->EnqueueTopologyState("$1", 4, {TopologySession{"$1", "", "", "", {}, {}}}, ""));
  EXPECT_TRUE(q->EnqueueTopologyState("$1", 3, {}, "older"));
  EXPECT_TRUE(q->EnqueueTopologyState("$1", 4, {TopologySession{"$2", "", "", "", {}, {}}}, "equal"));
  auto events = Drain(*q);
  ASSERT_EQ(Describe(events), (Strings{"S5v4"}));
  ASSERT_TRUE(events[0].TopologyState.has_value());
  EXPECT_EQ(events[0].TopologyState->Error, "equal");
  ASSERT_EQ(events[0].TopologyState->Sessions.size(), 1u);
  EXPECT_EQ(events[0].TopologyState->Sessions[0].SID, "$2");
}

TEST(EventQueue, TextNeverEvictsStateEvictsOldestText) {
  // Event limit reached by states: text is refused and nothing moves.
  auto full = detail::newEventQueueWithLimitsAndBudget(2, 1 << 20, nullptr);
  ASSERT_TRUE(full->EnqueueState(2, 1, Text("a")));
  ASSERT_TRUE(full->EnqueueState(3, 1, Text("b")));
  EXPECT_FALSE(full->EnqueueText(Text("t")));
  EXPECT_FALSE(full->EnqueueState(4, 1, Text("c"))) << "states are never evicted";
  EXPECT_EQ(Describe(Drain(*full)), (Strings{"S2v1", "S3v1"}));

  // Byte limit 72 holds three 24-byte texts; a 33-byte state evicts the
  // oldest texts one at a time until it fits.
  auto q = detail::newEventQueueWithLimitsAndBudget(10, 72, nullptr);
  for (const char* t : {"1", "2", "3"}) ASSERT_TRUE(q->EnqueueText(Text(t)));
  EXPECT_FALSE(q->EnqueueText(Text("4")));
  EXPECT_TRUE(q->EnqueueState(2, 1, Text("pane_state")));
  EXPECT_EQ(Describe(Drain(*q)), (Strings{"3", "S2v1"}));
}

TEST(EventQueue, QueuedMessageIsAPrivateCopy) {
  auto q = detail::newEventQueueWithLimitsAndBudget(10, 1 << 20, nullptr);
  Message msg = PaneStateMessage({PaneDTO{}, PaneDTO{}});
  ASSERT_TRUE(q->EnqueueState(2, 1, msg));
  msg.Panes.clear();
  auto events = Drain(*q);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Message.Panes.size(), 2u);
}

TEST(EventQueue, CloseIsFinal) {
  const std::string ascii(200, 'a');
  const std::string accented = std::string(122, 'a') + "\xC3\xA9";  // 124 bytes, é at 122
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {ascii, ascii.substr(0, 123)},
      {accented, accented.substr(0, 122)},
      {"gone", "gone"},
  };
  for (const auto& c : cases) {
    auto q = detail::newEventQueueWithLimitsAndBudget(10, 1 << 20, nullptr);
    ASSERT_TRUE(q->EnqueueText(Text("before")));
    q->EnqueueClose(1011, c.text);
    q->EnqueueClose(1000, "second");
    q->EnqueueCloseReason(kCloseReasonTargetGone);
    EXPECT_FALSE(q->EnqueueText(Text("after")));
    EXPECT_FALSE(q->EnqueueState(2, 1, Text("after")));
    auto events = Drain(*q);
    ASSERT_EQ(Describe(events), (Strings{"before", "close"}));
    EXPECT_EQ(events[1].CloseCode, 1011);
    EXPECT_EQ(events[1].CloseText, c.want);
  }

  // Reason 0 is no close at all.
  auto q = detail::newEventQueueWithLimitsAndBudget(1, 1 << 20, nullptr);
  q->EnqueueCloseReason(0);
  EXPECT_EQ(q->Len(), 0u);
  // A queue full of states is cleared for the close event.
  ASSERT_TRUE(q->EnqueueState(2, 1, Text("a")));
  q->EnqueueCloseReason(kCloseReasonTargetGone);
  auto events = Drain(*q);
  ASSERT_EQ(Describe(events), (Strings{"close"}));
  EXPECT_EQ(events[0].CloseReason, kCloseReasonTargetGone);
}

TEST(SharedEventBudget, CloseReservations) {
  auto budget = NewSharedEventBudget();
  std::vector<std::shared_ptr<EventQueue>> queues;
  for (int i = 0; i < 64; ++i) {
    queues.push_back(NewEventQueueWithSharedBudget("$1", budget));
    ASSERT_TRUE(queues.back()->HasTerminalReservation()) << i;
  }
  auto extra = NewEventQueueWithSharedBudget("$1", budget);
  EXPECT_FALSE(extra->HasTerminalReservation());
  EXPECT_TRUE(NewEventQueueWithSharedBudget("$1", nullptr)->HasTerminalReservation());
  EXPECT_EQ(budget->Reserved(), (Usage{0, 0, 64}));

  // A reserved close is paid by its reservation; one without is charged to
  // the budget (123 bytes of text plus the envelope).
  queues[0]->EnqueueClose(1000, std::string(200, 'x'));
  extra->EnqueueClose(1000, std::string(200, 'x'));
  EXPECT_EQ(budget->Reserved(), (Usage{1, 139, 64}));
  Drain(*queues[0]);
  Drain(*extra);
  EXPECT_EQ(budget->Reserved(), (Usage{0, 0, 63}));

  // States cleared away for a close give their share back.
  auto small = detail::newEventQueueWithLimitsAndBudget(1, 1 << 20, budget);
  ASSERT_TRUE(small->HasTerminalReservation());
  ASSERT_TRUE(small->EnqueueState(2, 1, Text("s")));
  EXPECT_EQ(budget->Reserved(), (Usage{1, 24, 64}));
  small->EnqueueCloseReason(kCloseReasonTargetGone);
  EXPECT_EQ(budget->Reserved(), (Usage{0, 0, 64}));
  EXPECT_EQ(Describe(Drain(*small)), (Strings{"close"}));
  EXPECT_EQ(budget->Reserved(), (Usage{0, 0, 63}));
}

TEST(SharedEventBudget, FullBudgetEvictsOwnTextOrRefuses) {
  // Room for three events besides the one close reservation.
  auto budget = detail::newSharedEventBudgetWithLimits(4, 1 << 20, 1, 0);
  auto a = detail::newEventQueueWithLimitsAndBudget(10, 1 << 20, budget);
  auto b = detail::newEventQueueWithLimitsAndBudget(10, 1 << 20, budget);
  ASSERT_TRUE(a->HasTerminalReservation());
  ASSERT_FALSE(b->HasTerminalReservation());
  for (const char* t : {"1", "2", "3"}) ASSERT_TRUE(a->EnqueueText(Text(t)));
  EXPECT_FALSE(a->EnqueueText(Text("4"))) << "text never evicts, not even for the budget";
  EXPECT_TRUE(a->EnqueueState(2, 1, Text("s")));
  EXPECT_FALSE(b->EnqueueState(2, 1, Text("s"))) << "b has no text of its own to evict";

  // b's close finds no room and no reservation: nothing is queued and b
  // stays open.
  b->EnqueueCloseReason(kCloseReasonTargetGone);
  EXPECT_EQ(b->Len(), 0u);
  auto lease = a->PullNextLease();
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->event.Message.Type, "2");
  EXPECT_FALSE(b->EnqueueText(Text("t"))) << "a's lease still holds its share";
  lease->Release();
  EXPECT_TRUE(b->EnqueueText(Text("t")));

  // a's close fits through its reservation although the budget is full.
  a->EnqueueCloseReason(kCloseReasonTargetGone);
  EXPECT_EQ(Describe(Drain(*a)), (Strings{"3", "S2v1", "close"}));
  EXPECT_EQ(budget->Reserved(), (Usage{1, 24, 0}));
}

TEST(SharedEventBudget, LeasesAndDiscard) {
  auto budget = NewSharedEventBudget();
  auto other = NewEventQueueWithSharedBudget("", budget);
  auto q = NewEventQueueWithSharedBudget("", budget);
  ASSERT_TRUE(other->EnqueueText(Text("x")));  // 24 bytes
  const Usage base{1, 24, 2};
  ASSERT_EQ(budget->Reserved(), base);

  ASSERT_TRUE(q->EnqueueText(Text("t")));
  auto lease = q->PullNextLease();
  ASSERT_TRUE(lease);
  lease->Release();
  EventLease copy = *lease;
  copy.Release();
  EXPECT_EQ(budget->Reserved(), base) << "a second release gives nothing back";

  ASSERT_TRUE(q->EnqueueText(Text("a")));
  ASSERT_TRUE(q->EnqueueState(2, 1, Text("b")));
  ASSERT_TRUE(q->EnqueueText(Text("c")));
  auto held = q->PullNextLease();
  ASSERT_TRUE(held);
  base::Signal wait = q->WaitChan();
  q->Discard();
  EXPECT_TRUE(wait.Fired());
  EXPECT_TRUE(q->WaitChan().Fired());
  EXPECT_EQ(q->Len(), 0u);
  EXPECT_FALSE(q->EnqueueText(Text("late")));
  EXPECT_EQ(budget->Reserved(), (Usage{2, 48, 1})) << "other's event and the held lease remain";
  held->Release();
  EXPECT_EQ(budget->Reserved(), (Usage{1, 24, 1}));

  // A pulled close keeps its reservation until its lease is released, not
  // through Discard.
  auto closing = NewEventQueueWithSharedBudget("", budget);
  closing->EnqueueCloseReason(kCloseReasonTargetGone);
  auto close = closing->PullNextLease();
  ASSERT_TRUE(close);
  closing->Discard();
  EXPECT_EQ(budget->Reserved(), (Usage{1, 24, 2}));
  close->Release();
  close->Release();
  EXPECT_EQ(budget->Reserved(), (Usage{1, 24, 1}));
}

TEST(EventQueue, WaitChanWakesTheReader) {
  auto q = NewEventQueueWithSharedBudget("$1", NewSharedEventBudget());
  base::Signal wait = q->WaitChan();
  EXPECT_FALSE(wait.Fired());
  ASSERT_TRUE(q->EnqueueText(Text("t")));
  EXPECT_TRUE(wait.Fired());
  EXPECT_TRUE(q->WaitChan().Fired()) << "events are waiting";
  Drain(*q);
  EXPECT_FALSE(q->WaitChan().Fired());
}

TEST(EventQueue, OneProducerOneReader) {
  auto budget = NewSharedEventBudget();
  auto q = NewEventQueueWithSharedBudget("$1", budget);
  constexpr uint64_t kUpdates = 2000;
  std::thread producer([&] {
    for (uint64_t v = 1; v <= kUpdates; ++v) {
      ASSERT_TRUE(q->EnqueueState(2, v, Text("s")));
      q->EnqueueText(Text("t"));  // may be refused while the reader lags
    }
    q->EnqueueClose(1000, "done");
  });
  uint64_t last_version = 0;
  bool closed = false;
  while (!closed) {
    base::Signal wait = q->WaitChan();
    while (auto lease = q->PullNextLease()) {
      lease->Release();
      ASSERT_FALSE(closed) << "nothing follows the close";
      if (lease->event.Kind == EventKind::kState) {
        ASSERT_GT(lease->event.StateVersion, last_version);
        last_version = lease->event.StateVersion;
      }
      closed = lease->event.Kind == EventKind::kClose;
    }
    if (!closed) wait.Wait();
  }
  producer.join();
  EXPECT_EQ(last_version, kUpdates);
  EXPECT_EQ(budget->Reserved(), (Usage{0, 0, 0}));
}

}  // namespace
}  // namespace corvanta::transport
