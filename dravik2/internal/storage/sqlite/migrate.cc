#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/format/format.h"
#include "base/text/text.h"
#include "dravik2/internal/storage/sqlite/store.h"

namespace dravik2::storage::sqlite::detail {

using base::Errorf;

namespace {

// The words of a text split at runs of Unicode white space.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < text.size()) {
    base::text::Decoded d = base::text::DecodeRune(text.substr(i));
    size_t width = d.size == 0 ? 1 : d.size;
    if (base::text::IsSpace(d.rune)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += width;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::string Key(std::string_view type, std::string_view name) {
  std::string k(type);
  k.push_back('\0');
  k += name;
  return k;
}

std::string UpToParen(std::string_view word) { return std::string(word.substr(0, word.find('('))); }

int64_t StepCount() { return static_cast<int64_t>(migrations().size()); }

}  // namespace

std::string normalizeDDL(std::string_view text) {
  std::string out;
  for (std::string_view w : Words(text)) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

std::string migrationDigest(int64_t version, std::string_view name, const std::vector<std::string>& statements,
                            const std::vector<replacement>& replacements) {
  std::string data;
  for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<char>((version >> shift) & 0xff));
  data.push_back('\0');
  data += name;
  for (const std::string& s : statements) {
    data.push_back('\0');
    data += s;
  }
  for (const replacement& r : replacements) {
    data.push_back('\0');
    data += r.table;
    data.push_back('\0');
    data += r.sql;
  }
  return base::crypto::Sha256(data);
}

base::Result<std::map<std::string, schemaDefinition>> expectedSchemaDefinitions(int64_t version) {
  std::map<std::string, schemaDefinition> out;
  for (const migration& step : migrations()) {
    if (step.version > version) break;
    for (const std::string& statement : step.statements) {
      std::vector<std::string_view> w = Words(statement);
      schemaDefinition def;
      if (w.size() >= 3 && w[0] == "CREATE" && w[1] == "TABLE") {
        def = {"table", std::string(w[2]), std::string(w[2]), ""};
      } else if (w.size() >= 5 && w[0] == "CREATE" && w[1] == "INDEX") {
        def = {"index", std::string(w[2]), UpToParen(w[4]), ""};
      } else if (w.size() >= 6 && w[0] == "CREATE" && w[1] == "UNIQUE" && w[2] == "INDEX") {
        def = {"index", std::string(w[3]), UpToParen(w[5]), ""};
      } else {
        return Errorf("unsupported migration statement %q", statement);
      }
      def.sql = normalizeDDL(statement);
      std::string key = Key(def.typeName, def.name);
      if (out.count(key) != 0) return Errorf("duplicate schema object %q", def.name);
      out.emplace(std::move(key), std::move(def));
    }
    for (const replacement& r : step.replacements) {
      auto it = out.find(Key("table", r.table));
      if (it == out.end()) return Errorf("replacement schema object %q does not exist", r.table);
      it->second = {"table", r.table, r.table, normalizeDDL(r.sql)};
    }
  }
  return out;
}

base::Error validateSchemaDefinition(const base::Context& ctx, queryer& q, int64_t version) {
  auto expected = expectedSchemaDefinitions(version);
  if (!expected.ok()) return Errorf("%w: derive expected schema: %v", ErrSchemaCorrupt, expected.error());
  std::map<std::string, schemaDefinition> stored;
  {
    auto rows = q.Query(ctx,
                        "SELECT type, name, tbl_name, sql FROM sqlite_schema\n\t\tWHERE name NOT LIKE 'sqlite_%' "
                        "ORDER BY type, name");
    if (!rows.ok()) return Errorf("inspect schema definition: %w", rows.error());
    while (rows->Next()) {
      schemaDefinition def;
      std::optional<std::string> sql;
      if (base::Error e = rows->Scan(&def.typeName, &def.name, &def.tableName, &sql)) {
        return Errorf("scan schema definition: %w", e);
      }
      if (!sql) return Errorf("%w: schema object %q has no DDL", ErrSchemaCorrupt, def.name);
      def.sql = normalizeDDL(*sql);
      std::string key = Key(def.typeName, def.name);
      stored[key] = std::move(def);
    }
    if (base::Error e = rows->Err()) return Errorf("read schema definition: %w", e);
  }
  if (stored.size() != expected->size()) {
    return Errorf("%w: schema object count %d, want %d", ErrSchemaCorrupt, stored.size(), expected->size());
  }
  for (const auto& [key, want] : *expected) {
    auto it = stored.find(key);
    if (it == stored.end() || !(it->second == want)) {
      return Errorf("%w: schema object %q definition mismatch", ErrSchemaCorrupt, want.name);
    }
  }
  return {};
}

base::Result<int64_t> inspectMigrationState(const base::Context& ctx, queryer& q) {
  int64_t app_id = 0, user_version = 0, tables = 0;
  if (base::Error e = q.QueryRow(ctx, "PRAGMA application_id").Scan(&app_id)) {
    return Errorf("inspect application id: %w", e);
  }
  if (base::Error e = q.QueryRow(ctx, "PRAGMA user_version").Scan(&user_version)) {
    return Errorf("inspect user version: %w", e);
  }
  if (base::Error e = q.QueryRow(ctx,
                                 "SELECT count(*) FROM sqlite_schema\n\t\tWHERE type = 'table' AND name = "
                                 "'schema_migrations'")
                          .Scan(&tables)) {
    return Errorf("inspect migration table: %w", e);
  }
  if (app_id == 0 && tables == 0) {
    int64_t objects = 0;
    if (base::Error e =
            q.QueryRow(ctx, "SELECT count(*) FROM sqlite_schema\n\t\t\tWHERE name NOT LIKE 'sqlite_%'").Scan(&objects)) {
      return Errorf("inspect empty database: %w", e);
    }
    if (objects != 0 || user_version != 0) return ErrForeignDatabase;
    return int64_t{0};
  }
  if (app_id != kApplicationID) return Errorf("%w: application id %d", ErrForeignDatabase, app_id);
  if (tables != 1) return Errorf("%w: migration table missing", ErrSchemaCorrupt);

  int64_t history = 0;
  {
    auto rows = q.Query(ctx, "SELECT version, name, digest FROM schema_migrations ORDER BY version");
    if (!rows.ok()) return Errorf("inspect migrations: %w", rows.error());
    while (rows->Next()) {
      int64_t v = 0;
      std::string name;
      base::sqlite::Blob digest;
      if (base::Error e = rows->Scan(&v, &name, &digest)) return Errorf("scan migration: %w", e);
      if (v != history + 1 || v > StepCount()) {
        if (v <= StepCount()) return Errorf("%w: non-contiguous migration %d", ErrSchemaCorrupt, v);
        return Errorf("%w: found %d, support %d", ErrSchemaNewer, v, StepCount());
      }
      const migration& step = migrations()[static_cast<size_t>(v - 1)];
      if (name != step.name ||
          digest.bytes != migrationDigest(step.version, step.name, step.statements, step.replacements)) {
        return Errorf("%w: migration %d history mismatch", ErrSchemaCorrupt, v);
      }
      history = v;
    }
    if (base::Error e = rows->Err()) return Errorf("read migrations: %w", e);
  }
  if (user_version != history) {
    return Errorf("%w: user_version %d differs from history %d", ErrSchemaCorrupt, user_version, history);
  }
  if (base::Error e = validateSchemaDefinition(ctx, q, history)) return e;
  return history;
}

base::Error applyMigration(const base::Context& ctx, base::sqlite::Db& db, base::Time now, const migration& step) {
  auto tx = db.Begin(ctx);
  if (!tx.ok()) return Errorf("begin migration %d: %w", step.version, tx.error());
  base::sqlite::Tx& t = **tx;  // rolled back when it leaves uncommitted
  if (step.version == 1) {
    if (auto r = t.Exec(ctx, base::Sprintf("PRAGMA application_id = %d", kApplicationID)); !r.ok()) {
      return Errorf("set application id: %w", r.error());
    }
  }
  for (const std::string& statement : step.statements) {
    if (auto r = t.Exec(ctx, statement); !r.ok()) {
      return Errorf("apply migration %d %s: %w", step.version, step.name, r.error());
    }
  }
  if (!step.replacements.empty()) {
    int64_t schema_version = 0;
    if (base::Error e = t.QueryRow(ctx, "PRAGMA schema_version").Scan(&schema_version)) {
      return Errorf("inspect schema version: %w", e);
    }
    if (auto r = t.Exec(ctx, "PRAGMA writable_schema = ON"); !r.ok()) {
      return Errorf("enable writable schema: %w", r.error());
    }
    for (const replacement& rep : step.replacements) {
      auto r = t.Exec(ctx, "UPDATE sqlite_schema SET sql = ? WHERE type = 'table' AND name = ?", rep.sql, rep.table);
      if (!r.ok()) return Errorf("replace schema object %s: %w", rep.table, r.error());
      if (r->rows_affected != 1) {
        return Errorf("replace schema object %s: changed %d rows", rep.table, r->rows_affected);
      }
    }
    if (auto r = t.Exec(ctx, base::Sprintf("PRAGMA schema_version = %d", schema_version + 1)); !r.ok()) {
      return Errorf("refresh schema: %w", r.error());
    }
    if (auto r = t.Exec(ctx, "PRAGMA writable_schema = OFF"); !r.ok()) {
      return Errorf("disable writable schema: %w", r.error());
    }
  }
  std::string digest = migrationDigest(step.version, step.name, step.statements, step.replacements);
  if (auto r = t.Exec(ctx,
                      "INSERT INTO schema_migrations\n\t\t(version, name, digest, applied_at_unix_ms) VALUES (?, ?, "
                      "?, ?)",
                      step.version, step.name, base::sqlite::Blob{digest}, now.UnixMilliseconds());
      !r.ok()) {
    return Errorf("record migration %d: %w", step.version, r.error());
  }
  if (auto r = t.Exec(ctx, base::Sprintf("PRAGMA user_version = %d", step.version)); !r.ok()) {
    return Errorf("set user version %d: %w", step.version, r.error());
  }
  if (base::Error e = t.Commit()) return Errorf("commit migration %d: %w", step.version, e);
  return {};
}

base::Error migrate(const base::Context& ctx, base::sqlite::Db& db, base::Time now) {
  base::Result<int64_t> version = inspectMigrationState(ctx, db);
  if (!version.ok()) return version.error();
  if (*version > StepCount()) return Errorf("%w: found %d, support %d", ErrSchemaNewer, *version, StepCount());
  // The integrity checks read the whole file. A file already at the last
  // step is left to the caller's check on its working connection (Open runs
  // it on every open), so that an open reads the file once, not three times.
  const bool steps_due = *version < StepCount();
  if (*version > 0 && steps_due) {
    if (base::Error e = verifyDatabaseIntegrity(ctx, db)) return e;
  }
  for (const migration& step : migrations()) {
    if (step.version <= *version) continue;
    if (base::Error e = applyMigration(ctx, db, now, step)) return e;
  }
  base::Result<int64_t> after = inspectMigrationState(ctx, db);
  if (!after.ok()) return after.error();
  if (!steps_due) return {};
  return verifyDatabaseIntegrity(ctx, db);
}

}  // namespace dravik2::storage::sqlite::detail
