#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/encoding/encoding.h"
#include "dravik2/internal/storage/sqlite/store.h"
#include "testing/tempdir.h"

namespace dravik2::storage::sqlite {
namespace {

using corvanta::testing::TempDir;
using namespace detail;

const base::Context kCtx = base::Background();
const base::Time kNow = base::Time::UnixMilli(1760000000123);

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The migration connection: the working settings without the WAL journal.
std::unique_ptr<base::sqlite::Db> OpenForMigration(const std::string& path) {
  auto db = openDatabase(kCtx, databaseDSN(path, false));
  EXPECT_TRUE(db.ok()) << db.error().Message();
  return db.ok() ? std::move(db).value() : nullptr;
}

int64_t Int(base::sqlite::Db& db, const std::string& sql) {
  int64_t v = -1;
  base::Error e = db.QueryRow(kCtx, sql).Scan(&v);
  EXPECT_TRUE(e.ok()) << sql << ": " << e.Message();
  return v;
}

void MustExec(base::sqlite::Db& db, const std::string& sql) {
  auto r = db.Exec(kCtx, sql);
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
}

TEST(MigrationSteps, DigestsArePinned) {
  // A change to any released statement text changes its digest and would
  // refuse every file that went through the step.
  const char* want[] = {
      "d37dcf02d33366d2d390cdc02e66f8d97a4edaa76b809999fa1135e5ab1d4630",
      "18f548106e72c24b662ecc75ba44a07c92410a1327f21fadcca2ed8e13539253",
      "dabbb1ae01988d97380fb2de16dbb422d0643b0a60e7b2b2c69b8ccf83be511a",
      "57f29a1d92e7858ab8e8cb35183506cdffa19d1ad18d431bf043e7f54d15e46e",
      "b1bec16665e0be1c9a42365c8a97361e72a5526f238c7568c481d60480463623",
      "8342a3db8d8b7663d9dc7df51747ae16b9f0f5172ca56624ede4af8746ed1fe4",
      "c67bbe2e8c1965761e312cac23524dc99f3736814d03654788a81934b1b2e015",
      "c5a5313f9a92bbf60dd2cad94577b909482d9865eb19a2eb220d57991af5b95b",
      "6b8579b62135847d5e86736b62ebe2b6b8f3e33743cfdd25cfb38c17e2394e1c",
  };
  ASSERT_EQ(migrations().size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    const migration& m = migrations()[i];
    EXPECT_EQ(m.version, static_cast<int64_t>(i + 1));
    EXPECT_EQ(base::encoding::HexEncode(migrationDigest(m.version, m.name, m.statements, m.replacements)), want[i])
        << m.name;
  }
  auto defs = expectedSchemaDefinitions(9);
  ASSERT_TRUE(defs.ok());
  int tables = 0, indexes = 0;
  for (const auto& [key, def] : *defs) (def.typeName == "table" ? tables : indexes)++;
  EXPECT_EQ(tables, 32);
  EXPECT_EQ(indexes, 6);
  EXPECT_EQ(normalizeDDL(" CREATE\tTABLE\n\t x (\u00a0a )\u2028"), "CREATE TABLE x ( a )");
}

TEST(Migrate, NewFileGetsEveryStepAndASecondRunAppliesNothing) {
  TempDir dir;
  std::string path = dir.Join("dravik2.db");
  ASSERT_TRUE(ensureDatabaseFile(path).ok());
  auto db = OpenForMigration(path);
  base::Error err = migrate(kCtx, *db, kNow);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(Int(*db, "PRAGMA application_id"), 1146499661);
  EXPECT_EQ(Int(*db, "PRAGMA user_version"), 9);
  EXPECT_EQ(Int(*db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"), 32);
  EXPECT_EQ(Int(*db, "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"), 6);
  auto rows = db->Query(kCtx, "SELECT version, name, applied_at_unix_ms FROM schema_migrations ORDER BY version");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> names;
  while (rows->Next()) {
    int64_t v = 0, at = 0;
    std::string name;
    ASSERT_TRUE(rows->Scan(&v, &name, &at).ok());
    EXPECT_EQ(v, static_cast<int64_t>(names.size() + 1));
    EXPECT_EQ(at, 1760000000123);
    names.push_back(name);
  }
  rows->Close();
  EXPECT_EQ(names, (std::vector<std::string>{"lifecycle_identity", "durable_raw_ingest", "core_projection_catalog",
                                             "transcript_projection", "file_source_generations", "grok_agent_kind",
                                             "pi_cursor_agent_kind", "omp_agent_kind", "dsh_agent_kind"}));

  err = migrate(kCtx, *db, base::Time::UnixMilli(1770000000000));
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(Int(*db, "SELECT count(*) FROM schema_migrations WHERE applied_at_unix_ms <> 1760000000123"), 0);
  auto v = inspectMigrationState(kCtx, *db);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 9);
}

TEST(Migrate, FileAtVersionFiveGetsTheAgentKindStepsAndKeepsItsRows) {
  TempDir dir;
  std::string path = dir.Join("dravik2.db");
  auto db = OpenForMigration(path);
  for (size_t i = 0; i < 5; ++i) ASSERT_TRUE(applyMigration(kCtx, *db, kNow, migrations()[i]).ok());
  ASSERT_EQ(*inspectMigrationState(kCtx, *db), 5);
  MustExec(*db,
           "INSERT INTO origin_servers VALUES (1, 'origin-a', 1);"
           "INSERT INTO provider_instances VALUES (1, 1, 'pi-claude', 'claude', 'scope', 1);"
           "INSERT INTO agent_sessions (agent_session_pk, origin_id, agent_kind, agent_session_id, global_session_id,"
           " metadata_observed_at_unix_ms, first_observed_at_unix_ms, last_activity_at_unix_ms)"
           " VALUES (1, 1, 'codex', 's1', 'g1', 1, 1, 1)");
  // Before the steps, a newer kind is refused.
  EXPECT_FALSE(db->Exec(kCtx, "INSERT INTO provider_instances VALUES (2, 1, 'x', 'grok', 's', 1)").ok());

  base::Error err = migrate(kCtx, *db, kNow);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(Int(*db, "PRAGMA user_version"), 9);
  EXPECT_EQ(Int(*db, "SELECT count(*) FROM provider_instances"), 1);
  EXPECT_EQ(Int(*db, "SELECT count(*) FROM agent_sessions WHERE global_session_id = 'g1'"), 1);
  int n = 10;
  for (const char* kind : {"claude", "codex", "opencode", "grok", "pi", "cursor", "omp", "dsh"}) {
    ++n;
    std::string id = std::to_string(n);
    MustExec(*db, "INSERT INTO provider_instances VALUES (" + id + ", 1, 'p" + id + "', '" + kind + "', 's" + id +
                      "', 1)");
    MustExec(*db,
             "INSERT INTO agent_sessions (agent_session_pk, origin_id, agent_kind, agent_session_id,"
             " global_session_id, metadata_observed_at_unix_ms, first_observed_at_unix_ms, last_activity_at_unix_ms)"
             " VALUES (" + id + ", 1, '" + kind + "', 's" + id + "', 'g" + id + "', 1, 1, 1)");
  }
  EXPECT_FALSE(db->Exec(kCtx, "INSERT INTO provider_instances VALUES (99, 1, 'x', 'other', 's', 1)").ok());
}

// A fully migrated file changed by `damage`, then closed.
std::string Prepared(TempDir& dir, const std::string& name, const std::function<void(base::sqlite::Db&)>& damage,
                     bool migrated = true) {
  std::string path = dir.Join(name);
  auto db = OpenForMigration(path);
  if (migrated) {
    base::Error err = migrate(kCtx, *db, kNow);
    EXPECT_TRUE(err.ok()) << err.Message();
  }
  damage(*db);
  EXPECT_TRUE(db->Close().ok());
  return path;
}

TEST(Migrate, RefusesForeignNewerAndCorruptFilesAndLeavesThemUntouched) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(base::sqlite::Db&)> damage;
    bool migrated;
    std::string want;
    const base::Error* kind;
  };
  auto exec = [](std::string sql) { return [sql](base::sqlite::Db& db) { MustExec(db, sql); }; };
  const Case cases[] = {
      {"user version only", exec("PRAGMA user_version = 3"), false, "foreign database", &ErrForeignDatabase},
      {"a table without id", exec("CREATE TABLE other (a)"), false, "foreign database", &ErrForeignDatabase},
      {"another id", exec("PRAGMA application_id = 42"), false, "foreign database: application id 42",
       &ErrForeignDatabase},
      {"gap in history", exec("DELETE FROM schema_migrations WHERE version = 3"), true,
       "dravik2 schema is corrupt: non-contiguous migration 4", &ErrSchemaCorrupt},
      {"history from 2", exec("DELETE FROM schema_migrations WHERE version = 1"), true,
       "dravik2 schema is corrupt: non-contiguous migration 2", &ErrSchemaCorrupt},
      {"newer history",
       exec("INSERT INTO schema_migrations VALUES (10, 'future', zeroblob(32), 1); PRAGMA user_version = 10"), true,
       "dravik2 schema is newer than this binary: found 10, support 9", &ErrSchemaNewer},
      {"renamed step", exec("UPDATE schema_migrations SET name = 'other' WHERE version = 3"), true,
       "dravik2 schema is corrupt: migration 3 history mismatch", &ErrSchemaCorrupt},
      {"digest byte",
       exec("UPDATE schema_migrations SET digest = unhex(substr(hex(digest), 1, 62) || "
            "CASE WHEN substr(hex(digest), 63, 2) = '00' THEN '01' ELSE '00' END) WHERE version = 3"),
       true, "dravik2 schema is corrupt: migration 3 history mismatch", &ErrSchemaCorrupt},
      {"user version behind", exec("PRAGMA user_version = 8"), true,
       "dravik2 schema is corrupt: user_version 8 differs from history 9", &ErrSchemaCorrupt},
      {"empty history",
       exec("PRAGMA application_id = 1146499661; CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT, digest BLOB)"), false,
       "dravik2 schema is corrupt: schema object count 1, want 0", &ErrSchemaCorrupt},
      {"view by hand", exec("CREATE VIEW v AS SELECT 1"), true,
       "dravik2 schema is corrupt: schema object count 39, want 38", &ErrSchemaCorrupt},
      {"index swapped",
       exec("DROP INDEX session_catalog_browse; CREATE INDEX other_browse ON session_catalog_versions(title)"), true,
       "dravik2 schema is corrupt: schema object \"session_catalog_browse\" definition mismatch", &ErrSchemaCorrupt},
      {"changed check",
       exec("PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, "
            "'current_change_seq >= 0', 'current_change_seq >= 1') WHERE name = 'catalog_meta'; PRAGMA "
            "writable_schema = OFF"),
       true, "dravik2 schema is corrupt: schema object \"catalog_meta\" definition mismatch", &ErrSchemaCorrupt},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = Prepared(dir, "case" + std::to_string(++n) + ".db", c.damage, c.migrated);
    std::string before = ReadAll(path);
    auto db = OpenForMigration(path);
    base::Error err = migrate(kCtx, *db, kNow);
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_TRUE(base::Is(err, *c.kind)) << c.name;
    ASSERT_TRUE(db->Close().ok());
    EXPECT_TRUE(ReadAll(path) == before) << c.name << ": the refused file changed";
  }
}

TEST(Migrate, WhiteSpaceOfAStoredDefinitionDoesNotMatter) {
  TempDir dir;
  std::string path = Prepared(dir, "ws.db", [](base::sqlite::Db& db) {
    MustExec(db,
             "PRAGMA writable_schema = ON;"
             "UPDATE sqlite_schema SET sql = replace(replace(sql, char(9), ' '), char(10), '  ') WHERE name = "
             "'catalog_meta';"
             "PRAGMA writable_schema = OFF");
  });
  auto db = OpenForMigration(path);
  base::Error err = migrate(kCtx, *db, kNow);
  EXPECT_TRUE(err.ok()) << err.Message();
}

}  // namespace
}  // namespace dravik2::storage::sqlite
