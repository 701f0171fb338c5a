#include "dravik2/internal/livestore/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/process/process.h"
#include "dravik2/internal/livestore/livetest.h"
#include "testing/tempdir.h"

namespace dravik2::livestore {
namespace {

using corvanta::testing::TempDir;

const char* const kEightKinds = "agent_kind IN ('claude', 'codex', 'opencode', 'grok', 'dsh', 'pi', 'cursor', 'omp')";
const char* const kThreeKinds = "agent_kind IN ('claude', 'codex', 'opencode')";

// Runs the sqlite3 command line on `file` with `sql`; its standard output.
std::string Sqlite3(const std::string& file, const std::string& sql, const std::string& setup = "") {
  base::process::Options o;
  o.argv = {"sqlite3", "-batch"};
  if (!setup.empty()) o.argv.insert(o.argv.end(), {"-cmd", setup});
  o.argv.insert(o.argv.end(), {file, sql});
  o.env = base::process::Env::Current();
  o.out = base::process::Stdio::Pipe();
  o.err = base::process::Stdio::Pipe();
  base::process::Captured c = base::process::Capture(base::Background(), std::move(o), 30 * base::Second, 1 << 20);
  EXPECT_FALSE(c.error) << c.error.Message() << ": " << c.err;
  return c.out;
}

// `s` as an SQL string literal.
std::string Lit(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string FileDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return base::encoding::HexEncode(base::crypto::Sha256(s.str()));
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::unique_ptr<Store> MustOpen(const std::string& path) {
  auto s = Open(base::Background(), path);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? std::move(s).value() : nullptr;
}

TEST(LiveStore, FreshStoreHasTheWholeSchemaAndKeepsItsOrigin) {
  TempDir dir;
  std::string path = dir.Join("dv2-live.db");
  auto store = MustOpen(path);
  ASSERT_TRUE(store);
  std::string origin = store->OriginServerID();
  EXPECT_EQ(origin.size(), 22u);
  ASSERT_FALSE(store->Close());
  EXPECT_FALSE(store->Close());  // a second close does nothing
  EXPECT_EQ(Mode(path), 0600u);

  EXPECT_EQ(Sqlite3(path, "PRAGMA application_id"), "1146499660\n");
  EXPECT_EQ(Sqlite3(path, "PRAGMA user_version"), "13\n");
  EXPECT_EQ(Sqlite3(path, "SELECT count(*) FROM sqlite_schema WHERE type = 'table'"), "18\n");
  std::string tables = Sqlite3(path, ".tables");
  for (const char* t : {"live_meta", "live_sessions", "live_runtimes", "live_session_details", "live_tools",
                        "live_provider_coverage", "live_collection_status", "live_detail_deliveries",
                        "live_hook_deliveries", "live_content_pending", "live_detail_delivery_tombstones",
                        "live_content_probes", "live_turn_starts", "live_turn_failures", "live_compactions",
                        "live_child_waits", "live_session_processes", "live_session_run_ends"}) {
    EXPECT_NE(tables.find(t), std::string::npos) << t;
  }
  EXPECT_EQ(Sqlite3(path, "SELECT name FROM sqlite_schema WHERE type = 'index' AND name LIKE 'live_%' ORDER BY name"),
            "live_detail_deliveries_session\nlive_session_details_hidden\nlive_sessions_activity\nlive_tools_active\n");
  EXPECT_EQ(Sqlite3(path, "SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info('live_sessions') "
                          "ORDER BY cid DESC LIMIT 2)"),
            "wait_tool_name,title_source\n");
  EXPECT_EQ(Sqlite3(path, "SELECT singleton, origin_server_id, origin_tier, catalog_change_seq FROM live_meta"),
            "1|" + origin + "|local|0\n");
  EXPECT_EQ(Sqlite3(path, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND instr(sql, " +
                              Lit(kEightKinds) + ") > 0"),
            "5\n");

  std::string dump = Sqlite3(path, ".dump");
  auto again = MustOpen(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->OriginServerID(), origin);
  ASSERT_FALSE(again->Close());
  EXPECT_EQ(Sqlite3(path, ".dump"), dump);
  EXPECT_EQ(Close(nullptr), base::Error());
  EXPECT_EQ(OriginServerID(nullptr), "");
}

TEST(LiveStore, PathsThatAreNotACleanAbsoluteRegularFileAreRefused) {
  TempDir dir;
  std::string valid = dir.Join("valid.db");
  ASSERT_TRUE(MustOpen(valid));
  ASSERT_EQ(::symlink(valid.c_str(), dir.Join("link.db").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0700), 0);
  const std::string refused[] = {
      "", "relative.db", dir.Join("sub/../x.db"), dir.Join("x.db/"), dir.Join("link.db"), dir.Join("sub"),
      dir.path() + "//x.db",
  };
  for (const std::string& p : refused) {
    for (bool read_only : {false, true}) {
      auto s = read_only ? OpenReadOnly(base::Background(), p) : Open(base::Background(), p);
      ASSERT_FALSE(s.ok()) << p;
      EXPECT_EQ(s.error().Message(), "invalid dravik2 live store path") << p;
    }
  }
  EXPECT_FALSE(Exists(dir.Join("x.db")));
  EXPECT_FALSE(Exists(dir.Join("relative.db")));
  auto missing = OpenReadOnly(base::Background(), dir.Join("missing.db"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "invalid dravik2 live store path");
  EXPECT_FALSE(Exists(dir.Join("missing.db")));

  ASSERT_EQ(::chmod(valid.c_str(), 0644), 0);
  ASSERT_TRUE(MustOpen(valid));
  EXPECT_EQ(Mode(valid), 0600u);
}

TEST(LiveStore, ForeignAndNewerFilesAreRefusedUnchanged) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string setup;
    const char* message;
  } cases[] = {
      {"foreign.db", "CREATE TABLE t(x); PRAGMA application_id = 1146499661;", "foreign live database"},
      {"newer.db", "CREATE TABLE t(x); PRAGMA application_id = 1146499660; PRAGMA user_version = 14;",
       "live schema is newer than this binary"},
  };
  for (const Case& c : cases) {
    std::string path = dir.Join(c.name);
    Sqlite3(path, c.setup);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    std::string before = FileDigest(path);
    auto s = Open(base::Background(), path);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().Message(), c.message);
    EXPECT_EQ(FileDigest(path), before) << c.name;
    EXPECT_FALSE(Exists(path + "-wal")) << c.name;
  }
}

// A version-8 file of the oldest shape: three kinds, no evidence columns,
// no detail tables.
std::string LegacyFixture(int version, bool stamped) {
  std::string kinds = std::string("CHECK(") + kThreeKinds + ")";
  std::string cascade =
      "FOREIGN KEY (agent_kind, agent_session_id) REFERENCES live_sessions(agent_kind, agent_session_id) ON DELETE "
      "CASCADE";
  std::string sql =
      "CREATE TABLE live_meta (singleton INTEGER PRIMARY KEY CHECK(singleton = 1), origin_server_id TEXT NOT NULL, "
      "origin_tier TEXT NOT NULL CHECK(origin_tier = 'local'), catalog_change_seq INTEGER NOT NULL "
      "CHECK(catalog_change_seq >= 0)) STRICT;\n"
      "CREATE TABLE live_sessions (agent_kind TEXT NOT NULL " + kinds + ", agent_session_id TEXT NOT NULL, "
      "global_session_id TEXT NOT NULL UNIQUE, title TEXT NOT NULL DEFAULT '', cwd_summary TEXT NOT NULL DEFAULT '', "
      "first_observed_at_unix_ms INTEGER NOT NULL CHECK(first_observed_at_unix_ms >= 0), last_activity_at_unix_ms "
      "INTEGER NOT NULL CHECK(last_activity_at_unix_ms >= 0), ended_at_unix_ms INTEGER CHECK(ended_at_unix_ms IS NULL "
      "OR ended_at_unix_ms >= 0), identity_revision INTEGER NOT NULL CHECK(identity_revision > 0), state_version "
      "INTEGER NOT NULL CHECK(state_version > 0), working INTEGER NOT NULL CHECK(working IN (0, 1)), needs_user "
      "INTEGER NOT NULL CHECK(needs_user IN (0, 1)), idle INTEGER NOT NULL CHECK(idle IN (0, 1)), wait_reason TEXT "
      "NOT NULL DEFAULT '', PRIMARY KEY (agent_kind, agent_session_id)) STRICT;\n"
      "CREATE INDEX live_sessions_activity ON live_sessions(last_activity_at_unix_ms ASC, global_session_id ASC);\n"
      "CREATE TABLE live_runtimes (agent_kind TEXT NOT NULL " + kinds + ", agent_session_id TEXT NOT NULL, "
      "runtime_id TEXT NOT NULL, activity TEXT NOT NULL CHECK(activity IN ('working', 'waiting', 'idle')), "
      "wait_reason TEXT NOT NULL DEFAULT '', observed_at_unix_ms INTEGER NOT NULL CHECK(observed_at_unix_ms >= 0), "
      "PRIMARY KEY (agent_kind, agent_session_id, runtime_id), " + cascade + ") STRICT;\n"
      "CREATE TABLE live_provider_coverage (agent_kind TEXT PRIMARY KEY " + kinds + ", runtime_coverage TEXT NOT NULL, "
      "observed_at_unix_ms INTEGER NOT NULL, expires_at_unix_ms INTEGER NOT NULL) STRICT;\n"
      "CREATE TABLE live_detail_deliveries (receipt_seq INTEGER PRIMARY KEY, delivery_id TEXT NOT NULL UNIQUE, "
      "agent_kind TEXT NOT NULL " + kinds + ", agent_session_id TEXT NOT NULL, applied_at_unix_ms INTEGER NOT NULL, " +
      cascade + ") STRICT;\n"
      "CREATE TABLE live_hook_deliveries (agent_kind TEXT NOT NULL " + kinds + ", source_version TEXT NOT NULL, "
      "last_delivery_at_unix_ms INTEGER NOT NULL, PRIMARY KEY (agent_kind, source_version)) STRICT;\n"
      "INSERT INTO live_meta VALUES (1, 'origin-1', 'local', 4);\n"
      "INSERT INTO live_sessions(agent_kind, agent_session_id, global_session_id, first_observed_at_unix_ms, "
      "last_activity_at_unix_ms, identity_revision, state_version, working, needs_user, idle) VALUES "
      "('codex', 'c1', 'codex:origin-1:c1', 1, 1000, 1, 1, 0, 0, 1), "
      "('codex', 'c2', 'codex:origin-1:c2', 1, 2000, 1, 1, 0, 0, 1), "
      "('claude', 'a1', 'claude:origin-1:a1', 1, 3000, 1, 1, 1, 0, 0);\n"
      "INSERT INTO live_runtimes VALUES ('claude', 'a1', 'r1', 'working', '', 5000);\n";
  if (stamped) sql += "PRAGMA application_id = 1146499660;\n";
  sql += "PRAGMA user_version = " + std::to_string(version) + ";\n";
  return sql;
}

TEST(LiveStore, LegacyFilesMigrateAndOpenAgain) {
  TempDir dir;
  struct Case {
    int version;
    bool stamped;
    int hidden;
    const char* seq;
  } cases[] = {{8, false, 2, "5\n"}, {8, true, 2, "5\n"}, {9, false, 0, "4\n"}, {12, true, 0, "4\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << c.version << " stamped " << c.stamped);
    std::string path = dir.Join("legacy-" + std::to_string(c.version) + (c.stamped ? "s" : "") + ".db");
    Sqlite3(path, LegacyFixture(c.version, c.stamped));
    auto store = MustOpen(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->OriginServerID(), "origin-1");
    ASSERT_FALSE(store->Close());
    EXPECT_EQ(Sqlite3(path, "PRAGMA application_id; PRAGMA user_version"), "1146499660\n13\n");
    EXPECT_EQ(Sqlite3(path, "SELECT count(*) FROM live_session_details WHERE agent_kind = 'codex' AND "
                            "catalog_visible = 0"),
              std::to_string(c.hidden) + "\n");
    EXPECT_EQ(Sqlite3(path, "SELECT count(*) FROM live_session_details WHERE agent_kind <> 'codex'"), "0\n");
    EXPECT_EQ(Sqlite3(path, "SELECT catalog_change_seq FROM live_meta"), c.seq);
    EXPECT_EQ(Sqlite3(path, "SELECT name FROM sqlite_schema WHERE type = 'table' AND instr(sql, " +
                                Lit(kEightKinds) + ") > 0 ORDER BY name"),
              "live_detail_deliveries\nlive_hook_deliveries\nlive_provider_coverage\nlive_runtimes\nlive_sessions\n");
    EXPECT_EQ(Sqlite3(path, "SELECT evidence_expires_at_unix_ms, runtime_kind, native_identity FROM live_runtimes"),
              "905000|worker|legacy\n");
    EXPECT_EQ(Sqlite3(path, "SELECT agent_session_id, evidence_observed_at_unix_ms, evidence_expires_at_unix_ms "
                            "FROM live_sessions ORDER BY agent_session_id"),
              "a1|3000|903000\nc1|1000|901000\nc2|2000|902000\n");
    // The eight-kind check is in force on the connection that migrated, and
    // the file verifies at the next open.
    auto again = MustOpen(path);
    ASSERT_TRUE(again);
    auto r = again->db->Exec(base::Background(),
                             "INSERT INTO live_hook_deliveries VALUES ('omp', 'v1', 1)");
    EXPECT_TRUE(r.ok()) << r.error().Message();
    ASSERT_FALSE(again->Close());
  }
}

TEST(LiveStore, WidenedKindChecksRaiseTheSchemaVersionByOne) {
  TempDir dir;
  std::string path = dir.Join("narrow.db");
  ASSERT_TRUE(MustOpen(path));
  Sqlite3(path, std::string("PRAGMA writable_schema = ON;\n") +
                    "UPDATE sqlite_schema SET sql = replace(sql, " + Lit(kEightKinds) + ", " + Lit(kThreeKinds) +
                    ") WHERE type = 'table';\nPRAGMA writable_schema = OFF;\nPRAGMA user_version = 10;\n",
          ".dbconfig defensive off");
  ASSERT_EQ(Sqlite3(path, "SELECT count(*) FROM sqlite_schema WHERE instr(sql, " + Lit(kThreeKinds) +
                              ") > 0"),
            "5\n");
  int64_t before = std::stoll(Sqlite3(path, "PRAGMA schema_version"));
  ASSERT_TRUE(MustOpen(path));
  EXPECT_EQ(std::stoll(Sqlite3(path, "PRAGMA schema_version")), before + 1);
  EXPECT_EQ(Sqlite3(path, "SELECT count(*) FROM sqlite_schema WHERE instr(sql, " + Lit(kEightKinds) +
                              ") > 0"),
            "5\n");
}

TEST(LiveStore, VerificationRefusesIncompleteCurrentFiles) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* damage;
    const char* message;
  } cases[] = {
      {"no-tools.db", "DROP TABLE live_tools;", "invalid live schema: found 8 required tables"},
      {"two-pending.db", "ALTER TABLE live_session_details DROP COLUMN pending_call_id;",
       "invalid live schema: found 2 pending interaction columns"},
  };
  for (const Case& c : cases) {
    std::string path = dir.Join(c.name);
    ASSERT_TRUE(MustOpen(path));
    Sqlite3(path, c.damage);
    auto s = Open(base::Background(), path);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().Message(), c.message);
  }
}

TEST(LiveStore, WithoutTheWriteAheadLogTheStoreSyncsFully) {
  TempDir dir;
  auto saved = detail::readLiveJournalMode;
  detail::readLiveJournalMode = [](const base::Context&, detail::queryer&) -> base::Result<std::string> {
    return std::string("delete");
  };
  auto store = Open(base::Background(), dir.Join("full.db"));
  detail::readLiveJournalMode = saved;
  ASSERT_TRUE(store.ok()) << store.error().Message();
  int64_t sync = 0;
  ASSERT_FALSE((*store)->db->QueryRow(base::Background(), "PRAGMA synchronous").Scan(&sync));
  EXPECT_EQ(sync, 2);

  auto normal = MustOpen(dir.Join("normal.db"));
  ASSERT_FALSE(normal->db->QueryRow(base::Background(), "PRAGMA synchronous").Scan(&sync));
  EXPECT_EQ(sync, 1);
}

TEST(LiveStore, BackfillsSkipOverlongTurnsAndKeepLatestRunEnds) {
  TempDir dir;
  std::string path = dir.Join("backfill.db");
  ASSERT_TRUE(MustOpen(path));
  Sqlite3(path,
          "INSERT INTO live_sessions(agent_kind, agent_session_id, global_session_id, first_observed_at_unix_ms, "
          "last_activity_at_unix_ms, ended_at_unix_ms, identity_revision, state_version, working, needs_user, idle) "
          "VALUES ('claude', 's1', 'claude:o:s1', 1, 1, 700, 1, 1, 0, 0, 1), "
          "('claude', 's2', 'claude:o:s2', 1, 1, NULL, 1, 1, 0, 0, 1);\n"
          "INSERT INTO live_session_details(agent_kind, agent_session_id, current_turn_id, current_turn_at_unix_ms) "
          "VALUES ('claude', 's1', printf('%.*c', 257, 't'), 5), ('claude', 's2', printf('%.*c', 256, 'u'), 6);\n"
          "DELETE FROM live_turn_starts; INSERT INTO live_session_run_ends VALUES ('claude', 's1', 500);\n");
  ASSERT_TRUE(MustOpen(path));
  EXPECT_EQ(Sqlite3(path, "SELECT agent_session_id, length(turn_id), started_at_unix_ms FROM live_turn_starts"),
            "s2|256|6\n");
  EXPECT_EQ(Sqlite3(path, "SELECT agent_session_id, ended_at_unix_ms FROM live_session_run_ends"), "s1|700\n");
}

TEST(LiveStore, ReadOnlyOpenSharesTheOriginAndWritesNothing) {
  TempDir dir;
  std::string path = dir.Join("ro.db");
  auto rw = MustOpen(path);
  ASSERT_TRUE(rw);
  auto ro = OpenReadOnly(base::Background(), path);
  ASSERT_TRUE(ro.ok()) << ro.error().Message();
  EXPECT_EQ((*ro)->OriginServerID(), rw->OriginServerID());
  auto w = (*ro)->db->Exec(base::Background(), "UPDATE live_meta SET catalog_change_seq = 1");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(Sqlite3(path, "SELECT catalog_change_seq FROM live_meta"), "0\n");
  auto tx = (*ro)->db->Begin(base::Background());  // deferred: takes no write lock
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  ASSERT_FALSE((*tx)->Rollback());

  std::string legacy = dir.Join("legacy.db");
  Sqlite3(legacy, LegacyFixture(12, true));
  auto old = OpenReadOnly(base::Background(), legacy);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().Message(), "unsupported live schema for read-only audit");
  EXPECT_EQ(Sqlite3(legacy, "PRAGMA user_version"), "12\n");
}

TEST(LiveStore, ClockKeepsWholeMilliseconds) {
  Store s;
  s.SetNow([] { return base::Time::Unix(1767268800, 123456789); });
  EXPECT_EQ(s.clock().FormatRFC3339Nano(), "2026-01-01T12:00:00.123Z");
  EXPECT_EQ(s.clock().zone(), base::Time::Zone::kUTC);
}

TEST(LiveStore, KindListsComeFromTheDescriptors) {
  EXPECT_EQ(detail::agentKindCheck(), kEightKinds);
  // Descriptor order, which is not the order of the file's CHECK text.
  EXPECT_EQ(detail::catalogKindsSQL(), "'claude', 'codex', 'grok', 'opencode', 'pi', 'cursor', 'omp', 'dsh'");
  EXPECT_EQ(detail::catalogHidesChildrenKindsSQL(), "'claude', 'codex', 'grok', 'opencode', 'pi', 'cursor', 'omp'");
  EXPECT_EQ(detail::evictionPrefersHiddenChildrenKindsSQL(), detail::catalogHidesChildrenKindsSQL());
}

TEST(LiveStoreDeathTest, UnsafeKindNameStopsTheProgram) {
  std::vector<provider::Descriptor> ds = provider::All();
  ds[1].Name = "co'dex";
  EXPECT_DEATH(detail::sqlAgentKindListOf(ds, nullptr),
               "livestore: generated agent kind \"co'dex\" is not a SQL-safe identifier");
}

// Waits in real time for the 2 s busy time-out.
TEST(LiveStoreSlow, WriteGivesUpBusyWhileAnotherProcessHoldsTheLock) {
  TempDir dir;
  std::string path = dir.Join("busy.db");
  auto store = MustOpen(path);
  ASSERT_TRUE(store);
  auto write = [&]() -> base::Error {
    auto tx = store->db->Begin(base::Background());
    if (!tx.ok()) return tx.error();
    auto r = (*tx)->Exec(base::Background(),
                         "INSERT INTO live_collection_status(source, result) VALUES ('claude', 'never_run')");
    if (!r.ok()) return r.error();
    return (*tx)->Commit();
  };
  {
    testing::LockingShell holder(path, "");
    ASSERT_TRUE(holder.held());
    base::Error err = write();
    EXPECT_EQ(base::sqlite::CodeOf(err), base::sqlite::kBusy) << err.Message();
  }
  int64_t rows = -1;
  ASSERT_FALSE(store->db->QueryRow(base::Background(), "SELECT count(*) FROM live_collection_status").Scan(&rows));
  EXPECT_EQ(rows, 0);
}

}  // namespace
}  // namespace dravik2::livestore
