#include <gtest/gtest.h>

#include <string>

#include "dravik2/internal/livestore/livetest.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore {
namespace {

using testing::kNowMS;
using testing::LiveFixture;
using testing::Obs;
using testing::ObsSpec;

// One hook observation as the hook path applies it: the idle check, the
// observation, then the turn-state and child-wait rules with the row from
// before.
void Hook(LiveFixture& f, const ObsSpec& spec) {
  api::v1::Observation obs = Obs(spec);
  auto tx = f.store->db->Begin(f.ctx);
  ASSERT_TRUE(tx.ok());
  std::optional<Row> prior;
  auto loaded = detail::loadRow(f.ctx, **tx, obs.AgentKind, obs.AgentSessionID);
  if (loaded.ok()) prior = *loaded;
  if (prior && obs.EventKind == "idle" && obs.RuntimeID.empty() && !obs.ObservedAt.Before(prior->LastActivityAt)) {
    auto absorbed = detail::idleUnderChildWait(f.ctx, **tx, obs.ObservedAt, *prior);
    ASSERT_TRUE(absorbed.ok()) << absorbed.error().Message();
    if (*absorbed) {
      ASSERT_FALSE((*tx)->Commit());
      return;
    }
  }
  detail::insertedSessions inserted;
  auto applied = f.store->applyObservationTx(f.ctx, **tx, "direct_boundary", kDefaultEvidenceValidity, false,
                                             &inserted, obs, base::Time::UnixMilli(kNowMS).UTC());
  ASSERT_TRUE(applied.ok()) << applied.error().Message();
  ASSERT_FALSE(detail::applyHookTurnStateTx(f.ctx, **tx, prior, inserted, obs));
  ASSERT_FALSE(detail::applyChildWaitTx(f.ctx, **tx, prior, inserted, obs));
  ASSERT_FALSE(detail::enforceCapacity(f.ctx, **tx, kNowMS, inserted, nullptr));
  ASSERT_FALSE((*tx)->Commit());
}

struct State {
  std::string flags;  // "W", "N", "I" for the three flags
  std::string wait;
  int64_t version;
};

State Read(LiveFixture& f, const std::string& kind, const std::string& id = "p") {
  State s;
  s.flags = f.Text("SELECT CASE WHEN working = 1 THEN 'W' ELSE '' END || CASE WHEN needs_user = 1 THEN 'N' ELSE '' "
                   "END || CASE WHEN idle = 1 THEN 'I' ELSE '' END FROM live_sessions WHERE agent_kind = ? AND "
                   "agent_session_id = ?",
                   kind, id);
  s.wait = f.Text("SELECT wait_reason FROM live_sessions WHERE agent_kind = ? AND agent_session_id = ?", kind, id);
  s.version = f.Int("SELECT state_version FROM live_sessions WHERE agent_kind = ? AND agent_session_id = ?", kind, id);
  return s;
}

int64_t Waits(LiveFixture& f) { return f.Int("SELECT count(*) FROM live_child_waits"); }

constexpr int64_t T = kNowMS - 60000;

ObsSpec Permission(const std::string& kind, int64_t at, const std::string& tool = "dv2.subagent") {
  return {.kind = kind, .id = "p", .event = "needs_user", .at = at, .wait = "permission", .tool = tool};
}
ObsSpec SubagentEnd(int64_t at) { return {.id = "p", .event = "unknown", .at = at, .tool = "dv2.subagent"}; }

TEST(LiveChildWaits, AMarkedChildsPermissionIsRestoredAtItsEnd) {
  LiveFixture f;
  Hook(f, {.id = "p", .event = "working", .at = T});
  Hook(f, Permission("claude", T + 1000));
  EXPECT_EQ(Read(f, "claude").flags, "N");
  EXPECT_EQ(Waits(f), 1);
  int64_t waiting = Read(f, "claude").version;
  Hook(f, SubagentEnd(T + 2000));
  State s = Read(f, "claude");
  EXPECT_EQ(s.flags, "W");
  EXPECT_EQ(s.version, waiting + 1);
  EXPECT_EQ(Waits(f), 0);
}

TEST(LiveChildWaits, AParentThatMovedOnKeepsItsRow) {
  LiveFixture f;
  Hook(f, {.id = "p", .event = "working", .at = T});
  Hook(f, Permission("claude", T + 1000));
  Hook(f, {.id = "p", .event = "needs_user", .at = T + 1500, .wait = "question", .tool = "AskUserQuestion"});
  Hook(f, SubagentEnd(T + 2000));
  EXPECT_EQ(Read(f, "claude").wait, "question");
  EXPECT_EQ(Waits(f), 0);
}

TEST(LiveChildWaits, ASecondReportMovesTheWaitAndKeepsTheFirstSavedState) {
  LiveFixture f;
  Hook(f, {.id = "p", .event = "working", .at = T});
  Hook(f, Permission("claude", T + 1000));
  Hook(f, Permission("claude", T + 1500));
  EXPECT_EQ(f.Int("SELECT wait_evidence_at_unix_ms FROM live_child_waits"), T + 1500);
  Hook(f, SubagentEnd(T + 2000));
  EXPECT_EQ(Read(f, "claude").flags, "W");
}

TEST(LiveChildWaits, IdleWhileWaitingOnAMarkedChildIsWhatTheEndRestores) {
  LiveFixture f;
  Hook(f, {.id = "p", .event = "working", .at = T});
  Hook(f, Permission("claude", T + 1000));
  int64_t version = Read(f, "claude").version;
  Hook(f, {.id = "p", .event = "idle", .at = T + 500});  // older than the session: dropped
  EXPECT_EQ(f.Int("SELECT working FROM live_child_waits"), 1);
  Hook(f, {.id = "p", .event = "idle", .at = T + 1500});
  State s = Read(f, "claude");
  EXPECT_EQ(s.flags, "N");
  EXPECT_EQ(s.version, version);
  EXPECT_EQ(f.Int("SELECT idle FROM live_child_waits"), 1);
  Hook(f, SubagentEnd(T + 2000));
  EXPECT_EQ(Read(f, "claude").flags, "I");
}

TEST(LiveChildWaits, GrokUnmarkedWaitsFollowTheTurnAndTheChild) {
  LiveFixture f;
  Hook(f, {.kind = "grok", .id = "p", .event = "working", .at = T});
  f.Exec("INSERT INTO live_session_details(agent_kind, agent_session_id, current_turn_id) VALUES ('grok', 'p', 't1')");
  Hook(f, Permission("grok", T + 1000, "Bash"));
  EXPECT_EQ(Waits(f), 0);  // the session's own turn asks

  Hook(f, {.kind = "grok", .id = "p", .event = "working", .at = T + 1100});
  f.Exec("UPDATE live_session_details SET current_turn_id = '' WHERE agent_session_id = 'p'");
  Hook(f, Permission("grok", T + 1200, "Bash"));
  EXPECT_EQ(Waits(f), 1);
  EXPECT_EQ(f.Int("SELECT marked FROM live_child_waits"), 0);
  Hook(f, {.kind = "grok", .id = "p", .event = "idle", .at = T + 1300});  // an unmarked wait takes no idle
  EXPECT_EQ(Read(f, "grok").flags, "I");

  Hook(f, {.kind = "grok", .id = "p", .event = "working", .at = T + 1400});
  Hook(f, Permission("grok", T + 1500, "Bash"));
  f.Insert({.kind = "grok", .id = "child", .last_activity = T, .parent = "p"});
  Hook(f, {.kind = "grok", .id = "child", .event = "tool_use_end", .at = T + 1600, .tool = "Bash"});
  EXPECT_EQ(Read(f, "grok").flags, "W");
  EXPECT_EQ(Waits(f), 0);
}

TEST(LiveChildWaits, GrokCompactionSavesAndRestores) {
  LiveFixture f;
  auto compaction = [](const std::string& event, int64_t at) {
    return ObsSpec{.kind = "grok", .id = "p", .event = event, .at = at, .tool = "compaction"};
  };
  Hook(f, {.kind = "grok", .id = "p", .event = "needs_user", .at = T, .wait = "question"});
  Hook(f, compaction("tool_use_begin", T + 100));
  Hook(f, compaction("tool_use_begin", T + 200));  // the first saved state stays
  EXPECT_EQ(Read(f, "grok").flags, "WN");
  Hook(f, compaction("tool_use_end", T + 300));
  EXPECT_EQ(Read(f, "grok").flags, "N");
  EXPECT_EQ(Read(f, "grok").wait, "question");

  // Ended while a turn runs: the saved state is dropped.
  Hook(f, compaction("tool_use_begin", T + 400));
  f.Exec("INSERT INTO live_session_details(agent_kind, agent_session_id, current_turn_id) VALUES ('grok', 'p', 't1')");
  Hook(f, compaction("tool_use_end", T + 500));
  EXPECT_EQ(Read(f, "grok").flags, "WN");
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_compactions"), 0);

  // Nothing saved and no turn: no flags, evidence unknown at the end.
  f.Exec("UPDATE live_session_details SET current_turn_id = ''");
  Hook(f, compaction("tool_use_end", T + 600));
  EXPECT_EQ(Read(f, "grok").flags, "");
  EXPECT_EQ(f.Text("SELECT evidence_class FROM live_sessions WHERE agent_kind = 'grok'"), "unknown");
  EXPECT_EQ(f.Int("SELECT evidence_observed_at_unix_ms FROM live_sessions WHERE agent_kind = 'grok'"), T + 600);
}

TEST(LiveChildWaits, GrokTurnFailures) {
  LiveFixture f;
  Hook(f, {.kind = "grok", .id = "p", .event = "working", .at = T});
  auto failed = [&] {
    auto st = f.store->GetSessionState(f.ctx, f.Global("grok", "p"));
    EXPECT_TRUE(st.ok());
    return st.ok() ? st->TerminalStatus : "";
  };
  ObsSpec stop{.kind = "grok", .id = "p", .event = "turn_boundary", .at = T + 100, .tool = "StopFailure"};
  Hook(f, stop);
  int64_t version = Read(f, "grok").version;
  EXPECT_EQ(failed(), "failed");
  // Neither a runtime's observation nor an old one clears it.
  Hook(f, {.kind = "grok", .id = "p", .event = "user_prompt", .at = T + 150, .runtime = "r1"});
  Hook(f, {.kind = "grok", .id = "p", .event = "user_prompt", .at = T + 50});
  EXPECT_EQ(failed(), "failed");
  stop.at = T + 200;
  Hook(f, stop);  // a second failure changes nothing of its own
  EXPECT_EQ(f.Int("SELECT failed_at_unix_ms FROM live_turn_failures"), T + 100);
  version = Read(f, "grok").version;
  Hook(f, {.kind = "grok", .id = "p", .event = "user_prompt", .at = T + 300});
  EXPECT_EQ(failed(), "");
  EXPECT_EQ(Read(f, "grok").version, version + 2);  // the prompt's own state change, and the cleared failure
}

}  // namespace
}  // namespace dravik2::livestore
