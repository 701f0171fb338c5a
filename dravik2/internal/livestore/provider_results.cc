// Provider results: what one live collection scan saw of an agent kind,
// written in one transaction. A runtime snapshot lists every runtime of the
// kind, so runtime rows it leaves out are gone and the kind's coverage
// becomes complete; a partial result makes the coverage partial; a plain
// result carries observations and detail updates only.
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/format/format.h"
#include "dravik2/internal/livecollect/livecollect.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore {

using base::Errorf;
namespace v1 = api::v1;

namespace {

constexpr size_t kProviderRecordLimit = 2000;
// Evidence of a runtime the snapshot lists counts from the scan's instant;
// the scheduler rescans every 30 s, so it is renewed well before it ends.
constexpr base::Duration kSnapshotCurrentValidity = 90 * base::Second;
constexpr int64_t kCoverageValidityMS = 90000;

// A runtime id holds no NUL, so the last NUL of a key splits it.
std::string ProviderRuntimeKey(std::string_view session_id, std::string_view runtime_id) {
  std::string key;
  key.reserve(session_id.size() + 1 + runtime_id.size());
  key.append(session_id).push_back('\0');
  key.append(runtime_id);
  return key;
}

// A runtime's kind, native identity and generation.
using ProviderRuntimeIdentity = std::tuple<std::string, std::string, std::string>;

std::unordered_set<std::string> ProviderRuntimeKeys(const std::vector<livecollect::RuntimeRef>& runtimes) {
  std::unordered_set<std::string> keys;
  keys.reserve(runtimes.size());
  for (const livecollect::RuntimeRef& r : runtimes) keys.insert(ProviderRuntimeKey(r.AgentSessionID, r.RuntimeID));
  return keys;
}

// Whether every observation and detail update passes and is of `kind`;
// nothing is written before all of them have.
base::Error CheckProviderRecords(const Store& store, const base::Context& ctx,
                                 const std::vector<v1::Observation>& observations,
                                 const std::vector<domain::DetailUpdate>& details, std::string_view kind,
                                 std::string_view observation_error, std::string_view detail_error) {
  for (const v1::Observation& o : observations) {
    if (o.Validate() || o.AgentKind != kind) return base::New(observation_error);
  }
  for (const domain::DetailUpdate& u : details) {
    if (store.validateDetailUpdate(ctx, u) || u.AgentKind != kind) return base::New(detail_error);
  }
  return {};
}

// The kind's coverage row, when there is one.
struct ProviderCoverageRow {
  bool found = false;
  std::string coverage;
  int64_t observed_ms = 0;
};

base::Result<ProviderCoverageRow> ReadProviderCoverage(const base::Context& ctx, base::sqlite::Queryer& q,
                                                       std::string_view kind) {
  ProviderCoverageRow row;
  base::Error e = q.QueryRow(ctx,
                             "SELECT runtime_coverage, observed_at_unix_ms FROM live_provider_coverage "
                             "WHERE agent_kind = ?",
                             kind)
                      .Scan(&row.coverage, &row.observed_ms);
  if (base::Is(e, base::sqlite::ErrNoRows)) return row;
  if (e) return e;
  row.found = true;
  return row;
}

// Observations of a partial or plain result: boundary evidence counted from
// each observation's own instant.
base::Error ApplyProviderBoundaryObservations(Store& store, const base::Context& ctx, base::sqlite::Queryer& q,
                                              detail::insertedSessions& inserted,
                                              const std::vector<v1::Observation>& observations,
                                              const base::Time& at) {
  for (const v1::Observation& o : observations) {
    base::Result<bool> r = store.applyObservationTx(ctx, q, domain::kEvidenceDirectBoundary, kDefaultEvidenceValidity,
                                                    false, &inserted, o, at);
    if (!r.ok()) return r.error();
  }
  return {};
}

bool ProviderInstantUsable(const base::Time& at) {
  return !at.IsZero() && at.zone() == base::Time::Zone::kUTC && !at.Before(base::Time::Unix(0));
}

}  // namespace

ProviderResultApplied Store::ApplyProviderResult(const base::Context& ctx, std::string_view kind,
                                                 const base::Time& at, const livecollect::Result& result) {
  if (result.RuntimeSnapshot) {
    livecollect::RuntimeSnapshot snapshot = *result.RuntimeSnapshot;
    snapshot.CollectedAt = at;
    return {true, applyProviderSnapshot(ctx, result.Observations, result.DetailUpdates, snapshot)};
  }
  if (result.Partial) {
    return {false, applyProviderPartialSnapshot(ctx, result.Observations, result.DetailUpdates, kind, at)};
  }
  return {false, applyProviderObservations(ctx, result.Observations, result.DetailUpdates, kind, at)};
}

base::Error Store::applyProviderSnapshot(const base::Context& ctx, const std::vector<v1::Observation>& observations,
                                         const std::vector<domain::DetailUpdate>& details,
                                         const livecollect::RuntimeSnapshot& snapshot) {
  if (!db) return ErrInvalidStorePath;
  if (snapshot.Validate() || observations.size() > kProviderRecordLimit || details.size() > kProviderRecordLimit) {
    return base::New("invalid provider snapshot");
  }
  const std::string& kind = snapshot.AgentKind;
  if (base::Error e = CheckProviderRecords(*this, ctx, observations, details, kind,
                                           "invalid provider snapshot observation", "invalid provider snapshot detail")) {
    return e;
  }
  const base::Time at = snapshot.CollectedAt.IsZero() ? clock() : snapshot.CollectedAt;
  const int64_t at_ms = at.UnixMilliseconds();

  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin provider snapshot: %w", tx.error());
  base::Result<ProviderCoverageRow> mark = ReadProviderCoverage(ctx, **tx, kind);
  if (!mark.ok()) return Errorf("read provider snapshot watermark: %w", mark.error());
  // Older than what is stored, or the same complete snapshot again.
  if (mark->found && (mark->observed_ms > at_ms ||
                      (mark->observed_ms == at_ms && mark->coverage == domain::kRuntimeCoverageComplete))) {
    return (*tx)->Commit();
  }

  const std::unordered_set<std::string> listed = ProviderRuntimeKeys(*snapshot.Runtimes);
  detail::insertedSessions inserted;
  detail::hierarchyConfirmationBatch batch;
  for (const v1::Observation& o : observations) {
    const bool current =
        !o.RuntimeID.empty() && listed.count(ProviderRuntimeKey(o.AgentSessionID, o.RuntimeID)) > 0;
    base::Result<bool> r =
        current ? applyObservationTx(ctx, **tx, domain::kEvidenceDirectCurrent, kSnapshotCurrentValidity, false,
                                     &inserted, o, at)
                : applyObservationTx(ctx, **tx, domain::kEvidenceDirectBoundary, kDefaultEvidenceValidity, false,
                                     &inserted, o, at);
    if (!r.ok()) return r.error();
  }
  if (providerBeforeDetails) {
    if (base::Error e = providerBeforeDetails(**tx)) return e;
  }
  if (base::Error e = applyProviderDetailsTx(ctx, **tx, batch, &inserted, details)) return e;
  if (snapshotBeforeReconcile) {
    if (base::Error e = snapshotBeforeReconcile(**tx)) return e;
  }
  base::Result<bool> reconciled = reconcileRuntimeSnapshotTx(ctx, **tx, kind, *snapshot.Runtimes, at);
  if (!reconciled.ok()) return reconciled.error();
  if (base::Error e = detail::enforceCapacity(ctx, **tx, clock().UnixMilliseconds(), inserted, &batch)) return e;
  if (base::Error e = commitDetailTx(ctx, **tx, batch)) return Errorf("commit provider snapshot: %w", e);
  return {};
}

base::Result<bool> Store::reconcileRuntimeSnapshotTx(const base::Context& ctx, base::sqlite::Queryer& q,
                                                     std::string_view kind,
                                                     const std::vector<livecollect::RuntimeRef>& runtimes,
                                                     const base::Time& collected) {
  const std::unordered_set<std::string> listed = ProviderRuntimeKeys(runtimes);
  const base::Time at = collected.IsZero() ? clock() : collected;
  const int64_t at_ms = at.UnixMilliseconds();

  base::Result<ProviderCoverageRow> before = ReadProviderCoverage(ctx, q, kind);
  if (!before.ok()) return Errorf("read runtime coverage: %w", before.error());
  if (before->found && before->observed_ms > at_ms) return false;
  const bool was_incomplete = !before->found || before->coverage != domain::kRuntimeCoverageComplete;

  auto written = q.Exec(ctx,
                        "INSERT INTO live_provider_coverage (agent_kind, runtime_coverage, observed_at_unix_ms, "
                        "expires_at_unix_ms) VALUES (?, 'complete', ?, ?) ON CONFLICT(agent_kind) DO UPDATE SET "
                        "runtime_coverage = excluded.runtime_coverage, observed_at_unix_ms = "
                        "excluded.observed_at_unix_ms, expires_at_unix_ms = excluded.expires_at_unix_ms WHERE "
                        "excluded.observed_at_unix_ms >= live_provider_coverage.observed_at_unix_ms",
                        kind, at_ms, at_ms + kCoverageValidityMS);
  if (!written.ok()) return Errorf("write runtime coverage: %w", written.error());

  // One pass over the kind's runtime rows: the stale ones, and the stored
  // identity of the listed ones, so that only identities that differ are
  // written (a scan mostly repeats the one before).
  std::vector<std::pair<std::string, std::string>> stale;
  std::unordered_map<std::string, ProviderRuntimeIdentity> stored_identity;
  {
    auto rows = q.Query(ctx,
                        "SELECT agent_session_id, runtime_id, runtime_kind, native_identity, runtime_generation "
                        "FROM live_runtimes WHERE agent_kind = ?",
                        kind);
    if (!rows.ok()) return Errorf("list live runtimes: %w", rows.error());
    while (rows->Next()) {
      std::string session_id, runtime_id;
      ProviderRuntimeIdentity identity;
      if (base::Error e = rows->Scan(&session_id, &runtime_id, &std::get<0>(identity), &std::get<1>(identity),
                                     &std::get<2>(identity))) {
        (void)rows->Close();
        return Errorf("scan live runtime: %w", e);
      }
      std::string key = ProviderRuntimeKey(session_id, runtime_id);
      if (listed.count(key) == 0) {
        stale.emplace_back(std::move(session_id), std::move(runtime_id));
      } else {
        stored_identity.emplace(std::move(key), std::move(identity));
      }
    }
    if (base::Error e = rows->Err()) {
      (void)rows->Close();
      return Errorf("iterate live runtimes: %w", e);
    }
    if (base::Error e = rows->Close()) return Errorf("close live runtimes: %w", e);
  }

  // A listed runtime without a row stays without one: a snapshot never makes
  // runtimes.
  for (const livecollect::RuntimeRef& r : runtimes) {
    auto it = stored_identity.find(ProviderRuntimeKey(r.AgentSessionID, r.RuntimeID));
    if (it == stored_identity.end()) continue;
    ProviderRuntimeIdentity identity(r.RuntimeKind.empty() ? std::string("worker") : r.RuntimeKind,
                                     r.NativeIdentity.empty() ? std::string("legacy") : r.NativeIdentity,
                                     r.Generation.empty() ? std::string("legacy") : r.Generation);
    if (it->second == identity) continue;
    auto updated = q.Exec(ctx,
                          "UPDATE live_runtimes SET runtime_kind = ?, native_identity = ?, runtime_generation = ? "
                          "WHERE agent_kind = ? AND agent_session_id = ? AND runtime_id = ?",
                          std::get<0>(identity), std::get<1>(identity), std::get<2>(identity), kind,
                          r.AgentSessionID, r.RuntimeID);
    if (!updated.ok()) return Errorf("update live runtime identity: %w", updated.error());
  }
  if (stale.empty() && !was_incomplete) return false;

  std::unordered_set<std::string> lost;
  for (const auto& [session_id, runtime_id] : stale) {
    auto deleted = q.Exec(ctx,
                          "DELETE FROM live_runtimes WHERE agent_kind = ? AND agent_session_id = ? AND runtime_id = ?",
                          kind, session_id, runtime_id);
    if (!deleted.ok()) return Errorf("delete stale live runtime: %w", deleted.error());
    lost.insert(session_id);
  }
  if (was_incomplete) {
    auto r = q.Exec(ctx, "UPDATE live_sessions SET state_version = state_version + 1 WHERE agent_kind = ?", kind);
    if (!r.ok()) return Errorf("advance runtime coverage state: %w", r.error());
  } else {
    for (const std::string& session_id : lost) {
      auto r = q.Exec(ctx,
                      "UPDATE live_sessions SET state_version = state_version + 1 WHERE agent_kind = ? AND "
                      "agent_session_id = ?",
                      kind, session_id);
      if (!r.ok()) return Errorf("advance reconciled live state: %w", r.error());
    }
  }
  if (base::Error e = detail::bumpCatalog(ctx, q)) return e;
  return true;
}

base::Error Store::applyProviderPartialSnapshot(const base::Context& ctx,
                                                const std::vector<v1::Observation>& observations,
                                                const std::vector<domain::DetailUpdate>& details,
                                                std::string_view kind, const base::Time& at) {
  if (!db || observations.size() > kProviderRecordLimit || details.size() > kProviderRecordLimit ||
      !ProviderInstantUsable(at) || at.Nanosecond() % 1000000 != 0) {
    return base::New("invalid partial provider snapshot");
  }
  if (!domain::IsValidAgentKind(kind)) return domain::ErrInvalidAgentKind;
  if (base::Error e = CheckProviderRecords(*this, ctx, observations, details, kind,
                                           "invalid partial provider snapshot observation",
                                           "invalid partial provider snapshot detail")) {
    return e;
  }

  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin partial provider snapshot: %w", tx.error());
  base::Result<ProviderCoverageRow> mark = ReadProviderCoverage(ctx, **tx, kind);
  if (!mark.ok()) return Errorf("read partial provider watermark: %w", mark.error());
  if (mark->found && mark->observed_ms >= at.UnixMilliseconds()) return (*tx)->Commit();

  detail::insertedSessions inserted;
  detail::hierarchyConfirmationBatch batch;
  if (base::Error e = ApplyProviderBoundaryObservations(*this, ctx, **tx, inserted, observations, at)) return e;
  if (base::Error e = applyProviderDetailsTx(ctx, **tx, batch, &inserted, details)) return e;
  if (partialBeforeCoverage) {
    if (base::Error e = partialBeforeCoverage(**tx)) return e;
  }
  if (base::Error e = detail::setRuntimeCoveragePartialTx(ctx, **tx, kind, at, mark->found, mark->coverage)) {
    return e;
  }
  if (base::Error e = detail::enforceCapacity(ctx, **tx, clock().UnixMilliseconds(), inserted, &batch)) return e;
  if (base::Error e = commitDetailTx(ctx, **tx, batch)) return Errorf("commit partial provider snapshot: %w", e);
  return {};
}

base::Error Store::applyProviderObservations(const base::Context& ctx,
                                             const std::vector<v1::Observation>& observations,
                                             const std::vector<domain::DetailUpdate>& details, std::string_view kind,
                                             const base::Time& at) {
  if (!db || observations.size() > kProviderRecordLimit || details.size() > kProviderRecordLimit ||
      !ProviderInstantUsable(at)) {
    return base::New("invalid provider result");
  }
  if (!domain::IsValidAgentKind(kind)) return domain::ErrInvalidAgentKind;
  if (base::Error e = CheckProviderRecords(*this, ctx, observations, details, kind,
                                           "invalid provider result observation", "invalid provider result detail")) {
    return e;
  }

  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin provider result: %w", tx.error());
  detail::insertedSessions inserted;
  detail::hierarchyConfirmationBatch batch;
  if (base::Error e = ApplyProviderBoundaryObservations(*this, ctx, **tx, inserted, observations, at)) return e;
  if (providerBeforeDetails) {
    if (base::Error e = providerBeforeDetails(**tx)) return e;
  }
  if (base::Error e = applyProviderDetailsTx(ctx, **tx, batch, &inserted, details)) return e;
  if (base::Error e = detail::enforceCapacity(ctx, **tx, clock().UnixMilliseconds(), inserted, &batch)) return e;
  if (base::Error e = commitDetailTx(ctx, **tx, batch)) return Errorf("commit provider result: %w", e);
  return {};
}

base::Error Store::applyProviderDetailsTx(const base::Context& ctx, base::sqlite::Queryer& q,
                                          detail::hierarchyConfirmationBatch& batch,
                                          detail::insertedSessions* inserted,
                                          const std::vector<domain::DetailUpdate>& details) {
  // Nothing in the run deletes receipts, so one trim at its end leaves the
  // rows that trimming after each receipt would have left.
  detail::deferredReceiptTrim trim;
  for (const domain::DetailUpdate& u : details) {
    if (base::Error e = applyProviderDetailTx(ctx, q, batch, inserted, u, &trim)) return e;
  }
  return detail::finishReceiptTrimTx(ctx, q, trim);
}

base::Error Store::applyProviderDetailTx(const base::Context& ctx, base::sqlite::Queryer& q,
                                         detail::hierarchyConfirmationBatch& batch,
                                         detail::insertedSessions* inserted, const domain::DetailUpdate& update,
                                         detail::deferredReceiptTrim* trim) {
  base::Error e = applyDetailUpdateTx(ctx, q, batch, inserted, update, trim);
  if (!base::Is(e, ErrSessionNotFound)) return e;
  // A content-gated kind drops sessions without content, so a scan may
  // still describe one; the other kinds never lose a session that way.
  std::optional<provider::Descriptor> d = detail::lookupDescriptor(update.AgentKind);
  if (d && d->EmptySessionPolicy == v1::kEmptySessionPolicyContentGate) return {};
  return e;
}

}  // namespace dravik2::livestore
