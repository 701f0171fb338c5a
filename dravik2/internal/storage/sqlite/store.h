// The durable observation store's database file (dravik2.db): the handle,
// the creation and checks of the file, its connection settings, the SQLite
// version gate, the integrity checks and the schema migrations.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "base/sqlite/sqlite.h"
#include "base/time/time.h"
#include "dravik2/errors.h"
#include "dravik2/internal/authority/authority.h"
#include "dravik2/internal/domain/identity.h"
#include "dravik2/internal/domain/model.h"
#include "dravik2/internal/ingest/ingest.h"
#include "dravik2/internal/projector/projector.h"

namespace dravik2::storage::sqlite {

// The read contract's values, shared with the live store.
inline const base::Error& ErrSessionNotFound = dravik2::ErrSessionNotFound;
inline const base::Error& ErrInvalidCatalogCursor = dravik2::ErrInvalidCatalogCursor;

inline const base::Error& ErrInvalidDatabasePath = base::Sentinel("invalid dravik2 database path");
inline const base::Error& ErrUnsafeFileIdentity = base::Sentinel("unsafe file identity");
inline const base::Error& ErrForeignDatabase = base::Sentinel("foreign database");
inline const base::Error& ErrSchemaCorrupt = base::Sentinel("dravik2 schema is corrupt");
inline const base::Error& ErrSchemaNewer = base::Sentinel("dravik2 schema is newer than this binary");
inline const base::Error& ErrLocalIdentityNotFound = base::Sentinel("dravik2 local identity not found");
inline const base::Error& ErrLocalIdentityConflict = base::Sentinel("dravik2 local identity conflict");
inline const base::Error& ErrActivationNotFound = base::Sentinel("dravik2 authority activation not found");
inline const base::Error& ErrActivationConflict = base::Sentinel("dravik2 authority activation conflict");
inline const base::Error& ErrLedgerCheckpointConflict = base::Sentinel("dravik2 ledger checkpoint conflict");
inline const base::Error& ErrRawDeliveryConflict = base::Sentinel("dravik2 raw delivery conflict");
inline const base::Error& ErrProviderIdentityConflict = base::Sentinel("dravik2 provider identity conflict");
inline const base::Error& ErrProjectionManifestConflict = base::Sentinel("dravik2 projection manifest conflict");
inline const base::Error& ErrProjectionFrontierConflict = base::Sentinel("dravik2 projection frontier conflict");

// Reads run unchanged on the handle or inside a transaction.
using queryer = base::sqlite::Queryer;
// Row decoders take a single-row result or a row cursor.
using rowScanner = base::sqlite::RowScanner;

// The oldest SQLite this store runs on: 3.51.3 fixes the WAL-reset bug that
// can drop a committed transaction when several processes share the file.
inline constexpr std::string_view kMinimumSQLiteVersion = "3.51.3";
// "DV2M" read as a big-endian 32-bit integer.
inline constexpr int64_t kApplicationID = 1146499661;

// This installation as the writer of the database: written once, never
// changed.
struct LocalServerIdentity {
  domain::OriginServerID OriginServerID;
  authority::CatalogAuthorityID CatalogAuthorityID;
  // 32 bytes: the authority's Ed25519 public key.
  std::string AuthorityPublicKey;
  authority::AuthorityKeyFingerprint AuthorityKeyFingerprint;
  // Stored in whole milliseconds; read back in UTC.
  base::Time InitializedAt;
};

// "security" or "privacy".
using LedgerKind = std::string;
inline constexpr std::string_view kLedgerSecurity = "security";
inline constexpr std::string_view kLedgerPrivacy = "privacy";

// How far a control ledger has been applied; epoch 0 is "not yet".
struct LedgerCheckpoint {
  uint64_t Epoch = 0;
  // Empty at epoch 0, else 32 bytes, not all zero.
  std::string HeadHash;
  base::Time AppliedAt;
};

// One page of a session's transcript at a snapshot change sequence.
struct TranscriptPage {
  uint64_t ProjectionGeneration = 0;
  uint64_t SnapshotChangeSequence = 0;
  std::string MessageProjectionVersion;
  std::vector<domain::TranscriptItem> Items;
  std::string NextCursor;
};

// What archiving one envelope did.
struct ArchiveResult {
  // The delivery's ingest sequence: that of its first archiving.
  uint64_t Sequence = 0;
  // False when the delivery had been archived before.
  bool Inserted = false;
};

// The handle to one open durable database, made only by Open. Safe for use
// from many threads: its operations take the one connection in turn.
class Store : public ingest::FileScanStore, public projector::Repository {
 public:
  Store() = default;
  Store(std::unique_ptr<base::sqlite::Db> db, std::string sqlite_version)
      : db(std::move(db)), sqliteVersion(std::move(sqlite_version)) {}

  // Closes the database handle; nothing to do without one. It waits for an
  // operation in progress; every later operation fails with the binding's
  // closed error.
  base::Error Close();
  // Checks the connection settings, refreshes sqliteVersion and checks the
  // file's integrity.
  base::Error verifyConnection(const base::Context& ctx);

  // ---- Local identity, activations and ledger checkpoints ----

  // Writes the identity when there is none (true); an equal stored one gives
  // false, another one ErrLocalIdentityConflict.
  base::Result<bool> InitializeLocalIdentity(const base::Context& ctx, const LocalServerIdentity& identity);
  base::Result<LocalServerIdentity> LocalIdentity(const base::Context& ctx);
  // Makes `next` the current activation in place of the one whose writer
  // incarnation id the caller read as current (empty: none).
  base::Error ReplaceActivation(const base::Context& ctx, std::string_view expected_writer_incarnation_id,
                                const authority::ActivationAttestation& next);
  base::Result<authority::ActivationAttestation> CurrentActivation(const base::Context& ctx);
  base::Result<LedgerCheckpoint> ReadLedgerCheckpoint(const base::Context& ctx, std::string_view kind);
  // Moves the checkpoint from `expected` to `next`: true when written, false
  // when `next` was already applied.
  base::Result<bool> CompareAndSwapLedgerCheckpoint(const base::Context& ctx, std::string_view kind,
                                                    const LedgerCheckpoint& expected, const LedgerCheckpoint& next);

  // ---- Raw observation archive and file-scan checkpoints ----

  // Archives the envelope once per (stream, delivery id), in one
  // transaction; the same delivery with other content is refused.
  base::Result<ArchiveResult> ArchiveObservation(const base::Context& ctx, const ingest::Envelope& envelope);
  base::Result<ingest::FileCheckpoint> LoadFileCheckpoint(const base::Context& ctx,
                                                          const ingest::FileSource& source) override;
  base::Result<ingest::FileScanCommit> CommitFileScan(const base::Context& ctx,
                                                      const ingest::FileScanBatch& batch) override;

  // ---- Session projection (the projector's repository) ----

  base::Error EnsureProjection(const base::Context& ctx, const projector::Manifest& manifest,
                               base::Time pass_time) override;
  base::Result<uint64_t> ProjectionFrontier(const base::Context& ctx, const projector::Manifest& manifest) override;
  base::Result<std::vector<projector::RawObservation>> RawAfter(const base::Context& ctx, uint64_t sequence,
                                                                int limit) override;
  base::Error ApplyProjection(const base::Context& ctx, const projector::Manifest& manifest,
                              const projector::RawObservation& raw, const projector::Disposition& disposition,
                              const std::vector<projector::Fact>& facts, base::Time pass_time) override;
  base::Result<int> ExpireEvidence(const base::Context& ctx, const projector::Manifest& manifest, base::Time pass_time,
                                   int limit) override;

  // ---- Catalogue and transcript pages (reads without a transaction) ----

  // One catalogue page at the snapshot that the first page fixed.
  base::Result<domain::SessionPage> ListSessions(const base::Context& ctx, const domain::SessionFilter& filter,
                                                 const domain::PageRequest& page);
  // The session's open (latest) catalogue version.
  base::Result<domain::SessionSummary> GetSession(const base::Context& ctx, std::string_view global_session_id);
  base::Result<domain::SessionState> GetSessionState(const base::Context& ctx, std::string_view global_session_id);
  // One transcript page at the snapshot that the first page fixed.
  base::Result<TranscriptPage> ListTranscript(const base::Context& ctx, std::string_view global_session_id,
                                              const domain::TranscriptPageRequest& page);

  // The working connection (one connection, taken in turn).
  std::unique_ptr<base::sqlite::Db> db;
  // The library version read when the connection was last verified.
  std::string sqliteVersion;
  // Stamps the times that operations record.
  const base::Clock* clock = &base::RealClock();

 private:
  // The operations proper; the public ones turn a closed handle's error into
  // the absent-store error of the operation.
  base::Result<bool> InitializeLocalIdentityOpen(const base::Context& ctx, const LocalServerIdentity& identity);
  base::Result<LocalServerIdentity> LocalIdentityOpen(const base::Context& ctx);
  base::Error ReplaceActivationOpen(const base::Context& ctx, std::string_view expected_writer_incarnation_id,
                                    const authority::ActivationAttestation& next);
  base::Result<authority::ActivationAttestation> CurrentActivationOpen(const base::Context& ctx);
  base::Result<LedgerCheckpoint> ReadLedgerCheckpointOpen(const base::Context& ctx, std::string_view kind);
  base::Result<ArchiveResult> ArchiveObservationOpen(const base::Context& ctx, const ingest::Envelope& envelope);
  base::Result<ingest::FileCheckpoint> LoadFileCheckpointOpen(const base::Context& ctx,
                                                              const ingest::FileSource& source);
  base::Result<ingest::FileScanCommit> CommitFileScanOpen(const base::Context& ctx,
                                                          const ingest::FileScanBatch& batch);
  base::Error EnsureProjectionOpen(const base::Context& ctx, const projector::Manifest& manifest,
                                   base::Time pass_time);
  base::Result<uint64_t> ProjectionFrontierOpen(const base::Context& ctx, const projector::Manifest& manifest);
  base::Result<std::vector<projector::RawObservation>> RawAfterOpen(const base::Context& ctx, uint64_t sequence,
                                                                    int limit);
  base::Error ApplyProjectionOpen(const base::Context& ctx, const projector::Manifest& manifest,
                                  const projector::RawObservation& raw, const projector::Disposition& disposition,
                                  const std::vector<projector::Fact>& facts, base::Time pass_time);
  base::Result<int> ExpireEvidenceOpen(const base::Context& ctx, const projector::Manifest& manifest,
                                       base::Time pass_time, int limit);
  base::Result<domain::SessionPage> ListSessionsOpen(const base::Context& ctx, const domain::SessionFilter& filter,
                                                     const domain::PageRequest& page);
  base::Result<domain::SessionSummary> GetSessionOpen(const base::Context& ctx, std::string_view global_session_id);
  base::Result<domain::SessionState> GetSessionStateOpen(const base::Context& ctx,
                                                         std::string_view global_session_id);
  base::Result<TranscriptPage> ListTranscriptOpen(const base::Context& ctx, std::string_view global_session_id,
                                                  const domain::TranscriptPageRequest& page);
  base::Result<bool> CompareAndSwapLedgerCheckpointOpen(const base::Context& ctx, std::string_view kind,
                                                        const LedgerCheckpoint& expected,
                                                        const LedgerCheckpoint& next);
};

// Opens the durable database at `path` (absolute and clean), creating and
// migrating it as needed, and hands it out only after the connection
// settings, integrity, schema and stored identity state checked out.
base::Result<std::unique_ptr<Store>> Open(const base::Context& ctx, const std::string& path,
                                          const base::Clock* clock = nullptr);

// Closes a store that may be missing.
base::Error Close(Store* store);

namespace detail {

// An open file and what fstat said of it.
struct OwnedFile {
  int fd = -1;
  struct stat info {};
};

// Opening a path; replaceable so that tests can make an open fail although
// they run as root.
extern int (*openFile)(const char* path, int flags, mode_t mode);
// The version text of the linked library as the connection reports it;
// replaceable so that tests can present an older library.
extern base::Result<std::string> (*querySQLiteVersion)(const base::Context& ctx, queryer& q);

base::Error ensureDatabaseFile(const std::string& path);
base::Result<OwnedFile> openOwnedSingleLinkFile(const std::string& path, int flags);
base::Error syncDirectory(const std::string& dir);
std::string databaseDSN(const std::string& path, bool wal);
base::Result<std::unique_ptr<base::sqlite::Db>> openDatabase(const base::Context& ctx, const std::string& uri);
base::Result<std::string> runtimeSQLiteVersion(const base::Context& ctx, queryer& q);
int compareSQLiteVersions(std::string_view a, std::string_view b);
base::Error verifyDatabaseIntegrity(const base::Context& ctx, queryer& q);

// A store whose handle was closed is an absent store to its callers: the
// binding's closed error becomes the operation's own `absent` error.
inline base::Error absentIfClosed(base::Error err, const base::Error& absent) {
  return base::Is(err, base::sqlite::ErrClosed) ? absent : err;
}
template <class T>
base::Result<T> absentIfClosed(base::Result<T> r, const base::Error& absent) {
  if (!r.ok() && base::Is(r.error(), base::sqlite::ErrClosed)) return absent;
  return r;
}

// ---- Local identity, activations and ledger checkpoints ----

std::string canonicalTimestamp(const base::Time& t);
bool validRawBase64(std::string_view text, size_t length);
base::Error validateLocalIdentity(const LocalServerIdentity& identity);
base::Error validateActivation(const authority::ActivationAttestation& activation);
base::Error validateLedgerCheckpoint(const LedgerCheckpoint& checkpoint);
bool equalLocalIdentity(const LocalServerIdentity& a, const LocalServerIdentity& b);
bool equalActivation(const authority::ActivationAttestation& a, const authority::ActivationAttestation& b);
base::Result<LocalServerIdentity> queryLocalIdentity(const base::Context& ctx, queryer& q);
base::Result<authority::ActivationAttestation> queryCurrentActivation(const base::Context& ctx, queryer& q);
base::Result<LedgerCheckpoint> queryLedgerCheckpoint(const base::Context& ctx, queryer& q, std::string_view table);
base::Error verifyStoredIdentityAndActivation(const base::Context& ctx, queryer& q);
base::Error verifyAllStoredActivations(const base::Context& ctx, queryer& q);

// ---- Raw observation archive and file-scan checkpoints ----

base::Result<int64_t> resolveOrRegisterProvider(const base::Context& ctx, base::sqlite::Tx& tx, int64_t now_ms,
                                                const ingest::Binding& binding);
base::Result<int64_t> resolveOrRegisterSourceStream(const base::Context& ctx, base::sqlite::Tx& tx,
                                                    int64_t provider_instance_pk, std::string_view source_kind,
                                                    std::string_view source_version, uint64_t generation,
                                                    int64_t now_ms);
base::Result<ArchiveResult> archiveRawInTransaction(const base::Context& ctx, base::sqlite::Tx& tx,
                                                    int64_t source_stream_pk, int64_t now_ms,
                                                    const ingest::Envelope& envelope);
// The stored checkpoint, or none when the stream has no row.
base::Result<std::optional<ingest::FileCheckpoint>> loadFileCheckpointTx(const base::Context& ctx, queryer& q,
                                                                         int64_t provider_instance_pk,
                                                                         std::string_view source_kind,
                                                                         std::string_view stream_id);
std::string fileStreamVersion(std::string_view stream_id);

// ---- Session projection ----

// Decodes exactly one JSON value of `bytes` (repeated member names allowed:
// the last wins) with `decode`, which should read objects with unknown
// members refused; anything but white space after the value is "trailing
// JSON data".
base::Error strictJSON(std::string_view bytes,
                       const std::function<base::Error(const base::json::Value&, std::string_view source)>& decode,
                       size_t max_depth = base::json::kDefaultMaxDepth);
// The options that refuse unknown members and match names exactly.
base::json::ObjectReader::Options strictReaderOptions();
// An archived envelope's canonical JSON read back.
base::Result<ingest::Envelope> decodeEnvelopeJSON(std::string_view bytes);
std::optional<std::vector<std::string>> canonicalWaitReasons(const std::optional<std::vector<std::string>>& reasons);
bool canonicalMillisecond(const base::Time& t);
base::Result<int64_t> resolveManifest(const base::Context& ctx, queryer& q, const projector::Manifest& m);
base::Result<int64_t> resolveCurrentManifest(const base::Context& ctx, queryer& q, const projector::Manifest& m);
base::Error verifyRawInput(const base::Context& ctx, queryer& q, const projector::RawObservation& raw);
base::Result<int64_t> upsertProjectedSession(const base::Context& ctx, base::sqlite::Tx& tx, int64_t origin_pk,
                                             std::string_view origin_server_id, const projector::RawObservation& raw,
                                             const projector::Fact& fact);
base::Error insertStateEvidence(const base::Context& ctx, base::sqlite::Tx& tx, int64_t manifest_pk,
                                int64_t session_pk, uint64_t ingest_seq, int fact_index, const projector::Fact& fact,
                                base::Time pass_time);
base::Error recomputeSessionState(const base::Context& ctx, base::sqlite::Tx& tx, int64_t session_pk,
                                  base::Time pass_time);
base::Error publishCatalogVersion(const base::Context& ctx, base::sqlite::Tx& tx, int64_t session_pk);

// ---- Transcript projection ----

base::Error applyTranscriptItem(const base::Context& ctx, base::sqlite::Tx& tx, const projector::Manifest& manifest,
                                int64_t session_pk, const projector::RawObservation& raw, int fact_index,
                                const projector::Fact& fact, base::Time pass_time);
std::string transcriptItemID(std::string_view global_session_id, std::string_view scope, std::string_view value);
std::vector<projector::ItemClaim> canonicalClaims(const std::vector<projector::ItemClaim>& claims);

// ---- Catalogue and transcript queries ----

// The position after which the next catalogue page starts.
struct catalogCursor {
  uint64_t Version = 0;
  uint64_t CatalogChangeSequence = 0;
  std::string AgentKind;
  int64_t LastActivityUnixMS = 0;
  std::string LastGlobalSessionID;
};

// The position after which the next transcript page starts.
struct transcriptCursor {
  uint64_t Version = 0;
  std::string GlobalSessionID;
  uint64_t ProjectionGeneration = 0;
  uint64_t SnapshotChangeSeq = 0;
  uint64_t LineageEpoch = 0;
  uint64_t PrivacyEpoch = 0;
  uint64_t RetentionEpoch = 0;
  int64_t LastPresentationMS = 0;
  uint64_t LastIngestSeq = 0;
  int64_t LastFactIndex = 0;
  std::string LastItemID;
};

// The catalogue page query: snapshot twice, agent kind twice, the cursor's
// last global id, last activity twice and last global id again, the limit.
inline constexpr std::string_view kCatalogPageSQL =
    "SELECT sessions.agent_kind, origins.origin_server_id, sessions.agent_session_id,\n"
    "\t\tsessions.global_session_id, versions.title, versions.cwd_summary,\n"
    "\t\tsessions.first_observed_at_unix_ms, versions.last_activity_at_unix_ms,\n"
    "\t\tversions.identity_revision, versions.state_version, versions.message_projection_version,\n"
    "\t\tversions.state_freshness\n"
    "\t\tFROM session_catalog_versions versions\n"
    "\t\tJOIN agent_sessions sessions ON sessions.agent_session_pk = versions.agent_session_pk\n"
    "\t\tJOIN origin_servers origins ON origins.origin_id = sessions.origin_id\n"
    "\t\tWHERE versions.valid_from_seq <= ? AND (versions.valid_to_seq IS NULL OR versions.valid_to_seq > "
    "?)\n"
    "\t\tAND (? = '' OR sessions.agent_kind = ?)\n"
    "\t\tAND (? = '' OR versions.last_activity_at_unix_ms < ? OR\n"
    "\t\t\t(versions.last_activity_at_unix_ms = ? AND sessions.global_session_id > ?))\n"
    "\t\tORDER BY versions.last_activity_at_unix_ms DESC, sessions.global_session_id ASC LIMIT ?";
// The transcript page query: session, snapshot twice, the cursor's last item
// id and position (see ListTranscript), the limit.
inline constexpr std::string_view kTranscriptPageSQL =
    "SELECT items.item_id, views.view_revision,\n"
    "\t\trevisions.item_kind, revisions.role, revisions.content_blocks_json, revisions.provisional,\n"
    "\t\tviews.presentation_at_unix_ms, views.presentation_ingest_seq, views.presentation_fact_index,\n"
    "\t\tviews.source_kinds_json FROM transcript_view_versions views\n"
    "\t\tJOIN transcript_items items ON items.transcript_item_pk = views.canonical_item_pk\n"
    "\t\tJOIN transcript_revisions revisions ON revisions.transcript_revision_pk = "
    "views.transcript_revision_pk\n"
    "\t\tWHERE views.agent_session_pk = ? AND views.valid_from_seq <= ?\n"
    "\t\tAND (views.valid_to_seq IS NULL OR views.valid_to_seq > ?)\n"
    "\t\tAND (? = '' OR views.presentation_at_unix_ms > ?\n"
    "\t\t\tOR (views.presentation_at_unix_ms = ? AND views.presentation_ingest_seq > ?)\n"
    "\t\t\tOR (views.presentation_at_unix_ms = ? AND views.presentation_ingest_seq = ?\n"
    "\t\t\t\tAND views.presentation_fact_index > ?)\n"
    "\t\t\tOR (views.presentation_at_unix_ms = ? AND views.presentation_ingest_seq = ?\n"
    "\t\t\t\tAND views.presentation_fact_index = ? AND items.item_id > ?))\n"
    "\t\tORDER BY views.presentation_at_unix_ms, views.presentation_ingest_seq,\n"
    "\t\t\tviews.presentation_fact_index, items.item_id LIMIT ?";

inline constexpr size_t kMaxCursorChars = 8192;
inline constexpr size_t kTranscriptPageBudget = 33554432;

base::Result<domain::SessionSummary> scanSessionSummary(rowScanner& row);
base::Result<std::string> encodeCatalogCursor(const catalogCursor& c);
base::Result<catalogCursor> decodeCatalogCursor(std::string_view text);
base::Result<std::string> encodeTranscriptCursor(const transcriptCursor& c);
base::Result<transcriptCursor> decodeTranscriptCursor(std::string_view text);
base::Result<size_t> transcriptPageJSONBytes(uint64_t generation, uint64_t snapshot, std::string_view version,
                                             size_t items, size_t item_bytes, std::string_view next_cursor);

// ---- Schema and migrations ----

struct replacement {
  std::string table;
  std::string sql;
};

struct migration {
  int64_t version;
  std::string name;
  std::vector<std::string> statements;
  std::vector<replacement> replacements;
};

struct schemaDefinition {
  std::string typeName;
  std::string name;
  std::string tableName;
  std::string sql;
  friend bool operator==(const schemaDefinition&, const schemaDefinition&) = default;
};

// The compiled-in steps, versions 1 to 9 in order.
const std::vector<migration>& migrations();

std::string normalizeDDL(std::string_view text);
std::string migrationDigest(int64_t version, std::string_view name, const std::vector<std::string>& statements,
                            const std::vector<replacement>& replacements);
base::Result<std::map<std::string, schemaDefinition>> expectedSchemaDefinitions(int64_t version);
base::Error validateSchemaDefinition(const base::Context& ctx, queryer& q, int64_t version);
base::Result<int64_t> inspectMigrationState(const base::Context& ctx, queryer& q);
base::Error applyMigration(const base::Context& ctx, base::sqlite::Db& db, base::Time now, const migration& step);
// Brings the file to the last step and checks it; the integrity of a file
// already at the last step is left to the caller (see migrate.cc).
base::Error migrate(const base::Context& ctx, base::sqlite::Db& db, base::Time now);

}  // namespace detail
}  // namespace dravik2::storage::sqlite
