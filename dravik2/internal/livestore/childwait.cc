// State kept beside a session row for hook events that say more than the
// momentary state: a parent's state saved while a child asks for permission,
// the state saved while the agent compacts its context, and a failed turn.
#include "base/format/format.h"
#include "dravik2/internal/livestore/store.h"
#include "dravik2/internal/providerregistry/registry.h"

namespace dravik2::livestore::detail {

using base::Errorf;
namespace v1 = api::v1;

namespace {

constexpr std::string_view kSubagentTool = "dv2.subagent";


bool WaitsForPermission(const Row& r) { return r.NeedsUser && r.WaitReason == domain::kWaitReasonPermission; }

// A rule applies to session-level observations not older than the session.
bool Counts(const std::optional<Row>& prior, const v1::Observation& obs) {
  return obs.RuntimeID.empty() && !(prior && obs.ObservedAt.Before(prior->LastActivityAt));
}

base::Result<std::string> DetailText(const base::Context& ctx, queryer& q, std::string_view column,
                                     std::string_view kind, std::string_view session_id) {
  std::string value;
  base::Error err = q.QueryRow(ctx,
                               base::Sprintf("SELECT %s FROM live_session_details WHERE agent_kind = ? AND "
                                             "agent_session_id = ?",
                                             column),
                               kind, session_id)
                        .Scan(&value);
  if (base::Is(err, base::sqlite::ErrNoRows)) return std::string();
  if (err) return err;
  return value;
}

// Writes `next` when it differs from `loaded`, one state version later, and
// counts a catalog change unless the content gate holds the session.
base::Error WriteRestored(const base::Context& ctx, queryer& q, insertedSessions& inserted, const Row& loaded,
                          Row next) {
  if (rowsEqual(next, loaded)) return {};
  ++next.StateVersion;
  if (base::Error e = updateRow(ctx, q, next)) return e;
  base::Result<bool> pending = contentPendingTx(ctx, q, next.AgentKind, next.AgentSessionID);
  if (!pending.ok()) return pending.error();
  if (*pending) return {};
  return bumpCatalog(ctx, q, inserted, next.AgentKind, next.AgentSessionID);
}

}  // namespace

base::Result<std::string> currentTurn(const base::Context& ctx, queryer& q, std::string_view kind,
                                      std::string_view session_id) {
  base::Result<std::string> r = DetailText(ctx, q, "current_turn_id", kind, session_id);
  if (!r.ok()) return Errorf("read live current turn: %w", r.error());
  return r;
}

base::Result<std::string> parentSession(const base::Context& ctx, queryer& q, std::string_view kind,
                                        std::string_view session_id) {
  base::Result<std::string> r = DetailText(ctx, q, "parent_session_id", kind, session_id);
  if (!r.ok()) return Errorf("read live parent session: %w", r.error());
  return r;
}

base::Error deleteCompaction(const base::Context& ctx, queryer& q, const v1::Observation& obs) {
  auto r = q.Exec(ctx, "DELETE FROM live_compactions WHERE agent_kind = ? AND agent_session_id = ?", obs.AgentKind,
                  obs.AgentSessionID);
  if (!r.ok()) return Errorf("drop live compaction state: %w", r.error());
  return {};
}

base::Error saveCompaction(const base::Context& ctx, queryer& q, const v1::Observation& obs, const Row& prior) {
  auto r = q.Exec(ctx,
                  "INSERT INTO live_compactions(agent_kind, agent_session_id, working, needs_user, idle, wait_reason, "
                  "evidence_class, evidence_observed_at_unix_ms, evidence_expires_at_unix_ms, started_at_unix_ms) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(agent_kind, agent_session_id) DO NOTHING",
                  obs.AgentKind, obs.AgentSessionID, prior.Working, prior.NeedsUser, prior.Idle, prior.WaitReason,
                  prior.EvidenceClass, prior.EvidenceObservedAt.UnixMilliseconds(),
                  prior.EvidenceExpiresAt.UnixMilliseconds(), obs.ObservedAt.UnixMilliseconds());
  if (!r.ok()) return Errorf("save live compaction state: %w", r.error());
  return {};
}

base::Result<std::optional<Row>> takeCompaction(const base::Context& ctx, queryer& q, const v1::Observation& obs) {
  Row saved;
  int64_t observed = 0, expires = 0;
  base::Error err = q.QueryRow(ctx,
                               "SELECT working, needs_user, idle, wait_reason, evidence_class, "
                               "evidence_observed_at_unix_ms, evidence_expires_at_unix_ms FROM live_compactions WHERE "
                               "agent_kind = ? AND agent_session_id = ?",
                               obs.AgentKind, obs.AgentSessionID)
                        .Scan(&saved.Working, &saved.NeedsUser, &saved.Idle, &saved.WaitReason, &saved.EvidenceClass,
                              &observed, &expires);
  if (base::Is(err, base::sqlite::ErrNoRows)) return std::optional<Row>();
  if (err) return Errorf("read live compaction state: %w", err);
  if (base::Error e = deleteCompaction(ctx, q, obs)) return e;
  saved.EvidenceObservedAt = detail::fromUnixMS(observed);
  saved.EvidenceExpiresAt = detail::fromUnixMS(expires);
  return std::optional<Row>(std::move(saved));
}

base::Error endCompaction(const base::Context& ctx, queryer& q, insertedSessions& inserted,
                          const v1::Observation& obs) {
  base::Result<std::optional<Row>> saved = takeCompaction(ctx, q, obs);
  if (!saved.ok()) return saved.error();
  base::Result<std::string> turn = currentTurn(ctx, q, obs.AgentKind, obs.AgentSessionID);
  if (!turn.ok()) return turn.error();
  if (!turn->empty()) return {};  // a turn is running: its state stands
  base::Result<Row> loaded = loadRow(ctx, q, obs.AgentKind, obs.AgentSessionID);
  if (!loaded.ok()) return base::Is(loaded.error(), base::sqlite::ErrNoRows) ? base::Error() : loaded.error();
  Row next = *loaded;
  if (*saved) {
    const Row& s = **saved;
    next.Working = s.Working;
    next.NeedsUser = s.NeedsUser;
    next.Idle = s.Idle;
    next.WaitReason = s.WaitReason;
    next.EvidenceClass = s.EvidenceClass;
    next.EvidenceObservedAt = s.EvidenceObservedAt;
    next.EvidenceExpiresAt = s.EvidenceExpiresAt;
  } else {
    next.Working = next.NeedsUser = next.Idle = false;
    next.WaitReason.clear();
    next.EvidenceClass = domain::kEvidenceUnknown;
    next.EvidenceObservedAt = next.EvidenceExpiresAt = obs.ObservedAt.UTC();
  }
  if (rowsEqual(next, *loaded)) return {};
  if (next.Working != loaded->Working || next.NeedsUser != loaded->NeedsUser || next.Idle != loaded->Idle ||
      next.WaitReason != loaded->WaitReason) {
    ++next.StateVersion;
  }
  if (base::Error e = updateRow(ctx, q, next)) return e;
  return bumpCatalog(ctx, q, inserted, obs.AgentKind, obs.AgentSessionID);
}

base::Error setTurnFailed(const base::Context& ctx, queryer& q, bool failed, insertedSessions& inserted,
                          const v1::Observation& obs) {
  auto r = failed ? q.Exec(ctx,
                           "INSERT INTO live_turn_failures(agent_kind, agent_session_id, failed_at_unix_ms) SELECT ?1, "
                           "?2, ?3 WHERE EXISTS (SELECT 1 FROM live_sessions WHERE agent_kind = ?1 AND "
                           "agent_session_id = ?2) ON CONFLICT(agent_kind, agent_session_id) DO NOTHING",
                           obs.AgentKind, obs.AgentSessionID, obs.ObservedAt.UnixMilliseconds())
                  : q.Exec(ctx, "DELETE FROM live_turn_failures WHERE agent_kind = ? AND agent_session_id = ?",
                           obs.AgentKind, obs.AgentSessionID);
  if (!r.ok()) return Errorf("record live turn failure: %w", r.error());
  if (r->rows_affected == 0) return {};
  auto v = q.Exec(ctx,
                  "UPDATE live_sessions SET state_version = state_version + 1 WHERE agent_kind = ? AND "
                  "agent_session_id = ?",
                  obs.AgentKind, obs.AgentSessionID);
  if (!v.ok()) return Errorf("advance live session state: %w", v.error());
  return bumpCatalog(ctx, q, inserted, obs.AgentKind, obs.AgentSessionID);
}

base::Error applyHookTurnStateTx(const base::Context& ctx, queryer& q, const std::optional<Row>& prior,
                                 insertedSessions& inserted, const v1::Observation& obs) {
  if (!Counts(prior, obs)) return {};
  providerapi::HookDeclaration hook = providerregistry::Hook(obs.AgentKind);
  const bool compaction = !hook.CompactionToolName.empty() && hook.CompactionToolName == obs.ToolName;
  const std::string& e = obs.EventKind;
  if (e == v1::kEventUserPrompt) {
    if (base::Error err = deleteCompaction(ctx, q, obs)) return err;
    return setTurnFailed(ctx, q, false, inserted, obs);
  }
  if (compaction && e == v1::kEventToolUseBegin) return prior ? saveCompaction(ctx, q, obs, *prior) : base::Error();
  if (compaction && e == v1::kEventToolUseEnd) return endCompaction(ctx, q, inserted, obs);
  if (e != v1::kEventTurnBoundary && e != v1::kEventSessionEnd && e != v1::kEventIdle) return {};
  if (base::Error err = deleteCompaction(ctx, q, obs)) return err;
  if (!hook.TurnFailedMarker.empty() && e == v1::kEventTurnBoundary && obs.ToolName == hook.TurnFailedMarker) {
    return setTurnFailed(ctx, q, true, inserted, obs);
  }
  return {};
}

base::Error openChildWait(const base::Context& ctx, queryer& q, bool open, bool marked, const v1::Observation& obs,
                          const Row& prior) {
  base::Result<Row> current = loadRow(ctx, q, obs.AgentKind, obs.AgentSessionID);
  if (!current.ok()) return current.error();
  if (!WaitsForPermission(*current)) return {};
  const int64_t evidence_at = current->EvidenceObservedAt.UnixMilliseconds();
  if (WaitsForPermission(prior)) {
    auto r = q.Exec(ctx,
                    "UPDATE live_child_waits SET wait_evidence_at_unix_ms = ? WHERE agent_kind = ? AND "
                    "agent_session_id = ? AND wait_evidence_at_unix_ms = ?",
                    evidence_at, obs.AgentKind, obs.AgentSessionID, prior.EvidenceObservedAt.UnixMilliseconds());
    if (!r.ok()) return Errorf("extend live child wait: %w", r.error());
  }
  if (!open) return {};
  auto r = q.Exec(ctx,
                  "INSERT INTO live_child_waits(agent_kind, agent_session_id, working, needs_user, idle, wait_reason, "
                  "wait_tool_name, evidence_class, evidence_observed_at_unix_ms, evidence_expires_at_unix_ms, "
                  "wait_evidence_at_unix_ms, marked) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
                  "ON CONFLICT(agent_kind, agent_session_id) DO UPDATE SET working = excluded.working, needs_user = "
                  "excluded.needs_user, idle = excluded.idle, wait_reason = excluded.wait_reason, wait_tool_name = "
                  "excluded.wait_tool_name, evidence_class = excluded.evidence_class, evidence_observed_at_unix_ms = "
                  "excluded.evidence_observed_at_unix_ms, evidence_expires_at_unix_ms = "
                  "excluded.evidence_expires_at_unix_ms, wait_evidence_at_unix_ms = "
                  "excluded.wait_evidence_at_unix_ms, marked = excluded.marked WHERE "
                  "live_child_waits.wait_evidence_at_unix_ms != excluded.wait_evidence_at_unix_ms",
                  obs.AgentKind, obs.AgentSessionID, prior.Working, prior.NeedsUser, prior.Idle, prior.WaitReason,
                  prior.WaitToolName, prior.EvidenceClass, prior.EvidenceObservedAt.UnixMilliseconds(),
                  prior.EvidenceExpiresAt.UnixMilliseconds(), evidence_at, marked);
  if (!r.ok()) return Errorf("save live child wait: %w", r.error());
  return {};
}

base::Error endChildWait(const base::Context& ctx, queryer& q, std::string_view kind, std::string_view session_id,
                         insertedSessions& inserted) {
  Row saved;
  int64_t observed = 0, expires = 0, wait_at = 0;
  base::Error err = q.QueryRow(ctx,
                               "SELECT working, needs_user, idle, wait_reason, wait_tool_name, evidence_class, "
                               "evidence_observed_at_unix_ms, evidence_expires_at_unix_ms, wait_evidence_at_unix_ms "
                               "FROM live_child_waits WHERE agent_kind = ? AND agent_session_id = ?",
                               kind, session_id)
                        .Scan(&saved.Working, &saved.NeedsUser, &saved.Idle, &saved.WaitReason, &saved.WaitToolName,
                              &saved.EvidenceClass, &observed, &expires, &wait_at);
  if (base::Is(err, base::sqlite::ErrNoRows)) return {};
  if (err) return Errorf("read live child wait: %w", err);
  auto d = q.Exec(ctx, "DELETE FROM live_child_waits WHERE agent_kind = ? AND agent_session_id = ?", kind, session_id);
  if (!d.ok()) return Errorf("drop live child wait: %w", d.error());
  base::Result<Row> loaded = loadRow(ctx, q, kind, session_id);
  if (!loaded.ok()) return base::Is(loaded.error(), base::sqlite::ErrNoRows) ? base::Error() : loaded.error();
  // Restore only while the session is still in the wait the child's belongs
  // to; otherwise the saved state is stale.
  if (loaded->EndedAt || loaded->EvidenceObservedAt.UnixMilliseconds() != wait_at || !WaitsForPermission(*loaded)) {
    return {};
  }
  Row next = *loaded;
  next.Working = saved.Working;
  next.NeedsUser = saved.NeedsUser;
  next.Idle = saved.Idle;
  next.WaitReason = saved.WaitReason;
  next.WaitToolName = saved.WaitToolName;
  next.EvidenceClass = saved.EvidenceClass;
  next.EvidenceObservedAt = detail::fromUnixMS(observed);
  next.EvidenceExpiresAt = detail::fromUnixMS(expires);
  return WriteRestored(ctx, q, inserted, *loaded, std::move(next));
}

base::Error applyChildWaitTx(const base::Context& ctx, queryer& q, const std::optional<Row>& prior,
                             insertedSessions& inserted, const v1::Observation& obs) {
  if (!prior || !Counts(prior, obs)) return {};
  providerapi::HookDeclaration hook = providerregistry::Hook(obs.AgentKind);
  const std::string& e = obs.EventKind;
  if (e == v1::kEventNeedsUser && obs.WaitReason == domain::kWaitReasonPermission) {
    const bool marked = obs.ToolName == kSubagentTool;
    bool open = marked;
    if (!marked && hook.UnmarkedSubagentPermission) {
      // A permission request while the session runs no turn of its own is
      // taken for a child's.
      base::Result<std::string> turn = currentTurn(ctx, q, obs.AgentKind, obs.AgentSessionID);
      if (!turn.ok()) return turn.error();
      open = turn->empty();
    }
    return openChildWait(ctx, q, open, marked, obs, *prior);
  }
  if (e == v1::kEventUnknown && obs.ToolName == kSubagentTool) {
    return endChildWait(ctx, q, obs.AgentKind, obs.AgentSessionID, inserted);
  }
  if (hook.UnmarkedSubagentPermission &&
      (e == v1::kEventToolUseEnd || e == v1::kEventTurnBoundary || e == v1::kEventSessionEnd)) {
    base::Result<std::string> parent = parentSession(ctx, q, obs.AgentKind, obs.AgentSessionID);
    if (!parent.ok()) return parent.error();
    if (!parent->empty()) return endChildWait(ctx, q, obs.AgentKind, *parent, inserted);
  }
  return {};
}

base::Result<bool> idleUnderChildWait(const base::Context& ctx, queryer& q, const base::Time& at, const Row& row) {
  if (row.EndedAt || !WaitsForPermission(row)) return false;
  int64_t saved_at = 0;
  base::Error err = q.QueryRow(ctx,
                               "SELECT evidence_observed_at_unix_ms FROM live_child_waits WHERE agent_kind = ? AND "
                               "agent_session_id = ? AND wait_evidence_at_unix_ms = ? AND marked = 1",
                               row.AgentKind, row.AgentSessionID, row.EvidenceObservedAt.UnixMilliseconds())
                        .Scan(&saved_at);
  if (base::Is(err, base::sqlite::ErrNoRows)) return false;
  if (err) return Errorf("read live child wait: %w", err);
  const int64_t at_ms = at.UnixMilliseconds();
  if (at_ms < saved_at) return true;
  auto r = q.Exec(ctx,
                  "UPDATE live_child_waits SET working = 0, needs_user = 0, idle = 1, wait_reason = '', wait_tool_name "
                  "= '', evidence_class = 'direct_boundary', evidence_observed_at_unix_ms = ?1, "
                  "evidence_expires_at_unix_ms = ?1 + 900000 WHERE agent_kind = ?2 AND agent_session_id = ?3",
                  at_ms, row.AgentKind, row.AgentSessionID);
  if (!r.ok()) return Errorf("save live child wait idle: %w", r.error());
  return true;
}

}  // namespace dravik2::livestore::detail
