#include <string>
#include <vector>

#include "base/format/format.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore::detail {

using base::Errorf;

namespace {

std::string Cascade() {
  return "FOREIGN KEY (agent_kind, agent_session_id) REFERENCES live_sessions(agent_kind, agent_session_id) ON DELETE "
         "CASCADE";
}

std::string KindColumn() { return "agent_kind TEXT NOT NULL CHECK(" + agentKindCheck() + ")"; }

std::string LiveMeta() {
  return "CREATE TABLE live_meta (\n"
         "  singleton INTEGER PRIMARY KEY CHECK(singleton = 1),\n"
         "  origin_server_id TEXT NOT NULL,\n"
         "  origin_tier TEXT NOT NULL CHECK(origin_tier = 'local'),\n"
         "  catalog_change_seq INTEGER NOT NULL CHECK(catalog_change_seq >= 0)\n"
         ") STRICT";
}

// Without title_source and wait_tool_name: the additive repair appends them,
// so they stand last in every file.
std::string LiveSessions() {
  return "CREATE TABLE live_sessions (\n"
         "  " + KindColumn() + ",\n"
         "  agent_session_id TEXT NOT NULL,\n"
         "  global_session_id TEXT NOT NULL UNIQUE,\n"
         "  title TEXT NOT NULL DEFAULT '',\n"
         "  cwd_summary TEXT NOT NULL DEFAULT '',\n"
         "  first_observed_at_unix_ms INTEGER NOT NULL CHECK(first_observed_at_unix_ms >= 0),\n"
         "  last_activity_at_unix_ms INTEGER NOT NULL CHECK(last_activity_at_unix_ms >= 0),\n"
         "  ended_at_unix_ms INTEGER CHECK(ended_at_unix_ms IS NULL OR ended_at_unix_ms >= 0),\n"
         "  identity_revision INTEGER NOT NULL CHECK(identity_revision > 0),\n"
         "  state_version INTEGER NOT NULL CHECK(state_version > 0),\n"
         "  working INTEGER NOT NULL CHECK(working IN (0, 1)),\n"
         "  needs_user INTEGER NOT NULL CHECK(needs_user IN (0, 1)),\n"
         "  idle INTEGER NOT NULL CHECK(idle IN (0, 1)),\n"
         "  wait_reason TEXT NOT NULL DEFAULT '',\n"
         "  evidence_class TEXT NOT NULL DEFAULT 'direct_boundary' CHECK(evidence_class IN ('direct_current', "
         "'direct_boundary', 'unknown')),\n"
         "  evidence_observed_at_unix_ms INTEGER NOT NULL DEFAULT 0 CHECK(evidence_observed_at_unix_ms >= 0),\n"
         "  evidence_expires_at_unix_ms INTEGER NOT NULL DEFAULT 0 CHECK(evidence_expires_at_unix_ms >= "
         "evidence_observed_at_unix_ms),\n"
         "  PRIMARY KEY (agent_kind, agent_session_id)\n"
         ") STRICT";
}

constexpr const char* kSessionsActivityIndex =
    "CREATE INDEX live_sessions_activity ON live_sessions(last_activity_at_unix_ms ASC, global_session_id ASC)";

std::string LiveRuntimes() {
  return "CREATE TABLE live_runtimes (\n"
         "  " + KindColumn() + ",\n"
         "  agent_session_id TEXT NOT NULL,\n"
         "  runtime_id TEXT NOT NULL,\n"
         "  activity TEXT NOT NULL CHECK(activity IN ('working', 'waiting', 'idle')),\n"
         "  wait_reason TEXT NOT NULL DEFAULT '',\n"
         "  observed_at_unix_ms INTEGER NOT NULL CHECK(observed_at_unix_ms >= 0),\n"
         "  runtime_kind TEXT NOT NULL DEFAULT 'worker' CHECK(runtime_kind IN ('process', 'job', 'worker')),\n"
         "  native_identity TEXT NOT NULL DEFAULT 'legacy',\n"
         "  runtime_generation TEXT NOT NULL DEFAULT 'legacy',\n"
         "  evidence_class TEXT NOT NULL DEFAULT 'direct_boundary' CHECK(evidence_class IN ('direct_current', "
         "'direct_boundary')),\n"
         "  evidence_expires_at_unix_ms INTEGER NOT NULL DEFAULT 0 CHECK(evidence_expires_at_unix_ms >= "
         "observed_at_unix_ms),\n"
         "  PRIMARY KEY (agent_kind, agent_session_id, runtime_id),\n"
         "  " + Cascade() + "\n"
         ") STRICT";
}

// One statement text for both tables: the legacy repair creates them from it.
std::string DetailAndTools() {
  return "CREATE TABLE live_session_details (\n"
         "  agent_kind TEXT NOT NULL,\n"
         "  agent_session_id TEXT NOT NULL,\n"
         "  detail_version INTEGER NOT NULL DEFAULT 1 CHECK(detail_version > 0),\n"
         "  current_turn_id TEXT NOT NULL DEFAULT '',\n"
         "  current_turn_at_unix_ms INTEGER NOT NULL DEFAULT 0 CHECK(current_turn_at_unix_ms >= 0),\n"
         "  parent_session_id TEXT NOT NULL DEFAULT '',\n"
         "  catalog_visible INTEGER NOT NULL DEFAULT 1 CHECK(catalog_visible IN (0, 1)),\n"
         "  hierarchy_at_unix_ms INTEGER NOT NULL DEFAULT -1 CHECK(hierarchy_at_unix_ms >= -1),\n"
         "  metadata_json TEXT NOT NULL DEFAULT '{}',\n"
         "  pending_interaction_json TEXT NOT NULL DEFAULT '',\n"
         "  pending_call_id TEXT NOT NULL DEFAULT '',\n"
         "  pending_interaction_at_unix_ms INTEGER NOT NULL DEFAULT -1 CHECK(pending_interaction_at_unix_ms >= -1),\n"
         "  PRIMARY KEY (agent_kind, agent_session_id),\n"
         "  " + Cascade() + "\n"
         ") STRICT;\n"
         "CREATE TABLE live_tools (\n"
         "  agent_kind TEXT NOT NULL,\n"
         "  agent_session_id TEXT NOT NULL,\n"
         "  call_id TEXT NOT NULL,\n"
         "  name TEXT NOT NULL DEFAULT '',\n"
         "  started_at_unix_ms INTEGER NOT NULL CHECK(started_at_unix_ms >= 0),\n"
         "  last_event_at_unix_ms INTEGER NOT NULL CHECK(last_event_at_unix_ms >= 0),\n"
         "  active INTEGER NOT NULL CHECK(active IN (0, 1)),\n"
         "  correlation_quality TEXT NOT NULL CHECK(correlation_quality IN ('exact', 'anonymous')),\n"
         "  PRIMARY KEY (agent_kind, agent_session_id, call_id),\n"
         "  " + Cascade() + "\n"
         ") STRICT";
}

// The evidence tables, each created when missing: by a fresh creation and by
// the legacy repair.
std::vector<std::string> EvidenceTables() {
  return {
      "CREATE TABLE IF NOT EXISTS live_provider_coverage (\n"
      "  agent_kind TEXT PRIMARY KEY CHECK(" + agentKindCheck() + "),\n"
      "  runtime_coverage TEXT NOT NULL CHECK(runtime_coverage IN ('complete', 'partial', 'unknown')),\n"
      "  observed_at_unix_ms INTEGER NOT NULL CHECK(observed_at_unix_ms >= 0),\n"
      "  expires_at_unix_ms INTEGER NOT NULL CHECK(expires_at_unix_ms >= observed_at_unix_ms)\n"
      ") STRICT",
      "CREATE TABLE IF NOT EXISTS live_collection_status (\n"
      "  source TEXT PRIMARY KEY,\n"
      "  last_attempt_at_unix_ms INTEGER CHECK(last_attempt_at_unix_ms IS NULL OR last_attempt_at_unix_ms >= 0),\n"
      "  last_success_at_unix_ms INTEGER CHECK(last_success_at_unix_ms IS NULL OR last_success_at_unix_ms >= 0),\n"
      "  result TEXT NOT NULL CHECK(result IN ('never_run', 'complete', 'partial', 'failed'))\n"
      ") STRICT",
      "CREATE TABLE IF NOT EXISTS live_detail_deliveries (\n"
      "  receipt_seq INTEGER PRIMARY KEY,\n"
      "  delivery_id TEXT NOT NULL UNIQUE,\n"
      "  " + KindColumn() + ",\n"
      "  agent_session_id TEXT NOT NULL,\n"
      "  applied_at_unix_ms INTEGER NOT NULL CHECK(applied_at_unix_ms >= 0),\n"
      "  " + Cascade() + "\n"
      ") STRICT",
      "CREATE TABLE IF NOT EXISTS live_hook_deliveries (\n"
      "  " + KindColumn() + ",\n"
      "  source_version TEXT NOT NULL CHECK(length(source_version) BETWEEN 1 AND 256),\n"
      "  last_delivery_at_unix_ms INTEGER NOT NULL CHECK(last_delivery_at_unix_ms >= 0),\n"
      "  PRIMARY KEY (agent_kind, source_version)\n"
      ") STRICT",
  };
}

// The state columns that compactions and child waits keep aside.
constexpr const char* kKeptStateColumns =
    "  working INTEGER NOT NULL CHECK(working IN (0, 1)),\n"
    "  needs_user INTEGER NOT NULL CHECK(needs_user IN (0, 1)),\n"
    "  idle INTEGER NOT NULL CHECK(idle IN (0, 1)),\n"
    "  wait_reason TEXT NOT NULL,\n";
constexpr const char* kKeptEvidenceColumns =
    "  evidence_class TEXT NOT NULL CHECK(evidence_class IN ('direct_current', 'direct_boundary', 'unknown')),\n"
    "  evidence_observed_at_unix_ms INTEGER NOT NULL CHECK(evidence_observed_at_unix_ms >= 0),\n"
    "  evidence_expires_at_unix_ms INTEGER NOT NULL CHECK(evidence_expires_at_unix_ms >= "
    "evidence_observed_at_unix_ms),\n";

// Added after version 13, in the order they run on every read-write open.
std::vector<std::string> AdditiveStatements() {
  const std::string session_key =
      "  agent_kind TEXT NOT NULL,\n"
      "  agent_session_id TEXT NOT NULL,\n";
  const std::string keyed = "  PRIMARY KEY (agent_kind, agent_session_id),\n  " + Cascade() + "\n) STRICT";
  return {
      "CREATE TABLE IF NOT EXISTS live_content_pending (\n" + session_key + keyed,
      "CREATE TABLE IF NOT EXISTS live_detail_delivery_tombstones (\n"
      "  tombstone_seq INTEGER PRIMARY KEY,\n"
      "  delivery_id TEXT NOT NULL UNIQUE CHECK(length(delivery_id) BETWEEN 1 AND 128),\n"
      "  removed_at_unix_ms INTEGER NOT NULL CHECK(removed_at_unix_ms >= 0)\n"
      ") STRICT",
      "CREATE TABLE IF NOT EXISTS live_content_probes (\n" + session_key +
          "  last_activity_at_unix_ms INTEGER NOT NULL,\n"
          "  probe_seq INTEGER NOT NULL UNIQUE,\n"
          "  PRIMARY KEY (agent_kind, agent_session_id)\n"
          ") STRICT",
      "CREATE TABLE IF NOT EXISTS live_turn_starts (\n" + session_key +
          "  turn_id TEXT NOT NULL CHECK(length(turn_id) BETWEEN 1 AND 256),\n"
          "  started_at_unix_ms INTEGER NOT NULL CHECK(started_at_unix_ms >= 0),\n" + keyed,
      "INSERT INTO live_turn_starts(agent_kind, agent_session_id, turn_id, started_at_unix_ms)\n"
      "SELECT d.agent_kind, d.agent_session_id, d.current_turn_id, d.current_turn_at_unix_ms\n"
      "FROM live_session_details d\n"
      "JOIN live_sessions s ON s.agent_kind = d.agent_kind AND s.agent_session_id = d.agent_session_id\n"
      "WHERE length(d.current_turn_id) BETWEEN 1 AND 256\n"
      "ON CONFLICT(agent_kind, agent_session_id) DO NOTHING",
      "CREATE TABLE IF NOT EXISTS live_turn_failures (\n" + session_key +
          "  failed_at_unix_ms INTEGER NOT NULL CHECK(failed_at_unix_ms >= 0),\n" + keyed,
      "CREATE TABLE IF NOT EXISTS live_compactions (\n" + session_key + kKeptStateColumns + kKeptEvidenceColumns +
          "  started_at_unix_ms INTEGER NOT NULL CHECK(started_at_unix_ms >= 0),\n" + keyed,
      "CREATE TABLE IF NOT EXISTS live_child_waits (\n" + session_key + kKeptStateColumns +
          "  wait_tool_name TEXT NOT NULL,\n" + kKeptEvidenceColumns +
          "  wait_evidence_at_unix_ms INTEGER NOT NULL CHECK(wait_evidence_at_unix_ms >= 0),\n"
          "  marked INTEGER NOT NULL CHECK(marked IN (0, 1)),\n" + keyed,
      "CREATE INDEX IF NOT EXISTS live_tools_active ON live_tools(agent_kind, agent_session_id) WHERE active = 1",
      "CREATE TABLE IF NOT EXISTS live_session_processes (\n" + session_key +
          "  pid INTEGER NOT NULL CHECK(pid > 0),\n"
          "  start_identity TEXT NOT NULL CHECK(length(start_identity) BETWEEN 1 AND 256),\n" + keyed,
      "CREATE TABLE IF NOT EXISTS live_session_run_ends (\n" + session_key +
          "  ended_at_unix_ms INTEGER NOT NULL CHECK(ended_at_unix_ms >= 0),\n" + keyed,
      "INSERT INTO live_session_run_ends(agent_kind, agent_session_id, ended_at_unix_ms)\n"
      "SELECT agent_kind, agent_session_id, ended_at_unix_ms FROM live_sessions\n"
      "WHERE ended_at_unix_ms IS NOT NULL AND ended_at_unix_ms >= 0\n"
      "ON CONFLICT(agent_kind, agent_session_id) DO UPDATE SET ended_at_unix_ms = excluded.ended_at_unix_ms\n"
      "WHERE excluded.ended_at_unix_ms > live_session_run_ends.ended_at_unix_ms",
      // Deleting a session looks for its receipts through the foreign key;
      // without this index every eviction scanned all receipts kept.
      "CREATE INDEX IF NOT EXISTS live_detail_deliveries_session ON live_detail_deliveries(agent_kind, "
      "agent_session_id)",
      // The hidden children and invisible sessions, which eviction takes
      // before ordinary ones: found without reading every detail row.
      "CREATE INDEX IF NOT EXISTS live_session_details_hidden ON live_session_details(agent_kind, "
      "agent_session_id) WHERE parent_session_id <> '' OR catalog_visible = 0",
  };
}

constexpr const char* kCheckedTables =
    "'live_sessions', 'live_runtimes', 'live_provider_coverage', 'live_detail_deliveries', 'live_hook_deliveries'";

// The agent-kind checks of older files, oldest first.
constexpr const char* kOlderKindChecks[] = {
    "agent_kind IN ('claude', 'codex', 'opencode')",
    "agent_kind IN ('claude', 'codex', 'opencode', 'grok')",
    "agent_kind IN ('claude', 'codex', 'opencode', 'grok', 'dsh')",
    "agent_kind IN ('claude', 'codex', 'opencode', 'grok', 'dsh', 'pi', 'cursor')",
};

struct LegacyColumn {
  const char* table;
  const char* column;
  const char* declaration;
};

// In this order. The runtime expiry's default is the largest integer, not 0:
// SQLite checks an added column's CHECK against existing rows, and the
// backfill below finds the rows to repair by it.
constexpr LegacyColumn kLegacyColumns[] = {
    {"live_sessions", "evidence_class",
     "TEXT NOT NULL DEFAULT 'direct_boundary' CHECK(evidence_class IN ('direct_current', 'direct_boundary', "
     "'unknown'))"},
    {"live_sessions", "evidence_observed_at_unix_ms",
     "INTEGER NOT NULL DEFAULT 0 CHECK(evidence_observed_at_unix_ms >= 0)"},
    {"live_sessions", "evidence_expires_at_unix_ms",
     "INTEGER NOT NULL DEFAULT 0 CHECK(evidence_expires_at_unix_ms >= evidence_observed_at_unix_ms)"},
    {"live_runtimes", "runtime_kind",
     "TEXT NOT NULL DEFAULT 'worker' CHECK(runtime_kind IN ('process', 'job', 'worker'))"},
    {"live_runtimes", "native_identity", "TEXT NOT NULL DEFAULT 'legacy'"},
    {"live_runtimes", "runtime_generation", "TEXT NOT NULL DEFAULT 'legacy'"},
    {"live_runtimes", "evidence_class",
     "TEXT NOT NULL DEFAULT 'direct_boundary' CHECK(evidence_class IN ('direct_current', 'direct_boundary'))"},
    {"live_runtimes", "evidence_expires_at_unix_ms",
     "INTEGER NOT NULL DEFAULT 9223372036854775807 CHECK(evidence_expires_at_unix_ms >= observed_at_unix_ms)"},
};

constexpr const char* kPendingColumns[][2] = {
    {"pending_interaction_json", "TEXT NOT NULL DEFAULT ''"},
    {"pending_call_id", "TEXT NOT NULL DEFAULT ''"},
    {"pending_interaction_at_unix_ms", "INTEGER NOT NULL DEFAULT -1 CHECK(pending_interaction_at_unix_ms >= -1)"},
};

base::Result<int64_t> ReadInt(const base::Context& ctx, queryer& q, std::string_view sql) {
  int64_t v = 0;
  if (base::Error e = q.QueryRow(ctx, sql).Scan(&v)) return e;
  return v;
}

// Adds `column` when missing; errors of the exec are wrapped by the caller.
base::Result<bool> AddColumnIfMissing(const base::Context& ctx, queryer& q, std::string_view table,
                                      std::string_view column, std::string_view declaration, base::Error* exec_err) {
  base::Result<bool> has = tableHasColumn(ctx, q, table, column);
  if (!has.ok()) return has.error();
  if (*has) return false;
  auto r = q.Exec(ctx, base::Sprintf("ALTER TABLE %s ADD COLUMN %s %s", table, column, declaration));
  if (!r.ok()) *exec_err = r.error();
  return true;
}

base::Error replaceAgentKindChecks(const base::Context& ctx, queryer& tx) {
  base::Result<int64_t> version = ReadInt(ctx, tx, "PRAGMA schema_version");
  if (!version.ok()) return Errorf("inspect live schema version: %w", version.error());
  if (auto r = tx.Exec(ctx, "PRAGMA writable_schema = ON"); !r.ok()) {
    return Errorf("enable live writable schema: %w", r.error());
  }
  const std::string tables = std::string("type = 'table' AND name IN (") + kCheckedTables + ")";
  for (const char* older : kOlderKindChecks) {
    auto r = tx.Exec(ctx,
                     "UPDATE sqlite_schema SET sql = replace(sql, ?, ?) WHERE " + tables + " AND instr(sql, ?) > 0",
                     older, agentKindCheck(), older);
    if (!r.ok()) return Errorf("replace live agent kind checks: %w", r.error());
  }
  int64_t found = 0;
  if (base::Error e = tx.QueryRow(ctx, "SELECT count(*) FROM sqlite_schema WHERE " + tables + " AND instr(sql, ?) > 0",
                                  agentKindCheck())
                          .Scan(&found)) {
    return Errorf("verify live agent kind checks: %w", e);
  }
  if (found != 5) return Errorf("verify live agent kind checks: found %d compatible tables", found);
  // A new schema version makes every connection, this one included, read
  // the edited definitions again.
  if (auto r = tx.Exec(ctx, base::Sprintf("PRAGMA schema_version = %d", *version + 1)); !r.ok()) {
    return Errorf("refresh live schema: %w", r.error());
  }
  if (auto r = tx.Exec(ctx, "PRAGMA writable_schema = OFF"); !r.ok()) {
    return Errorf("disable live writable schema: %w", r.error());
  }
  return {};
}

base::Error migrateLegacyTx(const base::Context& ctx, queryer& tx, int64_t version, int64_t application_id) {
  base::Result<int64_t> runtime_columns =
      ReadInt(ctx, tx, "SELECT count(*) FROM pragma_table_info('live_runtimes')");
  if (!runtime_columns.ok()) return Errorf("create live runtime schema: %w", runtime_columns.error());
  if (*runtime_columns == 0) {
    if (auto r = tx.Exec(ctx, LiveRuntimes()); !r.ok()) return Errorf("create live runtime schema: %w", r.error());
  }
  for (const LegacyColumn& c : kLegacyColumns) {
    base::Error exec_err;
    base::Result<bool> added = AddColumnIfMissing(ctx, tx, c.table, c.column, c.declaration, &exec_err);
    if (!added.ok()) return added.error();
    if (exec_err) return Errorf("add live column %s.%s: %w", c.table, c.column, exec_err);
  }
  if (auto r = tx.Exec(ctx,
                       "UPDATE live_sessions SET evidence_observed_at_unix_ms = last_activity_at_unix_ms, "
                       "evidence_expires_at_unix_ms = last_activity_at_unix_ms + 900000 "
                       "WHERE evidence_observed_at_unix_ms = 0 AND evidence_expires_at_unix_ms = 0");
      !r.ok()) {
    return Errorf("backfill live session evidence: %w", r.error());
  }
  if (auto r = tx.Exec(ctx,
                       "UPDATE live_runtimes SET evidence_expires_at_unix_ms = observed_at_unix_ms + 900000 "
                       "WHERE evidence_expires_at_unix_ms = 9223372036854775807");
      !r.ok()) {
    return Errorf("backfill live runtime evidence: %w", r.error());
  }
  std::string details = DetailAndTools();
  for (size_t at = 0; (at = details.find("CREATE TABLE ", at)) != std::string::npos;) {
    details.replace(at, 13, "CREATE TABLE IF NOT EXISTS ");
    at += 27;
  }
  if (auto r = tx.Exec(ctx, details); !r.ok()) return Errorf("create live detail schema: %w", r.error());
  {
    base::Error exec_err;
    base::Result<bool> added =
        AddColumnIfMissing(ctx, tx, "live_session_details", "catalog_visible",
                           "INTEGER NOT NULL DEFAULT 1 CHECK(catalog_visible IN (0, 1))", &exec_err);
    if (!added.ok()) return added.error();
    if (exec_err) return Errorf("add live column live_session_details.catalog_visible: %w", exec_err);
    added = AddColumnIfMissing(ctx, tx, "live_session_details", "hierarchy_at_unix_ms",
                               "INTEGER NOT NULL DEFAULT -1 CHECK(hierarchy_at_unix_ms >= -1)", &exec_err);
    if (!added.ok()) return added.error();
    if (exec_err) return Errorf("add live column live_session_details.hierarchy_at_unix_ms: %w", exec_err);
    for (const auto& [column, declaration] : kPendingColumns) {
      added = AddColumnIfMissing(ctx, tx, "live_session_details", column, declaration, &exec_err);
      if (!added.ok()) return added.error();
      if (exec_err) return Errorf("add live column live_session_details.%s: %w", column, exec_err);
    }
  }
  if (version < 9) {
    // Codex sessions of these files were never classified: hide them until
    // their provider says what they are.
    auto hidden = tx.Exec(ctx,
                          "INSERT INTO live_session_details(agent_kind, agent_session_id, catalog_visible)\n"
                          "SELECT agent_kind, agent_session_id, 0 FROM live_sessions WHERE agent_kind = 'codex'\n"
                          "ON CONFLICT(agent_kind, agent_session_id) DO UPDATE SET catalog_visible = 0\n"
                          "WHERE live_session_details.catalog_visible <> 0");
    if (!hidden.ok()) return Errorf("hide unclassified legacy Codex sessions: %w", hidden.error());
    if (hidden->rows_affected > 0) {
      if (base::Error e = bumpCatalog(ctx, tx)) {
        return Errorf("invalidate legacy Codex catalog: %w", e);
      }
    }
  }
  for (const std::string& stmt : EvidenceTables()) {
    if (auto r = tx.Exec(ctx, stmt); !r.ok()) return Errorf("create live evidence schema: %w", r.error());
  }
  if (base::Error e = replaceAgentKindChecks(ctx, tx)) return e;
  // A file that never carried an id gets ours: without it the migrated file
  // would fail its verification at this and every later open.
  if (application_id == 0) {
    if (auto r = tx.Exec(ctx, base::Sprintf("PRAGMA application_id = %d", kApplicationID)); !r.ok()) {
      return Errorf("advance live schema version: %w", r.error());
    }
  }
  if (auto r = tx.Exec(ctx, base::Sprintf("PRAGMA user_version = %d", kSchemaVersion)); !r.ok()) {
    return Errorf("advance live schema version: %w", r.error());
  }
  return {};
}

base::Error createFreshTx(const base::Context& ctx, queryer& tx) {
  std::vector<std::string> statements = {
      base::Sprintf("PRAGMA application_id = %d", kApplicationID), LiveMeta(), LiveSessions(), kSessionsActivityIndex,
      LiveRuntimes(), DetailAndTools()};
  for (std::string& s : EvidenceTables()) statements.push_back(std::move(s));
  statements.push_back(base::Sprintf("PRAGMA user_version = %d", kSchemaVersion));
  for (const std::string& s : statements) {
    if (auto r = tx.Exec(ctx, s); !r.ok()) return Errorf("create live schema: %w", r.error());
  }
  return {};
}

// Runs `body` in one transaction and commits it; `commit_message` wraps a
// failed commit.
base::Error InTransaction(const base::Context& ctx, base::sqlite::Db& db, std::string_view begin_message,
                          std::string_view commit_message, const std::function<base::Error(queryer&)>& body) {
  auto tx = db.Begin(ctx);
  if (!tx.ok()) return Errorf("%s: %w", begin_message, tx.error());
  if (base::Error e = body(**tx)) {
    (void)(*tx)->Rollback();
    return e;
  }
  if (base::Error e = (*tx)->Commit()) return Errorf("%s: %w", commit_message, e);
  return {};
}

}  // namespace

base::Result<bool> tableHasColumn(const base::Context& ctx, queryer& q, std::string_view table,
                                  std::string_view column) {
  auto rows = q.Query(ctx, "SELECT name FROM pragma_table_info(?)", table);
  if (!rows.ok()) return rows.error();
  bool found = false;
  while (rows->Next()) {
    std::string name;
    if (base::Error e = rows->Scan(&name)) return e;
    if (name == column) found = true;
  }
  if (base::Error e = rows->Err()) return e;
  if (base::Error e = rows->Close()) return e;
  return found;
}

base::Error migrate(const base::Context& ctx, base::sqlite::Db& db) {
  base::Result<int64_t> application_id = ReadInt(ctx, db, "PRAGMA application_id");
  if (!application_id.ok()) return application_id.error();
  base::Result<int64_t> version = ReadInt(ctx, db, "PRAGMA user_version");
  if (!version.ok()) return version.error();
  if (*application_id != 0 && *application_id != kApplicationID) return base::New("foreign live database");
  if (*version > kSchemaVersion) return base::New("live schema is newer than this binary");
  if (*version == kSchemaVersion) return verifySchema(ctx, db);
  if (*version == 0) {
    if (base::Error e = InTransaction(ctx, db, "create live schema", "commit live schema", [&](queryer& tx) {
          return createFreshTx(ctx, tx);
        })) {
      return e;
    }
    return verifySchema(ctx, db);
  }
  if (*version < 0) return base::New("unsupported live migration state");
  if (base::Error e = InTransaction(ctx, db, "create live runtime schema", "commit live runtime schema",
                                    [&](queryer& tx) { return migrateLegacyTx(ctx, tx, *version, *application_id); })) {
    return e;
  }
  return verifySchema(ctx, db);
}

base::Error verifySchema(const base::Context& ctx, queryer& q) {
  base::Result<int64_t> application_id = ReadInt(ctx, q, "PRAGMA application_id");
  if (!application_id.ok()) return application_id.error();
  base::Result<int64_t> version = ReadInt(ctx, q, "PRAGMA user_version");
  if (!version.ok()) return version.error();
  if (*application_id != kApplicationID || *version != kSchemaVersion) return base::New("invalid live schema metadata");
  base::Result<int64_t> tables = ReadInt(
      ctx, q,
      "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('live_meta', 'live_sessions', "
      "'live_runtimes', 'live_session_details', 'live_tools', 'live_provider_coverage', 'live_collection_status', "
      "'live_detail_deliveries', 'live_hook_deliveries')");
  if (!tables.ok()) return tables.error();
  if (*tables != 9) return Errorf("invalid live schema: found %d required tables", *tables);
  base::Result<int64_t> pending = ReadInt(
      ctx, q,
      "SELECT count(*) FROM pragma_table_info('live_session_details') WHERE name IN ('pending_interaction_json', "
      "'pending_call_id', 'pending_interaction_at_unix_ms')");
  if (!pending.ok()) return pending.error();
  if (*pending != 3) return Errorf("invalid live schema: found %d pending interaction columns", *pending);
  auto rows = q.Query(ctx, "PRAGMA quick_check");
  std::vector<std::string> lines;
  bool read = rows.ok();
  while (read && rows->Next()) {
    std::string line;
    if (rows->Scan(&line)) read = false;
    lines.push_back(std::move(line));
  }
  if (read && (rows->Err() || rows->Close())) read = false;
  if (!read || lines.size() != 1 || lines[0] != "ok") return base::New("invalid live database integrity");
  return {};
}

base::Error ensureAdditiveSchema(const base::Context& ctx, base::sqlite::Db& db) {
  for (const std::string& stmt : AdditiveStatements()) {
    if (auto r = db.Exec(ctx, stmt); !r.ok()) return Errorf("create live additive schema: %w", r.error());
  }
  // ensureSessionColumns
  static constexpr const char* kSessionColumns[] = {"title_source", "wait_tool_name"};
  auto tx = db.Begin(ctx);
  if (!tx.ok()) return Errorf("add live column live_sessions.%s: %w", kSessionColumns[0], tx.error());
  for (const char* column : kSessionColumns) {
    base::Error exec_err;
    base::Result<bool> added =
        AddColumnIfMissing(ctx, **tx, "live_sessions", column, "TEXT NOT NULL DEFAULT ''", &exec_err);
    if (!added.ok()) return added.error();
    if (exec_err) return Errorf("add live column live_sessions.%s: %w", column, exec_err);
  }
  if (base::Error e = (*tx)->Commit()) return Errorf("add live column live_sessions.%s: %w", kSessionColumns[1], e);
  return {};
}

}  // namespace dravik2::livestore::detail
