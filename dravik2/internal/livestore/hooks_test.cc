#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "dravik2/internal/livestore/livetest.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore {
namespace {

using testing::At;
using testing::kNowMS;
using testing::LiveFixture;
using testing::Obs;
using testing::ObsSpec;

constexpr int64_t kHookT = kNowMS - 60000;

// The detail update that travels with a hook observation.
domain::DetailUpdate HookDetail(const api::v1::Observation& obs, const std::string& delivery = "") {
  domain::DetailUpdate u;
  u.DeliveryID = delivery;
  u.AgentKind = obs.AgentKind;
  u.AgentSessionID = obs.AgentSessionID;
  u.ObservedAt = obs.ObservedAt;
  return u;
}

base::Error PostHook(LiveFixture& f, const ObsSpec& spec, const std::string& delivery = "",
                     const std::string& turn = "", bool clear_turn = false) {
  api::v1::Observation obs = Obs(spec);
  domain::DetailUpdate u = HookDetail(obs, delivery);
  u.TurnID = turn;
  u.ClearCurrentTurn = clear_turn;
  return f.store->ApplyObservationDetail(f.ctx, obs, u);
}

std::string Flags(LiveFixture& f, const std::string& kind, const std::string& id) {
  return f.Text("SELECT CASE WHEN working = 1 THEN 'W' ELSE '' END || CASE WHEN needs_user = 1 THEN 'N' ELSE '' END "
                "|| CASE WHEN idle = 1 THEN 'I' ELSE '' END || '/' || evidence_class FROM live_sessions WHERE "
                "agent_kind = ? AND agent_session_id = ?",
                kind, id);
}
int64_t StateVersion(LiveFixture& f, const std::string& kind, const std::string& id) {
  return f.Int("SELECT state_version FROM live_sessions WHERE agent_kind = ? AND agent_session_id = ?", kind, id);
}
int64_t DeliveredAt(LiveFixture& f, const std::string& kind) {
  return f.Int("SELECT coalesce(max(last_delivery_at_unix_ms), -1) FROM live_hook_deliveries WHERE agent_kind = ?",
               kind);
}

// A second connection to the store's file holding its write lock.
struct LockHolder {
  explicit LockHolder(const std::string& path) {
    auto opened = base::sqlite::Db::Open(detail::liveDatabaseOptions(path, "NORMAL"));
    EXPECT_TRUE(opened.ok()) << opened.error().Message();
    db = std::move(opened).value();
    auto begun = db->Begin(base::Background());
    EXPECT_TRUE(begun.ok()) << begun.error().Message();
    tx = std::move(begun).value();
  }
  ~LockHolder() {
    tx.reset();
    if (db) (void)db->Close();
  }
  std::unique_ptr<base::sqlite::Db> db;
  std::unique_ptr<base::sqlite::Tx> tx;
};

TEST(LiveHook, AHandledDeliveryWritesNothing) {
  LiveFixture f;
  ASSERT_FALSE(PostHook(f, {.kind = "codex", .event = "working", .at = kHookT}, "d1"));
  EXPECT_EQ(Flags(f, "codex", "s1"), "W/direct_boundary");
  EXPECT_EQ(DeliveredAt(f, "codex"), kNowMS);
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_detail_deliveries WHERE delivery_id = 'd1'"), 1);
  const int64_t seq = f.Seq();

  f.SetNowMS(kNowMS + 5000);
  ASSERT_FALSE(PostHook(f, {.kind = "codex", .event = "idle", .at = kHookT + 1000}, "d1"));
  EXPECT_EQ(Flags(f, "codex", "s1"), "W/direct_boundary");
  EXPECT_EQ(DeliveredAt(f, "codex"), kNowMS);

  // The delivery of a removed session: nothing, not even a new session.
  f.Exec("INSERT INTO live_detail_delivery_tombstones(delivery_id, removed_at_unix_ms) VALUES ('d2', 1)");
  ASSERT_FALSE(PostHook(f, {.kind = "codex", .id = "s2", .event = "working", .at = kHookT}, "d2"));
  ASSERT_FALSE(PostHook(f, {.kind = "grok", .id = "s2", .event = "working", .at = kHookT}, "d2"));
  EXPECT_FALSE(f.Has("codex", "s2"));
  EXPECT_EQ(DeliveredAt(f, "codex"), kNowMS);
  EXPECT_EQ(DeliveredAt(f, "grok"), -1);
  EXPECT_EQ(f.Seq(), seq);
}

TEST(LiveHook, AnIdentityMismatchIsRefusedBeforeAnyTransaction) {
  LiveFixture f;
  // Any transaction would wait for this lock and then fail as busy.
  LockHolder holder(f.dir.Join("dv2-live.db"));
  api::v1::Observation obs = Obs({.kind = "codex", .event = "working", .at = kHookT});
  std::vector<domain::DetailUpdate> others(2, HookDetail(obs, "d1"));
  others[0].AgentSessionID = "s2";
  others[1].AgentKind = "grok";
  for (const domain::DetailUpdate& u : others) {
    base::Error err = f.store->ApplyObservationDetail(f.ctx, obs, u);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "observation and detail identity mismatch");
  }
  ASSERT_TRUE(holder.tx);
  EXPECT_FALSE(holder.tx->Rollback());
}

TEST(LiveHook, DetailsOfASessionTheGateKeptOutAreDropped) {
  LiveFixture f;
  // A content-gated kind creates no session for a first "session_end".
  api::v1::Observation obs = Obs({.kind = "claude", .id = "new", .event = "session_end", .at = kHookT});
  domain::DetailUpdate u = HookDetail(obs, "d1");
  u.Title = "Fix the build";
  ASSERT_FALSE(f.store->ApplyObservationDetail(f.ctx, obs, u));
  EXPECT_FALSE(f.Has("claude", "new"));
  EXPECT_EQ(DeliveredAt(f, "claude"), kNowMS);
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_detail_deliveries"), 0);

  // For a kind without the gate a lost session is a failure, and the
  // whole event goes.
  // The session goes between the event and its details.
  f.Exec("CREATE TEMP TRIGGER lose_codex AFTER INSERT ON live_hook_deliveries WHEN NEW.agent_kind = 'codex' BEGIN "
         "DELETE FROM live_sessions WHERE agent_kind = 'codex'; END");
  obs = Obs({.kind = "codex", .id = "new", .event = "working", .at = kHookT});
  u = HookDetail(obs, "d2");
  u.Title = "Fix the build";
  base::Error err = f.store->ApplyObservationDetail(f.ctx, obs, u);
  EXPECT_TRUE(base::Is(err, ErrSessionNotFound)) << err.Message();
  EXPECT_FALSE(f.Has("codex", "new"));
  EXPECT_EQ(DeliveredAt(f, "codex"), -1);
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_detail_deliveries"), 0);
  EXPECT_EQ(f.Seq(), 0);
}

TEST(LiveHook, ATurnEndOfAnotherTurnIsDropped) {
  struct Case {
    std::string stored;  // the recorded turn start, none when empty
    bool applies;
  };
  for (const Case& c : {Case{"t2", false}, Case{"t1", true}, Case{"", true}}) {
    SCOPED_TRACE(c.stored);
    LiveFixture f;
    f.Insert({.kind = "codex", .id = "s1", .last_activity = kHookT, .working = true, .expires = kNowMS + 60000});
    if (!c.stored.empty()) {
      f.Exec("INSERT INTO live_turn_starts(agent_kind, agent_session_id, turn_id, started_at_unix_ms) VALUES "
             "('codex', 's1', ?, ?)",
             c.stored, kHookT);
    }
    ASSERT_FALSE(PostHook(f, {.kind = "codex", .event = "turn_boundary", .at = kHookT + 1000}, "d1", "t1", true));
    EXPECT_EQ(Flags(f, "codex", "s1"), c.applies ? "/unknown" : "W/direct_boundary");
    EXPECT_EQ(f.Int("SELECT last_activity_at_unix_ms FROM live_sessions"), c.applies ? kHookT + 1000 : kHookT);
    EXPECT_EQ(f.Int("SELECT count(*) FROM live_turn_starts"), c.stored.empty() ? 0 : 1);
    // The detail part still counts as delivered.
    EXPECT_EQ(f.Int("SELECT count(*) FROM live_detail_deliveries"), 1);
  }
}

TEST(LiveHook, TurnStartsKeepTheLatestTurn) {
  LiveFixture f;
  auto stored = [&] {
    return f.Text("SELECT turn_id || '@' || (started_at_unix_ms - ?) FROM live_turn_starts WHERE agent_session_id = "
                  "'s1'",
                  kHookT);
  };
  ASSERT_FALSE(PostHook(f, {.kind = "codex", .event = "user_prompt", .at = kHookT}, "", "t1"));
  EXPECT_EQ(stored(), "t1@0");
  ASSERT_FALSE(PostHook(f, {.kind = "codex", .event = "working", .at = kHookT - 1}, "", "t0"));
  EXPECT_EQ(stored(), "t1@0");
  ASSERT_FALSE(PostHook(f, {.kind = "codex", .event = "working", .at = kHookT}, "", "t2"));
  EXPECT_EQ(stored(), "t2@0");
  ASSERT_FALSE(PostHook(f, {.kind = "codex", .event = "working", .at = kHookT + 5}, "", "t3"));
  EXPECT_EQ(stored(), "t3@5");

  // No live row (the gate kept a first claude event out): no turn start.
  ASSERT_FALSE(PostHook(f, {.kind = "claude", .id = "gated", .event = "session_end", .at = kHookT}, "", "t1"));
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_turn_starts WHERE agent_kind = 'claude'"), 0);
}

TEST(LiveHook, ASessionStartEndsThePreviousRun) {
  LiveFixture f;
  f.Insert({.kind = "codex", .id = "s1", .last_activity = kHookT, .needs_user = true, .expires = kNowMS + 60000});
  f.Exec("UPDATE live_sessions SET wait_reason = 'permission', evidence_observed_at_unix_ms = ?", kHookT);
  f.Exec("INSERT INTO live_tools(agent_kind, agent_session_id, call_id, started_at_unix_ms, last_event_at_unix_ms, "
         "active, correlation_quality) VALUES ('codex', 's1', 'c1', ?1, ?1, 1, 'exact')",
         kHookT);
  const int64_t start = kHookT + 10000;
  ASSERT_FALSE(PostHook(f, {.kind = "codex", .event = "session_start", .at = start}));
  EXPECT_EQ(f.Int("SELECT ended_at_unix_ms FROM live_session_run_ends WHERE agent_session_id = 's1'"), start - 1);
  EXPECT_EQ(f.Int("SELECT active FROM live_tools"), 0);
  EXPECT_EQ(f.Int("SELECT needs_user FROM live_sessions WHERE agent_session_id = 's1'"), 0);
  EXPECT_EQ(f.Text("SELECT wait_reason FROM live_sessions WHERE agent_session_id = 's1'"), "");

  // An older start, or a new session, ends nothing.
  ASSERT_FALSE(PostHook(f, {.kind = "codex", .event = "session_start", .at = start - 5000}));
  ASSERT_FALSE(PostHook(f, {.kind = "codex", .id = "s2", .event = "session_start", .at = start}));
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_session_run_ends"), 1);
  EXPECT_EQ(f.Int("SELECT ended_at_unix_ms FROM live_session_run_ends"), start - 1);
}

TEST(LiveHook, AnIdleOlderThanTheSessionLeavesTheChildWaitAlone) {
  LiveFixture f;
  // A parent waiting for a marked sub-agent's permission since kHookT; the
  // state it had before, from kHookT - 30 s, is kept in the child wait.
  f.Insert({.kind = "claude", .id = "p", .last_activity = kHookT, .needs_user = true, .expires = kNowMS + 60000});
  f.Exec("UPDATE live_sessions SET wait_reason = 'permission', evidence_observed_at_unix_ms = ?", kHookT);
  f.Exec("INSERT INTO live_child_waits(agent_kind, agent_session_id, working, needs_user, idle, wait_reason, "
         "wait_tool_name, evidence_class, evidence_observed_at_unix_ms, evidence_expires_at_unix_ms, "
         "wait_evidence_at_unix_ms, marked) VALUES ('claude', 'p', 1, 0, 0, '', '', 'direct_boundary', ?1, ?1, ?2, 1)",
         kHookT - 30000, kHookT);
  ASSERT_FALSE(PostHook(f, {.id = "p", .event = "idle", .at = kHookT - 1000}));
  EXPECT_EQ(f.Int("SELECT idle FROM live_child_waits"), 0);
  EXPECT_EQ(Flags(f, "claude", "p"), "N/direct_boundary");
  // Not older: the wait takes the idle, the parent keeps waiting.
  ASSERT_FALSE(PostHook(f, {.id = "p", .event = "idle", .at = kHookT + 1000}));
  EXPECT_EQ(f.Int("SELECT idle FROM live_child_waits"), 1);
  EXPECT_EQ(Flags(f, "claude", "p"), "N/direct_boundary");
}

TEST(LiveTurnEnd, RefusesAndAnswersFalseWhenNothingChanges) {
  LiveFixture f;
  struct Refused {
    std::string kind, id;
    base::Time at;
  };
  for (const Refused& r : {Refused{"codex", "s1", base::Time()}, Refused{"nope", "s1", At(kHookT)},
                           Refused{"codex", "", At(kHookT)}, Refused{"codex", "s1", At(-1)}}) {
    auto got = f.store->ApplyTurnEnd(f.ctx, r.kind, r.id, r.at);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "invalid turn end");
  }

  f.Insert({.kind = "codex", .id = "s1", .last_activity = kHookT, .working = true, .expires = kNowMS + 60000});
  f.Exec("UPDATE live_sessions SET evidence_observed_at_unix_ms = ?", kHookT);
  const int64_t version = StateVersion(f, "codex", "s1"), seq = f.Seq();
  // Older than the evidence, or too old to count: nothing.
  for (int64_t at : {kHookT - 1, kNowMS - 15 * 60000}) {
    auto got = f.store->ApplyTurnEnd(f.ctx, "codex", "s1", At(at));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_FALSE(*got);
  }
  EXPECT_EQ(Flags(f, "codex", "s1"), "W/direct_boundary");

  auto ended = f.store->ApplyTurnEnd(f.ctx, "codex", "s1", At(kNowMS));
  ASSERT_TRUE(ended.ok()) << ended.error().Message();
  EXPECT_TRUE(*ended);
  EXPECT_EQ(Flags(f, "codex", "s1"), "I/direct_boundary");
  EXPECT_EQ(f.Int("SELECT evidence_expires_at_unix_ms FROM live_sessions"), kNowMS + 15 * 60000);
  EXPECT_EQ(f.Int("SELECT last_activity_at_unix_ms FROM live_sessions"), kNowMS);
  EXPECT_EQ(StateVersion(f, "codex", "s1"), version + 1);
  EXPECT_EQ(f.Seq(), seq + 1);

  // Already idle with that very evidence: false, and no change counted.
  auto again = f.store->ApplyTurnEnd(f.ctx, "codex", "s1", At(kNowMS));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(f.Seq(), seq + 1);
  // No session at all.
  auto unknown = f.store->ApplyTurnEnd(f.ctx, "codex", "s9", At(kNowMS));
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
}

TEST(LiveTurnInterrupt, ChecksTheEventAndResetsTheTurn) {
  LiveFixture f;
  auto interrupt = [&](const std::string& id, const std::string& event, bool clear_turn, bool clear_pending,
                       int64_t detail_at) {
    api::v1::Observation obs = Obs({.kind = "codex", .id = id, .event = event, .at = kHookT + 1000});
    domain::DetailUpdate u = HookDetail(obs);
    u.ObservedAt = At(detail_at);
    u.ClearCurrentTurn = clear_turn;
    u.ClearPendingInteraction = clear_pending;
    return f.store->ApplyTurnInterrupt(f.ctx, obs, u);
  };
  struct Refused {
    std::string event;
    bool clear_turn, clear_pending;
    int64_t detail_at;
    std::string message;
  };
  for (const Refused& r :
       {Refused{"turn_boundary", true, true, kHookT + 1001, "observation and detail identity mismatch"},
        Refused{"turn_boundary", true, true, kHookT + 999, "observation and detail identity mismatch"},
        Refused{"idle", true, true, kHookT + 1000, "invalid turn interrupt"},
        Refused{"turn_boundary", true, false, kHookT + 1000, "invalid turn interrupt"},
        Refused{"turn_boundary", false, true, kHookT + 1000, "invalid turn interrupt"}}) {
    auto got = interrupt("s1", r.event, r.clear_turn, r.clear_pending, r.detail_at);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), r.message);
  }

  // No live row: false, and nothing is made.
  auto absent = interrupt("s1", "turn_boundary", true, true, kHookT + 1000);
  ASSERT_TRUE(absent.ok()) << absent.error().Message();
  EXPECT_FALSE(*absent);
  EXPECT_EQ(f.Sessions(), 0);
  EXPECT_EQ(f.Seq(), 0);

  f.Insert({.kind = "codex", .id = "s1", .last_activity = kHookT, .working = true, .expires = kNowMS + 60000});
  f.Exec("INSERT INTO live_session_details(agent_kind, agent_session_id, current_turn_id, current_turn_at_unix_ms) "
         "VALUES ('codex', 's1', 't1', ?)",
         kHookT);
  auto applied = interrupt("s1", "turn_boundary", true, true, kHookT + 1000);
  ASSERT_TRUE(applied.ok()) << applied.error().Message();
  EXPECT_TRUE(*applied);
  EXPECT_EQ(Flags(f, "codex", "s1"), "/unknown");
  EXPECT_EQ(f.Text("SELECT current_turn_id FROM live_session_details"), "");
  // The same interrupt again changes nothing.
  auto again = interrupt("s1", "turn_boundary", true, true, kHookT + 1000);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

TEST(LiveActiveSessions, OpenWorkingOrWaitingSessionsNewestFirst) {
  LiveFixture f;
  auto zero = f.store->ActiveSessionIDs(f.ctx, "claude", 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_TRUE(base::Is(zero.error(), ErrInvalidStorePath));

  f.Insert({.kind = "claude", .id = "a", .last_activity = kHookT - 3, .working = true});
  f.Insert({.kind = "claude", .id = "e", .last_activity = kHookT - 1, .working = true});
  f.Insert({.kind = "claude", .id = "b", .last_activity = kHookT - 1, .needs_user = true});
  f.Insert({.kind = "claude", .id = "idle", .last_activity = kHookT});
  f.Insert({.kind = "claude", .id = "ended", .last_activity = kHookT, .working = true});
  f.Exec("UPDATE live_sessions SET ended_at_unix_ms = ? WHERE agent_session_id = 'ended'", kHookT);
  f.Insert({.kind = "codex", .id = "other", .last_activity = kHookT, .working = true});
  auto all = f.store->ActiveSessionIDs(f.ctx, "claude", 64);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(*all, (std::vector<std::string>{"b", "e", "a"}));
  auto two = f.store->ActiveSessionIDs(f.ctx, "claude", 2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, (std::vector<std::string>{"b", "e"}));
}

TEST(LiveDialogRefresh, RenewsTheWaitWithoutActivity) {
  LiveFixture f;
  auto refresh = [&](const std::string& kind, const std::string& call, const std::string& event, int64_t at) {
    return f.store->RefreshPendingDialog(
        f.ctx, call,
        Obs({.kind = kind, .id = "s1", .event = event, .at = at, .wait = event == "needs_user" ? "question" : ""}));
  };
  for (auto [kind, call, event] : {std::tuple<const char*, const char*, const char*>{"claude", "c1", "needs_user"},
                                   {"pi", "c1", "working"},
                                   {"pi", "", "needs_user"}}) {
    auto got = refresh(kind, call, event, kHookT);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "invalid dialog refresh");
  }

  f.Insert({.kind = "pi", .id = "s1", .last_activity = kHookT, .pending_interaction = "{}"});
  f.Exec("UPDATE live_session_details SET pending_call_id = 'c1'");
  const int64_t seq = f.Seq();
  auto other = refresh("pi", "c2", "needs_user", kHookT + 5000);
  ASSERT_TRUE(other.ok()) << other.error().Message();
  EXPECT_FALSE(*other);
  EXPECT_EQ(Flags(f, "pi", "s1"), "I/direct_boundary");

  auto renewed = refresh("pi", "c1", "needs_user", kHookT + 5000);
  ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
  EXPECT_TRUE(*renewed);
  EXPECT_EQ(Flags(f, "pi", "s1"), "N/direct_boundary");
  EXPECT_EQ(f.Int("SELECT evidence_expires_at_unix_ms FROM live_sessions"), kHookT + 5000 + 15 * 60000);
  EXPECT_EQ(f.Int("SELECT last_activity_at_unix_ms FROM live_sessions"), kHookT);
  EXPECT_EQ(f.Seq(), seq + 1);
}

TEST(LiveHookDeliveries, FiledByKindAndSourceVersion) {
  LiveFixture f;
  auto empty = f.store->HookDeliveries(f.ctx);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  f.Exec("INSERT INTO live_hook_deliveries(agent_kind, source_version, last_delivery_at_unix_ms) VALUES "
         "('claude', 'hook/1', 1000), ('claude', 'hook/2', 2000), ('pi', 'ext/7', 3000)");
  auto got = f.store->HookDeliveries(f.ctx);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  ASSERT_EQ(got->at("claude").size(), 2u);
  EXPECT_EQ(got->at("claude").at("hook/2").SourceVersion, "hook/2");
  EXPECT_TRUE(got->at("claude").at("hook/2").DeliveredAt.Equal(At(2000)));
  EXPECT_TRUE(got->at("pi").at("ext/7").DeliveredAt.Equal(At(3000)));

  f.Exec("PRAGMA ignore_check_constraints = ON");
  f.Exec("UPDATE live_hook_deliveries SET last_delivery_at_unix_ms = -1 WHERE agent_kind = 'pi'");
  auto bad = f.store->HookDeliveries(f.ctx);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid live hook delivery");
}

TEST(LiveHookDeliveries, ReadOnlyFromAnotherConnection) {
  LiveFixture f;
  const std::string path = f.dir.Join("dv2-live.db");
  ASSERT_EQ(::symlink(path.c_str(), f.dir.Join("link.db").c_str()), 0);
  for (const std::string& bad : {std::string("dv2-live.db"), f.dir.path() + "//dv2-live.db",
                                 f.dir.path() + "/./dv2-live.db", f.dir.path() + "/", f.dir.Join("link.db")}) {
    auto got = ReadHookDeliveriesReadOnly(f.ctx, bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidStorePath)) << bad << ": " << got.error().Message();
  }
  auto missing = ReadHookDeliveriesReadOnly(f.ctx, f.dir.Join("none.db"));
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_TRUE(missing->empty());

  ASSERT_FALSE(PostHook(f, {.kind = "codex", .event = "working", .at = kHookT}));
  {
    // The daemon's file is in use and another process writes: the reader
    // sees what was committed and waits for nobody.
    testing::LockingShell writer(path, "INSERT INTO live_hook_deliveries VALUES ('grok', 'uncommitted', 9);\n");
    ASSERT_TRUE(writer.held());
    auto got = ReadHookDeliveriesReadOnly(f.ctx, path);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_TRUE(got->at("codex").at("hook/1").DeliveredAt.Equal(At(kNowMS)));
  }
  // Closed: no write-ahead log is left, and the file is read as immutable.
  ASSERT_FALSE(f.store->Close());
  struct stat st {};
  ASSERT_NE(::lstat((path + "-wal").c_str(), &st), 0);
  auto closed = ReadHookDeliveriesReadOnly(f.ctx, path);
  ASSERT_TRUE(closed.ok()) << closed.error().Message();
  EXPECT_EQ(closed->at("codex").size(), 1u);
}

}  // namespace
}  // namespace dravik2::livestore
