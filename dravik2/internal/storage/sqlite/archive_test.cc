#include <functional>
#include <string>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "dravik2/internal/storage/sqlite/store.h"
#include "dravik2/internal/storage/sqlite/store_testing.h"

namespace dravik2::storage::sqlite {
namespace {

using namespace storetest;

const base::Time kAt = base::Time::UnixMilli(1760000000500);

class ArchiveTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Bootstrap();
  }

  // Counts of the rows an archive or commit may leave behind.
  std::string Rows() {
    return std::to_string(Int("SELECT count(*) FROM provider_instances")) + "/" +
           std::to_string(Int("SELECT count(*) FROM source_streams")) + "/" +
           std::to_string(Int("SELECT count(*) FROM raw_observations")) + "/" +
           std::to_string(Int("SELECT count(*) FROM delivery_tombstones")) + "/" +
           std::to_string(Int("SELECT count(*) FROM file_source_positions"));
  }

  std::string Text(const std::string& sql) {
    std::optional<std::string> v;
    base::Error e = store_->db->QueryRow(Ctx(), sql).Scan(&v);
    EXPECT_FALSE(e) << sql << ": " << e.Message();
    return v.value_or("<null>");
  }
};

TEST_F(ArchiveTest, ArchivesEachDeliveryOnce) {
  const ingest::Envelope e = TestEnvelope("d-1", R"({"a": 1})", kAt);
  auto first = store_->ArchiveObservation(Ctx(), e);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(first->Inserted);
  auto again = store_->ArchiveObservation(Ctx(), e);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_FALSE(again->Inserted);
  EXPECT_EQ(again->Sequence, first->Sequence);
  EXPECT_EQ(Rows(), "1/1/1/1/0");
  // No source order: NULL. The row's hashes are the digest and the compact
  // payload's.
  EXPECT_EQ(Text("SELECT source_order FROM raw_observations"), "<null>");
  auto digest = ingest::Digest(e);
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(Text("SELECT lower(hex(envelope_hash)) FROM raw_observations"),
            base::encoding::HexEncode(std::string(digest->begin(), digest->end())));
  EXPECT_EQ(Text("SELECT lower(hex(payload_hash)) FROM raw_observations"),
            base::encoding::HexEncode(base::crypto::Sha256(R"({"a":1})")));

  // The same delivery with other content is refused...
  const std::vector<std::function<void(ingest::Envelope&)>> others = {
      [](auto& x) { x.Payload = R"({"a": 2})"; },
      [](auto& x) { x.ObservedAt = kAt.Add(base::Millisecond); },
      [](auto& x) { x.SourceOrder = "7"; },
  };
  for (const auto& change : others) {
    ingest::Envelope other = e;
    change(other);
    EXPECT_EQ(store_->ArchiveObservation(Ctx(), other).error(), ErrRawDeliveryConflict);
  }
  // ...but under another source version it is another stream's delivery.
  ingest::Envelope next_version = e;
  next_version.SourceVersion = "2.2.0";
  next_version.SourceOrder = "7";
  auto other_stream = store_->ArchiveObservation(Ctx(), next_version);
  ASSERT_TRUE(other_stream.ok()) << other_stream.error().Message();
  EXPECT_TRUE(other_stream->Inserted);
  EXPECT_GT(other_stream->Sequence, first->Sequence);
  EXPECT_EQ(Rows(), "1/2/2/2/0");
  EXPECT_EQ(Text("SELECT source_order FROM raw_observations WHERE ingest_seq = " +
                 std::to_string(other_stream->Sequence)),
            "7");
}

TEST_F(ArchiveTest, RefusalsLeaveNothingBehind) {
  // A binding that takes another's provider instance id or kind/scope pair.
  ASSERT_TRUE(store_->ArchiveObservation(Ctx(), TestEnvelope("d-1", "1", kAt)).ok());
  ingest::Envelope moved_scope = TestEnvelope("d-2", "1", kAt);
  moved_scope.Binding.ScopeHandle = "other-scope";
  EXPECT_EQ(store_->ArchiveObservation(Ctx(), moved_scope).error(), ErrProviderIdentityConflict);
  ingest::Envelope taken_pair = TestEnvelope("d-3", "1", kAt);
  taken_pair.Binding.ProviderInstanceID = "claude-second";
  EXPECT_EQ(store_->ArchiveObservation(Ctx(), taken_pair).error(), ErrProviderIdentityConflict);
  EXPECT_EQ(Rows(), "1/1/1/1/0");

  // An invalid envelope under a new provider and stream: their registration
  // is rolled back with it.
  ingest::Envelope invalid = TestEnvelope("d-4", "{", kAt);
  invalid.Binding.ProviderInstanceID = "claude-third";
  invalid.Binding.ScopeHandle = "third";
  EXPECT_EQ(store_->ArchiveObservation(Ctx(), invalid).error(), ingest::ErrInvalidEnvelope);
  EXPECT_EQ(Rows(), "1/1/1/1/0");

  // A payload under 1 MiB whose canonical form is over the column's limit:
  // every "<" becomes six bytes.
  std::string payload = "\"" + std::string(200000, '<') + "\"";
  ASSERT_LT(payload.size(), ingest::kMaxPayloadBytes);
  auto big = store_->ArchiveObservation(Ctx(), TestEnvelope("d-5", payload, kAt));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Message().rfind("insert raw observation: ", 0), 0u) << big.error().Message();
  EXPECT_EQ(base::sqlite::CodeOf(big.error()), base::sqlite::kConstraint);
  EXPECT_EQ(Rows(), "1/1/1/1/0");
}

TEST_F(StoreTest, ArchiveNeedsTheLocalIdentity) {
  auto r = store_->ArchiveObservation(Ctx(), TestEnvelope("d-1", "1", base::Time::UnixMilli(0)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "resolve raw archive origin: sql: no rows in result set");
  EXPECT_EQ(Int("SELECT count(*) FROM provider_instances") + Int("SELECT count(*) FROM source_streams"), 0);
}

// ---- File scans ----

ingest::FileSource Source() {
  return {TestBinding(ingest::kSourceClaudeTranscript), "transcript-v1", "session-a.jsonl"};
}

ingest::Hash HashOf(std::string_view bytes) {
  std::string h = base::crypto::Sha256(bytes);
  ingest::Hash out;
  std::copy(h.begin(), h.end(), out.begin());
  return out;
}

// A batch from `expected` holding one record per payload, each followed by a
// line feed.
ingest::FileScanBatch Batch(const ingest::FileCheckpoint& expected, const std::vector<std::string>& payloads,
                            bool reset = false, std::string identity = "dev:ino") {
  ingest::FileScanBatch b;
  b.Source = Source();
  b.Expected = expected;
  b.Reset = reset;
  b.FileIdentity = std::move(identity);
  uint64_t at = reset ? 0 : expected.Offset;
  for (const std::string& p : payloads) {
    b.Records.push_back({at, at + p.size() + 1, kAt, p});
    at += p.size() + 1;
  }
  b.CompleteOffset = at;
  b.PrefixHash = HashOf("prefix " + std::to_string(at));
  return b;
}

TEST_F(ArchiveTest, FileScansCommitRecordsUnderCompareAndSwap) {
  EXPECT_EQ(store_->LoadFileCheckpoint(Ctx(), Source()).error(), ingest::ErrFileCheckpointNotFound);

  const std::string spaced = R"({ "n": 1 })";
  const std::string compact = R"({"n":2})";
  auto first = store_->CommitFileScan(Ctx(), Batch({}, {spaced, compact, "3"}));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_EQ(first->RawCommits.size(), 3u);
  EXPECT_LT(first->RawCommits[0], first->RawCommits[1]);
  EXPECT_LT(first->RawCommits[1], first->RawCommits[2]);
  EXPECT_EQ(first->Checkpoint.Generation, 1u);
  EXPECT_EQ(first->Checkpoint.Offset, spaced.size() + compact.size() + 3 + 1);
  EXPECT_EQ(Rows(), "1/1/3/3/3");
  const std::string stream_version = detail::fileStreamVersion("session-a.jsonl");
  EXPECT_EQ(stream_version.size(), 48u);
  EXPECT_EQ(Text("SELECT source_version FROM source_streams WHERE source_kind = 'claude_transcript'"),
            stream_version);

  auto loaded = store_->LoadFileCheckpoint(Ctx(), Source());
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(*loaded, first->Checkpoint);

  // The records' envelopes.
  const std::string second_seq = std::to_string(first->RawCommits[1]);
  EXPECT_EQ(Text("SELECT delivery_id || ' ' || source_order FROM raw_observations WHERE ingest_seq = " + second_seq),
            "position:" + std::to_string(spaced.size() + 1) + " session-a.jsonl:1:" +
                std::to_string(spaced.size() + 1));
  // A position hashes the payload as carried, the raw row the compacted one.
  auto hashes = [&](uint64_t seq) {
    return Text("SELECT p.payload_hash = r.payload_hash FROM file_source_positions p JOIN raw_observations r "
                "USING (ingest_seq) WHERE ingest_seq = " +
                std::to_string(seq));
  };
  EXPECT_EQ(hashes(first->RawCommits[0]), "0");
  EXPECT_EQ(hashes(first->RawCommits[1]), "1");

  // The same first batch again: the stored checkpoint is no longer zero.
  EXPECT_EQ(store_->CommitFileScan(Ctx(), Batch({}, {spaced})).error(), ingest::ErrFileCheckpointConflict);

  // An expectation off in any one field changes nothing.
  const ingest::FileCheckpoint cp = first->Checkpoint;
  const std::vector<std::function<void(ingest::FileCheckpoint&)>> stale = {
      [](auto& c) { c.Generation = 2; },      [](auto& c) { c.Offset -= 1; },
      [](auto& c) { c.SourceVersion = "v0"; }, [](auto& c) { c.FileIdentity = "dev:other"; },
      [](auto& c) { c.PrefixHash[31] ^= 1; },
  };
  for (const auto& change : stale) {
    ingest::FileCheckpoint x = cp;
    change(x);
    EXPECT_EQ(store_->CommitFileScan(Ctx(), Batch(x, {"4"})).error(), ingest::ErrFileCheckpointConflict);
  }
  EXPECT_EQ(Rows(), "1/1/3/3/3");

  // Another file without a reset is refused; with one it is generation 2,
  // whose offsets start again at 0 in a stream of its own.
  EXPECT_EQ(store_->CommitFileScan(Ctx(), Batch(cp, {"4"}, false, "dev:new")).error(),
            ingest::ErrFileCheckpointConflict);
  auto reset = store_->CommitFileScan(Ctx(), Batch(cp, {"4"}, true, "dev:new"));
  ASSERT_TRUE(reset.ok()) << reset.error().Message();
  EXPECT_EQ(reset->Checkpoint.Generation, 2u);
  EXPECT_EQ(Text("SELECT delivery_id || ' ' || source_order FROM raw_observations WHERE ingest_seq = " +
                 std::to_string(reset->RawCommits[0])),
            "position:0 session-a.jsonl:2:0");

  // A batch without records still moves the checkpoint.
  clock_.Advance(base::Second);
  auto empty = store_->CommitFileScan(Ctx(), Batch(reset->Checkpoint, {}, false, "dev:new"));
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_TRUE(empty->RawCommits.empty());
  EXPECT_EQ(Int("SELECT updated_at_unix_ms FROM file_source_checkpoints"), clock_.Now().UnixMilliseconds());
}

TEST_F(ArchiveTest, CheckpointsOfAnotherOriginAreNotFound) {
  ASSERT_TRUE(store_->CommitFileScan(Ctx(), Batch({}, {"1"})).ok());
  // Move the provider instance to a second origin, as another installation's
  // rows would be.
  MustExec("PRAGMA foreign_keys = OFF; INSERT INTO origin_servers VALUES (2, 'origin-2', 0);"
           "UPDATE provider_instances SET origin_id = 2; PRAGMA foreign_keys = ON");
  EXPECT_EQ(store_->LoadFileCheckpoint(Ctx(), Source()).error(), ingest::ErrFileCheckpointNotFound);
  ingest::FileSource bad = Source();
  bad.StreamID.clear();
  EXPECT_EQ(store_->LoadFileCheckpoint(Ctx(), bad).error().Message(), "invalid file checkpoint request");
}

}  // namespace
}  // namespace dravik2::storage::sqlite
