#include "base/context/context.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/sync/chan.h"

namespace base {
namespace {

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(Cause(bg));
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_EQ(&bg.clock(), &RealClock());
}

TEST(ContextTest, ParentCancellationReachesDescendantsWithItsErrorAndCause) {
  const Error why = New("shutting down");
  auto [parent, cancel_parent] = WithCancelCause(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [sibling, cancel_sibling] = WithCancel(parent);
  static const ContextKey kKey;
  Context grandchild = WithValue(child, kKey, 1);

  cancel_sibling();
  EXPECT_EQ(sibling.Err(), ErrCanceled);
  EXPECT_FALSE(parent.Err());  // cancelling a child leaves the parent alone
  EXPECT_FALSE(child.Done().Fired());

  cancel_parent(why);
  for (const Context& c : {parent, child, grandchild}) {
    EXPECT_TRUE(c.Done().Fired());
    EXPECT_EQ(c.Err(), ErrCanceled);
    EXPECT_EQ(Cause(c), why);
  }
  EXPECT_EQ(Cause(sibling), ErrCanceled);  // cancelled first, keeps its own cause
  cancel_child();
  cancel_parent(New("again"));
  EXPECT_EQ(Cause(child), why);

  auto [late, cancel_late] = WithCancel(parent);  // born cancelled
  EXPECT_EQ(late.Err(), ErrCanceled);
  cancel_late();
}

TEST(ContextTest, DeadlineFiresExactlyWhenTheClockGetsThere) {
  FakeClock clock;
  Context base = WithClock(Background(), clock);
  const Time start = clock.Now();
  auto [ctx, cancel] = WithTimeout(base, Second);
  auto [child, cancel_child] = WithCancel(ctx);
  auto [later, cancel_later] = WithTimeout(ctx, Hour);  // the parent's deadline stays
  EXPECT_TRUE(ctx.Deadline()->Equal(start.Add(Second)));
  EXPECT_TRUE(later.Deadline()->Equal(start.Add(Second)));

  clock.Advance(999 * Millisecond);
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(child.Done().Fired());
  clock.Advance(Millisecond);
  for (const Context& c : {ctx, child, later}) {
    EXPECT_EQ(c.Err(), ErrDeadlineExceeded);
    EXPECT_EQ(c.Err().Message(), "context deadline exceeded");
  }
  EXPECT_EQ(ErrCanceled.Message(), "context canceled");
  cancel();
  cancel_child();
  cancel_later();

  auto [past, cancel_past] = WithDeadline(base, start);  // already over
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded);
  cancel_past();

  auto [early, cancel_early] = WithTimeout(base, Second);
  cancel_early();
  EXPECT_EQ(early.Err(), ErrCanceled);
  EXPECT_EQ(clock.Pending(), 0u);  // cancelling stops the deadline timer
}

TEST(ContextTest, ValuesAreFoundByKeyAndType) {
  static const ContextKey kName, kOther;
  Context c = WithValue(Background(), kName, std::string("outer"));
  c = WithValue(c, kOther, 7);
  EXPECT_EQ(*c.Value<std::string>(kName), "outer");
  EXPECT_EQ(*c.Value<int>(kOther), 7);
  EXPECT_EQ(c.Value<int>(kName), nullptr);  // stored as another type
  Context shadowed = WithValue(c, kName, std::string("inner"));
  EXPECT_EQ(*shadowed.Value<std::string>(kName), "inner");
  EXPECT_EQ(*c.Value<std::string>(kName), "outer");
  EXPECT_EQ(Background().Value<int>(kOther), nullptr);
}

TEST(ContextTest, WithoutCancelKeepsValuesButNotCancellation) {
  static const ContextKey kKey;
  FakeClock clock;
  auto [parent, cancel] = WithTimeout(WithValue(WithClock(Background(), clock), kKey, 1), Second);
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_EQ(parent.Err(), ErrCanceled);
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(Cause(detached));
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(*detached.Value<int>(kKey), 1);
  EXPECT_EQ(&detached.clock(), &clock);
}

TEST(ContextTest, AfterFuncRunsOnCancelUnlessStopped) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0;
  auto stop_run = AfterFunc(ctx, [&] { ++runs; });
  auto stop_never = AfterFunc(ctx, [&] { runs += 100; });
  EXPECT_TRUE(stop_never());
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(stop_run());
  AfterFunc(ctx, [&] { ++runs; });  // already done: runs at once
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(AfterFunc(Background(), [] {})());
}

TEST(ContextTest, ChannelOperationsGiveUpWhenTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Background());
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Chan<int> empty;
  std::thread sender([&, c = ctx] { EXPECT_FALSE(full.Send(2, c)); });
  std::thread receiver([&, c = ctx] { EXPECT_EQ(empty.RecvUntil(c), std::nullopt); });
  cancel();
  sender.join();
  receiver.join();
}

TEST(ContextTest, ChildrenMadeDuringCancellationAllEndCancelled) {
  auto [parent, cancel] = WithCancel(Background());
  std::vector<std::thread> makers;
  Chan<Context> made(4000);
  for (int t = 0; t < 4; ++t) {
    makers.emplace_back([&, p = parent] {
      for (int i = 0; i < 1000; ++i) {
        auto [child, cancel_child] = WithCancel(p);
        EXPECT_TRUE(made.TrySend(child));
        if (i % 2) cancel_child();
      }
    });
  }
  cancel();
  for (auto& t : makers) t.join();
  made.Close();
  while (auto c = made.Recv()) EXPECT_EQ(c->Err(), ErrCanceled);
}

}  // namespace
}  // namespace base
