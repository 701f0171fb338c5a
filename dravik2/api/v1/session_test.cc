#include "dravik2/api/v1/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "dravik2/api/v1/time_for_test.h"

namespace dravik2::api::v1 {
namespace {

std::string Message(const base::Error& e) { return e ? e.Message() : "ok"; }

domain::SessionSummary Model() {
  domain::SessionSummary s;
  s.Identity = {"claude", "ab", "abc", "claude:ab:abc"};
  s.Title = "Fix the build";
  s.TitleSource = "agent";
  s.CwdSummary = " corvanta ";
  s.FirstObservedAt = At("2026-01-02T03:04:05.000Z");
  s.LastActivityAt = At("2026-01-02T03:05:00.000Z");
  s.IdentityRevision = 1;
  s.StateVersion = 2;
  s.MessageProjectionVersion = "mp1";
  s.StateFreshness = "fresh";
  return s;
}

SessionSummary Summary() {
  auto [s, err] = NewSessionSummary(Model());
  EXPECT_FALSE(err) << err.Message();
  return s;
}

TEST(SessionRecords, SummaryAndPageRules) {
  SessionSummary base = Summary();
  EXPECT_EQ(base.WorkspaceName, "corvanta");
  using Mutation = std::function<void(SessionSummary&)>;
  struct Case {
    const char* name;
    Mutation mutate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"as built", [](SessionSummary&) {}, "ok"},
      {"working alone", [](SessionSummary& s) { s.Working = true; }, "incomplete session summary state projection"},
      {"both flags", [](SessionSummary& s) { s.Working = false, s.NeedsUser = true; }, "ok"},
      {"agent title empty", [](SessionSummary& s) { s.Title.clear(); }, "invalid session summary title source"},
      {"activity before first",
       [](SessionSummary& s) { s.LastActivityAt = s.FirstObservedAt.Add(-base::Millisecond); },
       "invalid session summary"},
      {"instruction ok empty", [](SessionSummary& s) { s.FirstInstructionStatus = "ok"; },
       "invalid first instruction preview"},
      {"instruction without status", [](SessionSummary& s) { s.FirstInstruction = "do it"; },
       "first instruction without status"},
      {"instruction not ok", [](SessionSummary& s) { s.FirstInstruction = "x", s.FirstInstructionStatus = "empty"; },
       "first instruction preview present without ok status"},
      {"last message ok empty", [](SessionSummary& s) { s.LastMessageStatus = "ok"; }, "ok"},
      {"preview without role", [](SessionSummary& s) { s.LastMessagePreview = "hi", s.LastMessageStatus = "ok"; },
       "invalid session summary last message"},
      {"ui status", [](SessionSummary& s) { s.UIStatus = "busy"; }, "invalid session summary ui status"},
      {"branch slash", [](SessionSummary& s) { s.RepoBranch = "/main"; }, "invalid session summary repo branch"},
      {"worktree slash", [](SessionSummary& s) { s.WorktreeName = "a/b"; }, "invalid session summary worktree name"},
  };
  for (const Case& c : cases) {
    SessionSummary s = base;
    c.mutate(s);
    EXPECT_EQ(Message(s.Validate()), c.want) << c.name;
  }

  // Fields 14-29 are left out when empty; the rest always written.
  std::string text = *base.MarshalJSON();
  EXPECT_EQ(text.find("ui_status"), std::string::npos);
  EXPECT_NE(text.find("\"workspace_name\":\"corvanta\""), std::string::npos);
  SessionSummary back;
  EXPECT_EQ(Message(back.UnmarshalJSON(text)), "ok");
  EXPECT_EQ(*back.MarshalJSON(), text);
  std::string missing = text;
  const std::string freshness = ",\"state_freshness\":\"fresh\"";
  missing.replace(missing.find(freshness), freshness.size(), "");
  base::Error err = back.UnmarshalJSON(missing);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("decode session summary: ")) << err.Message();
  EXPECT_NE(err.Message().find("state_freshness"), std::string::npos) << err.Message();

  domain::SessionPage model{0, {}, ""};
  auto [empty, empty_err] = NewSessionPage(model);
  EXPECT_EQ(Message(empty_err), "ok");
  EXPECT_NE(empty.MarshalJSON()->find("\"sessions\":[]"), std::string::npos);
  model.Sessions.push_back(Model());
  EXPECT_EQ(Message(NewSessionPage(model).second), "invalid session page");
  model.CatalogChangeSequence = 3;
  auto [page, page_err] = NewSessionPage(model);
  EXPECT_EQ(Message(page_err), "ok");
  SessionPage decoded;
  std::string page_text = *page.MarshalJSON();
  EXPECT_EQ(Message(decoded.UnmarshalJSON(page_text)), "ok");
  EXPECT_EQ(Message(decoded.Validate()), "ok");
  SessionPage nulled;  // "sessions": null
  nulled.SchemaVersion = "dv2.session-page.v1";
  EXPECT_EQ(Message(nulled.Validate()), "invalid session page");

  auto [view, view_err] = NewSessionView(Model());
  EXPECT_EQ(Message(view_err), "ok");
  view.SchemaVersion = "dv2.session-view.v2";
  EXPECT_EQ(Message(view.Validate()), "invalid session view schema version");
}

TEST(SessionRecords, WorkspaceNamesAndStates) {
  EXPECT_EQ(SanitizeWorkspaceName("  corvanta  "), "corvanta");
  for (const std::string& bad : {std::string("a/b"), std::string("a\\b"), std::string(257, 'x'), std::string("a\tb"),
                                 std::string("   ")}) {
    EXPECT_EQ(SanitizeWorkspaceName(bad), "") << bad;
  }

  domain::SessionState model;
  model.GlobalSessionID = "claude:ab:abc";
  model.StateVersion = 4;
  model.TerminalStatus = "failed";
  model.Freshness = "fresh";
  model.EvidenceClass = "derived";
  model.RuntimeCoverage = "complete";
  auto [state, err] = NewSessionState(model);
  EXPECT_EQ(Message(err), "ok");
  EXPECT_EQ(state.UIStatus, "failed");
  std::string text = *state.MarshalJSON();
  SessionState back;
  EXPECT_EQ(Message(back.UnmarshalJSON(text)), "ok");
  EXPECT_EQ(*back.MarshalJSON(), text);

  struct Case {
    std::function<void(SessionState&)> mutate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](SessionState& s) { s.WaitReasons = std::vector<std::string>{"question", "permission"}; },
       "session state collections are not canonical"},
      {[](SessionState& s) { s.WaitReasons = std::vector<std::string>{"permission", "question"}; }, "ok"},
      {[](SessionState& s) { s.IdleRuntimeIDs = std::vector<std::string>{"rt_1", "rt_1"}; },
       "session state collections are not canonical"},
      {[](SessionState& s) { s.WaitReasons = std::vector<std::string>{"plan"}; }, "invalid wait reason \"plan\""},
      {[](SessionState& s) { s.SleepingRuntimeIDs.reset(); }, "invalid session state"},
      {[](SessionState& s) { s.TerminalStatus = "gone"; }, "invalid session state terminal status"},
  };
  for (const Case& c : cases) {
    SessionState s = state;
    c.mutate(s);
    EXPECT_EQ(Message(s.Validate()), c.want) << c.want;
  }
}

TEST(DerivedFields, UIStatus) {
  struct Case {
    bool needs_user, working, idle;
    std::vector<std::string> reasons;
    std::string terminal, want;
  };
  const std::vector<Case> cases = {
      {true, false, false, {"elicitation", "permission"}, "", "awaiting_approval"},
      {true, false, false, {"permission", "question"}, "", "awaiting_input"},
      {true, false, false, {}, "", "awaiting_input"},
      {true, true, false, {"permission"}, "", "awaiting_approval"},
      {false, true, true, {}, "completed", "running"},
      {false, false, true, {}, "completed", "completed"},
      {false, false, true, {}, "failed", "failed"},
      {false, false, true, {}, "", "idle"},
      {false, false, false, {}, "", ""},
  };
  for (const Case& c : cases) {
    SessionState s;
    s.NeedsUser = c.needs_user;
    s.Working = c.working;
    s.Idle = c.idle;
    s.WaitReasons = c.reasons;
    s.TerminalStatus = c.terminal;
    EXPECT_EQ(DeriveUIStatus(s), c.want) << ::testing::PrintToString(c.reasons) << c.terminal;
  }
}

TranscriptItem Msg(std::string kind, std::vector<TranscriptContentBlock> blocks, std::string source = "") {
  TranscriptItem item;
  item.Kind = std::move(kind);
  item.ContentBlocks = std::move(blocks);
  item.MessageSource = std::move(source);
  return item;
}
TranscriptContentBlock Block(std::string type, std::string text) {
  TranscriptContentBlock b;
  b.Type = std::move(type);
  b.Text = std::move(text);
  return b;
}

TEST(DerivedFields, FoldsAndPreviews) {
  EXPECT_EQ(detail::foldActivityPlain("  npm\n\ttest  "), "npm test");
  EXPECT_EQ(detail::foldActivityPlain("a\ab"), "ab");
  EXPECT_EQ(detail::foldActivityPlain(std::string(600, 'x')), std::string(512, 'x'));
  const std::string wide = detail::foldActivityPlain(std::string(510, 'x') + "\xe2\x82\xac\xe2\x82\xac");
  EXPECT_EQ(wide, std::string(510, 'x'));
  EXPECT_EQ(detail::foldActivityPlain("a\xff" "b"), "a\xEF\xBF\xBD" "b");

  // The newest error whose fold is empty passes to an older one.
  const std::vector<TranscriptItem> errors = {
      Msg("error", {Block("error", "disk full")}),
      Msg("assistant", {Block("error", std::string(5000, ' ') + "late")}),
  };
  EXPECT_EQ(DeriveErrorTitle(errors), "disk full");

  const std::vector<TranscriptItem> items = {
      Msg("user", {Block("text", "system rules")}, "system_prompt"),
      Msg("user", {Block("text", "  Fix   the\nbuild ")}),
      Msg("assistant", {Block("text", "On it."), Block("thinking", "hmm")}),
      Msg("user", {Block("text", "done?")}, "task_notification"),
      Msg("assistant", {Block("tool_call", "run")}),
  };
  EXPECT_EQ(DeriveFirstInstructionPreview(items), "Fix the build");
  EXPECT_EQ(DeriveLastMessagePreview(items), (std::pair<std::string, std::string>{"On it.", "assistant"}));
  EXPECT_EQ(DeriveLastMessagePreview({}), (std::pair<std::string, std::string>{"", ""}));

  ActivityInput in;
  in.UIStatus = "running";
  in.ActiveTools = {{"b", " Bash ", At("2026-01-02T03:04:05.000Z"), "exact"},
                    {"c", "Edit", At("2026-01-02T03:04:05.000Z"), "exact"},
                    {"a", "Read", At("2026-01-02T03:04:04.000Z"), "exact"}};
  EXPECT_EQ(DeriveActivityFields(in), "Edit");
  PendingInteractionItem q;
  q.Kind = "question";
  PendingInteractionQuestion first, second;
  first.Ordinal = 1;
  first.Prompt = "later";
  second.Ordinal = 0;
  second.Prompt = "   ";
  second.Header = "Pick a colour";
  q.Questions = std::vector{first, second};
  in.UIStatus = "awaiting_input";
  in.Pending = {q};
  EXPECT_EQ(DeriveActivityFields(in), "Pick a colour");
  in.UIStatus = "awaiting_approval";
  EXPECT_EQ(DeriveActivityFields(in), "");
}

}  // namespace
}  // namespace dravik2::api::v1
