#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format/format.h"
#include "base/fs/fs.h"
#include "base/path/path.h"
#include "base/sync/chan.h"
#include "base/sync/task.h"
#include "dravik2/internal/identity/identity.h"
#include "dravik2/internal/livestore/store.h"
#include "dravik2/internal/sqliteuri/sqliteuri.h"

namespace dravik2::livestore {

using base::Errorf;

namespace detail {

namespace {

base::Result<std::string> QueryJournalMode(const base::Context& ctx, queryer& q) {
  std::string mode;
  if (base::Error e = q.QueryRow(ctx, "PRAGMA journal_mode").Scan(&mode)) return e;
  return mode;
}

base::sqlite::Options Options(const std::string& path, std::string_view mode, std::vector<std::string> pragmas) {
  sqliteuri::URL u = sqliteuri::FileURL(path);
  sqliteuri::Values q;
  q.Add("mode", std::string(mode));
  u.raw_query = q.Encode();
  base::sqlite::Options o;
  o.uri = u.String();
  o.no_follow = true;
  o.pragmas = std::move(pragmas);
  return o;
}

base::Result<std::unique_ptr<base::sqlite::Db>> connectLiveDatabase(const base::Context& ctx, const std::string& path,
                                                                    std::string_view synchronous,
                                                                    std::function<bool(int)> wal_hook) {
  if (base::Error e = ctx.Err()) return Errorf("connect live database: %w", e);
  base::sqlite::Options o = liveDatabaseOptions(path, synchronous);
  o.wal_hook = std::move(wal_hook);
  auto db = base::sqlite::Db::Open(o);
  if (!db.ok()) return Errorf("connect live database: %w", db.error());
  return std::move(db).value();
}

}  // namespace

base::Result<std::string> (*readLiveJournalMode)(const base::Context& ctx, queryer& q) = QueryJournalMode;

base::sqlite::Options liveDatabaseOptions(const std::string& path, std::string_view synchronous) {
  base::sqlite::Options o =
      Options(path, "rwc",
              {"busy_timeout(2000)", "foreign_keys(1)", "journal_mode(WAL)",
               base::Sprintf("synchronous(%s)", synchronous), "trusted_schema(OFF)"});
  o.mode = base::sqlite::OpenMode::kReadWriteCreate;
  o.begin_mode = base::sqlite::BeginMode::kImmediate;
  return o;
}

base::sqlite::Options liveReadOnlyOptions(const std::string& path) {
  base::sqlite::Options o = Options(path, "ro", {"busy_timeout(2000)", "query_only(1)", "trusted_schema(OFF)"});
  o.mode = base::sqlite::OpenMode::kReadOnly;
  o.begin_mode = base::sqlite::BeginMode::kDeferred;
  return o;
}

base::Result<std::unique_ptr<base::sqlite::Db>> openLiveDatabase(const base::Context& ctx, const std::string& path,
                                                                 std::function<bool(int)> wal_hook) {
  auto db = connectLiveDatabase(ctx, path, "NORMAL", wal_hook);
  if (!db.ok()) return db.error();
  base::Result<std::string> mode = readLiveJournalMode(ctx, **db);
  if (!mode.ok()) {
    (void)(*db)->Close();
    return Errorf("read live journal mode: %w", mode.error());
  }
  if (*mode == "wal") return db;
  // Without the write-ahead log a NORMAL sync can lose a committed write on
  // power loss.
  if (base::Error e = (*db)->Close()) return Errorf("close live database: %w", e);
  return connectLiveDatabase(ctx, path, "FULL", std::move(wal_hook));
}

struct walCheckpointer::State {
  std::unique_ptr<base::sqlite::Db> db;
  // Holds at most one wake-up: commits while a checkpoint runs ask for one
  // more, not one each.
  base::Chan<int> wake{1};
  base::TaskGroup tasks;
  std::mutex stop_mu;
  bool stopped = false;
};

walCheckpointer::walCheckpointer(std::shared_ptr<State> state) : state_(std::move(state)) {}

walCheckpointer::~walCheckpointer() { Stop(); }

std::shared_ptr<walCheckpointer> walCheckpointer::Start(const std::string& path) {
  base::sqlite::Options o = Options(path, "rw", {"trusted_schema(OFF)"});
  o.mode = base::sqlite::OpenMode::kReadWrite;
  auto db = base::sqlite::Db::Open(o);
  if (!db.ok()) return nullptr;
  auto state = std::make_shared<State>();
  state->db = std::move(db).value();
  // The thread holds the state, not the checkpointer, so that it never
  // outlives what it uses while Stop waits for it.
  base::Error started = base::Go(state->tasks, "livestore wal", [s = state.get()] {
    while (s->wake.Recv()) {
      // A passive checkpoint gives up on what a reader still needs; a
      // failed one is retried at the next wake-up, and the writer's own
      // checkpoint bounds the log meanwhile.
      int64_t busy = 0, log = 0, done = 0;
      (void)s->db->QueryRow(base::Background(), "PRAGMA wal_checkpoint(PASSIVE)").Scan(&busy, &log, &done);
    }
  });
  if (started) {
    (void)state->db->Close();
    return nullptr;
  }
  return std::shared_ptr<walCheckpointer>(new walCheckpointer(std::move(state)));
}

std::function<bool(int)> walCheckpointer::Hook() const {
  // One wake-up per kWalCheckpointPages new pages, as often as SQLite's own
  // checkpoint would run: waking the checkpointer at every commit past the
  // mark would sync the files at every commit. Called with the writer's
  // connection held, so `marked` needs no lock.
  return [wake = state_->wake, marked = 0](int pages) mutable {
    if (pages < marked) marked = 0;  // the log started over
    if (pages - marked >= kWalCheckpointPages) {
      marked = pages;
      (void)wake.TrySend(0);
    }
    return pages >= kWalWriterCheckpointPages;
  };
}

void walCheckpointer::Stop() {
  std::lock_guard l(state_->stop_mu);
  if (state_->stopped) return;
  state_->stopped = true;
  state_->wake.Close();
  state_->tasks.Wait();
  (void)state_->db->Close();
}

base::Result<domain::OriginServerID> ensureLocalOrigin(const base::Context& ctx, queryer& q) {
  std::string id, tier;
  base::Error err =
      q.QueryRow(ctx, "SELECT origin_server_id, origin_tier FROM live_meta WHERE singleton = 1").Scan(&id, &tier);
  if (base::Is(err, base::sqlite::ErrNoRows)) {
    base::Result<domain::OriginServerID> made = identity::GenerateOriginServerIDFrom(identity::SystemEntropy());
    if (!made.ok()) return made.error();
    auto r = q.Exec(ctx,
                    "INSERT INTO live_meta(singleton, origin_server_id, origin_tier, catalog_change_seq) "
                    "VALUES (1, ?, 'local', 0)",
                    *made);
    if (!r.ok()) return Errorf("insert live meta: %w", r.error());
    return made;
  }
  if (err) return Errorf("read live meta: %w", err);
  if (tier != "local") return base::New("live meta origin is not local tier");
  base::Result<domain::OriginServerID> parsed = domain::ParseOriginServerID(id);
  if (!parsed.ok()) return Errorf("invalid live origin: %w", parsed.error());
  return parsed;
}

}  // namespace detail

bool detail::validLiveStorePath(const std::string& path) {
  return !path.empty() && path[0] == '/' && base::path::Clean(path) == path;
}

namespace {

std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A missing store file is made here rather than by SQLite, so that it is
// private from its first byte and its name is durable before any data.
base::Error CreateStoreFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("create live database: %w", base::PathErr("open", path, errno));
  (void)::fchmod(fd, 0600);  // the umask must not narrow or widen it
  if (::fsync(fd) != 0) {
    base::Error err = base::PathErr("sync", path, errno);
    ::close(fd);
    return Errorf("sync live database: %w", err);
  }
  if (::close(fd) != 0) return Errorf("close live database: %w", base::PathErr("close", path, errno));
  if (base::Error e = base::fs::SyncDir(ParentDir(path))) return Errorf("sync live database parent: %w", e);
  return {};
}

// The identity checks of migrate, made on the file header before the first
// connection: that connection switches the file to the write-ahead log, which
// rewrites the header of a file that is then refused. A foreign or newer
// file must be left byte for byte as it was.
base::Error RefuseForeignHeader(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};  // the connection reports it
  unsigned char header[100];
  ssize_t n = ::pread(fd, header, sizeof header, 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, "SQLite format 3", 16) != 0) return {};
  auto be32 = [&](size_t at) {
    return static_cast<int32_t>(static_cast<uint32_t>(header[at]) << 24 | static_cast<uint32_t>(header[at + 1]) << 16 |
                                static_cast<uint32_t>(header[at + 2]) << 8 | static_cast<uint32_t>(header[at + 3]));
  };
  int64_t version = be32(60), application_id = be32(68);
  if (application_id != 0 && application_id != kApplicationID) return base::New("foreign live database");
  if (version > kSchemaVersion) return base::New("live schema is newer than this binary");
  return {};
}

base::Error protectLiveStorePath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::PathErr("open", path, errno);
  (void)::fchmod(fd, 0600);
  if (::close(fd) != 0) return base::PathErr("close", path, errno);
  return {};
}

std::unique_ptr<Store> NewStore(std::unique_ptr<base::sqlite::Db> db, domain::OriginServerID origin) {
  auto store = std::make_unique<Store>();
  store->db = std::move(db);
  store->origin = std::move(origin);
  store->now = [] { return base::Time::Now(); };
  return store;
}

}  // namespace

base::Error Store::Close() {
  // First, so that the writer's connection is the last and checkpoints the
  // whole log as it closes.
  if (checkpointer) {
    checkpointer->Stop();
    checkpointer.reset();
  }
  if (!db) return {};
  base::Error err = db->Close();
  db.reset();
  return err;
}

base::Time Store::clock() const {
  if (!now) return base::Time::Now().UTC();
  return base::Time::UnixMilli(now().UnixMilliseconds()).UTC();
}

base::Error Close(Store* store) { return store == nullptr ? base::Error() : store->Close(); }

domain::OriginServerID OriginServerID(const Store* store) { return store == nullptr ? "" : store->origin; }

base::Result<std::unique_ptr<Store>> Open(const base::Context& ctx, const std::string& path) {
  if (!detail::validLiveStorePath(path)) return ErrInvalidStorePath;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Errorf("inspect live database: %w", base::PathErr("lstat", path, errno));
    if (base::Error e = CreateStoreFile(path)) return e;
  } else if (!S_ISREG(st.st_mode)) {
    return ErrInvalidStorePath;
  }
  if (base::Error e = RefuseForeignHeader(path)) return e;
  std::shared_ptr<detail::walCheckpointer> checkpointer = detail::walCheckpointer::Start(path);
  auto db = detail::openLiveDatabase(ctx, path, checkpointer ? checkpointer->Hook() : nullptr);
  if (!db.ok()) return db.error();
  auto fail = [&](base::Error err) -> base::Error {
    if (checkpointer) checkpointer->Stop();
    (void)(*db)->Close();
    return err;
  };
  if (base::Error e = protectLiveStorePath(path)) return fail(Errorf("protect live database: %w", e));
  if (base::Error e = detail::migrate(ctx, **db)) return fail(e);
  if (base::Error e = detail::ensureAdditiveSchema(ctx, **db)) return fail(e);
  base::Result<domain::OriginServerID> origin = detail::ensureLocalOrigin(ctx, **db);
  if (!origin.ok()) return fail(origin.error());
  std::unique_ptr<Store> store = NewStore(std::move(db).value(), std::move(origin).value());
  store->checkpointer = std::move(checkpointer);
  return store;
}

base::Result<std::unique_ptr<Store>> OpenReadOnly(const base::Context& ctx, const std::string& path) {
  if (!detail::validLiveStorePath(path)) return ErrInvalidStorePath;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ErrInvalidStorePath;
  if (base::Error e = ctx.Err()) return Errorf("open live database: %w", e);
  auto db = base::sqlite::Db::Open(detail::liveReadOnlyOptions(path));
  if (!db.ok()) return Errorf("open live database: %w", db.error());
  auto fail = [&](base::Error err) -> base::Error {
    (void)(*db)->Close();
    return err;
  };
  int64_t application_id = 0, version = 0;
  if (base::Error e = (*db)->QueryRow(ctx, "PRAGMA application_id").Scan(&application_id)) {
    return fail(Errorf("read live database: %w", e));
  }
  if (base::Error e = (*db)->QueryRow(ctx, "PRAGMA user_version").Scan(&version)) {
    return fail(Errorf("read live database: %w", e));
  }
  if (application_id != kApplicationID || version != kSchemaVersion) {
    return fail(base::New("unsupported live schema for read-only audit"));
  }
  std::string id, tier;
  if (base::Error e = (*db)->QueryRow(ctx, "SELECT origin_server_id, origin_tier FROM live_meta WHERE singleton = 1")
                          .Scan(&id, &tier)) {
    return fail(Errorf("read live meta: %w", e));
  }
  if (tier != "local" || !domain::ParseOriginServerID(id).ok()) return fail(base::New("invalid live origin"));
  return NewStore(std::move(db).value(), std::move(id));
}

}  // namespace dravik2::livestore
