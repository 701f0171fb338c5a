// Applying observations: the session rows of live_sessions, and the one
// step every observation writer goes through, which reduces the observation
// into the row, adds its evidence, resets or ends the session where the
// agent's provider asks for it, keeps the runtimes and counts the catalog
// change.
#include "base/format/format.h"
#include "dravik2/internal/identity/identity.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore {

using base::Errorf;
namespace v1 = api::v1;

namespace {


bool StateEvent(std::string_view e) {
  return e == v1::kEventIdle || e == v1::kEventWorking || e == v1::kEventNeedsUser || e == v1::kEventUserPrompt ||
         e == v1::kEventToolUseEnd || e == v1::kEventToolUseBegin;
}

std::string_view Trait(std::string_view kind, std::string_view v1::Traits::*trait) {
  std::optional<provider::Descriptor> d = detail::lookupDescriptor(kind);
  return d ? (*d).*trait : std::string_view();
}

std::optional<int64_t> EndedMS(const Row& row) {
  if (!row.EndedAt) return std::nullopt;
  return row.EndedAt->UnixMilliseconds();
}

}  // namespace

namespace detail {

base::Result<Row> loadRow(const base::Context& ctx, queryer& q, std::string_view kind, std::string_view session_id) {
  Row row;
  int64_t first = 0, last = 0, observed = 0, expires = 0;
  std::optional<int64_t> ended;
  std::string stored_kind, stored_id, global;
  if (base::Error e =
          q.QueryRow(ctx,
                     "SELECT agent_kind, agent_session_id, global_session_id, title, title_source, cwd_summary, "
                     "first_observed_at_unix_ms, last_activity_at_unix_ms, ended_at_unix_ms, identity_revision, "
                     "state_version, working, needs_user, idle, wait_reason, wait_tool_name, evidence_class, "
                     "evidence_observed_at_unix_ms, evidence_expires_at_unix_ms FROM live_sessions WHERE "
                     "agent_kind = ? AND agent_session_id = ?",
                     kind, session_id)
              .Scan(&stored_kind, &stored_id, &global, &row.Title, &row.TitleSource, &row.CwdSummary, &first, &last,
                    &ended, &row.IdentityRevision, &row.StateVersion, &row.Working, &row.NeedsUser, &row.Idle,
                    &row.WaitReason, &row.WaitToolName, &row.EvidenceClass, &observed, &expires)) {
    return e;
  }
  if (!domain::IsValidAgentKind(stored_kind)) return domain::ErrInvalidAgentKind;
  base::Result<domain::AgentSessionID> id = domain::ParseAgentSessionID(stored_id);
  if (!id.ok()) return id.error();
  base::Result<domain::SessionIdentity> parsed = identity::ParseGlobalSessionID(global);
  if (!parsed.ok()) return parsed.error();
  row.AgentKind = stored_kind;
  row.AgentSessionID = *id;
  row.GlobalSessionID = parsed->GlobalSessionID;
  row.OriginServerID = parsed->OriginServerID;
  row.FirstObservedAt = detail::fromUnixMS(first);
  row.LastActivityAt = detail::fromUnixMS(last);
  if (ended) row.EndedAt = detail::fromUnixMS(*ended);
  row.EvidenceObservedAt = detail::fromUnixMS(observed);
  row.EvidenceExpiresAt = detail::fromUnixMS(expires);
  return row;
}

base::Error insertRow(const base::Context& ctx, queryer& q, const Row& row) {
  auto r = q.Exec(ctx,
                  "INSERT INTO live_sessions(agent_kind, agent_session_id, global_session_id, title, title_source, "
                  "cwd_summary, first_observed_at_unix_ms, last_activity_at_unix_ms, ended_at_unix_ms, "
                  "identity_revision, state_version, working, needs_user, idle, wait_reason, wait_tool_name, "
                  "evidence_class, evidence_observed_at_unix_ms, evidence_expires_at_unix_ms) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  row.AgentKind, row.AgentSessionID, row.GlobalSessionID, row.Title, row.TitleSource, row.CwdSummary,
                  row.FirstObservedAt.UnixMilliseconds(), row.LastActivityAt.UnixMilliseconds(), EndedMS(row),
                  row.IdentityRevision, row.StateVersion, row.Working, row.NeedsUser, row.Idle, row.WaitReason,
                  row.WaitToolName, row.EvidenceClass, row.EvidenceObservedAt.UnixMilliseconds(),
                  row.EvidenceExpiresAt.UnixMilliseconds());
  if (!r.ok()) return Errorf("insert live session: %w", r.error());
  return {};
}

base::Error updateRow(const base::Context& ctx, queryer& q, const Row& row) {
  auto r = q.Exec(ctx,
                  "UPDATE live_sessions SET title = ?, title_source = ?, cwd_summary = ?, last_activity_at_unix_ms = "
                  "?, ended_at_unix_ms = ?, identity_revision = ?, state_version = ?, working = ?, needs_user = ?, "
                  "idle = ?, wait_reason = ?, wait_tool_name = ?, evidence_class = ?, evidence_observed_at_unix_ms = "
                  "?, evidence_expires_at_unix_ms = ? WHERE agent_kind = ? AND agent_session_id = ?",
                  row.Title, row.TitleSource, row.CwdSummary, row.LastActivityAt.UnixMilliseconds(), EndedMS(row),
                  row.IdentityRevision, row.StateVersion, row.Working, row.NeedsUser, row.Idle, row.WaitReason,
                  row.WaitToolName, row.EvidenceClass, row.EvidenceObservedAt.UnixMilliseconds(),
                  row.EvidenceExpiresAt.UnixMilliseconds(), row.AgentKind, row.AgentSessionID);
  if (!r.ok()) return Errorf("update live session: %w", r.error());
  return {};
}

}  // namespace detail

base::Result<bool> Store::applyObservationTx(const base::Context& ctx, base::sqlite::Queryer& q,
                                             std::string_view evidence_class, base::Duration validity,
                                             bool force_reset, detail::insertedSessions* inserted,
                                             const v1::Observation& obs, const base::Time& now) {
  const base::Time at = obs.ObservedAt.UTC();
  const std::string& kind = obs.AgentKind;
  const std::string& event = obs.EventKind;

  std::optional<Row> prev;
  base::Result<Row> loaded = detail::loadRow(ctx, q, kind, obs.AgentSessionID);
  if (loaded.ok()) {
    prev = std::move(loaded).value();
  } else if (!base::Is(loaded.error(), base::sqlite::ErrNoRows)) {
    return loaded.error();
  }

  const base::Time expires = (evidence_class == domain::kEvidenceDirectBoundary ? at : now).Add(validity);
  // Boundary evidence that has run out still shows the session is alive,
  // but says nothing about its state.
  const bool stale =
      evidence_class == domain::kEvidenceDirectBoundary && StateEvent(event) && !expires.After(now);
  if (!prev && Trait(kind, &v1::Traits::EmptySessionPolicy) == v1::kEmptySessionPolicyContentGate &&
      (event == v1::kEventSessionEnd || stale)) {
    return false;
  }

  v1::Observation reduced_obs = obs;
  if (stale) reduced_obs.EventKind = v1::kEventSessionStart;
  const bool attributed = !obs.RuntimeID.empty();
  Row row;
  bool changed = false;
  detail::runtimeRead runtime;
  if (attributed) {
    std::tie(row, changed) = detail::reduceAttributedSession(prev, origin, reduced_obs);
    if (changed && prev && !stale) {
      auto kept = detail::keepActivityOnHeartbeat(ctx, q, obs, *prev, std::move(row), &runtime);
      if (!kept.ok()) return kept.error();
      std::tie(row, changed) = std::move(kept).value();
    }
  } else {
    std::tie(row, changed) = Reduce(prev, origin, reduced_obs);
  }

  const bool not_older = !prev || !at.Before(prev->LastActivityAt);
  const bool reset = (event == v1::kEventTurnBoundary || event == v1::kEventSessionEnd) &&
                     (force_reset || Trait(kind, &v1::Traits::TurnEndPolicy) == v1::kTurnEndPolicyResetState) &&
                     !attributed && not_older;
  if (reset) {
    bool had_state = row.Working || row.NeedsUser || row.Idle || !row.WaitReason.empty() ||
                     row.EvidenceClass != domain::kEvidenceUnknown;
    bool moved = !row.EvidenceObservedAt.Equal(at) || !row.EvidenceExpiresAt.Equal(at);
    row.Working = row.NeedsUser = row.Idle = false;
    row.WaitReason.clear();
    row.WaitToolName.clear();
    row.EvidenceClass = domain::kEvidenceUnknown;
    row.EvidenceObservedAt = row.EvidenceExpiresAt = at;
    if (had_state) ++row.StateVersion;
    changed = changed || had_state || moved;
  }
  const bool ends = event == v1::kEventSessionEnd &&
                    Trait(kind, &v1::Traits::SessionEndPolicy) == v1::kSessionEndPolicyEndSession && not_older;
  if (ends && detail::endRow(row, at)) changed = true;

  if (changed && StateEvent(event) && !attributed && !stale && !row.EndedAt) {
    row.EvidenceClass = evidence_class;
    row.EvidenceObservedAt = at;
    row.EvidenceExpiresAt = expires;
  }

  // An existing session's row is written after its runtime evidence, so
  // that a runtime change advances the state version in the same write; the
  // steps in between write other tables. An ending session's runtimes and
  // run end follow the row as before.
  const bool update_later = changed && prev && !ends;
  if (changed) {
    base::Result<domain::SessionIdentity> id = identity::ComposeGlobalSessionID(row.AgentKind, origin,
                                                                                row.AgentSessionID);
    if (!id.ok()) return id.error();
    row.GlobalSessionID = id->GlobalSessionID;
    row.OriginServerID = id->OriginServerID;
    if (prev) {
      if (!update_later) {
        if (base::Error e = detail::updateRow(ctx, q, row)) return e;
      }
    } else {
      if (base::Error e = detail::insertRow(ctx, q, row)) return e;
      if (inserted != nullptr) detail::enterInserted(*inserted, row.AgentKind, row.AgentSessionID);
      if (Trait(kind, &v1::Traits::EmptySessionPolicy) == v1::kEmptySessionPolicyRootClassification) {
        auto r = q.Exec(ctx,
                        "INSERT INTO live_session_details(agent_kind, agent_session_id, catalog_visible) VALUES (?, "
                        "?, 0) ON CONFLICT(agent_kind, agent_session_id) DO NOTHING",
                        row.AgentKind, row.AgentSessionID);
        if (!r.ok()) return Errorf("classify new root-classified session: %w", r.error());
      }
      if (contentGateActive(kind)) {
        if (base::Error e = detail::markContentPendingTx(ctx, q, row.AgentKind, row.AgentSessionID)) return e;
      }
    }
    // A reopened session is no longer held to its old run's process.
    if (prev && prev->EndedAt && !row.EndedAt) {
      if (base::Error e = detail::forgetSessionProcess(ctx, q, kind, obs.AgentSessionID)) return e;
    }
  }

  bool runtimes_changed = false;
  if (ends && prev) {
    base::Result<bool> deleted = detail::deleteSessionRuntimes(ctx, q, kind, obs.AgentSessionID);
    if (!deleted.ok()) return deleted.error();
    runtimes_changed = *deleted;
  } else if (!stale && !(row.EndedAt && !at.After(*row.EndedAt))) {
    bool bump = false;
    base::Result<bool> r = detail::applyRuntimeEvidence(ctx, q, attributed, prev.has_value(), evidence_class, obs,
                                                        expires, &runtime, update_later ? &bump : nullptr);
    if (!r.ok()) return r.error();
    runtimes_changed = *r;
    if (bump) ++row.StateVersion;
  }
  if (update_later) {
    if (base::Error e = detail::updateRow(ctx, q, row)) return e;
  }
  bool run_changed = false;
  if (ends && prev) {
    base::Result<bool> r = detail::endRunEvidenceTx(ctx, q, kind, obs.AgentSessionID, at);
    if (!r.ok()) return r.error();
    run_changed = *r;
  }

  if (!changed && !runtimes_changed && !run_changed) return false;
  base::Result<bool> pending = detail::contentPendingTx(ctx, q, kind, obs.AgentSessionID);
  if (!pending.ok()) return pending.error();
  if (!*pending) {
    base::Error e = inserted != nullptr ? detail::bumpCatalog(ctx, q, *inserted, kind, obs.AgentSessionID)
                                        : detail::bumpCatalog(ctx, q);
    if (e) return e;
  }
  return true;
}

base::Error Store::applyObservation(const base::Context& ctx, std::string_view evidence_class,
                                    base::Duration validity, bool record_delivery, const v1::Observation& obs) {
  if (!db) return ErrInvalidStorePath;
  if (base::Error e = obs.Validate()) return e;
  if ((evidence_class != domain::kEvidenceDirectBoundary && evidence_class != domain::kEvidenceDirectCurrent) ||
      validity <= base::Duration(0)) {
    return base::New("invalid live evidence");
  }
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin live apply: %w", tx.error());
  const base::Time now = clock();
  detail::insertedSessions inserted;
  base::Result<bool> applied = applyObservationTx(ctx, **tx, evidence_class, validity, false, &inserted, obs, now);
  if (!applied.ok()) return applied.error();
  if (record_delivery) {
    if (base::Error e = detail::recordHookDelivery(ctx, **tx, obs.AgentKind, obs.SourceVersion, now)) return e;
  }
  if (base::Error e = detail::enforceCapacity(ctx, **tx, clock().UnixMilliseconds(), inserted, nullptr)) return e;
  if (base::Error e = (*tx)->Commit()) return Errorf("commit live apply: %w", e);
  return {};
}

}  // namespace dravik2::livestore
