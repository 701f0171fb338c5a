// Reading one session's details back: the detail record with its runtimes,
// active tool calls, turn, relation and metadata; a summary and detail
// snapshot; which tool calls ended; the session's versions.
#include <set>

#include "base/format/format.h"
#include "dravik2/api/v1/codec.h"
#include "dravik2/api/v1/session_detail.h"
#include "dravik2/internal/detailutil/detailutil.h"
#include "dravik2/internal/identity/identity.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore {

using base::Errorf;

namespace {


// A stored "-1" (never recorded) reads as the zero time.
base::Time FromMSOrZero(int64_t ms) { return ms >= 0 ? detail::fromUnixMS(ms) : base::Time(); }

constexpr int kRelationLookups = 256;
constexpr size_t kEndedToolCallQuery = 32;

domain::MetadataValue FromRecord(const api::v1::MetadataValue& v) {
  return {v.Value, v.Provenance, v.Freshness, v.Capability, v.Privacy, v.ObservedAt};
}

}  // namespace

namespace detail {

void normalizeMetadata(domain::SessionMetadata& m, const base::Time& now) {
  for (domain::MetadataValue* v : {&m.Model, &m.ProviderVersion, &m.Repository, &m.Branch, &m.Worktree}) {
    if (v->Value.empty()) {
      *v = detailutil::UnknownMetadata();
    } else {
      v->Freshness = now.Sub(v->ObservedAt) <= 900 * base::Second ? std::string(domain::kFreshnessFresh)
                                                                   : std::string(domain::kFreshnessStale);
    }
  }
}

domain::SessionRelation resolveRelation(const base::Context& ctx, queryer& q, std::string_view kind,
                                        std::string_view session_id, std::string_view parent,
                                        std::string_view origin) {
  domain::SessionRelation rel;
  if (parent.empty()) {
    rel.Kind = domain::kRelationKindNone;
    rel.Status = domain::kRelationStatusNone;
    return rel;
  }
  rel.Kind = domain::kRelationKindParent;
  if (parent == session_id) {
    rel.Status = domain::kRelationStatusSelf;
    return rel;
  }
  rel.Status = domain::kRelationStatusUnresolved;
  std::set<std::string, std::less<>> visited = {std::string(session_id)};
  std::string current(parent);
  for (int lookups = 0;; ++lookups) {
    if (current.empty()) return rel;
    if (lookups >= kRelationLookups) return {rel.Kind, std::string(domain::kRelationStatusUnresolved), ""};
    if (visited.count(current) > 0) return {rel.Kind, std::string(domain::kRelationStatusCycle), ""};
    visited.insert(current);
    std::string next;
    base::Error err = q.QueryRow(ctx,
                                 "SELECT COALESCE(d.parent_session_id, '') FROM live_sessions s LEFT JOIN "
                                 "live_session_details d ON d.agent_kind = s.agent_kind AND d.agent_session_id = "
                                 "s.agent_session_id WHERE s.agent_kind = ? AND s.agent_session_id = ?",
                                 kind, current)
                          .Scan(&next);
    if (base::Is(err, base::sqlite::ErrNoRows)) return rel;
    if (err) return {rel.Kind, std::string(domain::kRelationStatusUnresolved), ""};
    if (current == parent) {
      auto id = identity::ComposeGlobalSessionID(kind, origin, current);
      if (!id.ok()) return rel;
      auto ref = identity::EncodeSessionRef(id->GlobalSessionID);
      if (!ref.ok()) return rel;
      rel.Status = domain::kRelationStatusResolved;
      rel.ParentSessionRef = *ref;
    }
    current = std::move(next);
  }
}

base::Error loadRuntimeDetails(const base::Context& ctx, queryer& q, std::string_view kind,
                               std::string_view session_id, domain::SessionDetail& out) {
  auto rows = q.Query(ctx,
                      "SELECT runtime_id, runtime_kind, native_identity, runtime_generation, activity, wait_reason, "
                      "observed_at_unix_ms FROM live_runtimes WHERE agent_kind = ? AND agent_session_id = ? AND "
                      "native_identity != 'legacy' AND runtime_generation != 'legacy' ORDER BY runtime_id",
                      kind, session_id);
  if (!rows.ok()) return rows.error();
  while (rows->Next()) {
    domain::RuntimeDetail r;
    int64_t observed = 0;
    if (base::Error e = rows->Scan(&r.Identity.RuntimeID, &r.Identity.Kind, &r.Identity.NativeIdentity,
                                   &r.Identity.Generation, &r.Activity, &r.WaitReason, &observed)) {
      return e;
    }
    r.Identity.Provider = std::string(kind);
    r.ObservedAt = detail::fromUnixMS(observed);
    out.Runtimes.push_back(std::move(r));
  }
  if (base::Error e = rows->Err()) return e;
  return rows->Close();
}

base::Error loadActiveTools(const base::Context& ctx, queryer& q, std::string_view kind, std::string_view session_id,
                            domain::SessionDetail& out) {
  auto rows = q.Query(ctx,
                      "SELECT call_id, name, started_at_unix_ms, correlation_quality FROM live_tools WHERE "
                      "agent_kind = ? AND agent_session_id = ? AND active = 1 ORDER BY call_id",
                      kind, session_id);
  if (!rows.ok()) return rows.error();
  while (rows->Next()) {
    domain::ToolCall t;
    int64_t started = 0;
    if (base::Error e = rows->Scan(&t.CallID, &t.Name, &started, &t.CorrelationQuality)) return e;
    t.StartedAt = detail::fromUnixMS(started);
    out.ActiveTools.push_back(std::move(t));
  }
  if (base::Error e = rows->Err()) return e;
  return rows->Close();
}

}  // namespace detail

base::Result<domain::SessionDetail> Store::getSessionDetail(const base::Context& ctx, base::sqlite::Queryer& q,
                                                            std::string_view global) {
  base::Result<domain::SessionIdentity> id = identity::ParseGlobalSessionID(global);
  if (!id.ok()) return id.error();
  domain::SessionDetail d;
  std::string turn, parent, metadata;
  int64_t turn_at = 0, hierarchy_at = -1, pending_at = -1;
  base::Error err =
      q.QueryRow(ctx,
                 "SELECT s.global_session_id, COALESCE(d.detail_version, 1), COALESCE(d.current_turn_id, ''), "
                 "COALESCE(d.current_turn_at_unix_ms, 0), COALESCE(d.parent_session_id, ''), "
                 "COALESCE(d.hierarchy_at_unix_ms, -1), COALESCE(d.metadata_json, '{}'), "
                 "COALESCE(d.pending_interaction_json, ''), COALESCE(d.pending_interaction_at_unix_ms, -1) "
                 "FROM live_sessions s LEFT JOIN live_session_details d ON d.agent_kind = s.agent_kind AND "
                 "d.agent_session_id = s.agent_session_id WHERE s.global_session_id = ?",
                 global)
          .Scan(&d.GlobalSessionID, &d.DetailVersion, &turn, &turn_at, &parent, &hierarchy_at, &metadata,
                &d.PendingInteractionJSON, &pending_at);
  if (base::Is(err, base::sqlite::ErrNoRows)) return ErrSessionNotFound;
  if (err) return Errorf("read live session detail: %w", err);
  d.Relation = detail::resolveRelation(ctx, q, id->AgentKind, id->AgentSessionID, parent, origin);
  if (!turn.empty()) d.CurrentTurn = domain::TurnCorrelation{turn, detail::fromUnixMS(turn_at)};
  if (metadata != "{}") {
    api::v1::SessionMetadata m;
    if (base::Error e = api::v1::detail::DecodeRecord(metadata, m)) {
      return Errorf("decode live session metadata: %w", e);
    }
    d.Metadata = {FromRecord(m.Model), FromRecord(m.ProviderVersion), FromRecord(m.Repository), FromRecord(m.Branch),
                  FromRecord(m.Worktree)};
  }
  detail::normalizeMetadata(d.Metadata, clock());
  d.HierarchyParentSessionID = parent;
  d.HierarchyObservedAt = FromMSOrZero(hierarchy_at);
  d.PendingInteractionObservedAt = FromMSOrZero(pending_at);
  if (base::Error e = detail::loadRuntimeDetails(ctx, q, id->AgentKind, id->AgentSessionID, d)) return e;
  if (base::Error e = detail::loadActiveTools(ctx, q, id->AgentKind, id->AgentSessionID, d)) return e;
  return d;
}

base::Result<domain::SessionDetail> Store::GetSessionDetail(const base::Context& ctx, std::string_view global) {
  if (!db) return ErrInvalidStorePath;
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin live session detail: %w", tx.error());
  base::Result<domain::SessionDetail> d = getSessionDetail(ctx, **tx, global);
  if (!d.ok()) return d.error();
  if (base::Error e = (*tx)->Commit()) return Errorf("commit live session detail: %w", e);
  return d;
}

base::Result<std::pair<domain::SessionSummary, domain::SessionDetail>> Store::GetSessionDetailSnapshot(
    const base::Context& ctx, std::string_view global) {
  if (!db) return ErrInvalidStorePath;
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin live detail snapshot: %w", tx.error());
  base::sqlite::Row row =
      (*tx)->QueryRow(ctx,
                      "SELECT agent_kind, agent_session_id, global_session_id, title, title_source, cwd_summary, "
                      "first_observed_at_unix_ms, last_activity_at_unix_ms, identity_revision, state_version FROM "
                      "live_sessions WHERE global_session_id = ?",
                      global);
  if (base::Is(row.Err(), base::sqlite::ErrNoRows)) return ErrSessionNotFound;
  base::Result<domain::SessionSummary> summary = detail::scanSummary(row, origin, clock());
  if (!summary.ok()) return summary.error();
  base::Result<domain::SessionDetail> d = getSessionDetail(ctx, **tx, global);
  if (!d.ok()) return d.error();
  if (base::Error e = (*tx)->Commit()) return Errorf("commit live detail snapshot: %w", e);
  return std::pair<domain::SessionSummary, domain::SessionDetail>{std::move(summary).value(), std::move(d).value()};
}

base::Result<std::set<std::string>> Store::EndedToolCalls(const base::Context& ctx, std::string_view global,
                                                          const std::vector<std::string>& call_ids) {
  if (!db) return ErrInvalidStorePath;
  base::Result<domain::SessionIdentity> id = identity::ParseGlobalSessionID(global);
  if (!id.ok()) return id.error();
  std::set<std::string> out;
  if (call_ids.empty()) return out;
  if (call_ids.size() > kEndedToolCallQuery) return base::New("too many tool calls");
  std::string sql =
      "SELECT call_id FROM live_tools WHERE agent_kind = ? AND agent_session_id = ? AND active = 0 AND "
      "correlation_quality = 'exact' AND call_id IN (";
  std::vector<base::sqlite::Arg> args = {id->AgentKind, id->AgentSessionID};
  for (size_t i = 0; i < call_ids.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    args.emplace_back(call_ids[i]);
  }
  sql += ")";
  auto rows = db->QueryArgs(ctx, sql, args);
  if (!rows.ok()) return Errorf("read ended tool calls: %w", rows.error());
  while (rows->Next()) {
    std::string call;
    if (base::Error e = rows->Scan(&call)) return Errorf("scan ended tool call: %w", e);
    out.insert(std::move(call));
  }
  if (base::Error e = rows->Err()) return e;
  if (base::Error e = rows->Close()) return e;
  return out;
}

base::Result<std::pair<uint64_t, uint64_t>> Store::LiveVersions(const base::Context& ctx, std::string_view global) {
  if (!db) return ErrInvalidStorePath;
  uint64_t state = 0, detail_version = 0;
  base::Error err = db->QueryRow(ctx,
                                 "SELECT s.state_version, COALESCE(d.detail_version, 1) FROM live_sessions s LEFT JOIN "
                                 "live_session_details d ON d.agent_kind = s.agent_kind AND d.agent_session_id = "
                                 "s.agent_session_id WHERE s.global_session_id = ?",
                                 global)
                        .Scan(&state, &detail_version);
  if (base::Is(err, base::sqlite::ErrNoRows)) return ErrSessionNotFound;
  if (err) return Errorf("read live versions: %w", err);
  return std::pair<uint64_t, uint64_t>{state, detail_version};
}

}  // namespace dravik2::livestore
