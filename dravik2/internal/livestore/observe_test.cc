#include <gtest/gtest.h>

#include <string>

#include "dravik2/internal/livestore/livetest.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore {
namespace {

using testing::At;
using testing::kNowMS;
using testing::LiveFixture;
using testing::Obs;
using testing::ObsSpec;

constexpr base::Duration k900s = 900 * base::Second;

base::Error Post(LiveFixture& f, const ObsSpec& spec, std::string_view cls = "direct_boundary",
                 base::Duration validity = k900s) {
  return f.store->applyObservation(f.ctx, cls, validity, true, Obs(spec));
}

Row Load(LiveFixture& f, const std::string& kind = "claude", const std::string& id = "s1") {
  auto tx = f.store->db->Begin(f.ctx);
  EXPECT_TRUE(tx.ok());
  auto row = detail::loadRow(f.ctx, **tx, kind, id);
  EXPECT_TRUE(row.ok()) << row.error().Message();
  return row.ok() ? *row : Row{};
}

TEST(LiveObservation, AFirstObservationCreatesTheSessionOnce) {
  LiveFixture f;
  const int64_t at = kNowMS - 5000;
  ASSERT_FALSE(Post(f, {.event = "working", .at = at}));
  Row r = Load(f);
  EXPECT_TRUE(r.Working);
  EXPECT_EQ(r.EvidenceClass, "direct_boundary");
  EXPECT_TRUE(r.EvidenceObservedAt.Equal(At(at)));
  EXPECT_TRUE(r.EvidenceExpiresAt.Equal(At(at + 900000)));
  EXPECT_EQ(r.IdentityRevision, 1u);
  EXPECT_EQ(r.StateVersion, 1u);
  EXPECT_EQ(r.GlobalSessionID, f.Global("claude", "s1"));
  EXPECT_EQ(f.Seq(), 1);
  EXPECT_EQ(f.Int("SELECT last_delivery_at_unix_ms FROM live_hook_deliveries"), kNowMS);

  f.SetNowMS(kNowMS + 7000);
  ASSERT_FALSE(Post(f, {.event = "working", .at = at}));
  EXPECT_EQ(f.Seq(), 1);
  EXPECT_EQ(Load(f).StateVersion, 1u);
  EXPECT_EQ(f.Int("SELECT last_delivery_at_unix_ms FROM live_hook_deliveries"), kNowMS + 7000);
  // The delivery instant never moves back.
  f.SetNowMS(kNowMS);
  ASSERT_FALSE(Post(f, {.event = "working", .at = at}));
  EXPECT_EQ(f.Int("SELECT last_delivery_at_unix_ms FROM live_hook_deliveries"), kNowMS + 7000);
}

TEST(LiveObservation, StaleAndCurrentEvidence) {
  LiveFixture f;
  const int64_t old = kNowMS - 16 * 60000;
  f.Insert({.kind = "claude", .id = "idle", .last_activity = old - 60000});
  ASSERT_FALSE(Post(f, {.id = "idle", .event = "working", .at = old}));
  Row r = Load(f, "claude", "idle");
  EXPECT_TRUE(r.LastActivityAt.Equal(At(old)));
  EXPECT_TRUE(r.Idle);
  EXPECT_FALSE(r.Working);
  EXPECT_EQ(f.Seq(), 1);

  ASSERT_FALSE(Post(f, {.id = "new", .event = "working", .at = old}));
  EXPECT_FALSE(f.Has("claude", "new"));  // a content-gated kind

  ASSERT_FALSE(Post(f, {.kind = "codex", .id = "cur", .event = "working", .at = kNowMS - 30000}, "direct_current",
                    90 * base::Second));
  EXPECT_TRUE(Load(f, "codex", "cur").EvidenceExpiresAt.Equal(At(kNowMS + 90000)));

  for (auto [cls, validity] : {std::pair<const char*, base::Duration>{"unknown", k900s},
                               {"direct_boundary", base::Duration(0)}}) {
    base::Error err = Post(f, {.event = "working"}, cls, validity);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "invalid live evidence");
  }
}

TEST(LiveObservation, TurnAndSessionEnds) {
  LiveFixture f;
  ASSERT_FALSE(Post(f, {.kind = "codex", .event = "working", .at = kNowMS - 3000}));
  ASSERT_FALSE(Post(f, {.kind = "codex", .event = "turn_boundary", .at = kNowMS - 2000}));
  Row codex = Load(f, "codex");
  EXPECT_FALSE(codex.Working || codex.NeedsUser || codex.Idle);
  EXPECT_EQ(codex.EvidenceClass, "unknown");
  EXPECT_EQ(codex.StateVersion, 2u);

  ASSERT_FALSE(Post(f, {.event = "needs_user", .at = kNowMS - 3000, .wait = "question"}));
  ASSERT_FALSE(Post(f, {.event = "turn_boundary", .at = kNowMS - 2000}));
  Row claude = Load(f);
  EXPECT_FALSE(claude.NeedsUser);
  EXPECT_EQ(claude.EvidenceClass, "direct_boundary");  // only the question went

  // The end: runtimes deleted, run end recorded; a later "working" revives
  // the session and forgets its process.
  f.Runtime("claude", "s1", "r1", "working", kNowMS + 60000);
  f.Exec("INSERT INTO live_session_processes VALUES ('claude', 's1', 42, 'start:1')");
  ASSERT_FALSE(Post(f, {.event = "session_end", .at = kNowMS - 1000}));
  Row ended = Load(f);
  ASSERT_TRUE(ended.EndedAt.has_value());
  EXPECT_TRUE(ended.EndedAt->Equal(At(kNowMS - 1000)));
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_runtimes"), 0);
  EXPECT_EQ(f.Int("SELECT ended_at_unix_ms FROM live_session_run_ends"), kNowMS - 1000);
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_session_processes"), 1);
  ASSERT_FALSE(Post(f, {.event = "working", .at = kNowMS - 500}));
  EXPECT_FALSE(Load(f).EndedAt.has_value());
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_session_processes"), 0);

  // A content-gated kind's new session is not created by its end, but the
  // delivery is recorded.
  ASSERT_FALSE(f.store->EnableContentGate("grok"));
  ASSERT_FALSE(Post(f, {.kind = "grok", .id = "g", .event = "session_end"}));
  EXPECT_FALSE(f.Has("grok", "g"));
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_hook_deliveries WHERE agent_kind = 'grok'"), 1);
  // Its first real observation starts it pending, uncounted.
  int64_t seq = f.Seq();
  ASSERT_FALSE(Post(f, {.kind = "grok", .id = "g", .event = "working"}));
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_content_pending WHERE agent_session_id = 'g'"), 1);
  EXPECT_EQ(f.Seq(), seq);
}

TEST(LiveObservation, NewSessionsAndRuntimes) {
  LiveFixture f;
  ASSERT_FALSE(Post(f, {.kind = "codex", .id = "c", .event = "idle"}));
  EXPECT_EQ(f.Int("SELECT catalog_visible FROM live_session_details WHERE agent_session_id = 'c'"), 0);

  ASSERT_FALSE(Post(f, {.event = "idle", .at = kNowMS - 10000}));
  ASSERT_FALSE(Post(f, {.event = "working", .at = kNowMS - 9000, .runtime = "r1"}));
  Row r = Load(f);
  EXPECT_TRUE(r.Idle);  // the session's own flags stay
  EXPECT_FALSE(r.Working);
  EXPECT_EQ(r.StateVersion, 2u);
  EXPECT_TRUE(r.LastActivityAt.Equal(At(kNowMS - 9000)));
  EXPECT_EQ(f.Text("SELECT activity FROM live_runtimes WHERE runtime_id = 'r1'"), "working");

  // Repeating the runtime's state does not move the session's activity.
  ASSERT_FALSE(Post(f, {.event = "tool_use_begin", .at = kNowMS - 8000, .tool = "Bash", .runtime = "r1"}));
  r = Load(f);
  EXPECT_TRUE(r.LastActivityAt.Equal(At(kNowMS - 9000)));
  EXPECT_EQ(r.StateVersion, 2u);
  EXPECT_EQ(f.Int("SELECT observed_at_unix_ms FROM live_runtimes WHERE runtime_id = 'r1'"), kNowMS - 8000);

  // An answered question turns the session's question waits that began
  // before it into work.
  ASSERT_FALSE(Post(f, {.event = "needs_user", .at = kNowMS - 7000, .wait = "question", .runtime = "r1"}));
  ASSERT_FALSE(Post(f, {.event = "needs_user", .at = kNowMS - 5000, .wait = "question", .runtime = "r2"}));
  ASSERT_FALSE(Post(f, {.event = "tool_use_end", .at = kNowMS - 6000, .tool = "AskUserQuestion"}));
  EXPECT_EQ(f.Text("SELECT activity || '/' || wait_reason FROM live_runtimes WHERE runtime_id = 'r1'"), "working/");
  EXPECT_EQ(f.Text("SELECT activity || '/' || wait_reason FROM live_runtimes WHERE runtime_id = 'r2'"),
            "waiting/question");
}

TEST(LiveObservation, RuntimeEvidenceKeepsCurrentEvidenceAndSkipsRepeats) {
  LiveFixture f;
  f.Insert({.kind = "claude", .id = "s1"});
  f.Exec("INSERT INTO live_runtimes(agent_kind, agent_session_id, runtime_id, activity, observed_at_unix_ms, "
         "evidence_class, evidence_expires_at_unix_ms) VALUES ('claude', 's1', 'r1', 'working', ?, "
         "'direct_current', ?)",
         kNowMS - 1000, kNowMS + 3600000);
  auto tx = f.store->db->Begin(f.ctx);
  ASSERT_TRUE(tx.ok());
  auto obs = Obs({.event = "working", .at = kNowMS, .runtime = "r1"});
  auto changed = detail::applyRuntimeObservation(f.ctx, **tx, "direct_boundary", At(kNowMS + 900000), obs);
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(*changed);
  ASSERT_FALSE((*tx)->Commit());
  EXPECT_EQ(f.Text("SELECT evidence_class FROM live_runtimes"), "direct_current");
  EXPECT_EQ(f.Int("SELECT evidence_expires_at_unix_ms FROM live_runtimes"), kNowMS + 3600000);

  f.Exec("UPDATE live_runtimes SET evidence_class = 'direct_boundary', observed_at_unix_ms = ?, "
         "evidence_expires_at_unix_ms = ?",
         kNowMS, kNowMS + 1);
  f.Exec("CREATE TEMP TRIGGER no_runtime_write BEFORE UPDATE ON live_runtimes BEGIN SELECT RAISE(ABORT, 'written'); "
         "END");
  auto again = f.store->db->Begin(f.ctx);
  ASSERT_TRUE(again.ok());
  auto repeat = detail::applyRuntimeObservation(f.ctx, **again, "direct_boundary", At(kNowMS + 900000), obs);
  ASSERT_TRUE(repeat.ok()) << repeat.error().Message();
  EXPECT_FALSE(*repeat);
}

TEST(LiveObservation, RunEndSteps) {
  LiveFixture f;
  f.Insert({.kind = "claude", .id = "d", .details = true});
  f.Insert({.kind = "claude", .id = "bare"});
  auto tx = f.store->db->Begin(f.ctx);
  ASSERT_TRUE(tx.ok());
  auto end = [&](const char* id, int64_t at) {
    auto r = detail::endRunEvidenceTx(f.ctx, **tx, "claude", id, At(at));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() && *r;
  };
  auto version = [&] {
    int64_t v = 0;
    EXPECT_FALSE((*tx)->QueryRow(f.ctx, "SELECT detail_version FROM live_session_details").Scan(&v));
    return v;
  };
  EXPECT_TRUE(end("d", 2000));  // a recorded run end alone moves the detail version
  EXPECT_EQ(version(), 2);
  EXPECT_FALSE(end("d", 1000));  // earlier: nothing moves
  EXPECT_EQ(version(), 2);
  EXPECT_TRUE(end("bare", 1000));
  EXPECT_FALSE(end("missing", 1000));  // no session, no record
  int64_t details = 0, run_ends = 0;
  ASSERT_FALSE((*tx)->QueryRow(f.ctx, "SELECT count(*) FROM live_session_details").Scan(&details));
  ASSERT_FALSE((*tx)->QueryRow(f.ctx, "SELECT count(*) FROM live_session_run_ends").Scan(&run_ends));
  EXPECT_EQ(details, 1);
  EXPECT_EQ(run_ends, 2);

  Row r;
  r.EndedAt = At(500);
  r.StateVersion = 4;
  EXPECT_TRUE(detail::endRow(r, At(900)));  // the evidence instants move
  EXPECT_TRUE(r.EndedAt->Equal(At(500)));
  EXPECT_EQ(r.StateVersion, 4u);
}

TEST(LiveObservation, AFailureLeavesNothingBehind) {
  LiveFixture f;
  f.Exec("CREATE TEMP TRIGGER refuse_delivery BEFORE INSERT ON live_hook_deliveries BEGIN SELECT RAISE(ABORT, "
         "'refused'); END");
  base::Error err = Post(f, {.kind = "codex", .event = "working", .runtime = "r1"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("record live hook delivery: "), std::string::npos) << err.Message();
  EXPECT_EQ(f.Sessions(), 0);
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_runtimes"), 0);
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_session_details"), 0);
  EXPECT_EQ(f.Seq(), 0);

  ASSERT_FALSE(f.store->Close());
  EXPECT_TRUE(base::Is(Post(f, {.event = "working"}), ErrInvalidStorePath));
}

}  // namespace
}  // namespace dravik2::livestore
