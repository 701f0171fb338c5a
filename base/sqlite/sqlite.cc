#include "base/sqlite/sqlite.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/format/format.h"
#include "base/sqlite/walvfs.h"
#include "third_party/sqlite/sqlite3.h"

namespace base::sqlite {

namespace {

// Prepared statements kept per connection; past this many the idle ones are
// dropped, so that texts built at run time cannot grow the cache forever.
constexpr size_t kStatementCacheLimit = 256;
// SQLite virtual machine steps between two looks at the cancellation flag.
constexpr int kProgressSteps = 1000;

Error CodeErr(int code, std::string message) {
  return Error(std::make_shared<SqliteError>(code, std::move(message)));
}

Error ConnErr(sqlite3* db, int code) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // After a failed step the handle's code is the extended one.
  int ext = db ? sqlite3_extended_errcode(db) : code;
  if ((ext & 0xff) != (code & 0xff)) ext = code;
  return CodeErr(ext, msg ? msg : sqlite3_errstr(code));
}

bool OnlyBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// A column value as seen by a scan, without copying it.
struct BlobView {
  std::string_view bytes;
};
using View = std::variant<std::monostate, int64_t, double, std::string_view, BlobView>;

View ColumnView(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      return BlobView{std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)))};
    }
    default:
      return std::monostate{};
  }
}

View ValueView(const Value& v) {
  return std::visit(
      [](const auto& x) -> View {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return std::string_view(x);
        } else if constexpr (std::is_same_v<T, Blob>) {
          return BlobView{std::string_view(x.bytes)};
        } else {
          return x;
        }
      },
      v);
}

Value CopyColumn(sqlite3_stmt* stmt, int i) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          return std::string(x);
        } else if constexpr (std::is_same_v<T, BlobView>) {
          return Blob{std::string(x.bytes)};
        } else {
          return x;
        }
      },
      ColumnView(stmt, i));
}

const char* KindName(const View& v) {
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return "integer";
    case 2: return "real";
    case 3: return "text";
    default: return "blob";
  }
}

template <class T>
const char* DestName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  if constexpr (std::is_same_v<T, Blob>) return "blob";
  if constexpr (std::is_same_v<T, double>) return "real";
  if constexpr (std::is_same_v<T, bool>) return "bool";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  return "integer";
}

// The integer a column holds; text is read as a whole decimal number.
std::optional<int64_t> IntegerOf(const View& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* s = std::get_if<std::string_view>(&v)) {
    int64_t out = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    if (ec == std::errc() && end == s->data() + s->size() && !s->empty()) return out;
  }
  return std::nullopt;
}

std::string FloatText(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

// Converts one column into one destination: "" on success, else the reason.
template <class T>
std::string Convert(const View& v, T* out) {
  if (std::holds_alternative<std::monostate>(v)) {
    return Sprintf("converting NULL to %s is unsupported", DestName<T>());
  }
  if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int> || std::is_same_v<T, uint64_t> ||
                std::is_same_v<T, bool>) {
    std::optional<int64_t> i = IntegerOf(v);
    if (!i) return Sprintf("converting %s to integer is unsupported", KindName(v));
    if constexpr (std::is_same_v<T, int>) {
      if (*i < std::numeric_limits<int>::min() || *i > std::numeric_limits<int>::max()) {
        return Sprintf("value %d out of range for int", *i);
      }
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      if (*i < 0) return Sprintf("negative value %d into unsigned integer", *i);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (*i != 0 && *i != 1) return Sprintf("value %d is not a boolean (0 or 1)", *i);
    }
    *out = static_cast<T>(*i);
    return {};
  } else if constexpr (std::is_same_v<T, double>) {
    if (const auto* d = std::get_if<double>(&v)) {
      *out = *d;
      return {};
    }
    if (const auto* i = std::get_if<int64_t>(&v)) {
      *out = static_cast<double>(*i);
      return {};
    }
    return Sprintf("converting %s to real is unsupported", KindName(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (const auto* s = std::get_if<std::string_view>(&v)) {
      out->assign(*s);
    } else if (const auto* b = std::get_if<BlobView>(&v)) {
      out->assign(b->bytes);
    } else if (const auto* i = std::get_if<int64_t>(&v)) {
      *out = std::to_string(*i);
    } else {
      *out = FloatText(std::get<double>(v));
    }
    return {};
  } else {
    static_assert(std::is_same_v<T, Blob>);
    if (const auto* b = std::get_if<BlobView>(&v)) {
      out->bytes.assign(b->bytes);
    } else if (const auto* s = std::get_if<std::string_view>(&v)) {
      out->bytes.assign(*s);
    } else {
      return Sprintf("converting %s to blob is unsupported", KindName(v));
    }
    return {};
  }
}

std::string ConvertDest(const View& v, const Dest& dest) {
  return std::visit(
      [&](auto* p) -> std::string {
        using P = std::remove_pointer_t<decltype(p)>;
        if constexpr (requires { typename P::value_type; } && !std::is_same_v<P, std::string>) {
          using T = typename P::value_type;
          if (std::holds_alternative<std::monostate>(v)) {
            p->reset();
            return {};
          }
          T t{};
          std::string why = Convert(v, &t);
          if (why.empty()) *p = std::move(t);
          return why;
        } else {
          return Convert(v, p);
        }
      },
      dest);
}

template <class Get>
Error ScanColumns(int columns, std::span<const Dest> dest, Get get) {
  if (static_cast<int>(dest.size()) != columns) {
    return Errorf("sql: expected %d destination arguments in Scan, not %d", columns, dest.size());
  }
  for (int i = 0; i < columns; ++i) {
    std::string why = ConvertDest(get(i), dest[static_cast<size_t>(i)]);
    if (!why.empty()) return Errorf("sql: Scan error on column index %d: %s", i, why);
  }
  return {};
}

}  // namespace

int CodeOf(const Error& err) {
  const auto* e = As<SqliteError>(err);
  return e ? e->code() : 0;
}

std::string LibVersion() { return sqlite3_libversion(); }

namespace detail {

// Outside the anonymous namespace: Conn, which has external linkage, keys its
// cache with it.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The connection and the turn-taking around it. Only the holder of the turn
// touches `db_` and the statement cache.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  // A statement taken for one use: from the cache, or owned and finalized
  // after it.
  struct Use {
    sqlite3_stmt* stmt = nullptr;
    Cached* cached = nullptr;
  };

  explicit Conn(sqlite3* db) : db_(db) {
    sqlite3_progress_handler(db_, kProgressSteps, &Conn::Progress, this);
  }
  ~Conn() { CloseHandle(); }

  // Takes the turn, waiting while another caller has it.
  Error Acquire(const Context& ctx) {
    std::unique_lock l(mu_);
    if (closing_) return ErrClosed;
    if (busy_ && holder_ == std::this_thread::get_id()) return ErrReentrant;
    if (!busy_) {
      Take();
      return {};
    }
    l.unlock();
    if (Error e = ctx.Err()) return e;
    std::function<bool()> stop;
    auto fired = std::make_shared<std::atomic<bool>>(false);
    if (ctx.Done()) {
      stop = AfterFunc(ctx, [self = shared_from_this(), fired] {
        fired->store(true);
        std::lock_guard g(self->mu_);
        self->cv_.notify_all();
      });
    }
    l.lock();
    cv_.wait(l, [&] { return !busy_ || closing_ || fired->load(); });
    Error err;
    if (closing_) {
      err = ErrClosed;
    } else if (!busy_) {
      Take();
    } else {
      err = ErrCanceled;  // replaced by the context's own error below
    }
    l.unlock();
    if (stop) stop();
    if (err == ErrCanceled) {
      if (Error e = ctx.Err()) err = e;
    }
    return err;
  }

  void Release() {
    {
      std::lock_guard l(mu_);
      busy_ = false;
      holder_ = {};
    }
    cv_.notify_all();
  }

  Error Close() {
    std::unique_lock l(mu_);
    if (closing_) return {};
    if (busy_ && holder_ == std::this_thread::get_id()) return ErrReentrant;
    closing_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return !busy_; });
    busy_ = true;  // nobody else enters once closing_ is set
    l.unlock();
    return CloseHandle();
  }

  // The log hook of Options::wal_hook; kept here so it lives as long as the
  // handle.
  void SetWalHook(std::function<bool(int)> hook) {
    wal_hook_ = std::move(hook);
    sqlite3_wal_hook(db_, &Conn::WalCommitted, this);
  }

  // Prepares `sql` (one statement) or takes it from the cache. Sets
  // *multi when `sql` holds more than one statement and nothing was taken.
  Result<Use> Prepare(std::string_view sql, bool* multi) {
    *multi = false;
    if (auto it = cache_.find(sql); it != cache_.end() && !it->second.in_use) {
      it->second.in_use = true;
      return Use{it->second.stmt, &it->second};
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                &tail);
    if (rc != SQLITE_OK) return ConnErr(db_, rc);
    std::string_view rest = tail ? sql.substr(static_cast<size_t>(tail - sql.data())) : std::string_view();
    if (!OnlyBlank(rest)) {
      sqlite3_finalize(stmt);
      *multi = true;
      return Use{};
    }
    if (stmt == nullptr) return Use{};  // only comments or blanks
    if (cache_.count(sql) != 0) return Use{stmt, nullptr};  // the cached one is busy
    if (cache_.size() >= kStatementCacheLimit) DropIdle();
    Cached& c = cache_[std::string(sql)];
    c.stmt = stmt;
    c.in_use = true;
    return Use{stmt, &c};
  }

  void Done(Use& use) {
    if (use.stmt == nullptr) return;
    if (use.cached) {
      sqlite3_reset(use.stmt);
      sqlite3_clear_bindings(use.stmt);
      use.cached->in_use = false;
    } else {
      sqlite3_finalize(use.stmt);
    }
    use = Use{};
  }

  // Binds args[*next...] to the statement's parameters.
  Error Bind(sqlite3_stmt* stmt, std::span<const Arg> args, size_t* next) {
    int n = sqlite3_bind_parameter_count(stmt);
    if (args.size() - *next < static_cast<size_t>(n)) {
      return Errorf("sql: expected %d arguments, got %d", *next + static_cast<size_t>(n), args.size());
    }
    for (int i = 1; i <= n; ++i) {
      const Arg& a = args[(*next)++];
      int rc = std::visit(
          [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
              return sqlite3_bind_null(stmt, i);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              return sqlite3_bind_int64(stmt, i, v);
            } else if constexpr (std::is_same_v<T, double>) {
              return sqlite3_bind_double(stmt, i, v);
            } else if constexpr (std::is_same_v<T, std::string_view>) {
              return sqlite3_bind_text64(stmt, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
            } else if constexpr (std::is_same_v<T, Arg::BlobRef>) {
              return sqlite3_bind_blob64(stmt, i, v.bytes.data(), v.bytes.size(), SQLITE_STATIC);
            } else {
              return -1;
            }
          },
          a.value());
      if (rc == -1) {
        return Errorf("sql: converting argument $%d type: uint64 values with high bit set are not supported", i);
      }
      if (rc != SQLITE_OK) return ConnErr(db_, rc);
    }
    return {};
  }

  // Makes a statement on this connection stop when `ctx` ends.
  class Watch {
   public:
    Watch() = default;
    Watch(Conn* conn, const Context& ctx) : conn_(conn), ctx_(ctx) {
      if (!ctx.Done()) return;
      flag_ = std::make_shared<std::atomic<bool>>(false);
      stop_ = AfterFunc(ctx, [flag = flag_] { flag->store(true); });
    }
    Watch(Watch&& o) noexcept { *this = std::move(o); }
    Watch& operator=(Watch&& o) noexcept {
      Stop();
      conn_ = o.conn_;
      ctx_ = std::move(o.ctx_);
      flag_ = std::move(o.flag_);
      stop_ = std::move(o.stop_);
      o.stop_ = nullptr;
      return *this;
    }
    ~Watch() { Stop(); }

    // Arms the progress handler with this watch while a step runs.
    int Step(sqlite3_stmt* stmt) {
      if (!flag_) return sqlite3_step(stmt);
      if (flag_->load()) return SQLITE_INTERRUPT;
      std::atomic<bool>* saved = conn_->flag_;
      conn_->flag_ = flag_.get();
      int rc = sqlite3_step(stmt);
      conn_->flag_ = saved;
      return rc;
    }
    // The error of a failed step: the context's when it interrupted it.
    Error StepErr(int rc) const {
      if ((rc & 0xff) == SQLITE_INTERRUPT && flag_ && flag_->load()) {
        Error e = ctx_.Err();
        return e ? e : ErrCanceled;
      }
      return ConnErr(conn_->db_, rc);
    }
    bool Fired() const { return flag_ && flag_->load(); }

   private:
    void Stop() {
      if (stop_) stop_();
      stop_ = nullptr;
    }
    Conn* conn_ = nullptr;
    Context ctx_;
    std::shared_ptr<std::atomic<bool>> flag_;
    std::function<bool()> stop_;
  };

  // Runs every statement of `sql`, binding `args` in order across them.
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
    Watch watch(this, ctx);
    bool multi = false;
    Result<Use> one = Prepare(sql, &multi);
    if (!one.ok()) return one.error();
    size_t next = 0;
    if (!multi) {
      Use use = *one;
      Error err;
      if (use.stmt) {
        err = Bind(use.stmt, args, &next);
        if (!err && next != args.size()) err = Errorf("sql: expected %d arguments, got %d", next, args.size());
        if (!err) err = RunToEnd(watch, use.stmt);
      } else if (!args.empty()) {
        err = Errorf("sql: expected 0 arguments, got %d", args.size());
      }
      Done(use);
      if (err) return err;
      return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
    }
    // A script: each statement is prepared when the ones before it have run,
    // since it may name what they create. Arguments are bound in order; a
    // statement that lacks some fails before it runs.
    std::string_view rest = sql;
    int64_t changes = 0;
    while (!OnlyBlank(rest)) {
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &stmt, &tail);
      if (rc != SQLITE_OK) return ConnErr(db_, rc);
      rest = tail ? rest.substr(static_cast<size_t>(tail - rest.data())) : std::string_view();
      if (stmt == nullptr) continue;
      Error err = Bind(stmt, args, &next);
      if (!err) err = RunToEnd(watch, stmt);
      sqlite3_finalize(stmt);
      if (err) return err;
      changes = sqlite3_changes64(db_);
    }
    if (next != args.size()) return Errorf("sql: expected %d arguments, got %d", next, args.size());
    return ExecResult{changes, sqlite3_last_insert_rowid(db_)};
  }

  Row QueryRow(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
    Watch watch(this, ctx);
    bool multi = false;
    Result<Use> one = Prepare(sql, &multi);
    if (!one.ok()) return Row(one.error());
    if (multi || one->stmt == nullptr) return Row(Errorf("sql: query must be exactly one statement"));
    Use use = *one;
    size_t next = 0;
    Error err = Bind(use.stmt, args, &next);
    if (!err && next != args.size()) err = Errorf("sql: expected %d arguments, got %d", next, args.size());
    if (err) {
      Done(use);
      return Row(err);
    }
    int rc = watch.Step(use.stmt);
    if (rc == SQLITE_ROW) {
      int n = sqlite3_column_count(use.stmt);
      std::vector<Value> values;
      values.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) values.push_back(CopyColumn(use.stmt, i));
      // Runs a RETURNING statement to its end, so that its change is made.
      while ((rc = watch.Step(use.stmt)) == SQLITE_ROW) {
      }
      Error step_err = rc == SQLITE_DONE ? Error() : watch.StepErr(rc);
      Done(use);
      if (step_err) return Row(step_err);
      return Row(std::move(values));
    }
    Error step_err = rc == SQLITE_DONE ? ErrNoRows : watch.StepErr(rc);
    Done(use);
    return Row(step_err);
  }

  // True when the connection is inside a transaction.
  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

  sqlite3* db() const { return db_; }

  // Cursors open inside the current transaction, ended when it ends.
  std::vector<Rows::State*> cursors_;

 private:
  friend class base::sqlite::Rows;

  void Take() {
    busy_ = true;
    holder_ = std::this_thread::get_id();
  }

  Error RunToEnd(Watch& watch, sqlite3_stmt* stmt) {
    int rc;
    while ((rc = watch.Step(stmt)) == SQLITE_ROW) {
    }
    return rc == SQLITE_DONE ? Error() : watch.StepErr(rc);
  }

  void DropIdle() {
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (it->second.in_use) {
        ++it;
      } else {
        sqlite3_finalize(it->second.stmt);
        it = cache_.erase(it);
      }
    }
  }

  Error CloseHandle() {
    if (db_ == nullptr) return {};
    for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
    cache_.clear();
    int rc = sqlite3_close(db_);
    Error err = rc == SQLITE_OK ? Error() : ConnErr(db_, rc);
    if (rc != SQLITE_OK) sqlite3_close_v2(db_);
    db_ = nullptr;
    return err;
  }

  static int WalCommitted(void* self, sqlite3* db, const char* schema, int pages) {
    if (static_cast<Conn*>(self)->wal_hook_(pages)) {
      (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    return SQLITE_OK;
  }

  static int Progress(void* self) {
    std::atomic<bool>* flag = static_cast<Conn*>(self)->flag_;
    return flag != nullptr && flag->load(std::memory_order_relaxed) ? 1 : 0;
  }

  sqlite3* db_;
  // The cancellation flag of the statement stepping now (holder only).
  std::atomic<bool>* flag_ = nullptr;
  std::unordered_map<std::string, Cached, StringHash, std::equal_to<>> cache_;
  std::function<bool(int)> wal_hook_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  bool closing_ = false;
  std::thread::id holder_;
};

}  // namespace detail

using detail::Conn;

// ---- Row ----

Error Row::ScanInto(std::span<const Dest> dest) {
  if (err_) return err_;
  return ScanColumns(static_cast<int>(values_.size()), dest,
                     [&](int i) { return ValueView(values_[static_cast<size_t>(i)]); });
}

// ---- Rows ----

struct Rows::State {
  std::shared_ptr<Conn> conn;
  Conn::Use use;
  Conn::Watch watch;
  // Released at Close: the cursor holds the turn outside a transaction.
  bool holds_turn = false;
  bool on_row = false;
  bool ended = false;
  int columns = 0;

  // Ends the statement; the finalize error of the step that failed, if any.
  void Finish() {
    if (ended) return;
    ended = true;
    on_row = false;
    if (!holds_turn) {
      auto& list = conn->cursors_;
      std::erase(list, this);
    }
    conn->Done(use);
    watch = Conn::Watch();
    if (holds_turn) {
      holds_turn = false;
      conn->Release();
    }
  }
};

Rows::Rows() = default;
Rows::Rows(std::unique_ptr<State> state) : state_(std::move(state)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    Close();
    state_ = std::move(o.state_);
    err_ = std::move(o.err_);
  }
  return *this;
}
Rows::~Rows() { Close(); }

bool Rows::Next() {
  if (!state_ || state_->ended) return false;
  int rc = state_->watch.Step(state_->use.stmt);
  if (rc == SQLITE_ROW) {
    state_->on_row = true;
    return true;
  }
  if (rc != SQLITE_DONE) err_ = state_->watch.StepErr(rc);
  state_->Finish();
  return false;
}

Error Rows::ScanInto(std::span<const Dest> dest) {
  if (!state_ || !state_->on_row) return Errorf("sql: Scan called without calling Next");
  sqlite3_stmt* stmt = state_->use.stmt;
  return ScanColumns(state_->columns, dest, [&](int i) { return ColumnView(stmt, i); });
}

Error Rows::Close() {
  if (!state_) return {};
  state_->Finish();
  state_.reset();
  return {};
}

int Rows::ColumnCount() const { return state_ ? state_->columns : 0; }

namespace {

// Opens a cursor on a connection whose turn the caller has.
Result<Rows> OpenCursor(const std::shared_ptr<Conn>& conn, const Context& ctx, std::string_view sql,
                        std::span<const Arg> args, bool holds_turn) {
  bool multi = false;
  Result<Conn::Use> one = conn->Prepare(sql, &multi);
  if (!one.ok()) return one.error();
  if (multi || one->stmt == nullptr) return Errorf("sql: query must be exactly one statement");
  auto state = std::make_unique<Rows::State>();
  state->conn = conn;
  state->use = *one;
  size_t next = 0;
  Error err = conn->Bind(state->use.stmt, args, &next);
  if (!err && next != args.size()) err = Errorf("sql: expected %d arguments, got %d", next, args.size());
  if (err) {
    conn->Done(state->use);
    return err;
  }
  state->columns = sqlite3_column_count(state->use.stmt);
  state->watch = Conn::Watch(conn.get(), ctx);
  state->holds_turn = holds_turn;
  if (!holds_turn) conn->cursors_.push_back(state.get());
  return Rows(std::move(state));
}

}  // namespace

// ---- Db ----

Result<std::unique_ptr<Db>> Db::Open(const Options& options) {
  if (sqlite3_libversion_number() != SQLITE_VERSION_NUMBER) {
    return Errorf("sqlite: linked library %s differs from its header %s", sqlite3_libversion(), SQLITE_VERSION);
  }
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  switch (options.mode) {
    case OpenMode::kReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case OpenMode::kReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::kReadOnly: flags |= SQLITE_OPEN_READONLY; break;
  }
  if (options.no_follow) flags |= SQLITE_OPEN_NOFOLLOW;
  const std::string* name = &options.path;
  if (!options.uri.empty()) {
    flags |= SQLITE_OPEN_URI;
    name = &options.uri;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name->c_str(), &db, flags, detail::WalVfsName());
  if (rc != SQLITE_OK) {
    Error err = ConnErr(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  auto conn = std::make_shared<Conn>(db);
  // Double-quoted strings are identifiers only: a misspelt column name must
  // not turn into a string literal.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  for (const std::string& p : options.pragmas) {
    Result<ExecResult> r = conn->Exec(Background(), "PRAGMA " + p, {});
    if (!r.ok()) return r.error();
  }
  // After the pragmas: a wal_autocheckpoint pragma would replace the hook.
  if (options.wal_hook) conn->SetWalHook(options.wal_hook);
  std::unique_ptr<Db> out(new Db(std::move(conn)));
  out->begin_sql_ = options.begin_mode == BeginMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN";
  return out;
}

Db::Db(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
Db::~Db() { Close(); }

Result<ExecResult> Db::ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (Error e = ctx.Err()) return e;
  if (Error e = conn_->Acquire(ctx)) return e;
  Result<ExecResult> r = conn_->Exec(ctx, sql, args);
  conn_->Release();
  return r;
}

Row Db::QueryRowArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (Error e = ctx.Err()) return Row(e);
  if (Error e = conn_->Acquire(ctx)) return Row(e);
  Row r = conn_->QueryRow(ctx, sql, args);
  conn_->Release();
  return r;
}

Result<Rows> Db::QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (Error e = ctx.Err()) return e;
  if (Error e = conn_->Acquire(ctx)) return e;
  Result<Rows> r = OpenCursor(conn_, ctx, sql, args, true);
  if (!r.ok()) conn_->Release();
  return r;
}

Result<std::unique_ptr<Tx>> Db::Begin(const Context& ctx) {
  if (Error e = ctx.Err()) return e;
  if (Error e = conn_->Acquire(ctx)) return e;
  Result<ExecResult> r = conn_->Exec(ctx, begin_sql_, {});
  if (!r.ok()) {
    if (conn_->InTransaction()) (void)conn_->Exec(Background(), "ROLLBACK", {});
    conn_->Release();
    return r.error();
  }
  return std::unique_ptr<Tx>(new Tx(conn_));
}

Error Db::Close() { return conn_->Close(); }

// ---- Tx ----

Tx::Tx(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
Tx::~Tx() {
  if (!done_) Finish(false);
}

void Tx::AbandonOnContextError(const Error& err) {
  if (!done_ && (err == ErrCanceled || err == ErrDeadlineExceeded || Is(err, ErrCanceled) ||
                 Is(err, ErrDeadlineExceeded))) {
    Finish(false);
  }
}

Result<ExecResult> Tx::ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (done_) return ErrTxDone;
  if (Error e = ctx.Err()) {
    AbandonOnContextError(e);
    return e;
  }
  Result<ExecResult> r = conn_->Exec(ctx, sql, args);
  if (!r.ok()) AbandonOnContextError(r.error());
  return r;
}

Row Tx::QueryRowArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (done_) return Row(ErrTxDone);
  if (Error e = ctx.Err()) {
    AbandonOnContextError(e);
    return Row(e);
  }
  Row r = conn_->QueryRow(ctx, sql, args);
  if (r.Err() && r.Err() != ErrNoRows) AbandonOnContextError(r.Err());
  return r;
}

Result<Rows> Tx::QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (done_) return ErrTxDone;
  if (Error e = ctx.Err()) {
    AbandonOnContextError(e);
    return e;
  }
  return OpenCursor(conn_, ctx, sql, args, false);
}

Error Tx::Commit() { return Finish(true); }
Error Tx::Rollback() { return Finish(false); }

Error Tx::Finish(bool commit) {
  if (done_) return ErrTxDone;
  done_ = true;
  // Cursors of the transaction end with it: the connection goes to others.
  for (Rows::State* s : std::vector<Rows::State*>(conn_->cursors_)) s->Finish();
  Error err;
  if (commit) {
    Result<ExecResult> r = conn_->Exec(Background(), "COMMIT", {});
    if (!r.ok()) err = r.error();
  }
  if ((!commit || err) && conn_->InTransaction()) {
    Result<ExecResult> r = conn_->Exec(Background(), "ROLLBACK", {});
    if (!commit && !r.ok()) err = r.error();
  }
  conn_->Release();
  return err;
}

}  // namespace base::sqlite
