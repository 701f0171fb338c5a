#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravik2/internal/livestore/livetest.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore {
namespace {

using testing::kNowMS;
using testing::LiveFixture;
using testing::SessionRow;

ContentCandidate Find(const std::vector<ContentCandidate>& list, const std::string& id) {
  for (const ContentCandidate& c : list) {
    if (c.AgentSessionID == id) return c;
  }
  ADD_FAILURE() << "no candidate " << id;
  return {};
}

std::vector<ContentCandidate> Candidates(LiveFixture& f, const std::string& kind = "claude") {
  auto r = f.store->ContentCandidates(f.ctx, kind);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::vector<ContentCandidate>{};
}

std::vector<ContentDecision> Apply(LiveFixture& f, std::vector<ContentDecision> decisions) {
  auto r = f.store->ApplyContentDecisions(f.ctx, "claude", decisions);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::vector<ContentDecision>{};
}

TEST(LiveContentGate, OnlyContentGatedKindsCanBeEnabled) {
  LiveFixture f;
  for (const char* kind : {"codex", "cursor", "nope"}) {
    base::Error err = f.store->EnableContentGate(kind);
    ASSERT_TRUE(err) << kind;
    EXPECT_EQ(err.Message(), "invalid content gate kind");
  }
  EXPECT_FALSE(f.store->contentGateActive("claude"));
  ASSERT_FALSE(f.store->EnableContentGate("claude"));
  EXPECT_TRUE(f.store->contentGateActive("claude"));
  EXPECT_FALSE(f.store->contentGateActive("grok"));
  EXPECT_EQ(f.store->ContentCandidates(f.ctx, "codex").error().Message(), "invalid content candidate request");
  EXPECT_EQ(f.store->ApplyContentDecisions(f.ctx, "codex", {}).error().Message(), "invalid content decisions");
}

TEST(LiveContentGate, CandidatesDescribeEachSessionAsItIsNow) {
  LiveFixture f;
  f.Insert({.kind = "claude", .id = "a", .last_activity = kNowMS - 10, .pending = true});
  f.Insert({.kind = "claude", .id = "b", .last_activity = kNowMS - 20, .details = true});
  f.Insert({.kind = "claude", .id = "c", .last_activity = kNowMS - 20});
  f.Insert({.kind = "codex", .id = "x"});
  f.Runtime("claude", "b", "r1", "idle", kNowMS + 1);
  f.Runtime("claude", "c", "r1", "working", kNowMS + 1);

  std::vector<ContentCandidate> all = Candidates(f);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].AgentSessionID, "a");  // newest first, then by global id
  EXPECT_EQ(all[1].AgentSessionID, "b");
  EXPECT_EQ(all[2].AgentSessionID, "c");
  EXPECT_TRUE(all[0].Pending);
  EXPECT_EQ(all[0].GlobalSessionID, f.Global("claude", "a"));
  EXPECT_EQ(all[0].LastActivityAt.UnixMilliseconds(), kNowMS - 10);
  EXPECT_EQ(all[0].DetailVersion, 0u);
  EXPECT_EQ(all[1].DetailVersion, 1u);
  EXPECT_FALSE(all[1].Interactive);  // an idle runtime is not busy
  EXPECT_TRUE(all[1].LiveRuntime);
  EXPECT_TRUE(all[2].Interactive);

  auto pending = f.store->PendingContentCandidates(f.ctx, "claude");
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].GlobalSessionID, all[0].GlobalSessionID);
  EXPECT_TRUE((*pending)[0].Pending);
}

TEST(LiveContentGate, DecisionsTakeEffectOnlyOnTheSessionAsListed) {
  LiveFixture f;
  f.Insert({.kind = "claude", .id = "moved"});
  f.Insert({.kind = "claude", .id = "tool"});
  f.Insert({.kind = "claude", .id = "unprobed", .pending = true});
  f.Exec("INSERT INTO live_tools VALUES ('claude', 'tool', 'c1', 'Bash', 0, 0, 1, 'exact')");
  std::vector<ContentCandidate> listed = Candidates(f);
  f.Exec("UPDATE live_sessions SET state_version = 2 WHERE agent_session_id = 'moved'");

  EXPECT_TRUE(Apply(f, {{Find(listed, "moved"), "hide"},
                        {Find(listed, "tool"), "hide"},
                        {Find(listed, "unprobed"), "forget"},
                        {Find(listed, "unprobed"), "hide"},  // already pending
                        {Find(listed, "tool"), "promote"}})  // not pending
                  .empty());
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_content_pending"), 1);
  EXPECT_EQ(f.Seq(), 0);
  EXPECT_TRUE(Apply(f, {}).empty());
}

TEST(LiveContentGate, RemoveTombstonesTheSessionsDeliveries) {
  LiveFixture f;
  f.Insert({.kind = "claude", .id = "gone"});
  for (const char* id : {"d1", "d2", "d3"}) {
    f.Exec("INSERT INTO live_detail_deliveries(delivery_id, agent_kind, agent_session_id, applied_at_unix_ms) "
           "VALUES (?, 'claude', 'gone', 1)",
           id);
  }
  std::vector<ContentDecision> applied = Apply(f, {{Find(Candidates(f), "gone"), "remove"}});
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].Candidate.AgentSessionID, "gone");
  EXPECT_FALSE(f.Has("claude", "gone"));
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_detail_deliveries"), 0);
  EXPECT_EQ(f.Text("SELECT group_concat(delivery_id, ',') FROM (SELECT delivery_id FROM "
                   "live_detail_delivery_tombstones ORDER BY tombstone_seq)"),
            "d1,d2,d3");
  EXPECT_EQ(f.Int("SELECT removed_at_unix_ms FROM live_detail_delivery_tombstones LIMIT 1"), kNowMS);
  EXPECT_EQ(f.Seq(), 1);  // a listed session left the catalog

  auto tx = f.store->db->Begin(f.ctx);
  ASSERT_TRUE(tx.ok());
  for (const char* id : {"d1", "d3"}) {
    auto handled = detail::deliveryHandled(f.ctx, **tx, id);
    ASSERT_TRUE(handled.ok());
    EXPECT_TRUE(*handled) << id;
  }
  EXPECT_FALSE(*detail::deliveryHandled(f.ctx, **tx, "d4"));
  EXPECT_FALSE(*detail::deliveryHandled(f.ctx, **tx, ""));
}

TEST(LiveContentGate, AnUnknownActionRollsBackTheWholeCall) {
  LiveFixture f;
  f.Insert({.kind = "claude", .id = "a"});
  f.Insert({.kind = "claude", .id = "b"});
  std::vector<ContentCandidate> listed = Candidates(f);
  auto r = f.store->ApplyContentDecisions(f.ctx, "claude", {{Find(listed, "a"), "hide"}, {Find(listed, "b"), "drop"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid content action");
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_content_pending"), 0);
}

TEST(LiveContentGate, RetainPromoteAndTheirCatalogCounts) {
  LiveFixture f;
  f.Insert({.kind = "claude", .id = "a", .pending = true});
  f.Insert({.kind = "claude", .id = "b", .pending = true});
  f.Insert({.kind = "claude", .id = "c", .pending = true});
  f.Probe("claude", "c", 5, 7);
  std::vector<ContentCandidate> listed = Candidates(f);
  EXPECT_EQ(Apply(f, {{Find(listed, "a"), "retain"}, {Find(listed, "b"), "retain"}}).size(), 2u);
  EXPECT_EQ(f.Int("SELECT probe_seq FROM live_content_probes WHERE agent_session_id = 'a'"), 8);
  EXPECT_EQ(f.Int("SELECT probe_seq FROM live_content_probes WHERE agent_session_id = 'b'"), 9);
  EXPECT_EQ(f.Int("SELECT last_activity_at_unix_ms FROM live_content_probes WHERE agent_session_id = 'b'"),
            kNowMS - 60000);
  EXPECT_EQ(f.Seq(), 0);  // pending sessions are not listed

  EXPECT_EQ(Apply(f, {{Find(listed, "a"), "promote"}, {Find(listed, "b"), "promote"}, {Find(listed, "c"), "forget"}})
                .size(),
            3u);
  EXPECT_EQ(f.Seq(), 1);
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_content_probes"), 0);
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_content_pending"), 1);
}

TEST(LiveContentGate, BoundsArePrunedWhenADecisionTakesEffect) {
  LiveFixture f;
  detail::contentPendingCapacity = 2;
  f.Insert({.kind = "claude", .id = "p1", .last_activity = kNowMS - 3, .pending = true});
  f.Insert({.kind = "claude", .id = "p2", .last_activity = kNowMS - 2, .pending = true});
  f.Insert({.kind = "grok", .id = "empty", .last_activity = kNowMS - 1, .pending = true});
  f.Probe("grok", "empty", kNowMS - 1, 1);
  f.Insert({.kind = "claude", .id = "v", .last_activity = kNowMS});
  f.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10001)\n"
         "INSERT INTO live_detail_delivery_tombstones(tombstone_seq, delivery_id, removed_at_unix_ms) "
         "SELECT i, 't' || i, 0 FROM n");

  EXPECT_EQ(Apply(f, {{Find(Candidates(f), "v"), "hide"}}).size(), 1u);
  // Four pending now; the probed-empty one and then the oldest of the kind
  // ranked second go.
  EXPECT_FALSE(f.Has("grok", "empty"));
  EXPECT_FALSE(f.Has("claude", "p1"));
  EXPECT_TRUE(f.Has("claude", "p2"));
  EXPECT_TRUE(f.Has("claude", "v"));
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_detail_delivery_tombstones"), 10000);
  EXPECT_EQ(f.Int("SELECT min(tombstone_seq) FROM live_detail_delivery_tombstones"), 2);
  detail::contentPendingCapacity = 500;
}

TEST(LiveContentGate, AFileWithoutThePendingTableHasNothingPending) {
  std::string path;
  corvanta::testing::TempDir keep;
  {
    LiveFixture f;
    f.Insert({.kind = "claude", .id = "a", .pending = true});
    f.Exec("DROP TABLE live_content_pending");
    path = keep.Join("copy.db");
    f.Exec("VACUUM INTO ?", path);
  }
  auto ro = OpenReadOnly(base::Background(), path);
  ASSERT_TRUE(ro.ok()) << ro.error().Message();
  auto all = (*ro)->ContentCandidates(base::Background(), "claude");
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_FALSE((*all)[0].Pending);
  auto pending = (*ro)->PendingContentCandidates(base::Background(), "claude");
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(pending->empty());
  ASSERT_FALSE((*ro)->Close());
}

}  // namespace
}  // namespace dravik2::livestore
