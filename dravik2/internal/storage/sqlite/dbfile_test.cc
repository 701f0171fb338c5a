#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dravik2/internal/storage/sqlite/store.h"
#include "testing/tempdir.h"

namespace dravik2::storage::sqlite {
namespace {

using corvanta::testing::TempDir;
using namespace detail;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::unique_ptr<base::sqlite::Db> MustOpen(const std::string& path, bool wal) {
  auto db = openDatabase(base::Background(), databaseDSN(path, wal));
  EXPECT_TRUE(db.ok()) << db.error().Message();
  return db.ok() ? std::move(db).value() : nullptr;
}

TEST(EnsureDatabaseFile, CreatesPrivateFileWhateverTheUmask) {
  TempDir dir;
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    std::string path = dir.Join("db" + std::to_string(mask));
    mode_t old = ::umask(mask);
    base::Error err = ensureDatabaseFile(path);
    ::umask(old);
    ASSERT_TRUE(err.ok()) << err.Message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
    // An existing file passes unchanged.
    EXPECT_TRUE(ensureDatabaseFile(path).ok());
  }
}

TEST(EnsureDatabaseFile, RefusesLinksAndUnusableFiles) {
  TempDir dir;
  std::string real = dir.Join("real.db");
  ASSERT_TRUE(ensureDatabaseFile(real).ok());
  {
    auto db = MustOpen(real, true);
    ASSERT_TRUE(db->Exec(base::Background(), "CREATE TABLE x (a)").ok());
  }

  std::string link = dir.Join("link.db");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  base::Error err = ensureDatabaseFile(link);
  EXPECT_EQ(err.Message(), "invalid dravik2 database path: database must be a regular file");
  EXPECT_TRUE(base::Is(err, ErrInvalidDatabasePath));

  std::string twice = dir.Join("twice.db");
  ASSERT_EQ(::link(real.c_str(), twice.c_str()), 0);
  err = ensureDatabaseFile(real);
  EXPECT_EQ(err.Message(), "invalid dravik2 database path: database is not readable/writable: unsafe file identity");
  EXPECT_TRUE(base::Is(err, ErrInvalidDatabasePath));
  // The reason is text only.
  EXPECT_FALSE(base::Is(err, ErrUnsafeFileIdentity));
  ASSERT_EQ(::unlink(twice.c_str()), 0);

  // Running as root opens anything: the refusal of read-write access is
  // injected.
  auto saved = openFile;
  openFile = [](const char*, int, mode_t) {
    errno = EACCES;
    return -1;
  };
  err = ensureDatabaseFile(real);
  openFile = saved;
  EXPECT_EQ(err.Message(),
            "invalid dravik2 database path: database is not readable/writable: open " + real + ": permission denied");
  EXPECT_FALSE(base::Is(err, base::ErrPermission));

  EXPECT_EQ(ensureDatabaseFile(dir.path()).Message(), "invalid dravik2 database path: database must be a regular file");
  err = ensureDatabaseFile(dir.Join("missing/x.db"));
  EXPECT_EQ(err.Message(), "invalid dravik2 database path: create database: open " + dir.Join("missing/x.db") +
                               ": no such file or directory");
}

TEST(SQLiteVersion, ComparesTheFirstThreeNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"3.51.3", "3.51.3", 0},   {"3.9.0", "3.51.3", -1},    {"3.51.10", "3.51.3", 1}, {"3.51.3.1", "3.51.3", 0},
      {"3.52.0", "3.51.10", 1},  {"3.51.3-beta", "3.51.3", 0}, {"v3.51", "3.51.0", 0}, {"x.y", "0.0.0", 0},
      {"3.53.2", "3.51.3", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(compareSQLiteVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(SQLiteVersion, OlderLibraryIsRefused) {
  TempDir dir;
  auto db = MustOpen(dir.Join("v.db"), false);
  auto v = runtimeSQLiteVersion(base::Background(), *db);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, base::sqlite::LibVersion());

  auto saved = querySQLiteVersion;
  querySQLiteVersion = [](const base::Context&, queryer&) -> base::Result<std::string> { return std::string("3.40.1"); };
  v = runtimeSQLiteVersion(base::Background(), *db);
  querySQLiteVersion = saved;
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "SQLite 3.40.1 is older than required 3.51.3");
}

TEST(DatabaseDSN, IsTheExactURIAndOpensTheVeryPath) {
  EXPECT_EQ(databaseDSN("/tmp/a b/dravik2.db", true),
            "file:///tmp/a%20b/dravik2.db?_pragma=busy_timeout%285000%29&_pragma=foreign_keys%281%29&_pragma="
            "synchronous%28FULL%29&_pragma=trusted_schema%28OFF%29&_pragma=journal_mode%28WAL%29&_txlock=immediate&"
            "mode=rwc");
  EXPECT_EQ(databaseDSN("/tmp/a b/dravik2.db", false).find("journal_mode"), std::string::npos);

  TempDir dir;
  std::string odd = dir.Join("x?mode=ro#y");
  ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
  std::string path = odd + "/dravik2.db";
  auto db = MustOpen(path, true);
  ASSERT_TRUE(db->Exec(base::Background(), "CREATE TABLE t (a)").ok());
  ASSERT_TRUE(db->Close().ok());
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
}

TEST(VerifyConnection, ReadsTheSettingsBack) {
  TempDir dir;
  std::string path = dir.Join("dravik2.db");
  Store store(MustOpen(path, true), "");
  base::Error err = store.verifyConnection(base::Background());
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(store.sqliteVersion, base::sqlite::LibVersion());
  ASSERT_TRUE(store.Close().ok());

  Store rollback(MustOpen(dir.Join("other.db"), false), "");
  EXPECT_EQ(rollback.verifyConnection(base::Background()).Message(),
            "verify SQLite journal_mode: got \"delete\", want \"wal\"");
  EXPECT_TRUE(Close(nullptr).ok());
  Store empty;
  EXPECT_TRUE(empty.Close().ok());
}

TEST(VerifyDatabaseIntegrity, ReportsQuickCheckAndForeignKeyProblems) {
  TempDir dir;
  std::string path = dir.Join("good.db");
  {
    auto db = MustOpen(path, false);
    auto r = db->Exec(base::Background(),
                      "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                      "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, p INTEGER REFERENCES p(id));"
                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200)"
                      " INSERT INTO t (v) SELECT printf('%.100c', 'x') FROM c;");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(verifyDatabaseIntegrity(base::Background(), *db).ok());
    // A dangling reference, written while the check is off.
    ASSERT_TRUE(db->Exec(base::Background(), "PRAGMA foreign_keys = OFF; UPDATE t SET p = 7 WHERE id = 1").ok());
    base::Error err = verifyDatabaseIntegrity(base::Background(), *db);
    EXPECT_EQ(err.Message(), "dravik2 schema is corrupt: SQLite foreign_key_check failed");
    EXPECT_TRUE(base::Is(err, ErrSchemaCorrupt));
    ASSERT_TRUE(db->Exec(base::Background(), "UPDATE t SET p = NULL").ok());
  }
  // A copy with a damaged page header of the table.
  std::string bytes = ReadAll(path);
  ASSERT_GT(bytes.size(), 3u * 4096);
  bytes[2 * 4096 + 1] = '\x0f';
  bytes[2 * 4096 + 2] = '\xff';
  std::string copy = dir.Join("copy.db");
  std::ofstream(copy, std::ios::binary) << bytes;
  auto db = MustOpen(copy, false);
  base::Error err = verifyDatabaseIntegrity(base::Background(), *db);
  EXPECT_EQ(err.Message().rfind("dravik2 schema is corrupt: SQLite quick_check: ", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find("page 3: free space corruption"), std::string::npos) << err.Message();
  EXPECT_TRUE(base::Is(err, ErrSchemaCorrupt));
}

}  // namespace
}  // namespace dravik2::storage::sqlite
