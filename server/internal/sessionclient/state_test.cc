#include "server/internal/sessionclient/state.h"

#include <gtest/gtest.h>

namespace corvanta::sessionclient {
namespace {

constexpr Size k80{80, 24}, k100{100, 30}, k120{120, 40};

TEST(StateTest, FreshTableAndLastClientLeaving) {
  State s;
  int64_t id = -1;
  EXPECT_EQ(s.Effective(), Size{});
  EXPECT_FALSE(s.Latest(&id));
  EXPECT_EQ(id, 0);
  EXPECT_EQ(s.Count(), 0);
  EXPECT_EQ(s.AttachmentGeneration(), 0u);

  Transition t;
  EXPECT_EQ(s.Attach(k80, false, &t), 1);
  EXPECT_EQ(t.effective, k80);
  EXPECT_TRUE(t.changed);

  t = s.Detach(1);
  EXPECT_EQ(t.effective, k80);  // the terminal keeps its size
  EXPECT_FALSE(t.changed);
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(s.Count(), 0);
  EXPECT_EQ(s.AttachmentGeneration(), 1u);
}

TEST(StateTest, LockedClientWinsOverLaterUnlockedOne) {
  State s;
  Transition t;
  s.Attach(k120, true, &t);
  s.Attach(k80, false, &t);
  EXPECT_EQ(t.effective, k120);
  EXPECT_FALSE(t.changed);
  int64_t id = 0;
  ASSERT_TRUE(s.Latest(&id));
  EXPECT_EQ(id, 1);

  t = s.Update(2, k100, true);
  EXPECT_EQ(t.effective, k100);
  EXPECT_TRUE(t.changed);
  t = s.Update(2, k100, false);
  EXPECT_EQ(t.effective, k120);

  // The locking client goes to the background: the other one decides, and
  // its return makes it decide again.
  t = s.Suspend(1);
  EXPECT_EQ(t.effective, k100);
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(s.Count(), 2);
  bool any_lock = true;
  EXPECT_EQ(s.PolicySnapshot(&any_lock), k100);
  EXPECT_FALSE(any_lock);
  t = s.Update(1, k120, true);
  EXPECT_EQ(t.effective, k120);
  EXPECT_TRUE(s.HasActiveLock());
}

TEST(StateTest, UnknownOrSuspendedIdsChangeNothing) {
  State s;
  Transition t;
  s.Attach(k80, false, &t);
  s.Attach(k100, false, &t);
  ASSERT_TRUE(s.Suspend(2).ok);
  struct Case {
    const char* name;
    Transition (*op)(State&);
  } cases[] = {
      {"suspend unknown", [](State& st) { return st.Suspend(9); }},
      {"suspend suspended", [](State& st) { return st.Suspend(2); }},
      {"detach unknown", [](State& st) { return st.Detach(9); }},
  };
  for (const Case& c : cases) {
    Transition r = c.op(s);
    EXPECT_EQ(r.effective, k80) << c.name;
    EXPECT_FALSE(r.changed) << c.name;
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(s.Count(), 2) << c.name;
  }
}

TEST(StateTest, UpdateOfUnknownIdRaisesGeneration) {
  State s;
  Transition t;
  s.Attach(k80, false, &t);
  s.Attach(k80, false, &t);
  s.Attach(k80, false, &t);
  s.Update(7, k100, false);
  EXPECT_EQ(s.AttachmentGeneration(), 7u);
  EXPECT_EQ(s.Attach(k80, false, &t), 8);
}

TEST(StateTest, IdleRestoreRefusedWhileSuspendedClientStays) {
  State s;
  Transition t;
  s.Attach(k80, false, &t);
  s.Suspend(1);
  EXPECT_FALSE(s.RestoreIdleEffective(k100));
  s.Detach(1);
  EXPECT_TRUE(s.RestoreIdleEffective(k100));
  EXPECT_EQ(s.Effective(), k100);
}

TEST(StateTest, RestoreUndoesUpdate) {
  State s;
  Transition t;
  s.Attach(k80, false, &t);
  s.Attach(k100, true, &t);

  // A client that did not exist is removed again.
  RestoreToken token = s.CaptureClientRestoreToken(5);
  EXPECT_EQ(s.Update(5, k120, true).effective, k120);
  t = s.Restore(token);
  EXPECT_EQ(t.effective, k100);
  EXPECT_TRUE(t.changed);
  EXPECT_EQ(s.Count(), 2);
  EXPECT_EQ(s.AttachmentGeneration(), 2u);

  // An existing client gets its record and its places back.
  token = s.CaptureClientRestoreToken(2);
  s.Suspend(2);
  EXPECT_EQ(s.Effective(), k80);
  t = s.Restore(token);
  EXPECT_EQ(t.effective, k100);
  int64_t id = 0;
  ASSERT_TRUE(s.Latest(&id));
  EXPECT_EQ(id, 2);
}

}  // namespace
}  // namespace corvanta::sessionclient
