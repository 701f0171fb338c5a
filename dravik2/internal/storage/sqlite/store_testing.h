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

}  // namespace dravik2::storage::sqlite::storetest
