#include "dravik2/internal/sessionoverlay/sessionoverlay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format/format.h"
#include "base/fs/fs.h"
#include "base/path/path.h"
#include "base/sqlite/sqlite.h"
#include "base/text/text.h"
#include "dravik2/internal/identity/identity.h"

namespace dravik2::sessionoverlay {

using base::Errorf;

struct Store::row {
  Flags flags;
  sessionoverlay::Workspace workspace;
  bool empty() const { return !flags.present() && !workspace.Present(); }
};

namespace {

constexpr size_t kChunk = 500;

constexpr const char* kColumns =
    "archived_at_unix_ms, terminated_at_unix_ms, title, workspace_backend,\n"
    "  workspace_instance_id, workspace_session_id, workspace_name, workspace_cwd, terminated_process";

const std::string& LoadSQL() {
  static const auto* sql =
      new std::string(std::string("SELECT ") + kColumns + " FROM session_flags WHERE session_ref = ?");
  return *sql;
}

const std::string& ListSQL(bool with_position) {
  static const auto* first = new std::string(std::string("\nSELECT session_ref, ") + kColumns +
                                             " FROM session_flags\nWHERE archived_at_unix_ms IS NOT NULL\n"
                                             "ORDER BY archived_at_unix_ms DESC, session_ref ASC\nLIMIT ?\n");
  static const auto* next = new std::string(
      std::string("\nSELECT session_ref, ") + kColumns +
      " FROM session_flags\nWHERE archived_at_unix_ms IS NOT NULL\n"
      "  AND (archived_at_unix_ms < ? OR (archived_at_unix_ms = ? AND session_ref > ?))\n"
      "ORDER BY archived_at_unix_ms DESC, session_ref ASC\nLIMIT ?\n");
  return with_position ? *next : *first;
}

constexpr const char* kUpsert =
    "\nINSERT INTO session_flags (session_ref, archived_at_unix_ms, terminated_at_unix_ms, updated_at_unix_ms, title,\n"
    "  workspace_backend, workspace_instance_id, workspace_session_id, workspace_name, workspace_cwd, "
    "terminated_process)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(session_ref) DO UPDATE SET\n"
    "  archived_at_unix_ms = excluded.archived_at_unix_ms,\n"
    "  terminated_at_unix_ms = excluded.terminated_at_unix_ms,\n"
    "  updated_at_unix_ms = excluded.updated_at_unix_ms,\n"
    "  title = excluded.title,\n"
    "  workspace_backend = excluded.workspace_backend,\n"
    "  workspace_instance_id = excluded.workspace_instance_id,\n"
    "  workspace_session_id = excluded.workspace_session_id,\n"
    "  workspace_name = excluded.workspace_name,\n"
    "  workspace_cwd = excluded.workspace_cwd,\n"
    "  terminated_process = excluded.terminated_process";

// The columns that files created before them lack, added in this order.
constexpr const char* kLaterColumns[] = {"title",          "workspace_backend", "workspace_instance_id",
                                         "workspace_session_id", "workspace_name", "workspace_cwd",
                                         "terminated_process"};

base::Error Unavailable(const base::Error& cause) { return Errorf("%w: %v", ErrUnavailable, cause); }

bool ValidText(std::string_view s, size_t limit) {
  return s.size() <= limit && base::text::ValidUTF8(s) && s.find('\0') == std::string_view::npos;
}

base::Error CheckRef(std::string_view ref) {
  if (base::text::TrimSpace(ref).empty() || ref.find_first_of("/\\") != std::string_view::npos ||
      !identity::DecodeSessionRef(ref).ok()) {
    return ErrInvalidSessionRef;
  }
  return {};
}

bool ValidWorkspace(const Workspace& w) {
  for (const std::string* s : {&w.Backend, &w.InstanceID, &w.SessionID, &w.Name, &w.CWD}) {
    if (!ValidText(*s, 4096)) return false;
  }
  return w.Backend.empty() == w.SessionID.empty();
}

// A time as stored: whole milliseconds, NULL when zero.
std::optional<int64_t> Millis(base::Time t) {
  if (t.IsZero()) return std::nullopt;
  return t.UnixMilliseconds();
}

std::optional<std::string> Text(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

base::Time FromMillis(const std::optional<int64_t>& ms) {
  return ms ? base::Time::UnixMilli(*ms).UTC() : base::Time();
}

// Scans the nine row columns (after any leading ones the caller scans).
template <class... Lead>
base::Error scanRow(base::sqlite::RowScanner& r, Store::row* out, Lead*... lead) {
  std::optional<int64_t> archived, terminated;
  std::optional<std::string> title, backend, instance, session, name, cwd, process;
  if (base::Error e = r.Scan(lead..., &archived, &terminated, &title, &backend, &instance, &session, &name, &cwd,
                             &process)) {
    return e;
  }
  out->flags.ArchivedAt = FromMillis(archived);
  out->flags.TerminatedAt = FromMillis(terminated);
  out->flags.Title = title.value_or("");
  out->flags.TerminatedProcess = process.value_or("");
  out->workspace = {backend.value_or(""), instance.value_or(""), session.value_or(""), name.value_or(""),
                    cwd.value_or("")};
  return {};
}

// Refuses a link or special file at the path, and creates a missing file
// privately and durably, so that SQLite neither follows a planted link nor
// creates the file with the process's umask.
base::Error PrepareFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Unavailable(base::New(path + ": not a regular file"));
    return {};
  }
  if (errno != ENOENT) return Unavailable(base::PathErr("lstat", path, errno));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Unavailable(base::PathErr("open", path, errno));
  base::Error err;
  if (::fchmod(fd, 0600) != 0) err = base::PathErr("chmod", path, errno);
  if (!err && ::fsync(fd) != 0) err = base::PathErr("sync", path, errno);
  if (::close(fd) != 0 && !err) err = base::PathErr("close", path, errno);
  if (err) return Unavailable(err);
  std::string dir = base::path::Dir(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Unavailable(base::PathErr("open", dir, errno));
  if (::fsync(dfd) != 0) err = base::PathErr("sync", dir, errno);
  ::close(dfd);
  if (err) return Unavailable(err);
  return {};
}

base::Error migrate(const base::Context& ctx, base::sqlite::Db& db) {
  const std::string steps[] = {
      base::Sprintf("PRAGMA application_id = %d", kApplicationID),
      "PRAGMA journal_mode = WAL",
      "CREATE TABLE IF NOT EXISTS session_flags (\n"
      "  session_ref TEXT PRIMARY KEY NOT NULL CHECK(length(session_ref) > 0 AND length(session_ref) <= 8192),\n"
      "  archived_at_unix_ms INTEGER CHECK(archived_at_unix_ms IS NULL OR archived_at_unix_ms >= 0),\n"
      "  terminated_at_unix_ms INTEGER CHECK(terminated_at_unix_ms IS NULL OR terminated_at_unix_ms >= 0),\n"
      "  updated_at_unix_ms INTEGER NOT NULL CHECK(updated_at_unix_ms >= 0)\n"
      ")",
      "CREATE INDEX IF NOT EXISTS session_flags_archived_order\n"
      "  ON session_flags (archived_at_unix_ms DESC, session_ref ASC)\n"
      "  WHERE archived_at_unix_ms IS NOT NULL",
  };
  for (const std::string& sql : steps) {
    if (auto r = db.Exec(ctx, sql); !r.ok()) return Unavailable(r.error());
  }
  // addMissingColumns
  std::vector<std::string> present;
  {
    auto rows = db.Query(ctx, "SELECT name FROM pragma_table_info('session_flags')");
    if (!rows.ok()) return Unavailable(rows.error());
    while (rows->Next()) {
      std::string name;
      if (base::Error e = rows->Scan(&name)) return Unavailable(e);
      present.push_back(name);
    }
    if (base::Error e = rows->Err()) return Unavailable(e);
  }
  for (const char* column : kLaterColumns) {
    if (std::find(present.begin(), present.end(), column) != present.end()) continue;
    if (auto r = db.Exec(ctx, std::string("ALTER TABLE session_flags ADD COLUMN ") + column + " TEXT"); !r.ok()) {
      return Unavailable(r.error());
    }
  }
  if (auto r = db.Exec(ctx, base::Sprintf("PRAGMA user_version = %d", kUserVersion)); !r.ok()) {
    return Unavailable(r.error());
  }
  return {};
}

}  // namespace

Store::Store(std::unique_ptr<base::sqlite::Db> db, const base::Clock* clock) : db_(std::move(db)), clock_(clock) {}
Store::~Store() = default;

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path, const base::Clock* clock) {
  if (path.empty() || path[0] != '/' || base::path::Clean(path) != path || base::path::Base(path) != kFileName) {
    return ErrInvalidPath;
  }
  if (base::Error e = base::fs::MkdirAll(base::path::Dir(path), 0700)) return Unavailable(e);
  if (base::Error e = PrepareFile(path)) return e;
  base::sqlite::Options o;
  o.path = path;
  o.mode = base::sqlite::OpenMode::kReadWrite;
  o.no_follow = true;
  auto db = base::sqlite::Db::Open(o);
  if (!db.ok()) return Unavailable(db.error());
  if (base::Error e = migrate(base::Background(), **db)) {
    (void)(*db)->Close();
    return e;
  }
  return std::unique_ptr<Store>(new Store(std::move(db).value(), clock ? clock : &base::RealClock()));
}

base::Error Store::Close() {
  if (!db_) return {};
  return db_->Close();
}

base::Result<Store::row> Store::load(const base::Context& ctx, std::string_view ref) {
  if (!db_) return ErrUnavailable;
  if (base::Error e = CheckRef(ref)) return e;
  base::sqlite::Row r = db_->QueryRow(ctx, LoadSQL(), ref);
  row out;
  base::Error err = scanRow(r, &out);
  if (base::Is(err, base::sqlite::ErrNoRows)) return row{};
  if (err) return Unavailable(err);
  return out;
}

base::Result<Flags> Store::Get(const base::Context& ctx, std::string_view ref) {
  base::Result<row> r = load(ctx, ref);
  if (!r.ok()) return r.error();
  return r->flags;
}

base::Result<Workspace> Store::Workspace(const base::Context& ctx, std::string_view ref) {
  base::Result<row> r = load(ctx, ref);
  if (!r.ok()) return r.error();
  return r->workspace;
}

base::Result<std::map<std::string, Flags>> Store::GetMany(const base::Context& ctx,
                                                          const std::vector<std::string>& refs) {
  if (!db_) return ErrUnavailable;
  for (const std::string& ref : refs) {
    if (base::Error e = CheckRef(ref)) return e;
  }
  std::map<std::string, Flags> out;
  for (size_t start = 0; start < refs.size(); start += kChunk) {
    size_t n = std::min(kChunk, refs.size() - start);
    std::string sql = std::string("\nSELECT session_ref, ") + kColumns +
                      " FROM session_flags\nWHERE session_ref IN (";
    std::vector<base::sqlite::Arg> args;
    args.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      sql += i == 0 ? "?" : ", ?";
      args.emplace_back(refs[start + i]);
    }
    sql += ")\n";
    auto rows = db_->QueryArgs(ctx, sql, args);
    if (!rows.ok()) return Unavailable(rows.error());
    while (rows->Next()) {
      std::string ref;
      row r;
      if (base::Error e = scanRow(*rows, &r, &ref)) return Unavailable(e);
      if (r.flags.present()) out[ref] = r.flags;
    }
    if (base::Error e = rows->Err()) return Unavailable(e);
  }
  return out;
}

template <class Change>
base::Result<Store::row> Store::mutate(const base::Context& ctx, std::string_view ref, Change change, bool* changed) {
  *changed = false;
  if (!db_) return ErrUnavailable;
  if (base::Error e = CheckRef(ref)) return e;
  auto tx = db_->Begin(ctx);
  if (!tx.ok()) return Unavailable(tx.error());
  base::sqlite::Tx& t = **tx;  // rolled back unless committed
  row current;
  {
    base::sqlite::Row r = t.QueryRow(ctx, LoadSQL(), ref);
    base::Error err = scanRow(r, &current);
    if (base::Is(err, base::sqlite::ErrNoRows)) {
      current = row{};
    } else if (err) {
      return Unavailable(err);
    }
  }
  base::Time now = clock_->Now().UTC();
  if (!change(current, now)) return current;
  if (current.empty()) {
    if (auto r = t.Exec(ctx, "DELETE FROM session_flags WHERE session_ref = ?", ref); !r.ok()) {
      return Unavailable(r.error());
    }
  } else {
    const Flags& f = current.flags;
    const sessionoverlay::Workspace& w = current.workspace;
    auto r = t.Exec(ctx, kUpsert, ref, Millis(f.ArchivedAt), Millis(f.TerminatedAt), now.UnixMilliseconds(),
                    Text(f.Title), Text(w.Backend), Text(w.InstanceID), Text(w.SessionID), Text(w.Name), Text(w.CWD),
                    Text(f.TerminatedProcess));
    if (!r.ok()) return Unavailable(r.error());
  }
  if (base::Error e = t.Commit()) return Unavailable(e);
  *changed = true;
  return current;
}

namespace {

base::Result<ChangeResult> Outcome(base::Result<Store::row> r, bool changed) {
  if (!r.ok()) return r.error();
  return ChangeResult{r->flags, changed};
}

}  // namespace

base::Result<ChangeResult> Store::MarkTerminated(const base::Context& ctx, std::string_view ref,
                                                 std::string_view process) {
  if (!ValidText(process, 512)) return ErrInvalidValue;
  bool changed = false;
  auto r = mutate(
      ctx, ref,
      [&](row& r, base::Time now) {
        if (!r.flags.Terminated()) {
          r.flags.TerminatedAt = now;
          r.flags.TerminatedProcess = std::string(process);
          return true;
        }
        if (r.flags.TerminatedProcess.empty() && !process.empty()) {
          r.flags.TerminatedProcess = std::string(process);
          return true;
        }
        return false;
      },
      &changed);
  return Outcome(std::move(r), changed);
}

base::Result<ChangeResult> Store::ClearTerminatedForProcess(const base::Context& ctx, std::string_view ref,
                                                            std::string_view process) {
  if (process.empty() || !ValidText(process, 512)) return ErrInvalidValue;
  bool changed = false;
  auto r = mutate(
      ctx, ref,
      [&](row& r, base::Time) {
        if (!r.flags.Terminated() || r.flags.TerminatedProcess == process) return false;
        r.flags.TerminatedAt = base::Time();
        r.flags.TerminatedProcess.clear();
        return true;
      },
      &changed);
  return Outcome(std::move(r), changed);
}

base::Result<ChangeResult> Store::ClearTerminated(const base::Context& ctx, std::string_view ref) {
  bool changed = false;
  auto r = mutate(
      ctx, ref,
      [&](row& r, base::Time) {
        if (!r.flags.Terminated()) return false;
        r.flags.TerminatedAt = base::Time();
        r.flags.TerminatedProcess.clear();
        return true;
      },
      &changed);
  return Outcome(std::move(r), changed);
}

base::Result<ChangeResult> Store::SetTitle(const base::Context& ctx, std::string_view ref, std::string_view title) {
  if (!ValidText(title, 1024)) return ErrInvalidValue;
  bool changed = false;
  auto r = mutate(
      ctx, ref,
      [&](row& r, base::Time) {
        if (r.flags.Title == title) return false;
        r.flags.Title = std::string(title);
        return true;
      },
      &changed);
  return Outcome(std::move(r), changed);
}

base::Result<bool> Store::SetWorkspace(const base::Context& ctx, std::string_view ref,
                                       const sessionoverlay::Workspace& ws) {
  if (!ValidWorkspace(ws)) return ErrInvalidValue;
  bool changed = false;
  auto r = mutate(
      ctx, ref,
      [&](row& r, base::Time) {
        if (r.workspace == ws) return false;
        r.workspace = ws;
        return true;
      },
      &changed);
  if (!r.ok()) return r.error();
  return changed;
}

base::Result<ChangeResult> Store::setArchived(const base::Context& ctx, std::string_view ref, bool archived) {
  bool changed = false;
  auto r = mutate(
      ctx, ref,
      [&](row& r, base::Time now) {
        if (r.flags.Archived() == archived) return false;
        r.flags.ArchivedAt = archived ? now : base::Time();
        return true;
      },
      &changed);
  return Outcome(std::move(r), changed);
}

base::Result<ChangeResult> Store::Archive(const base::Context& ctx, std::string_view ref) {
  return setArchived(ctx, ref, true);
}

base::Result<ChangeResult> Store::Unarchive(const base::Context& ctx, std::string_view ref) {
  return setArchived(ctx, ref, false);
}

base::Result<std::vector<ArchivedRow>> Store::ListArchived(const base::Context& ctx,
                                                           const std::optional<ArchivedPosition>& after, int limit) {
  if (!db_) return ErrUnavailable;
  if (limit <= 0) return Errorf("%w: archived page limit", ErrUnavailable);
  base::Result<base::sqlite::Rows> rows = base::Error();
  if (after) {
    if (after->ArchivedAtUnixMS < 0) return ErrInvalidSessionRef;
    if (base::Error e = CheckRef(after->SessionRef)) return e;
    rows = db_->Query(ctx, ListSQL(true), after->ArchivedAtUnixMS, after->ArchivedAtUnixMS, after->SessionRef, limit);
  } else {
    rows = db_->Query(ctx, ListSQL(false), limit);
  }
  if (!rows.ok()) return Unavailable(rows.error());
  std::vector<ArchivedRow> out;
  while (rows->Next()) {
    ArchivedRow a;
    row r;
    if (base::Error e = scanRow(*rows, &r, &a.SessionRef)) return Unavailable(e);
    a.flags = r.flags;
    out.push_back(std::move(a));
  }
  if (base::Error e = rows->Err()) return Unavailable(e);
  return out;
}

}  // namespace dravik2::sessionoverlay
