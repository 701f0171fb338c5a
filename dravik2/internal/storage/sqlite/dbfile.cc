#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/format/format.h"
#include "base/text/text.h"
#include "dravik2/internal/sqliteuri/sqliteuri.h"
#include "dravik2/internal/storage/sqlite/store.h"

namespace dravik2::storage::sqlite {

using base::Errorf;

base::Error Store::Close() {
  if (!db) return {};
  return db->Close();
}

base::Error Close(Store* store) {
  if (store == nullptr) return {};
  return store->Close();
}

namespace detail {

namespace {

int OpenWithOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

base::Result<std::string> SelectSQLiteVersion(const base::Context& ctx, queryer& q) {
  std::string v;
  if (base::Error e = q.QueryRow(ctx, "SELECT sqlite_version()").Scan(&v)) return e;
  return v;
}

std::string Dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The first three numbers of a version text; see compareSQLiteVersions.
void VersionNumbers(std::string_view v, int64_t out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = 0;
  for (int i = 0; i < 4; ++i) {
    size_t dot = i < 3 ? v.find('.') : std::string_view::npos;
    std::string_view piece = v.substr(0, dot);
    if (i < 3) {
      size_t first = piece.find_first_of("0123456789");
      piece = first == std::string_view::npos ? std::string_view() : piece.substr(first);
      size_t last = piece.find_last_of("0123456789");
      piece = last == std::string_view::npos ? std::string_view() : piece.substr(0, last + 1);
      int64_t n = 0;
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
      out[i] = (ec == std::errc() && end == piece.data() + piece.size() && !piece.empty()) ? n : 0;
    }
    if (dot == std::string_view::npos) break;
    v = v.substr(dot + 1);
  }
}

}  // namespace

int (*openFile)(const char* path, int flags, mode_t mode) = OpenWithOpen;
base::Result<std::string> (*querySQLiteVersion)(const base::Context& ctx, queryer& q) = SelectSQLiteVersion;

base::Error syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::PathErr("open", dir, errno);
  base::Error flush, close;
  if (::fsync(fd) != 0) flush = base::PathErr("sync", dir, errno);
  if (::close(fd) != 0) close = base::PathErr("close", dir, errno);
  return base::Join({flush, close});
}

base::Result<OwnedFile> openOwnedSingleLinkFile(const std::string& path, int flags) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return base::PathErr("lstat", path, errno);
  if (!S_ISREG(before.st_mode)) return ErrUnsafeFileIdentity;
  OwnedFile f;
  f.fd = openFile(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0);
  if (f.fd < 0) return base::PathErr("open", path, errno);
  if (::fstat(f.fd, &f.info) != 0) {
    base::Error err = base::PathErr("stat", path, errno);
    ::close(f.fd);
    return err;
  }
  if (!S_ISREG(f.info.st_mode) || f.info.st_dev != before.st_dev || f.info.st_ino != before.st_ino ||
      f.info.st_nlink != 1) {
    ::close(f.fd);
    return ErrUnsafeFileIdentity;
  }
  return f;
}

base::Error ensureDatabaseFile(const std::string& path) {
  struct stat st {};
  int rc = ::lstat(path.c_str(), &st);
  if (rc != 0 && errno == ENOENT) {
    int fd = openFile(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Errorf("%w: create database: %v", ErrInvalidDatabasePath, base::PathErr("open", path, errno));
    // The umask must not widen or narrow the private mode.
    (void)::fchmod(fd, 0600);
    if (::fsync(fd) != 0) {
      base::Error err = base::PathErr("sync", path, errno);
      ::close(fd);
      return Errorf("sync new database: %w", err);
    }
    if (::close(fd) != 0) return Errorf("close new database: %w", base::PathErr("close", path, errno));
    if (base::Error err = syncDirectory(Dir(path))) return Errorf("sync new database directory: %w", err);
    rc = ::lstat(path.c_str(), &st);
  }
  if (rc != 0) return Errorf("%w: inspect database: %v", ErrInvalidDatabasePath, base::PathErr("lstat", path, errno));
  if (!S_ISREG(st.st_mode)) return Errorf("%w: database must be a regular file", ErrInvalidDatabasePath);
  base::Result<OwnedFile> f = openOwnedSingleLinkFile(path, O_RDWR);
  if (!f.ok()) return Errorf("%w: database is not readable/writable: %v", ErrInvalidDatabasePath, f.error());
  if (::close(f->fd) != 0) {
    return Errorf("close database validation handle: %w", base::PathErr("close", path, errno));
  }
  return {};
}

std::string databaseDSN(const std::string& path, bool wal) {
  sqliteuri::URL u = sqliteuri::FileURL(path);
  sqliteuri::Values q;
  q.Add("_pragma", "busy_timeout(5000)");
  q.Add("_pragma", "foreign_keys(1)");
  q.Add("_pragma", "synchronous(FULL)");
  q.Add("_pragma", "trusted_schema(OFF)");
  if (wal) q.Add("_pragma", "journal_mode(WAL)");
  q.Add("_txlock", "immediate");
  q.Add("mode", "rwc");
  u.raw_query = q.Encode();
  return u.String();
}

base::Result<std::unique_ptr<base::sqlite::Db>> openDatabase(const base::Context& ctx, const std::string& uri) {
  // SQLite reads the path and mode from the URI itself and ignores the
  // parameters it does not know; the pragmas and the begin mode are ours.
  base::sqlite::Options o;
  o.uri = uri;
  size_t mark = uri.find('?');
  sqliteuri::Values q;
  if (uri.rfind("file:", 0) != 0 ||
      (mark != std::string::npos && !sqliteuri::ParseQuery(std::string_view(uri).substr(mark + 1), &q))) {
    return Errorf("open dravik2 database: %w", base::Errorf("invalid SQLite URI %q", uri));
  }
  for (const auto& [name, value] : q.items()) {
    if (name == "_pragma") o.pragmas.push_back(value);
    if (name == "_txlock" && value == "immediate") o.begin_mode = base::sqlite::BeginMode::kImmediate;
  }
  if (base::Error e = ctx.Err()) return Errorf("ping dravik2 database: %w", e);
  auto db = base::sqlite::Db::Open(o);
  if (!db.ok()) return Errorf("ping dravik2 database: %w", db.error());
  return std::move(db).value();
}

int compareSQLiteVersions(std::string_view a, std::string_view b) {
  int64_t x[3], y[3];
  VersionNumbers(a, x);
  VersionNumbers(b, y);
  for (int i = 0; i < 3; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

base::Result<std::string> runtimeSQLiteVersion(const base::Context& ctx, queryer& q) {
  base::Result<std::string> v = querySQLiteVersion(ctx, q);
  if (!v.ok()) return Errorf("query SQLite version: %w", v.error());
  if (compareSQLiteVersions(*v, kMinimumSQLiteVersion) < 0) {
    return Errorf("SQLite %s is older than required %s", *v, kMinimumSQLiteVersion);
  }
  return v;
}

base::Error verifyDatabaseIntegrity(const base::Context& ctx, queryer& q) {
  {
    auto rows = q.Query(ctx, "PRAGMA quick_check");
    if (!rows.ok()) return Errorf("run SQLite quick_check: %w", rows.error());
    bool any = false;
    while (rows->Next()) {
      any = true;
      std::string line;
      if (base::Error e = rows->Scan(&line)) return Errorf("scan SQLite quick_check: %w", e);
      if (line != "ok") return Errorf("%w: SQLite quick_check: %s", ErrSchemaCorrupt, line);
    }
    if (base::Error e = rows->Err()) return Errorf("read SQLite quick_check: %w", e);
    if (base::Error e = rows->Close()) return Errorf("close SQLite quick_check: %w", e);
    if (!any) return Errorf("%w: SQLite quick_check returned no result", ErrSchemaCorrupt);
  }
  auto rows = q.Query(ctx, "PRAGMA foreign_key_check");
  if (!rows.ok()) return Errorf("run SQLite foreign_key_check: %w", rows.error());
  if (rows->Next()) return Errorf("%w: SQLite foreign_key_check failed", ErrSchemaCorrupt);
  if (base::Error e = rows->Err()) return Errorf("read SQLite foreign_key_check: %w", e);
  if (base::Error e = rows->Close()) return Errorf("close SQLite foreign_key_check: %w", e);
  return {};
}

}  // namespace detail

base::Error Store::verifyConnection(const base::Context& ctx) {
  struct Setting {
    const char* name;
    const char* query;
    const char* want;
  };
  static constexpr Setting kSettings[] = {
      {"foreign_keys", "PRAGMA foreign_keys", "1"},
      {"journal_mode", "PRAGMA journal_mode", "wal"},
      {"synchronous", "PRAGMA synchronous", "2"},
      {"trusted_schema", "PRAGMA trusted_schema", "0"},
  };
  for (const Setting& s : kSettings) {
    std::string got;
    if (base::Error e = db->QueryRow(ctx, s.query).Scan(&got)) return Errorf("verify SQLite %s: %w", s.name, e);
    if (!base::text::EqualFold(got, s.want)) {
      return Errorf("verify SQLite %s: got %q, want %q", s.name, got, s.want);
    }
  }
  base::Result<std::string> v = detail::runtimeSQLiteVersion(ctx, *db);
  if (!v.ok()) return v.error();
  sqliteVersion = *v;
  return detail::verifyDatabaseIntegrity(ctx, *db);
}

}  // namespace dravik2::storage::sqlite
