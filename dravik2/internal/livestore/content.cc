// The store's side of the content gate: which kinds are gated, the candidate
// listings, the decisions with their re-checks, the pending and probe
// bookkeeping with its bounds, and the delivery tombstones of removed
// sessions.
#include "base/format/format.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore {

using base::Errorf;

namespace detail {

base::Error markContentPendingTx(const base::Context& ctx, queryer& q, std::string_view kind,
                                 std::string_view session_id) {
  auto r = q.Exec(ctx,
                  "INSERT INTO live_content_pending(agent_kind, agent_session_id) VALUES (?, ?) "
                  "ON CONFLICT(agent_kind, agent_session_id) DO NOTHING",
                  kind, session_id);
  if (!r.ok()) return Errorf("mark content pending: %w", r.error());
  return {};
}

base::Result<bool> contentPendingTx(const base::Context& ctx, queryer& q, std::string_view kind,
                                    std::string_view session_id) {
  int64_t n = 0;
  if (base::Error e = q.QueryRow(ctx,
                                 "SELECT count(*) FROM live_content_pending WHERE agent_kind = ? AND "
                                 "agent_session_id = ?",
                                 kind, session_id)
                          .Scan(&n)) {
    return Errorf("read content pending: %w", e);
  }
  return n > 0;
}

base::Error forgetContentProbeTx(const base::Context& ctx, queryer& q, std::string_view kind,
                                 std::string_view session_id) {
  auto r = q.Exec(ctx, "DELETE FROM live_content_probes WHERE agent_kind = ? AND agent_session_id = ?", kind,
                  session_id);
  if (!r.ok()) return Errorf("forget content probe: %w", r.error());
  return {};
}

base::Result<bool> deliveryTombstoned(const base::Context& ctx, queryer& q, std::string_view delivery_id) {
  if (delivery_id.empty()) return false;
  int64_t n = 0;
  if (base::Error e =
          q.QueryRow(ctx, "SELECT count(*) FROM live_detail_delivery_tombstones WHERE delivery_id = ?", delivery_id)
              .Scan(&n)) {
    return Errorf("read delivery tombstone: %w", e);
  }
  return n > 0;
}

base::Result<bool> deliveryHandled(const base::Context& ctx, queryer& q, std::string_view delivery_id) {
  if (delivery_id.empty()) return false;
  int64_t n = 0;
  if (base::Error e =
          q.QueryRow(ctx, "SELECT count(*) FROM live_detail_deliveries WHERE delivery_id = ?", delivery_id)
              .Scan(&n)) {
    return Errorf("read detail delivery receipt: %w", e);
  }
  if (n > 0) return true;
  return deliveryTombstoned(ctx, q, delivery_id);
}

base::Result<bool> applyContentDecisionTx(const base::Context& ctx, queryer& q, std::string_view kind,
                                          int64_t now_ms, const ContentDecision& decision) {
  const ContentCandidate& c = decision.Candidate;
  // The listing ran outside this transaction: any change to the session
  // since then voids the decision.
  bool pending = false, interactive = false;
  base::Error err =
      q.QueryRow(ctx,
                 "SELECT EXISTS (SELECT 1 FROM live_content_pending p WHERE p.agent_kind = s.agent_kind AND "
                 "p.agent_session_id = s.agent_session_id), " +
                     interactiveSQL("?1") +
                     "\nFROM live_sessions s\n"
                     "LEFT JOIN live_session_details d ON d.agent_kind = s.agent_kind AND d.agent_session_id = "
                     "s.agent_session_id\n"
                     "WHERE s.agent_kind = ?2 AND s.agent_session_id = ?3 AND s.global_session_id = ?4 AND "
                     "s.last_activity_at_unix_ms = ?5 AND s.identity_revision = ?6 AND s.state_version = ?7 AND "
                     "COALESCE(d.detail_version, 0) = ?8",
                 now_ms, kind, c.AgentSessionID, c.GlobalSessionID, c.LastActivityAt.UnixMilliseconds(),
                 c.IdentityRevision, c.StateVersion, c.DetailVersion)
          .Scan(&pending, &interactive);
  if (base::Is(err, base::sqlite::ErrNoRows)) return false;
  if (err) return Errorf("recheck content candidate: %w", err);
  if (pending != c.Pending) return false;

  const std::string& action = decision.Action;
  const std::string& id = c.AgentSessionID;
  if (action == kContentHide) {
    if (pending || interactive) return false;
    auto r = q.Exec(ctx, "INSERT INTO live_content_pending(agent_kind, agent_session_id) VALUES (?, ?)", kind, id);
    if (!r.ok()) return Errorf("hide content session: %w", r.error());
    return true;
  }
  if (action == kContentPromote) {
    if (!pending) return false;
    auto r = q.Exec(ctx, "DELETE FROM live_content_pending WHERE agent_kind = ? AND agent_session_id = ?", kind, id);
    if (!r.ok()) return Errorf("promote content session: %w", r.error());
    if (base::Error e = forgetContentProbeTx(ctx, q, kind, id)) return e;
    return true;
  }
  if (action == kContentRetain) {
    if (!pending || interactive) return false;
    auto r = q.Exec(ctx,
                    "INSERT INTO live_content_probes(agent_kind, agent_session_id, last_activity_at_unix_ms, "
                    "probe_seq)\n"
                    "VALUES (?1, ?2, ?3, (SELECT COALESCE(MAX(probe_seq), 0) + 1 FROM live_content_probes))\n"
                    "ON CONFLICT(agent_kind, agent_session_id) DO UPDATE SET last_activity_at_unix_ms = "
                    "excluded.last_activity_at_unix_ms, probe_seq = excluded.probe_seq",
                    kind, id, c.LastActivityAt.UnixMilliseconds());
    if (!r.ok()) return Errorf("record content probe: %w", r.error());
    return true;
  }
  if (action == kContentRemove) {
    if (interactive) return false;
    // A late delivery for a removed session must not bring it back.
    auto t = q.Exec(ctx,
                    "INSERT INTO live_detail_delivery_tombstones(delivery_id, removed_at_unix_ms)\n"
                    "SELECT delivery_id, ?3 FROM live_detail_deliveries WHERE agent_kind = ?1 AND "
                    "agent_session_id = ?2 ORDER BY receipt_seq\n"
                    "ON CONFLICT(delivery_id) DO NOTHING",
                    kind, id, now_ms);
    if (!t.ok()) return Errorf("tombstone content session deliveries: %w", t.error());
    auto r = q.Exec(ctx, "DELETE FROM live_sessions WHERE agent_kind = ? AND agent_session_id = ?", kind, id);
    if (!r.ok()) return Errorf("remove content session: %w", r.error());
    if (base::Error e = forgetContentProbeTx(ctx, q, kind, id)) return e;
    return true;
  }
  if (action == kContentForget) {
    if (!pending) return false;
    auto r = q.Exec(ctx, "DELETE FROM live_content_probes WHERE agent_kind = ? AND agent_session_id = ?", kind, id);
    if (!r.ok()) return Errorf("forget content probe: %w", r.error());
    return r->rows_affected > 0;
  }
  return base::New("invalid content action");
}

}  // namespace detail

namespace {

int64_t ProbeRecordLimit() { return detail::contentProbeRecordLimit < 1 ? 1 : detail::contentProbeRecordLimit; }

bool ContentGated(std::string_view kind) {
  std::optional<provider::Descriptor> d = detail::lookupDescriptor(kind);
  return d.has_value() && d->EmptySessionPolicy == api::v1::kEmptySessionPolicyContentGate;
}

// The columns every candidate query selects, for the kind bound as ?2 at now
// bound as ?1, with the pending test given.
std::string CandidateQuery(std::string_view pending, std::string_view only) {
  return base::Sprintf(
      "SELECT s.agent_session_id, s.global_session_id, %s, s.last_activity_at_unix_ms, s.identity_revision,\n"
      "  s.state_version, COALESCE(d.detail_version, 0), %s, %s\n"
      "FROM live_sessions s\n"
      "%s"
      "LEFT JOIN live_session_details d ON d.agent_kind = s.agent_kind AND d.agent_session_id = "
      "s.agent_session_id\n"
      "WHERE s.agent_kind = ?2\n"
      "ORDER BY s.last_activity_at_unix_ms DESC, s.global_session_id ASC",
      pending, detail::interactiveSQL("?1"), detail::liveRuntimeSQL("?1"), only);
}

}  // namespace

base::Error Store::EnableContentGate(std::string_view kind) {
  if (!ContentGated(kind)) return base::New("invalid content gate kind");
  contentGateKinds.Add(std::string(kind));
  return {};
}

bool Store::contentGateActive(std::string_view kind) const { return ContentGated(kind) && contentGateKinds.Has(kind); }

base::Result<bool> Store::hasContentPendingTable(const base::Context& ctx) {
  int64_t n = 0;
  if (base::Error e =
          db->QueryRow(ctx, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'live_content_pending'")
              .Scan(&n)) {
    return Errorf("inspect content gate schema: %w", e);
  }
  return n == 1;
}

base::Result<std::vector<ContentCandidate>> Store::queryContentCandidates(const base::Context& ctx,
                                                                          std::string_view sql,
                                                                          std::string_view kind) {
  auto rows = db->Query(ctx, sql, clock().UnixMilliseconds(), kind);
  if (!rows.ok()) return Errorf("list content candidates: %w", rows.error());
  std::vector<ContentCandidate> out;
  while (rows->Next()) {
    ContentCandidate c;
    int64_t last_activity = 0;
    if (base::Error e = rows->Scan(&c.AgentSessionID, &c.GlobalSessionID, &c.Pending, &last_activity,
                                   &c.IdentityRevision, &c.StateVersion, &c.DetailVersion, &c.Interactive,
                                   &c.LiveRuntime)) {
      return Errorf("scan content candidate: %w", e);
    }
    c.LastActivityAt = base::Time::UnixMilli(last_activity).UTC();
    out.push_back(std::move(c));
  }
  if (base::Error e = rows->Err()) return Errorf("iterate content candidates: %w", e);
  if (base::Error e = rows->Close()) return Errorf("iterate content candidates: %w", e);
  return out;
}

base::Result<std::vector<ContentCandidate>> Store::ContentCandidates(const base::Context& ctx,
                                                                     std::string_view kind) {
  if (!ContentGated(kind) || !db) return base::New("invalid content candidate request");
  base::Result<bool> has = hasContentPendingTable(ctx);
  if (!has.ok()) return has.error();
  std::string pending =
      *has ? "EXISTS (SELECT 1 FROM live_content_pending p WHERE p.agent_kind = s.agent_kind AND "
             "p.agent_session_id = s.agent_session_id)"
           : "0";
  return queryContentCandidates(ctx, CandidateQuery(pending, ""), kind);
}

base::Result<std::vector<ContentCandidate>> Store::PendingContentCandidates(const base::Context& ctx,
                                                                            std::string_view kind) {
  if (!ContentGated(kind) || !db) return base::New("invalid content candidate request");
  base::Result<bool> has = hasContentPendingTable(ctx);
  if (!has.ok()) return has.error();
  if (!*has) return std::vector<ContentCandidate>{};
  return queryContentCandidates(
      ctx,
      CandidateQuery("1",
                     "JOIN live_content_pending p ON p.agent_kind = s.agent_kind AND p.agent_session_id = "
                     "s.agent_session_id\n"),
      kind);
}

base::Result<std::vector<ContentDecision>> Store::ApplyContentDecisions(const base::Context& ctx,
                                                                        std::string_view kind,
                                                                        const std::vector<ContentDecision>& decisions) {
  if (!ContentGated(kind) || !db) return base::New("invalid content decisions");
  std::vector<ContentDecision> applied;
  if (decisions.empty()) return applied;
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin content decisions: %w", tx.error());
  int64_t now_ms = clock().UnixMilliseconds();
  bool catalog_changed = false;
  for (const ContentDecision& d : decisions) {
    base::Result<bool> took = detail::applyContentDecisionTx(ctx, **tx, kind, now_ms, d);
    if (!took.ok()) return took.error();  // the transaction rolls back with tx
    if (!*took) continue;
    applied.push_back(d);
    if (!d.Candidate.Pending || d.Action == kContentPromote) catalog_changed = true;
  }
  if (applied.empty()) {
    if (base::Error e = (*tx)->Commit()) return e;
    return applied;
  }
  if (base::Error e = detail::keepNewest(ctx, **tx, "live_detail_delivery_tombstones", "tombstone_seq",
                                         detail::kDeliveryTombstoneLimit)) {
    return Errorf("prune delivery tombstones: %w", e);
  }
  if (base::Error e =
          detail::keepNewest(ctx, **tx, "live_content_probes", "probe_seq", ProbeRecordLimit())) {
    return Errorf("prune content probe records: %w", e);
  }
  if (base::Error e = detail::enforceContentPendingCapacity(ctx, **tx, now_ms)) return e;
  if (catalog_changed) {
    if (base::Error e = detail::bumpCatalog(ctx, **tx)) return e;
  }
  if (base::Error e = (*tx)->Commit()) return Errorf("commit content decisions: %w", e);
  return applied;
}

}  // namespace dravik2::livestore
