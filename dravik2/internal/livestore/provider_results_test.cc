#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravik2/internal/livecollect/livecollect.h"
#include "dravik2/internal/livestore/livetest.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore {
namespace {

using livecollect::RuntimeRef;
using testing::At;
using testing::kNowMS;
using testing::LiveFixture;
using testing::Obs;

enum class ResultForm { kSnapshot, kPartial, kPlain };

livecollect::Result MakeProviderResult(ResultForm form, const std::string& kind,
                                       std::vector<api::v1::Observation> observations = {},
                                       std::vector<domain::DetailUpdate> details = {},
                                       std::vector<RuntimeRef> runtimes = {}) {
  livecollect::Result r;
  r.Observations = std::move(observations);
  r.DetailUpdates = std::move(details);
  if (form == ResultForm::kSnapshot) r.RuntimeSnapshot = livecollect::RuntimeSnapshot{kind, std::move(runtimes), {}};
  r.Partial = form == ResultForm::kPartial;
  return r;
}

domain::DetailUpdate TitleUpdate(const std::string& kind, const std::string& id, const std::string& title) {
  domain::DetailUpdate u;
  u.AgentKind = kind;
  u.AgentSessionID = id;
  u.ObservedAt = At(kNowMS);
  u.Title = title;
  return u;
}

int64_t StateVersionOf(LiveFixture& f, const std::string& kind, const std::string& id) {
  return f.Int("SELECT state_version FROM live_sessions WHERE agent_kind = ? AND agent_session_id = ?", kind, id);
}

std::string CoverageOf(LiveFixture& f, const std::string& kind) {
  return f.Text("SELECT coalesce((SELECT runtime_coverage || '@' || (observed_at_unix_ms - ?1) || '..' || "
                "(expires_at_unix_ms - ?1) FROM live_provider_coverage WHERE agent_kind = ?2), 'none')",
                kNowMS, kind);
}

// A result is skipped whole or applied whole: the observation's new session
// and the detail update's title on an existing session go together.
TEST(ProviderResults, WatermarkSkipsStaleAndRepeatedResultsWhole) {
  struct Case {
    std::string name;
    std::string stored;  // coverage at kNowMS; empty for no row
    ResultForm form;
    int64_t at;  // offset from kNowMS
    bool applied;
    std::string coverage;  // after, relative to kNowMS
  };
  const std::vector<Case> cases = {
      {"snapshot repeating a complete one", "complete", ResultForm::kSnapshot, 0, false, "complete@0..90000"},
      {"snapshot at the instant of a partial one", "partial", ResultForm::kSnapshot, 0, true, "complete@0..90000"},
      {"snapshot at the instant of an unknown one", "unknown", ResultForm::kSnapshot, 0, true, "complete@0..90000"},
      {"older snapshot", "partial", ResultForm::kSnapshot, -1, false, "partial@0..90000"},
      {"first snapshot", "", ResultForm::kSnapshot, -1, true, "complete@-1..89999"},
      {"partial at the stored instant", "partial", ResultForm::kPartial, 0, false, "partial@0..90000"},
      {"partial at a complete one's instant", "complete", ResultForm::kPartial, 0, false, "complete@0..90000"},
      {"older partial", "unknown", ResultForm::kPartial, -1000, false, "unknown@0..90000"},
      {"newer partial", "complete", ResultForm::kPartial, 1, true, "partial@1..90001"},
      {"older plain result", "complete", ResultForm::kPlain, -1000, true, "complete@0..90000"},
      {"plain result without coverage", "", ResultForm::kPlain, 0, true, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveFixture f;
    f.Insert({.kind = "claude", .id = "old"});
    if (!c.stored.empty()) {
      f.Exec("INSERT INTO live_provider_coverage VALUES ('claude', ?, ?, ?)", c.stored, kNowMS, kNowMS + 90000);
    }
    livecollect::Result r = MakeProviderResult(c.form, "claude", {Obs({.id = "new"})},
                                               {TitleUpdate("claude", "old", "Renamed")});
    ProviderResultApplied out = f.store->ApplyProviderResult(f.ctx, "claude", At(kNowMS + c.at), r);
    EXPECT_FALSE(out.Err) << out.Err.Message();
    EXPECT_EQ(out.Snapshot, c.form == ResultForm::kSnapshot);
    EXPECT_EQ(f.Has("claude", "new"), c.applied);
    EXPECT_EQ(f.Text("SELECT title FROM live_sessions WHERE agent_session_id = 'old'"), c.applied ? "Renamed" : "");
    EXPECT_EQ(CoverageOf(f, "claude"), c.coverage);
  }
}

TEST(ProviderResults, SnapshotReconcilesTheKindsRuntimes) {
  LiveFixture f;
  for (const char* id : {"a", "b", "d"}) f.Insert({.kind = "claude", .id = id});
  f.Insert({.kind = "grok", .id = "g"});
  f.Runtime("claude", "a", "r1", "idle", kNowMS + 60000);
  f.Runtime("claude", "a", "r2", "idle", kNowMS + 60000);  // stale
  f.Runtime("claude", "a", "r3", "working", kNowMS + 60000);  // stale
  f.Runtime("claude", "b", "r1", "idle", kNowMS + 60000);
  f.Runtime("claude", "d", "r1", "idle", kNowMS + 60000);
  f.Runtime("grok", "g", "r1", "idle", kNowMS + 60000);  // another kind: untouched
  f.Exec("UPDATE live_runtimes SET runtime_kind = 'process', native_identity = 'pid:1', runtime_generation = 'g1'");
  f.Exec("INSERT INTO live_provider_coverage VALUES ('claude', 'complete', ?, ?)", kNowMS - 30000, kNowMS + 60000);
  const int64_t seq = f.Seq();

  livecollect::Result r = MakeProviderResult(ResultForm::kSnapshot, "claude",
                                             {Obs({.id = "d", .at = kNowMS - 5000, .runtime = "r1"})}, {},
                                             {{"a", "r1", "", "", ""},
                                              {"a", "r9", "job", "x", "y"},
                                              {"b", "r1", "job", "n1", "g2"},
                                              {"d", "r1", "", "", ""}});
  ProviderResultApplied out = f.store->ApplyProviderResult(f.ctx, "codex", At(kNowMS), r);
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_TRUE(out.Snapshot);

  EXPECT_EQ(f.Text("SELECT group_concat(agent_session_id || '/' || runtime_id || '=' || runtime_kind || ',' || "
                   "native_identity || ',' || runtime_generation, ' ') FROM (SELECT * FROM live_runtimes ORDER BY "
                   "agent_kind, agent_session_id, runtime_id)"),
            "a/r1=worker,legacy,legacy b/r1=job,n1,g2 d/r1=worker,legacy,legacy g/r1=process,pid:1,g1");
  // Two stale runtimes of one session move it once; the reconciliation
  // counts one catalog change, the runtime observation of d another.
  EXPECT_EQ(StateVersionOf(f, "claude", "a"), 2);
  EXPECT_EQ(StateVersionOf(f, "claude", "b"), 1);
  EXPECT_EQ(StateVersionOf(f, "grok", "g"), 1);
  EXPECT_EQ(f.Seq(), seq + 2);
  // A listed runtime's evidence is current from the snapshot's instant.
  EXPECT_EQ(f.Text("SELECT activity || ' ' || evidence_class || ' ' || (evidence_expires_at_unix_ms - ?) FROM "
                   "live_runtimes WHERE agent_session_id = 'd'",
                   kNowMS),
            "working direct_current 90000");
  EXPECT_EQ(CoverageOf(f, "claude"), "complete@0..90000");

  // The next scan lists the same runtimes: no runtime row is written again.
  f.Exec("CREATE TEMP TRIGGER no_runtime_write BEFORE UPDATE ON live_runtimes BEGIN SELECT RAISE(ABORT, "
         "'runtime written'); END");
  r.Observations.clear();
  out = f.store->ApplyProviderResult(f.ctx, "claude", At(kNowMS + 30000), r);
  EXPECT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(CoverageOf(f, "claude"), "complete@30000..120000");
}

TEST(ProviderResults, CoverageTransitionsMoveEverySessionOfTheKindOnce) {
  LiveFixture f;
  f.Insert({.kind = "claude", .id = "x"});
  f.Insert({.kind = "claude", .id = "y"});
  f.Insert({.kind = "grok", .id = "z"});
  f.Exec("INSERT INTO live_provider_coverage VALUES ('claude', 'unknown', ?, ?)", kNowMS - 200000,
         kNowMS - 110000);
  auto apply = [&](ResultForm form, int64_t at) {
    ProviderResultApplied out = f.store->ApplyProviderResult(f.ctx, "claude", At(at), MakeProviderResult(form, "claude"));
    ASSERT_FALSE(out.Err) << out.Err.Message();
  };
  auto versions = [&] {
    return std::to_string(StateVersionOf(f, "claude", "x")) + std::to_string(StateVersionOf(f, "claude", "y")) +
           std::to_string(StateVersionOf(f, "grok", "z")) + " seq " + std::to_string(f.Seq());
  };

  apply(ResultForm::kSnapshot, kNowMS);  // deletes nothing, but coverage was unknown
  EXPECT_EQ(versions(), "221 seq 1");
  EXPECT_EQ(CoverageOf(f, "claude"), "complete@0..90000");
  apply(ResultForm::kSnapshot, kNowMS + 1000);  // complete already: nothing moves
  EXPECT_EQ(versions(), "221 seq 1");
  EXPECT_EQ(CoverageOf(f, "claude"), "complete@1000..91000");
  apply(ResultForm::kPartial, kNowMS + 2000);
  EXPECT_EQ(versions(), "331 seq 2");
  EXPECT_EQ(CoverageOf(f, "claude"), "partial@2000..92000");
  apply(ResultForm::kPartial, kNowMS + 3000);  // partial already: only the times
  EXPECT_EQ(versions(), "331 seq 2");
  EXPECT_EQ(CoverageOf(f, "claude"), "partial@3000..93000");
}

TEST(ProviderResults, RefusalsWriteNothing) {
  const std::vector<api::v1::Observation> too_many(2001, Obs({.kind = "claude", .id = "n"}));
  struct Case {
    std::string name;
    ResultForm form;
    std::vector<api::v1::Observation> observations;
    std::vector<domain::DetailUpdate> details;
    int64_t at_ns_extra;  // added below the millisecond
    std::string error;    // empty: applied
  };
  const std::vector<Case> cases = {
      {"snapshot, 2,001 observations", ResultForm::kSnapshot, too_many, {}, 0, "invalid provider snapshot"},
      {"partial, 2,001 observations", ResultForm::kPartial, too_many, {}, 0, "invalid partial provider snapshot"},
      {"plain, 2,001 observations", ResultForm::kPlain, too_many, {}, 0, "invalid provider result"},
      {"snapshot, observation of another kind", ResultForm::kSnapshot,
       {Obs({.kind = "claude", .id = "n"}), Obs({.kind = "grok", .id = "n"})}, {}, 0,
       "invalid provider snapshot observation"},
      {"partial, observation of another kind", ResultForm::kPartial, {Obs({.kind = "grok", .id = "n"})}, {}, 0,
       "invalid partial provider snapshot observation"},
      {"plain, observation of another kind", ResultForm::kPlain, {Obs({.kind = "grok", .id = "n"})}, {}, 0,
       "invalid provider result observation"},
      {"snapshot, detail of another kind", ResultForm::kSnapshot, {Obs({.kind = "claude", .id = "n"})},
       {TitleUpdate("grok", "n", "t")}, 0, "invalid provider snapshot detail"},
      {"partial, invalid detail", ResultForm::kPartial, {}, {TitleUpdate("claude", "", "t")}, 0,
       "invalid partial provider snapshot detail"},
      {"plain, detail of another kind", ResultForm::kPlain, {}, {TitleUpdate("grok", "n", "t")}, 0,
       "invalid provider result detail"},
      {"snapshot below the millisecond", ResultForm::kSnapshot, {Obs({.kind = "claude", .id = "n"})}, {}, 500,
       "invalid provider snapshot"},
      {"partial below the millisecond", ResultForm::kPartial, {Obs({.kind = "claude", .id = "n"})}, {}, 500,
       "invalid partial provider snapshot"},
      {"plain below the millisecond", ResultForm::kPlain, {Obs({.kind = "claude", .id = "n"})}, {}, 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveFixture f;
    livecollect::Result r = MakeProviderResult(c.form, "claude", c.observations, c.details);
    const base::Time at = base::Time::Unix(kNowMS / 1000, (kNowMS % 1000) * 1000000 + c.at_ns_extra).UTC();
    ProviderResultApplied out = f.store->ApplyProviderResult(f.ctx, "claude", at, r);
    EXPECT_EQ(out.Snapshot, c.form == ResultForm::kSnapshot);
    EXPECT_EQ(out.Err.Message(), c.error);
    EXPECT_EQ(f.Sessions(), c.error.empty() ? 1 : 0);
    EXPECT_EQ(f.Int("SELECT count(*) FROM live_provider_coverage"), 0);
    EXPECT_EQ(f.Seq(), c.error.empty() ? 1 : 0);
  }

  LiveFixture f;
  ProviderResultApplied out =
      f.store->ApplyProviderResult(f.ctx, "nope", At(kNowMS), MakeProviderResult(ResultForm::kPlain, "nope"));
  EXPECT_TRUE(base::Is(out.Err, domain::ErrInvalidAgentKind)) << out.Err.Message();
  ASSERT_FALSE(f.store->Close());
  out = f.store->ApplyProviderResult(f.ctx, "claude", At(kNowMS), MakeProviderResult(ResultForm::kSnapshot, "claude"));
  EXPECT_TRUE(out.Snapshot);
  EXPECT_TRUE(base::Is(out.Err, ErrInvalidStorePath)) << out.Err.Message();
}

// A content-gated kind may still describe a session the gate removed; any
// other kind's detail for an unknown session fails the whole result.
TEST(ProviderResults, DetailForAnUnknownSessionIsSkippedOnlyForContentGatedKinds) {
  for (const std::string kind : {"claude", "codex"}) {
    SCOPED_TRACE(kind);
    LiveFixture f;
    livecollect::Result r = MakeProviderResult(ResultForm::kSnapshot, kind, {Obs({.kind = kind, .id = "seen"})},
                                               {TitleUpdate(kind, "gone", "t")});
    ProviderResultApplied out = f.store->ApplyProviderResult(f.ctx, kind, At(kNowMS), r);
    EXPECT_TRUE(out.Snapshot);
    if (kind == "claude") {
      EXPECT_FALSE(out.Err) << out.Err.Message();
      EXPECT_TRUE(f.Has(kind, "seen"));
      EXPECT_EQ(CoverageOf(f, kind), "complete@0..90000");
    } else {
      EXPECT_TRUE(base::Is(out.Err, ErrSessionNotFound)) << out.Err.Message();
      EXPECT_EQ(f.Sessions(), 0);
      EXPECT_EQ(CoverageOf(f, kind), "none");
      EXPECT_EQ(f.Seq(), 0);
    }
  }
}

TEST(ProviderResults, FailureAtAHookPointLeavesEverythingAsItWas) {
  struct Case {
    std::string name;
    ResultForm form;
    Store::providerResultHook Store::*hook;
    bool hook_fails;  // else dropping the coverage table fails the next step
    std::string error;
  };
  const std::vector<Case> cases = {
      {"snapshot before reconciling", ResultForm::kSnapshot, &Store::snapshotBeforeReconcile, false,
       "read runtime coverage: "},
      {"partial before the coverage", ResultForm::kPartial, &Store::partialBeforeCoverage, false, ""},
      {"plain result before its details", ResultForm::kPlain, &Store::providerBeforeDetails, true, "hook failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveFixture f;
    f.Insert({.kind = "claude", .id = "old"});
    f.Runtime("claude", "old", "r1", "idle", kNowMS + 60000);
    f.Exec("INSERT INTO live_provider_coverage VALUES ('claude', 'complete', ?, ?)", kNowMS - 30000,
           kNowMS + 60000);
    (*f.store).*c.hook = [&c, &f](base::sqlite::Queryer& tx) -> base::Error {
      auto r = tx.Exec(f.ctx, "DROP TABLE live_provider_coverage");
      if (!r.ok()) return r.error();
      return c.hook_fails ? base::New("hook failed") : base::Error();
    };
    livecollect::Result r = MakeProviderResult(c.form, "claude", {Obs({.id = "new"})},
                                               {TitleUpdate("claude", "old", "Renamed")});
    ProviderResultApplied out = f.store->ApplyProviderResult(f.ctx, "claude", At(kNowMS), r);
    ASSERT_TRUE(out.Err);
    EXPECT_TRUE(out.Err.Message().starts_with(c.error)) << out.Err.Message();
    EXPECT_FALSE(f.Has("claude", "new"));
    EXPECT_EQ(f.Text("SELECT title FROM live_sessions WHERE agent_session_id = 'old'"), "");
    EXPECT_EQ(f.Int("SELECT count(*) FROM live_runtimes"), 1);
    EXPECT_EQ(CoverageOf(f, "claude"), "complete@-30000..60000");
    EXPECT_EQ(f.Seq(), 0);
  }
}

// A result's detail updates keep the delivery receipts exactly as applying
// them one by one does: a receipt pushed out by the result's own receipts
// applies again, one still kept does not, and the newest 10,000 remain.
TEST(ProviderResults, DetailReceiptsBoundAsIfAppliedOneByOne) {
  auto fill = [](LiveFixture& f) {
    f.Insert({.kind = "codex", .id = "s"});
    f.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9998)\n"
           "INSERT INTO live_detail_deliveries(delivery_id, agent_kind, agent_session_id, applied_at_unix_ms) "
           "SELECT v, 'codex', 's', 0 FROM (SELECT 'old1' AS v, 0 AS o UNION ALL SELECT 'old2', 1 UNION ALL "
           "SELECT 'x' || i, 1 + i FROM n) ORDER BY o");
  };
  // Each a tool begin of its own call: which calls exist tells which
  // updates applied.
  std::vector<domain::DetailUpdate> details;
  for (const char* delivery : {"x2", "n1", "old1", "old2", "n1", "x1", "x2", "old1"}) {
    domain::DetailUpdate u;
    u.AgentKind = "codex";
    u.AgentSessionID = "s";
    u.ObservedAt = At(kNowMS);
    u.DeliveryID = delivery;
    u.ToolEvent = "begin";
    u.ToolCallID = "c" + std::to_string(details.size());
    details.push_back(u);
  }
  auto outcome = [](LiveFixture& f) {
    return f.Text("SELECT group_concat(call_id, ' ') FROM (SELECT call_id FROM live_tools ORDER BY call_id)") +
           " | " + std::to_string(f.Int("SELECT count(*) FROM live_detail_deliveries")) + " | " +
           f.Text("SELECT group_concat(delivery_id, ' ') FROM (SELECT delivery_id FROM live_detail_deliveries "
                  "ORDER BY receipt_seq LIMIT 3)") +
           " | " +
           f.Text("SELECT group_concat(delivery_id, ' ') FROM (SELECT delivery_id FROM live_detail_deliveries "
                  "ORDER BY receipt_seq DESC LIMIT 4)");
  };
  LiveFixture one_by_one;
  fill(one_by_one);
  for (const domain::DetailUpdate& u : details) ASSERT_FALSE(one_by_one.store->ApplyDetailUpdate(one_by_one.ctx, u));
  const std::string want = "c1 c2 c3 c5 c6 | 10000 | x4 x5 x6 | x2 x1 old2 old1";
  EXPECT_EQ(outcome(one_by_one), want);

  for (ResultForm form : {ResultForm::kSnapshot, ResultForm::kPartial, ResultForm::kPlain}) {
    SCOPED_TRACE(static_cast<int>(form));
    LiveFixture f;
    fill(f);
    ProviderResultApplied out =
        f.store->ApplyProviderResult(f.ctx, "codex", At(kNowMS), MakeProviderResult(form, "codex", {}, details));
    ASSERT_FALSE(out.Err) << out.Err.Message();
    EXPECT_EQ(outcome(f), want);
  }
}

}  // namespace
}  // namespace dravik2::livestore
