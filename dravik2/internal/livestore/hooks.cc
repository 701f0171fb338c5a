// Hook events: an agent's hook event with its detail update, applied once
// per delivery and correlated with the session's turn; turn ends seen in
// transcripts, turn interrupts, blocking dialog refreshes, and the table of
// hook deliveries with its read-only reader.
#include <sys/stat.h>

#include <cerrno>

#include "base/format/format.h"
#include "dravik2/internal/livestore/store.h"
#include "dravik2/internal/providerregistry/registry.h"
#include "dravik2/internal/sqliteuri/sqliteuri.h"

namespace dravik2::livestore {

using base::Errorf;
namespace v1 = api::v1;

namespace {

constexpr base::Duration kHookEvidenceValidity = 900 * base::Second;

base::Error IdentityMismatch() { return base::New("observation and detail identity mismatch"); }

std::string_view HookTrait(std::string_view kind, std::string_view v1::Traits::*trait) {
  std::optional<provider::Descriptor> d = detail::lookupDescriptor(kind);
  return d ? (*d).*trait : std::string_view();
}

bool SessionLevel(const v1::Observation& obs) { return obs.RuntimeID.empty(); }

// The row of the session, or none when the store holds no such session.
base::Result<std::optional<Row>> LoadIfAny(const base::Context& ctx, detail::queryer& q, std::string_view kind,
                                           std::string_view session_id) {
  base::Result<Row> row = detail::loadRow(ctx, q, kind, session_id);
  if (row.ok()) return std::optional<Row>(std::move(row).value());
  if (base::Is(row.error(), base::sqlite::ErrNoRows)) return std::optional<Row>();
  return row.error();
}

}  // namespace

namespace detail {

base::Error recordHookDelivery(const base::Context& ctx, queryer& q, std::string_view kind,
                               std::string_view source_version, const base::Time& now) {
  auto r = q.Exec(ctx,
                  "INSERT INTO live_hook_deliveries(agent_kind, source_version, last_delivery_at_unix_ms) "
                  "VALUES (?, ?, ?) ON CONFLICT(agent_kind, source_version) DO UPDATE SET "
                  "last_delivery_at_unix_ms = MAX(live_hook_deliveries.last_delivery_at_unix_ms, "
                  "excluded.last_delivery_at_unix_ms)",
                  kind, source_version, now.UnixMilliseconds());
  if (!r.ok()) return Errorf("record live hook delivery: %w", r.error());
  return {};
}

base::Result<bool> staleTurnEnd(const base::Context& ctx, queryer& q, const v1::Observation& obs,
                                const domain::DetailUpdate& update) {
  if (!SessionLevel(obs) || !update.ClearCurrentTurn || update.TurnID.empty()) return false;
  const bool ends_turn =
      obs.EventKind == v1::kEventTurnBoundary ||
      (obs.EventKind == v1::kEventSessionEnd &&
       HookTrait(obs.AgentKind, &v1::Traits::SessionEndPolicy) != v1::kSessionEndPolicyEndSession);
  if (!ends_turn) return false;
  std::string stored;
  base::Error err = q.QueryRow(ctx,
                               "SELECT turn_id FROM live_turn_starts WHERE agent_kind = ? AND agent_session_id = ?",
                               obs.AgentKind, obs.AgentSessionID)
                        .Scan(&stored);
  if (base::Is(err, base::sqlite::ErrNoRows)) return false;
  if (err) return Errorf("read live turn start: %w", err);
  return stored != update.TurnID;
}

base::Result<HookDeliveryMap> readHookDeliveries(const base::Context& ctx, queryer& q) {
  auto rows = q.Query(ctx,
                      "SELECT agent_kind, source_version, last_delivery_at_unix_ms FROM live_hook_deliveries ORDER BY "
                      "agent_kind ASC, source_version ASC");
  if (!rows.ok()) return rows.error();
  HookDeliveryMap out;
  while (rows->Next()) {
    std::string kind, version;
    int64_t at = 0;
    if (base::Error e = rows->Scan(&kind, &version, &at)) return e;
    if (at < 0) return base::New("invalid live hook delivery");
    out[kind][version] = HookDelivery{version, base::Time::UnixMilli(at).UTC()};
  }
  if (base::Error e = rows->Err()) return e;
  if (base::Error e = rows->Close()) return e;
  return out;
}

}  // namespace detail

base::Error Store::applyHookObservationTx(const base::Context& ctx, base::sqlite::Queryer& q, const base::Time& now,
                                          detail::insertedSessions& inserted, const v1::Observation& obs,
                                          const domain::DetailUpdate& update) {
  // A turn end of an older turn must not end the turn running now.
  base::Result<bool> stale = detail::staleTurnEnd(ctx, q, obs, update);
  if (!stale.ok()) return stale.error();
  if (*stale) return {};

  base::Result<std::optional<Row>> prior = LoadIfAny(ctx, q, obs.AgentKind, obs.AgentSessionID);
  if (!prior.ok()) return prior.error();
  const base::Time at = obs.ObservedAt.UTC();
  const bool current = prior->has_value() && !at.Before((*prior)->LastActivityAt);

  // An idle of the parent while a sub-agent waits for permission must not
  // end that wait.
  if (obs.EventKind == v1::kEventIdle && SessionLevel(obs) && current) {
    base::Result<bool> absorbed = detail::idleUnderChildWait(ctx, q, at, **prior);
    if (!absorbed.ok()) return absorbed.error();
    if (*absorbed) return {};
  }

  base::Result<bool> applied = applyObservationTx(ctx, q, domain::kEvidenceDirectBoundary, kHookEvidenceValidity,
                                                  false, &inserted, obs, now);
  if (!applied.ok()) return applied.error();

  // A session that starts again ends the run before it.
  if (obs.EventKind == v1::kEventSessionStart && current) {
    if (base::Error e = detail::endPredecessorRunTx(ctx, q, obs.AgentKind, obs.AgentSessionID,
                                                    at.Add(-base::Millisecond))) {
      return e;
    }
  }
  if (base::Error e = detail::applyHookTurnStateTx(ctx, q, *prior, inserted, obs)) return e;
  if (base::Error e = detail::applyChildWaitTx(ctx, q, *prior, inserted, obs)) return e;

  if (!update.TurnID.empty() && !update.ClearCurrentTurn) {
    // An older start never replaces a newer one; an equal one does.
    auto r = q.Exec(ctx,
                    "INSERT INTO live_turn_starts(agent_kind, agent_session_id, turn_id, started_at_unix_ms) "
                    "SELECT ?1, ?2, ?3, ?4 WHERE EXISTS (SELECT 1 FROM live_sessions WHERE agent_kind = ?1 AND "
                    "agent_session_id = ?2) ON CONFLICT(agent_kind, agent_session_id) DO UPDATE SET turn_id = "
                    "excluded.turn_id, started_at_unix_ms = excluded.started_at_unix_ms WHERE "
                    "excluded.started_at_unix_ms >= live_turn_starts.started_at_unix_ms",
                    obs.AgentKind, obs.AgentSessionID, update.TurnID, at.UnixMilliseconds());
    if (!r.ok()) return Errorf("record live turn start: %w", r.error());
  }
  return {};
}

base::Error Store::ApplyObservationDetail(const base::Context& ctx, const v1::Observation& obs,
                                          const domain::DetailUpdate& update) {
  if (!db) return ErrInvalidStorePath;
  if (base::Error e = obs.Validate()) return e;
  if (base::Error e = validateDetailUpdate(ctx, update)) return e;
  if (update.AgentKind != obs.AgentKind || update.AgentSessionID != obs.AgentSessionID) return IdentityMismatch();

  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin live hook apply: %w", tx.error());
  // A retried delivery changes nothing, not even the delivery record.
  base::Result<bool> handled = detail::deliveryHandled(ctx, **tx, update.DeliveryID);
  if (!handled.ok()) return handled.error();
  if (*handled) return {};

  const base::Time now = clock();
  detail::insertedSessions inserted;
  if (base::Error e = applyHookObservationTx(ctx, **tx, now, inserted, obs, update)) return e;
  if (base::Error e = detail::recordHookDelivery(ctx, **tx, obs.AgentKind, obs.SourceVersion, now)) return e;
  if (observationBeforeDetail) observationBeforeDetail();

  detail::hierarchyConfirmationBatch batch;
  if (base::Error e = applyDetailUpdateTx(ctx, **tx, batch, &inserted, update)) {
    // The content gate kept the session out: its details have nowhere to go.
    const bool gated = base::Is(e, ErrSessionNotFound) &&
                       HookTrait(obs.AgentKind, &v1::Traits::EmptySessionPolicy) == v1::kEmptySessionPolicyContentGate;
    if (!gated) return e;
  }
  if (base::Error e = detail::enforceCapacity(ctx, **tx, clock().UnixMilliseconds(), inserted, &batch)) return e;
  if (base::Error e = commitDetailTx(ctx, **tx, batch)) return Errorf("commit live hook apply: %w", e);
  return {};
}

base::Result<bool> Store::ApplyTurnEnd(const base::Context& ctx, std::string_view kind, std::string_view session_id,
                                       const base::Time& at) {
  if (!db) return ErrInvalidStorePath;
  if (!domain::IsValidAgentKind(kind) || session_id.empty() || at.IsZero() || at.Before(base::Time::Unix(0))) {
    return base::New("invalid turn end");
  }
  const base::Time end = base::Time::UnixMilli(at.UnixMilliseconds()).UTC();
  const base::Time expires = end.Add(kHookEvidenceValidity);
  if (!expires.After(clock())) return false;

  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin live turn end: %w", tx.error());
  base::Result<std::optional<Row>> loaded = LoadIfAny(ctx, **tx, kind, session_id);
  if (!loaded.ok()) return loaded.error();
  if (!loaded->has_value() || (*loaded)->EndedAt) return false;
  const Row& old = **loaded;

  base::Result<bool> absorbed = detail::idleUnderChildWait(ctx, **tx, end, old);
  if (!absorbed.ok()) return absorbed.error();
  if (*absorbed) {
    // The sub-agent's wait keeps the idle for later; the session is unchanged.
    if (base::Error e = (*tx)->Commit()) return Errorf("commit live turn end: %w", e);
    return false;
  }
  if (end.Before(old.EvidenceObservedAt)) return false;

  Row next = old;
  next.Working = next.NeedsUser = false;
  next.Idle = true;
  next.WaitReason.clear();
  next.WaitToolName.clear();
  next.EvidenceClass = domain::kEvidenceDirectBoundary;
  next.EvidenceObservedAt = end;
  next.EvidenceExpiresAt = expires;
  if (end.After(old.LastActivityAt)) next.LastActivityAt = end;
  if (old.Working || old.NeedsUser || !old.Idle || !old.WaitReason.empty()) ++next.StateVersion;
  if (detail::rowsEqual(next, old)) return false;

  if (base::Error e = detail::updateRow(ctx, **tx, next)) return e;
  base::Result<bool> pending = detail::contentPendingTx(ctx, **tx, kind, session_id);
  if (!pending.ok()) return pending.error();
  if (!*pending) {
    if (base::Error e = detail::bumpCatalog(ctx, **tx)) return e;
  }
  if (base::Error e = (*tx)->Commit()) return Errorf("commit live turn end: %w", e);
  return true;
}

base::Result<bool> Store::ApplyTurnInterrupt(const base::Context& ctx, const v1::Observation& obs,
                                             const domain::DetailUpdate& update) {
  if (!db) return ErrInvalidStorePath;
  if (base::Error e = obs.Validate()) return e;
  if (obs.EventKind != v1::kEventTurnBoundary || !SessionLevel(obs) || !update.ClearCurrentTurn ||
      !update.ClearPendingInteraction) {
    return base::New("invalid turn interrupt");
  }
  if (base::Error e = validateDetailUpdate(ctx, update)) return e;
  if (update.AgentKind != obs.AgentKind || update.AgentSessionID != obs.AgentSessionID ||
      !update.ObservedAt.Equal(obs.ObservedAt)) {
    return IdentityMismatch();
  }

  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin live turn interrupt: %w", tx.error());
  base::Result<std::optional<Row>> loaded = LoadIfAny(ctx, **tx, obs.AgentKind, obs.AgentSessionID);
  if (!loaded.ok()) return loaded.error();
  if (!loaded->has_value()) return false;

  detail::insertedSessions inserted;
  base::Result<bool> changed = applyObservationTx(ctx, **tx, domain::kEvidenceDirectBoundary, kHookEvidenceValidity,
                                                  true, &inserted, obs, clock());
  if (!changed.ok()) return changed.error();
  if (!*changed) return false;

  detail::hierarchyConfirmationBatch batch;
  if (base::Error e = applyDetailUpdateTx(ctx, **tx, batch, &inserted, update)) return e;
  if (base::Error e = detail::enforceCapacity(ctx, **tx, clock().UnixMilliseconds(), inserted, &batch)) return e;
  if (base::Error e = commitDetailTx(ctx, **tx, batch)) return Errorf("commit live turn interrupt: %w", e);
  return true;
}

base::Result<std::vector<std::string>> Store::ActiveSessionIDs(const base::Context& ctx, std::string_view kind,
                                                               int limit) {
  if (!db || limit < 1) return ErrInvalidStorePath;
  auto rows = db->Query(ctx,
                        "SELECT agent_session_id FROM live_sessions WHERE agent_kind = ? AND ended_at_unix_ms IS NULL "
                        "AND (working = 1 OR needs_user = 1) ORDER BY last_activity_at_unix_ms DESC, "
                        "agent_session_id ASC LIMIT ?",
                        kind, limit);
  if (!rows.ok()) return Errorf("list active live sessions: %w", rows.error());
  std::vector<std::string> out;
  while (rows->Next()) {
    std::string id;
    if (base::Error e = rows->Scan(&id)) return Errorf("scan active live session: %w", e);
    out.push_back(std::move(id));
  }
  if (base::Error e = rows->Err()) return Errorf("list active live sessions: %w", e);
  return out;
}

base::Result<bool> Store::RefreshPendingDialog(const base::Context& ctx, std::string_view call_id,
                                               const v1::Observation& obs) {
  if (!db) return ErrInvalidStorePath;
  if (base::Error e = obs.Validate()) return e;
  if (providerregistry::Control(obs.AgentKind).DialogWait != providerapi::kWaitBlocking ||
      obs.EventKind != v1::kEventNeedsUser || !SessionLevel(obs) || call_id.empty()) {
    return base::New("invalid dialog refresh");
  }
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin pi dialog refresh: %w", tx.error());
  std::string pending_call, pending_json;
  base::Error err = (*tx)->QueryRow(ctx,
                                    "SELECT pending_call_id, pending_interaction_json FROM live_session_details WHERE "
                                    "agent_kind = ? AND agent_session_id = ?",
                                    obs.AgentKind, obs.AgentSessionID)
                        .Scan(&pending_call, &pending_json);
  if (base::Is(err, base::sqlite::ErrNoRows)) return false;
  if (err) return Errorf("read pi pending dialog: %w", err);
  if (pending_json.empty() || pending_call != call_id) return false;

  base::Result<std::optional<Row>> loaded = LoadIfAny(ctx, **tx, obs.AgentKind, obs.AgentSessionID);
  if (!loaded.ok()) return loaded.error();
  if (!loaded->has_value()) return false;
  base::Result<bool> changed = applyObservationTx(ctx, **tx, domain::kEvidenceDirectBoundary, kHookEvidenceValidity,
                                                  false, nullptr, obs, clock());
  if (!changed.ok()) return changed.error();
  if (!*changed) return false;
  // Waiting in a dialog is not activity of the session.
  auto kept = (*tx)->Exec(ctx,
                          "UPDATE live_sessions SET last_activity_at_unix_ms = ? WHERE agent_kind = ? AND "
                          "agent_session_id = ?",
                          (*loaded)->LastActivityAt.UnixMilliseconds(), obs.AgentKind, obs.AgentSessionID);
  if (!kept.ok()) return Errorf("keep pi dialog activity: %w", kept.error());
  if (base::Error e = (*tx)->Commit()) return Errorf("commit pi dialog refresh: %w", e);
  return true;
}

base::Result<HookDeliveryMap> Store::HookDeliveries(const base::Context& ctx) {
  if (!db) return ErrInvalidStorePath;
  return detail::readHookDeliveries(ctx, *db);
}

base::Result<HookDeliveryMap> ReadHookDeliveriesReadOnly(const base::Context& ctx, const std::string& path) {
  if (!detail::validLiveStorePath(path)) return ErrInvalidStorePath;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return HookDeliveryMap();  // the daemon has not made it yet
    return Errorf("inspect live database: %w", base::PathErr("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return ErrInvalidStorePath;

  // Without a write-ahead log nobody writes the file: read it as immutable,
  // taking no locks.
  struct stat wal {};
  const bool immutable = ::lstat((path + "-wal").c_str(), &wal) != 0;
  sqliteuri::URL u = sqliteuri::FileURL(path);
  sqliteuri::Values query;
  query.Add("mode", "ro");
  if (immutable) query.Add("immutable", "1");
  u.raw_query = query.Encode();
  base::sqlite::Options o;
  o.uri = u.String();
  o.mode = base::sqlite::OpenMode::kReadOnly;
  o.no_follow = true;
  o.pragmas = {"busy_timeout(2000)", "query_only(1)"};
  if (base::Error e = ctx.Err()) return Errorf("open live database: %w", e);
  auto db = base::sqlite::Db::Open(o);
  if (!db.ok()) return Errorf("open live database: %w", db.error());
  base::Result<HookDeliveryMap> out = detail::readHookDeliveries(ctx, **db);
  (void)(*db)->Close();
  return out;
}

}  // namespace dravik2::livestore
