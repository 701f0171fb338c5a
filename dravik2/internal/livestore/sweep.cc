// Evidence that runs out: the sweep that turns expired session flags,
// runtimes and runtime coverage into "unknown"; the partial coverage of a
// partial snapshot; and the collection status of every live source.
#include <algorithm>
#include <set>

#include "base/format/format.h"
#include "dravik2/internal/livecollect/livecollect.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore {

using base::Errorf;
using livecollect::ValidSourceName;

namespace {

constexpr size_t kMaxCollectionSources = 16;

}  // namespace

namespace detail {

base::Error setRuntimeCoveragePartialTx(const base::Context& ctx, queryer& q, std::string_view kind,
                                        const base::Time& at, bool existed, std::string_view previous) {
  const int64_t at_ms = at.UnixMilliseconds();
  auto r = q.Exec(ctx,
                  "INSERT INTO live_provider_coverage(agent_kind, runtime_coverage, observed_at_unix_ms, "
                  "expires_at_unix_ms) VALUES (?, 'partial', ?, ?) ON CONFLICT(agent_kind) DO UPDATE SET "
                  "runtime_coverage = 'partial', observed_at_unix_ms = excluded.observed_at_unix_ms, "
                  "expires_at_unix_ms = excluded.expires_at_unix_ms WHERE excluded.observed_at_unix_ms > "
                  "live_provider_coverage.observed_at_unix_ms",
                  kind, at_ms, at_ms + 90000);
  if (!r.ok()) return r.error();
  if (existed && previous == domain::kRuntimeCoveragePartial) return {};
  auto v = q.Exec(ctx, "UPDATE live_sessions SET state_version = state_version + 1 WHERE agent_kind = ?", kind);
  if (!v.ok()) return v.error();
  return bumpCatalog(ctx, q);
}

}  // namespace detail

base::Error Store::SweepExpired(const base::Context& ctx) {
  if (!db) return ErrInvalidStorePath;
  return sweepExpired(ctx, clock());
}

base::Error Store::sweepExpired(const base::Context& ctx, const base::Time& at) {
  if (!db) return ErrInvalidStorePath;
  const int64_t t = at.UnixMilliseconds();
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin live evidence sweep: %w", tx.error());
  auto rows = (*tx)->Query(
      ctx,
      "SELECT global_session_id FROM live_sessions WHERE evidence_expires_at_unix_ms <= ?1 AND (working = 1 OR "
      "needs_user = 1)\n"
      "UNION SELECT s.global_session_id FROM live_sessions s JOIN live_runtimes r ON r.agent_kind = s.agent_kind AND "
      "r.agent_session_id = s.agent_session_id WHERE r.evidence_expires_at_unix_ms <= ?1\n"
      "UNION SELECT s.global_session_id FROM live_sessions s JOIN live_provider_coverage c ON c.agent_kind = "
      "s.agent_kind WHERE c.expires_at_unix_ms <= ?1 AND c.runtime_coverage != 'unknown'",
      t);
  if (!rows.ok()) return Errorf("list expired live evidence: %w", rows.error());
  std::set<std::string> changed;
  while (rows->Next()) {
    std::string id;
    if (base::Error e = rows->Scan(&id)) return Errorf("scan expired live evidence: %w", e);
    changed.insert(std::move(id));
  }
  if (base::Error e = rows->Err()) return Errorf("iterate expired live evidence: %w", e);
  if (base::Error e = rows->Close()) return Errorf("close expired live evidence: %w", e);

  auto cleared = (*tx)->Exec(ctx,
                             "UPDATE live_sessions SET working = 0, needs_user = 0, wait_reason = '', wait_tool_name "
                             "= '', evidence_class = 'unknown' WHERE evidence_expires_at_unix_ms <= ? AND (working = 1 "
                             "OR needs_user = 1)",
                             t);
  if (!cleared.ok()) return Errorf("clear expired aggregate evidence: %w", cleared.error());
  auto runtimes = (*tx)->Exec(ctx, "DELETE FROM live_runtimes WHERE evidence_expires_at_unix_ms <= ?", t);
  if (!runtimes.ok()) return Errorf("clear expired runtime evidence: %w", runtimes.error());
  auto coverage = (*tx)->Exec(ctx,
                              "UPDATE live_provider_coverage SET runtime_coverage = 'unknown' WHERE "
                              "expires_at_unix_ms <= ? AND runtime_coverage != 'unknown'",
                              t);
  if (!coverage.ok()) return Errorf("expire runtime coverage: %w", coverage.error());
  for (const std::string& id : changed) {
    auto r = (*tx)->Exec(ctx, "UPDATE live_sessions SET state_version = state_version + 1 WHERE global_session_id = ?",
                         id);
    if (!r.ok()) return Errorf("advance expired live state: %w", r.error());
  }
  if (!changed.empty()) {
    if (base::Error e = detail::bumpCatalog(ctx, **tx)) return e;
  }
  if (base::Error e = (*tx)->Commit()) return Errorf("commit live evidence sweep: %w", e);
  return {};
}

base::Error Store::InitializeCollectionSources(const base::Context& ctx, const std::vector<std::string>& sources) {
  if (!db) return ErrInvalidStorePath;
  if (sources.size() > kMaxCollectionSources) return base::New("too many collection sources");
  for (size_t i = 0; i < sources.size(); ++i) {
    if (!ValidSourceName(sources[i])) return base::New("invalid collection source");
    if (std::find(sources.begin(), sources.begin() + static_cast<std::ptrdiff_t>(i), sources[i]) !=
        sources.begin() + static_cast<std::ptrdiff_t>(i)) {
      return base::New("duplicate collection source");
    }
  }
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return tx.error();
  for (const std::string& source : sources) {
    auto r = (*tx)->Exec(ctx,
                         "INSERT INTO live_collection_status(source, result) VALUES (?, 'never_run') "
                         "ON CONFLICT(source) DO NOTHING",
                         source);
    if (!r.ok()) return Errorf("initialize collection source: %w", r.error());
  }
  auto rows = (*tx)->Query(ctx, "SELECT source FROM live_collection_status");
  if (!rows.ok()) return Errorf("list collection sources: %w", rows.error());
  std::vector<std::string> retired;
  while (rows->Next()) {
    std::string source;
    if (base::Error e = rows->Scan(&source)) return e;
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) retired.push_back(std::move(source));
  }
  if (base::Error e = rows->Err()) return Errorf("iterate collection sources: %w", e);
  if (base::Error e = rows->Close()) return e;
  for (const std::string& source : retired) {
    auto r = (*tx)->Exec(ctx, "DELETE FROM live_collection_status WHERE source = ?", source);
    if (!r.ok()) return Errorf("delete retired collection source: %w", r.error());
  }
  return (*tx)->Commit();
}

base::Error Store::RecordCollectionStatus(const base::Context& ctx, std::string_view source, const base::Time& at,
                                          std::string_view result) {
  if (!db || !ValidSourceName(source) || at.IsZero() || at.UnixMilliseconds() < 0 ||
      (result != domain::kCollectionComplete && result != domain::kCollectionPartial &&
       result != domain::kCollectionFailed)) {
    return base::New("invalid collection status");
  }
  const int64_t attempt = at.UnixMilliseconds();
  std::optional<int64_t> success;
  if (result != domain::kCollectionFailed) success = attempt;
  auto r = db->Exec(ctx,
                    "INSERT INTO live_collection_status(source, last_attempt_at_unix_ms, last_success_at_unix_ms, "
                    "result) VALUES (?, ?, ?, ?) ON CONFLICT(source) DO UPDATE SET last_attempt_at_unix_ms = "
                    "excluded.last_attempt_at_unix_ms, last_success_at_unix_ms = "
                    "COALESCE(excluded.last_success_at_unix_ms, live_collection_status.last_success_at_unix_ms), "
                    "result = excluded.result WHERE live_collection_status.last_attempt_at_unix_ms IS NULL OR "
                    "live_collection_status.last_attempt_at_unix_ms < excluded.last_attempt_at_unix_ms",
                    source, attempt, success, result);
  if (!r.ok()) return Errorf("record collection status: %w", r.error());
  return {};
}

base::Result<std::vector<domain::CollectionSourceStatus>> Store::GetCollectionStatus(const base::Context& ctx) {
  if (!db) return ErrInvalidStorePath;
  auto rows = db->Query(ctx,
                        "SELECT source, last_attempt_at_unix_ms, last_success_at_unix_ms, result FROM "
                        "live_collection_status ORDER BY source ASC");
  if (!rows.ok()) return Errorf("read collection status: %w", rows.error());
  std::vector<domain::CollectionSourceStatus> out;
  while (rows->Next()) {
    domain::CollectionSourceStatus s;
    std::optional<int64_t> attempt, success;
    if (base::Error e = rows->Scan(&s.Source, &attempt, &success, &s.Result)) {
      return Errorf("read collection status: %w", e);
    }
    if (attempt) s.LastAttemptAt = base::Time::UnixMilli(*attempt).UTC();
    if (success) s.LastSuccessAt = base::Time::UnixMilli(*success).UTC();
    out.push_back(std::move(s));
  }
  if (base::Error e = rows->Err()) return Errorf("read collection status: %w", e);
  if (base::Error e = rows->Close()) return Errorf("read collection status: %w", e);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Source < b.Source; });
  return out;
}

}  // namespace dravik2::livestore
