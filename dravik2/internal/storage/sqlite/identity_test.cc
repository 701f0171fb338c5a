#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "dravik2/internal/storage/sqlite/store.h"
#include "dravik2/internal/storage/sqlite/store_testing.h"

namespace dravik2::storage::sqlite {
namespace {

using namespace storetest;
using authority::ActivationAttestation;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ValidRawBase64, AcceptsOnlyTheCanonicalText) {
  const std::string k32 = base::base64::RawURLEncoding.Encode(std::string(32, '\x01'));
  std::string spare = k32;
  spare.back() = 'F';  // 'E' ends 32 bytes with zero spare bits; 'F' sets one
  ASSERT_EQ(k32.back(), 'E');
  EXPECT_TRUE(detail::validRawBase64(k32, 32));
  EXPECT_FALSE(detail::validRawBase64(k32, 31));
  EXPECT_FALSE(detail::validRawBase64(k32 + "=", 32));
  EXPECT_FALSE(detail::validRawBase64(k32.substr(0, 10) + "\n" + k32.substr(10), 32));
  EXPECT_FALSE(detail::validRawBase64(spare, 32));
}

TEST(OpenDurableStore, RefusesUncleanPathsBeforeTouchingFiles) {
  corvanta::testing::TempDir dir;
  const std::string d = dir.path();
  for (const std::string& p : {std::string(), std::string("dravik2.db"), d + "/./dravik2.db", d + "/x/../dravik2.db",
                               d + "//dravik2.db", d + "/dravik2.db/"}) {
    auto s = Open(Ctx(), p);
    ASSERT_FALSE(s.ok()) << p;
    EXPECT_EQ(s.error(), ErrInvalidDatabasePath) << p;
  }
  EXPECT_TRUE(std::filesystem::is_empty(d));
}

TEST(OpenDurableStore, CreatesPrivateFileAndVerifiedWorkingConnection) {
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    corvanta::testing::TempDir dir;
    const std::string path = dir.Join("dravik2.db");
    mode_t old = ::umask(mask);
    auto s = Open(Ctx(), path);
    ::umask(old);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
    for (auto [pragma, want] : {std::pair{"journal_mode", "wal"}, {"synchronous", "2"}, {"foreign_keys", "1"},
                                {"trusted_schema", "0"}}) {
      std::string got;
      ASSERT_FALSE((*s)->db->QueryRow(Ctx(), std::string("PRAGMA ") + pragma).Scan(&got));
      EXPECT_EQ(got, want) << pragma;
    }
    EXPECT_FALSE((*s)->Close());
  }
}

TEST_F(StoreTest, SecondOpenAppliesNoStep) {
  const int64_t first = Int("SELECT max(applied_at_unix_ms) FROM schema_migrations");
  clock_.Advance(5 * base::Second);
  ASSERT_FALSE(Reopen());
  EXPECT_EQ(Int("SELECT count(*) FROM schema_migrations"), 9);
  EXPECT_EQ(Int("SELECT max(applied_at_unix_ms) FROM schema_migrations"), first);
}

// The migration driver leaves a current file's integrity to Open's own check
// on the working connection: it must still run.
TEST_F(StoreTest, OpenChecksTheIntegrityOfACurrentFile) {
  MustExec("PRAGMA foreign_keys = OFF; INSERT INTO origin_servers VALUES (1, 'origin-1', 0);"
           "INSERT INTO provider_instances VALUES (1, 7, 'p', 'claude', 's', 0)");
  ASSERT_FALSE(store_->Close());
  auto s = Open(Ctx(), path());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "dravik2 schema is corrupt: SQLite foreign_key_check failed");
  store_ = nullptr;
}

TEST(OpenDurableStore, OlderLibraryIsRefusedBeforeAnyStep) {
  corvanta::testing::TempDir dir;
  const std::string path = dir.Join("dravik2.db");
  auto saved = detail::querySQLiteVersion;
  detail::querySQLiteVersion = [](const base::Context&, queryer&) -> base::Result<std::string> { return std::string("3.40.1"); };
  auto s = Open(Ctx(), path);
  detail::querySQLiteVersion = saved;
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "SQLite 3.40.1 is older than required 3.51.3");
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST_F(StoreTest, LocalIdentityIsWrittenOnce) {
  EXPECT_EQ(store_->LocalIdentity(Ctx()).error(), ErrLocalIdentityNotFound);
  const LocalServerIdentity id = TestIdentity(signer_, clock_.Now());
  auto made = store_->InitializeLocalIdentity(Ctx(), id);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_TRUE(*made);
  EXPECT_EQ(Int("SELECT count(*) FROM origin_servers"), 1);
  EXPECT_EQ(Int("SELECT created_at_unix_ms FROM origin_servers"),
            Int("SELECT initialized_at_unix_ms FROM local_server_identity"));

  // Again, also with a time that differs below the millisecond.
  LocalServerIdentity again = id;
  again.InitializedAt = id.InitializedAt.Add(base::Duration(999));
  made = store_->InitializeLocalIdentity(Ctx(), again);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_FALSE(*made);

  auto read = store_->LocalIdentity(Ctx());
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_TRUE(detail::equalLocalIdentity(*read, id));
  EXPECT_EQ(read->InitializedAt.zone(), base::Time::Zone::kUTC);

  LocalServerIdentity other = id;
  other.CatalogAuthorityID = "AQECAwQFBgcICQoLDA0ODw";
  EXPECT_EQ(store_->InitializeLocalIdentity(Ctx(), other).error(), ErrLocalIdentityConflict);
  EXPECT_EQ(Int("SELECT count(*) FROM origin_servers"), 1);
  EXPECT_EQ(store_->CurrentActivation(Ctx()).error(), ErrActivationNotFound);
}

TEST_F(StoreTest, IdentityIsValidatedBeforeAnyTransaction) {
  const LocalServerIdentity good = TestIdentity(signer_, clock_.Now());
  const struct {
    const char* name;
    std::function<void(LocalServerIdentity&)> mutate;
    std::string want;
  } cases[] = {
      {"fingerprint of another key", [](auto& i) { i.AuthorityKeyFingerprint = MemorySigner(9).Fingerprint(); },
       "authority key fingerprint does not match public key"},
      {"catalog id padded", [](auto& i) { i.CatalogAuthorityID += "=="; }, "catalog authority id is invalid"},
      {"short key", [](auto& i) { i.AuthorityPublicKey.pop_back(); }, "authority public key is invalid"},
      {"fingerprint short", [](auto& i) { i.AuthorityKeyFingerprint.pop_back(); },
       "authority key fingerprint is invalid"},
      {"no time", [](auto& i) { i.InitializedAt = base::Time(); }, "identity initialization time is required"},
      {"before 1970", [](auto& i) { i.InitializedAt = base::Time::UnixMilli(-1); },
       "identity initialization time is required"},
  };
  // Holding the connection shows that no transaction is attempted: a Begin
  // would wait for it.
  auto held = store_->db->Begin(Ctx());
  ASSERT_TRUE(held.ok());
  for (const auto& c : cases) {
    LocalServerIdentity id = good;
    c.mutate(id);
    auto got = store_->InitializeLocalIdentity(Ctx(), id);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

TEST_F(StoreTest, ActivationsReplaceOneAnotherInOrder) {
  ASSERT_TRUE(store_->InitializeLocalIdentity(Ctx(), TestIdentity(signer_, clock_.Now())).ok());
  const base::Time t1 = base::Time::UnixNano(1760000000123456789);
  const ActivationAttestation first = TestActivation(signer_, 1, t1, 'a');
  ASSERT_FALSE(store_->ReplaceActivation(Ctx(), "", first));
  EXPECT_FALSE(store_->ReplaceActivation(Ctx(), "", first));  // repeated: accepted, no change
  EXPECT_EQ(Int("SELECT count(*) FROM authority_activations"), 1);
  auto current = store_->CurrentActivation(Ctx());
  ASSERT_TRUE(current.ok()) << current.error().Message();
  EXPECT_TRUE(detail::equalActivation(*current, first));

  const base::Time t2 = base::Time::UnixMilli(1760000001250);
  const ActivationAttestation second = TestActivation(signer_, 2, t2, 'b');
  EXPECT_EQ(store_->ReplaceActivation(Ctx(), "", second), ErrActivationConflict);
  ASSERT_FALSE(store_->ReplaceActivation(Ctx(), first.WriterIncarnationID, second));
  std::string closed_at, reason;
  ASSERT_FALSE(store_->db
                   ->QueryRow(Ctx(), "SELECT deactivated_at_rfc3339, close_reason FROM authority_activations WHERE "
                                     "startup_epoch = 1")
                   .Scan(&closed_at, &reason));
  EXPECT_EQ(closed_at, "2025-10-09T08:53:21.25Z");
  EXPECT_EQ(reason, "superseded");
  current = store_->CurrentActivation(Ctx());
  ASSERT_TRUE(current.ok()) << current.error().Message();
  EXPECT_TRUE(detail::equalActivation(*current, second));

  // An epoch not above every stored one, whatever the expected id.
  EXPECT_EQ(store_->ReplaceActivation(Ctx(), second.WriterIncarnationID, TestActivation(signer_, 2, t2, 'c')),
            ErrActivationConflict);
  EXPECT_EQ(store_->ReplaceActivation(Ctx(), second.WriterIncarnationID, TestActivation(signer_, 1, t2, 'c')),
            ErrActivationConflict);
  // Signed for another authority id or key.
  auto other_catalog = authority::CreateActivation(kOrigin, "AQECAwQFBgcICQoLDA0ODw", 3, t2, &signer_);
  ASSERT_TRUE(other_catalog.ok());
  EXPECT_EQ(store_->ReplaceActivation(Ctx(), second.WriterIncarnationID, *other_catalog), ErrLocalIdentityConflict);
  MemorySigner other_key(9);
  EXPECT_EQ(store_->ReplaceActivation(Ctx(), second.WriterIncarnationID, TestActivation(other_key, 3, t2, 'c')),
            ErrLocalIdentityConflict);
  EXPECT_EQ(Int("SELECT count(*) FROM authority_activations"), 2);

  // The chain survives a reopen, which verifies every stored activation.
  ASSERT_FALSE(Reopen());
}

TEST_F(StoreTest, ActivationBeforeIdentityIsNotFound) {
  EXPECT_EQ(store_->ReplaceActivation(Ctx(), "", TestActivation(signer_, 1, clock_.Now(), 'a')),
            ErrLocalIdentityNotFound);
}

TEST_F(StoreTest, LedgerCheckpointsMoveByCompareAndSwap) {
  const LedgerCheckpoint zero;
  const LedgerCheckpoint one{1, std::string(32, '\x11'), clock_.Now()};
  EXPECT_EQ(store_->CompareAndSwapLedgerCheckpoint(Ctx(), "security", zero, one).error(), ErrLocalIdentityNotFound);
  ASSERT_TRUE(store_->InitializeLocalIdentity(Ctx(), TestIdentity(signer_, clock_.Now())).ok());

  auto swapped = store_->CompareAndSwapLedgerCheckpoint(Ctx(), "security", zero, one);
  ASSERT_TRUE(swapped.ok()) << swapped.error().Message();
  EXPECT_TRUE(*swapped);
  swapped = store_->CompareAndSwapLedgerCheckpoint(Ctx(), "security", zero, one);
  ASSERT_TRUE(swapped.ok()) << swapped.error().Message();
  EXPECT_FALSE(*swapped);
  const LedgerCheckpoint two{2, std::string(32, '\x22'), clock_.Now()};
  EXPECT_EQ(store_->CompareAndSwapLedgerCheckpoint(Ctx(), "security", zero, two).error(), ErrLedgerCheckpointConflict);
  swapped = store_->CompareAndSwapLedgerCheckpoint(Ctx(), "security", one, two);
  ASSERT_TRUE(swapped.ok()) << swapped.error().Message();
  EXPECT_TRUE(*swapped);

  auto read = store_->ReadLedgerCheckpoint(Ctx(), "security");
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->Epoch, 2u);
  EXPECT_EQ(read->HeadHash, two.HeadHash);
  EXPECT_EQ(read->AppliedAt.UnixMilliseconds(), clock_.Now().UnixMilliseconds());

  read = store_->ReadLedgerCheckpoint(Ctx(), "privacy");
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->Epoch, 0u);
  EXPECT_TRUE(read->HeadHash.empty());
  EXPECT_TRUE(read->AppliedAt.IsZero());

  const struct {
    std::string kind;
    LedgerCheckpoint expected, next;
    std::string want;
  } refusals[] = {
      {"audit", zero, one, "invalid ledger kind"},
      {"privacy", zero, LedgerCheckpoint{}, "invalid next ledger checkpoint: invalid ledger checkpoint time"},
      {"privacy", LedgerCheckpoint{0, std::string(32, '\x11'), {}}, one,
       "invalid expected ledger checkpoint: zero epoch has a hash"},
      {"privacy", zero, LedgerCheckpoint{1, std::string(32, '\0'), clock_.Now()},
       "invalid next ledger checkpoint: invalid ledger head"},
  };
  for (const auto& r : refusals) {
    auto got = store_->CompareAndSwapLedgerCheckpoint(Ctx(), r.kind, r.expected, r.next);
    ASSERT_FALSE(got.ok()) << r.want;
    EXPECT_EQ(got.error().Message(), r.want);
  }
  EXPECT_EQ(store_->ReadLedgerCheckpoint(Ctx(), "audit").error().Message(), "invalid ledger kind");
}

// Stored state that breaks the identity and activation invariants, made by
// hand on a bootstrapped store, refuses the next open and stays as it was.
TEST_F(StoreTest, OpenRefusesInconsistentStoredState) {
  const struct {
    const char* name;
    std::string sql;
    std::string want;  // the message, or its prefix when it ends in ": "
  } cases[] = {
      {"signature", "UPDATE authority_activations SET authority_signature = zeroblob(64)",
       "dravik2 schema is corrupt: stored activation signature: invalid authority activation signature"},
      {"second origin", "INSERT INTO origin_servers VALUES (2, 'origin-2', 0)",
       "dravik2 schema is corrupt: invalid origin/activation cardinality"},
      {"fence ahead",
       "INSERT INTO privacy_ledger_checkpoint VALUES (1, 4, randomblob(32), 0);"
       "INSERT INTO deletion_fences VALUES (1, 1, 5, 1, randomblob(32), 'op', 0)",
       "dravik2 schema is corrupt: deletion fence is ahead of privacy checkpoint"},
      {"fence without checkpoint", "INSERT INTO deletion_fences VALUES (1, 1, 5, 1, randomblob(32), 'op', 0)",
       "dravik2 schema is corrupt: deletion fence is ahead of privacy checkpoint"},
      {"time not canonical",
       "UPDATE authority_activations SET activated_at_rfc3339 = replace(activated_at_rfc3339, 'Z', '0Z')",
       "dravik2 schema is corrupt: stored activation fields"},
      {"chain", "", "dravik2 schema is corrupt: activation replacement chain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (store_) {
      ASSERT_FALSE(store_->Close());
    }
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    store_ = MustOpen();
    ASSERT_TRUE(store_);
    Bootstrap();
    if (c.sql.empty()) {
      // A second activation, then the first one's closing time changed.
      auto cur = store_->CurrentActivation(Ctx());
      ASSERT_TRUE(cur.ok());
      ASSERT_FALSE(store_->ReplaceActivation(Ctx(), cur->WriterIncarnationID,
                                             TestActivation(signer_, 2, clock_.Now().Add(1 * base::Second),
                                                            'b')));
      MustExec("UPDATE authority_activations SET deactivated_at_rfc3339 = '2000-01-01T00:00:00Z' WHERE "
               "startup_epoch = 1");
    } else {
      MustExec(c.sql);
    }
    ASSERT_FALSE(store_->Close());
    const std::string before = ReadFile(path());
    auto s = Open(Ctx(), path());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.want);
    EXPECT_TRUE(base::Is(s.error(), ErrSchemaCorrupt));
    EXPECT_TRUE(ReadFile(path()) == before) << "the refused file changed";
    store_ = nullptr;
  }
}

TEST_F(StoreTest, StateWithoutIdentityIsRefused) {
  MustExec("INSERT INTO origin_servers VALUES (1, 'origin-1', 0)");
  ASSERT_FALSE(store_->Close());
  auto s = Open(Ctx(), path());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "dravik2 schema is corrupt: persistent state exists without local identity");
  store_ = nullptr;
}

TEST_F(StoreTest, CloseWhileReadsRunLeavesThemFailingCleanly) {
  Bootstrap();
  std::atomic<bool> stop{false};
  std::atomic<int> closed_errors{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto id = store_->LocalIdentity(Ctx());
        auto a = store_->CurrentActivation(Ctx());
        if (!id.ok()) {
          EXPECT_EQ(id.error(), ErrInvalidDatabasePath) << id.error().Message();
          ++closed_errors;
          return;
        }
        (void)a;
      }
    });
  }
  EXPECT_FALSE(store_->Close());
  for (auto& t : readers) t.join();
  stop = true;
  EXPECT_EQ(closed_errors.load(), 3);
  // A closed store is an absent one.
  EXPECT_EQ(store_->CurrentActivation(Ctx()).error(), ErrInvalidDatabasePath);
  EXPECT_EQ(store_->ReplaceActivation(Ctx(), "", TestActivation(signer_, 2, clock_.Now(), 'b')),
            ErrInvalidDatabasePath);
  EXPECT_EQ(store_->ReadLedgerCheckpoint(Ctx(), "privacy").error(), ErrInvalidDatabasePath);
  store_ = nullptr;
}

}  // namespace
}  // namespace dravik2::storage::sqlite
