#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/process/process.h"
#include "dravik2/internal/livestore/livetest.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore {
namespace {

using testing::At;
using testing::kNowMS;
using testing::LiveFixture;

// The report that started the new run was applied at kRunT.
constexpr int64_t kRunT = kNowMS - 60000;

base::Error Record(LiveFixture& f, const std::string& id, const SessionProcess& p, const std::string& delivery = "",
                   const std::string& kind = "codex") {
  return f.store->RecordSessionProcess(f.ctx, kind, id, delivery, p);
}
std::string RecordedAs(LiveFixture& f, const std::string& id) {
  return f.Text("SELECT coalesce((SELECT pid || ' ' || start_identity FROM live_session_processes WHERE agent_session_id "
                "= ?), '')",
                id);
}
int64_t Column(LiveFixture& f, const std::string& column, const std::string& id) {
  return f.Int("SELECT coalesce(" + column + ", -1) FROM live_sessions WHERE agent_session_id = ?", id);
}
int64_t RunEnd(LiveFixture& f, const std::string& id) {
  return f.Int("SELECT coalesce((SELECT ended_at_unix_ms FROM live_session_run_ends WHERE agent_session_id = ?), -1)",
               id);
}
void EndSession(LiveFixture& f, const std::string& id, int64_t at) {
  f.Exec("UPDATE live_sessions SET ended_at_unix_ms = ?, idle = 0 WHERE agent_session_id = ?", at, id);
  f.Exec("INSERT INTO live_session_run_ends(agent_kind, agent_session_id, ended_at_unix_ms) SELECT agent_kind, "
         "agent_session_id, ? FROM live_sessions WHERE agent_session_id = ?",
         at, id);
}

TEST(LiveSessionProcess, RefusesInvalidProcessesAndUnknownSessions) {
  LiveFixture f;
  f.Insert({.id = "s1"});
  struct Case {
    std::string kind, id;
    SessionProcess p;
  };
  const std::string long_id(257, 'x');
  for (const Case& c : {Case{"codex", "s1", {0, "Mon Jan  5 10:00:00 2026"}}, Case{"codex", "s1", {-3, "a"}},
                        Case{"codex", "s1", {7, ""}}, Case{"codex", "s1", {7, long_id}},
                        Case{"codex", "s1", {7, "a\nb"}}, Case{"codex", "s1", {7, "a\rb"}},
                        Case{"codex", "s1", {7, std::string("a\0b", 3)}}, Case{"nope", "s1", {7, "a"}},
                        Case{"codex", "", {7, "a"}}}) {
    base::Error err = Record(f, c.id, c.p, "", c.kind);
    ASSERT_TRUE(err) << c.kind << "/" << c.p.PID << "/" << c.p.StartIdentity.size();
    EXPECT_EQ(err.Message(), "invalid session process");
  }
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_session_processes"), 0);

  ASSERT_FALSE(Record(f, "s1", {7, std::string(256, 'x')}));
  EXPECT_EQ(RecordedAs(f, "s1"), "7 " + std::string(256, 'x'));
  ASSERT_FALSE(Record(f, "unknown", {7, "a"}));
  EXPECT_EQ(RecordedAs(f, "unknown"), "");
}

TEST(LiveSessionProcess, TheSameProcessAgainChangesNothing) {
  LiveFixture f;
  f.Insert({.id = "s1"});
  ASSERT_FALSE(Record(f, "s1", {7, "start-a"}));
  EndSession(f, "s1", kRunT);
  const int64_t version = Column(f, "state_version", "s1"), seq = f.Seq();
  ASSERT_FALSE(Record(f, "s1", {7, "start-a"}, "d1"));
  EXPECT_EQ(Column(f, "ended_at_unix_ms", "s1"), kRunT);
  EXPECT_EQ(Column(f, "state_version", "s1"), version);
  EXPECT_EQ(f.Seq(), seq);
}

TEST(LiveSessionProcess, ANewProcessEndsTheRunBeforeIt) {
  LiveFixture f;
  // An open session waiting for the user since kRunT - 1 ms, with a tool call
  // and a dialog of the old run and a tool call of the new one.
  f.Insert({.id = "open", .last_activity = kRunT - 1, .needs_user = true, .expires = kNowMS + 60000});
  f.Exec("UPDATE live_sessions SET wait_reason = 'permission', evidence_observed_at_unix_ms = ? WHERE "
         "agent_session_id = 'open'",
         kRunT - 1);
  f.Exec("INSERT INTO live_tools(agent_kind, agent_session_id, call_id, started_at_unix_ms, last_event_at_unix_ms, "
         "active, correlation_quality) VALUES ('codex', 'open', 'old', ?1, ?1, 1, 'exact'), ('codex', 'open', "
         "'new', ?2, ?2, 1, 'exact')",
         kRunT - 1, kRunT);
  f.Exec("INSERT INTO live_session_details(agent_kind, agent_session_id, pending_interaction_json, pending_call_id, "
         "pending_interaction_at_unix_ms) VALUES ('codex', 'open', '{}', 'c1', ?)",
         kRunT - 1);
  // An ended session with a run end before the new run, and one whose
  // recorded run end is later.
  f.Insert({.id = "ended", .last_activity = kRunT - 30000});
  f.Insert({.id = "later", .last_activity = kRunT - 30000});
  for (const char* id : {"open", "ended", "later"}) {
    ASSERT_FALSE(Record(f, id, {7, "start-a"}));
    f.Exec("INSERT INTO live_detail_deliveries(delivery_id, agent_kind, agent_session_id, applied_at_unix_ms) VALUES "
           "(?, 'codex', ?, ?)",
           std::string("new-") + id, id, kRunT);
  }
  EndSession(f, "ended", kRunT - 20000);
  f.Exec("INSERT INTO live_session_run_ends(agent_kind, agent_session_id, ended_at_unix_ms) VALUES ('codex', "
         "'later', ?)",
         kRunT + 5000);
  const int64_t open_version = Column(f, "state_version", "open");
  const int64_t ended_version = Column(f, "state_version", "ended");

  int64_t seq = f.Seq();
  ASSERT_FALSE(Record(f, "open", {8, "start-b"}, "new-open"));
  EXPECT_EQ(RecordedAs(f, "open"), "8 start-b");
  EXPECT_EQ(f.Int("SELECT active FROM live_tools WHERE call_id = 'old'"), 0);
  EXPECT_EQ(f.Int("SELECT active FROM live_tools WHERE call_id = 'new'"), 1);
  EXPECT_EQ(f.Text("SELECT pending_interaction_json FROM live_session_details"), "");
  EXPECT_EQ(RunEnd(f, "open"), kRunT - 1);
  EXPECT_EQ(Column(f, "needs_user", "open"), 0);
  EXPECT_EQ(f.Text("SELECT wait_reason FROM live_sessions WHERE agent_session_id = 'open'"), "");
  EXPECT_EQ(Column(f, "state_version", "open"), open_version + 1);
  EXPECT_EQ(f.Seq(), seq + 1);

  seq = f.Seq();
  ASSERT_FALSE(Record(f, "ended", {8, "start-b"}, "new-ended"));
  EXPECT_EQ(Column(f, "ended_at_unix_ms", "ended"), -1);
  EXPECT_EQ(Column(f, "state_version", "ended"), ended_version + 1);
  EXPECT_EQ(RunEnd(f, "ended"), kRunT - 1);
  EXPECT_EQ(f.Seq(), seq + 1);

  ASSERT_FALSE(Record(f, "later", {8, "start-b"}, "new-later"));
  EXPECT_EQ(RunEnd(f, "later"), kRunT + 5000);
}

TEST(LiveSessionProcess, WithoutAKnownDeliveryNoRunEndsButTheSessionReopens) {
  for (const std::string delivery : {"", "unknown"}) {
    SCOPED_TRACE(delivery);
    LiveFixture f;
    f.Insert({.id = "s1", .last_activity = kRunT - 30000});
    ASSERT_FALSE(Record(f, "s1", {7, "start-a"}));
    EndSession(f, "s1", kRunT - 20000);
    const int64_t version = Column(f, "state_version", "s1"), seq = f.Seq();
    ASSERT_FALSE(Record(f, "s1", {8, "start-b"}, delivery));
    EXPECT_EQ(RecordedAs(f, "s1"), "8 start-b");
    EXPECT_EQ(RunEnd(f, "s1"), kRunT - 20000);
    EXPECT_EQ(Column(f, "ended_at_unix_ms", "s1"), -1);
    EXPECT_EQ(Column(f, "state_version", "s1"), version + 1);
    EXPECT_EQ(f.Seq(), seq + 1);
  }
}

// A liveness lookup that answers from a table and records what it was asked.
struct FakeLiveness {
  std::map<int, std::string> live;
  std::vector<std::vector<int>> asked;
  base::Error fail;
  std::function<void()> during;  // runs inside the lookup

  SessionLivenessLookup Lookup() {
    return [this](const base::Context&, const std::vector<int>& pids) -> base::Result<std::map<int, std::string>> {
      asked.push_back(pids);
      if (during) during();
      if (fail) return fail;
      std::map<int, std::string> out;
      for (int pid : pids) {
        if (auto it = live.find(pid); it != live.end()) out.insert(*it);
      }
      return out;
    };
  }
};

std::vector<int> Sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class LiveExitedSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"a", "b", "c", "d", "e"}) {
      f.Insert({.id = id, .last_activity = kRunT, .working = true, .expires = kNowMS + 60000});
      f.Runtime("codex", id, "r1", "working", kNowMS + 60000);
    }
    // "a" and "b" share a pid: one answer judges both.
    const std::map<std::string, SessionProcess> processes = {
        {"a", {10, "t10"}}, {"b", {10, "t10"}}, {"c", {11, "t11"}}, {"d", {12, "t12"}}, {"e", {13, "t13"}}};
    for (const auto& [id, p] : processes) ASSERT_FALSE(Record(f, id, p));
    liveness.live = {{10, "t10"}, {11, "t11"}, {12, "t12"}, {13, "t13"}};
  }
  base::Error Pass() { return f.store->EndExitedSessions(f.ctx, liveness.Lookup()); }
  bool Open(const std::string& id) { return Column(f, "ended_at_unix_ms", id) == -1; }

  LiveFixture f;
  FakeLiveness liveness;
};

TEST_F(LiveExitedSessions, APassWithNothingExitedWritesNothing) {
  // Another connection holds the write lock: a transaction would fail busy.
  auto holder = base::sqlite::Db::Open(detail::liveDatabaseOptions(f.dir.Join("dv2-live.db"), "NORMAL"));
  ASSERT_TRUE(holder.ok());
  auto tx = (*holder)->Begin(f.ctx);
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  const int64_t seq = f.Seq();
  ASSERT_FALSE(Pass());
  ASSERT_EQ(liveness.asked.size(), 1u);
  EXPECT_EQ(liveness.asked[0].size(), 4u);  // pid 10 once
  EXPECT_EQ(f.Seq(), seq);
  ASSERT_FALSE((*tx)->Rollback());
  ASSERT_FALSE((*holder)->Close());
}

TEST_F(LiveExitedSessions, ExitedOrReusedPidsEndTheirSessionsInOneChange) {
  liveness.live.erase(10);       // gone: ends "a" and "b"
  liveness.live[11] = "t11-b";   // alive, but another process
  const int64_t seq = f.Seq();
  f.SetNowMS(kNowMS + 1000);
  ASSERT_FALSE(Pass());
  EXPECT_EQ(f.Seq(), seq + 1);
  for (const char* id : {"a", "b", "c"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Column(f, "ended_at_unix_ms", id), kNowMS + 1000);
    EXPECT_EQ(Column(f, "working", id), 0);
    EXPECT_EQ(RunEnd(f, id), kNowMS + 1000);
    EXPECT_EQ(f.Int("SELECT count(*) FROM live_runtimes WHERE agent_session_id = ?", id), 0);
    EXPECT_NE(RecordedAs(f, id), "");  // the record stays
  }
  EXPECT_TRUE(Open("d"));
  EXPECT_TRUE(Open("e"));
  // Ended sessions are no longer asked about.
  ASSERT_FALSE(Pass());
  EXPECT_EQ(Sorted(liveness.asked.back()), (std::vector<int>{12, 13}));
  EXPECT_EQ(f.Seq(), seq + 1);
}

TEST_F(LiveExitedSessions, AFailingLookupLeavesTheStoreAlone) {
  liveness.fail = base::New("ps: not found");
  const int64_t seq = f.Seq();
  base::Error err = Pass();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "look up session processes: ps: not found");
  EXPECT_EQ(f.Seq(), seq);
  for (const char* id : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(Open(id)) << id;
}

TEST_F(LiveExitedSessions, SessionsEndedOrGivenANewRunMeanwhileStay) {
  // "d" ended through a session end observation: its record stays, and it
  // is no longer tracked.
  ASSERT_FALSE(f.store->applyObservation(f.ctx, "direct_boundary", kDefaultEvidenceValidity, true,
                                         testing::Obs({.kind = "codex", .id = "d", .event = "session_end",
                                                       .at = kRunT + 1000})));
  EXPECT_EQ(RecordedAs(f, "d"), "12 t12");
  // "e" gets a new run while its old pid is looked up.
  liveness.live.erase(13);
  liveness.live.erase(12);
  liveness.during = [&] { ASSERT_FALSE(Record(f, "e", {14, "t14"})); };
  const int64_t seq = f.Seq();
  ASSERT_FALSE(Pass());
  EXPECT_EQ(Sorted(liveness.asked[0]), (std::vector<int>{10, 11, 13}));
  EXPECT_TRUE(Open("e"));
  EXPECT_EQ(Column(f, "ended_at_unix_ms", "d"), kRunT + 1000);
  EXPECT_EQ(f.Seq(), seq);  // nothing ended, nothing counted
}

// The start time of a running process as /proc tells it (field 22).
base::Result<std::map<int, std::string>> ProcStartTimes(const base::Context&, const std::vector<int>& pids) {
  std::map<int, std::string> out;
  for (int pid : pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // no such process
    // Fields after the command name, which may hold spaces, start at 3.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;
    if (fields) out[pid] = field;
  }
  return out;
}

TEST(LiveSessionProcessReal, AChildProcessEndsItsSessionWhenItExits) {
  LiveFixture f;
  f.Insert({.id = "s1", .working = true, .expires = kNowMS + 60000});
  base::process::Options o;
  o.argv = {"cat"};
  o.env = base::process::Env::Current();
  o.in = base::process::Stdio::Pipe();
  auto child = base::process::Start(std::move(o));
  ASSERT_TRUE(child.ok()) << child.error().Message();
  const int pid = child->pid();
  auto started = ProcStartTimes(f.ctx, {pid});
  ASSERT_TRUE(started.ok());
  ASSERT_EQ(started->count(pid), 1u);
  ASSERT_FALSE(Record(f, "s1", {pid, started->at(pid)}));

  ASSERT_FALSE(f.store->EndExitedSessions(f.ctx, ProcStartTimes));
  EXPECT_EQ(Column(f, "ended_at_unix_ms", "s1"), -1);
  child->CloseStdin();
  ASSERT_FALSE(child->Wait(f.ctx, 60 * base::Second));  // collected: its /proc entry is gone
  ASSERT_FALSE(f.store->EndExitedSessions(f.ctx, ProcStartTimes));
  EXPECT_EQ(Column(f, "ended_at_unix_ms", "s1"), kNowMS);
}

TEST(LiveSessionEnds, EndAndRunEndReads) {
  LiveFixture f;
  f.Insert({.id = "open"});
  f.Insert({.id = "ended"});
  EndSession(f, "ended", kRunT);
  struct Case {
    std::string id;
    bool ended_known;  // SessionEndedAt finds the session
    int64_t ended, run_end;  // -1: none
  };
  for (const Case& c : {Case{"open", true, -1, -1}, Case{"ended", true, kRunT, kRunT}, Case{"gone", false, -1, -1}}) {
    SCOPED_TRACE(c.id);
    const std::string global = f.Global("codex", c.id);
    auto ended = f.store->SessionEndedAt(f.ctx, global);
    if (!c.ended_known) {
      ASSERT_FALSE(ended.ok());
      EXPECT_TRUE(base::Is(ended.error(), ErrSessionNotFound));
    } else {
      ASSERT_TRUE(ended.ok()) << ended.error().Message();
      EXPECT_EQ(ended->second, c.ended >= 0);
      EXPECT_TRUE(ended->first.Equal(c.ended >= 0 ? At(c.ended) : base::Time()));
    }
    auto run = f.store->LastRunEnd(f.ctx, global);
    ASSERT_TRUE(run.ok()) << run.error().Message();
    EXPECT_EQ(run->second, c.run_end >= 0);
    EXPECT_TRUE(run->first.Equal(c.run_end >= 0 ? At(c.run_end) : base::Time()));
  }
  for (auto read : {&Store::SessionEndedAt, &Store::LastRunEnd}) {
    auto bad = (f.store.get()->*read)(f.ctx, "not a global id");
    EXPECT_FALSE(bad.ok());
  }
}

}  // namespace
}  // namespace dravik2::livestore
