// The durable store (dravik2.db) against bare SQLite on the same file, in the
// same run.
//
// open: Open of a store holding 100,000 raw observations of 2 KiB payloads,
// against PRAGMA quick_check plus PRAGMA foreign_key_check on a plain
// connection to the same file. Open runs both checks itself, so the rest of
// the open should stay small beside them.
//
// file scan: CommitFileScan of 50 batches of 1,000 records of 2 KiB JSON,
// against one bare transaction per batch doing the same single-row
// statements per record (tombstone read; raw row, tombstone and position
// inserts) and the checkpoint update, with precomputed values, on a file with
// the same settings (synchronous FULL, WAL).
//
// canonical: Canonical plus Digest of an envelope with a 1 MiB payload,
// against SHA-256 alone over the same payload.
//
// projection: 10,000 archived observations, each decoding to one
// "session_state" and one "transcript_item" fact over 100 sessions; the wall
// time of RunOnce(1000) until done, against archiving the same 10,000
// envelopes with ArchiveObservation, in the same run.
//
// reads: over 10,000 sessions and one session with 20,000 transcript items
// of 1 KiB, the p99 of ListSessions and of ListTranscript pages of 500
// against the same page queries run bare (rows read, nothing decoded), and
// the peak heap memory that one transcript page adds against the page's JSON
// size.
//
// Usage: durable_bench [directory [measure...]]   (a temporary directory and
// every measure by default; measures: open scan canonical projection reads)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "bench/heap_counter.h"
#include "base/crypto/crypto.h"
#include "base/sqlite/sqlite.h"
#include "dravik2/api/v1/transcript.h"
#include "dravik2/internal/authority/authority.h"
#include "dravik2/internal/projector/projector.h"
#include "dravik2/internal/storage/sqlite/store.h"

namespace {

namespace store = dravik2::storage::sqlite;

constexpr int kObservations = 100000;
constexpr int kPayloadBytes = 2048;
constexpr int kRounds = 3;

const base::Context& Ctx() {
  static const base::Context* ctx = new base::Context(base::Background());
  return *ctx;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "durable_bench: %s\n", what.c_str());
  std::exit(1);
}

void Check(const base::Error& err, const char* what) {
  if (err) Die(std::string(what) + ": " + err.Message());
}

// The fastest of kRounds runs of `fn`, in seconds.
double Best(const std::function<void()>& fn) {
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

class KeySigner : public dravik2::authority::ActivationSigner {
 public:
  KeySigner() : key_(*base::crypto::Ed25519FromSeed(std::string(base::crypto::kEd25519SeedSize, '\x07'))) {}
  std::string PublicKey() const override { return key_.PublicKey; }
  base::Result<std::string> Sign(std::string_view payload) const override {
    return base::crypto::Ed25519Sign(key_.PrivateKey, payload);
  }

 private:
  base::crypto::Ed25519Key key_;
};

constexpr char kOrigin[] = "bench-origin";
constexpr char kCatalogID[] = "AAECAwQFBgcICQoLDA0ODw";

std::unique_ptr<store::Store> MustOpen(const std::string& path) {
  auto s = store::Open(Ctx(), path);
  if (!s.ok()) Die("open: " + s.error().Message());
  return std::move(s).value();
}

// A bootstrapped empty store.
std::unique_ptr<store::Store> FreshStore(const std::string& path) {
  auto s = MustOpen(path);
  KeySigner signer;
  base::Time now = base::Time::UnixMilli(1760000000000);
  auto made = s->InitializeLocalIdentity(
      Ctx(), {kOrigin, kCatalogID, signer.PublicKey(), *dravik2::authority::Fingerprint(signer.PublicKey()), now});
  if (!made.ok()) Die("identity: " + made.error().Message());
  auto activation = dravik2::authority::CreateActivation(kOrigin, kCatalogID, 1, now, &signer);
  if (!activation.ok()) Die("activation: " + activation.error().Message());
  Check(s->ReplaceActivation(Ctx(), "", *activation), "replace activation");
  return s;
}

// A store with its identity, an activation and the raw rows that archiving
// kObservations envelopes leaves behind.
void Fill(const std::string& path) {
  auto s = FreshStore(path);

  auto tx = s->db->Begin(Ctx());
  if (!tx.ok()) Die("begin: " + tx.error().Message());
  auto exec = [&](const std::string& sql, auto... args) {
    auto r = (*tx)->Exec(Ctx(), sql, args...);
    if (!r.ok()) Die(sql + ": " + r.error().Message());
  };
  exec("INSERT INTO provider_instances VALUES (1, 1, 'claude-local', 'claude', 'scope', 0)");
  exec("INSERT INTO source_streams VALUES (1, 1, 'claude_transcript', 'v1', 1, 0)");
  std::string payload = "{\"text\":\"" + std::string(kPayloadBytes - 12, 'x') + "\"}";
  for (int i = 1; i <= kObservations; ++i) {
    std::string delivery = "position:" + std::to_string(i);
    std::string envelope = "{\"schema_version\":\"dv2.observation.v1\",\"delivery_id\":\"" + delivery +
                           "\",\"payload\":" + payload + "}";
    base::sqlite::Blob hash{base::crypto::Sha256(envelope)};
    exec("INSERT INTO raw_observations (source_stream_pk, delivery_id, envelope_json, envelope_hash, payload_hash,\n"
         "\t\tobserved_at_unix_ms, source_order, committed_at_unix_ms) VALUES (1, ?, ?, ?, ?, ?, NULL, ?)",
         delivery, base::sqlite::Blob{envelope}, hash, base::sqlite::Blob{base::crypto::Sha256(payload)},
         int64_t{1760000000000} + i, int64_t{1760000000000} + i);
    exec("INSERT INTO delivery_tombstones VALUES (1, ?, ?, ?, ?)", delivery, hash, int64_t{i},
         int64_t{1760000000000});
  }
  Check((*tx)->Commit(), "commit");
  Check(s->Close(), "close");
}

void BareChecks(const std::string& path) {
  base::sqlite::Options o;
  o.path = path;
  o.mode = base::sqlite::OpenMode::kReadWrite;
  auto db = base::sqlite::Db::Open(o);
  if (!db.ok()) Die("bare open: " + db.error().Message());
  for (const char* pragma : {"PRAGMA quick_check", "PRAGMA foreign_key_check"}) {
    auto rows = (*db)->Query(Ctx(), pragma);
    if (!rows.ok()) Die(std::string(pragma) + ": " + rows.error().Message());
    while (rows->Next()) {
    }
    Check(rows->Err(), pragma);
    Check(rows->Close(), pragma);
  }
  Check((*db)->Close(), "bare close");
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

constexpr int kBatches = 50;
constexpr int kBatchRecords = 1000;

std::string RecordPayload(int i) {
  std::string head = "{\"type\":\"assistant\",\"seq\":" + std::to_string(i) + ",\"text\":\"";
  return head + std::string(kPayloadBytes - head.size() - 2, 'y') + "\"}";
}

dravik2::ingest::Binding TranscriptBinding() {
  dravik2::ingest::Binding b;
  b.InstallationID = "inst";
  b.InstallationEpoch = 1;
  b.ScopeHandle = "scope";
  b.ProviderInstanceID = "claude-local";
  b.AgentKind = "claude";
  b.SourceKind = std::string(dravik2::ingest::kSourceClaudeTranscript);
  b.CapabilityGeneration = 1;
  return b;
}

double StoreFileScans(const std::string& path) {
  auto s = FreshStore(path);
  dravik2::ingest::FileCheckpoint expected;
  uint64_t offset = 0;
  double total = 0;
  for (int b = 0; b < kBatches; ++b) {
    dravik2::ingest::FileScanBatch batch;
    batch.Source = {TranscriptBinding(), "transcript-v1", "session.jsonl"};
    batch.Expected = expected;
    batch.FileIdentity = "dev:ino";
    for (int i = 0; i < kBatchRecords; ++i) {
      std::string p = RecordPayload(b * kBatchRecords + i);
      batch.Records.push_back({offset, offset + p.size() + 1, base::Time::UnixMilli(1760000000000 + i), p});
      offset += p.size() + 1;
    }
    batch.CompleteOffset = offset;
    batch.PrefixHash[0] = static_cast<uint8_t>(b + 1);
    auto start = std::chrono::steady_clock::now();
    auto commit = s->CommitFileScan(Ctx(), batch);
    total += Seconds(start);
    if (!commit.ok()) Die("commit file scan: " + commit.error().Message());
    expected = commit->Checkpoint;
  }
  Check(s->Close(), "close");
  return total;
}

double BareFileScans(const std::string& path) {
  auto s = FreshStore(path);
  base::sqlite::Db& db = *s->db;
  {
    auto tx = db.Begin(Ctx());
    if (!tx.ok()) Die("begin: " + tx.error().Message());
    for (const char* sql : {"INSERT INTO provider_instances VALUES (1, 1, 'claude-local', 'claude', 'scope', 0)",
                            "INSERT INTO source_streams VALUES (1, 1, 'claude_transcript', 'file-x', 1, 0)",
                            "INSERT INTO file_source_generations VALUES (1, 'claude_transcript', 'session.jsonl', 1, "
                            "1, 'dev:ino', 0)",
                            "INSERT INTO file_source_checkpoints VALUES (1, 'claude_transcript', 'session.jsonl', "
                            "'transcript-v1', 1, 'dev:ino', 0, zeroblob(32), 0)"}) {
      if (auto r = (*tx)->Exec(Ctx(), sql); !r.ok()) Die(std::string(sql) + ": " + r.error().Message());
    }
    Check((*tx)->Commit(), "commit");
  }
  uint64_t offset = 0;
  double total = 0;
  for (int b = 0; b < kBatches; ++b) {
    struct Prepared {
      std::string delivery, envelope;
      base::sqlite::Blob envelope_hash, payload_hash, position_hash;
      uint64_t offset, end;
    };
    std::vector<Prepared> rows;
    for (int i = 0; i < kBatchRecords; ++i) {
      std::string p = RecordPayload(b * kBatchRecords + i);
      Prepared r;
      r.delivery = "position:" + std::to_string(offset);
      r.envelope = "{\"schema_version\":\"dv2.observation.v1\",\"delivery_id\":\"" + r.delivery + "\",\"payload\":" + p + "}";
      r.envelope_hash = {base::crypto::Sha256(r.envelope)};
      r.payload_hash = {base::crypto::Sha256(p)};
      r.position_hash = r.payload_hash;
      r.offset = offset;
      r.end = offset + p.size() + 1;
      offset = r.end;
      rows.push_back(std::move(r));
    }
    auto start = std::chrono::steady_clock::now();
    auto tx = db.Begin(Ctx());
    if (!tx.ok()) Die("begin: " + tx.error().Message());
    for (const Prepared& r : rows) {
      int64_t seen = 0;
      base::Error miss = (*tx)->QueryRow(Ctx(),
                                         "SELECT first_ingest_seq FROM delivery_tombstones WHERE source_stream_pk = ? "
                                         "AND delivery_id = ?",
                                         1, r.delivery)
                             .Scan(&seen);
      if (!base::Is(miss, base::sqlite::ErrNoRows)) Die("tombstone read");
      auto ins = (*tx)->Exec(Ctx(),
                             "INSERT INTO raw_observations (source_stream_pk, delivery_id, envelope_json, "
                             "envelope_hash, payload_hash, observed_at_unix_ms, source_order, committed_at_unix_ms) "
                             "VALUES (1, ?, ?, ?, ?, 0, NULL, 0)",
                             r.delivery, base::sqlite::Blob{r.envelope}, r.envelope_hash, r.payload_hash);
      if (!ins.ok()) Die("raw insert: " + ins.error().Message());
      auto tomb = (*tx)->Exec(Ctx(), "INSERT INTO delivery_tombstones VALUES (1, ?, ?, ?, 0)", r.delivery,
                              r.envelope_hash, ins->last_insert_id);
      if (!tomb.ok()) Die("tombstone insert: " + tomb.error().Message());
      auto pos = (*tx)->Exec(Ctx(), "INSERT INTO file_source_positions VALUES (1, ?, ?, ?, ?)", r.offset, r.end,
                             r.position_hash, ins->last_insert_id);
      if (!pos.ok()) Die("position insert: " + pos.error().Message());
    }
    auto cp = (*tx)->Exec(Ctx(), "UPDATE file_source_checkpoints SET committed_offset = ? WHERE stream_id = ?", offset,
                          "session.jsonl");
    if (!cp.ok()) Die("checkpoint: " + cp.error().Message());
    Check((*tx)->Commit(), "commit");
    total += Seconds(start);
  }
  Check(s->Close(), "close");
  return total;
}

constexpr int kProjected = 10000;
constexpr int kSessions = 100;

// Decodes the bench's payloads: {"i":N} is one state and one transcript
// item of session N % 100.
class BenchDecoder : public dravik2::projector::Decoder {
 public:
  base::Result<Decoded> Decode(const base::Context&, const dravik2::projector::RawObservation& raw) override {
    const std::string& p = raw.Envelope.Payload;
    int i = std::stoi(p.substr(p.find(':') + 1));
    dravik2::projector::Fact state;
    state.Type = std::string(dravik2::projector::kFactSessionState);
    state.AgentSessionID = "session-" + std::to_string(i % kSessions);
    state.ObservedAt = raw.Envelope.ObservedAt;
    state.EvidenceScope = "hook";
    state.EvidenceClass = "direct_current";
    state.CausalOrderKnown = true;
    state.ValidUntil = state.ObservedAt.Add(base::Hour);
    state.Working = i % 2 == 0;
    dravik2::projector::Fact item = state;
    item.Type = std::string(dravik2::projector::kFactTranscriptItem);
    item.EvidenceScope.clear();
    item.EvidenceClass.clear();
    item.CausalOrderKnown = false;
    item.ValidUntil = base::Time();
    item.Working = false;
    item.ItemClaim = {"uuid", "item-" + std::to_string(i)};
    item.ItemKind = "assistant";
    item.Role = "assistant";
    item.ContentBlocks = {{"text", "message " + std::to_string(i), "", "", "", "", ""}};
    return Decoded{"normalized", {state, item}};
  }
};

void Projection(const std::string& path) {
  auto s = FreshStore(path);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kProjected; ++i) {
    dravik2::ingest::Envelope e;
    e.SchemaVersion = std::string(dravik2::ingest::kSchemaVersion);
    e.Binding = TranscriptBinding();
    e.Binding.SourceKind = std::string(dravik2::ingest::kSourceClaudeHook);
    e.DeliveryID = "d-" + std::to_string(i);
    e.SourceVersion = "2.1.0";
    e.ObservedAt = base::Time::UnixMilli(1760000000000 + i);
    e.Payload = "{\"i\":" + std::to_string(i) + "}";
    auto a = s->ArchiveObservation(Ctx(), e);
    if (!a.ok()) Die("archive: " + a.error().Message());
  }
  double archive = Seconds(start);
  BenchDecoder decoder;
  base::FakeClock clock(base::Time::UnixMilli(1760000100000));
  auto engine = dravik2::projector::New(s.get(), &decoder, {"claude", 1, 1, 1}, &clock);
  if (!engine.ok()) Die("engine: " + engine.error().Message());
  start = std::chrono::steady_clock::now();
  int total = 0;
  for (;;) {
    dravik2::projector::RunResult r = engine->RunOnce(Ctx(), 1000);
    Check(r.err, "project");
    if (r.count == 0) break;
    total += r.count;
  }
  double project = Seconds(start);
  if (total != kProjected) Die("projected " + std::to_string(total));
  std::printf("%-40s archive %7.0f rec/s  project %7.0f rec/s  ratio %.2f (target <= 3) %s\n",
              "projection 10,000 x (state + item)", kProjected / archive, kProjected / project, project / archive,
              project / archive <= 3 ? "ok" : "MISSED");
  Check(s->Close(), "close");
}

void Canonical() {
  dravik2::ingest::Envelope e;
  e.SchemaVersion = std::string(dravik2::ingest::kSchemaVersion);
  e.Binding = TranscriptBinding();
  e.DeliveryID = "position:0";
  e.SourceVersion = "transcript-v1";
  e.ObservedAt = base::Time::UnixMilli(1760000000000);
  std::string text;
  for (size_t i = 0; text.size() < (1u << 20) - 64; ++i) text += "word" + std::to_string(i % 10) + " ";
  e.Payload = "{\"text\":\"" + text + "\"}";
  constexpr int kRuns = 20;
  double bare = Best([&] {
    for (int i = 0; i < kRuns; ++i) {
      if (base::crypto::Sha256(e.Payload).size() != 32) Die("sha");
    }
  });
  double store = Best([&] {
    for (int i = 0; i < kRuns; ++i) {
      if (!dravik2::ingest::Digest(e).ok()) Die("digest");
    }
  });
  std::printf("%-40s bare %7.2f ms  store %7.2f ms  ratio %.2f (target <= 4) %s\n",
              "Canonical + Digest of 1 MiB vs SHA-256", bare * 1e3 / kRuns, store * 1e3 / kRuns, store / bare,
              store / bare <= 4 ? "ok" : "MISSED");
}

// Applies `facts` as the result of one more archived observation.
void ApplyFacts(store::Store& s, const std::vector<dravik2::projector::Fact>& facts, int n) {
  dravik2::ingest::Envelope e;
  e.SchemaVersion = std::string(dravik2::ingest::kSchemaVersion);
  e.Binding = TranscriptBinding();
  e.Binding.SourceKind = std::string(dravik2::ingest::kSourceClaudeHook);
  e.DeliveryID = "fill-" + std::to_string(n);
  e.SourceVersion = "2.1.0";
  e.ObservedAt = base::Time::UnixMilli(1760000000000);
  e.Payload = "{}";
  auto a = s.ArchiveObservation(Ctx(), e);
  if (!a.ok()) Die("archive: " + a.error().Message());
  auto raws = s.RawAfter(Ctx(), a->Sequence - 1, 1);
  if (!raws.ok() || raws->size() != 1) Die("raw after");
  Check(s.ApplyProjection(Ctx(), {"claude", 1, 1, 1}, raws->front(), "normalized", facts,
                          base::Time::UnixMilli(1760000100000)),
        "apply");
}

double P99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99))];
}

void Reads(const std::string& path) {
  constexpr int kCatalogSessions = 10000;
  constexpr int kItems = 20000;
  auto s = FreshStore(path);
  Check(s->EnsureProjection(Ctx(), {"claude", 1, 1, 1}, base::Time::UnixMilli(1760000100000)), "ensure");
  int n = 0;
  for (int b = 0; b < kCatalogSessions / 1000; ++b) {
    std::vector<dravik2::projector::Fact> facts;
    for (int i = 0; i < 1000; ++i) {
      dravik2::projector::Fact f;
      f.Type = std::string(dravik2::projector::kFactSessionSeen);
      f.AgentSessionID = "session-" + std::to_string(b * 1000 + i);
      f.ObservedAt = base::Time::UnixMilli(1760000000000 + (b * 1000 + i) % 977);
      f.Title = "title " + std::to_string(i);
      f.CwdSummary = "~/src/project";
      facts.push_back(std::move(f));
    }
    ApplyFacts(*s, facts, ++n);
  }
  const std::string text(1024, 't');
  for (int b = 0; b < kItems / 1000; ++b) {
    std::vector<dravik2::projector::Fact> facts;
    for (int i = 0; i < 1000; ++i) {
      dravik2::projector::Fact f;
      f.Type = std::string(dravik2::projector::kFactTranscriptItem);
      f.AgentSessionID = "long-session";
      f.ObservedAt = base::Time::UnixMilli(1760000000000 + b * 1000 + i);
      f.ItemClaim = {"uuid", "item-" + std::to_string(b * 1000 + i)};
      f.ItemKind = "assistant";
      f.Role = "assistant";
      f.ContentBlocks = {{"text", text, "", "", "", "", ""}};
      facts.push_back(std::move(f));
    }
    ApplyFacts(*s, facts, ++n);
  }
  base::sqlite::Db& db = *s->db;
  const std::string global = "claude:" + std::string(kOrigin) + ":long-session";

  // Catalogue pages, walked to the end three times; the bare side runs the
  // same page query from the same positions.
  std::vector<double> store_times, bare_times;
  uint64_t catalog_seq = 0;
  for (int round = 0; round < 3; ++round) {
    std::string cursor;
    do {
      auto start = std::chrono::steady_clock::now();
      auto page = s->ListSessions(Ctx(), {}, {500, cursor});
      store_times.push_back(Seconds(start));
      if (!page.ok()) Die("list sessions: " + page.error().Message());
      catalog_seq = page->CatalogChangeSequence;
      cursor = page->NextCursor;
    } while (!cursor.empty());
  }
  // The bare walk: the same statement, reading the columns as stored.
  for (int round = 0; round < 3; ++round) {
    std::string last_global;
    int64_t last_activity = 0;
    const uint64_t seq = catalog_seq;
    for (;;) {
      auto start = std::chrono::steady_clock::now();
      auto rows = db.Query(
          Ctx(),
          store::detail::kCatalogPageSQL,
          seq, seq, "", "", last_global, last_activity, last_activity, last_global, 501);
      if (!rows.ok()) Die("bare list: " + rows.error().Message());
      int count = 0;
      std::string kind, origin, session, g, title, cwd, version, freshness;
      int64_t first = 0, last = 0, rev = 0, sv = 0;
      while (rows->Next()) {
        Check(rows->Scan(&kind, &origin, &session, &g, &title, &cwd, &first, &last, &rev, &sv, &version, &freshness),
              "bare scan");
        if (++count == 500) {
          last_global = g;
          last_activity = last;
        }
      }
      Check(rows->Close(), "bare close");
      bare_times.push_back(Seconds(start));
      if (count <= 500) break;
    }
  }
  std::printf("%-40s bare p99 %6.2f ms  store p99 %6.2f ms  ratio %.2f (target <= 2) %s\n",
              "ListSessions 500 of 10,000", P99(bare_times) * 1e3, P99(store_times) * 1e3,
              P99(store_times) / P99(bare_times), P99(store_times) / P99(bare_times) <= 2 ? "ok" : "MISSED");

  // Transcript pages.
  store_times.clear();
  bare_times.clear();
  for (int round = 0; round < 3; ++round) {
    std::string cursor;
    do {
      auto start = std::chrono::steady_clock::now();
      auto page = s->ListTranscript(Ctx(), global, {500, cursor});
      store_times.push_back(Seconds(start));
      if (!page.ok()) Die("list transcript: " + page.error().Message());
      cursor = page->NextCursor;
    } while (!cursor.empty());
  }
  int64_t session_pk = 0;
  uint64_t snapshot = 0;
  Check(db.QueryRow(Ctx(), "SELECT agent_session_pk FROM agent_sessions WHERE global_session_id = ?", global)
            .Scan(&session_pk),
        "session key");
  Check(db.QueryRow(Ctx(), "SELECT current_change_seq FROM transcript_session_meta WHERE agent_session_pk = ?",
                    session_pk)
            .Scan(&snapshot),
        "snapshot");
  for (int round = 0; round < 3; ++round) {
    std::string last_item;
    int64_t at = 0, fact = 0;
    uint64_t ingest = 0;
    for (;;) {
      auto start = std::chrono::steady_clock::now();
      auto rows = db.Query(
          Ctx(),
          store::detail::kTranscriptPageSQL,
          session_pk, snapshot, snapshot, last_item, at, at, ingest, at, ingest, fact, at, ingest, fact, last_item,
          501);
      if (!rows.ok()) Die("bare transcript: " + rows.error().Message());
      int count = 0;
      std::string id, kind, role;
      base::sqlite::Blob record, sources;
      int64_t rev = 0, prov = 0, row_at = 0, row_fact = 0;
      uint64_t row_ingest = 0;
      while (rows->Next()) {
        Check(rows->Scan(&id, &rev, &kind, &role, &record, &prov, &row_at, &row_ingest, &row_fact, &sources),
              "bare scan");
        if (++count == 500) {
          last_item = id;
          at = row_at;
          ingest = row_ingest;
          fact = row_fact;
        }
      }
      Check(rows->Close(), "bare close");
      bare_times.push_back(Seconds(start));
      if (count <= 500) break;
    }
  }
  std::printf("%-40s bare p99 %6.2f ms  store p99 %6.2f ms  ratio %.2f (target <= 3) %s\n",
              "ListTranscript 500 of 20,000 x 1 KiB", P99(bare_times) * 1e3, P99(store_times) * 1e3,
              P99(store_times) / P99(bare_times), P99(store_times) / P99(bare_times) <= 3 ? "ok" : "MISSED");

  // The memory one page adds at its peak, against its JSON size.
  const size_t before = heap::live.load();
  heap::peak = before;
  auto page = s->ListTranscript(Ctx(), global, {500, ""});
  const size_t peak = heap::peak.load();
  if (!page.ok()) Die("list transcript: " + page.error().Message());
  auto [record, err] = dravik2::api::v1::NewTranscriptPage(page->ProjectionGeneration, page->SnapshotChangeSequence,
                                                           page->MessageProjectionVersion, page->Items,
                                                           page->NextCursor);
  Check(err, "page record");
  auto json = record.MarshalJSON();
  if (!json.ok()) Die("page json: " + json.error().Message());
  const double added = peak > before ? static_cast<double>(peak - before) : 0;
  std::printf("%-40s page JSON %7.1f KiB  peak added %7.1f KiB  ratio %.2f (target <= 3) %s\n",
              "ListTranscript page memory", json->size() / 1024.0, added / 1024.0, added / json->size(),
              added / json->size() <= 3 ? "ok" : "MISSED");
  Check(s->Close(), "close");
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool temporary = argc < 2;
  if (temporary) {
    char tmpl[] = "/tmp/durable_bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
    dir = tmpl;
  } else {
    dir = argv[1];
  }
  const std::string path = dir + "/dravik2.db";
  std::printf("SQLite %s\n", base::sqlite::LibVersion().c_str());
  auto wanted = [&](const char* name) {
    if (argc <= 2) return true;
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], name) == 0) return true;
    }
    return false;
  };

  if (wanted("open")) {
  Fill(path);
  std::printf("store of %d raw observations (%d-byte payloads): %.1f MiB\n", kObservations, kPayloadBytes,
              static_cast<double>(std::filesystem::file_size(path)) / (1 << 20));
  double bare = Best([&] { BareChecks(path); });
  double open = Best([&] { Check(MustOpen(path)->Close(), "close"); });
  double ratio = open / bare;
  std::printf("%-40s bare %7.3f s  store %7.3f s  ratio %.2f (target <= 1.3) %s\n",
              "Open vs quick_check + foreign_key_check", bare, open, ratio, ratio <= 1.3 ? "ok" : "MISSED");

  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  }

  if (wanted("scan")) {
  const double records = static_cast<double>(kBatches) * kBatchRecords;
  double bare_scan = BareFileScans(dir + "/bare.db");
  double store_scan = StoreFileScans(dir + "/scan.db");
  std::printf("%-40s bare %7.0f rec/s  store %7.0f rec/s  ratio %.2f (target <= 2) %s\n",
              "CommitFileScan 50 x 1000 x 2 KiB", records / bare_scan, records / store_scan, store_scan / bare_scan,
              store_scan / bare_scan <= 2 ? "ok" : "MISSED");
  }
  if (wanted("canonical")) Canonical();
  if (wanted("projection")) Projection(dir + "/projection.db");
  if (wanted("reads")) Reads(dir + "/reads.db");

  if (temporary) std::filesystem::remove_all(dir);
  return 0;
}
