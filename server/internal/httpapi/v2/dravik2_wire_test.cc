// The bridge's records as wire messages: times, optional fields, repaired
// display texts against copied identifiers, narrowed numbers and the choice
// of a version 2 item's payload.
#include <gtest/gtest.h>

#include "server/internal/httpapi/v2/dravik2_wire.h"

namespace corvanta::httpapi::v2 {
namespace {

using namespace detail;

TEST(Dravik2Wire, Times) {
  struct Case {
    base::Time t;
    std::string want;
  } cases[] = {
      {base::Time::Unix(1700000000, 120000000), "2023-11-14T22:13:20.12Z"},
      {base::Time::Unix(1700000000), "2023-11-14T22:13:20Z"},
      {base::Time::InFixedZone(1700000000, 0, 8 * 3600), "2023-11-15T06:13:20+08:00"},
      {base::Time(), "0001-01-01T00:00:00Z"},
      {base::Time::Unix(1700000000, 1), "2023-11-14T22:13:20.000000001Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(wireTime(c.t), c.want);
}

TEST(Dravik2Wire, SessionSummaryOptionalsAndTexts) {
  struct Case {
    std::optional<bool> working;
    std::optional<base::Time> archived;
  } cases[] = {{std::nullopt, std::nullopt}, {false, base::Time::Unix(5)}, {true, std::nullopt}};
  for (const Case& c : cases) {
    dv1::SessionSummary s;
    s.Working = c.working;
    s.NeedsUser = c.working;
    s.ArchivedAt = c.archived;
    auto w = wireDravikSessionSummary(s);
    EXPECT_EQ(w.has_working(), c.working.has_value());
    if (c.working) {
      EXPECT_EQ(w.working(), *c.working);
    }
    EXPECT_EQ(w.has_archived_at(), c.archived.has_value());
    EXPECT_FALSE(w.has_terminated_at());
  }
  dv1::SessionSummary s;
  s.Title = "a\xff\xfe" "b";
  s.Identity.AgentKind = "k\xff";
  auto w = wireDravikSessionSummary(s);
  EXPECT_EQ(w.title(), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(w.agent_kind(), "k\xff");
}

TEST(Dravik2Wire, DetailSubMessagesAndStatusLists) {
  dv1::SessionDetail d;
  auto w = wireDravikSessionDetail(d);
  EXPECT_FALSE(w.has_current_turn());
  EXPECT_TRUE(w.has_relation());
  EXPECT_TRUE(w.metadata().has_model() && w.metadata().has_worktree());
  EXPECT_EQ(w.metadata().branch().observed_at(), "0001-01-01T00:00:00Z");

  dv1::CollectionStatus cs;
  cs.Sources = std::vector<dv1::CollectionSourceStatus>{{"claude", std::nullopt, std::nullopt, "never_run"}};
  auto wcs = wireDravikCollectionStatus(cs);
  ASSERT_EQ(wcs.sources_size(), 1);
  EXPECT_FALSE(wcs.sources(0).has_last_attempt_at());
  EXPECT_FALSE(wcs.sources(0).has_last_success_at());

  dv1::ProviderStatusResponse ps;
  ps.Providers = std::vector<dv1::ProviderStatus>(3);
  (*ps.Providers)[0].Provider = "c";
  (*ps.Providers)[1].Provider = "a";
  (*ps.Providers)[2].Provider = "b";
  auto wps = wireDravikProviderStatus(ps);
  ASSERT_EQ(wps.providers_size(), 3);
  EXPECT_EQ(wps.providers(0).provider() + wps.providers(1).provider() + wps.providers(2).provider(), "cab");
}

TEST(Dravik2Wire, PendingItemV2Payloads) {
  dv1::PendingPlanApproval plan;
  plan.OriginalBytes = 4294967297;
  dv1::PendingPermissionPayloadV2 permission;
  permission.Plan = plan;
  dv1::PendingInteractionQuestion q;
  q.Ordinal = -1;
  dv1::PendingQuestionPayloadV2 question;
  question.Questions = std::vector<dv1::PendingInteractionQuestion>{q};

  dv1::PendingInteractionItemV2 both;
  both.Question = question;
  both.Permission = permission;
  auto w = wireDravikPendingItemV2(both);
  ASSERT_TRUE(w.has_question());
  EXPECT_EQ(w.question().questions(0).ordinal(), -1);
  EXPECT_TRUE(w.question().has_capabilities());

  dv1::PendingInteractionItemV2 only;
  only.Permission = permission;
  w = wireDravikPendingItemV2(only);
  ASSERT_TRUE(w.has_permission());
  EXPECT_EQ(w.permission().plan().original_bytes(), 1u);
  EXPECT_FALSE(w.permission().has_presentation());
  EXPECT_FALSE(w.permission().has_answerable_without_payload());
  EXPECT_FALSE(w.permission().plan().has_terminal_prompt_stays_open());

  only.Permission->Plan.reset();
  EXPECT_FALSE(wireDravikPendingItemV2(only).permission().has_plan());
  EXPECT_EQ(wireDravikPendingItemV2(dv1::PendingInteractionItemV2{}).payload_case(),
            wire::DravikPendingInteractionItemV2::PAYLOAD_NOT_SET);
}

TEST(Dravik2Wire, TranscriptOutcomes) {
  dv1::TranscriptContentBlock block;
  block.ToolName = "to\xffol";
  block.ToolStatus = "rej\xff";
  dv1::TranscriptItem item;
  item.ContentBlocks = std::vector<dv1::TranscriptContentBlock>{block};
  item.SourceKinds = std::vector<std::string>{"b\xff", "a"};
  dv1::TranscriptReadPage page;
  page.Items = std::vector<dv1::TranscriptItem>{item};

  dravik2::TranscriptReadOutcome o;
  o.Page = page;
  auto w = wireDravikTranscriptOutcome(o);
  ASSERT_TRUE(w.has_page());
  EXPECT_FALSE(w.page().has_anchor());
  EXPECT_TRUE(w.page().has_coverage());
  const auto& wi = w.page().items(0);
  EXPECT_EQ(wi.content_blocks(0).tool_name(), "to\xEF\xBF\xBDol");
  EXPECT_EQ(wi.content_blocks(0).tool_status(), "rej\xff");
  EXPECT_FALSE(wi.content_blocks(0).has_presentation());
  ASSERT_EQ(wi.source_kinds_size(), 2);
  EXPECT_EQ(wi.source_kinds(0), "b\xEF\xBF\xBD");
  EXPECT_EQ(wi.source_kinds(1), "a");

  page.Anchor = dv1::TranscriptScrollAnchor{"i", 3};
  EXPECT_EQ(wireDravikTranscriptPage(page).anchor().revision(), 3u);

  dravik2::TranscriptReadOutcome resync;
  resync.Resync = dv1::TranscriptResync{"s", "r", "snapshot_expired", "t", 9};
  auto wr = wireDravikTranscriptOutcome(resync);
  EXPECT_FALSE(wr.has_page());
  EXPECT_EQ(wr.resync().current_change_token(), 9u);
  EXPECT_EQ(wireDravikTranscriptOutcome({}).outcome_case(), wire::DravikTranscriptReadOutcome::OUTCOME_NOT_SET);
}

}  // namespace
}  // namespace corvanta::httpapi::v2
