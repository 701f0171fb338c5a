#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "dravik2/internal/livestore/livetest.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore {
namespace {

using testing::At;
using testing::kNowMS;
using testing::Obs;
using testing::ObsSpec;

// An idle session last active at `last`.
Row Base(int64_t last = kNowMS - 1000) {
  Row r;
  r.AgentKind = "claude";
  r.AgentSessionID = "s1";
  r.OriginServerID = "o1";
  r.Title = "title";
  r.TitleSource = "agent";
  r.FirstObservedAt = At(last - 5000);
  r.LastActivityAt = At(last);
  r.IdentityRevision = 1;
  r.StateVersion = 1;
  r.Idle = true;
  r.EvidenceClass = "unknown";
  return r;
}

Row Waiting(const std::string& reason, const std::string& tool) {
  Row r = Base();
  r.Idle = false;
  r.NeedsUser = true;
  r.WaitReason = reason;
  r.WaitToolName = tool;
  return r;
}

TEST(LiveReducer, FoldsEventsIntoTheRow) {
  const int64_t T = kNowMS - 1000;
  Row ended = Base();
  ended.Idle = false;
  ended.EndedAt = At(T);
  Row working = Base();
  working.Idle = false;
  working.Working = true;
  working.NeedsUser = true;
  working.WaitReason = "question";
  working.WaitToolName = "AskUserQuestion";
  struct Case {
    const char* name;
    std::optional<Row> prev;
    ObsSpec obs;
    bool changed;
    std::function<void(const Row&)> check;
  };
  const Case cases[] = {
      {"1 ms older than the last activity is dropped", Base(), {.event = "working", .at = T - 1}, false,
       [](const Row& r) { EXPECT_TRUE(r.Idle); }},
      {"at the last activity with nothing new", Base(), {.event = "idle", .at = T, .title = "title"}, false,
       [](const Row&) {}},
      {"a first question", std::nullopt, {.event = "needs_user", .wait = "question"}, true,
       [](const Row& r) {
         EXPECT_TRUE(r.NeedsUser);
         EXPECT_FALSE(r.Working || r.Idle);
         EXPECT_EQ(r.WaitReason, "question");
         EXPECT_EQ(r.EvidenceClass, "unknown");
         EXPECT_EQ(r.IdentityRevision, 1u);
         EXPECT_EQ(r.StateVersion, 1u);
         EXPECT_EQ(r.OriginServerID, "o1");
         EXPECT_TRUE(r.FirstObservedAt.Equal(At(kNowMS)));
       }},
      {"a permission prompt without a tool keeps the question", Waiting("question", "AskUserQuestion"),
       {.event = "needs_user", .wait = "permission"}, true,
       [](const Row& r) {
         EXPECT_EQ(r.WaitReason, "question");
         EXPECT_EQ(r.WaitToolName, "AskUserQuestion");
         EXPECT_EQ(r.StateVersion, 1u);
       }},
      {"a permission prompt for another tool replaces the question", Waiting("question", "AskUserQuestion"),
       {.event = "needs_user", .wait = "permission", .tool = "Bash"}, true,
       [](const Row& r) {
         EXPECT_EQ(r.WaitReason, "permission");
         EXPECT_EQ(r.WaitToolName, "Bash");
         EXPECT_EQ(r.StateVersion, 2u);
       }},
      {"the question tool's end answers the question", Waiting("question", "Other"),
       {.event = "tool_use_end", .tool = "AskUserQuestion"}, true,
       [](const Row& r) {
         EXPECT_FALSE(r.NeedsUser);
         EXPECT_TRUE(r.Working);
         EXPECT_EQ(r.WaitReason, "");
         EXPECT_EQ(r.WaitToolName, "");
       }},
      {"any tool's end answers a permission", Waiting("permission", "Bash"), {.event = "tool_use_end", .tool = "Read"},
       true, [](const Row& r) { EXPECT_FALSE(r.NeedsUser); }},
      {"another tool's end leaves an elicitation", Waiting("elicitation", ""), {.event = "tool_use_end", .tool = "Read"},
       true,
       [](const Row& r) {
         EXPECT_TRUE(r.NeedsUser);
         EXPECT_EQ(r.WaitReason, "elicitation");
       }},
      {"the elicitation result answers it", Waiting("elicitation", ""),
       {.event = "tool_use_end", .tool = "ElicitationResult"}, true,
       [](const Row& r) { EXPECT_FALSE(r.NeedsUser); }},
      {"a turn boundary clears a question and keeps working", working, {.event = "turn_boundary"}, true,
       [](const Row& r) {
         EXPECT_FALSE(r.NeedsUser);
         EXPECT_TRUE(r.Working);
         EXPECT_EQ(r.WaitReason, "");
       }},
      {"a turn boundary leaves a permission", Waiting("permission", "Bash"), {.event = "turn_boundary"}, true,
       [](const Row& r) {
         EXPECT_TRUE(r.NeedsUser);
         EXPECT_EQ(r.WaitReason, "permission");
         EXPECT_EQ(r.StateVersion, 1u);
       }},
      {"a tool begin on an idle row works", Base(), {.event = "tool_use_begin", .tool = "Bash"}, true,
       [](const Row& r) {
         EXPECT_TRUE(r.Working);
         EXPECT_FALSE(r.Idle || r.NeedsUser);
       }},
      {"an ended row ignores an event at its end", ended, {.event = "working", .at = T}, false,
       [&](const Row& r) { EXPECT_TRUE(r.EndedAt.has_value()); }},
      {"an ended row revives one millisecond later", ended, {.event = "working", .at = T + 1}, true,
       [](const Row& r) {
         EXPECT_FALSE(r.EndedAt.has_value());
         EXPECT_TRUE(r.Working);
         EXPECT_EQ(r.StateVersion, 2u);  // once, though two things changed
       }},
      {"a turn boundary after the end does not revive", ended, {.event = "turn_boundary", .at = T + 1}, true,
       [](const Row& r) { EXPECT_TRUE(r.EndedAt.has_value()); }},
      {"a new title with an empty source replaces both", Base(), {.event = "idle", .title = "new"}, true,
       [](const Row& r) {
         EXPECT_EQ(r.Title, "new");
         EXPECT_EQ(r.TitleSource, "");
         EXPECT_EQ(r.IdentityRevision, 2u);
         EXPECT_EQ(r.StateVersion, 1u);
       }},
      {"the same title with a new source replaces the source", Base(),
       {.event = "idle", .title = "title", .title_source = "corvanta"}, true,
       [](const Row& r) {
         EXPECT_EQ(r.TitleSource, "corvanta");
         EXPECT_EQ(r.IdentityRevision, 2u);
       }},
      {"an empty title never clears", Base(), {.event = "idle", .title_source = ""}, true,
       [](const Row& r) {
         EXPECT_EQ(r.Title, "title");
         EXPECT_EQ(r.IdentityRevision, 1u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [row, changed] = Reduce(c.prev, "o1", Obs(c.obs));
    EXPECT_EQ(changed, c.changed);
    if (!changed && c.prev) {
      EXPECT_TRUE(detail::rowsEqual(row, *c.prev));
    }
    c.check(row);
  }
}

TEST(LiveReducer, FreshnessOfEvidence) {
  base::Time now = At(kNowMS);
  EXPECT_EQ(FreshnessOf(At(kNowMS - 900000), now), "fresh");
  EXPECT_EQ(FreshnessOf(At(kNowMS - 900001), now), "stale");
  EXPECT_EQ(FreshnessOf(base::Time(), now), "unknown");
  EXPECT_EQ(FreshnessOf(At(kNowMS + 60000), now), "fresh");
}

}  // namespace
}  // namespace dravik2::livestore
