#include "base/format/format.h"
#include "base/path/path.h"
#include "dravik2/internal/storage/sqlite/store.h"

namespace dravik2::storage::sqlite {

using base::Errorf;

namespace {

// Brings the schema up to date on a connection of its own, without the
// write-ahead log, and closes it before the working connection opens.
base::Result<std::string> MigrateFile(const base::Context& ctx, const std::string& path, base::Time now) {
  auto db = detail::openDatabase(ctx, detail::databaseDSN(path, false));
  if (!db.ok()) return db.error();
  base::Result<std::string> version = detail::runtimeSQLiteVersion(ctx, **db);
  base::Error failed = version.ok() ? detail::migrate(ctx, **db, now) : version.error();
  base::Error closed = (*db)->Close();
  if (failed) return failed;
  if (closed) return Errorf("close migration database: %w", closed);
  return version;
}

}  // namespace

base::Result<std::unique_ptr<Store>> Open(const base::Context& ctx, const std::string& path,
                                          const base::Clock* clock) {
  if (clock == nullptr) clock = &base::RealClock();
  if (path.empty() || path[0] != '/' || base::path::Clean(path) != path) return ErrInvalidDatabasePath;
  if (base::Error e = detail::ensureDatabaseFile(path)) return e;
  base::Result<std::string> version = MigrateFile(ctx, path, clock->Now());
  if (!version.ok()) return version.error();
  if (base::Error e = detail::ensureDatabaseFile(path)) return e;
  auto db = detail::openDatabase(ctx, detail::databaseDSN(path, true));
  if (!db.ok()) return db.error();
  auto store = std::make_unique<Store>(std::move(db).value(), std::move(version).value());
  store->clock = clock;
  base::Error err = store->verifyConnection(ctx);
  if (!err) {
    base::Result<int64_t> state = detail::inspectMigrationState(ctx, *store->db);
    if (!state.ok()) err = state.error();
  }
  if (!err) err = detail::verifyStoredIdentityAndActivation(ctx, *store->db);
  if (err) {
    (void)store->Close();
    return err;
  }
  return store;
}

}  // namespace dravik2::storage::sqlite
