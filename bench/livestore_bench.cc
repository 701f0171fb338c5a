// Live store timings against bare SQL on the same file, measured in the same
// run. Each section prints p50/p99 per call in microseconds for the
// operation and its reference.
//
//   capacity: one capacity pass inside a write transaction on a store of
//     5,000 sessions (500 of them pending, with probe records), without and
//     with one eviction (found by look-ups, and by the statement that orders
//     every session), against the same transaction doing one single-row
//     upsert without the pass; the evicting pass also against the insert
//     transaction alone, and against the floor of its writes (whole
//     transactions, and inside them the pass against the floor's statements).
//   capacity-details: one eviction per write on 5,000 sessions with detail
//     rows and no pending sessions, with and without hidden children,
//     against the insert transaction alone.
//   observe: 10,000 applyObservation calls (alternating working and idle) on
//     existing sessions of that store, against a bare transaction doing one
//     live_sessions upsert and one live_meta update.
//   reads: ListSessions with Limit 100 and GetSessionState of a session with
//     16 runtimes on that store, against the bare page query and the bare
//     runtime query (rows stepped, nothing decoded).
//   details: 20,000 ApplyDetailUpdate calls, each with its own delivery id,
//     a tool begin or end and a title change every tenth, on that store,
//     against 20,000 single-row upserts each in its own transaction.
//   hooks: 10,000 ApplyObservationDetail calls (a "working" hook event, each
//     with a fresh delivery id and a title detail) on existing sessions of
//     that store, against a bare transaction of three single-row upserts.
//   provider: 20 scans' ApplyProviderResult calls, each carrying 2,000
//     runtime observations, 2,000 detail updates and a snapshot of 2,000
//     runtimes, on that store, against one bare transaction inserting 4,000
//     rows as wide as a live_sessions row. The detail updates repeat each
//     session's title and model (what a scan mostly reports) or, in a second
//     run, each begin a tool call under a delivery id of its own.
//
// Usage: livestore_bench [--glibc-heap] [section...]   (all sections by default)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/process/process.h"
#include "dravik2/api/v1/schema.h"
#include "dravik2/internal/livecollect/livecollect.h"
#include "dravik2/internal/livestore/store.h"
#include "testing/tempdir.h"

namespace {

using dravik2::livestore::Store;
namespace detail = dravik2::livestore::detail;

constexpr int64_t kNowMS = 1767355200000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "livestore_bench: %s\n", what.c_str());
  std::exit(1);
}

void Check(const base::Error& err, const char* what) {
  if (err) Die(std::string(what) + ": " + err.Message());
}

template <class T>
void Check(const base::Result<T>& r, const char* what) {
  if (!r.ok()) Die(std::string(what) + ": " + r.error().Message());
}

struct Timing {
  double p50 = 0, p99 = 0;
};

// Times `n` calls of `fn` one by one.
Timing Time(int n, const std::function<void(int)>& fn) {
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn(i);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

double P50(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return us.empty() ? 0 : us[us.size() / 2];
}

void Print(const char* name, Timing t) { std::printf("  %-44s p50 %9.1f us   p99 %9.1f us\n", name, t.p50, t.p99); }

std::unique_ptr<Store> OpenStore(const corvanta::testing::TempDir& dir) {
  auto s = dravik2::livestore::Open(base::Background(), dir.Join("dv2-live.db"));
  Check(s, "open");
  (*s)->SetNow([] { return base::Time::UnixMilli(kNowMS); });
  return std::move(s).value();
}

// 4,500 idle codex sessions and 500 pending claude sessions with probe
// records at their current activity.
void Fill(Store& s) {
  auto ctx = base::Background();
  Check(s.db->Exec(ctx,
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)\n"
                   "INSERT INTO live_sessions(agent_kind, agent_session_id, global_session_id, "
                   "first_observed_at_unix_ms, last_activity_at_unix_ms, identity_revision, state_version, working, "
                   "needs_user, idle)\n"
                   "SELECT CASE WHEN i <= 500 THEN 'claude' ELSE 'codex' END, 's' || i,\n"
                   "  CASE WHEN i <= 500 THEN 'claude' ELSE 'codex' END || ':' || ?1 || ':s' || i, ?2 + i, ?2 + i, 1, "
                   "1, 0, 0, 1 FROM n",
                   s.OriginServerID(), kNowMS - 10000000),
        "fill sessions");
  Check(s.db->Exec(ctx,
                   "INSERT INTO live_content_pending SELECT agent_kind, agent_session_id FROM live_sessions WHERE "
                   "agent_kind = 'claude';\n"
                   "INSERT INTO live_content_probes SELECT agent_kind, agent_session_id, last_activity_at_unix_ms, "
                   "rowid FROM live_sessions WHERE agent_kind = 'claude'"),
        "fill pending");
  // The filling leaves a long write-ahead log; checkpointed here, so that
  // no section times the background checkpoint of it.
  Check(s.db->Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

// Inserts the idle codex session "new<i>", active now, as a write path
// that adds a session does.
void InsertNew(Store& s, base::sqlite::Tx& tx, detail::insertedSessions& inserted, int i) {
  std::string id = "new" + std::to_string(i);
  Check(tx.Exec(base::Background(),
                "INSERT INTO live_sessions(agent_kind, agent_session_id, global_session_id, "
                "first_observed_at_unix_ms, last_activity_at_unix_ms, identity_revision, state_version, working, "
                "needs_user, idle) VALUES ('codex', ?1, 'codex:' || ?2 || ':' || ?1, ?3, ?3, 1, 1, 0, 0, 1)",
                id, s.OriginServerID(), kNowMS),
        "insert");
  detail::enterInserted(inserted, "codex", id);
}

void Capacity() {
  std::puts("capacity");
  corvanta::testing::TempDir dir;
  auto s = OpenStore(dir);
  Fill(*s);
  auto ctx = base::Background();
  const char* upsert =
      "INSERT INTO live_collection_status(source, last_attempt_at_unix_ms, last_success_at_unix_ms, result) "
      "VALUES ('bench', ?1, ?1, 'complete') ON CONFLICT(source) DO UPDATE SET last_attempt_at_unix_ms = "
      "excluded.last_attempt_at_unix_ms";
  // When set, collects the time of the pass alone, without the begin and
  // commit around it, whose noise is far larger than the pass.
  std::vector<double>* inner = nullptr;
  auto tx_with = [&](bool pass, const std::function<void(base::sqlite::Tx&, detail::insertedSessions&)>& body) {
    auto tx = s->db->Begin(ctx);
    Check(tx, "begin");
    detail::insertedSessions inserted;
    body(**tx, inserted);
    if (pass) {
      auto t0 = std::chrono::steady_clock::now();
      Check(detail::enforceCapacity(ctx, **tx, kNowMS, inserted, nullptr), "capacity");
      if (inner) {
        inner->push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
    }
    Check((*tx)->Commit(), "commit");
  };
  auto plain = [&](base::sqlite::Tx& tx, detail::insertedSessions&) { Check(tx.Exec(ctx, upsert, kNowMS), "upsert"); };
  const int n = 2000;
  Timing ref = Time(n, [&](int) { tx_with(false, plain); });
  Timing idle = Time(n, [&](int) { tx_with(true, plain); });
  // Each call inserts a new session, so the pass evicts one (a probed-empty
  // pending session first): found by look-ups, then, for comparison, by the
  // statement that orders every session (used for larger surpluses).
  const int m = 100;
  auto insert_new = [&](base::sqlite::Tx& tx, detail::insertedSessions& inserted, int i) {
    InsertNew(*s, tx, inserted, i);
  };
  // The floor of any eviction: the same insert, and the writes of evicting
  // the session the pass would choose (the pending session probed last),
  // named directly: its row with its dependent rows, and its probe record.
  std::vector<double> floor_writes, evict_pass;
  Timing floor = Time(m, [&](int i) {
    tx_with(false, [&](base::sqlite::Tx& tx, detail::insertedSessions& inserted) {
      insert_new(tx, inserted, i);
      const std::string id = "s" + std::to_string(500 - i);
      auto t0 = std::chrono::steady_clock::now();
      Check(tx.Exec(ctx, "DELETE FROM live_sessions WHERE agent_kind = 'claude' AND agent_session_id = ?", id),
            "delete");
      Check(tx.Exec(ctx, "DELETE FROM live_content_probes WHERE agent_kind = 'claude' AND agent_session_id = ?", id),
            "delete probe");
      Check(tx.Exec(ctx, "UPDATE live_meta SET catalog_change_seq = catalog_change_seq + 1 WHERE singleton = 1"),
            "count");
      floor_writes.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    });
  });
  auto evict_one = [&](int i) {
    tx_with(true, [&](base::sqlite::Tx& tx, detail::insertedSessions& inserted) { insert_new(tx, inserted, i); });
  };
  // The insert transaction alone, without the pass; its sessions are
  // removed afterwards, so the store holds 5,000 again.
  Timing insert_only = Time(m, [&](int i) {
    tx_with(false,
            [&](base::sqlite::Tx& tx, detail::insertedSessions& inserted) { insert_new(tx, inserted, 4 * m + i); });
  });
  for (int i = 0; i < m; ++i) {
    Check(s->db->Exec(ctx, "DELETE FROM live_sessions WHERE agent_kind = 'codex' AND agent_session_id = ?",
                      "new" + std::to_string(4 * m + i)),
          "remove inserted");
  }
  inner = &evict_pass;
  Timing evict = Time(2 * m, [&](int i) { evict_one(m + i); });
  inner = nullptr;
  const int64_t one_by_one = detail::evictOneByOneLimit;
  detail::evictOneByOneLimit = 0;
  Timing evict_ordered = Time(m, [&](int i) { evict_one(3 * m + i); });
  detail::evictOneByOneLimit = one_by_one;
  int64_t left = 0;
  Check(s->db->QueryRow(ctx, "SELECT count(*) FROM live_sessions").Scan(&left), "count");
  if (left != 5000) Die("the eviction pass left " + std::to_string(left) + " sessions");
  const std::vector<base::sqlite::Arg> two = {kNowMS, 1};
  const std::vector<base::sqlite::Arg> one = {kNowMS};
  for (const auto& [sql, args] : {std::pair{&detail::evictPendingSQL(), &two},
                                  std::pair{&detail::evictOverflowSQL(), &two},
                                  std::pair{&detail::nextToEvictSQL(), &one}}) {
    std::puts("  plan:");
    auto rows = s->db->QueryArgs(ctx, "EXPLAIN QUERY PLAN " + *sql, *args);
    Check(rows, "plan");
    while (rows->Next()) {
      int64_t id = 0, parent = 0, unused = 0;
      std::string detail_text;
      Check(rows->Scan(&id, &parent, &unused, &detail_text), "plan row");
      std::printf("    %lld %lld %s\n", static_cast<long long>(id), static_cast<long long>(parent), detail_text.c_str());
    }
  }
  Print("reference: upsert transaction", ref);
  Print("upsert transaction + pass, nothing evicted", idle);
  Print("insert transaction + pass, one evicted", evict);
  Print("the same, ordering every session", evict_ordered);
  Print("floor: insert transaction evicting that session", floor);
  Print("the insert transaction alone", insert_only);
  const double pass_p50 = P50(evict_pass), writes_p50 = P50(floor_writes);
  std::printf("  inside the transactions: the evicting pass p50 %.1f us, the floor's eviction statements p50 %.1f us; "
              "the pass beyond those statements adds %.2fx the reference\n",
              pass_p50, writes_p50, (pass_p50 - writes_p50) / ref.p50);
  std::printf("  against the insert transaction alone, the evicting pass adds %.2fx it at p50\n",
              (evict.p50 - insert_only.p50) / insert_only.p50);
  std::printf("  pass adds %.2fx the reference at p50 (target <= 2), %.2fx when evicting (target <= 5; %.2fx "
              "ordering every session); choosing the session adds %.2fx over the floor's delete\n",
              (idle.p50 - ref.p50) / ref.p50, (evict.p50 - ref.p50) / ref.p50,
              (evict_ordered.p50 - ref.p50) / ref.p50, (evict.p50 - floor.p50) / ref.p50);
}

// Eviction without probed-empty sessions: 5,000 sessions with detail rows,
// with and without hidden children among them, each write inserting one
// session and evicting one, against the insert transaction alone.
void CapacityDetails() {
  std::puts("capacity-details");
  for (int hidden_every : {0, 50}) {
    corvanta::testing::TempDir dir;
    auto s = OpenStore(dir);
    Fill(*s);
    auto ctx = base::Background();
    Check(s->db->Exec(ctx, "DELETE FROM live_content_probes; DELETE FROM live_content_pending"), "no pending");
    Check(s->db->Exec(ctx,
                      "INSERT INTO live_session_details(agent_kind, agent_session_id, metadata_json, "
                      "parent_session_id) SELECT agent_kind, agent_session_id, '{\"cwd\":\"/home/u/project\"}', "
                      "CASE WHEN ?1 > 0 AND rowid % ?1 = 0 THEN 'parent' ELSE '' END FROM live_sessions",
                      hidden_every),
          "details");
    auto tx_with = [&](bool pass, int i) {
      auto tx = s->db->Begin(ctx);
      Check(tx, "begin");
      detail::insertedSessions inserted;
      InsertNew(*s, **tx, inserted, i);
      if (pass) Check(detail::enforceCapacity(ctx, **tx, kNowMS, inserted, nullptr), "capacity");
      Check((*tx)->Commit(), "commit");
    };
    const int m = 100;
    Timing insert_only = Time(m, [&](int i) { tx_with(false, i); });
    for (int i = 0; i < m; ++i) {
      Check(s->db->Exec(ctx, "DELETE FROM live_sessions WHERE agent_kind = 'codex' AND agent_session_id = ?",
                        "new" + std::to_string(i)),
            "remove inserted");
    }
    Timing evict = Time(m, [&](int i) { tx_with(true, m + i); });
    std::printf("  %s\n", hidden_every > 0 ? "every 50th session a hidden child" : "no hidden children");
    Print("insert transaction alone", insert_only);
    Print("insert transaction + pass, one evicted", evict);
    std::printf("  the evicting pass adds %.2fx the insert transaction at p50\n",
                (evict.p50 - insert_only.p50) / insert_only.p50);
  }
}

// One codex session row written by bare SQL as a state change would write
// it: created, or its activity and state moved on.
void UpsertSession(Store& s, base::sqlite::Tx& tx, const std::string& id, int64_t at) {
  Check(tx.Exec(base::Background(),
                "INSERT INTO live_sessions(agent_kind, agent_session_id, global_session_id, "
                "first_observed_at_unix_ms, last_activity_at_unix_ms, identity_revision, state_version, working, "
                "needs_user, idle) VALUES ('codex', ?1, 'codex:' || ?2 || ':' || ?1, ?3, ?3, 1, 1, 0, 0, 1) ON "
                "CONFLICT(agent_kind, agent_session_id) DO UPDATE SET last_activity_at_unix_ms = "
                "excluded.last_activity_at_unix_ms, state_version = state_version + 1, working = 1 - working, idle "
                "= 1 - idle",
                id, s.OriginServerID(), at),
        "upsert session");
}

// Sessions s501..s5000 of Fill are codex sessions, outside the content
// gate: the i-th call's session.
std::string CodexSession(int i) { return "s" + std::to_string(501 + i % 4500); }

// An observation of a codex session; its session, event and time are set
// per call.
dravik2::api::v1::Observation CodexObservation() {
  dravik2::api::v1::Observation obs;
  obs.SchemaVersion = std::string(dravik2::api::v1::kObservationSchema);
  obs.AgentKind = "codex";
  obs.SourceVersion = "bench/1";
  return obs;
}

void Observe() {
  std::puts("observe");
  corvanta::testing::TempDir dir;
  auto s = OpenStore(dir);
  Fill(*s);
  auto ctx = base::Background();
  const int n = 10000;
  Timing ref = Time(n, [&](int i) {
    auto tx = s->db->Begin(ctx);
    Check(tx, "begin");
    UpsertSession(*s, **tx, CodexSession(i), kNowMS - 5000000 + i);
    Check((*tx)->Exec(ctx, "UPDATE live_meta SET catalog_change_seq = catalog_change_seq + 1 WHERE singleton = 1"),
          "meta");
    Check((*tx)->Commit(), "commit");
  });
  dravik2::api::v1::Observation obs = CodexObservation();
  Timing apply = Time(n, [&](int i) {
    obs.AgentSessionID = CodexSession(i);
    obs.EventKind = (i / 4500) % 2 == 0 ? "working" : "idle";
    obs.ObservedAt = base::Time::UnixMilli(kNowMS - 1000000 + i).UTC();
    Check(s->applyObservation(ctx, "direct_boundary", 900 * base::Second, true, obs), "apply");
  });
  Print("reference: session upsert + meta update", ref);
  Print("applyObservation", apply);
  std::printf("  applyObservation is %.2fx the reference at p50 (target <= 4)\n", apply.p50 / ref.p50);
}

// Steps through a query's rows without reading them.
void Step(Store& s, const std::string& sql, const std::vector<base::sqlite::Arg>& args) {
  auto rows = s.db->QueryArgs(base::Background(), sql, args);
  Check(rows, "query");
  while (rows->Next()) {
  }
  Check(rows->Err(), "rows");
}

void Reads() {
  std::puts("reads");
  corvanta::testing::TempDir dir;
  auto s = OpenStore(dir);
  Fill(*s);
  auto ctx = base::Background();
  Check(s->db->Exec(ctx,
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 16)\n"
                    "INSERT INTO live_runtimes(agent_kind, agent_session_id, runtime_id, activity, wait_reason, "
                    "observed_at_unix_ms, evidence_expires_at_unix_ms) SELECT 'codex', 's600', printf('rt%02d', i), "
                    "CASE i % 3 WHEN 0 THEN 'working' WHEN 1 THEN 'waiting' ELSE 'idle' END, CASE i % 3 WHEN 1 THEN "
                    "'question' ELSE '' END, 0, 0 FROM n"),
        "runtimes");
  const int n = 2000;
  std::string global = "codex:" + s->OriginServerID() + ":s600";
  Timing page_ref = Time(n, [&](int) {
    Step(*s, detail::livePageSQL(), {"", "", "", int64_t{0}, int64_t{0}, "", 101});
  });
  Timing page = Time(n, [&](int) {
    auto p = s->ListSessions(ctx, {}, {.Limit = 100, .Cursor = ""});
    Check(p, "list");
    if (p->Sessions.size() != 100) Die("short page");
  });
  const std::string runtime_sql =
      "SELECT runtime_id, activity, wait_reason, evidence_class FROM live_runtimes WHERE agent_kind = ? AND "
      "agent_session_id = ? ORDER BY runtime_id ASC";
  Timing state_ref = Time(n, [&](int) { Step(*s, runtime_sql, {"codex", "s600"}); });
  Timing state = Time(n, [&](int) {
    auto st = s->GetSessionState(ctx, global);
    Check(st, "state");
    if (st->WaitingRuntimeIDs.size() + st->WorkingRuntimeIDs.size() + st->IdleRuntimeIDs.size() != 16) {
      Die("runtimes missing");
    }
  });
  Print("reference: bare page query (101 rows)", page_ref);
  Print("ListSessions, Limit 100", page);
  Print("reference: bare runtime query (16 rows)", state_ref);
  Print("GetSessionState, 16 runtimes", state);
  std::printf("  p99: ListSessions %.2fx the page query (target <= 2), GetSessionState %.2fx the runtime query "
              "(target <= 2)\n",
              page.p99 / page_ref.p99, state.p99 / state_ref.p99);
}

void Details() {
  std::puts("details");
  corvanta::testing::TempDir dir;
  auto s = OpenStore(dir);
  Fill(*s);
  auto ctx = base::Background();
  const int n = 20000;
  auto t0 = std::chrono::steady_clock::now();
  Timing ref = Time(n, [&](int i) {
    auto tx = s->db->Begin(ctx);
    Check(tx, "begin");
    Check((*tx)->Exec(ctx,
                      "INSERT INTO live_collection_status(source, last_attempt_at_unix_ms, result) VALUES (?1, ?2, "
                      "'complete') ON CONFLICT(source) DO UPDATE SET last_attempt_at_unix_ms = "
                      "excluded.last_attempt_at_unix_ms",
                      "src" + std::to_string(i % 100), int64_t{i}),
          "upsert");
    Check((*tx)->Commit(), "commit");
  });
  double ref_rate = n / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  t0 = std::chrono::steady_clock::now();
  Timing apply = Time(n, [&](int i) {
    dravik2::domain::DetailUpdate u;
    u.DeliveryID = "d" + std::to_string(i);
    u.AgentKind = "codex";
    u.AgentSessionID = "s" + std::to_string(501 + (i / 2) % 4500);
    u.ObservedAt = base::Time::UnixMilli(kNowMS + i).UTC();
    u.ToolEvent = i % 2 == 0 ? "begin" : "end";
    u.ToolCallID = "call" + std::to_string(i / 2);
    u.ToolName = "Bash";
    if (i % 10 == 0) u.Title = "title " + std::to_string(i);
    Check(s->ApplyDetailUpdate(ctx, u), "apply");
  });
  double rate = n / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Print("reference: single-row upsert transaction", ref);
  Print("ApplyDetailUpdate", apply);
  std::printf("  rates: reference %.0f/s, ApplyDetailUpdate %.0f/s = %.2fx (target >= 0.25)\n", ref_rate, rate,
              rate / ref_rate);
}

void Hooks() {
  std::puts("hooks");
  corvanta::testing::TempDir dir;
  auto s = OpenStore(dir);
  Fill(*s);
  auto ctx = base::Background();
  const int n = 10000;
  // What a hook event writes at least: the session, the delivery receipt and
  // the hook delivery, one row each.
  Timing ref = Time(n, [&](int i) {
    auto tx = s->db->Begin(ctx);
    Check(tx, "begin");
    UpsertSession(*s, **tx, CodexSession(i), kNowMS - 5000000 + i);
    Check((*tx)->Exec(ctx,
                      "INSERT INTO live_collection_status(source, last_attempt_at_unix_ms, result) VALUES (?1, ?2, "
                      "'complete') ON CONFLICT(source) DO UPDATE SET last_attempt_at_unix_ms = "
                      "excluded.last_attempt_at_unix_ms",
                      "src" + std::to_string(i % 100), int64_t{i}),
          "upsert status");
    Check((*tx)->Exec(ctx,
                      "INSERT INTO live_hook_deliveries(agent_kind, source_version, last_delivery_at_unix_ms) VALUES "
                      "('codex', 'ref/1', ?1) ON CONFLICT(agent_kind, source_version) DO UPDATE SET "
                      "last_delivery_at_unix_ms = excluded.last_delivery_at_unix_ms",
                      int64_t{i}),
          "upsert delivery");
    Check((*tx)->Commit(), "commit");
  });
  dravik2::api::v1::Observation obs = CodexObservation();
  obs.EventKind = "working";
  Timing apply = Time(n, [&](int i) {
    obs.AgentSessionID = CodexSession(i);
    obs.ObservedAt = base::Time::UnixMilli(kNowMS - 1000000 + i).UTC();
    dravik2::domain::DetailUpdate u;
    u.DeliveryID = "hook" + std::to_string(i);
    u.AgentKind = obs.AgentKind;
    u.AgentSessionID = obs.AgentSessionID;
    u.ObservedAt = obs.ObservedAt;
    u.Title = "title " + std::to_string(i);
    Check(s->ApplyObservationDetail(ctx, obs, u), "apply");
  });
  Print("reference: three single-row upserts", ref);
  Print("ApplyObservationDetail", apply);
  std::printf("  ApplyObservationDetail is %.2fx the reference at p50 (target <= 5), %.2fx at p99\n",
              apply.p50 / ref.p50, apply.p99 / ref.p99);
}

void Provider(bool tool_calls) {
  std::puts(tool_calls ? "provider (detail updates: tool calls with delivery ids)"
                       : "provider (detail updates: title and model)");
  corvanta::testing::TempDir dir;
  auto s = OpenStore(dir);
  Fill(*s);
  auto ctx = base::Background();
  const int rounds = 20;
  const int per = 2000;
  // Codex sessions s501..s2500, each with one runtime, in the snapshot's
  // bytewise order.
  std::vector<std::string> ids;
  for (int i = 0; i < per; ++i) ids.push_back("s" + std::to_string(501 + i));
  std::sort(ids.begin(), ids.end());

  Check(s->db->Exec(ctx, "CREATE TABLE bench_wide AS SELECT * FROM live_sessions WHERE 0"), "reference table");
  Timing ref = Time(rounds, [&](int round) {
    auto tx = s->db->Begin(ctx);
    Check(tx, "begin");
    for (int i = 0; i < 2 * per; ++i) {
      const std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
      const int64_t t = kNowMS + i;
      Check((*tx)->Exec(ctx, "INSERT INTO bench_wide VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        "codex", id, "codex:" + s->OriginServerID() + ":" + id, "title", "cwd", t, t, nullptr,
                        int64_t{1}, int64_t{1}, int64_t{1}, int64_t{0}, int64_t{0}, "", "direct_boundary", t, t + 900000,
                        "agent", ""),
            "insert");
    }
    Check((*tx)->Commit(), "commit");
  });

  // The results, made before the clock runs.
  std::vector<dravik2::livecollect::Result> results(rounds);
  auto at_of = [](int round) { return kNowMS + int64_t{round + 1} * 30000; };
  for (int round = 0; round < rounds; ++round) {
    const int64_t at_ms = at_of(round);
    dravik2::livecollect::Result& r = results[round];
    r.RuntimeSnapshot = dravik2::livecollect::RuntimeSnapshot{"codex", std::vector<dravik2::livecollect::RuntimeRef>{},
                                                              {}};
    for (int i = 0; i < per; ++i) {
      dravik2::api::v1::Observation o;
      o.SchemaVersion = std::string(dravik2::api::v1::kObservationSchema);
      o.AgentKind = "codex";
      o.AgentSessionID = ids[i];
      o.EventKind = (round + i) % 2 == 0 ? "working" : "idle";
      o.ObservedAt = base::Time::UnixMilli(at_ms - 1000).UTC();
      o.SourceVersion = "bench/1";
      o.RuntimeID = "rt";
      r.Observations.push_back(std::move(o));
      dravik2::domain::DetailUpdate u;
      u.AgentKind = "codex";
      u.AgentSessionID = ids[i];
      u.ObservedAt = base::Time::UnixMilli(at_ms - 1000).UTC();
      if (tool_calls) {
        u.DeliveryID = "p" + std::to_string(round) + "-" + std::to_string(i);
        u.ToolEvent = "begin";
        u.ToolCallID = "call" + std::to_string(round);
        u.ToolName = "Bash";
      } else {
        u.Title = "session " + ids[i];
        u.TitleSource = "agent";
        u.Metadata.Model.Value = "model-1";
      }
      r.DetailUpdates.push_back(std::move(u));
      r.RuntimeSnapshot->Runtimes->push_back({ids[i], "rt", "process", "pid:" + ids[i], "g1"});
    }
  }
  // Where the time goes: observations, detail updates, the rest.
  using clock = std::chrono::steady_clock;
  clock::time_point began, observed, detailed;
  std::vector<double> obs_us, detail_us;
  s->providerBeforeDetails = [&](base::sqlite::Queryer&) {
    observed = clock::now();
    return base::Error();
  };
  s->snapshotBeforeReconcile = [&](base::sqlite::Queryer&) {
    detailed = clock::now();
    return base::Error();
  };
  Timing apply = Time(rounds, [&](int round) {
    const int64_t at_ms = at_of(round);
    s->SetNow([at_ms] { return base::Time::UnixMilli(at_ms); });
    began = clock::now();
    auto out = s->ApplyProviderResult(ctx, "codex", base::Time::UnixMilli(at_ms).UTC(), results[round]);
    Check(out.Err, "apply");
    if (!out.Snapshot) Die("snapshot not reported");
    obs_us.push_back(std::chrono::duration<double, std::micro>(observed - began).count());
    detail_us.push_back(std::chrono::duration<double, std::micro>(detailed - observed).count());
  });
  std::sort(obs_us.begin(), obs_us.end());
  std::sort(detail_us.begin(), detail_us.end());
  int64_t identified = 0;
  Check(s->db->QueryRow(ctx, "SELECT count(*) FROM live_runtimes WHERE runtime_kind = 'process'").Scan(&identified),
        "count runtimes");
  if (identified != per) Die("runtimes not identified");
  Print("reference: one transaction inserting 4,000 rows", ref);
  Print("ApplyProviderResult, 2,000 + 2,000 + 2,000", apply);
  std::printf("  of which p50: observations %.1f us, detail updates %.1f us\n", obs_us[rounds / 2],
              detail_us[rounds / 2]);
  std::printf("  ApplyProviderResult is %.2fx the reference at p50 (target <= 5), %.3f s at p99 (deadline 10 s)\n",
              apply.p50 / ref.p50, apply.p99 / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> sections(argv + 1, argv + argc);
  // The live store runs inside the server's executable, whose main tunes the
  // allocator first; --glibc-heap keeps glibc's defaults.
  if (auto it = std::find(sections.begin(), sections.end(), "--glibc-heap"); it != sections.end()) {
    sections.erase(it);
  } else {
    base::process::TuneAllocator();
  }
  auto want = [&](const std::string& name) {
    return sections.empty() || std::find(sections.begin(), sections.end(), name) != sections.end();
  };
  if (want("capacity")) Capacity();
  if (want("capacity-details")) CapacityDetails();
  if (want("observe")) Observe();
  if (want("reads")) Reads();
  if (want("details")) Details();
  if (want("hooks")) Hooks();
  if (want("provider")) {
    Provider(false);
    Provider(true);
  }
  return 0;
}
