#include "dravik2/internal/sqlitecontract/sqlitecontract.h"

#include <algorithm>

#include "base/format/format.h"
#include "base/text/text.h"

namespace dravik2::sqlitecontract {

namespace {

using base::sqlite::Queryer;

// A name as an SQL identifier: double quotes doubled inside double quotes.
std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' ||
                            s[i] == '\f')) {
      ++i;
    }
    size_t start = i;
    while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' ||
                             s[i] == '\f')) {
      ++i;
    }
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

namespace {

// Runs `sql` and hands each row to `row`; the first error of the query, the
// rows or the scan, joined with the close error.
template <class F, class... A>
base::Error EachRow(const base::Context& ctx, Queryer& q, std::string_view sql, F row, const A&... args) {
  auto rows = q.Query(ctx, sql, args...);
  if (!rows.ok()) return rows.error();
  base::Error err;
  while (!err && rows->Next()) err = row(*rows);
  if (!err) err = rows->Err();
  base::Error closed = rows->Close();
  if (err && closed) return base::Join({err, closed});
  return err ? err : closed;
}

struct IndexKeys {
  bool unique = false;
  std::vector<std::string> columns;
};

base::Result<std::vector<IndexKeys>> BinaryIndexes(const base::Context& ctx, Queryer& q, const std::string& table) {
  std::vector<std::pair<std::string, bool>> listed;
  base::Error err = EachRow(
      ctx, q, "SELECT name, \"unique\" FROM pragma_index_list(?) WHERE partial=0",
      [&](base::sqlite::Rows& r) {
        std::string name;
        int64_t unique = 0;
        if (base::Error e = r.Scan(&name, &unique)) return e;
        listed.emplace_back(std::move(name), unique != 0);
        return base::Error();
      },
      table);
  if (err) return err;
  std::vector<IndexKeys> out;
  for (const auto& [name, unique] : listed) {
    IndexKeys keys{unique, {}};
    bool binary = true;
    err = EachRow(
        ctx, q, "SELECT COALESCE(name, ''), COALESCE(coll, '') FROM pragma_index_xinfo(?) WHERE key=1 ORDER BY seqno",
        [&](base::sqlite::Rows& r) {
          std::string column, collation;
          if (base::Error e = r.Scan(&column, &collation)) return e;
          if (base::text::ToUpper(collation) != "BINARY") binary = false;
          keys.columns.push_back(std::move(column));
          return base::Error();
        },
        name);
    if (err) return err;
    if (binary) out.push_back(std::move(keys));
  }
  return out;
}

bool Satisfies(const IndexKeys& have, const Index& want) {
  if (want.Unique) return have.unique && have.columns == want.Columns;
  return have.columns.size() >= want.Columns.size() &&
         std::equal(want.Columns.begin(), want.Columns.end(), have.columns.begin());
}

base::Error CheckTable(const base::Context& ctx, Queryer& q, const Table& contract,
                       const std::map<std::string, std::string>& affinities, std::vector<Problem>* problems) {
  for (const auto& [wanted, list] : {std::pair<std::string, std::string_view>("TEXT", contract.Text),
                                     std::pair<std::string, std::string_view>("INTEGER", contract.Integer)}) {
    for (const std::string& column : Fields(list)) {
      auto it = affinities.find(column);
      std::string actual = it == affinities.end() ? "" : it->second;
      if (actual != wanted) problems->push_back({"column", contract.Name, column, wanted, actual});
    }
  }
  if (contract.RowID) {
    auto rows = q.Query(ctx, "SELECT rowid FROM " + QuoteIdentifier(contract.Name) + " LIMIT 0");
    if (!rows.ok()) {
      problems->push_back({"rowid", contract.Name, "", "", ""});
    } else {
      (void)rows->Close();
    }
  }
  if (contract.Indexes.empty()) return {};
  base::Result<std::vector<IndexKeys>> have = BinaryIndexes(ctx, q, contract.Name);
  if (!have.ok()) return have.error();
  for (const Index& want : contract.Indexes) {
    if (std::any_of(have->begin(), have->end(), [&](const IndexKeys& h) { return Satisfies(h, want); })) continue;
    std::string expected;
    for (const std::string& c : want.Columns) expected += (expected.empty() ? "" : ",") + c;
    expected += want.Unique ? ", unique=true" : ", unique=false";
    problems->push_back({"index", contract.Name, "", expected, ""});
  }
  return {};
}

base::Result<Inspection> InspectTx(const base::Context& ctx, Queryer& q, std::string_view migrations,
                                   const std::vector<Table>& contracts) {
  if (!migrations.empty()) {
    int64_t failed = 0;
    base::Error err = q.QueryRow(ctx,
                                 "SELECT EXISTS(SELECT 1 FROM " + QuoteIdentifier(migrations) +
                                     " WHERE typeof(version) <> 'integer' OR version <= 0 OR typeof(success) <> "
                                     "'integer' OR success <> 1)")
                          .Scan(&failed);
    if (err) return base::Errorf("inspect migrations: %w", err);
    if (failed != 0) return base::New("failed or invalid migration");
  }
  Inspection out;
  base::Error err = EachRow(ctx, q,
                            "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite\\_%' "
                            "ESCAPE '\\' ORDER BY name",
                            [&](base::sqlite::Rows& r) {
                              std::string name;
                              if (base::Error e = r.Scan(&name)) return e;
                              out.Tables.push_back(std::move(name));
                              return base::Error();
                            });
  if (err) return err;
  for (const std::string& table : out.Tables) {
    std::map<std::string, std::string> affinities;
    std::vector<std::string> names;
    err = EachRow(
        ctx, q, "SELECT name, type FROM pragma_table_info(?)",
        [&](base::sqlite::Rows& r) {
          std::string name, type;
          if (base::Error e = r.Scan(&name, &type)) return e;
          affinities[name] = Affinity(type);
          names.push_back(std::move(name));
          return base::Error();
        },
        table);
    if (err) return err;
    std::sort(names.begin(), names.end());
    out.Columns[table] = std::move(names);
    for (const Table& contract : contracts) {
      if (contract.Name != table) continue;
      if (base::Error e = CheckTable(ctx, q, contract, affinities, &out.Problems)) return e;
    }
  }
  for (const Table& contract : contracts) {
    if (!std::binary_search(out.Tables.begin(), out.Tables.end(), contract.Name)) {
      out.Problems.push_back({"table", contract.Name, "", "", ""});
    }
  }
  return out;
}

}  // namespace

std::string Problem::Message() const {
  if (Kind == "rowid") return base::Sprintf("table %s has no rowid", Table);
  if (Kind == "table") return "missing table " + Table;
  if (Kind == "column") return base::Sprintf("incompatible %s.%s: affinity %q, want %s", Table, Column, Actual, Expected);
  return base::Sprintf("missing compatible index on %s(%s)", Table, Expected);
}

std::string Affinity(std::string_view declared) {
  std::string t = base::text::ToUpper(declared);
  auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
  if (has("INT")) return "INTEGER";
  if (has("CHAR") || has("CLOB") || has("TEXT")) return "TEXT";
  if (t.empty() || has("BLOB")) return "BLOB";
  if (has("REAL") || has("FLOA") || has("DOUB")) return "REAL";
  return "NUMERIC";
}

base::Result<Inspection> Inspect(const base::Context& ctx, base::sqlite::Db& db, std::string_view migrations,
                                 const std::vector<Table>& contracts) {
  auto tx = db.Begin(ctx);
  if (!tx.ok()) return tx.error();
  base::Result<Inspection> out = InspectTx(ctx, **tx, migrations, contracts);
  if (!out.ok()) {
    (void)(*tx)->Rollback();
    return out;
  }
  if (base::Error e = (*tx)->Commit()) return e;
  return out;
}

base::Error Validate(const base::Context& ctx, base::sqlite::Db& db, std::string_view migrations,
                     const std::vector<Table>& contracts) {
  base::Result<Inspection> in = Inspect(ctx, db, migrations, contracts);
  if (!in.ok()) return in.error();
  if (in->Problems.empty()) return {};
  return base::Error(std::make_shared<ProblemError>(in->Problems.front()));
}

}  // namespace dravik2::sqlitecontract
