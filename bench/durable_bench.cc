// The durable store (dravik2.db) against bare SQLite on the same file, in the
// same run.
//
// open: Open of a store holding 100,000 raw observations of 2 KiB payloads,
// against PRAGMA quick_check plus PRAGMA foreign_key_check on a plain
// connection to the same file. Open runs both checks itself, so the rest of
// the open should stay small beside them.
//
// Usage: durable_bench [directory]   (a temporary directory by default)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "base/crypto/crypto.h"
#include "base/sqlite/sqlite.h"
#include "dravik2/internal/authority/authority.h"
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

// A store with its identity, an activation and the raw rows that archiving
// kObservations envelopes leaves behind.
void Fill(const std::string& path) {
  auto s = MustOpen(path);
  KeySigner signer;
  base::Time now = base::Time::UnixMilli(1760000000000);
  auto made = s->InitializeLocalIdentity(
      Ctx(), {kOrigin, kCatalogID, signer.PublicKey(), *dravik2::authority::Fingerprint(signer.PublicKey()), now});
  if (!made.ok()) Die("identity: " + made.error().Message());
  auto activation = dravik2::authority::CreateActivation(kOrigin, kCatalogID, 1, now, &signer);
  if (!activation.ok()) Die("activation: " + activation.error().Message());
  Check(s->ReplaceActivation(Ctx(), "", *activation), "replace activation");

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

  Fill(path);
  std::printf("store of %d raw observations (%d-byte payloads): %.1f MiB\n", kObservations, kPayloadBytes,
              static_cast<double>(std::filesystem::file_size(path)) / (1 << 20));
  double bare = Best([&] { BareChecks(path); });
  double open = Best([&] { Check(MustOpen(path)->Close(), "close"); });
  double ratio = open / bare;
  std::printf("%-40s bare %7.3f s  store %7.3f s  ratio %.2f (target <= 1.3) %s\n",
              "Open vs quick_check + foreign_key_check", bare, open, ratio, ratio <= 1.3 ? "ok" : "MISSED");

  if (temporary) std::filesystem::remove_all(dir);
  return 0;
}
