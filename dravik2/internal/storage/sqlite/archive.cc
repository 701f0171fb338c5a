#include <string>

#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "base/format/format.h"
#include "base/json/json.h"
#include "dravik2/internal/storage/sqlite/store.h"

namespace dravik2::storage::sqlite {

using base::Errorf;
using base::sqlite::Blob;

namespace {

Blob HashBlob(const ingest::Hash& h) { return Blob{std::string(h.begin(), h.end())}; }

// The archive's own errors for an absent or closed store.
base::Error ErrArchiveUnavailable() { return Errorf("archive observation: unavailable store or context"); }
base::Error ErrInvalidCheckpointRequest() { return Errorf("invalid file checkpoint request"); }
base::Error ErrInvalidFileScanBatch() { return Errorf("invalid file scan batch"); }

// Reads one checkpoint row's columns; a prefix hash that is not 32 bytes is
// a corrupt store.
base::Error ScanCheckpoint(rowScanner& row, ingest::FileCheckpoint* out) {
  Blob prefix;
  if (base::Error e = row.Scan(&out->Generation, &out->Offset, &out->SourceVersion, &out->FileIdentity, &prefix)) {
    return e;
  }
  if (prefix.bytes.size() != out->PrefixHash.size()) return ErrSchemaCorrupt;
  std::copy(prefix.bytes.begin(), prefix.bytes.end(), out->PrefixHash.begin());
  return {};
}

// The envelope under which one record of a file batch is archived.
ingest::Envelope RecordEnvelope(const ingest::FileScanBatch& batch, uint64_t generation,
                                const ingest::FileRecord& record) {
  ingest::Envelope e;
  e.SchemaVersion = std::string(ingest::kSchemaVersion);
  e.Binding = batch.Source.Binding;
  e.DeliveryID = base::Sprintf("position:%d", record.Offset);
  e.SourceVersion = batch.Source.SourceVersion;
  e.ObservedAt = record.ObservedAt;
  e.SourceOrder = base::Sprintf("%s:%d:%d", batch.Source.StreamID, generation, record.Offset);
  e.Payload = record.Payload;
  return e;
}

}  // namespace

namespace detail {

std::string fileStreamVersion(std::string_view stream_id) {
  std::string data = "dravik2/file-stream/v1";
  data.push_back('\0');
  data.append(stream_id);
  return "file-" + base::base64::RawURLEncoding.Encode(base::crypto::Sha256(data));
}

base::Result<int64_t> resolveOrRegisterProvider(const base::Context& ctx, base::sqlite::Tx& tx, int64_t now_ms,
                                                const ingest::Binding& b) {
  int64_t origin = 0;
  if (base::Error e = tx.QueryRow(ctx, "SELECT origin_id FROM local_server_identity WHERE singleton = 1").Scan(&origin)) {
    return Errorf("resolve raw archive origin: %w", e);
  }
  if (auto r = tx.Exec(ctx,
                       "INSERT OR IGNORE INTO provider_instances (\n"
                       "\t\torigin_id, provider_instance_id, agent_kind, scope_handle, created_at_unix_ms\n"
                       "\t) VALUES (?, ?, ?, ?, ?)",
                       origin, b.ProviderInstanceID, b.AgentKind, b.ScopeHandle, now_ms);
      !r.ok()) {
    return Errorf("register provider instance: %w", r.error());
  }
  int64_t pk = 0;
  std::string kind, scope;
  base::Error e = tx.QueryRow(ctx,
                              "SELECT provider_instance_pk, agent_kind, scope_handle\n"
                              "\t\tFROM provider_instances WHERE origin_id = ? AND provider_instance_id = ?",
                              origin, b.ProviderInstanceID)
                      .Scan(&pk, &kind, &scope);
  if (e && !base::Is(e, base::sqlite::ErrNoRows)) return Errorf("resolve provider instance: %w", e);
  if (e || kind != b.AgentKind || scope != b.ScopeHandle) return ErrProviderIdentityConflict;
  return pk;
}

base::Result<int64_t> resolveOrRegisterSourceStream(const base::Context& ctx, base::sqlite::Tx& tx,
                                                    int64_t provider_instance_pk, std::string_view source_kind,
                                                    std::string_view source_version, uint64_t generation,
                                                    int64_t now_ms) {
  if (auto r = tx.Exec(ctx,
                       "INSERT OR IGNORE INTO source_streams (\n"
                       "\t\tprovider_instance_pk, source_kind, source_version, generation, created_at_unix_ms\n"
                       "\t) VALUES (?, ?, ?, ?, ?)",
                       provider_instance_pk, source_kind, source_version, generation, now_ms);
      !r.ok()) {
    return Errorf("register source stream: %w", r.error());
  }
  int64_t pk = 0;
  if (base::Error e = tx.QueryRow(ctx,
                                  "SELECT source_stream_pk FROM source_streams\n"
                                  "\t\tWHERE provider_instance_pk = ? AND source_kind = ? AND source_version = ? AND "
                                  "generation = ?",
                                  provider_instance_pk, source_kind, source_version, generation)
                          .Scan(&pk)) {
    return Errorf("resolve source stream: %w", e);
  }
  return pk;
}

base::Result<ArchiveResult> archiveRawInTransaction(const base::Context& ctx, base::sqlite::Tx& tx,
                                                    int64_t source_stream_pk, int64_t now_ms,
                                                    const ingest::Envelope& envelope) {
  base::Result<std::string> canonical = ingest::Canonical(envelope);
  if (!canonical.ok()) return canonical.error();
  base::json::Writer w;
  w.Raw(envelope.Payload);
  base::Result<std::string> payload = std::move(w).Finish();
  if (!payload.ok()) return Errorf("encode raw observation payload: %w", payload.error());
  const Blob envelope_hash{base::crypto::Sha256(*canonical)};

  int64_t first = 0;
  Blob stored;
  base::Error e = tx.QueryRow(ctx,
                              "SELECT first_ingest_seq, envelope_hash FROM delivery_tombstones\n"
                              "\t\tWHERE source_stream_pk = ? AND delivery_id = ?",
                              source_stream_pk, envelope.DeliveryID)
                      .Scan(&first, &stored);
  if (!e) {
    if (stored.bytes.size() == base::crypto::kSha256Size && stored == envelope_hash) {
      return ArchiveResult{static_cast<uint64_t>(first), false};
    }
    return ErrRawDeliveryConflict;
  }
  if (!base::Is(e, base::sqlite::ErrNoRows)) return Errorf("read delivery tombstone: %w", e);

  std::optional<std::string> source_order;
  if (!envelope.SourceOrder.empty()) source_order = envelope.SourceOrder;
  auto ins = tx.Exec(ctx,
                     "INSERT INTO raw_observations (\n"
                     "\t\tsource_stream_pk, delivery_id, envelope_json, envelope_hash, payload_hash,\n"
                     "\t\tobserved_at_unix_ms, source_order, committed_at_unix_ms\n"
                     "\t) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     source_stream_pk, envelope.DeliveryID, Blob{*canonical}, envelope_hash,
                     Blob{base::crypto::Sha256(*payload)}, envelope.ObservedAt.UnixMilliseconds(), source_order,
                     now_ms);
  if (!ins.ok()) return Errorf("insert raw observation: %w", ins.error());
  const int64_t seq = ins->last_insert_id;
  if (seq <= 0) return Errorf("resolve raw ingest sequence");
  if (auto r = tx.Exec(ctx,
                       "INSERT INTO delivery_tombstones (\n"
                       "\t\tsource_stream_pk, delivery_id, envelope_hash, first_ingest_seq, created_at_unix_ms\n"
                       "\t) VALUES (?, ?, ?, ?, ?)",
                       source_stream_pk, envelope.DeliveryID, envelope_hash, seq, now_ms);
      !r.ok()) {
    return Errorf("insert delivery tombstone: %w", r.error());
  }
  return ArchiveResult{static_cast<uint64_t>(seq), true};
}

base::Result<std::optional<ingest::FileCheckpoint>> loadFileCheckpointTx(const base::Context& ctx, queryer& q,
                                                                         int64_t provider_instance_pk,
                                                                         std::string_view source_kind,
                                                                         std::string_view stream_id) {
  ingest::FileCheckpoint c;
  base::sqlite::Row row = q.QueryRow(ctx,
                                     "SELECT generation, committed_offset, source_version, file_identity, "
                                     "prefix_hash\n"
                                     "\t\tFROM file_source_checkpoints\n"
                                     "\t\tWHERE provider_instance_pk = ? AND source_kind = ? AND stream_id = ?",
                                     provider_instance_pk, source_kind, stream_id);
  base::Error e = ScanCheckpoint(row, &c);
  if (base::Is(e, base::sqlite::ErrNoRows)) return std::optional<ingest::FileCheckpoint>();
  if (e) return e;
  return std::optional<ingest::FileCheckpoint>(std::move(c));
}

}  // namespace detail

base::Result<ArchiveResult> Store::ArchiveObservation(const base::Context& ctx, const ingest::Envelope& envelope) {
  return detail::absentIfClosed(ArchiveObservationOpen(ctx, envelope), ErrArchiveUnavailable());
}

base::Result<ingest::FileCheckpoint> Store::LoadFileCheckpoint(const base::Context& ctx,
                                                               const ingest::FileSource& source) {
  return detail::absentIfClosed(LoadFileCheckpointOpen(ctx, source), ErrInvalidCheckpointRequest());
}

base::Result<ingest::FileScanCommit> Store::CommitFileScan(const base::Context& ctx,
                                                           const ingest::FileScanBatch& batch) {
  return detail::absentIfClosed(CommitFileScanOpen(ctx, batch), ErrInvalidFileScanBatch());
}

base::Result<ArchiveResult> Store::ArchiveObservationOpen(const base::Context& ctx, const ingest::Envelope& envelope) {
  if (!db) return ErrArchiveUnavailable();
  const int64_t now = clock->Now().UnixMilliseconds();
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin raw archive: %w", tx.error());
  base::Result<int64_t> provider = detail::resolveOrRegisterProvider(ctx, **tx, now, envelope.Binding);
  if (!provider.ok()) return provider.error();
  base::Result<int64_t> stream = detail::resolveOrRegisterSourceStream(
      ctx, **tx, *provider, envelope.Binding.SourceKind, envelope.SourceVersion, 1, now);
  if (!stream.ok()) return stream.error();
  base::Result<ArchiveResult> archived = detail::archiveRawInTransaction(ctx, **tx, *stream, now, envelope);
  if (!archived.ok()) return archived.error();
  if (base::Error e = (*tx)->Commit()) return Errorf("commit raw archive: %w", e);
  return archived;
}

base::Result<ingest::FileCheckpoint> Store::LoadFileCheckpointOpen(const base::Context& ctx,
                                                                   const ingest::FileSource& source) {
  if (!db || source.Validate()) return ErrInvalidCheckpointRequest();
  ingest::FileCheckpoint c;
  base::sqlite::Row row =
      db->QueryRow(ctx,
                   "SELECT checkpoints.generation, checkpoints.committed_offset,\n"
                   "\t\tcheckpoints.source_version, checkpoints.file_identity, checkpoints.prefix_hash\n"
                   "\t\tFROM file_source_checkpoints checkpoints\n"
                   "\t\tJOIN provider_instances providers\n"
                   "\t\t\tON providers.provider_instance_pk = checkpoints.provider_instance_pk\n"
                   "\t\tJOIN local_server_identity local ON local.origin_id = providers.origin_id\n"
                   "\t\tWHERE local.singleton = 1 AND providers.provider_instance_id = ?\n"
                   "\t\tAND providers.agent_kind = ? AND providers.scope_handle = ?\n"
                   "\t\tAND checkpoints.source_kind = ? AND checkpoints.stream_id = ?",
                   source.Binding.ProviderInstanceID, source.Binding.AgentKind, source.Binding.ScopeHandle,
                   source.Binding.SourceKind, source.StreamID);
  base::Error e = ScanCheckpoint(row, &c);
  if (base::Is(e, base::sqlite::ErrNoRows)) return ingest::ErrFileCheckpointNotFound;
  if (e == ErrSchemaCorrupt) return e;
  if (e) return Errorf("load file checkpoint: %w", e);
  return c;
}

base::Result<ingest::FileScanCommit> Store::CommitFileScanOpen(const base::Context& ctx,
                                                               const ingest::FileScanBatch& batch) {
  if (!db || batch.Validate()) return ErrInvalidFileScanBatch();
  const int64_t now = clock->Now().UnixMilliseconds();
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return Errorf("begin file scan commit: %w", tx.error());
  const ingest::Binding& binding = batch.Source.Binding;
  const std::string& stream_id = batch.Source.StreamID;
  base::Result<int64_t> provider = detail::resolveOrRegisterProvider(ctx, **tx, now, binding);
  if (!provider.ok()) return provider.error();
  base::Result<std::optional<ingest::FileCheckpoint>> stored =
      detail::loadFileCheckpointTx(ctx, **tx, *provider, binding.SourceKind, stream_id);
  if (!stored.ok()) return stored.error();

  // Compare and swap: the stored checkpoint must be the one the batch
  // started from.
  const ingest::FileCheckpoint& x = batch.Expected;
  if (stored->has_value() ? (x.Generation == 0 || x != **stored) : x.Generation != 0) {
    return ingest::ErrFileCheckpointConflict;
  }
  uint64_t generation = 1;
  if (stored->has_value()) {
    const ingest::FileCheckpoint& s = **stored;
    generation = s.Generation;
    if (batch.Reset) {
      ++generation;
    } else if (batch.Source.SourceVersion != s.SourceVersion || batch.FileIdentity != s.FileIdentity) {
      // A replaced file or a changed source is committed only as a reset.
      return ingest::ErrFileCheckpointConflict;
    }
  }
  base::Result<int64_t> stream = detail::resolveOrRegisterSourceStream(
      ctx, **tx, *provider, binding.SourceKind, detail::fileStreamVersion(stream_id), generation, now);
  if (!stream.ok()) return stream.error();

  if (auto r = (*tx)->Exec(ctx,
                           "INSERT OR IGNORE INTO file_source_generations (\n"
                           "\t\tprovider_instance_pk, source_kind, stream_id, generation, source_stream_pk,\n"
                           "\t\tfile_identity, created_at_unix_ms\n"
                           "\t) VALUES (?, ?, ?, ?, ?, ?, ?)",
                           *provider, binding.SourceKind, stream_id, generation, *stream, batch.FileIdentity, now);
      !r.ok()) {
    return Errorf("register file source generation: %w", r.error());
  }
  std::string bound_identity;
  if ((*tx)->QueryRow(ctx,
                      "SELECT file_identity FROM file_source_generations\n"
                      "\t\tWHERE provider_instance_pk = ? AND source_kind = ? AND stream_id = ? AND generation = ?",
                      *provider, binding.SourceKind, stream_id, generation)
          .Scan(&bound_identity) ||
      bound_identity != batch.FileIdentity) {
    // A generation stays bound to the file it was first committed for.
    return ingest::ErrFileCheckpointConflict;
  }

  ingest::FileScanCommit commit;
  commit.RawCommits.reserve(batch.Records.size());
  for (const ingest::FileRecord& record : batch.Records) {
    base::Result<ArchiveResult> archived =
        detail::archiveRawInTransaction(ctx, **tx, *stream, now, RecordEnvelope(batch, generation, record));
    if (!archived.ok()) return archived.error();
    if (auto r = (*tx)->Exec(ctx,
                             "INSERT INTO file_source_positions (\n"
                             "\t\t\tsource_stream_pk, source_offset, source_end_offset, payload_hash, ingest_seq\n"
                             "\t\t) VALUES (?, ?, ?, ?, ?)",
                             *stream, record.Offset, record.EndOffset, Blob{base::crypto::Sha256(record.Payload)},
                             archived->Sequence);
        !r.ok()) {
      return Errorf("record file source position: %w", r.error());
    }
    commit.RawCommits.push_back(archived->Sequence);
  }

  base::Result<base::sqlite::ExecResult> moved =
      stored->has_value()
          ? (*tx)->Exec(ctx,
                        "UPDATE file_source_checkpoints SET\n"
                        "\t\t\tsource_version = ?, generation = ?, file_identity = ?, committed_offset = ?,\n"
                        "\t\t\tprefix_hash = ?, updated_at_unix_ms = ?\n"
                        "\t\t\tWHERE provider_instance_pk = ? AND source_kind = ? AND stream_id = ?\n"
                        "\t\t\tAND source_version = ? AND generation = ? AND committed_offset = ?\n"
                        "\t\t\tAND file_identity = ? AND prefix_hash = ?",
                        batch.Source.SourceVersion, generation, batch.FileIdentity, batch.CompleteOffset,
                        HashBlob(batch.PrefixHash), now, *provider, binding.SourceKind, stream_id, x.SourceVersion,
                        x.Generation, x.Offset, x.FileIdentity, HashBlob(x.PrefixHash))
          : (*tx)->Exec(ctx,
                        "INSERT INTO file_source_checkpoints (\n"
                        "\t\t\tprovider_instance_pk, source_kind, stream_id, source_version, generation,\n"
                        "\t\t\tfile_identity, committed_offset, prefix_hash, updated_at_unix_ms\n"
                        "\t\t) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        *provider, binding.SourceKind, stream_id, batch.Source.SourceVersion, generation,
                        batch.FileIdentity, batch.CompleteOffset, HashBlob(batch.PrefixHash), now);
  if (!moved.ok()) return Errorf("advance file checkpoint: %w", moved.error());
  if (stored->has_value() && moved->rows_affected != 1) {
    return Errorf("advance file checkpoint: %w", ingest::ErrFileCheckpointConflict);
  }
  if (base::Error e = (*tx)->Commit()) return Errorf("commit file scan: %w", e);
  commit.Checkpoint = {generation, batch.CompleteOffset, batch.Source.SourceVersion, batch.FileIdentity,
                       batch.PrefixHash};
  return commit;
}

}  // namespace dravik2::storage::sqlite
