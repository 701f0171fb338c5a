// The SQLite layer against the raw C API with one prepared statement, in the
// same run on files with the same settings (WAL, synchronous NORMAL):
// 200,000 single-row reads by key, and 20,000 write transactions of one
// upsert each (BEGIN IMMEDIATE, upsert, COMMIT). Prints each time and the
// layer's ratio to the raw time.
//
// Usage: sqlite_bench [directory]   (a temporary directory by default)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/sqlite/sqlite.h"
#include "third_party/sqlite/sqlite3.h"

namespace {

constexpr int kRows = 1000;
constexpr int kReads = 200000;
constexpr int kWrites = 20000;

const char* kSchema = "CREATE TABLE kv (id INTEGER PRIMARY KEY, v TEXT NOT NULL) STRICT";
const char* kSelect = "SELECT v FROM kv WHERE id = ?";
const char* kUpsert = "INSERT INTO kv (id, v) VALUES (?, ?) ON CONFLICT (id) DO UPDATE SET v = excluded.v";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "sqlite_bench: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string Value(int i) { return "value-" + std::to_string(i); }

struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      Die("open " + path);
    }
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=NORMAL");
  }
  ~Raw() { sqlite3_close(db); }
  void Exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
    return s;
  }
  void Step(sqlite3_stmt* s, int want) {
    if (sqlite3_step(s) != want) Die(sqlite3_errmsg(db));
    sqlite3_reset(s);
  }
};

double RawReads(Raw& raw) {
  sqlite3_stmt* s = raw.Prepare(kSelect);
  size_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kReads; ++i) {
    sqlite3_bind_int64(s, 1, i % kRows + 1);
    if (sqlite3_step(s) != SQLITE_ROW) Die("raw read found no row");
    std::string v(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                  static_cast<size_t>(sqlite3_column_bytes(s, 0)));
    bytes += v.size();
    sqlite3_reset(s);
  }
  double t = Seconds(start);
  sqlite3_finalize(s);
  if (bytes == 0) Die("raw read read nothing");
  return t;
}

double RawWrites(Raw& raw) {
  sqlite3_stmt* begin = raw.Prepare("BEGIN IMMEDIATE");
  sqlite3_stmt* upsert = raw.Prepare(kUpsert);
  sqlite3_stmt* commit = raw.Prepare("COMMIT");
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kWrites; ++i) {
    std::string v = Value(i);
    raw.Step(begin, SQLITE_DONE);
    sqlite3_bind_int64(upsert, 1, i % kRows + 1);
    sqlite3_bind_text(upsert, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    raw.Step(upsert, SQLITE_DONE);
    raw.Step(commit, SQLITE_DONE);
  }
  double t = Seconds(start);
  sqlite3_finalize(begin);
  sqlite3_finalize(upsert);
  sqlite3_finalize(commit);
  return t;
}

double LayerReads(base::sqlite::Db& db) {
  const base::Context ctx = base::Background();
  size_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kReads; ++i) {
    std::string v;
    if (base::Error e = db.QueryRow(ctx, kSelect, i % kRows + 1).Scan(&v)) Die(e.Message());
    bytes += v.size();
  }
  double t = Seconds(start);
  if (bytes == 0) Die("layer read read nothing");
  return t;
}

double LayerWrites(base::sqlite::Db& db) {
  const base::Context ctx = base::Background();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kWrites; ++i) {
    std::string v = Value(i);
    auto tx = db.Begin(ctx);
    if (!tx.ok()) Die(tx.error().Message());
    if (auto r = (*tx)->Exec(ctx, kUpsert, i % kRows + 1, v); !r.ok()) Die(r.error().Message());
    if (base::Error e = (*tx)->Commit()) Die(e.Message());
  }
  return Seconds(start);
}

void Fill(Raw& raw) {
  raw.Exec(kSchema);
  raw.Exec("BEGIN");
  sqlite3_stmt* s = raw.Prepare(kUpsert);
  for (int i = 1; i <= kRows; ++i) {
    std::string v = Value(i);
    sqlite3_bind_int64(s, 1, i);
    sqlite3_bind_text(s, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    raw.Step(s, SQLITE_DONE);
  }
  sqlite3_finalize(s);
  raw.Exec("COMMIT");
}

void Report(const char* what, int count, double raw, double layer, double target) {
  double ratio = layer / raw;
  std::printf("%-34s raw %7.3f s (%6.2f us/op)  layer %7.3f s (%6.2f us/op)  ratio %.2f (target <= %.1f) %s\n", what,
              raw, raw * 1e6 / count, layer, layer * 1e6 / count, ratio, target, ratio <= target ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool temporary = argc < 2;
  if (temporary) {
    char tmpl[] = "/tmp/sqlite_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Die("mkdtemp");
    dir = tmpl;
  } else {
    dir = argv[1];
  }
  std::printf("SQLite %s; %d reads, %d write transactions\n", base::sqlite::LibVersion().c_str(), kReads, kWrites);
  {
    Raw raw(dir + "/raw.db");
    Fill(raw);
    Raw layer_fill(dir + "/layer.db");
    Fill(layer_fill);
  }
  Raw raw(dir + "/raw.db");
  base::sqlite::Options o;
  o.path = dir + "/layer.db";
  o.pragmas = {"journal_mode(WAL)", "synchronous(NORMAL)"};
  o.begin_mode = base::sqlite::BeginMode::kImmediate;
  auto db = base::sqlite::Db::Open(o);
  if (!db.ok()) Die(db.error().Message());

  // Warm both page caches, then measure each pair twice and keep the best.
  RawReads(raw);
  LayerReads(**db);
  double raw_reads = 1e9, layer_reads = 1e9, raw_writes = 1e9, layer_writes = 1e9;
  for (int round = 0; round < 2; ++round) {
    raw_reads = std::min(raw_reads, RawReads(raw));
    layer_reads = std::min(layer_reads, LayerReads(**db));
    raw_writes = std::min(raw_writes, RawWrites(raw));
    layer_writes = std::min(layer_writes, LayerWrites(**db));
  }
  Report("single-row SELECT by key", kReads, raw_reads, layer_reads, 1.5);
  Report("BEGIN IMMEDIATE, upsert, COMMIT", kWrites, raw_writes, layer_writes, 1.2);
  (void)(*db)->Close();
  if (temporary) std::filesystem::remove_all(dir);
  return 0;
}
