#include <gtest/gtest.h>

#include <string>

#include "dravik2/internal/identity/identity.h"
#include "dravik2/internal/livestore/livetest.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore {
namespace {

using testing::At;
using testing::kNowMS;
using testing::LiveFixture;

void Parent(LiveFixture& f, const std::string& id, const std::string& parent) {
  f.Exec("INSERT INTO live_session_details(agent_kind, agent_session_id, parent_session_id) VALUES ('claude', ?, ?) "
         "ON CONFLICT(agent_kind, agent_session_id) DO UPDATE SET parent_session_id = excluded.parent_session_id",
         id, parent);
}

domain::SessionRelation Relation(LiveFixture& f, const std::string& id) {
  auto d = f.store->GetSessionDetail(f.ctx, f.Global("claude", id));
  EXPECT_TRUE(d.ok()) << d.error().Message();
  return d.ok() ? d->Relation : domain::SessionRelation{};
}

TEST(LiveDetailReads, ASessionWithoutDetailsReadsTheDefaults) {
  LiveFixture f;
  f.Insert({.kind = "claude", .id = "s"});
  auto d = f.store->GetSessionDetail(f.ctx, f.Global("claude", "s"));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->GlobalSessionID, f.Global("claude", "s"));
  EXPECT_EQ(d->DetailVersion, 1u);
  EXPECT_TRUE(d->Runtimes.empty());
  EXPECT_TRUE(d->ActiveTools.empty());
  EXPECT_FALSE(d->CurrentTurn.has_value());
  EXPECT_EQ(d->Relation.Kind, "none");
  EXPECT_EQ(d->Relation.Status, "none");
  EXPECT_EQ(d->Metadata.Branch.Provenance, "unknown");
  EXPECT_EQ(d->Metadata.Model.ObservedAt.FormatRFC3339(), "1970-01-01T00:00:00Z");
  EXPECT_TRUE(d->HierarchyObservedAt.IsZero());
  EXPECT_TRUE(d->PendingInteractionObservedAt.IsZero());
  auto versions = f.store->LiveVersions(f.ctx, f.Global("claude", "s"));
  ASSERT_TRUE(versions.ok());
  EXPECT_EQ(*versions, (std::pair<uint64_t, uint64_t>{1, 1}));

  for (const std::string& unknown : {f.Global("claude", "nope")}) {
    EXPECT_TRUE(base::Is(f.store->GetSessionDetail(f.ctx, unknown).error(), ErrSessionNotFound));
    EXPECT_TRUE(base::Is(f.store->GetSessionDetailSnapshot(f.ctx, unknown).error(), ErrSessionNotFound));
    EXPECT_TRUE(base::Is(f.store->LiveVersions(f.ctx, unknown).error(), ErrSessionNotFound));
    EXPECT_TRUE(f.store->EndedToolCalls(f.ctx, unknown, {"c"})->empty());
  }
}

TEST(LiveDetailReads, RelationsWalkUpTheParents) {
  LiveFixture f;
  for (const char* id : {"self", "orphan", "child", "p", "q", "loop"}) f.Insert({.kind = "claude", .id = id});
  Parent(f, "self", "self");
  Parent(f, "orphan", "missing");
  Parent(f, "child", "p");
  Parent(f, "p", "gone");  // an ancestor missing further up
  auto rel = Relation(f, "self");
  EXPECT_EQ(rel.Kind + "/" + rel.Status, "parent/self");
  EXPECT_EQ(Relation(f, "orphan").Status, "unresolved");
  rel = Relation(f, "child");
  EXPECT_EQ(rel.Status, "resolved");
  EXPECT_EQ(rel.ParentSessionRef, *identity::EncodeSessionRef(f.Global("claude", "p")));

  Parent(f, "p", "q");
  Parent(f, "q", "child");
  EXPECT_EQ(Relation(f, "child").Status, "cycle");
  Parent(f, "q", "p");
  EXPECT_EQ(Relation(f, "child").Status, "cycle");

  // A chain longer than the walk's bound.
  f.InsertMany("claude", "n", 300, 0);
  f.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 299)\n"
         "INSERT INTO live_session_details(agent_kind, agent_session_id, parent_session_id) "
         "SELECT 'claude', 'n' || i, 'n' || (i + 1) FROM n");
  EXPECT_EQ(Relation(f, "n1").Status, "unresolved");
  EXPECT_EQ(Relation(f, "n100").Status, "resolved");
}

TEST(LiveDetailReads, RuntimesToolsMetadataAndEndedCalls) {
  LiveFixture f;
  f.Insert({.kind = "claude", .id = "s"});
  f.Exec("INSERT INTO live_runtimes(agent_kind, agent_session_id, runtime_id, activity, observed_at_unix_ms, "
         "native_identity, runtime_generation) VALUES ('claude', 's', 'r1', 'working', 0, 'id_1', 'started:1'), "
         "('claude', 's', 'r0', 'idle', 0, 'legacy', 'started:1')");
  f.Exec("INSERT INTO live_tools VALUES ('claude', 's', 'b', 'Bash', 1, 1, 1, 'exact'), "
         "('claude', 's', 'a', 'Read', 1, 2, 0, 'exact'), ('claude', 's', 'anon_x', 'Read', 1, 2, 0, 'anonymous')");
  domain::DetailUpdate u;
  u.AgentKind = "claude";
  u.AgentSessionID = "s";
  u.ObservedAt = At(kNowMS);
  u.Metadata.Model = {"m", "provider_hook", "fresh", "supported", "plain", At(kNowMS - 900000)};
  u.Metadata.Branch = {"main", "provider_hook", "fresh", "supported", "plain", At(kNowMS - 900001)};
  u.TurnID = "t1";
  ASSERT_FALSE(f.store->ApplyDetailUpdate(f.ctx, u));

  auto snap = f.store->GetSessionDetailSnapshot(f.ctx, f.Global("claude", "s"));
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  const domain::SessionDetail& d = snap->second;
  EXPECT_EQ(snap->first.Identity.AgentSessionID, "s");
  ASSERT_EQ(d.Runtimes.size(), 1u);  // the legacy runtime is left out
  EXPECT_EQ(d.Runtimes[0].Identity.RuntimeID, "r1");
  EXPECT_EQ(d.Runtimes[0].Identity.Provider, "claude");
  ASSERT_EQ(d.ActiveTools.size(), 1u);
  EXPECT_EQ(d.ActiveTools[0].CallID, "b");
  ASSERT_TRUE(d.CurrentTurn.has_value());
  EXPECT_EQ(d.CurrentTurn->TurnID, "t1");
  EXPECT_EQ(d.Metadata.Model.Freshness, "fresh");
  EXPECT_EQ(d.Metadata.Branch.Freshness, "stale");
  EXPECT_EQ(d.Metadata.Worktree.Provenance, "unknown");
  EXPECT_EQ(d.DetailVersion, 2u);

  const std::string g = f.Global("claude", "s");
  EXPECT_EQ(*f.store->EndedToolCalls(f.ctx, g, {"a", "b", "anon_x", "never"}), (std::set<std::string>{"a"}));
  EXPECT_EQ(f.store->EndedToolCalls(f.ctx, g, std::vector<std::string>(33, "a")).error().Message(),
            "too many tool calls");
  // An empty list is answered without the database: even a finished
  // context does not matter.
  auto [done, cancel] = base::WithCancel(f.ctx);
  cancel();
  auto none = f.store->EndedToolCalls(done, g, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace dravik2::livestore
