#include "server/internal/transport/subscribers.h"

#include <gtest/gtest.h>

namespace corvanta::transport {
namespace {

Message TextMessage(std::string type) {
  Message m;
  m.Type = std::move(type);
  return m;
}

std::shared_ptr<EventQueue> NewQueue() { return detail::newEventQueueWithLimitsAndBudget(10, 1 << 20, nullptr); }

TEST(Subscribers, IdsStartAtOneAndAreNotReused) {
  Subscribers subs;
  EXPECT_EQ(subs.Subscribe(nullptr), 0);
  EXPECT_EQ(subs.Subscribe(NewQueue()), 1);
  EXPECT_EQ(subs.Subscribe(NewQueue()), 2);
  subs.Unsubscribe(1);
  subs.Unsubscribe(1);
  subs.Unsubscribe(0);
  EXPECT_EQ(subs.Subscribe(NewQueue()), 3);
}

TEST(Subscribers, PublishReachesRegisteredQueues) {
  Subscribers subs;
  subs.PublishText(TextMessage("nobody"));  // an empty set takes nothing
  auto a = NewQueue();
  auto b = NewQueue();
  auto gone = NewQueue();
  subs.Subscribe(a);
  subs.Subscribe(b);
  subs.Unsubscribe(subs.Subscribe(gone));

  subs.PublishText(TextMessage("hint"));
  subs.PublishCloseReason(0);
  EXPECT_EQ(a->Len(), 1u);
  EXPECT_EQ(b->Len(), 1u);
  EXPECT_EQ(gone->Len(), 0u);

  subs.PublishCloseReason(kCloseReasonTargetGone);
  subs.PublishText(TextMessage("late"));
  subs.PublishCloseReason(kCloseReasonTargetGone);
  for (const auto& q : {a, b}) {
    ASSERT_EQ(q->Len(), 2u);
    EXPECT_EQ(q->PullNextLease()->event.Message.Type, "hint");
    EXPECT_EQ(q->PullNextLease()->event.CloseReason, kCloseReasonTargetGone);
  }
}

}  // namespace
}  // namespace corvanta::transport
