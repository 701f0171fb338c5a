#include "base/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/sync/signal.h"
#include "testing/tempdir.h"

namespace base::sqlite {
namespace {

using corvanta::testing::TempDir;

// Never finishes on its own: counts forever.
constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c";

std::unique_ptr<Db> OpenDb(const std::string& path, std::vector<std::string> pragmas = {}) {
  Options o;
  o.path = path;
  o.pragmas = std::move(pragmas);
  o.begin_mode = BeginMode::kImmediate;
  auto db = Db::Open(o);
  EXPECT_TRUE(db.ok()) << db.error().Message();
  return std::move(db).value();
}

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OpenDb(dir_.Join("t.db"), {"journal_mode(WAL)", "busy_timeout(100)"});
    auto r = db_->Exec(ctx_,
                       "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, s TEXT, b BLOB) STRICT;\n"
                       "CREATE TABLE kv (k TEXT PRIMARY KEY, v INTEGER) STRICT;");
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  int64_t Count() {
    int64_t n = -1;
    EXPECT_TRUE(db_->QueryRow(ctx_, "SELECT count(*) FROM t").Scan(&n).ok());
    return n;
  }

  TempDir dir_;
  Context ctx_ = Background();
  std::unique_ptr<Db> db_;
};

TEST_F(SqliteTest, BindsAndScansEachTypeStrictly) {
  auto ins = db_->Exec(ctx_, "INSERT INTO t (n, s, b) VALUES (?, ?, ?)", int64_t{-1}, "text", Blob{std::string("a\0b", 3)});
  ASSERT_TRUE(ins.ok()) << ins.error().Message();
  EXPECT_EQ(ins->rows_affected, 1);
  EXPECT_EQ(ins->last_insert_id, 1);
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO t (id, n, s) VALUES (2, ?, ?)", true, std::optional<std::string>()).ok());
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO t (id, n) VALUES (3, ?)", uint64_t{INT64_MAX}).ok());

  int64_t n = 0;
  std::string s;
  Blob b;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT n, s, b FROM t WHERE id = 1").Scan(&n, &s, &b).ok());
  EXPECT_EQ(n, -1);
  EXPECT_EQ(s, "text");
  EXPECT_EQ(b.bytes, std::string("a\0b", 3));
  uint64_t big = 0;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT n FROM t WHERE id = 3").Scan(&big).ok());
  EXPECT_EQ(big, uint64_t{INT64_MAX});
  bool flag = false;
  std::optional<std::string> maybe = "x";
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT n, s FROM t WHERE id = 2").Scan(&flag, &maybe).ok());
  EXPECT_TRUE(flag);
  EXPECT_EQ(maybe, std::nullopt);
  std::string text_of_number;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT n FROM t WHERE id = 1").Scan(&text_of_number).ok());
  EXPECT_EQ(text_of_number, "-1");

  // Each of these refuses the value instead of converting it.
  struct Case {
    const char* name;
    const char* sql;
    std::function<Error(Row&)> scan;
  };
  const Case refused[] = {
      {"negative into uint64", "SELECT n FROM t WHERE id = 1", [](Row& r) { uint64_t u = 7; return r.Scan(&u); }},
      {"NULL into string", "SELECT s FROM t WHERE id = 2", [](Row& r) { std::string x; return r.Scan(&x); }},
      {"NULL into integer", "SELECT NULL", [](Row& r) { int64_t x; return r.Scan(&x); }},
      {"2 into bool", "SELECT 2", [](Row& r) { bool x; return r.Scan(&x); }},
      {"text into integer", "SELECT 'x1'", [](Row& r) { int64_t x; return r.Scan(&x); }},
      {"beyond int", "SELECT 4294967296", [](Row& r) { int x; return r.Scan(&x); }},
      {"too few destinations", "SELECT 1, 2", [](Row& r) { int64_t x; return r.Scan(&x); }},
      {"too many destinations", "SELECT 1", [](Row& r) { int64_t x, y; return r.Scan(&x, &y); }},
  };
  for (const Case& c : refused) {
    Row row = db_->QueryRow(ctx_, c.sql);
    EXPECT_TRUE(c.scan(row)) << c.name;
  }

  // 2^63 is refused at binding and nothing is written.
  auto over = db_->Exec(ctx_, "INSERT INTO t (n) VALUES (?)", uint64_t{1} << 63);
  EXPECT_FALSE(over.ok());
  EXPECT_EQ(Count(), 3);
  // So is a wrong number of arguments.
  EXPECT_FALSE(db_->Exec(ctx_, "INSERT INTO t (n) VALUES (?)").ok());
  EXPECT_FALSE(db_->Exec(ctx_, "INSERT INTO t (n) VALUES (?)", 1, 2).ok());
  EXPECT_EQ(Count(), 3);
}

TEST_F(SqliteTest, SingleRowQueryOfNothingGivesNoRows) {
  int64_t n = 0;
  Error err = db_->QueryRow(ctx_, "SELECT n FROM t WHERE id = ?", 99).Scan(&n);
  EXPECT_TRUE(Is(err, ErrNoRows));
  EXPECT_EQ(err.Message(), "sql: no rows in result set");
}

TEST_F(SqliteTest, ExecRunsScriptsAndReturningRowsAreRead) {
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO kv VALUES ('a', 1); INSERT INTO kv VALUES (?, ?); -- end", "b", 2).ok());
  int64_t v = 0;
  ASSERT_TRUE(db_->QueryRow(ctx_, "UPDATE kv SET v = v + 10 WHERE k = ? RETURNING v", "b").Scan(&v).ok());
  EXPECT_EQ(v, 12);
  // Double quotes name identifiers only.
  auto bad = db_->Exec(ctx_, "SELECT \"no such column\" FROM kv");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(CodeOf(bad.error()), kError);

  auto rows = db_->Query(ctx_, "SELECT k, v FROM kv ORDER BY k");
  ASSERT_TRUE(rows.ok());
  std::vector<std::pair<std::string, int64_t>> got;
  while (rows->Next()) {
    std::string k;
    ASSERT_TRUE(rows->Scan(&k, &v).ok());
    got.emplace_back(k, v);
  }
  EXPECT_TRUE(rows->Err().ok());
  EXPECT_TRUE(rows->Close().ok());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"a", 1}, {"b", 12}}));
}

TEST_F(SqliteTest, CachedStatementReusedInsideItsOwnCursor) {
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO kv VALUES ('a', 1), ('b', 2), ('c', 3)").ok());
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  const char* sql = "SELECT k, v FROM kv WHERE v >= ? ORDER BY v";
  auto rows = (*tx)->Query(ctx_, sql, 1);
  ASSERT_TRUE(rows.ok());
  int seen = 0;
  while (rows->Next()) {
    std::string k, k2;
    int64_t v = 0, v2 = 0;
    ASSERT_TRUE(rows->Scan(&k, &v).ok());
    // The same text while its cached statement is stepping.
    ASSERT_TRUE((*tx)->QueryRow(ctx_, sql, v).Scan(&k2, &v2).ok());
    EXPECT_EQ(k, k2);
    ++seen;
  }
  EXPECT_EQ(seen, 3);
  // A cursor still open when the transaction ends is ended with it.
  auto open = (*tx)->Query(ctx_, sql, 1);
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(open->Next());
  ASSERT_TRUE((*tx)->Commit().ok());
  EXPECT_FALSE(open->Next());
  EXPECT_TRUE(Is((*tx)->Commit(), ErrTxDone));
  EXPECT_TRUE(Is((*tx)->Exec(ctx_, "SELECT 1").error(), ErrTxDone));
  EXPECT_EQ(Count(), 0);
}

TEST_F(SqliteTest, QueryWaitsForTheTransactionThenRuns) {
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO t (id) VALUES (1)").ok());
  std::atomic<bool> committed{false};
  std::atomic<bool> saw_commit{false};
  int64_t seen = -1;
  std::thread b([&] {
    Error err = db_->QueryRow(ctx_, "SELECT count(*) FROM t").Scan(&seen);
    saw_commit = committed.load();
    EXPECT_TRUE(err.ok()) << err.Message();
  });
  committed = true;
  ASSERT_TRUE((*tx)->Commit().ok());
  b.join();
  EXPECT_TRUE(saw_commit);
  EXPECT_EQ(seen, 1);
}

TEST_F(SqliteTest, WaitForConnectionEndsAtDeadlineAndLeavesHolderAlone) {
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO t (id) VALUES (1)").ok());
  Error b_err;
  std::thread b([&] {
    auto [ctx, cancel] = WithTimeout(Background(), 50 * Millisecond);
    int64_t n = 0;
    b_err = db_->QueryRow(ctx, "SELECT count(*) FROM t").Scan(&n);
    cancel();
  });
  b.join();
  EXPECT_EQ(b_err, ErrDeadlineExceeded);
  EXPECT_EQ(b_err.Message(), "context deadline exceeded");
  ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO t (id) VALUES (2)").ok());
  ASSERT_TRUE((*tx)->Commit().ok());
  EXPECT_EQ(Count(), 2);
}

TEST_F(SqliteTest, CancelledStatementStopsAndRollsBackItsTransaction) {
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO t (id) VALUES (1)").ok());
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    // The statement may start before or after this; either way it ends.
    cancel();
  });
  int64_t x = 0;
  Error err = (*tx)->QueryRow(ctx, kEndless).Scan(&x);
  canceller.join();
  EXPECT_EQ(err, ErrCanceled);
  EXPECT_TRUE(Is((*tx)->Commit(), ErrTxDone));
  EXPECT_EQ(Count(), 0);

  // A statement already running is interrupted too, also on a cursor.
  auto [ctx2, cancel2] = WithTimeout(Background(), 30 * Millisecond);
  auto rows = db_->Query(ctx2, kEndless);
  ASSERT_TRUE(rows.ok());
  EXPECT_FALSE(rows->Next());
  EXPECT_EQ(rows->Err(), ErrDeadlineExceeded);
  cancel2();
  rows->Close();
  EXPECT_EQ(Count(), 0);
}

TEST_F(SqliteTest, ImmediateBeginOfAnotherConnectionFailsBusy) {
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  auto other = OpenDb(dir_.Join("t.db"), {"busy_timeout(50)"});
  auto tx2 = other->Begin(ctx_);
  ASSERT_FALSE(tx2.ok());
  const auto* e = As<SqliteError>(tx2.error());
  ASSERT_NE(e, nullptr) << tx2.error().Message();
  EXPECT_EQ(e->code(), kBusy);
  // The failed Begin gave its connection back.
  ASSERT_TRUE((*tx)->Commit().ok());
  auto tx3 = other->Begin(ctx_);
  ASSERT_TRUE(tx3.ok()) << tx3.error().Message();
  ASSERT_TRUE((*tx3)->Rollback().ok());
}

TEST_F(SqliteTest, HolderCallingTheDbFailsInsteadOfWaitingForItself) {
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  int64_t n = 0;
  Error err = db_->QueryRow(ctx_, "SELECT count(*) FROM t").Scan(&n);
  EXPECT_EQ(err, ErrReentrant);
  EXPECT_EQ(err.Message(), "sqlite: statement on database while its transaction is open");
  EXPECT_EQ(db_->Exec(ctx_, "SELECT 1").error(), ErrReentrant);
  EXPECT_EQ(db_->Begin(ctx_).error(), ErrReentrant);
  ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO t (id) VALUES (1)").ok());
  ASSERT_TRUE((*tx)->Commit().ok());
  EXPECT_EQ(Count(), 1);

  // An open cursor holds the connection the same way.
  auto rows = db_->Query(ctx_, "SELECT id FROM t");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(db_->Exec(ctx_, "SELECT 1").error(), ErrReentrant);
  rows->Close();
  EXPECT_TRUE(db_->Exec(ctx_, "SELECT 1").ok());
}

TEST_F(SqliteTest, CloseWaitsForTheHolderAndLaterCallsGiveErrClosed) {
  Signal began;
  Signal closing;
  Error after_close;
  std::thread holder([&] {
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx.ok());
    began.Fire();
    closing.Wait();
    // Still usable: Close waits for this transaction.
    ASSERT_TRUE((*tx)->Exec(ctx_, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000) INSERT INTO t (id) SELECT x FROM c").ok());
    ASSERT_TRUE((*tx)->Commit().ok());
  });
  // A caller waiting for the connection when it closes gets ErrClosed.
  Error waiter_err;
  std::thread waiter([&] {
    began.Wait();
    waiter_err = db_->Exec(ctx_, "SELECT 1").error();
  });
  began.Wait();
  std::thread closer([&] { EXPECT_TRUE(db_->Close().ok()); });
  closing.Fire();
  closer.join();
  holder.join();
  waiter.join();
  EXPECT_TRUE(waiter_err.ok() || waiter_err == ErrClosed) << waiter_err.Message();
  EXPECT_EQ(db_->Exec(ctx_, "SELECT 1").error(), ErrClosed);
  EXPECT_EQ(db_->QueryRow(ctx_, "SELECT 1").Err(), ErrClosed);
  EXPECT_EQ(db_->Begin(ctx_).error(), ErrClosed);
  EXPECT_TRUE(db_->Close().ok());

  // The transaction's rows were committed before the close.
  auto again = OpenDb(dir_.Join("t.db"));
  int64_t n = 0;
  ASSERT_TRUE(again->QueryRow(ctx_, "SELECT count(*) FROM t").Scan(&n).ok());
  EXPECT_EQ(n, 2000);
}

TEST(SqliteOpen, PragmasRunInOrderAndFailuresAreReported) {
  TempDir dir;
  auto db = OpenDb(dir.Join("p.db"), {"foreign_keys(1)", "journal_mode(WAL)", "synchronous(FULL)"});
  std::string mode, sync, fk;
  ASSERT_TRUE(db->QueryRow(Background(), "PRAGMA journal_mode").Scan(&mode).ok());
  ASSERT_TRUE(db->QueryRow(Background(), "PRAGMA synchronous").Scan(&sync).ok());
  ASSERT_TRUE(db->QueryRow(Background(), "PRAGMA foreign_keys").Scan(&fk).ok());
  EXPECT_EQ(mode, "wal");
  EXPECT_EQ(sync, "2");
  EXPECT_EQ(fk, "1");

  Options o;
  o.path = dir.Join("missing/dir/x.db");
  auto missing = Db::Open(o);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(CodeOf(missing.error()), kCantOpen);
  // A literal path: "?" is part of the file name, not a query.
  o.path = dir.Join("a?mode=ro");
  auto literal = Db::Open(o);
  ASSERT_TRUE(literal.ok()) << literal.error().Message();
  EXPECT_TRUE((*literal)->Exec(Background(), "CREATE TABLE x (a)").ok());
  EXPECT_EQ(LibVersion().rfind("3.", 0), 0u);
}

// The hook replaces the automatic checkpoint: pages stay in the log, and
// reach the database file only when the hook asks for a checkpoint.
TEST(SqliteOpen, WalHookSeesEachCommitAndDecidesTheCheckpoint) {
  TempDir dir;
  std::vector<int> seen;
  bool checkpoint = false;
  Options o;
  o.path = dir.Join("w.db");
  o.pragmas = {"journal_mode(WAL)"};
  o.wal_hook = [&](int pages) {
    seen.push_back(pages);
    return checkpoint;
  };
  auto db = Db::Open(o);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  auto file_size = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(o.path.c_str(), &st), 0);
    return st.st_size;
  };
  ASSERT_TRUE((*db)->Exec(Background(), "CREATE TABLE b (x BLOB); INSERT INTO b VALUES (zeroblob(8000000))").ok());
  ASSERT_EQ(seen.size(), 2u);  // one commit per statement
  EXPECT_GT(seen[1], 1000);    // past the automatic checkpoint's threshold
  EXPECT_LT(file_size(), 1000000);
  checkpoint = true;
  ASSERT_TRUE((*db)->Exec(Background(), "INSERT INTO b VALUES (1)").ok());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_GT(seen[2], seen[1]);
  EXPECT_GT(file_size(), 8000000);
}

}  // namespace
}  // namespace base::sqlite
