// Test support: a durable store opened in a temporary directory, with an
// in-memory Ed25519 authority key standing in for the daemon's platform key.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>

#include "base/base64/base64.h"
#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "dravik2/internal/authority/authority.h"
#include "dravik2/internal/projector/projector.h"
#include "dravik2/internal/storage/sqlite/store.h"
#include "testing/tempdir.h"

namespace dravik2::storage::sqlite::storetest {

inline const base::Context& Ctx() {
  static const base::Context* ctx = new base::Context(base::Background());
  return *ctx;
}

// An authority key held in memory; `seed` picks one of many.
class MemorySigner : public authority::ActivationSigner {
 public:
  explicit MemorySigner(char seed = 7)
      : key_(*base::crypto::Ed25519FromSeed(std::string(base::crypto::kEd25519SeedSize, seed))) {}
  std::string PublicKey() const override { return key_.PublicKey; }
  base::Result<std::string> Sign(std::string_view payload) const override {
    return base::crypto::Ed25519Sign(key_.PrivateKey, payload);
  }
  std::string Fingerprint() const { return *authority::Fingerprint(key_.PublicKey); }

 private:
  base::crypto::Ed25519Key key_;
};

inline constexpr char kOrigin[] = "origin-1";
inline constexpr char kCatalogID[] = "AAECAwQFBgcICQoLDA0ODw";  // bytes 0..15

inline LocalServerIdentity TestIdentity(const MemorySigner& signer, base::Time at) {
  return {kOrigin, kCatalogID, signer.PublicKey(), signer.Fingerprint(), at};
}

// A signed activation of `epoch` whose writer incarnation id is made of
// `id_byte`.
inline authority::ActivationAttestation TestActivation(const MemorySigner& signer, uint64_t epoch, base::Time at,
                                                       char id_byte) {
  base::rand::Source source = [id_byte](std::span<unsigned char> out) -> base::Result<size_t> {
    for (auto& b : out) b = static_cast<unsigned char>(id_byte);
    return out.size();
  };
  auto a = authority::CreateActivationFrom(kOrigin, kCatalogID, epoch, at, &signer, source);
  EXPECT_TRUE(a.ok()) << a.error().Message();
  return a.ok() ? *a : authority::ActivationAttestation{};
}

inline ingest::Binding TestBinding(std::string_view source_kind = ingest::kSourceClaudeHook) {
  ingest::Binding b;
  b.InstallationID = "inst";
  b.InstallationEpoch = 1;
  b.ScopeHandle = "scope";
  b.ProviderInstanceID = "claude-local";
  b.AgentKind = "claude";
  b.SourceKind = std::string(source_kind);
  b.CapabilityGeneration = 1;
  return b;
}

inline ingest::Envelope TestEnvelope(std::string delivery_id, std::string payload, base::Time observed_at) {
  ingest::Envelope e;
  e.SchemaVersion = std::string(ingest::kSchemaVersion);
  e.Binding = TestBinding();
  e.DeliveryID = std::move(delivery_id);
  e.SourceVersion = "2.1.0";
  e.ObservedAt = observed_at;
  e.Payload = std::move(payload);
  return e;
}

// A store at <temp>/dravik2.db on a fake clock.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = MustOpen(); }
  void TearDown() override {
    if (store_) {
      EXPECT_FALSE(store_->Close());
    }
  }

  std::unique_ptr<Store> MustOpen() {
    auto s = Open(Ctx(), path(), &clock_);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? std::move(s).value() : nullptr;
  }
  // Closes the store and opens it again.
  base::Error Reopen() {
    if (base::Error e = store_->Close()) return e;
    store_.reset();
    auto s = Open(Ctx(), path(), &clock_);
    if (!s.ok()) return s.error();
    store_ = std::move(s).value();
    return {};
  }

  // The local identity and a first activation, as the daemon's start makes
  // them.
  void Bootstrap() {
    auto made = store_->InitializeLocalIdentity(Ctx(), TestIdentity(signer_, clock_.Now()));
    ASSERT_TRUE(made.ok()) << made.error().Message();
    ASSERT_FALSE(store_->ReplaceActivation(Ctx(), "", TestActivation(signer_, 1, clock_.Now(), 'a')));
  }

  int64_t Int(const std::string& sql) {
    int64_t v = -1;
    base::Error e = store_->db->QueryRow(Ctx(), sql).Scan(&v);
    EXPECT_FALSE(e) << sql << ": " << e.Message();
    return v;
  }
  void MustExec(const std::string& sql) {
    auto r = store_->db->Exec(Ctx(), sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  }

  std::string path() const { return dir_.Join("dravik2.db"); }

  corvanta::testing::TempDir dir_;
  base::FakeClock clock_{base::Time::UnixMilli(1760000000123)};
  MemorySigner signer_;
  std::unique_ptr<Store> store_;
};

// A verified store with a local identity and the projection ensured.
inline const projector::Manifest kManifest{"claude", 1, 1, 1};
// Facts are observed at or after this instant; the pass runs later.
inline const base::Time kT0 = base::Time::UnixMilli(1760000000000);

inline projector::Fact Seen(std::string session, base::Time at) {
  projector::Fact f;
  f.Type = std::string(projector::kFactSessionSeen);
  f.AgentSessionID = std::move(session);
  f.ObservedAt = at;
  return f;
}

inline projector::Fact State(std::string session, base::Time at, std::string cls, base::Time until, bool causal = true) {
  projector::Fact f = Seen(std::move(session), at);
  f.Type = std::string(projector::kFactSessionState);
  f.EvidenceScope = "hook";
  f.EvidenceClass = std::move(cls);
  f.CausalOrderKnown = causal;
  f.ValidUntil = until;
  return f;
}

inline projector::Fact Item(std::string session, base::Time at, std::string claim, std::string text, bool provisional = false) {
  projector::Fact f = Seen(std::move(session), at);
  f.Type = std::string(projector::kFactTranscriptItem);
  f.ItemClaim = {"uuid", std::move(claim)};
  f.ItemKind = std::string(domain::kItemAssistant);
  f.Role = "assistant";
  f.ContentBlocks = {domain::ContentBlock{"text", std::move(text), "", "", "", "", ""}};
  f.Provisional = provisional;
  return f;
}

class ProjectionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Bootstrap();
    ASSERT_FALSE(store_->EnsureProjection(Ctx(), kManifest, PassTime()));
  }

  base::Time PassTime() const { return base::Time::UnixMilli(clock_.Now().UnixMilliseconds()); }

  // Archives one more observation (from `source_kind`) and reads it back.
  projector::RawObservation Archive(std::string_view source_kind = ingest::kSourceClaudeHook) {
    ingest::Envelope e = TestEnvelope("d-" + std::to_string(++deliveries_), "{\"n\":1}", kT0);
    e.Binding.SourceKind = std::string(source_kind);
    auto a = store_->ArchiveObservation(Ctx(), e);
    EXPECT_TRUE(a.ok()) << a.error().Message();
    auto raws = store_->RawAfter(Ctx(), a->Sequence - 1, 1);
    EXPECT_TRUE(raws.ok() && raws->size() == 1) << (raws.ok() ? "" : raws.error().Message());
    return raws.ok() && !raws->empty() ? raws->front() : projector::RawObservation{};
  }

  // Archives an observation and applies `facts` as its normalized result.
  base::Error Apply(const std::vector<projector::Fact>& facts, std::string_view source_kind = ingest::kSourceClaudeHook) {
    return store_->ApplyProjection(Ctx(), kManifest, Archive(source_kind), std::string(projector::kDispositionNormalized),
                                   facts, PassTime());
  }

  std::string Text(const std::string& sql) {
    std::optional<std::string> v;
    base::Error e = store_->db->QueryRow(Ctx(), sql).Scan(&v);
    EXPECT_FALSE(e) << sql << ": " << e.Message();
    return v.value_or("<null>");
  }
  // One row's columns joined with "|".
  std::string Row(const std::string& columns, const std::string& rest) {
    return Text("SELECT " + columns + " " + rest);
  }

  int deliveries_ = 0;
};

}  // namespace dravik2::storage::sqlite::storetest
