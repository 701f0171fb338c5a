// The live store: one SQLite file, dv2-live.db, holding what the bridge
// currently knows about the agent sessions on this computer. This header is
// the handle (open read-write or read-only, close, origin, clock) and the
// file's schema and migrations, which live-store operations build on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sqlite/sqlite.h"
#include "base/time/time.h"
#include "dravik2/api/v1/observation.h"
#include "dravik2/errors.h"
#include "dravik2/internal/domain/identity.h"
#include "dravik2/internal/domain/model.h"
#include "dravik2/internal/provider/descriptor.h"

namespace dravik2::livecollect {
struct Result;
struct RuntimeRef;
struct RuntimeSnapshot;
}  // namespace dravik2::livecollect

namespace dravik2::livestore {

// Catalog page cursors: compact JSON in unpadded URL-safe base64, accepted
// only in exactly the form EncodeCatalogCursor writes.
base::Result<std::string> EncodeCatalogCursor(std::string_view kind, int64_t last_activity_unix_ms,
                                              std::string_view last_global_session_id);
struct CatalogCursor {
  std::string AgentKind;
  int64_t LastActivityUnixMS = 0;
  std::string LastGlobalSessionID;
};
// An empty text is no cursor: all fields empty.
base::Result<CatalogCursor> DecodeCatalogCursor(std::string_view text);

inline const base::Error& ErrInvalidStorePath = base::Sentinel("invalid dravik2 live store path");
inline const base::Error& ErrSessionNotFound = dravik2::ErrSessionNotFound;
inline const base::Error& ErrInvalidCatalogCursor = dravik2::ErrInvalidCatalogCursor;

// "DV2L" read as a big-endian 32-bit integer.
inline constexpr int64_t kApplicationID = 1146499660;
inline constexpr int64_t kSchemaVersion = 13;

// One live_sessions row in memory. Instants are UTC; the file keeps them in
// whole milliseconds.
struct Row {
  domain::AgentKind AgentKind;
  domain::AgentSessionID AgentSessionID;
  domain::GlobalSessionID GlobalSessionID;
  domain::OriginServerID OriginServerID;
  std::string Title;
  std::string TitleSource;
  std::string CwdSummary;
  base::Time FirstObservedAt;
  base::Time LastActivityAt;
  std::optional<base::Time> EndedAt;  // set while the session is ended
  uint64_t IdentityRevision = 0;
  uint64_t StateVersion = 0;
  bool Working = false;
  bool NeedsUser = false;
  bool Idle = false;
  std::string WaitReason;
  std::string WaitToolName;
  domain::EvidenceClass EvidenceClass;
  base::Time EvidenceObservedAt;
  base::Time EvidenceExpiresAt;
};

// Folds one observation into the session's previous row (none for a new
// session): the row after it, and whether anything changed. An observation
// older than the row's last activity changes nothing.
std::pair<Row, bool> Reduce(const std::optional<Row>& prev, std::string_view origin,
                            const api::v1::Observation& obs);
// Whether state evidence observed at `evidence` is fresh at `now` (at most 15
// minutes old, or in the future), stale, or unknown (a zero instant).
domain::Freshness FreshnessOf(const base::Time& evidence, const base::Time& now);

// How long boundary evidence of a posted observation counts.
inline constexpr base::Duration kDefaultEvidenceValidity = 900 * base::Second;

// One session as the content gate sees it, exactly as it was listed: a
// decision about it takes effect only while the session still matches.
struct ContentCandidate {
  domain::AgentSessionID AgentSessionID;
  domain::GlobalSessionID GlobalSessionID;
  bool Pending = false;
  base::Time LastActivityAt;  // whole milliseconds
  uint64_t IdentityRevision = 0;
  uint64_t StateVersion = 0;
  uint64_t DetailVersion = 0;  // 0 without a detail row
  bool Interactive = false;
  bool LiveRuntime = false;
};

using ContentAction = std::string;
inline constexpr std::string_view kContentHide = "hide";
inline constexpr std::string_view kContentPromote = "promote";
inline constexpr std::string_view kContentRetain = "retain";
inline constexpr std::string_view kContentRemove = "remove";
inline constexpr std::string_view kContentForget = "forget";

struct ContentDecision {
  ContentCandidate Candidate;
  ContentAction Action;
};

// The agent kinds whose content gate is switched on. The daemon switches
// kinds on while writers already ask, hence the lock.
class contentGateKindSet {
 public:
  void Add(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mu_);
    kinds_.insert(kind);
  }
  bool Has(std::string_view kind) const {
    std::lock_guard<std::mutex> lock(mu_);
    return kinds_.find(kind) != kinds_.end();
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> kinds_;
};

namespace detail {

class walCheckpointer;

// A session: agent kind and agent session id.
using sessionKey = std::pair<std::string, std::string>;

// One stored hierarchy row of a session's details.
struct hierarchyRowState {
  std::string parent;
  int64_t visible = 1;
  int64_t at = -1;
  bool operator==(const hierarchyRowState&) const = default;
};
// A newer claim seen in an open transaction that repeated the stored row.
struct stagedHierarchyConfirmation {
  sessionKey key;
  hierarchyRowState row;
  int64_t confirmedAt = 0;
};
// The confirmations one transaction staged, published when it commits.
struct hierarchyConfirmationBatch {
  std::vector<stagedHierarchyConfirmation> staged;
  // Forgets what was staged for sessions the transaction deleted.
  void dropSessions(const std::vector<sessionKey>& sessions);
};
// Delivery receipts written by a run of detail updates in one transaction,
// trimmed to the newest receipts once when the run ends instead of after
// each one; until then a receipt beyond the newest counts as gone.
struct deferredReceiptTrim {
  int64_t added = 0;
};
struct hierarchyConfirmation {
  hierarchyRowState row;
  int64_t confirmedAt = 0;
  uint64_t sequence = 0;
};
// The hierarchy rows that a newer identical claim confirmed after commit:
// a conflicting claim of the same millisecond loses to a confirmed row. Lock
// order: the store's connection first, then mu; nothing takes the
// connection while holding mu.
struct hierarchyConfirmations {
  std::mutex mu;
  std::map<sessionKey, hierarchyConfirmation> entries;
  uint64_t sequence = 0;
  std::function<void()> afterCommit;  // tests

  // Publishes a committed batch; mu is held.
  void publishLocked(const hierarchyConfirmationBatch& batch);
  bool confirmedAfter(std::string_view kind, std::string_view session_id, const hierarchyRowState& row);
};

}  // namespace detail

// What ApplyProviderResult answers: whether the result carried a runtime
// snapshot (also when applying it failed), and the error.
struct ProviderResultApplied {
  bool Snapshot = false;
  base::Error Err;
};

// The latest hook delivery of one agent kind and source version.
struct HookDelivery {
  std::string SourceVersion;
  base::Time DeliveredAt;  // UTC, whole milliseconds
};
// Hook deliveries by agent kind, then by source version.
using HookDeliveryMap = std::map<std::string, std::map<std::string, HookDelivery>>;

// The agent process that runs a session: its pid and an opaque text that
// tells one run of a pid from the next (its start time as printed by the
// system process list).
struct SessionProcess {
  int PID = 0;
  std::string StartIdentity;
  // PID above 0; identity of 1 to 256 bytes without NUL, CR or LF.
  bool valid() const;
};
// Gives, for the pids asked, the start identity of the live process of each
// pid; pids that run no process are absent.
using SessionLivenessLookup =
    std::function<base::Result<std::map<int, std::string>>(const base::Context&, const std::vector<int>&)>;

// One open live store. Its single connection makes the store's operations
// run one after another; other processes wait up to the busy time-out.
struct Store {
  std::unique_ptr<base::sqlite::Db> db;
  // Checkpoints db's write-ahead log off the writers' path; absent for a
  // read-only store. Declared after db: it goes first.
  std::shared_ptr<detail::walCheckpointer> checkpointer;
  domain::OriginServerID origin;
  // The clock; the system clock unless SetNow replaced it.
  std::function<base::Time()> now;
  // Test hooks, empty in normal operation: called with the write's
  // transaction open at the named point of a provider-result or observation
  // write.
  std::function<void()> observationBeforeDetail;
  // The same for provider results; a hook is handed the open transaction and
  // its error fails the write.
  using providerResultHook = std::function<base::Error(base::sqlite::Queryer& tx)>;
  providerResultHook snapshotBeforeReconcile;
  providerResultHook partialBeforeCoverage;
  providerResultHook providerBeforeDetails;
  contentGateKindSet contentGateKinds;
  detail::hierarchyConfirmations hierarchyConfirmations;

  // Closes the database; later calls do nothing.
  base::Error Close();
  const domain::OriginServerID& OriginServerID() const { return origin; }
  // Replaces the clock (tests).
  void SetNow(std::function<base::Time()> fn) { now = std::move(fn); }
  // Now in UTC, cut to whole milliseconds: every stored instant is in them.
  base::Time clock() const;

  // The current catalog change sequence.
  base::Result<uint64_t> CatalogChangeSequence(const base::Context& ctx);

  // Content gate: switches a content-gated kind's gate on, lists the kind's
  // sessions (all, or the pending ones) and applies decisions about them,
  // each re-checked against the session as it is now.
  base::Error EnableContentGate(std::string_view kind);
  bool contentGateActive(std::string_view kind) const;
  base::Result<std::vector<ContentCandidate>> ContentCandidates(const base::Context& ctx, std::string_view kind);
  base::Result<std::vector<ContentCandidate>> PendingContentCandidates(const base::Context& ctx,
                                                                       std::string_view kind);
  base::Result<std::vector<ContentDecision>> ApplyContentDecisions(const base::Context& ctx, std::string_view kind,
                                                                   const std::vector<ContentDecision>& decisions);
  base::Result<bool> hasContentPendingTable(const base::Context& ctx);
  base::Result<std::vector<ContentCandidate>> queryContentCandidates(const base::Context& ctx, std::string_view sql,
                                                                     std::string_view kind);

  // Applies one detail update (title, turn, pending interaction, hierarchy,
  // tool call, metadata) at most once per delivery id.
  base::Error ApplyDetailUpdate(const base::Context& ctx, const domain::DetailUpdate& update);
  base::Error validateDetailUpdate(const base::Context& ctx, const domain::DetailUpdate& update) const;
  base::Error applyDetailUpdateTx(const base::Context& ctx, base::sqlite::Queryer& q,
                                  detail::hierarchyConfirmationBatch& batch,
                                  std::optional<std::map<detail::sessionKey, int64_t>>* inserted,
                                  const domain::DetailUpdate& update, detail::deferredReceiptTrim* trim = nullptr);
  // Settles a hierarchy claim: whether the detail and the catalog changed.
  base::Result<std::pair<bool, bool>> applyHierarchyUpdate(const base::Context& ctx, base::sqlite::Queryer& q,
                                                           detail::hierarchyConfirmationBatch& batch,
                                                           const domain::DetailUpdate& update);
  // Commits a transaction that may have applied detail updates, publishing
  // its staged confirmations with it.
  base::Error commitDetailTx(const base::Context& ctx, base::sqlite::Tx& tx,
                             const detail::hierarchyConfirmationBatch& batch);
  void pruneHierarchyConfirmations(const base::Context& ctx);
  base::Result<std::map<detail::sessionKey, detail::hierarchyRowState>> hierarchyRowStates(const base::Context& ctx);

  // Detail reads: the detail record (one transaction), the summary with the
  // detail (one transaction), which of up to 32 exact tool calls ended, and
  // the state and detail versions.
  base::Result<domain::SessionDetail> GetSessionDetail(const base::Context& ctx, std::string_view global);
  base::Result<std::pair<domain::SessionSummary, domain::SessionDetail>> GetSessionDetailSnapshot(
      const base::Context& ctx, std::string_view global);
  base::Result<std::set<std::string>> EndedToolCalls(const base::Context& ctx, std::string_view global,
                                                     const std::vector<std::string>& call_ids);
  base::Result<std::pair<uint64_t, uint64_t>> LiveVersions(const base::Context& ctx, std::string_view global);
  base::Result<domain::SessionDetail> getSessionDetail(const base::Context& ctx, base::sqlite::Queryer& q,
                                                       std::string_view global);

  // Sweeps evidence that expired at the store's clock (inclusive): session
  // flags, runtimes and runtime coverage become "unknown", each changed
  // session one state version later, the catalog counted once.
  base::Error SweepExpired(const base::Context& ctx);
  base::Error sweepExpired(const base::Context& ctx, const base::Time& at);
  // Collection status: the set of sources (at most 16), each attempt, and
  // every source's status by name.
  base::Error InitializeCollectionSources(const base::Context& ctx, const std::vector<std::string>& sources);
  base::Error RecordCollectionStatus(const base::Context& ctx, std::string_view source, const base::Time& at,
                                     std::string_view result);
  base::Result<std::vector<domain::CollectionSourceStatus>> GetCollectionStatus(const base::Context& ctx);

  // Reads. A catalog page: sessions of the catalog, newest activity first,
  // continuing after the cursor of the previous page of the same filter.
  base::Result<domain::SessionPage> ListSessions(const base::Context& ctx, const domain::SessionFilter& filter,
                                                 const domain::PageRequest& page);
  // One session's summary, whether or not the catalog shows it.
  base::Result<domain::SessionSummary> GetSession(const base::Context& ctx, std::string_view global);
  // One session's state, merged from its row and its runtimes.
  base::Result<domain::SessionState> GetSessionState(const base::Context& ctx, std::string_view global);
  // Whether sessions are visible at the top level of the catalog: shown,
  // without a parent and, for the kinds that need it, with hierarchy
  // evidence. Unknown sessions are not.
  base::Result<bool> IsCatalogVisibleTopLevel(const base::Context& ctx, std::string_view global);
  base::Result<std::map<std::string, bool>> CatalogVisibleTopLevelBatch(const base::Context& ctx,
                                                                        const std::vector<std::string>& globals);

  // Provider results: writes one live collection scan (a runtime snapshot, a
  // partial result or plain observations) in one transaction, keeping the
  // kind's runtime coverage. A snapshot is applied under its own kind.
  ProviderResultApplied ApplyProviderResult(const base::Context& ctx, std::string_view kind, const base::Time& at,
                                            const livecollect::Result& result);
  base::Error applyProviderSnapshot(const base::Context& ctx, const std::vector<api::v1::Observation>& observations,
                                    const std::vector<domain::DetailUpdate>& details,
                                    const livecollect::RuntimeSnapshot& snapshot);
  base::Error applyProviderPartialSnapshot(const base::Context& ctx,
                                           const std::vector<api::v1::Observation>& observations,
                                           const std::vector<domain::DetailUpdate>& details, std::string_view kind,
                                           const base::Time& at);
  base::Error applyProviderObservations(const base::Context& ctx,
                                        const std::vector<api::v1::Observation>& observations,
                                        const std::vector<domain::DetailUpdate>& details, std::string_view kind,
                                        const base::Time& at);
  // Deletes the kind's runtimes that the snapshot does not list and marks
  // the coverage complete: whether the kind's sessions changed.
  base::Result<bool> reconcileRuntimeSnapshotTx(const base::Context& ctx, base::sqlite::Queryer& q,
                                                std::string_view kind,
                                                const std::vector<livecollect::RuntimeRef>& runtimes,
                                                const base::Time& at);
  base::Error applyProviderDetailTx(const base::Context& ctx, base::sqlite::Queryer& q,
                                    detail::hierarchyConfirmationBatch& batch,
                                    std::optional<std::map<detail::sessionKey, int64_t>>* inserted,
                                    const domain::DetailUpdate& update, detail::deferredReceiptTrim* trim);
  // Applies a result's detail updates in order, trimming the receipts once
  // at the end.
  base::Error applyProviderDetailsTx(const base::Context& ctx, base::sqlite::Queryer& q,
                                     detail::hierarchyConfirmationBatch& batch,
                                     std::optional<std::map<detail::sessionKey, int64_t>>* inserted,
                                     const std::vector<domain::DetailUpdate>& details);

  // Hook events. One event with its detail update, in one transaction and
  // at most once per delivery id; the event's part inside the caller's
  // transaction (turn correlation, sub-agent waits, run starts, turn starts).
  base::Error ApplyObservationDetail(const base::Context& ctx, const api::v1::Observation& obs,
                                     const domain::DetailUpdate& update);
  base::Error applyHookObservationTx(const base::Context& ctx, base::sqlite::Queryer& q, const base::Time& now,
                                     std::optional<std::map<detail::sessionKey, int64_t>>& inserted,
                                     const api::v1::Observation& obs, const domain::DetailUpdate& update);
  // A turn end read from the agent's transcript: whether the session changed.
  base::Result<bool> ApplyTurnEnd(const base::Context& ctx, std::string_view kind, std::string_view session_id,
                                  const base::Time& at);
  // A turn the user interrupted: state reset and detail update applied.
  base::Result<bool> ApplyTurnInterrupt(const base::Context& ctx, const api::v1::Observation& obs,
                                        const domain::DetailUpdate& update);
  // Open sessions of the kind that work or wait for the user, newest first.
  base::Result<std::vector<std::string>> ActiveSessionIDs(const base::Context& ctx, std::string_view kind,
                                                          int limit);
  // Renews the needs-user state of a session waiting in a blocking dialog
  // for `call_id`, keeping its last activity.
  base::Result<bool> RefreshPendingDialog(const base::Context& ctx, std::string_view call_id,
                                          const api::v1::Observation& obs);
  base::Result<HookDeliveryMap> HookDeliveries(const base::Context& ctx);

  // Session processes: binds a session to the process of its run (a new
  // process ends the previous run and reopens an ended session), ends the
  // open sessions whose process is gone, and reads when a session ended and
  // when its last run ended.
  base::Error RecordSessionProcess(const base::Context& ctx, std::string_view kind, std::string_view session_id,
                                   std::string_view delivery_id, const SessionProcess& process);
  base::Error EndExitedSessions(const base::Context& ctx, const SessionLivenessLookup& lookup);
  // The instant the session ended and true; the zero instant and false while
  // it is open.
  base::Result<std::pair<base::Time, bool>> SessionEndedAt(const base::Context& ctx, std::string_view global);
  // The instant the session's last run ended and true; false when none is
  // recorded.
  base::Result<std::pair<base::Time, bool>> LastRunEnd(const base::Context& ctx, std::string_view global);

  // Applies one observation in its own transaction, with evidence of class
  // "direct_boundary" or "direct_current" valid for `validity`; records the
  // hook delivery when asked, even when the observation changed nothing.
  base::Error applyObservation(const base::Context& ctx, std::string_view evidence_class, base::Duration validity,
                               bool record_delivery, const api::v1::Observation& obs);
  // The same inside the caller's transaction. `inserted` (may be null: every
  // catalog change then counts at once) collects the sessions it creates.
  base::Result<bool> applyObservationTx(const base::Context& ctx, base::sqlite::Queryer& q,
                                        std::string_view evidence_class, base::Duration validity, bool force_reset,
                                        std::optional<std::map<std::pair<std::string, std::string>, int64_t>>* inserted,
                                        const api::v1::Observation& obs, const base::Time& now);
};

// Reads the hook deliveries of the live database at `path` through a
// short-lived read-only connection of its own (another process may own the
// file); a missing file has none.
base::Result<HookDeliveryMap> ReadHookDeliveriesReadOnly(const base::Context& ctx, const std::string& path);

// Opens or creates the store at `path` (absolute and clean, a regular file
// or missing) for reading and writing: creates, protects, migrates and
// verifies the file, and reads or makes its origin.
base::Result<std::unique_ptr<Store>> Open(const base::Context& ctx, const std::string& path);
// Opens an existing current store for reading only; no migration, no
// creation.
base::Result<std::unique_ptr<Store>> OpenReadOnly(const base::Context& ctx, const std::string& path);
// Close and OriginServerID of a store that may be absent.
base::Error Close(Store* store);
domain::OriginServerID OriginServerID(const Store* store);

namespace detail {

using queryer = base::sqlite::Queryer;

// An absolute path already in its clean form.
bool validLiveStorePath(const std::string& path);
// The UTC instant of a stored Unix-milliseconds column.
inline base::Time fromUnixMS(int64_t ms) { return base::Time::UnixMilli(ms).UTC(); }

// Reads the journal mode a fresh connection ended up in; replaceable so that
// tests can play a file system without the write-ahead log.
extern base::Result<std::string> (*readLiveJournalMode)(const base::Context& ctx, queryer& q);

// The connection settings of a read-write open, synchronous "NORMAL" or
// "FULL", and of a read-only open.
base::sqlite::Options liveDatabaseOptions(const std::string& path, std::string_view synchronous);
base::sqlite::Options liveReadOnlyOptions(const std::string& path);
// Connects with synchronous NORMAL, and again with FULL when the write-ahead
// log is not in effect; `wal_hook` goes to the connection's options.
base::Result<std::unique_ptr<base::sqlite::Db>> openLiveDatabase(const base::Context& ctx, const std::string& path,
                                                                 std::function<bool(int)> wal_hook = {});

// Checkpoints a live database's write-ahead log on a connection and thread
// of its own, so that a commit does not wait for the copying and syncing.
// The writer's connection hands its commits to Hook(); past
// kWalWriterCheckpointPages (the checkpointer keeps falling behind a writer
// that never pauses, so the log cannot start over) the writer checkpoints
// itself, which keeps the log bounded.
class walCheckpointer {
 public:
  static constexpr int kWalCheckpointPages = 1000;
  static constexpr int kWalWriterCheckpointPages = 8000;

  // Null when its connection or thread cannot be had: the writer's
  // connection then keeps SQLite's own checkpoint.
  static std::shared_ptr<walCheckpointer> Start(const std::string& path);
  ~walCheckpointer();
  walCheckpointer(const walCheckpointer&) = delete;
  walCheckpointer& operator=(const walCheckpointer&) = delete;

  std::function<bool(int)> Hook() const;
  // Ends the thread after the checkpoint in progress and closes the
  // connection; later calls do nothing.
  void Stop();

 private:
  struct State;
  explicit walCheckpointer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Brings the file to schema version 13 (fresh or from versions 1 to 12) and
// verifies it; refuses foreign and newer files.
base::Error migrate(const base::Context& ctx, base::sqlite::Db& db);
base::Error verifySchema(const base::Context& ctx, queryer& q);
// The tables, indexes and columns added after version 13, made when missing
// on every read-write open.
base::Error ensureAdditiveSchema(const base::Context& ctx, base::sqlite::Db& db);
base::Result<bool> tableHasColumn(const base::Context& ctx, queryer& q, std::string_view table,
                                  std::string_view column);
// The file's origin server id, made and stored on first use.
base::Result<domain::OriginServerID> ensureLocalOrigin(const base::Context& ctx, queryer& q);


// Sessions inserted by the running transaction, with the catalog changes
// deferred for each: a session inserted and evicted in one transaction
// leaves no change behind. Absent until the transaction inserts a session.
using insertedSessions = std::optional<std::map<sessionKey, int64_t>>;
// Deletes the rows of `table` beyond the `keep` highest values of its
// sequence column `seq` (both fixed names of this package).
base::Error keepNewest(const base::Context& ctx, queryer& q, std::string_view table, std::string_view seq,
                       int64_t keep);
// Under a deferred trim: whether the stored receipt of `delivery_id` would
// already be gone had the receipts been trimmed after each one written.
base::Result<bool> receiptTrimmedTx(const base::Context& ctx, queryer& q, const deferredReceiptTrim& trim,
                                    std::string_view delivery_id);
// Ends a deferred trim: keeps the newest receipts if any were written.
base::Error finishReceiptTrimTx(const base::Context& ctx, queryer& q, const deferredReceiptTrim& trim);
// Enters a session the transaction just inserted, with no change counted.
void enterInserted(insertedSessions& inserted, std::string_view kind, std::string_view session_id);
// Adds one to catalog_change_seq.
base::Error bumpCatalog(const base::Context& ctx, queryer& q);
// Counts one catalog change of the session: deferred when `inserted` holds
// it, else added to catalog_change_seq at once.
base::Error bumpCatalog(const base::Context& ctx, queryer& q, insertedSessions& inserted, std::string_view kind,
                        std::string_view session_id);


// How many sessions the store keeps, and how many of them may be pending
// behind the content gate; 0 or below means the default.
inline int64_t liveSessionCapacity = 5000;
inline int64_t contentPendingCapacity = 500;
// Up to this many surplus sessions are evicted one look-up at a time; more
// are ordered all at once by evictOverflowSQL.
inline int64_t evictOneByOneLimit = 16;
// How many content probe records are kept; below 1 means 1.
inline int64_t contentProbeRecordLimit = 10000;
inline constexpr int64_t kDeliveryTombstoneLimit = 10000;

// The capacity pass at the end of a write that can add sessions: evicts
// surplus pending and other sessions, drops them from `batch` (may be null)
// and settles the catalog changes deferred in `inserted`, which it consumes.
base::Error enforceCapacity(const base::Context& ctx, queryer& q, int64_t now_ms, insertedSessions& inserted,
                            hierarchyConfirmationBatch* batch);
// The two evicting statements (bound ?1 is now, ?2 how many or the bound).
const std::string& evictOverflowSQL();
const std::string& evictPendingSQL();
// The first session of the eviction order with its key (bound ?1 is now);
// no row when probe records of several kinds need counting.
const std::string& nextToEvictSQL();
base::Result<std::vector<sessionKey>> evictOverflowSessions(const base::Context& ctx, queryer& q, int64_t now_ms);
base::Error settleCatalog(const base::Context& ctx, queryer& q, insertedSessions& inserted,
                          const std::vector<sessionKey>& evicted);

// Content gate bookkeeping inside the caller's transaction.
base::Error enforceContentPendingCapacity(const base::Context& ctx, queryer& q, int64_t now_ms);
base::Error markContentPendingTx(const base::Context& ctx, queryer& q, std::string_view kind,
                                 std::string_view session_id);
base::Result<bool> contentPendingTx(const base::Context& ctx, queryer& q, std::string_view kind,
                                    std::string_view session_id);
base::Error forgetContentProbeTx(const base::Context& ctx, queryer& q, std::string_view kind,
                                 std::string_view session_id);
base::Result<bool> applyContentDecisionTx(const base::Context& ctx, queryer& q, std::string_view kind,
                                          int64_t now_ms, const ContentDecision& decision);
// Whether a delivery id was applied or its session removed; whether it has a
// tombstone. An empty id is neither.
base::Result<bool> deliveryHandled(const base::Context& ctx, queryer& q, std::string_view delivery_id);
base::Result<bool> deliveryTombstoned(const base::Context& ctx, queryer& q, std::string_view delivery_id);

// The pure steps of the reducer.
void applyEvent(Row& row, const api::v1::Observation& obs);
bool rowsEqual(const Row& a, const Row& b);
std::pair<Row, bool> reduceAttributedSession(const std::optional<Row>& prev, std::string_view origin,
                                             const api::v1::Observation& obs);

// Per-runtime state, inside the caller's transaction.
struct storedRuntime {
  std::string activity, wait, evidence_class;
  int64_t observed = 0, expires = 0;
};
// The observed runtime's row as one observation first read it, kept so that
// its later steps do not read it again (they write no runtime in between).
struct runtimeRead {
  bool done = false;
  std::optional<storedRuntime> row;
};
base::Result<bool> runtimeHeartbeat(const base::Context& ctx, queryer& q, const api::v1::Observation& obs,
                                    runtimeRead* read = nullptr);
base::Result<std::pair<Row, bool>> keepActivityOnHeartbeat(const base::Context& ctx, queryer& q,
                                                           const api::v1::Observation& obs, const Row& prev,
                                                           Row next, runtimeRead* read = nullptr);
base::Result<bool> applyRuntimeObservation(const base::Context& ctx, queryer& q, std::string_view evidence_class,
                                           const base::Time& expires, const api::v1::Observation& obs,
                                           runtimeRead* read = nullptr);
// With `bump` null a changed runtime of an existing session advances its
// state version at once; otherwise *bump is set and the caller advances it.
base::Result<bool> applyRuntimeEvidence(const base::Context& ctx, queryer& q, bool attributed, bool existed,
                                        std::string_view evidence_class, const api::v1::Observation& obs,
                                        const base::Time& expires, runtimeRead* read = nullptr,
                                        bool* bump = nullptr);
base::Result<bool> endRuntimeQuestionWaits(const base::Context& ctx, queryer& q, const api::v1::Observation& obs);

// Session rows.
base::Result<Row> loadRow(const base::Context& ctx, queryer& q, std::string_view kind, std::string_view session_id);
base::Error insertRow(const base::Context& ctx, queryer& q, const Row& row);
base::Error updateRow(const base::Context& ctx, queryer& q, const Row& row);

// Ending a session or one run of it.
bool endRow(Row& row, const base::Time& at);
base::Result<bool> deleteSessionRuntimes(const base::Context& ctx, queryer& q, std::string_view kind,
                                         std::string_view session_id);
base::Error forgetSessionProcess(const base::Context& ctx, queryer& q, std::string_view kind,
                                 std::string_view session_id);
base::Result<bool> endRunEvidenceTx(const base::Context& ctx, queryer& q, std::string_view kind,
                                    std::string_view session_id, const base::Time& at);

// The SQL test that session `s` (with its details row `d`, possibly NULL) is
// interactive at the bound instant `now`: unexpired working or needs-user
// flags, a pending interaction, an unexpired busy runtime or a running tool.
std::string interactiveSQL(std::string_view now);
// The SQL test that session `s` has a runtime whose evidence is unexpired.
std::string liveRuntimeSQL(std::string_view now);

// A summary from the ten summary columns of a session row; a stored global
// id that does not match the row (or the store's origin) is corrupt.
base::Result<domain::SessionSummary> scanSummary(base::sqlite::RowScanner& row, std::string_view origin,
                                                 const base::Time& now);
// The catalog page query: kind filter twice, cursor id, activity twice, id,
// and the row limit.
const std::string& livePageSQL();
// "failed" when a failed turn is recorded for the session, else empty.
base::Result<std::string> terminalStatusTx(const base::Context& ctx, queryer& q, std::string_view kind,
                                           std::string_view session_id);
bool hierarchyManagedKind(std::string_view kind);
bool catalogHidesChildrenKind(std::string_view kind);
bool livePendingProjectionKind(std::string_view kind);

// Detail read steps: unknown or dated metadata values, the relation to the
// parent (a walk of at most 256 lookups), runtimes and active tool calls.
void normalizeMetadata(domain::SessionMetadata& m, const base::Time& now);
domain::SessionRelation resolveRelation(const base::Context& ctx, queryer& q, std::string_view kind,
                                        std::string_view session_id, std::string_view parent,
                                        std::string_view origin);
base::Error loadRuntimeDetails(const base::Context& ctx, queryer& q, std::string_view kind,
                               std::string_view session_id, domain::SessionDetail& out);
base::Error loadActiveTools(const base::Context& ctx, queryer& q, std::string_view kind, std::string_view session_id,
                            domain::SessionDetail& out);

// Marks the kind's runtime coverage partial for 90 s after a partial
// snapshot at `at`; unless it was partial already, every session of the kind
// moves one state version on and the catalog counts a change.
base::Error setRuntimeCoveragePartialTx(const base::Context& ctx, queryer& q, std::string_view kind,
                                        const base::Time& at, bool existed, std::string_view previous);

// Child waits, compaction and turn failures, inside the caller's
// transaction, given the session's row before the observation (none for a
// new session).
base::Error applyHookTurnStateTx(const base::Context& ctx, queryer& q, const std::optional<Row>& prior,
                                 insertedSessions& inserted, const api::v1::Observation& obs);
base::Error applyChildWaitTx(const base::Context& ctx, queryer& q, const std::optional<Row>& prior,
                             insertedSessions& inserted, const api::v1::Observation& obs);
base::Error openChildWait(const base::Context& ctx, queryer& q, bool open, bool marked,
                          const api::v1::Observation& obs, const Row& prior);
base::Error endChildWait(const base::Context& ctx, queryer& q, std::string_view kind, std::string_view session_id,
                         insertedSessions& inserted);
// Whether an idle event at `at` only updates the state a marked child wait
// will restore, leaving the waiting row alone.
base::Result<bool> idleUnderChildWait(const base::Context& ctx, queryer& q, const base::Time& at, const Row& row);
base::Result<std::string> currentTurn(const base::Context& ctx, queryer& q, std::string_view kind,
                                      std::string_view session_id);
base::Result<std::string> parentSession(const base::Context& ctx, queryer& q, std::string_view kind,
                                        std::string_view session_id);
base::Error saveCompaction(const base::Context& ctx, queryer& q, const api::v1::Observation& obs, const Row& prior);
base::Error endCompaction(const base::Context& ctx, queryer& q, insertedSessions& inserted,
                          const api::v1::Observation& obs);
base::Result<std::optional<Row>> takeCompaction(const base::Context& ctx, queryer& q,
                                                const api::v1::Observation& obs);
base::Error deleteCompaction(const base::Context& ctx, queryer& q, const api::v1::Observation& obs);
base::Error setTurnFailed(const base::Context& ctx, queryer& q, bool failed, insertedSessions& inserted,
                          const api::v1::Observation& obs);

// The detail steps inside the caller's transaction: whether the catalog
// changed (title), whether the detail changed (tools, metadata).
base::Result<bool> applyTitleUpdate(const base::Context& ctx, queryer& q, const domain::DetailUpdate& update);
base::Result<bool> applyToolUpdate(const base::Context& ctx, queryer& q, const domain::DetailUpdate& update);
base::Result<bool> applyMetadataUpdate(const base::Context& ctx, queryer& q, const domain::DetailUpdate& update);
inline constexpr int64_t kDetailReceiptLimit = 10000;
inline constexpr int64_t kActiveToolLimit = 256;
inline constexpr int64_t kEndedToolsKept = 255;

// Hook bookkeeping inside the caller's transaction: the delivery record
// (the later instant kept), whether a turn end belongs to an older turn, and
// every delivery row read.
base::Error recordHookDelivery(const base::Context& ctx, queryer& q, std::string_view kind,
                               std::string_view source_version, const base::Time& now);
base::Result<bool> staleTurnEnd(const base::Context& ctx, queryer& q, const api::v1::Observation& obs,
                                const domain::DetailUpdate& update);
base::Result<HookDeliveryMap> readHookDeliveries(const base::Context& ctx, queryer& q);

// Session processes: one open session's recorded process; ending the run a
// new one replaces (at the delivery's application or at an instant), and
// ending a session whose process exited. endPredecessorRunTx counts a
// catalog change when it clears a wait.
struct trackedSessionProcess {
  std::string kind;
  std::string sessionID;
  SessionProcess process;
};
base::Result<std::vector<trackedSessionProcess>> trackedSessionProcesses(const base::Context& ctx, queryer& q);
base::Error endPredecessorRunTx(const base::Context& ctx, queryer& q, std::string_view kind,
                                std::string_view session_id, const base::Time& at);
base::Error endNewRunPredecessorTx(const base::Context& ctx, queryer& q, std::string_view kind,
                                   std::string_view session_id, std::string_view delivery_id);
base::Result<bool> endExitedSessionTx(const base::Context& ctx, queryer& q, const base::Time& at,
                                      std::string_view kind, std::string_view session_id, const SessionProcess& p);

// The descriptor lookup the content gate asks; replaceable for tests.
extern std::optional<provider::Descriptor> (*lookupDescriptor)(std::string_view kind);
// Whether the kind has a descriptor whose selected trait is set.
bool providerTrait(std::string_view kind, bool api::v1::Traits::*trait);

using descriptorPick = std::function<bool(const provider::Descriptor&)>;
// The quoted, comma-separated SQL list of the kinds `pick` accepts (all when
// empty), in descriptor order. A name that is not a SQL-safe identifier stops
// the program.
std::string sqlAgentKindList(const descriptorPick& pick);
std::string sqlAgentKindListOf(const std::vector<provider::Descriptor>& descriptors, const descriptorPick& pick);
// The three lists made at start: catalog kinds, kinds whose catalog hides
// children, kinds whose eviction prefers hidden children.
const std::string& catalogKindsSQL();
const std::string& catalogHidesChildrenKindsSQL();
const std::string& evictionPrefersHiddenChildrenKindsSQL();
// The agent-kind CHECK text of the current schema, as the file stores it.
const std::string& agentKindCheck();

}  // namespace detail

}  // namespace dravik2::livestore
