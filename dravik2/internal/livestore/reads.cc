// The read side of the live store: catalog pages, one session's summary and
// state, and top-level visibility. Reads never count catalog changes.
#include <set>

#include "base/format/format.h"
#include "dravik2/internal/identity/identity.h"
#include "dravik2/internal/livestore/store.h"
#include "dravik2/internal/providerregistry/registry.h"

namespace dravik2::livestore {

using base::Errorf;

namespace {


constexpr const char* kSummaryColumns =
    "s.agent_kind, s.agent_session_id, s.global_session_id, s.title, s.title_source, s.cwd_summary, "
    "s.first_observed_at_unix_ms, s.last_activity_at_unix_ms, s.identity_revision, s.state_version";

bool NeedsHierarchyEvidence(std::string_view kind) {
  return providerregistry::Hook(kind).TopLevelNeedsHierarchyEvidence;
}

}  // namespace

namespace detail {

// Leaked on purpose: read by any thread until exit.
const std::string& livePageSQL() {
  static const std::string& sql = *new std::string(
      std::string("SELECT ") + kSummaryColumns +
      " FROM live_sessions AS s\n"
      "WHERE (? = '' OR s.agent_kind = ?)\n"
      "AND s.agent_kind IN (" +
      catalogKindsSQL() +
      ")\n"
      "AND (s.agent_kind NOT IN (" +
      catalogHidesChildrenKindsSQL() +
      ") OR NOT EXISTS (SELECT 1 FROM live_session_details AS d\n"
      "  WHERE d.agent_kind = s.agent_kind AND d.agent_session_id = s.agent_session_id\n"
      "  AND (d.parent_session_id != '' OR d.catalog_visible = 0)))\n"
      "AND NOT EXISTS (SELECT 1 FROM live_content_pending AS p\n"
      "  WHERE p.agent_kind = s.agent_kind AND p.agent_session_id = s.agent_session_id)\n"
      "AND (? = '' OR s.last_activity_at_unix_ms < ? OR (s.last_activity_at_unix_ms = ? AND s.global_session_id > ?))\n"
      "ORDER BY s.last_activity_at_unix_ms DESC, s.global_session_id ASC LIMIT ?");
  return sql;
}

base::Result<domain::SessionSummary> scanSummary(base::sqlite::RowScanner& row, std::string_view origin,
                                                 const base::Time& now) {
  std::string kind, session_id, global;
  int64_t first = 0, last = 0;
  domain::SessionSummary s;
  if (base::Error e = row.Scan(&kind, &session_id, &global, &s.Title, &s.TitleSource, &s.CwdSummary, &first, &last,
                               &s.IdentityRevision, &s.StateVersion)) {
    return e;
  }
  base::Result<domain::SessionIdentity> id = identity::ParseGlobalSessionID(global);
  if (!id.ok() || id->AgentKind != kind || id->AgentSessionID != session_id ||
      (!origin.empty() && id->OriginServerID != origin)) {
    return base::New("corrupt live session row");
  }
  s.Identity = std::move(id).value();
  s.FirstObservedAt = detail::fromUnixMS(first);
  s.LastActivityAt = detail::fromUnixMS(last);
  s.MessageProjectionVersion = "none";
  s.StateFreshness = FreshnessOf(s.LastActivityAt, now);
  return s;
}

base::Result<std::string> terminalStatusTx(const base::Context& ctx, queryer& q, std::string_view kind,
                                           std::string_view session_id) {
  int64_t tables = 0;
  if (base::Error e = q.QueryRow(ctx,
                                 "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = "
                                 "'live_turn_failures'")
                          .Scan(&tables)) {
    return Errorf("inspect live turn failure schema: %w", e);
  }
  if (tables == 0) return std::string();
  int64_t failed = 0;
  if (base::Error e = q.QueryRow(ctx,
                                 "SELECT count(*) FROM live_turn_failures WHERE agent_kind = ? AND agent_session_id = ?",
                                 kind, session_id)
                          .Scan(&failed)) {
    return Errorf("read live turn failure: %w", e);
  }
  return failed > 0 ? std::string(domain::kTerminalStatusFailed) : std::string();
}

bool hierarchyManagedKind(std::string_view kind) { return providerTrait(kind, &api::v1::Traits::HierarchyManaged); }
bool catalogHidesChildrenKind(std::string_view kind) {
  return providerTrait(kind, &api::v1::Traits::CatalogHidesChildren);
}
bool livePendingProjectionKind(std::string_view kind) {
  return providerTrait(kind, &api::v1::Traits::LivePendingProjection);
}

}  // namespace detail

base::Result<domain::SessionPage> Store::ListSessions(const base::Context& ctx, const domain::SessionFilter& filter,
                                                      const domain::PageRequest& page) {
  if (!db || page.Limit < 1 || page.Limit > 500 ||
      (!filter.AgentKind.empty() && !domain::IsValidAgentKind(filter.AgentKind))) {
    return base::New("invalid session list request");
  }
  base::Result<CatalogCursor> cursor = DecodeCatalogCursor(page.Cursor);
  if (!cursor.ok()) return cursor.error();
  // A cursor only continues the listing it came from.
  if (!page.Cursor.empty() && cursor->AgentKind != filter.AgentKind) return ErrInvalidCatalogCursor;

  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin live list: %w", tx.error());
  domain::SessionPage out;
  if (base::Error e = (*tx)->QueryRow(ctx, "SELECT catalog_change_seq FROM live_meta WHERE singleton = 1")
                          .Scan(&out.CatalogChangeSequence)) {
    return Errorf("read live catalog snapshot: %w", e);
  }
  auto rows = (*tx)->Query(ctx, detail::livePageSQL(), filter.AgentKind, filter.AgentKind, cursor->LastGlobalSessionID,
                           cursor->LastActivityUnixMS, cursor->LastActivityUnixMS, cursor->LastGlobalSessionID,
                           page.Limit + 1);
  if (!rows.ok()) return Errorf("list live sessions: %w", rows.error());
  const base::Time now = clock();
  while (rows->Next()) {
    base::Result<domain::SessionSummary> s = detail::scanSummary(*rows, origin, now);
    if (!s.ok()) return s.error();  // the rows close with the cursor, the transaction rolls back
    out.Sessions.push_back(std::move(s).value());
  }
  if (base::Error e = rows->Err()) return Errorf("iterate live sessions: %w", e);
  if (base::Error e = rows->Close()) return Errorf("close live session rows: %w", e);
  if (base::Error e = (*tx)->Commit()) return Errorf("commit live list: %w", e);
  if (out.Sessions.size() > static_cast<size_t>(page.Limit)) {
    out.Sessions.resize(page.Limit);
    const domain::SessionSummary& last = out.Sessions.back();
    base::Result<std::string> next = EncodeCatalogCursor(filter.AgentKind, last.LastActivityAt.UnixMilliseconds(),
                                                         last.Identity.GlobalSessionID);
    if (!next.ok()) return next.error();
    out.NextCursor = std::move(next).value();
  }
  return out;
}

base::Result<domain::SessionSummary> Store::GetSession(const base::Context& ctx, std::string_view global) {
  if (!db) return ErrInvalidStorePath;
  base::Result<domain::SessionIdentity> id = identity::ParseGlobalSessionID(global);
  if (!id.ok()) return id.error();
  base::sqlite::Row row = db->QueryRow(
      ctx, std::string("SELECT ") + kSummaryColumns + " FROM live_sessions AS s WHERE s.global_session_id = ?", global);
  if (base::Is(row.Err(), base::sqlite::ErrNoRows)) return ErrSessionNotFound;
  return detail::scanSummary(row, origin, clock());
}

base::Result<bool> Store::IsCatalogVisibleTopLevel(const base::Context& ctx, std::string_view global) {
  if (!db || !identity::ParseGlobalSessionID(global).ok()) return base::New("invalid live session identity");
  base::Result<std::map<std::string, bool>> batch = CatalogVisibleTopLevelBatch(ctx, {std::string(global)});
  if (!batch.ok()) return batch.error();
  return batch->begin()->second;
}

base::Result<std::map<std::string, bool>> Store::CatalogVisibleTopLevelBatch(const base::Context& ctx,
                                                                             const std::vector<std::string>& globals) {
  if (!db || globals.empty() || globals.size() > 5000) return base::New("invalid live session identities");
  std::map<std::string, bool> out;
  for (const std::string& g : globals) {
    if (!identity::ParseGlobalSessionID(g).ok()) return base::New("invalid live session identity");
    out.emplace(g, false);
  }
  std::string sql =
      "SELECT s.global_session_id, s.agent_kind, COALESCE(d.catalog_visible, 1), COALESCE(d.parent_session_id, ''), "
      "COALESCE(d.hierarchy_at_unix_ms, -1) FROM live_sessions AS s LEFT JOIN live_session_details AS d ON "
      "d.agent_kind = s.agent_kind AND d.agent_session_id = s.agent_session_id WHERE s.global_session_id IN (";
  std::vector<base::sqlite::Arg> args;
  args.reserve(out.size());
  for (const auto& [g, visible] : out) {
    sql += args.empty() ? "?" : ", ?";
    args.emplace_back(g);
  }
  sql += ")";
  auto rows = db->QueryArgs(ctx, sql, args);
  if (!rows.ok()) return rows.error();
  while (rows->Next()) {
    std::string global, kind, parent;
    int64_t visible = 0, hierarchy_at = 0;
    if (base::Error e = rows->Scan(&global, &kind, &visible, &parent, &hierarchy_at)) return e;
    out[global] = visible == 1 && parent.empty() && (!NeedsHierarchyEvidence(kind) || hierarchy_at >= 0);
  }
  if (base::Error e = rows->Err()) return e;
  if (base::Error e = rows->Close()) return e;
  return out;
}

base::Result<domain::SessionState> Store::GetSessionState(const base::Context& ctx, std::string_view global) {
  if (!db) return ErrInvalidStorePath;
  base::Result<domain::SessionIdentity> id = identity::ParseGlobalSessionID(global);
  if (!id.ok()) return id.error();
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin live session state: %w", tx.error());

  domain::SessionState st;
  st.GlobalSessionID = std::string(global);
  bool working = false, needs_user = false, idle = false;
  std::string wait, evidence_class;
  std::optional<int64_t> ended;
  base::Error err = (*tx)->QueryRow(ctx,
                                    "SELECT state_version, working, needs_user, idle, wait_reason, evidence_class, "
                                    "ended_at_unix_ms FROM live_sessions WHERE global_session_id = ?",
                                    global)
                        .Scan(&st.StateVersion, &working, &needs_user, &idle, &wait, &evidence_class, &ended);
  if (base::Is(err, base::sqlite::ErrNoRows)) return ErrSessionNotFound;
  if (err) return Errorf("read live session state: %w", err);
  std::set<std::string> reasons;
  if (!wait.empty()) reasons.insert(wait);

  auto rows = (*tx)->Query(ctx,
                           "SELECT runtime_id, activity, wait_reason, evidence_class FROM live_runtimes WHERE "
                           "agent_kind = ? AND agent_session_id = ? ORDER BY runtime_id ASC",
                           id->AgentKind, id->AgentSessionID);
  if (!rows.ok()) return Errorf("read live runtime states: %w", rows.error());
  std::string runtime_class(domain::kEvidenceUnknown);
  while (rows->Next()) {
    std::string runtime, activity, runtime_wait, cls;
    if (base::Error e = rows->Scan(&runtime, &activity, &runtime_wait, &cls)) {
      return Errorf("scan live runtime state: %w", e);
    }
    if (runtime_class == domain::kEvidenceUnknown || cls == domain::kEvidenceDirectBoundary) runtime_class = cls;
    if (activity == domain::kActivityWorking) {
      st.WorkingRuntimeIDs.push_back(runtime);
    } else if (activity == domain::kActivityWaiting) {
      st.WaitingRuntimeIDs.push_back(runtime);
      if (!runtime_wait.empty()) reasons.insert(runtime_wait);
    } else if (activity == domain::kActivityIdle) {
      st.IdleRuntimeIDs.push_back(runtime);
    } else {
      return base::New("corrupt live runtime activity");
    }
  }
  if (base::Error e = rows->Err()) return Errorf("iterate live runtime states: %w", e);
  if (base::Error e = rows->Close()) return Errorf("close live runtime states: %w", e);
  const bool has_runtime =
      !st.WorkingRuntimeIDs.empty() || !st.WaitingRuntimeIDs.empty() || !st.IdleRuntimeIDs.empty();

  err = (*tx)->QueryRow(ctx, "SELECT runtime_coverage FROM live_provider_coverage WHERE agent_kind = ?", id->AgentKind)
            .Scan(&st.RuntimeCoverage);
  if (base::Is(err, base::sqlite::ErrNoRows)) {
    st.RuntimeCoverage = has_runtime ? domain::kRuntimeCoveragePartial : domain::kRuntimeCoverageUnknown;
  } else if (err) {
    return Errorf("read live runtime coverage: %w", err);
  }
  base::Result<std::string> status = detail::terminalStatusTx(ctx, **tx, id->AgentKind, id->AgentSessionID);
  if (!status.ok()) return status.error();
  st.TerminalStatus = *status;
  if (st.TerminalStatus.empty() && ended) st.TerminalStatus = domain::kTerminalStatusCompleted;
  if (base::Error e = (*tx)->Commit()) return Errorf("commit live session state: %w", e);

  st.Working = working || (!st.WorkingRuntimeIDs.empty() && !idle);
  st.NeedsUser = needs_user || !st.WaitingRuntimeIDs.empty();
  st.Idle = !st.Working && (idle || !st.IdleRuntimeIDs.empty());
  st.Unattributed = working || needs_user || idle;
  if (st.Unattributed) {
    st.EvidenceClass = evidence_class;
  } else if (has_runtime) {
    st.EvidenceClass = runtime_class;
  } else {
    st.EvidenceClass = st.RuntimeCoverage == domain::kRuntimeCoverageComplete ? domain::kEvidenceDirectCurrent
                                                                              : domain::kEvidenceUnknown;
  }
  st.Freshness = st.EvidenceClass == domain::kEvidenceUnknown ? domain::kFreshnessUnknown : domain::kFreshnessFresh;
  st.WaitReasons.assign(reasons.begin(), reasons.end());
  return st;
}

}  // namespace dravik2::livestore
