#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravik2/internal/livestore/livetest.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore {
namespace {

using testing::At;
using testing::kNowMS;
using testing::LiveFixture;

int64_t Version(LiveFixture& f, const std::string& id, const std::string& kind = "codex") {
  return f.Int("SELECT state_version FROM live_sessions WHERE agent_kind = ? AND agent_session_id = ?", kind, id);
}

TEST(LiveSweep, ExpiredEvidenceBecomesUnknownAndCountsOnce) {
  LiveFixture f;
  f.Insert({.id = "due", .working = true, .expires = kNowMS});
  f.Exec("UPDATE live_sessions SET wait_reason = 'question', wait_tool_name = 'Ask', evidence_class = "
         "'direct_boundary', evidence_observed_at_unix_ms = 5 WHERE agent_session_id = 'due'");
  f.Insert({.id = "later", .working = true, .expires = kNowMS + 1});
  f.Insert({.id = "idle", .expires = kNowMS - 1});
  f.Insert({.id = "both", .needs_user = true, .expires = kNowMS - 1});
  f.Runtime("codex", "both", "r1", "working", kNowMS);
  f.Runtime("codex", "both", "r2", "idle", kNowMS - 5);
  f.Exec("INSERT INTO live_provider_coverage VALUES ('grok', 'unknown', 0, 10)");

  ASSERT_FALSE(f.store->SweepExpired(f.ctx));
  EXPECT_EQ(f.Text("SELECT working || needs_user || idle || '/' || wait_reason || wait_tool_name || '/' || "
                   "evidence_class || '/' || evidence_observed_at_unix_ms FROM live_sessions WHERE agent_session_id = "
                   "'due'"),
            "000//unknown/5");
  EXPECT_EQ(Version(f, "due"), 2);
  EXPECT_EQ(Version(f, "both"), 2);  // flags and two runtimes: once
  EXPECT_EQ(Version(f, "later"), 1);
  EXPECT_EQ(Version(f, "idle"), 1);
  EXPECT_EQ(f.Int("SELECT idle FROM live_sessions WHERE agent_session_id = 'idle'"), 1);
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_runtimes"), 0);
  EXPECT_EQ(f.Seq(), 1);

  ASSERT_FALSE(f.store->SweepExpired(f.ctx));  // nothing left: no count
  EXPECT_EQ(f.Seq(), 1);
}

TEST(LiveSweep, CoverageExpiresAndPartialSnapshotsCountOnce) {
  LiveFixture f;
  f.Insert({.kind = "grok", .id = "a"});
  f.Insert({.kind = "grok", .id = "b"});
  f.Exec("INSERT INTO live_provider_coverage VALUES ('grok', 'complete', 0, ?)", kNowMS);
  ASSERT_FALSE(f.store->SweepExpired(f.ctx));
  EXPECT_EQ(f.Text("SELECT runtime_coverage FROM live_provider_coverage"), "unknown");
  EXPECT_EQ(Version(f, "a", "grok"), 2);
  EXPECT_EQ(f.Seq(), 1);

  auto partial = [&](int64_t at, bool existed, const std::string& previous) {
    auto tx = f.store->db->Begin(f.ctx);
    ASSERT_TRUE(tx.ok());
    ASSERT_FALSE(detail::setRuntimeCoveragePartialTx(f.ctx, **tx, "grok", At(at), existed, previous));
    ASSERT_FALSE((*tx)->Commit());
  };
  partial(kNowMS + 1000, true, "complete");
  EXPECT_EQ(Version(f, "b", "grok"), 3);
  EXPECT_EQ(f.Seq(), 2);
  EXPECT_EQ(f.Int("SELECT expires_at_unix_ms FROM live_provider_coverage"), kNowMS + 91000);
  partial(kNowMS + 11000, true, "partial");
  EXPECT_EQ(Version(f, "b", "grok"), 3);
  EXPECT_EQ(f.Seq(), 2);
  EXPECT_EQ(f.Int("SELECT observed_at_unix_ms FROM live_provider_coverage"), kNowMS + 11000);
}

TEST(LiveCollectionStatus, SourcesAttemptsAndReads) {
  LiveFixture f;
  ASSERT_FALSE(f.store->InitializeCollectionSources(f.ctx, {"claude", "grok"}));
  ASSERT_FALSE(f.store->RecordCollectionStatus(f.ctx, "claude", At(1000), "complete"));
  ASSERT_FALSE(f.store->InitializeCollectionSources(f.ctx, {"claude", "codex"}));
  auto status = f.store->GetCollectionStatus(f.ctx);
  ASSERT_TRUE(status.ok());
  ASSERT_EQ(status->size(), 2u);
  EXPECT_EQ((*status)[0].Source, "claude");
  EXPECT_EQ((*status)[0].Result, "complete");
  ASSERT_TRUE((*status)[0].LastSuccessAt.has_value());
  EXPECT_EQ((*status)[1].Source, "codex");
  EXPECT_EQ((*status)[1].Result, "never_run");
  EXPECT_FALSE((*status)[1].LastAttemptAt.has_value() || (*status)[1].LastSuccessAt.has_value());

  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("s" + std::to_string(i));
  const std::pair<std::vector<std::string>, const char*> refused[] = {
      {seventeen, "too many collection sources"},
      {{"codex", "Claude"}, "invalid collection source"},
      {{std::string(33, 'a')}, "invalid collection source"},
      {{"codex", "codex"}, "duplicate collection source"},
  };
  for (const auto& [names, message] : refused) {
    base::Error err = f.store->InitializeCollectionSources(f.ctx, names);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), message);
  }
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_collection_status"), 2);

  // A failure keeps the last success; an attempt no newer changes nothing.
  ASSERT_FALSE(f.store->RecordCollectionStatus(f.ctx, "claude", At(2000), "failed"));
  ASSERT_FALSE(f.store->RecordCollectionStatus(f.ctx, "claude", At(2000), "complete"));
  EXPECT_EQ(f.Text("SELECT result || '/' || last_attempt_at_unix_ms || '/' || last_success_at_unix_ms FROM "
                   "live_collection_status WHERE source = 'claude'"),
            "failed/2000/1000");
  for (auto [source, at, result] : {std::tuple<const char*, int64_t, const char*>{"Bad", 1, "complete"},
                                    {"claude", 1, "never_run"},
                                    {"claude", -1, "complete"}}) {
    EXPECT_EQ(f.store->RecordCollectionStatus(f.ctx, source, At(at), result).Message(), "invalid collection status");
  }
}

}  // namespace
}  // namespace dravik2::livestore
