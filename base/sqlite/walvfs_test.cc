#include "base/sqlite/walvfs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite/sqlite.h"
#include "testing/tempdir.h"

namespace base::sqlite {
namespace {

using corvanta::testing::TempDir;

std::unique_ptr<Db> OpenWal(const std::string& path, std::vector<std::string> extra = {},
                            std::function<bool(int)> wal_hook = nullptr) {
  Options o;
  o.path = path;
  o.pragmas = {"journal_mode(WAL)", "busy_timeout(60000)", "synchronous(NORMAL)"};
  o.pragmas.insert(o.pragmas.end(), extra.begin(), extra.end());
  o.begin_mode = BeginMode::kImmediate;
  o.wal_hook = std::move(wal_hook);
  auto db = Db::Open(o);
  EXPECT_TRUE(db.ok()) << db.error().Message();
  return db.ok() ? std::move(db).value() : nullptr;
}

std::string Payload(int64_t key, size_t size) {
  std::string s(size, static_cast<char>('a' + key % 26));
  std::string tag = std::to_string(key);
  std::memcpy(s.data(), tag.data(), std::min(tag.size(), size));
  return s;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What a process that died right now would leave: the database file and its
// log as the kernel has them, opened afresh (SQLite recovers the log,
// checking every frame's checksum). Returns the sum of keys and the number of
// rows in wv whose payload is intact, or -1 on a failure.
struct Snapshot {
  int64_t rows = -1;
  int64_t key_sum = -1;
  std::string integrity;
};
Snapshot SnapshotOf(const TempDir& dir, const std::string& name) {
  // A new name each time: no shared memory of an earlier copy may be found.
  static std::atomic<int> copies{0};
  const std::string copy_name = "copy" + std::to_string(++copies) + ".db";
  for (const char* suffix : {"", "-wal"}) {
    std::ofstream out(dir.Join(copy_name + suffix), std::ios::binary | std::ios::trunc);
    out << ReadFile(dir.Join(name + suffix));
  }
  Snapshot s;
  auto db = OpenWal(dir.Join(copy_name));
  if (db == nullptr) return s;
  Context ctx = Background();
  (void)db->QueryRow(ctx, "PRAGMA integrity_check").Scan(&s.integrity);
  (void)db->QueryRow(ctx, "SELECT count(*), coalesce(sum(k), 0) FROM wv WHERE length(v) > 0").Scan(&s.rows, &s.key_sum);
  (void)db->Close();
  return s;
}

class WalVfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OpenWal(dir_.Join("w.db"));
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(db_->Exec(ctx_, "CREATE TABLE wv (k INTEGER PRIMARY KEY, v BLOB NOT NULL)").ok());
    at_barrier_ = detail::WalVfsCountsForTest().pending_at_barrier;
  }
  void TearDown() override {
    detail::SetWalFlushFaultForTest(nullptr);
    // A commit is in the kernel before it is published, never after.
    EXPECT_EQ(detail::WalVfsCountsForTest().pending_at_barrier, at_barrier_);
  }
  Error Insert(Queryer& q, int64_t key, size_t size) {
    auto r = q.Exec(ctx_, "INSERT INTO wv (k, v) VALUES (?, ?)", key, Blob{Payload(key, size)});
    return r.ok() ? Error() : r.error();
  }
  // Whether `q` sees row `key` with its payload of `size` bytes.
  bool Sees(Queryer& q, int64_t key, size_t size) {
    Blob v;
    if (Error e = q.QueryRow(ctx_, "SELECT v FROM wv WHERE k = ?", key).Scan(&v)) return false;
    return v.bytes == Payload(key, size);
  }

  TempDir dir_;
  Context ctx_ = Background();
  std::unique_ptr<Db> db_;
  uint64_t at_barrier_ = 0;
};

TEST_F(WalVfsTest, CommitsReachTheLogInOneWriteAndSurviveAsTheKernelHasThem) {
  std::atomic<int> frames{0};
  auto db = OpenWal(dir_.Join("w.db"), {}, [&](int wal_pages) {
    frames = wal_pages;
    return false;
  });
  ASSERT_NE(db, nullptr);
  int64_t sum = 0;
  for (int64_t key = 1; key <= 5; ++key) {
    const int frames_before = frames;
    const uint64_t writes_before = detail::WalVfsCountsForTest().writes;
    ASSERT_FALSE(Insert(*db, key, 20000));  // about five overflow pages and the tree's
    sum += key;
    const int new_frames = frames - frames_before;
    const uint64_t writes = detail::WalVfsCountsForTest().writes - writes_before;
    EXPECT_GE(new_frames, 5);
    EXPECT_EQ(writes, 1u) << "commit " << key << " of " << new_frames << " frames";
    EXPECT_TRUE(Sees(*db_, key, 20000));
    Snapshot snap = SnapshotOf(dir_, "w.db");
    EXPECT_EQ(snap.integrity, "ok");
    EXPECT_EQ(snap.rows, key);
    EXPECT_EQ(snap.key_sum, sum);
  }
}

// Writers on their own connections and threads, a reader per writer checking
// each commit right after it, and a checkpointer that keeps backfilling,
// truncating and so restarting the log underneath them.
TEST_F(WalVfsTest, ConcurrentWritersReadersAndCheckpointsSeeEveryCommit) {
  constexpr int kWriters = 3;
  constexpr int kCommits = 40;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread checkpointer([&] {
    auto db = OpenWal(dir_.Join("w.db"));
    for (int i = 0; db != nullptr && !done; ++i) {
      auto r = db->Exec(ctx_, i % 4 == 3 ? "PRAGMA wal_checkpoint(TRUNCATE)" : "PRAGMA wal_checkpoint(PASSIVE)");
      if (!r.ok()) ++failures;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto writer = OpenWal(dir_.Join("w.db"));
      auto reader = OpenWal(dir_.Join("w.db"));
      if (writer == nullptr || reader == nullptr) {
        ++failures;
        return;
      }
      for (int i = 0; i < kCommits; ++i) {
        const int64_t key = int64_t{w} * 1000 + i;
        const size_t size = 100 + static_cast<size_t>(i % 7) * 3000;
        auto tx = writer->Begin(ctx_);
        if (!tx.ok() || Insert(**tx, key, size) || (*tx)->Commit()) {
          ++failures;
          return;
        }
        if (!Sees(*reader, key, size)) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  checkpointer.join();
  EXPECT_EQ(failures, 0);
  int64_t rows = 0;
  ASSERT_FALSE(db_->QueryRow(ctx_, "SELECT count(*) FROM wv").Scan(&rows));
  EXPECT_EQ(rows, kWriters * kCommits);
  Snapshot snap = SnapshotOf(dir_, "w.db");
  EXPECT_EQ(snap.integrity, "ok");
  EXPECT_EQ(snap.rows, kWriters * kCommits);
}

// A transaction larger than the page cache spills frames into the log before
// its commit, reads them back, and then overwrites them (SQLite rewrites
// those frames' checksums at the commit).
TEST_F(WalVfsTest, TransactionLargerThanTheCacheRollsBackAndCommits) {
  auto db = OpenWal(dir_.Join("w.db"), {"cache_size(8)"});
  ASSERT_NE(db, nullptr);
  ASSERT_FALSE(Insert(*db, 1, 10));
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    auto tx = db->Begin(ctx_);
    ASSERT_TRUE(tx.ok());
    for (int64_t key = 100; key < 400; ++key) ASSERT_FALSE(Insert(**tx, key, 900));
    int64_t n = 0;
    ASSERT_FALSE((*tx)->QueryRow(ctx_, "SELECT count(*) FROM wv WHERE length(v) = 900").Scan(&n));
    EXPECT_EQ(n, 300);
    EXPECT_TRUE(Sees(**tx, 123, 900));
    auto upd = (*tx)->Exec(ctx_, "UPDATE wv SET v = ? WHERE k % 10 = 0 AND k >= 100", Blob{Payload(7, 900)});
    ASSERT_TRUE(upd.ok());
    if (commit) {
      ASSERT_FALSE((*tx)->Commit());
    } else {
      ASSERT_FALSE((*tx)->Rollback());
    }
    int64_t rows = 0;
    ASSERT_FALSE(db_->QueryRow(ctx_, "SELECT count(*) FROM wv").Scan(&rows));
    EXPECT_EQ(rows, commit ? 301 : 1);
    Snapshot snap = SnapshotOf(dir_, "w.db");
    EXPECT_EQ(snap.integrity, "ok");
    EXPECT_EQ(snap.rows, rows);
  }
  Blob v;
  ASSERT_FALSE(db_->QueryRow(ctx_, "SELECT v FROM wv WHERE k = 250").Scan(&v));
  EXPECT_EQ(v.bytes, Payload(7, 900));
  EXPECT_TRUE(Sees(*db_, 251, 900));
}

// Writes between checkpoints of each kind: appending to a backfilled log,
// to a truncated one (a new log header) and restarting a fully backfilled
// one from its first frame.
TEST_F(WalVfsTest, WritesBetweenCheckpointsStayReadable) {
  const char* steps[] = {"",
                         "PRAGMA wal_checkpoint(PASSIVE)",
                         "PRAGMA wal_checkpoint(TRUNCATE)",
                         "PRAGMA wal_checkpoint(PASSIVE)",
                         "PRAGMA wal_checkpoint(RESTART)",
                         "PRAGMA wal_checkpoint(TRUNCATE)"};
  int64_t key = 0;
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    if (*step != '\0') {
      ASSERT_TRUE(db_->Exec(ctx_, step).ok());
    }
    for (int i = 0; i < 3; ++i) {
      ++key;
      ASSERT_FALSE(Insert(*db_, key, 5000));
    }
    auto other = OpenWal(dir_.Join("w.db"));
    ASSERT_NE(other, nullptr);
    for (int64_t k = 1; k <= key; ++k) EXPECT_TRUE(Sees(*other, k, 5000)) << k;
    Snapshot snap = SnapshotOf(dir_, "w.db");
    EXPECT_EQ(snap.integrity, "ok");
    EXPECT_EQ(snap.rows, key);
  }
}

TEST_F(WalVfsTest, AWriteErrorOnTheCommitFailsTheCommit) {
  ASSERT_FALSE(Insert(*db_, 1, 3000));
  detail::SetWalFlushFaultForTest([](const char* path) { return std::strstr(path, "/w.db-wal") != nullptr; });
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  ASSERT_FALSE(Insert(**tx, 2, 3000));
  Error err = (*tx)->Commit();
  EXPECT_EQ(CodeOf(err), 10) << (err ? err.Message() : "committed");  // SQLITE_IOERR
  detail::SetWalFlushFaultForTest(nullptr);

  auto other = OpenWal(dir_.Join("w.db"));
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(Sees(*other, 2, 3000));
  EXPECT_FALSE(Sees(*db_, 2, 3000));
  // The connection goes on: the next commit lands and is read back.
  ASSERT_FALSE(Insert(*db_, 3, 3000));
  EXPECT_TRUE(Sees(*other, 3, 3000));
  EXPECT_TRUE(Sees(*other, 1, 3000));
  Snapshot snap = SnapshotOf(dir_, "w.db");
  EXPECT_EQ(snap.integrity, "ok");
  EXPECT_EQ(snap.rows, 2);
  EXPECT_EQ(snap.key_sum, 4);
}

}  // namespace
}  // namespace base::sqlite
