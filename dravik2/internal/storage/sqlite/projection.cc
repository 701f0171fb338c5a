#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "base/crypto/crypto.h"
#include "base/format/format.h"
#include "base/json/json.h"
#include "dravik2/internal/identity/identity.h"
#include "dravik2/internal/storage/sqlite/store.h"

namespace dravik2::storage::sqlite {

using base::Errorf;
using base::sqlite::Blob;
using projector::Fact;
using projector::Manifest;
using projector::RawObservation;

namespace {

// A payload may nest 10,000 deep inside the envelope object.
constexpr size_t kEnvelopeMaxDepth = 10001;

int ClassRank(std::string_view c) {
  if (c == domain::kEvidenceDirectCurrent) return 3;
  if (c == domain::kEvidenceDirectBoundary) return 2;
  if (c == domain::kEvidenceDerived) return 1;
  return 0;
}

std::string WaitReasonsJSON(const std::vector<std::string>& reasons) {
  base::json::Writer w;
  w.Strings(reasons);
  return *std::move(w).Finish();
}

// Stored wait reasons: a JSON array of strings, null counting as empty.
base::Result<std::vector<std::string>> DecodeWaitReasons(std::string_view bytes) {
  base::Result<base::json::Value> v = base::json::Parse(bytes);
  if (!v.ok()) return ErrSchemaCorrupt;
  std::vector<std::string> out;
  if (v->IsNull()) return out;
  if (!v->IsArray()) return ErrSchemaCorrupt;
  for (const base::json::Value& item : v->Items()) {
    if (!item.IsString()) return ErrSchemaCorrupt;
    out.push_back(item.AsString());
  }
  return out;
}

// The state that the counted evidence of a session derives.
struct DerivedState {
  bool working = false, needs_user = false, idle = false, sleeping = false, unattributed = false;
  std::string wait_reasons_json;
  std::string freshness, evidence_class, runtime_coverage;

  bool operator==(const DerivedState&) const = default;
};

// The seven fields of a catalog version.
struct CatalogFields {
  std::string title, cwd_summary;
  int64_t last_activity = 0, identity_revision = 0, state_version = 0;
  std::string freshness, message_projection_version;

  bool operator==(const CatalogFields&) const = default;
};

base::Error ScanCatalogFields(rowScanner& row, CatalogFields* f) {
  return row.Scan(&f->title, &f->cwd_summary, &f->last_activity, &f->identity_revision, &f->state_version,
                  &f->freshness, &f->message_projection_version);
}

base::Error ManifestConflict() { return ErrProjectionManifestConflict; }

}  // namespace

namespace detail {

base::json::ObjectReader::Options strictReaderOptions() {
  base::json::ObjectReader::Options o;
  o.disallow_unknown = true;
  o.fold_case = false;
  return o;
}

base::Error strictJSON(std::string_view bytes,
                       const std::function<base::Error(const base::json::Value&, std::string_view source)>& decode,
                       size_t max_depth) {
  base::json::ParseOptions options;
  options.reject_duplicates = false;
  options.max_depth = max_depth;
  size_t end = 0;
  base::Result<base::json::Value> v = base::json::ParseFirst(bytes, &end, options);
  if (!v.ok()) return v.error();
  if (bytes.substr(end).find_first_not_of(" \t\r\n") != std::string_view::npos) return Errorf("trailing JSON data");
  return decode(*v, bytes);
}

base::Result<ingest::Envelope> decodeEnvelopeJSON(std::string_view bytes) {
  ingest::Envelope e;
  base::Error err = strictJSON(
      bytes,
      [&](const base::json::Value& v, std::string_view source) -> base::Error {
        base::json::ObjectReader r(v, source, strictReaderOptions());
        r.String("schema_version", &e.SchemaVersion);
        if (const base::json::Value* b = r.Get("binding")) {
          base::json::ObjectReader br(*b, source, strictReaderOptions());
          br.String("installation_id", &e.Binding.InstallationID)
              .Uint64("installation_epoch", &e.Binding.InstallationEpoch)
              .String("scope_handle", &e.Binding.ScopeHandle)
              .String("provider_instance_id", &e.Binding.ProviderInstanceID)
              .String("agent_kind", &e.Binding.AgentKind)
              .String("source_kind", &e.Binding.SourceKind)
              .Uint64("capability_generation", &e.Binding.CapabilityGeneration);
          if (base::Error be = br.Finish()) return be;
        }
        r.String("delivery_id", &e.DeliveryID)
            .String("source_version", &e.SourceVersion)
            .Time("observed_at", &e.ObservedAt)
            .String("source_order", &e.SourceOrder)
            .Raw("payload", &e.Payload);
        return r.Finish();
      },
      kEnvelopeMaxDepth);
  if (err) return err;
  return e;
}

std::optional<std::vector<std::string>> canonicalWaitReasons(const std::optional<std::vector<std::string>>& reasons) {
  if (!reasons) return std::nullopt;
  std::vector<std::string> out = *reasons;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool canonicalMillisecond(const base::Time& t) {
  return !t.IsZero() && t.zone() == base::Time::Zone::kUTC && t.UnixMilliseconds() >= 0 &&
         t.Equal(base::Time::UnixMilli(t.UnixMilliseconds()));
}

base::Result<int64_t> resolveManifest(const base::Context& ctx, queryer& q, const Manifest& m) {
  int64_t pk = 0;
  if (base::Error e = q.QueryRow(ctx,
                                 "SELECT projection_manifest_pk FROM projection_manifests\n"
                                 "\t\tWHERE projector_name = ? AND schema_version = ? AND policy_version = ? AND "
                                 "projection_generation = ?",
                                 m.Name, m.SchemaVersion, m.PolicyVersion, m.Generation)
                          .Scan(&pk)) {
    return Errorf("resolve projection manifest: %w", e);
  }
  return pk;
}

base::Result<int64_t> resolveCurrentManifest(const base::Context& ctx, queryer& q, const Manifest& m) {
  base::Result<int64_t> pk = resolveManifest(ctx, q, m);
  if (!pk.ok()) return pk.error();
  int64_t current = 0;
  if (base::Error e =
          q.QueryRow(ctx, "SELECT projection_manifest_pk FROM projection_manifest_current\n\t\tWHERE singleton = 1")
              .Scan(&current)) {
    return Errorf("resolve current projection manifest: %w", e);
  }
  if (current != *pk) return ErrProjectionManifestConflict;
  return pk;
}

base::Error verifyRawInput(const base::Context& ctx, queryer& q, const RawObservation& raw) {
  base::Result<std::string> canonical = ingest::Canonical(raw.Envelope);
  if (!canonical.ok()) return canonical.error();
  base::Result<ingest::Hash> digest = ingest::Digest(raw.Envelope);
  if (!digest.ok()) return digest.error();
  Blob json, hash;
  if (base::Error e = q.QueryRow(ctx, "SELECT envelope_json, envelope_hash FROM raw_observations\n\t\tWHERE ingest_seq = ?",
                                 raw.IngestSequence)
                          .Scan(&json, &hash)) {
    return Errorf("verify raw projection input: %w", e);
  }
  if (json.bytes != *canonical || hash.bytes.size() != digest->size() ||
      std::memcmp(hash.bytes.data(), digest->data(), digest->size()) != 0) {
    return ErrSchemaCorrupt;
  }
  return {};
}

base::Result<int64_t> upsertProjectedSession(const base::Context& ctx, base::sqlite::Tx& tx, int64_t origin_pk,
                                             std::string_view origin_server_id, const RawObservation& raw,
                                             const Fact& fact) {
  const std::string& kind = raw.Envelope.Binding.AgentKind;
  base::Result<domain::SessionIdentity> id =
      identity::ComposeGlobalSessionID(kind, origin_server_id, fact.AgentSessionID);
  if (!id.ok()) return id.error();
  const int64_t t = fact.ObservedAt.UnixMilliseconds();
  if (auto r = tx.Exec(ctx,
                       "INSERT OR IGNORE INTO agent_sessions (\n"
                       "\t\torigin_id, agent_kind, agent_session_id, global_session_id, title, cwd_summary,\n"
                       "\t\tmetadata_observed_at_unix_ms, first_observed_at_unix_ms, last_activity_at_unix_ms\n"
                       "\t) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       origin_pk, kind, fact.AgentSessionID, id->GlobalSessionID, fact.Title, fact.CwdSummary, t, t,
                       t);
      !r.ok()) {
    return Errorf("insert projected session: %w", r.error());
  }
  int64_t pk = 0;
  std::string stored_kind, stored_session;
  if (base::Error e = tx.QueryRow(ctx,
                                  "SELECT agent_session_pk, agent_kind, agent_session_id\n"
                                  "\t\tFROM agent_sessions WHERE global_session_id = ?",
                                  id->GlobalSessionID)
                          .Scan(&pk, &stored_kind, &stored_session)) {
    return Errorf("resolve projected session: %w", e);
  }
  if (stored_kind != kind || stored_session != fact.AgentSessionID) return ErrLocalIdentityConflict;
  if (auto r = tx.Exec(ctx,
                       "INSERT OR IGNORE INTO session_state_current (\n"
                       "\t\tagent_session_pk, state_version, working, needs_user, idle, sleeping, wait_reasons_json,\n"
                       "\t\tunattributed, freshness, evidence_class, runtime_coverage, updated_at_unix_ms\n"
                       "\t) VALUES (?, 1, 0, 0, 0, 0, ?, 0, 'unknown', 'unknown', 'unknown', ?)",
                       pk, Blob{"[]"}, t);
      !r.ok()) {
    return Errorf("initialize session state: %w", r.error());
  }
  if (auto r = tx.Exec(ctx,
                       "UPDATE agent_sessions SET\n"
                       "\t\ttitle = CASE WHEN ? >= metadata_observed_at_unix_ms AND ? <> '' THEN ? ELSE title END,\n"
                       "\t\tcwd_summary = CASE WHEN ? >= metadata_observed_at_unix_ms AND ? <> '' THEN ? ELSE "
                       "cwd_summary END,\n"
                       "\t\tmetadata_observed_at_unix_ms = CASE WHEN ? >= metadata_observed_at_unix_ms\n"
                       "\t\t\tAND (? <> '' OR ? <> '') THEN ? ELSE metadata_observed_at_unix_ms END,\n"
                       "\t\tfirst_observed_at_unix_ms = min(first_observed_at_unix_ms, ?),\n"
                       "\t\tlast_activity_at_unix_ms = max(last_activity_at_unix_ms, ?)\n"
                       "\t\tWHERE agent_session_pk = ?",
                       t, fact.Title, fact.Title, t, fact.CwdSummary, fact.CwdSummary, t, fact.Title,
                       fact.CwdSummary, t, t, t, pk);
      !r.ok()) {
    return Errorf("update projected session: %w", r.error());
  }
  return pk;
}

base::Error insertStateEvidence(const base::Context& ctx, base::sqlite::Tx& tx, int64_t manifest_pk,
                                int64_t session_pk, uint64_t ingest_seq, int fact_index, const Fact& fact,
                                base::Time pass_time) {
  const int64_t p = pass_time.UnixMilliseconds();
  const int64_t t = fact.ObservedAt.UnixMilliseconds();
  const int rank = ClassRank(fact.EvidenceClass);
  std::optional<std::vector<std::string>> reasons = canonicalWaitReasons(fact.WaitReasons);
  const std::string reasons_json = reasons ? WaitReasonsJSON(*reasons) : "null";
  bool active = true;
  if (fact.CausalOrderKnown) {
    base::Result<base::sqlite::Rows> rows = tx.Query(ctx,
                                                     "SELECT observed_at_unix_ms, evidence_class\n"
                                                     "\t\t\tFROM state_evidence WHERE agent_session_pk = ? AND "
                                                     "evidence_scope = ?\n"
                                                     "\t\t\tAND active = 1 AND expired = 0 AND valid_until_unix_ms > ? "
                                                     "AND causal_order_known = 1",
                                                     session_pk, fact.EvidenceScope, p);
    if (!rows.ok()) return rows.error();
    while (rows->Next()) {
      int64_t at = 0;
      std::string cls;
      if (base::Error e = rows->Scan(&at, &cls)) return e;
      if (at > t || (at == t && ClassRank(cls) > rank)) active = false;
    }
    if (base::Error e = rows->Err()) return e;
    if (base::Error e = rows->Close()) return e;
    if (active) {
      auto r = tx.Exec(ctx,
                       "UPDATE state_evidence SET active = 0\n"
                       "\t\t\t\tWHERE agent_session_pk = ? AND evidence_scope = ? AND active = 1 AND expired = 0\n"
                       "\t\t\t\tAND valid_until_unix_ms > ? AND causal_order_known = 1 AND (observed_at_unix_ms < ? "
                       "OR\n"
                       "\t\t\t\t(observed_at_unix_ms = ? AND CASE evidence_class\n"
                       "\t\t\t\t\tWHEN 'direct_current' THEN 3 WHEN 'direct_boundary' THEN 2 ELSE 1 END <= ?))",
                       session_pk, fact.EvidenceScope, p, t, t, rank);
      if (!r.ok()) return r.error();
    }
  }
  const bool expired = fact.ValidUntil.UnixMilliseconds() <= p;
  auto r = tx.Exec(ctx,
                   "INSERT INTO state_evidence (\n"
                   "\t\tagent_session_pk, projection_manifest_pk, ingest_seq, fact_index, evidence_scope,\n"
                   "\t\tevidence_class, causal_order_known, observed_at_unix_ms, valid_until_unix_ms,\n"
                   "\t\tworking, needs_user, idle, sleeping, wait_reasons_json, unattributed, active, expired\n"
                   "\t) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   session_pk, manifest_pk, ingest_seq, fact_index, fact.EvidenceScope, fact.EvidenceClass,
                   fact.CausalOrderKnown, t, fact.ValidUntil.UnixMilliseconds(), fact.Working, fact.NeedsUser,
                   fact.Idle, fact.Sleeping, Blob{reasons_json}, fact.Unattributed, active, expired);
  if (!r.ok()) return Errorf("insert state evidence: %w", r.error());
  return {};
}

base::Error recomputeSessionState(const base::Context& ctx, base::sqlite::Tx& tx, int64_t session_pk,
                                  base::Time pass_time) {
  const int64_t p = pass_time.UnixMilliseconds();
  DerivedState next;
  std::set<std::string> reasons;
  int best = 0;
  next.evidence_class = std::string(domain::kEvidenceUnknown);
  bool any = false;
  {
    base::Result<base::sqlite::Rows> rows =
        tx.Query(ctx,
                 "SELECT working, needs_user, idle, sleeping, wait_reasons_json,\n"
                 "\t\tunattributed, evidence_class FROM state_evidence\n"
                 "\t\tWHERE agent_session_pk = ? AND active = 1 AND expired = 0 AND valid_until_unix_ms > ?",
                 session_pk, p);
    if (!rows.ok()) return rows.error();
    while (rows->Next()) {
      int64_t working = 0, needs_user = 0, idle = 0, sleeping = 0, unattributed = 0;
      Blob json;
      std::string cls;
      if (base::Error e = rows->Scan(&working, &needs_user, &idle, &sleeping, &json, &unattributed, &cls)) return e;
      any = true;
      next.working |= working == 1;
      next.needs_user |= needs_user == 1;
      next.idle |= idle == 1;
      next.sleeping |= sleeping == 1;
      next.unattributed |= unattributed == 1;
      base::Result<std::vector<std::string>> list = DecodeWaitReasons(json.bytes);
      if (!list.ok()) return list.error();
      reasons.insert(list->begin(), list->end());
      if (ClassRank(cls) > best) {
        best = ClassRank(cls);
        next.evidence_class = cls;
      }
    }
    if (base::Error e = rows->Err()) return e;
    if (base::Error e = rows->Close()) return e;
  }
  if (any) {
    next.freshness = std::string(domain::kFreshnessFresh);
    next.runtime_coverage = "partial";
  } else {
    int64_t count = 0;
    if (base::Error e =
            tx.QueryRow(ctx, "SELECT count(*) FROM state_evidence\n\t\t\tWHERE agent_session_pk = ?", session_pk)
                .Scan(&count)) {
      return e;
    }
    next.freshness = std::string(count >= 1 ? domain::kFreshnessStale : domain::kFreshnessUnknown);
    next.runtime_coverage = "unknown";
  }
  next.wait_reasons_json = WaitReasonsJSON(std::vector<std::string>(reasons.begin(), reasons.end()));

  DerivedState stored;
  int64_t version = 0, working = 0, needs_user = 0, idle = 0, sleeping = 0, unattributed = 0;
  Blob stored_json;
  if (base::Error e = tx.QueryRow(ctx,
                                  "SELECT state_version, working, needs_user, idle, sleeping,\n"
                                  "\t\twait_reasons_json, unattributed, freshness, evidence_class, runtime_coverage\n"
                                  "\t\tFROM session_state_current WHERE agent_session_pk = ?",
                                  session_pk)
                          .Scan(&version, &working, &needs_user, &idle, &sleeping, &stored_json, &unattributed,
                                &stored.freshness, &stored.evidence_class, &stored.runtime_coverage)) {
    return e;
  }
  stored.working = working == 1;
  stored.needs_user = needs_user == 1;
  stored.idle = idle == 1;
  stored.sleeping = sleeping == 1;
  stored.unattributed = unattributed == 1;
  stored.wait_reasons_json = std::move(stored_json.bytes);
  if (stored == next) return {};
  auto r = tx.Exec(ctx,
                   "UPDATE session_state_current SET state_version = ?, working = ?,\n"
                   "\t\tneeds_user = ?, idle = ?, sleeping = ?, wait_reasons_json = ?, unattributed = ?,\n"
                   "\t\tfreshness = ?, evidence_class = ?, runtime_coverage = ?, updated_at_unix_ms = ?\n"
                   "\t\tWHERE agent_session_pk = ?",
                   version + 1, next.working, next.needs_user, next.idle, next.sleeping, Blob{next.wait_reasons_json},
                   next.unattributed, next.freshness, next.evidence_class, next.runtime_coverage, p, session_pk);
  if (!r.ok()) return r.error();
  return {};
}

base::Error publishCatalogVersion(const base::Context& ctx, base::sqlite::Tx& tx, int64_t session_pk) {
  CatalogFields current;
  base::sqlite::Row cur = tx.QueryRow(ctx,
                                      "SELECT sessions.title, sessions.cwd_summary,\n"
                                      "\t\tsessions.last_activity_at_unix_ms, sessions.identity_revision, "
                                      "state.state_version,\n"
                                      "\t\tstate.freshness, sessions.message_projection_version\n"
                                      "\t\tFROM agent_sessions sessions JOIN session_state_current state\n"
                                      "\t\tON state.agent_session_pk = sessions.agent_session_pk WHERE "
                                      "sessions.agent_session_pk = ?",
                                      session_pk);
  if (base::Error e = ScanCatalogFields(cur, &current)) return e;
  CatalogFields open;
  base::sqlite::Row prev = tx.QueryRow(ctx,
                                       "SELECT title, cwd_summary, last_activity_at_unix_ms,\n"
                                       "\t\tidentity_revision, state_version, state_freshness, "
                                       "message_projection_version\n"
                                       "\t\tFROM session_catalog_versions WHERE agent_session_pk = ? AND valid_to_seq "
                                       "IS NULL",
                                       session_pk);
  base::Error e = ScanCatalogFields(prev, &open);
  if (!e && open == current) return {};
  if (e && !base::Is(e, base::sqlite::ErrNoRows)) return e;
  int64_t seq = 0;
  if (base::Error a = tx.QueryRow(ctx,
                                  "UPDATE catalog_meta SET current_change_seq = current_change_seq + 1\n"
                                  "\t\tWHERE singleton = 1 RETURNING current_change_seq")
                          .Scan(&seq)) {
    return Errorf("advance catalog sequence: %w", a);
  }
  if (auto r = tx.Exec(ctx,
                       "UPDATE session_catalog_versions SET valid_to_seq = ?\n"
                       "\t\tWHERE agent_session_pk = ? AND valid_to_seq IS NULL",
                       seq, session_pk);
      !r.ok()) {
    return r.error();
  }
  if (auto r = tx.Exec(ctx,
                       "INSERT INTO session_catalog_versions (\n"
                       "\t\tagent_session_pk, valid_from_seq, title, cwd_summary, last_activity_at_unix_ms,\n"
                       "\t\tidentity_revision, state_version, state_freshness, message_projection_version\n"
                       "\t) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       session_pk, seq, current.title, current.cwd_summary, current.last_activity,
                       current.identity_revision, current.state_version, current.freshness,
                       current.message_projection_version);
      !r.ok()) {
    return Errorf("publish catalog version: %w", r.error());
  }
  return {};
}

}  // namespace detail

// ---- Store operations ----

base::Error Store::EnsureProjection(const base::Context& ctx, const Manifest& manifest, base::Time pass_time) {
  return detail::absentIfClosed(EnsureProjectionOpen(ctx, manifest, pass_time), ManifestConflict());
}

base::Result<uint64_t> Store::ProjectionFrontier(const base::Context& ctx, const Manifest& manifest) {
  return detail::absentIfClosed(ProjectionFrontierOpen(ctx, manifest), ManifestConflict());
}

base::Result<std::vector<RawObservation>> Store::RawAfter(const base::Context& ctx, uint64_t sequence, int limit) {
  return detail::absentIfClosed(RawAfterOpen(ctx, sequence, limit), ManifestConflict());
}

base::Error Store::ApplyProjection(const base::Context& ctx, const Manifest& manifest, const RawObservation& raw,
                                   const projector::Disposition& disposition, const std::vector<Fact>& facts,
                                   base::Time pass_time) {
  return detail::absentIfClosed(ApplyProjectionOpen(ctx, manifest, raw, disposition, facts, pass_time),
                                ManifestConflict());
}

base::Result<int> Store::ExpireEvidence(const base::Context& ctx, const Manifest& manifest, base::Time pass_time,
                                        int limit) {
  return detail::absentIfClosed(ExpireEvidenceOpen(ctx, manifest, pass_time, limit),
                                Errorf("invalid evidence expiry request"));
}

base::Error Store::EnsureProjectionOpen(const base::Context& ctx, const Manifest& m, base::Time pass_time) {
  if (!db || m.Validate() || !detail::canonicalMillisecond(pass_time)) return ErrProjectionManifestConflict;
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin projection manifest: %w", tx.error());
  if (auto r = (*tx)->Exec(ctx,
                           "INSERT OR IGNORE INTO projection_manifests (\n"
                           "\t\tprojector_name, schema_version, policy_version, projection_generation, "
                           "created_at_unix_ms\n"
                           "\t) VALUES (?, ?, ?, ?, ?)",
                           m.Name, m.SchemaVersion, m.PolicyVersion, m.Generation, pass_time.UnixMilliseconds());
      !r.ok()) {
    return Errorf("insert projection manifest: %w", r.error());
  }
  base::Result<int64_t> pk = detail::resolveManifest(ctx, **tx, m);
  if (!pk.ok()) return pk.error();
  int64_t current = 0;
  base::Error e =
      (*tx)->QueryRow(ctx, "SELECT projection_manifest_pk FROM projection_manifest_current\n\t\tWHERE singleton = 1")
          .Scan(&current);
  if (base::Is(e, base::sqlite::ErrNoRows)) {
    if (auto r = (*tx)->Exec(ctx,
                             "INSERT INTO projection_manifest_current\n\t\t\t(singleton, projection_manifest_pk) "
                             "VALUES (1, ?)",
                             *pk);
        !r.ok()) {
      return Errorf("select current projection manifest: %w", r.error());
    }
  } else if (e) {
    return Errorf("read current projection manifest: %w", e);
  } else if (current != *pk) {
    return ErrProjectionManifestConflict;
  }
  if (auto r = (*tx)->Exec(ctx,
                           "INSERT OR IGNORE INTO projection_frontiers\n\t\t(projection_manifest_pk, last_ingest_seq, "
                           "updated_at_unix_ms) VALUES (?, 0, ?)",
                           *pk, pass_time.UnixMilliseconds());
      !r.ok()) {
    return Errorf("initialize projection frontier: %w", r.error());
  }
  if (auto r = (*tx)->Exec(ctx, "INSERT OR IGNORE INTO catalog_meta\n\t\t(singleton, current_change_seq) VALUES (1, 0)");
      !r.ok()) {
    return Errorf("initialize catalog metadata: %w", r.error());
  }
  if (base::Error c = (*tx)->Commit()) return Errorf("commit projection manifest: %w", c);
  return {};
}

base::Result<uint64_t> Store::ProjectionFrontierOpen(const base::Context& ctx, const Manifest& m) {
  if (!db) return ErrProjectionManifestConflict;
  base::Result<int64_t> pk = detail::resolveManifest(ctx, *db, m);
  if (!pk.ok()) return pk.error();
  uint64_t frontier = 0;
  if (base::Error e =
          db->QueryRow(ctx, "SELECT last_ingest_seq FROM projection_frontiers\n\t\tWHERE projection_manifest_pk = ?", *pk)
              .Scan(&frontier)) {
    return Errorf("read projection frontier: %w", e);
  }
  return frontier;
}

base::Result<std::vector<RawObservation>> Store::RawAfterOpen(const base::Context& ctx, uint64_t sequence, int limit) {
  if (limit < 1 || limit > projector::kMaxRunLimit) return Errorf("raw projection limit must be between 1 and 1000");
  if (!db) return ErrProjectionManifestConflict;
  base::Result<base::sqlite::Rows> rows = db->Query(ctx,
                                                    "SELECT ingest_seq, envelope_json, envelope_hash,\n"
                                                    "\t\tcommitted_at_unix_ms FROM raw_observations WHERE ingest_seq > "
                                                    "? ORDER BY ingest_seq LIMIT ?",
                                                    sequence, limit);
  if (!rows.ok()) return Errorf("list raw projection input: %w", rows.error());
  std::vector<RawObservation> out;
  while (rows->Next()) {
    RawObservation raw;
    Blob json, hash;
    int64_t committed = 0;
    if (base::Error e = rows->Scan(&raw.IngestSequence, &json, &hash, &committed)) {
      return Errorf("scan raw projection input: %w", e);
    }
    base::Result<ingest::Envelope> envelope = detail::decodeEnvelopeJSON(json.bytes);
    if (hash.bytes.size() != base::crypto::kSha256Size || !envelope.ok() || envelope->Validate()) {
      return ErrSchemaCorrupt;
    }
    base::Result<ingest::Hash> digest = ingest::Digest(*envelope);
    if (!digest.ok() || std::memcmp(digest->data(), hash.bytes.data(), digest->size()) != 0) return ErrSchemaCorrupt;
    raw.Envelope = std::move(envelope).value();
    raw.CommittedAt = base::Time::UnixMilli(committed);
    out.push_back(std::move(raw));
  }
  if (base::Error e = rows->Err()) return Errorf("iterate raw projection input: %w", e);
  return out;
}

base::Error Store::ApplyProjectionOpen(const base::Context& ctx, const Manifest& m, const RawObservation& raw,
                                       const projector::Disposition& disposition, const std::vector<Fact>& facts,
                                       base::Time pass_time) {
  if (!db || m.Validate() || raw.IngestSequence == 0 || raw.Envelope.Validate() ||
      !detail::canonicalMillisecond(pass_time) || !projector::IsValid(disposition) ||
      (disposition != projector::kDispositionNormalized && !facts.empty())) {
    return ErrProjectionManifestConflict;
  }
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin projection apply: %w", tx.error());
  base::sqlite::Tx& t = **tx;
  base::Result<int64_t> manifest = detail::resolveCurrentManifest(ctx, t, m);
  if (!manifest.ok()) return manifest.error();
  uint64_t frontier = 0;
  if (base::Error e =
          t.QueryRow(ctx, "SELECT last_ingest_seq FROM projection_frontiers\n\t\tWHERE projection_manifest_pk = ?",
                     *manifest)
              .Scan(&frontier)) {
    return Errorf("read apply frontier: %w", e);
  }
  if (raw.IngestSequence <= frontier) {
    int64_t applied = 0;
    if (base::Error e = t.QueryRow(ctx,
                                   "SELECT count(*) FROM projector_applications\n\t\t\tWHERE projection_manifest_pk = ? "
                                   "AND ingest_seq = ?",
                                   *manifest, raw.IngestSequence)
                            .Scan(&applied)) {
      return e;
    }
    if (applied != 1) return ErrProjectionFrontierConflict;
    return t.Commit();
  }
  if (raw.IngestSequence != frontier + 1) return ErrProjectionFrontierConflict;
  if (base::Error e = detail::verifyRawInput(ctx, t, raw)) return e;
  int64_t origin_pk = 0;
  std::string origin_id;
  if (base::Error e = t.QueryRow(ctx,
                                 "SELECT origins.origin_id, origins.origin_server_id\n"
                                 "\t\tFROM origin_servers origins JOIN local_server_identity local ON local.origin_id = "
                                 "origins.origin_id\n"
                                 "\t\tWHERE local.singleton = 1")
                          .Scan(&origin_pk, &origin_id)) {
    return Errorf("resolve projection origin: %w", e);
  }
  // Touched sessions are recomputed and published in ascending key order.
  std::set<int64_t> touched;
  for (size_t i = 0; i < facts.size(); ++i) {
    const Fact& fact = facts[i];
    if (base::Error e = fact.Validate()) return e;
    base::Result<int64_t> session = detail::upsertProjectedSession(ctx, t, origin_pk, origin_id, raw, fact);
    if (!session.ok()) return session.error();
    touched.insert(*session);
    if (fact.Type == projector::kFactSessionState) {
      if (base::Error e = detail::insertStateEvidence(ctx, t, *manifest, *session, raw.IngestSequence,
                                                      static_cast<int>(i), fact, pass_time)) {
        return e;
      }
    } else if (fact.Type == projector::kFactTranscriptItem) {
      if (base::Error e = detail::applyTranscriptItem(ctx, t, m, *session, raw, static_cast<int>(i), fact,
                                                      pass_time)) {
        return e;
      }
    }
  }
  for (int64_t session : touched) {
    if (base::Error e = detail::recomputeSessionState(ctx, t, session, pass_time)) return e;
    if (base::Error e = detail::publishCatalogVersion(ctx, t, session)) return e;
  }
  if (auto r = t.Exec(ctx,
                      "INSERT INTO projector_applications (\n"
                      "\t\tprojection_manifest_pk, ingest_seq, disposition, fact_count, applied_at_unix_ms\n"
                      "\t) VALUES (?, ?, ?, ?, ?)",
                      *manifest, raw.IngestSequence, disposition, static_cast<int64_t>(facts.size()),
                      pass_time.UnixMilliseconds());
      !r.ok()) {
    return Errorf("record projector application: %w", r.error());
  }
  auto moved = t.Exec(ctx,
                      "UPDATE projection_frontiers SET last_ingest_seq = ?,\n"
                      "\t\tupdated_at_unix_ms = ? WHERE projection_manifest_pk = ? AND last_ingest_seq = ?",
                      raw.IngestSequence, pass_time.UnixMilliseconds(), *manifest, frontier);
  if (!moved.ok()) return Errorf("advance projection frontier: %w", moved.error());
  if (moved->rows_affected != 1) return ErrProjectionFrontierConflict;
  if (base::Error e = t.Commit()) return Errorf("commit projection apply: %w", e);
  return {};
}

base::Result<int> Store::ExpireEvidenceOpen(const base::Context& ctx, const Manifest& m, base::Time pass_time,
                                            int limit) {
  if (!db || m.Validate() || !detail::canonicalMillisecond(pass_time) || limit < 1 ||
      limit > projector::kMaxRunLimit) {
    return Errorf("invalid evidence expiry request");
  }
  const int64_t p = pass_time.UnixMilliseconds();
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin evidence expiry: %w", tx.error());
  base::sqlite::Tx& t = **tx;
  base::Result<int64_t> manifest = detail::resolveCurrentManifest(ctx, t, m);
  if (!manifest.ok()) return manifest.error();
  std::vector<int64_t> sessions;
  {
    base::Result<base::sqlite::Rows> rows = t.Query(ctx,
                                                    "SELECT DISTINCT agent_session_pk FROM state_evidence\n"
                                                    "\t\tWHERE projection_manifest_pk = ? AND active = 1 AND expired = "
                                                    "0\n"
                                                    "\t\tAND valid_until_unix_ms <= ? ORDER BY agent_session_pk LIMIT ?",
                                                    *manifest, p, limit);
    if (!rows.ok()) return Errorf("list expired evidence: %w", rows.error());
    while (rows->Next()) {
      int64_t pk = 0;
      if (base::Error e = rows->Scan(&pk)) return e;
      sessions.push_back(pk);
    }
    if (base::Error e = rows->Err()) return e;
    if (base::Error e = rows->Close()) return e;
  }
  for (int64_t session : sessions) {
    if (auto r = t.Exec(ctx,
                        "UPDATE state_evidence SET expired = 1\n"
                        "\t\t\tWHERE projection_manifest_pk = ? AND agent_session_pk = ? AND active = 1\n"
                        "\t\t\tAND expired = 0 AND valid_until_unix_ms <= ?",
                        *manifest, session, p);
        !r.ok()) {
      return r.error();
    }
    if (base::Error e = detail::recomputeSessionState(ctx, t, session, pass_time)) return e;
    if (base::Error e = detail::publishCatalogVersion(ctx, t, session)) return e;
  }
  if (base::Error e = t.Commit()) return Errorf("commit evidence expiry: %w", e);
  return static_cast<int>(sessions.size());
}

}  // namespace dravik2::storage::sqlite
