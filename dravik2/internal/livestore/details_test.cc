#include <gtest/gtest.h>

#include <string>

#include "dravik2/api/v1/codec.h"
#include "dravik2/api/v1/pending.h"
#include "dravik2/internal/livestore/livetest.h"
#include "dravik2/internal/livestore/store.h"
#include "dravik2/internal/providerregistry/registry.h"

namespace dravik2::livestore {
namespace {

using testing::At;
using testing::kNowMS;
using testing::LiveFixture;

domain::DetailUpdate Update(const std::string& kind, const std::string& id, int64_t t) {
  domain::DetailUpdate u;
  u.AgentKind = kind;
  u.AgentSessionID = id;
  u.ObservedAt = At(t);
  return u;
}

class LiveDetails : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* kind : {"claude", "codex", "dsh"}) f.Insert({.kind = kind, .id = "s"});
  }
  base::Error Apply(const domain::DetailUpdate& u) { return f.store->ApplyDetailUpdate(f.ctx, u); }
  int64_t Version(const std::string& kind = "claude") {
    return f.Int("SELECT detail_version FROM live_session_details WHERE agent_kind = ? AND agent_session_id = 's'",
                 kind);
  }
  std::string Turn() { return f.Text("SELECT current_turn_id FROM live_session_details WHERE agent_kind = 'claude'"); }

  LiveFixture f;
};

TEST_F(LiveDetails, DeliveriesApplyAtMostOnce) {
  domain::DetailUpdate u = Update("claude", "s", 100);
  u.DeliveryID = "d1";
  u.TurnID = "a";
  u.ToolEvent = "begin";
  u.ToolName = "Bash";
  ASSERT_FALSE(Apply(u));
  ASSERT_FALSE(Apply(u));
  EXPECT_EQ(Version(), 2);
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_tools"), 1);
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_detail_deliveries"), 1);

  // Without a delivery id every post applies: the turn again, a second
  // anonymous call.
  u.DeliveryID.clear();
  ASSERT_FALSE(Apply(u));
  ASSERT_FALSE(Apply(u));
  EXPECT_EQ(Version(), 4);
  std::string first =
      f.Text("SELECT call_id FROM live_tools WHERE call_id || '_1' IN (SELECT call_id FROM live_tools)");
  EXPECT_EQ(first.size(), 5u + 24u);
  EXPECT_EQ(first.substr(0, 5), "anon_");
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_tools WHERE call_id = ?", first + "_1"), 1);

  // An unknown session: not found, no receipt; once it exists the same
  // delivery applies.
  domain::DetailUpdate late = Update("claude", "later", 100);
  late.DeliveryID = "d2";
  late.TurnID = "a";
  EXPECT_TRUE(base::Is(Apply(late), ErrSessionNotFound));
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_detail_deliveries WHERE delivery_id = 'd2'"), 0);
  f.Insert({.kind = "claude", .id = "later"});
  ASSERT_FALSE(Apply(late));
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_detail_deliveries WHERE delivery_id = 'd2'"), 1);

  // 10,000 newer receipts push the first out; a repeat of it applies again.
  f.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)\n"
         "INSERT INTO live_detail_deliveries(delivery_id, agent_kind, agent_session_id, applied_at_unix_ms) "
         "SELECT 'x' || i, 'claude', 's', 0 FROM n");
  domain::DetailUpdate last = Update("claude", "s", 50);
  last.DeliveryID = "last";
  ASSERT_FALSE(Apply(last));
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_detail_deliveries WHERE delivery_id = 'd1'"), 0);
  int64_t before = Version();
  u.DeliveryID = "d1";
  u.ToolEvent.clear();
  u.ObservedAt = At(200);
  ASSERT_FALSE(Apply(u));
  EXPECT_EQ(Version(), before + 1);
}

std::string PendingJSON(const std::string& call) {
  api::v1::PendingInteractionOption yes, no;
  yes.OptionRef = "q:0:o:0";
  yes.Ordinal = 0;
  yes.Label = yes.ProviderValue = "Yes";
  no.OptionRef = "q:0:o:1";
  no.Ordinal = 1;
  no.Label = no.ProviderValue = "No";
  api::v1::PendingInteractionQuestion q;
  q.QuestionRef = "q:0";
  q.Ordinal = 0;
  q.Prompt = "Go on?";
  q.AnswerMode = "single";
  q.ProviderQuestionID = "pq1";
  q.Options = std::vector{yes, no};
  api::v1::PendingInteraction p;
  p.InteractionID = "i1";
  p.NativeCallID = call;
  p.Provider = "codex";
  p.Kind = "question";
  p.Status = "pending";
  p.SourceRevision = "rev-1";
  p.Questions = std::vector{q};
  auto json = api::v1::detail::Marshal(p);
  EXPECT_TRUE(json.ok());
  return json.ok() ? *json : "";
}

TEST_F(LiveDetails, InvalidUpdatesAreRefusedBeforeAnyWrite) {
  providerregistry::InstallInteractionDeclarations();
  auto with = [](auto change) {
    domain::DetailUpdate u = Update("claude", "s", 100);
    change(u);
    return u;
  };
  const std::string valid = PendingJSON("c1");
  const std::pair<domain::DetailUpdate, const char*> cases[] = {
      {with([](auto& u) { u.DeliveryID = std::string(129, 'd'); }), "invalid detail update"},
      {with([](auto& u) { u.Title = std::string(1025, 't'); }), "invalid detail update"},
      {with([](auto& u) { u.Title = std::string("a\0b", 3); }), "invalid detail update"},
      {with([](auto& u) { u.TitleSource = "fallback"; }), "invalid detail update"},
      {with([](auto& u) { u.Title = "t", u.TitleSource = "user"; }), "invalid detail update"},
      {with([](auto& u) { u.AgentKind = "dsh", u.CatalogVisible = true; }), "invalid detail update"},
      {with([&](auto& u) { u.PendingInteractionJSON = valid, u.ToolCallID = "c1"; }), "invalid detail update"},
      {with([](auto& u) { u.ClearParentSessionID = true, u.ParentSessionID = "p"; }), "invalid detail update"},
      {with([](auto& u) { u.ObservedAt = base::Time(); }), "invalid detail update"},
      {with([&](auto& u) {
         u.AgentKind = "codex";
         u.ToolCallID = "c1";
         u.PendingInteractionJSON = valid;
         u.PendingInteractionJSON.replace(u.PendingInteractionJSON.find("\":") + 2, 0, " ");
       }),
       "non-canonical pending interaction update"},
      {with([&](auto& u) { u.AgentKind = "codex", u.ToolCallID = "c2", u.PendingInteractionJSON = valid; }),
       "invalid pending interaction update"},
  };
  for (const auto& [u, message] : cases) {
    base::Error err = Apply(u);
    ASSERT_TRUE(err) << message;
    EXPECT_EQ(err.Message(), message);
  }
  EXPECT_EQ(f.Int("SELECT count(*) FROM live_session_details"), 0);

  domain::DetailUpdate ok = with([](auto& u) { u.Title = std::string(1024, 't'); });
  EXPECT_FALSE(Apply(ok));
  domain::DetailUpdate pending = with([&](auto& u) {
    u.AgentKind = "codex";
    u.ToolCallID = "c1";
    u.PendingInteractionJSON = valid;
  });
  base::Error pending_err = Apply(pending);
  ASSERT_FALSE(pending_err) << pending_err.Message() << " " << valid;
  EXPECT_EQ(f.Text("SELECT pending_call_id FROM live_session_details WHERE agent_kind = 'codex'"), "c1");
  api::v1::SetInteractionDeclarationLookup(nullptr);
}

TEST_F(LiveDetails, TitlesTurnsAndWithdrawals) {
  domain::DetailUpdate title = Update("claude", "s", 100);
  title.Title = "title";
  title.TitleSource = "agent";
  ASSERT_FALSE(Apply(title));
  EXPECT_EQ(f.Int("SELECT identity_revision FROM live_sessions WHERE agent_kind = 'claude'"), 2);
  EXPECT_EQ(f.Seq(), 1);
  EXPECT_EQ(Version(), 1);  // a title is no detail
  ASSERT_FALSE(Apply(title));
  EXPECT_EQ(f.Int("SELECT identity_revision FROM live_sessions WHERE agent_kind = 'claude'"), 2);
  EXPECT_EQ(f.Seq(), 1);
  f.Exec("INSERT INTO live_content_pending VALUES ('claude', 's')");
  title.Title = "other";
  ASSERT_FALSE(Apply(title));
  EXPECT_EQ(f.Int("SELECT identity_revision FROM live_sessions WHERE agent_kind = 'claude'"), 3);
  EXPECT_EQ(f.Seq(), 1);  // held by the content gate: not in the catalog

  auto turn = [&](int64_t t, const std::string& id, bool clear) {
    domain::DetailUpdate u = Update("claude", "s", t);
    u.TurnID = id;
    u.ClearCurrentTurn = clear;
    EXPECT_FALSE(Apply(u));
  };
  turn(200, "a", false);
  turn(100, "b", false);
  EXPECT_EQ(Turn(), "a");
  turn(300, "x", true);
  EXPECT_EQ(Turn(), "a");
  turn(300, "", true);
  EXPECT_EQ(Turn(), "");

  // The withdrawals are older than the turn changes, so their own turn id
  // does not become the current turn.
  turn(400, "b", false);
  f.Exec("UPDATE live_session_details SET pending_interaction_json = '{}', pending_call_id = 'c', "
         "pending_interaction_at_unix_ms = 300");
  domain::DetailUpdate withdraw = Update("claude", "s", 350);
  withdraw.ClearPendingInteraction = true;
  withdraw.TurnID = "a";
  int64_t before = Version();
  ASSERT_FALSE(Apply(withdraw));
  EXPECT_EQ(Version(), before);
  EXPECT_EQ(f.Text("SELECT pending_call_id FROM live_session_details WHERE agent_kind = 'claude'"), "c");
  turn(450, "", true);
  ASSERT_FALSE(Apply(withdraw));
  EXPECT_EQ(f.Text("SELECT pending_call_id FROM live_session_details WHERE agent_kind = 'claude'"), "");
}

TEST_F(LiveDetails, MetadataKeepsTheNewestValueOfEachKey) {
  auto meta = [&](int64_t t, const std::string& model, int64_t model_at, bool clear_version = false) {
    domain::DetailUpdate u = Update("claude", "s", t);
    if (!model.empty()) {
      u.Metadata.Model = {model, "provider_hook", "fresh", "supported", "plain", At(model_at)};
      u.Metadata.ProviderVersion = {"1.0", "provider_hook", "fresh", "supported", "plain", At(model_at)};
    }
    u.ClearProviderVersion = clear_version;
    EXPECT_FALSE(Apply(u));
    return f.Text("SELECT metadata_json FROM live_session_details WHERE agent_kind = 'claude'");
  };
  std::string first = meta(100, "m1", 100);
  EXPECT_EQ(first.substr(0, 28), R"({"model":{"value":"m1","prov)");
  EXPECT_NE(first.find(R"("observed_at":"1970-01-01T00:00:00.1Z")"), std::string::npos) << first;
  EXPECT_EQ(meta(200, "m0", 50), first);  // older value
  int64_t before = Version();
  EXPECT_EQ(meta(300, "", 0), first);  // nothing to write
  EXPECT_EQ(Version(), before);
  EXPECT_NE(meta(300, "m2", 100).find("\"m2\""), std::string::npos);  // same instant replaces
  std::string kept = meta(50, "", 0, true);  // an older clear leaves the version
  EXPECT_NE(kept.find("\"1.0\""), std::string::npos);
  std::string cleared = meta(150, "", 0, true);
  EXPECT_EQ(cleared.find("\"1.0\""), std::string::npos);
}

TEST_F(LiveDetails, HierarchyClaimsAndConfirmations) {
  auto claim = [&](const std::string& kind, const std::string& parent, int64_t t) {
    domain::DetailUpdate u = Update(kind, "s", t);
    u.ParentSessionID = parent;
    return u;
  };
  auto parent = [&](const std::string& kind = "claude") {
    return f.Text("SELECT parent_session_id || '/' || catalog_visible FROM live_session_details WHERE agent_kind = ?",
                  kind);
  };
  ASSERT_FALSE(Apply(claim("claude", "p", 100)));
  EXPECT_EQ(parent(), "p/1");
  EXPECT_EQ(f.Seq(), 1);
  int64_t v = Version();
  ASSERT_FALSE(Apply(claim("claude", "q", 100)));  // unconfirmed conflict: reset, hidden
  EXPECT_EQ(parent(), "/0");
  EXPECT_EQ(Version(), v + 1);

  // A later identical claim confirms the stored row: the conflict then loses.
  f.Exec("UPDATE live_session_details SET parent_session_id = 'p', catalog_visible = 1");
  ASSERT_FALSE(Apply(claim("claude", "p", 150)));
  ASSERT_FALSE(Apply(claim("claude", "q", 100)));
  EXPECT_EQ(parent(), "p/1");
  ASSERT_FALSE(Apply(claim("claude", "q", 90)));  // older: ignored
  EXPECT_EQ(parent(), "p/1");

  // A parent change of a kind whose catalog shows children counts no
  // catalog change.
  int64_t seq = f.Seq();
  ASSERT_FALSE(Apply(claim("dsh", "p", 100)));
  EXPECT_EQ(parent("dsh"), "p/1");
  EXPECT_EQ(Version("dsh"), 2);
  EXPECT_EQ(f.Seq(), seq);
}

TEST_F(LiveDetails, StagedConfirmationsProtectWithinTheTransactionAndDieWithIt) {
  auto claim = [&](const std::string& parent, int64_t t) {
    domain::DetailUpdate u = Update("codex", "s", t);
    u.ParentSessionID = parent;
    return u;
  };
  ASSERT_FALSE(Apply(claim("p", 100)));
  {
    auto tx = f.store->db->Begin(f.ctx);
    ASSERT_TRUE(tx.ok());
    detail::hierarchyConfirmationBatch batch;
    ASSERT_FALSE(f.store->applyDetailUpdateTx(f.ctx, **tx, batch, nullptr, claim("p", 150)));
    ASSERT_FALSE(f.store->applyDetailUpdateTx(f.ctx, **tx, batch, nullptr, claim("q", 100)));
    ASSERT_EQ(batch.staged.size(), 1u);
    // The commit fails (a deferred foreign key left broken): nothing is
    // published.
    ASSERT_TRUE((*tx)->Exec(f.ctx, "PRAGMA defer_foreign_keys = 1").ok());
    ASSERT_TRUE((*tx)->Exec(f.ctx, "INSERT INTO live_tools VALUES ('codex', 'none', 'c', '', 0, 0, 0, 'exact')").ok());
    EXPECT_TRUE(f.store->commitDetailTx(f.ctx, **tx, batch));
    (void)(*tx)->Rollback();
  }
  EXPECT_TRUE(f.store->hierarchyConfirmations.entries.empty());
  EXPECT_EQ(f.Text("SELECT parent_session_id FROM live_session_details WHERE agent_kind = 'codex'"), "p");
  ASSERT_FALSE(Apply(claim("q", 100)));
  EXPECT_EQ(f.Text("SELECT parent_session_id FROM live_session_details WHERE agent_kind = 'codex'"), "");
}

}  // namespace
}  // namespace dravik2::livestore

namespace dravik2::livestore {
namespace {

TEST(LiveDetailsConcurrency, ConfirmationsPublishAndPruneAcrossThreads) {
  testing::LiveFixture f;
  f.InsertMany("codex", "s", 40, 1000);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&f, w] {
      for (int i = 0; i < 10; ++i) {
        domain::DetailUpdate u;
        u.AgentKind = "codex";
        u.AgentSessionID = "s" + std::to_string(1 + w * 10 + i);
        u.ParentSessionID = "p";
        for (int64_t t : {100, 200}) {  // the second claim confirms the first
          u.ObservedAt = testing::At(t);
          EXPECT_FALSE(f.store->ApplyDetailUpdate(f.ctx, u));
        }
        (void)f.store->hierarchyConfirmations.confirmedAfter("codex", u.AgentSessionID, {"p", 1, 100});
      }
    });
  }
  std::thread pruner([&f] {
    for (int i = 0; i < 20; ++i) f.store->pruneHierarchyConfirmations(f.ctx);
  });
  for (std::thread& t : writers) t.join();
  pruner.join();
  for (int s = 1; s <= 40; ++s) {
    EXPECT_TRUE(f.store->hierarchyConfirmations.confirmedAfter("codex", "s" + std::to_string(s), {"p", 1, 100})) << s;
  }
}

}  // namespace
}  // namespace dravik2::livestore
