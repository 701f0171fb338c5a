// A small layer over the pinned SQLite: one connection per Db, taken in turn
// by statements and transactions, with context cancellation, strict binding
// and scanning, and prepared statements cached by SQL text.
//
// The SQLite header stays out of here: only sqlite.cc sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"

namespace base::sqlite {

// A single-row query found no row.
inline const Error& ErrNoRows = Sentinel("sql: no rows in result set");
// A transaction was used after Commit or Rollback.
inline const Error& ErrTxDone = Sentinel("sql: transaction has already been committed or rolled back");
// The Db was used after Close.
inline const Error& ErrClosed = Sentinel("sql: database is closed");
// The thread that holds the connection (an open transaction or row cursor)
// issued a statement on the Db itself, which would wait for itself forever.
inline const Error& ErrReentrant = Sentinel("sqlite: statement on database while its transaction is open");

// SQLite's primary result codes that callers test for.
inline constexpr int kError = 1;
inline constexpr int kAbort = 4;
inline constexpr int kBusy = 5;
inline constexpr int kLocked = 6;
inline constexpr int kReadOnly = 8;
inline constexpr int kInterrupt = 9;
inline constexpr int kCorrupt = 11;
inline constexpr int kCantOpen = 14;
inline constexpr int kConstraint = 19;
inline constexpr int kMismatch = 20;
inline constexpr int kRange = 25;
inline constexpr int kNotADb = 26;

// A failure reported by SQLite, found with base::As<SqliteError>.
class SqliteError : public ErrorNode {
 public:
  SqliteError(int extended_code, std::string message) : code_(extended_code), message_(std::move(message)) {}
  // The extended result code (SQLITE_BUSY_SNAPSHOT, SQLITE_CONSTRAINT_CHECK, ...).
  int extended_code() const { return code_; }
  // The primary result code (kBusy, kConstraint, ...).
  int code() const { return code_ & 0xff; }
  std::string Message() const override { return message_; }

 private:
  int code_;
  std::string message_;
};

// The primary result code inside `err`, or 0 when SQLite reported none.
int CodeOf(const Error& err);

// Bytes bound or scanned as a BLOB.
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// One bound argument. Built implicitly from the supported types; an
// unsigned value above INT64_MAX is kept as a bind error, never wrapped.
class Arg {
 public:
  Arg(std::nullptr_t) {}               // NOLINT(google-explicit-constructor)
  Arg(std::nullopt_t) {}               // NOLINT(google-explicit-constructor)
  Arg(bool v) : v_(int64_t{v}) {}      // NOLINT(google-explicit-constructor)
  Arg(double v) : v_(v) {}             // NOLINT(google-explicit-constructor)
  Arg(std::string_view v) : v_(v) {}   // NOLINT(google-explicit-constructor)
  Arg(const std::string& v) : v_(std::string_view(v)) {}  // NOLINT(google-explicit-constructor)
  Arg(const char* v) : v_(std::string_view(v)) {}         // NOLINT(google-explicit-constructor)
  Arg(const Blob& v) : v_(BlobRef{v.bytes}) {}           // NOLINT(google-explicit-constructor)
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Arg(T v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (v > static_cast<T>(INT64_MAX)) {
        v_ = Overflow{static_cast<uint64_t>(v)};
        return;
      }
    }
    v_ = static_cast<int64_t>(v);
  }
  template <class T>
  Arg(const std::optional<T>& v) : v_(FromOptional(v)) {}  // NOLINT(google-explicit-constructor)

  struct BlobRef {
    std::string_view bytes;
  };
  struct Overflow {
    uint64_t value;
  };
  using Value = std::variant<std::monostate, int64_t, double, std::string_view, BlobRef, Overflow>;
  const Value& value() const { return v_; }

 private:
  // Out of line: GCC 12 warns of an uninitialised read when it inlines this
  // for an empty temporary.
  template <class T>
  [[gnu::noinline]] static Value FromOptional(const std::optional<T>& v) {
    if (!v.has_value()) return Value();
    return Arg(*v).v_;
  }
  Value v_;
};

// One scan destination: a pointer to a supported type. NULL is accepted only
// by the std::optional destinations.
using Dest = std::variant<int64_t*, int*, uint64_t*, bool*, double*, std::string*, Blob*,
                          std::optional<int64_t>*, std::optional<int>*, std::optional<uint64_t>*,
                          std::optional<bool>*, std::optional<double>*, std::optional<std::string>*,
                          std::optional<Blob>*>;

// Something whose current row can be scanned: a single-row result or a row
// cursor.
class RowScanner {
 public:
  virtual ~RowScanner() = default;
  // Copies the row's columns into `dest`, one destination per column.
  template <class... T>
  Error Scan(T*... dest) {
    Dest d[] = {Dest(dest)...};
    return ScanInto(std::span<const Dest>(d, sizeof...(T)));
  }
  virtual Error ScanInto(std::span<const Dest> dest) = 0;
};

// A scanned column value.
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;

namespace detail {
class Conn;
struct Lease;
class Stmt;
}  // namespace detail

// The result of a single-row query. Scan reports ErrNoRows when the query
// found no row, and the query's error when it failed.
class Row : public RowScanner {
 public:
  explicit Row(Error err) : err_(std::move(err)) {}
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}
  Error ScanInto(std::span<const Dest> dest) override;
  // The query's error (ErrNoRows included).
  const Error& Err() const { return err_; }

 private:
  Error err_;
  std::vector<Value> values_;
};

// A row cursor. It holds the connection until Close (or destruction) unless
// it runs inside a transaction.
class Rows : public RowScanner {
 public:
  Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows() override;

  // Steps to the next row; false at the end or on failure (see Err). A
  // failure or the end closes the cursor.
  bool Next();
  // The stepping error, null at a clean end.
  Error Err() const { return err_; }
  Error ScanInto(std::span<const Dest> dest) override;
  // Releases the statement (and the connection); the finalize error, if any.
  Error Close();
  // The number of columns of the result.
  int ColumnCount() const;

  struct State;  // defined by the implementation
  explicit Rows(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
  Error err_;
};

// What an Exec changed.
struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// Implemented by a Db and by an open transaction, so that reads run either
// directly or inside a transaction.
class Queryer {
 public:
  virtual ~Queryer() = default;
  template <class... A>
  Result<Rows> Query(const Context& ctx, std::string_view sql, const A&... args) {
    const Arg a[] = {Arg(args)..., Arg(nullptr)};
    return QueryArgs(ctx, sql, std::span<const Arg>(a, sizeof...(A)));
  }
  template <class... A>
  Row QueryRow(const Context& ctx, std::string_view sql, const A&... args) {
    const Arg a[] = {Arg(args)..., Arg(nullptr)};
    return QueryRowArgs(ctx, sql, std::span<const Arg>(a, sizeof...(A)));
  }
  // Runs every statement of `sql`; the arguments are bound in order across
  // them. Rows that statements return are stepped over. A single statement
  // with the wrong number of arguments runs not at all; in a script the
  // statements before the one that lacks arguments have run.
  template <class... A>
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const A&... args) {
    const Arg a[] = {Arg(args)..., Arg(nullptr)};
    return ExecArgs(ctx, sql, std::span<const Arg>(a, sizeof...(A)));
  }

  virtual Result<Rows> QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) = 0;
  virtual Row QueryRowArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) = 0;
  virtual Result<ExecResult> ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) = 0;
};

enum class OpenMode { kReadWriteCreate, kReadWrite, kReadOnly };
enum class BeginMode { kDeferred, kImmediate };

struct Options {
  // A file system path, taken literally ("?" and "#" are file name bytes)...
  std::string path;
  // ...or, when set, a "file:" URI that SQLite interprets (path is ignored).
  std::string uri;
  OpenMode mode = OpenMode::kReadWriteCreate;
  // Refuse a symbolic link as the database file.
  bool no_follow = false;
  // Run in order as "PRAGMA <item>" when the connection opens, e.g.
  // "busy_timeout(5000)".
  std::vector<std::string> pragmas;
  // How Begin starts a transaction. A read-only store keeps kDeferred.
  BeginMode begin_mode = BeginMode::kDeferred;
  // When set, called after each commit into the write-ahead log with the
  // log's length in pages, on the committing thread with the connection
  // held: it must not use the Db. It replaces the automatic checkpoint of
  // this connection; returning true runs a passive checkpoint there and
  // then.
  std::function<bool(int wal_pages)> wal_hook;
};

class Tx;

// One connection. Statements, cursors and transactions take it in turn: a
// caller waits while another holds it, and gives up with ctx.Err() when its
// context ends. Safe for use from many threads.
class Db : public Queryer {
 public:
  // Opens the connection and runs the pragmas.
  static Result<std::unique_ptr<Db>> Open(const Options& options);
  ~Db() override;

  Result<Rows> QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;
  Row QueryRowArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;
  Result<ExecResult> ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;

  // Takes the connection and begins a transaction in the Db's begin mode. It
  // keeps the connection until Commit or Rollback.
  Result<std::unique_ptr<Tx>> Begin(const Context& ctx);
  // Waits for the statement, cursor or transaction in progress, then closes
  // and gives SQLite's close error. Every later call gives ErrClosed; a
  // second Close does nothing.
  Error Close();

 private:
  explicit Db(std::shared_ptr<detail::Conn> conn);
  std::shared_ptr<detail::Conn> conn_;
  std::string begin_sql_;
};

// An open transaction; its statements run on the connection it holds. The
// destructor rolls back one that is still open.
class Tx : public Queryer {
 public:
  ~Tx() override;

  Result<Rows> QueryArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;
  Row QueryRowArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;
  Result<ExecResult> ExecArgs(const Context& ctx, std::string_view sql, std::span<const Arg> args) override;

  Error Commit();
  Error Rollback();

 private:
  friend class Db;
  explicit Tx(std::shared_ptr<detail::Conn> conn);
  // Ends the transaction after a statement failed on its context: SQLite may
  // have rolled back already, and the caller's work is abandoned either way.
  void AbandonOnContextError(const Error& err);
  Error Finish(bool commit);
  std::shared_ptr<detail::Conn> conn_;
  bool done_ = false;
};

// The version of the linked SQLite ("3.54.1").
std::string LibVersion();

}  // namespace base::sqlite
