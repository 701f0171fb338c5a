// The live store: one SQLite file, dv2-live.db, holding what the bridge
// currently knows about the agent sessions on this computer. This header is
// the handle (open read-write or read-only, close, origin, clock) and the
// file's schema and migrations, which live-store operations build on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sqlite/sqlite.h"
#include "base/time/time.h"
#include "dravik2/errors.h"
#include "dravik2/internal/domain/identity.h"
#include "dravik2/internal/provider/descriptor.h"

namespace dravik2::livestore {

inline const base::Error& ErrInvalidStorePath = base::Sentinel("invalid dravik2 live store path");
inline const base::Error& ErrSessionNotFound = dravik2::ErrSessionNotFound;
inline const base::Error& ErrInvalidCatalogCursor = dravik2::ErrInvalidCatalogCursor;

// "DV2L" read as a big-endian 32-bit integer.
inline constexpr int64_t kApplicationID = 1146499660;
inline constexpr int64_t kSchemaVersion = 13;

// One open live store. Its single connection makes the store's operations
// run one after another; other processes wait up to the busy time-out.
struct Store {
  std::unique_ptr<base::sqlite::Db> db;
  domain::OriginServerID origin;
  // The clock; the system clock unless SetNow replaced it.
  std::function<base::Time()> now;
  // Test hooks, empty in normal operation: called with the write's
  // transaction open at the named point of a provider-result or observation
  // write.
  std::function<void()> snapshotBeforeReconcile;
  std::function<void()> partialBeforeCoverage;
  std::function<void()> observationBeforeDetail;
  std::function<void()> providerBeforeDetails;

  // Closes the database; later calls do nothing.
  base::Error Close();
  const domain::OriginServerID& OriginServerID() const { return origin; }
  // Replaces the clock (tests).
  void SetNow(std::function<base::Time()> fn) { now = std::move(fn); }
  // Now in UTC, cut to whole milliseconds: every stored instant is in them.
  base::Time clock() const;
};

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

// Reads the journal mode a fresh connection ended up in; replaceable so that
// tests can play a file system without the write-ahead log.
extern base::Result<std::string> (*readLiveJournalMode)(const base::Context& ctx, queryer& q);

// The connection settings of a read-write open, synchronous "NORMAL" or
// "FULL", and of a read-only open.
base::sqlite::Options liveDatabaseOptions(const std::string& path, std::string_view synchronous);
base::sqlite::Options liveReadOnlyOptions(const std::string& path);
// Connects with synchronous NORMAL, and again with FULL when the write-ahead
// log is not in effect.
base::Result<std::unique_ptr<base::sqlite::Db>> openLiveDatabase(const base::Context& ctx, const std::string& path);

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
// leaves no change behind.
using insertedSessions = std::map<std::pair<std::string, std::string>, int64_t>;
// Counts one catalog change of the session: deferred when `inserted` holds
// it, else added to catalog_change_seq at once.
base::Error bumpCatalog(const base::Context& ctx, queryer& q, insertedSessions* inserted, std::string_view kind,
                        std::string_view session_id);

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
