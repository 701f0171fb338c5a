// The durable observation store's database file (dravik2.db): the handle,
// the creation and checks of the file, its connection settings, the SQLite
// version gate, the integrity checks and the schema migrations.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sqlite/sqlite.h"
#include "base/time/time.h"
#include "dravik2/errors.h"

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

// The handle to one open durable database.
class Store {
 public:
  Store() = default;
  Store(std::unique_ptr<base::sqlite::Db> db, std::string sqlite_version)
      : db(std::move(db)), sqliteVersion(std::move(sqlite_version)) {}

  // Closes the database handle; nothing to do without one.
  base::Error Close();
  // Checks the connection settings, refreshes sqliteVersion and checks the
  // file's integrity.
  base::Error verifyConnection(const base::Context& ctx);

  // The working connection (one connection, taken in turn).
  std::unique_ptr<base::sqlite::Db> db;
  // The library version read when the connection was last verified.
  std::string sqliteVersion;
};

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
base::Error migrate(const base::Context& ctx, base::sqlite::Db& db, base::Time now);

}  // namespace detail
}  // namespace dravik2::storage::sqlite
