#include "dravik2/internal/sqlitecontract/sqlitecontract.h"

#include <gtest/gtest.h>

#include "testing/tempdir.h"

namespace dravik2::sqlitecontract {
namespace {

std::unique_ptr<base::sqlite::Db> OpenWith(const corvanta::testing::TempDir& dir, const std::string& schema) {
  base::sqlite::Options o;
  o.path = dir.Join("agent.db");
  auto db = base::sqlite::Db::Open(o);
  EXPECT_TRUE(db.ok()) << db.error().Message();
  auto r = (*db)->Exec(base::Background(), schema);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return std::move(db).value();
}

TEST(Affinity, FollowsTheDeclaredTypeRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"VARCHAR(20)", "TEXT"}, {"BIGINT", "INTEGER"}, {"DOUBLE", "REAL"}, {"", "BLOB"},   {"DECIMAL", "NUMERIC"},
      {"text", "TEXT"},        {"CHARINT", "INTEGER"}, {"FLOATING POINT", "INTEGER"},     {"blob", "BLOB"},
  };
  for (const auto& [declared, want] : cases) EXPECT_EQ(Affinity(declared), want) << declared;
}

TEST(Inspect, ReportsEachProblemKindInOrder) {
  corvanta::testing::TempDir dir;
  auto db = OpenWith(dir,
                     "CREATE TABLE t (id INTEGER PRIMARY KEY, c TEXT, n VARCHAR(9)) WITHOUT ROWID;"
                     "CREATE TABLE u (a TEXT, b TEXT, c TEXT);"
                     "CREATE UNIQUE INDEX u_ab ON u(a, b);"
                     "CREATE INDEX u_c_nocase ON u(c COLLATE NOCASE);"
                     "CREATE INDEX u_b_partial ON u(b) WHERE b <> '';"
                     "CREATE TABLE sqlitex (id INTEGER PRIMARY KEY AUTOINCREMENT);"  // makes sqlite_sequence
                     "CREATE TABLE \"q\"\"t\" (x INTEGER);");
  std::vector<Table> contracts = {
      {.Name = "t", .Text = "n", .Integer = " c\tid missing ", .RowID = true},
      {.Name = "u",
       .Indexes = {{{"a"}, false}, {{"a"}, true}, {{"c"}, false}, {{"b"}, false}, {{"a", "b"}, true}},
       .RowID = true},
      {.Name = "q\"t", .Integer = "x", .RowID = true},
      {.Name = "gone"},
  };
  auto in = Inspect(base::Background(), *db, "", contracts);
  ASSERT_TRUE(in.ok()) << in.error().Message();
  EXPECT_EQ(in->Tables, (std::vector<std::string>{"q\"t", "sqlitex", "t", "u"}));
  EXPECT_EQ(in->Columns["t"], (std::vector<std::string>{"c", "id", "n"}));
  std::vector<std::string> messages;
  for (const Problem& p : in->Problems) messages.push_back(p.Message());
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "incompatible t.c: affinity \"TEXT\", want INTEGER",
                          "incompatible t.missing: affinity \"\", want INTEGER",
                          "table t has no rowid",
                          "missing compatible index on u(a, unique=true)",
                          "missing compatible index on u(c, unique=false)",
                          "missing compatible index on u(b, unique=false)",
                          "missing table gone",
                      }));

  base::Error err = Validate(base::Background(), *db, "", {contracts[0]});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "incompatible t.c: affinity \"TEXT\", want INTEGER");
  ASSERT_NE(base::As<ProblemError>(err), nullptr);
  EXPECT_EQ(base::As<ProblemError>(err)->problem().Kind, "column");
  err = Validate(base::Background(), *db, "", {{.Name = "t", .RowID = true}});
  EXPECT_EQ(err.Message(), "table t has no rowid");
  EXPECT_FALSE(Validate(base::Background(), *db, "", {contracts[2]}));
}

TEST(Inspect, FailedMigrationsFailTheWholeInspection) {
  struct Case {
    const char* rows;
    const char* message;
  } cases[] = {
      {"(1, 1), (2, 1)", ""},
      {"(1, 1), (2, 0)", "failed or invalid migration"},
      {"('1', 1)", "failed or invalid migration"},
      {"(0, 1)", "failed or invalid migration"},
  };
  for (const Case& c : cases) {
    corvanta::testing::TempDir dir;
    auto db = OpenWith(dir, std::string("CREATE TABLE _sqlx_migrations (version ANY, success ANY) STRICT;"
                                        "INSERT INTO _sqlx_migrations VALUES ") + c.rows);
    base::Error err = Validate(base::Background(), *db, "_sqlx_migrations", {});
    EXPECT_EQ(err ? err.Message() : "", c.message) << c.rows;
  }
  corvanta::testing::TempDir dir;
  auto db = OpenWith(dir, "CREATE TABLE x (a);");
  base::Error err = Validate(base::Background(), *db, "_sqlx_migrations", {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("inspect migrations: no such table: _sqlx_migrations", 0), 0u) << err.Message();
}

}  // namespace
}  // namespace dravik2::sqlitecontract
