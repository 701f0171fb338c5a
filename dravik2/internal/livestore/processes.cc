// Session processes: a session is bound to the agent process of its current
// run; a new process ends the run before it and reopens an ended session, and
// a session whose process is gone ends. Also when sessions and runs ended.
#include <unordered_set>

#include "base/format/format.h"
#include "dravik2/internal/identity/identity.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore {

using base::Errorf;

namespace {

base::Error InvalidProcess() { return base::New("invalid session process"); }


// The recorded process of a session; none when there is no record.
base::Result<std::optional<SessionProcess>> RecordedProcess(const base::Context& ctx, detail::queryer& q,
                                                            std::string_view kind, std::string_view session_id) {
  SessionProcess p;
  base::Error err = q.QueryRow(ctx,
                               "SELECT pid, start_identity FROM live_session_processes WHERE agent_kind = ? AND "
                               "agent_session_id = ?",
                               kind, session_id)
                        .Scan(&p.PID, &p.StartIdentity);
  if (base::Is(err, base::sqlite::ErrNoRows)) return std::optional<SessionProcess>();
  if (err) return err;
  return std::optional<SessionProcess>(std::move(p));
}

bool SameProcess(const SessionProcess& a, const SessionProcess& b) {
  return a.PID == b.PID && a.StartIdentity == b.StartIdentity;
}

// A stored end time: the instant and true, or false for NULL.
std::pair<base::Time, bool> EndInstant(const std::optional<int64_t>& ms) {
  if (!ms) return {base::Time(), false};
  return {detail::fromUnixMS(*ms), true};
}

}  // namespace

bool SessionProcess::valid() const {
  return PID > 0 && !StartIdentity.empty() && StartIdentity.size() <= 256 &&
         StartIdentity.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
}

namespace detail {

base::Error endPredecessorRunTx(const base::Context& ctx, queryer& q, std::string_view kind,
                                std::string_view session_id, const base::Time& at) {
  base::Result<bool> ended = endRunEvidenceTx(ctx, q, kind, session_id, at);
  if (!ended.ok()) return ended.error();
  base::Result<Row> loaded = loadRow(ctx, q, kind, session_id);
  if (!loaded.ok()) return base::Is(loaded.error(), base::sqlite::ErrNoRows) ? base::Error() : loaded.error();
  Row row = std::move(loaded).value();
  // A wait of the old run cannot be answered in the new one.
  if (!row.NeedsUser || row.EvidenceObservedAt.After(at)) return {};
  row.NeedsUser = false;
  row.WaitReason.clear();
  row.WaitToolName.clear();
  ++row.StateVersion;
  if (base::Error e = updateRow(ctx, q, row)) return e;
  // The catalog shows the state version: its readers must see the change.
  base::Result<bool> pending = contentPendingTx(ctx, q, kind, session_id);
  if (!pending.ok()) return pending.error();
  return *pending ? base::Error() : bumpCatalog(ctx, q);
}

base::Error endNewRunPredecessorTx(const base::Context& ctx, queryer& q, std::string_view kind,
                                   std::string_view session_id, std::string_view delivery_id) {
  if (delivery_id.empty()) return {};
  int64_t applied = 0;
  base::Error err = q.QueryRow(ctx,
                               "SELECT applied_at_unix_ms FROM live_detail_deliveries WHERE delivery_id = ? AND "
                               "agent_kind = ? AND agent_session_id = ?",
                               delivery_id, kind, session_id)
                        .Scan(&applied);
  if (base::Is(err, base::sqlite::ErrNoRows)) return {};
  if (err) return Errorf("read new run delivery: %w", err);
  return endPredecessorRunTx(ctx, q, kind, session_id, detail::fromUnixMS(applied).Add(-base::Millisecond));
}

base::Result<std::vector<trackedSessionProcess>> trackedSessionProcesses(const base::Context& ctx, queryer& q) {
  auto rows = q.Query(ctx,
                      "SELECT p.agent_kind, p.agent_session_id, p.pid, p.start_identity FROM live_session_processes AS "
                      "p JOIN live_sessions AS s ON s.agent_kind = p.agent_kind AND s.agent_session_id = "
                      "p.agent_session_id WHERE s.ended_at_unix_ms IS NULL");
  if (!rows.ok()) return Errorf("list session processes: %w", rows.error());
  std::vector<trackedSessionProcess> out;
  while (rows->Next()) {
    trackedSessionProcess t;
    if (base::Error e = rows->Scan(&t.kind, &t.sessionID, &t.process.PID, &t.process.StartIdentity)) {
      return Errorf("scan session process: %w", e);
    }
    out.push_back(std::move(t));
  }
  if (base::Error e = rows->Err()) return Errorf("iterate session processes: %w", e);
  return out;
}

base::Result<bool> endExitedSessionTx(const base::Context& ctx, queryer& q, const base::Time& at,
                                      std::string_view kind, std::string_view session_id, const SessionProcess& p) {
  // The session may have been given another process since the list was read.
  base::Result<std::optional<SessionProcess>> recorded = RecordedProcess(ctx, q, kind, session_id);
  if (!recorded.ok()) return Errorf("read exited session process: %w", recorded.error());
  if (!recorded->has_value() || !SameProcess(**recorded, p)) return false;
  base::Result<Row> loaded = loadRow(ctx, q, kind, session_id);
  if (!loaded.ok()) {
    if (base::Is(loaded.error(), base::sqlite::ErrNoRows)) return false;
    return loaded.error();
  }
  Row row = std::move(loaded).value();
  if (row.EndedAt) return false;
  endRow(row, at);
  if (base::Error e = updateRow(ctx, q, row)) return e;
  base::Result<bool> runtimes = deleteSessionRuntimes(ctx, q, kind, session_id);
  if (!runtimes.ok()) return runtimes.error();
  base::Result<bool> run = endRunEvidenceTx(ctx, q, kind, session_id, at);
  if (!run.ok()) return run.error();
  return true;
}

}  // namespace detail

base::Error Store::RecordSessionProcess(const base::Context& ctx, std::string_view kind, std::string_view session_id,
                                        std::string_view delivery_id, const SessionProcess& process) {
  if (!db || !domain::IsValidAgentKind(kind) || session_id.empty() || !process.valid()) return InvalidProcess();
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin session process record: %w", tx.error());

  std::optional<int64_t> ended;
  base::Error err = (*tx)->QueryRow(ctx,
                                    "SELECT ended_at_unix_ms FROM live_sessions WHERE agent_kind = ? AND "
                                    "agent_session_id = ?",
                                    kind, session_id)
                        .Scan(&ended);
  // A process is never recorded for a session the store does not hold.
  if (base::Is(err, base::sqlite::ErrNoRows)) return (*tx)->Commit();
  if (err) return Errorf("read session for process record: %w", err);

  base::Result<std::optional<SessionProcess>> recorded = RecordedProcess(ctx, **tx, kind, session_id);
  if (!recorded.ok()) return Errorf("read session process: %w", recorded.error());
  if (recorded->has_value()) {
    if (SameProcess(**recorded, process)) return (*tx)->Commit();
    if (base::Error e = detail::endNewRunPredecessorTx(ctx, **tx, kind, session_id, delivery_id)) return e;
  }
  auto r = (*tx)->Exec(ctx,
                       "INSERT INTO live_session_processes(agent_kind, agent_session_id, pid, start_identity) VALUES "
                       "(?, ?, ?, ?) ON CONFLICT(agent_kind, agent_session_id) DO UPDATE SET pid = excluded.pid, "
                       "start_identity = excluded.start_identity",
                       kind, session_id, process.PID, process.StartIdentity);
  if (!r.ok()) return Errorf("record session process: %w", r.error());
  if (ended) {
    // A new run of an ended session: open again; its run end stays.
    auto reopened = (*tx)->Exec(ctx,
                                "UPDATE live_sessions SET ended_at_unix_ms = NULL, state_version = state_version + 1 "
                                "WHERE agent_kind = ? AND agent_session_id = ?",
                                kind, session_id);
    if (!reopened.ok()) return Errorf("resume ended session: %w", reopened.error());
    if (base::Error e = detail::bumpCatalog(ctx, **tx)) return e;
  }
  return (*tx)->Commit();
}

base::Error Store::EndExitedSessions(const base::Context& ctx, const SessionLivenessLookup& lookup) {
  if (!db || !lookup) return ErrInvalidStorePath;
  // Listed and looked up outside any transaction: the lookup may run an
  // outside program, and must hold neither the connection nor the lock.
  base::Result<std::vector<detail::trackedSessionProcess>> tracked = detail::trackedSessionProcesses(ctx, *db);
  if (!tracked.ok()) return tracked.error();
  if (tracked->empty()) return {};
  std::vector<int> pids;
  std::unordered_set<int> seen;
  for (const detail::trackedSessionProcess& t : *tracked) {
    if (seen.insert(t.process.PID).second) pids.push_back(t.process.PID);
  }
  base::Result<std::map<int, std::string>> live = lookup(ctx, pids);
  if (!live.ok()) return Errorf("look up session processes: %w", live.error());
  std::vector<const detail::trackedSessionProcess*> exited;
  for (const detail::trackedSessionProcess& t : *tracked) {
    auto it = live->find(t.process.PID);
    if (it == live->end() || it->second != t.process.StartIdentity) exited.push_back(&t);
  }
  if (exited.empty()) return {};

  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin exited session end: %w", tx.error());
  const base::Time at = clock();
  bool any = false;
  for (const detail::trackedSessionProcess* t : exited) {
    base::Result<bool> ended = detail::endExitedSessionTx(ctx, **tx, at, t->kind, t->sessionID, t->process);
    if (!ended.ok()) return ended.error();
    any = any || *ended;
  }
  if (any) {
    if (base::Error e = detail::bumpCatalog(ctx, **tx)) return e;
  }
  if (base::Error e = (*tx)->Commit()) return Errorf("commit exited session end: %w", e);
  return {};
}

base::Result<std::pair<base::Time, bool>> Store::SessionEndedAt(const base::Context& ctx, std::string_view global) {
  if (!db) return ErrInvalidStorePath;
  base::Result<domain::SessionIdentity> id = identity::ParseGlobalSessionID(global);
  if (!id.ok()) return id.error();
  std::optional<int64_t> ms;
  base::Error err =
      db->QueryRow(ctx, "SELECT ended_at_unix_ms FROM live_sessions WHERE global_session_id = ?", global).Scan(&ms);
  if (base::Is(err, base::sqlite::ErrNoRows)) return ErrSessionNotFound;
  if (err) return Errorf("read session end: %w", err);
  return EndInstant(ms);
}

base::Result<std::pair<base::Time, bool>> Store::LastRunEnd(const base::Context& ctx, std::string_view global) {
  if (!db) return ErrInvalidStorePath;
  base::Result<domain::SessionIdentity> id = identity::ParseGlobalSessionID(global);
  if (!id.ok()) return id.error();
  // The origin part is not compared: the run end belongs to the agent's
  // session, whichever origin composed the id.
  std::optional<int64_t> ms;
  base::Error err = db->QueryRow(ctx,
                                 "SELECT ended_at_unix_ms FROM live_session_run_ends WHERE agent_kind = ? AND "
                                 "agent_session_id = ?",
                                 id->AgentKind, id->AgentSessionID)
                        .Scan(&ms);
  if (base::Is(err, base::sqlite::ErrNoRows)) return EndInstant(std::nullopt);
  if (err) return Errorf("read run end: %w", err);
  return EndInstant(ms);
}

}  // namespace dravik2::livestore
