#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravik2/internal/livestore/livetest.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore {
namespace {

using testing::kNowMS;
using testing::LiveFixture;
using testing::Obs;
using testing::ObsSpec;

void PostApplied(LiveFixture& f, const ObsSpec& spec) {
  ASSERT_FALSE(f.store->applyObservation(f.ctx, "direct_boundary", kDefaultEvidenceValidity, false, Obs(spec)));
}

std::vector<std::string> Ids(const domain::SessionPage& page) {
  std::vector<std::string> ids;
  for (const domain::SessionSummary& s : page.Sessions) ids.push_back(s.Identity.AgentSessionID);
  return ids;
}

domain::SessionPage List(LiveFixture& f, const std::string& kind, int limit, const std::string& cursor = "") {
  auto page = f.store->ListSessions(f.ctx, {.AgentKind = kind}, {.Limit = limit, .Cursor = cursor});
  EXPECT_TRUE(page.ok()) << page.error().Message();
  return page.ok() ? *page : domain::SessionPage{};
}

TEST(LiveReads, ListRefusesBadRequestsAndForeignCursors) {
  LiveFixture f;
  for (auto [kind, limit] : {std::pair<const char*, int>{"", 0}, {"", 501}, {"Claude", 10}}) {
    auto r = f.store->ListSessions(f.ctx, {.AgentKind = kind}, {.Limit = limit, .Cursor = ""});
    ASSERT_FALSE(r.ok()) << kind << limit;
    EXPECT_EQ(r.error().Message(), "invalid session list request");
  }
  EXPECT_TRUE(f.store->ListSessions(f.ctx, {}, {.Limit = 500, .Cursor = ""}).ok());
  std::string codex = *EncodeCatalogCursor("codex", 5, "codex:o:s");
  std::string all = *EncodeCatalogCursor("", 5, "codex:o:s");
  EXPECT_TRUE(base::Is(f.store->ListSessions(f.ctx, {}, {.Limit = 5, .Cursor = codex}).error(),
                       ErrInvalidCatalogCursor));
  EXPECT_TRUE(base::Is(f.store->ListSessions(f.ctx, {.AgentKind = "codex"}, {.Limit = 5, .Cursor = all}).error(),
                       ErrInvalidCatalogCursor));
  EXPECT_TRUE(base::Is(f.store->ListSessions(f.ctx, {}, {.Limit = 5, .Cursor = "nonsense"}).error(),
                       ErrInvalidCatalogCursor));
}

TEST(LiveReads, PagesAreKeysetPagesWithoutGapsOrRepeats) {
  LiveFixture f;
  // a is newest; b1 and b2 share an activity instant; c is oldest.
  PostApplied(f, {.id = "c", .event = "idle", .at = kNowMS - 4000});
  PostApplied(f, {.id = "b2", .event = "idle", .at = kNowMS - 2000});
  PostApplied(f, {.id = "b1", .event = "idle", .at = kNowMS - 2000});
  PostApplied(f, {.id = "a", .event = "working", .at = kNowMS - 1000});
  PostApplied(f, {.kind = "codex", .id = "hidden", .event = "idle"});  // root-classified: hidden until classified

  domain::SessionPage whole = List(f, "", 4);
  EXPECT_EQ(Ids(whole), (std::vector<std::string>{"a", "b1", "b2", "c"}));
  EXPECT_EQ(whole.NextCursor, "");
  EXPECT_EQ(whole.CatalogChangeSequence, *f.store->CatalogChangeSequence(f.ctx));
  EXPECT_EQ(whole.Sessions[0].MessageProjectionVersion, "none");
  EXPECT_EQ(whole.Sessions[0].StateFreshness, "fresh");
  EXPECT_EQ(whole.Sessions[0].Identity.GlobalSessionID, f.Global("claude", "a"));

  domain::SessionPage first = List(f, "", 2);
  EXPECT_EQ(Ids(first), (std::vector<std::string>{"a", "b1"}));
  auto cursor = DecodeCatalogCursor(first.NextCursor);
  ASSERT_TRUE(cursor.ok());
  EXPECT_EQ(cursor->LastGlobalSessionID, f.Global("claude", "b1"));
  EXPECT_EQ(cursor->LastActivityUnixMS, kNowMS - 2000);
  domain::SessionPage second = List(f, "", 2, first.NextCursor);
  EXPECT_EQ(Ids(second), (std::vector<std::string>{"b2", "c"}));
  EXPECT_EQ(second.NextCursor, "");

  EXPECT_EQ(Ids(List(f, "claude", 3, *EncodeCatalogCursor("claude", kNowMS - 2000, f.Global("claude", "b2")))),
            (std::vector<std::string>{"c"}));
  EXPECT_TRUE(List(f, "codex", 10).Sessions.empty());
}

TEST(LiveReads, CorruptRowsAndUnknownSessions) {
  LiveFixture f;
  PostApplied(f, {.id = "s1", .event = "idle"});
  auto found = f.store->GetSession(f.ctx, f.Global("claude", "s1"));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->Identity.AgentSessionID, "s1");
  EXPECT_TRUE(base::Is(f.store->GetSession(f.ctx, f.Global("claude", "nope")).error(), ErrSessionNotFound));
  EXPECT_TRUE(base::Is(f.store->GetSessionState(f.ctx, f.Global("claude", "nope")).error(), ErrSessionNotFound));
  EXPECT_FALSE(f.store->GetSession(f.ctx, "not a global id").ok());

  f.Exec("UPDATE live_sessions SET global_session_id = ? WHERE agent_session_id = 's1'", f.Global("codex", "s1"));
  auto page = f.store->ListSessions(f.ctx, {}, {.Limit = 10, .Cursor = ""});
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().Message(), "corrupt live session row");
}

TEST(LiveReads, TopLevelVisibility) {
  LiveFixture f;
  f.Insert({.kind = "claude", .id = "root"});
  f.Insert({.kind = "claude", .id = "child", .parent = "root"});
  f.Insert({.kind = "dsh", .id = "child", .parent = "root"});
  f.Insert({.kind = "grok", .id = "bare"});
  f.Insert({.kind = "grok", .id = "seen", .details = true});
  f.Exec("UPDATE live_session_details SET hierarchy_at_unix_ms = 5 WHERE agent_kind = 'grok'");
  f.Insert({.kind = "claude", .id = "pending", .pending = true});

  std::vector<std::string> ids = {f.Global("claude", "root"), f.Global("claude", "child"), f.Global("dsh", "child"),
                                  f.Global("grok", "bare"),   f.Global("grok", "seen"),    f.Global("claude", "pending"),
                                  f.Global("claude", "gone"), f.Global("claude", "root")};
  auto batch = f.store->CatalogVisibleTopLevelBatch(f.ctx, ids);
  ASSERT_TRUE(batch.ok()) << batch.error().Message();
  EXPECT_EQ(batch->size(), 7u);
  const std::map<std::string, bool> want = {
      {f.Global("claude", "root"), true},    {f.Global("claude", "child"), false}, {f.Global("dsh", "child"), false},
      {f.Global("grok", "bare"), false},     {f.Global("grok", "seen"), true},     {f.Global("claude", "pending"), true},
      {f.Global("claude", "gone"), false}};
  EXPECT_EQ(*batch, want);
  EXPECT_TRUE(*f.store->IsCatalogVisibleTopLevel(f.ctx, f.Global("claude", "root")));
  EXPECT_FALSE(*f.store->IsCatalogVisibleTopLevel(f.ctx, f.Global("claude", "gone")));

  // The catalog lists the dsh child but neither the claude child nor the
  // pending session.
  std::vector<std::string> listed;
  for (const auto& s : List(f, "", 10).Sessions) listed.push_back(s.Identity.AgentKind + "/" + s.Identity.AgentSessionID);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"claude/root", "dsh/child", "grok/bare", "grok/seen"}));

  EXPECT_EQ(f.store->CatalogVisibleTopLevelBatch(f.ctx, std::vector<std::string>(5001, ids[0])).error().Message(),
            "invalid live session identities");
  EXPECT_EQ(f.store->CatalogVisibleTopLevelBatch(f.ctx, {}).error().Message(), "invalid live session identities");
  EXPECT_EQ(f.store->CatalogVisibleTopLevelBatch(f.ctx, {ids[0], "bad"}).error().Message(),
            "invalid live session identity");
  EXPECT_EQ(f.store->IsCatalogVisibleTopLevel(f.ctx, "bad").error().Message(), "invalid live session identity");
}

TEST(LiveReads, SessionStateMergesTheRowAndItsRuntimes) {
  LiveFixture f;
  f.Insert({.kind = "claude", .id = "plain"});
  auto plain = f.store->GetSessionState(f.ctx, f.Global("claude", "plain"));
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_TRUE(plain->WaitReasons.empty());
  EXPECT_TRUE(plain->Idle);
  EXPECT_TRUE(plain->Unattributed);
  EXPECT_EQ(plain->RuntimeCoverage, "unknown");
  EXPECT_EQ(plain->TerminalStatus, "");

  f.Insert({.kind = "claude", .id = "multi", .needs_user = true});
  f.Exec("UPDATE live_sessions SET wait_reason = 'permission', idle = 0 WHERE agent_session_id = 'multi'");
  for (auto [rt, activity, wait, cls] :
       {std::tuple<const char*, const char*, const char*, const char*>{"r3", "waiting", "question", "direct_current"},
        {"r1", "waiting", "permission", "direct_current"},
        {"r2", "working", "", "direct_boundary"},
        {"r0", "idle", "", "direct_current"}}) {
    f.Exec("INSERT INTO live_runtimes(agent_kind, agent_session_id, runtime_id, activity, wait_reason, "
           "observed_at_unix_ms, evidence_class) VALUES ('claude', 'multi', ?, ?, ?, 0, ?)",
           rt, activity, wait, cls);
  }
  auto multi = f.store->GetSessionState(f.ctx, f.Global("claude", "multi"));
  ASSERT_TRUE(multi.ok()) << multi.error().Message();
  EXPECT_EQ(multi->WaitReasons, (std::vector<std::string>{"permission", "question"}));
  EXPECT_EQ(multi->WaitingRuntimeIDs, (std::vector<std::string>{"r1", "r3"}));
  EXPECT_EQ(multi->WorkingRuntimeIDs, (std::vector<std::string>{"r2"}));
  EXPECT_EQ(multi->IdleRuntimeIDs, (std::vector<std::string>{"r0"}));
  EXPECT_TRUE(multi->Working && multi->NeedsUser);
  EXPECT_FALSE(multi->Idle);
  EXPECT_EQ(multi->RuntimeCoverage, "partial");

  // Only runtimes: the runtime class decides, "direct_boundary" winning.
  f.Exec("UPDATE live_sessions SET working = 0, needs_user = 0, idle = 0, wait_reason = '' WHERE agent_session_id = "
         "'multi'");
  multi = f.store->GetSessionState(f.ctx, f.Global("claude", "multi"));
  ASSERT_TRUE(multi.ok());
  EXPECT_FALSE(multi->Unattributed);
  EXPECT_EQ(multi->EvidenceClass, "direct_boundary");
  EXPECT_EQ(multi->Freshness, "fresh");

  f.Exec("UPDATE live_sessions SET ended_at_unix_ms = 5 WHERE agent_session_id = 'plain'");
  EXPECT_EQ(f.store->GetSessionState(f.ctx, f.Global("claude", "plain"))->TerminalStatus, "completed");
  f.Exec("INSERT INTO live_turn_failures VALUES ('claude', 'plain', 6)");
  EXPECT_EQ(f.store->GetSessionState(f.ctx, f.Global("claude", "plain"))->TerminalStatus, "failed");
}

}  // namespace
}  // namespace dravik2::livestore
