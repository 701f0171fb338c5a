#include <string>
#include <vector>

#include "dravik2/internal/identity/identity.h"
#include "dravik2/internal/storage/sqlite/store.h"
#include "dravik2/internal/storage/sqlite/store_testing.h"

namespace dravik2::storage::sqlite {
namespace {

using namespace storetest;
using projector::Fact;

std::string Global(const std::string& session) { return "claude:origin-1:" + session; }

// A session seen at `at` with `title`.
Fact Titled(std::string session, base::Time at, std::string title) {
  Fact f = Seen(std::move(session), at);
  f.Title = std::move(title);
  return f;
}

using QueriesTest = ProjectionTest;

TEST_F(StoreTest, CatalogueOfAStoreNeverProjected) {
  auto page = store_->ListSessions(Ctx(), {}, {10, ""});
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->CatalogChangeSequence, 0u);
  EXPECT_TRUE(page->Sessions.empty());
  EXPECT_TRUE(page->NextCursor.empty());
}

TEST_F(QueriesTest, ListSessionsRequests) {
  ASSERT_FALSE(Apply({Seen("a", kT0)}));
  for (auto [limit, kind] : {std::pair{0, ""}, {501, ""}, {10, "gemini"}}) {
    auto page = store_->ListSessions(Ctx(), {kind}, {limit, ""});
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().Message(), "invalid session list request");
  }
  EXPECT_EQ(store_->ListSessions(Ctx(), {""}, {500, ""})->Sessions.size(), 1u);
  EXPECT_EQ(store_->ListSessions(Ctx(), {"claude"}, {10, ""})->Sessions.size(), 1u);
  EXPECT_TRUE(store_->ListSessions(Ctx(), {"codex"}, {10, ""})->Sessions.empty());
}

TEST_F(QueriesTest, CataloguePagesStayAtTheirSnapshot) {
  ASSERT_FALSE(Apply({Titled("a", kT0.Add(3 * base::Second), "A"), Titled("b", kT0.Add(2 * base::Second), "B"),
                      Titled("c", kT0.Add(base::Second), "C")}));
  auto all = store_->ListSessions(Ctx(), {}, {3, ""});
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(all->Sessions.size(), 3u);
  EXPECT_TRUE(all->NextCursor.empty());

  auto first = store_->ListSessions(Ctx(), {}, {2, ""});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_EQ(first->Sessions.size(), 2u);
  EXPECT_EQ(first->Sessions[0].Identity.GlobalSessionID, Global("a"));
  EXPECT_FALSE(first->NextCursor.empty());
  const uint64_t snapshot = first->CatalogChangeSequence;

  // New versions after the first page: the listing still reads the old ones.
  ASSERT_FALSE(Apply({Titled("c", kT0.Add(base::Second), "C renamed"), Seen("d", kT0)}));
  auto second = store_->ListSessions(Ctx(), {}, {2, first->NextCursor});
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->CatalogChangeSequence, snapshot);
  ASSERT_EQ(second->Sessions.size(), 1u);
  EXPECT_EQ(second->Sessions[0].Title, "C");
  EXPECT_TRUE(second->NextCursor.empty());
  auto now = store_->GetSession(Ctx(), Global("c"));
  ASSERT_TRUE(now.ok()) << now.error().Message();
  EXPECT_EQ(now->Title, "C renamed");
  EXPECT_TRUE(now->TitleSource.empty());
}

TEST_F(QueriesTest, EqualActivityIsOrderedByGlobalIdAcrossPages) {
  std::vector<Fact> facts;
  for (const char* s : {"e", "b", "d", "a", "c"}) facts.push_back(Seen(s, kT0));
  ASSERT_FALSE(Apply(facts));
  std::vector<std::string> seen;
  std::string cursor;
  do {
    auto page = store_->ListSessions(Ctx(), {"claude"}, {2, cursor});
    ASSERT_TRUE(page.ok()) << page.error().Message();
    for (const auto& s : page->Sessions) seen.push_back(s.Identity.AgentSessionID);
    cursor = page->NextCursor;
  } while (!cursor.empty());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_F(QueriesTest, CatalogueCursorRefusals) {
  ASSERT_FALSE(Apply({Seen("a", kT0), Seen("b", kT0)}));
  auto page = store_->ListSessions(Ctx(), {"claude"}, {1, ""});
  ASSERT_TRUE(page.ok());
  const std::string cursor = page->NextCursor;
  auto ahead = detail::encodeCatalogCursor({1, 99, "", 0, Global("a")});
  ASSERT_TRUE(ahead.ok());
  const struct {
    const char* name;
    std::string kind, cursor;
  } cases[] = {
      {"another filter", "", cursor},
      {"sequence ahead", "", *ahead},
      {"padded", "claude", cursor + "="},
      {"too long", "claude", std::string(8193, 'A')},
      {"spaces", "claude", base::base64::RawURLEncoding.Encode(R"({"v": 1})")},
      {"extra key", "claude",
       base::base64::RawURLEncoding.Encode(
           R"({"v":1,"catalog_change_seq":1,"agent_kind":"claude","last_activity_unix_ms":0,"last_global_session_id":"claude:origin-1:a","x":1})")},
  };
  for (const auto& c : cases) {
    auto got = store_->ListSessions(Ctx(), {c.kind}, {1, c.cursor});
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), ErrInvalidCatalogCursor) << c.name;
  }
  EXPECT_TRUE(store_->ListSessions(Ctx(), {"claude"}, {1, cursor}).ok());
}

TEST_F(QueriesTest, SingleSessionReadsAndCorruption) {
  Fact state = State("a", kT0, "direct_current", kT0.Add(base::Hour));
  state.NeedsUser = true;
  ASSERT_FALSE(Apply({state}));
  EXPECT_EQ(store_->GetSession(Ctx(), Global("zz")).error(), ErrSessionNotFound);
  EXPECT_TRUE(base::Is(store_->GetSession(Ctx(), "nonsense").error(), identity::ErrInvalidGlobalSessionID));
  EXPECT_EQ(store_->GetSessionState(Ctx(), Global("zz")).error(), ErrSessionNotFound);

  auto st = store_->GetSessionState(Ctx(), Global("a"));
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(st->NeedsUser);
  EXPECT_EQ(st->StateVersion, 2u);
  EXPECT_EQ(st->Freshness, "fresh");
  EXPECT_TRUE(st->WaitReasons.empty());
  EXPECT_TRUE(st->WorkingRuntimeIDs.empty() && st->WaitingRuntimeIDs.empty() && st->IdleRuntimeIDs.empty() &&
              st->SleepingRuntimeIDs.empty());
  MustExec("UPDATE session_state_current SET wait_reasons_json = CAST('null' AS BLOB)");
  EXPECT_EQ(store_->GetSessionState(Ctx(), Global("a")).error(), ErrSchemaCorrupt);

  // A row whose global id names another kind: every read that scans it fails.
  MustExec("UPDATE agent_sessions SET agent_kind = 'codex'");
  EXPECT_EQ(store_->GetSession(Ctx(), Global("a")).error(), ErrSchemaCorrupt);
  EXPECT_EQ(store_->ListSessions(Ctx(), {}, {10, ""}).error(), ErrSchemaCorrupt);
}

TEST_F(QueriesTest, TranscriptRequests) {
  ASSERT_FALSE(Apply({Seen("empty", kT0), Item("t", kT0, "a1", "hi")}));
  for (int limit : {0, 501}) {
    EXPECT_EQ(store_->ListTranscript(Ctx(), Global("t"), {limit, ""}).error().Message(),
              "invalid transcript list request");
  }
  EXPECT_EQ(store_->ListTranscript(Ctx(), Global("zz"), {10, ""}).error(), ErrSessionNotFound);
  EXPECT_TRUE(base::Is(store_->ListTranscript(Ctx(), "x", {10, ""}).error(), identity::ErrInvalidGlobalSessionID));
  auto empty = store_->ListTranscript(Ctx(), Global("empty"), {10, ""});
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ(empty->ProjectionGeneration, 0u);
  EXPECT_EQ(empty->SnapshotChangeSequence, 0u);
  EXPECT_EQ(empty->MessageProjectionVersion, "none");
  EXPECT_TRUE(empty->Items.empty());
  EXPECT_TRUE(empty->NextCursor.empty());
  auto any = detail::encodeTranscriptCursor({1, Global("empty"), 1, 1, 1, 1, 1, 0, 1, 0, "dv2item_x"});
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(store_->ListTranscript(Ctx(), Global("empty"), {10, *any}).error(), ErrInvalidCatalogCursor);
}

TEST_F(QueriesTest, TranscriptPagesStayAtTheirSnapshot) {
  ASSERT_FALSE(Apply({Item("t", kT0, "i1", "one"), Item("t", kT0.Add(base::Second), "i2", "two"),
                      Item("t", kT0.Add(2 * base::Second), "i3", "three"), Item("u", kT0, "x", "other")}));
  auto all = store_->ListTranscript(Ctx(), Global("t"), {3, ""});
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(all->Items.size(), 3u);
  EXPECT_TRUE(all->NextCursor.empty());
  EXPECT_EQ(all->MessageProjectionVersion, "g1:3");

  auto first = store_->ListTranscript(Ctx(), Global("t"), {2, ""});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_EQ(first->Items.size(), 2u);
  ASSERT_FALSE(first->NextCursor.empty());
  // Revise the third item, add a fourth and merge the first two.
  Fact merge = Item("t", kT0, "i1", "one");
  merge.EquivalentClaims = {{"uuid", "i2"}};
  ASSERT_FALSE(Apply({Item("t", kT0.Add(2 * base::Second), "i3", "three, revised"),
                      Item("t", kT0.Add(3 * base::Second), "i4", "four"), merge}));
  auto second = store_->ListTranscript(Ctx(), Global("t"), {2, first->NextCursor});
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->SnapshotChangeSequence, 3u);
  EXPECT_EQ(second->MessageProjectionVersion, "g1:3");
  ASSERT_EQ(second->Items.size(), 1u);
  EXPECT_EQ(second->Items[0].ContentBlocks[0].Text, "three");
  EXPECT_TRUE(second->NextCursor.empty());

  // The cursor belongs to its session, generation and epochs.
  EXPECT_EQ(store_->ListTranscript(Ctx(), Global("u"), {2, first->NextCursor}).error(), ErrInvalidCatalogCursor);
  auto decoded = detail::decodeTranscriptCursor(first->NextCursor);
  ASSERT_TRUE(decoded.ok());
  for (auto change : {+[](detail::transcriptCursor& c) { c.ProjectionGeneration = 2; },
                      +[](detail::transcriptCursor& c) { c.PrivacyEpoch = 2; },
                      +[](detail::transcriptCursor& c) { c.SnapshotChangeSeq = 99; }}) {
    detail::transcriptCursor c = *decoded;
    change(c);
    auto text = detail::encodeTranscriptCursor(c);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(store_->ListTranscript(Ctx(), Global("t"), {2, *text}).error(), ErrInvalidCatalogCursor);
  }
  detail::transcriptCursor v2 = *decoded;
  v2.Version = 2;
  EXPECT_EQ(detail::encodeTranscriptCursor(v2).error(), ErrInvalidCatalogCursor);
  EXPECT_EQ(detail::decodeTranscriptCursor(first->NextCursor + "=").error(), ErrInvalidCatalogCursor);
}

TEST_F(QueriesTest, TranscriptRevisionIsTheViewRevision) {
  // Two contents, then the second again from a new source kind: three views.
  ASSERT_FALSE(Apply({Item("t", kT0, "i1", "one")}));
  ASSERT_FALSE(Apply({Item("t", kT0, "i1", "one, edited")}));
  ASSERT_FALSE(Apply({Item("t", kT0, "i1", "one, edited")}, ingest::kSourceClaudeTranscript));
  auto page = store_->ListTranscript(Ctx(), Global("t"), {10, ""});
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].Revision, 3u);
  EXPECT_EQ(Int("SELECT max(revision) FROM transcript_revisions"), 2);
  EXPECT_EQ(page->Items[0].SourceKinds, (std::vector<std::string>{"claude_hook", "claude_transcript"}));
  EXPECT_EQ(page->Items[0].PresentationAt.UnixMilliseconds(), kT0.UnixMilliseconds());
}

TEST_F(QueriesTest, TranscriptCorruptionFailsThePage) {
  ASSERT_FALSE(Apply({Item("t", kT0, "i1", "one")}));
  const char* damages[] = {
      "UPDATE transcript_revisions SET item_kind = 'user'",
      "UPDATE transcript_revisions SET provisional = 1",
      "UPDATE transcript_view_versions SET source_kinds_json = CAST('null' AS BLOB)",
  };
  for (const char* damage : damages) {
    MustExec("SAVEPOINT damage; " + std::string(damage));
    EXPECT_EQ(store_->ListTranscript(Ctx(), Global("t"), {10, ""}).error(), ErrSchemaCorrupt) << damage;
    MustExec("ROLLBACK TO damage; RELEASE damage");
  }
  EXPECT_TRUE(store_->ListTranscript(Ctx(), Global("t"), {10, ""}).ok());
}

}  // namespace
}  // namespace dravik2::storage::sqlite
