#include "dravik2/providerapi/interaction.h"

#include <gtest/gtest.h>

#include "testing/providerhost.h"

#include "dravik2/providerapi/delivery.h"

namespace dravik2::providerapi {
namespace {

using corvanta::testing::RejectionReason;

std::vector<PendingOption> Options(int n) {
  std::vector<PendingOption> out;
  for (int i = 0; i < n; ++i) out.push_back({.Ref = "o" + std::to_string(i), .Ordinal = i});
  return out;
}

PendingQuestion Question(std::string ref, std::string mode, int options, bool custom = false) {
  return PendingQuestion{.Ref = std::move(ref), .AnswerMode = std::move(mode), .Options = Options(options),
                         .CustomAnswer = custom};
}

PendingInteraction Sheet(std::vector<PendingQuestion> qs) {
  return PendingInteraction{.ID = "i1", .Provider = "pi", .Kind = "question", .Questions = std::move(qs)};
}

std::vector<PendingOption> Approvals(std::vector<std::string> kinds) {
  std::vector<PendingOption> out = Options(static_cast<int>(kinds.size()));
  for (size_t i = 0; i < kinds.size(); ++i) out[i].DecisionKind = kinds[i];
  return out;
}

PendingInteraction Permission(std::vector<PendingOption> options) {
  return PendingInteraction{.ID = "p1", .Provider = "claude", .Kind = "permission",
                            .Questions = {{.Ref = "q:0", .AnswerMode = "single", .Options = std::move(options)}}};
}

PendingInteraction Plan(bool truncated = false) {
  PendingInteraction in = Permission({{.Ref = "a", .Ordinal = 0, .ProviderValue = "Approve plan"},
                                      {.Ref = "r", .Ordinal = 1, .ProviderValue = "Reject and keep planning"}});
  in.Plan = PendingPlan{.Digest = "d1", .Truncated = truncated};
  return in;
}

TEST(Shapes, QuestionSheetLimitsAndOptions) {
  std::vector<PendingQuestion> full(16, Question("q", "multiple", 64));
  EXPECT_TRUE(QuestionSheetAnswerable(Sheet(full)));
  full.push_back(Question("q", "single", 1));
  EXPECT_FALSE(QuestionSheetAnswerable(Sheet(full)));
  EXPECT_FALSE(QuestionSheetAnswerable(Sheet({Question("q", "single", 65)})));
  EXPECT_FALSE(QuestionSheetAnswerable(Sheet({})));
  EXPECT_TRUE(QuestionSheetAnswerable(Sheet({Question("q", "single", 0, true)})));
  EXPECT_FALSE(QuestionSheetAnswerable(Sheet({Question("q", "single", 0, false)})));
  EXPECT_FALSE(QuestionSheetAnswerable(Sheet({Question("q", "unknown", 2)})));
  EXPECT_FALSE(QuestionSheetAnswerable(Sheet({Question("", "single", 2)})));
  PendingInteraction with_plan = Sheet({Question("q", "single", 2)});
  with_plan.Plan = PendingPlan{};
  EXPECT_FALSE(QuestionSheetAnswerable(with_plan));

  std::vector<PendingOption> gap = Options(3);
  gap.erase(gap.begin() + 1);
  EXPECT_FALSE(ValidOptions(gap));
  std::vector<PendingOption> unnamed = Options(2);
  unnamed[1].Ref.clear();
  EXPECT_FALSE(ValidOptions(unnamed));
  EXPECT_TRUE(ValidOptions({}));
}

TEST(Shapes, ApprovalAndPlanOptions) {
  EXPECT_TRUE(ValidApprovalOptions(Approvals({"allow_once", "cancel", "reject"})));
  EXPECT_FALSE(ValidApprovalOptions(Approvals({"allow_session", "reject"})));
  EXPECT_FALSE(ValidApprovalOptions(Approvals({"allow_once", "cancel"})));
  EXPECT_FALSE(ValidApprovalOptions(Approvals({"allow_once", "reject", "maybe"})));
  EXPECT_FALSE(ValidApprovalOptions(Approvals({"allow_once"})));
  EXPECT_TRUE(ValidPlanOptions(Plan().Questions[0].Options));
  std::vector<PendingOption> swapped = Plan().Questions[0].Options;
  std::swap(swapped[0].ProviderValue, swapped[1].ProviderValue);
  EXPECT_FALSE(ValidPlanOptions(swapped));

  PendingInteraction multi = Permission(Approvals({"allow_once", "reject"}));
  EXPECT_TRUE(ApprovalShape(multi));
  multi.Questions[0].AnswerMode = "multiple";
  EXPECT_FALSE(ApprovalShape(multi));
  EXPECT_TRUE(ApprovalReplyShape(multi));
  multi.MultiSelect = true;
  EXPECT_FALSE(ApprovalReplyShape(multi));
  EXPECT_FALSE(DecisionOptionsAnswerable(PendingInteraction{}));
  EXPECT_FALSE(OneSingleChoiceQuestion(Permission({})));
  EXPECT_TRUE(OneSingleChoiceQuestion(Permission(Options(1))));

  EXPECT_EQ(ApprovalChoiceOf("allow_persistent"), "grant");
  EXPECT_EQ(ApprovalChoiceOf("allow_session"), "grant");
  EXPECT_EQ(ApprovalChoiceOf("cancel"), "cancel");
  EXPECT_FALSE(ApprovalChoiceOf("Allow_once"));
}

TEST(Readiness, SingleInteractionAndApprovalReady) {
  SessionEvidence ev{.NeedsUser = true, .Interactions = {Permission(Approvals({"allow_once", "reject"}))}};
  EXPECT_TRUE(ApprovalReady("claude", DecisionOptionsAnswerable, ev));
  EXPECT_FALSE(ApprovalReady("cursor", DecisionOptionsAnswerable, ev));
  EXPECT_FALSE(QuestionReady(ev, "claude", QuestionSheetAnswerable));
  SessionEvidence plan{.NeedsUser = true, .Interactions = {Plan()}};
  // A plan is judged by its own options, not by the provider's test.
  EXPECT_TRUE(ApprovalReady("claude", [](const PendingInteraction&) { return false; }, plan));
  plan.Interactions[0].Plan->Truncated = true;
  EXPECT_FALSE(ApprovalReady("claude", DecisionOptionsAnswerable, plan));
  ev.NeedsUser = false;
  EXPECT_EQ(SingleInteraction(ev, "claude", "permission"), nullptr);
}

TEST(Compilers, WaitingInteraction) {
  DeliveryRequest req{.Evidence = {.NeedsUser = true, .Interactions = {Plan()}}, .InteractionID = "p1"};
  auto found = WaitingInteraction("claude", "permission", req);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->ID, "p1");
  struct Case {
    std::string name;
    std::function<void(DeliveryRequest&)> change;
  };
  for (const Case& c : std::vector<Case>{
           {"two pending", [](DeliveryRequest& r) { r.Evidence.Interactions.push_back(Sheet({})); }},
           {"not waiting", [](DeliveryRequest& r) { r.Evidence.NeedsUser = false; }},
           {"other id", [](DeliveryRequest& r) { r.InteractionID = "p2"; }},
           {"other provider", [](DeliveryRequest& r) { r.Evidence.Interactions[0].Provider = "codex"; }},
           {"other kind", [](DeliveryRequest& r) { r.Evidence.Interactions[0].Kind = "question"; }}}) {
    DeliveryRequest r = req;
    c.change(r);
    EXPECT_EQ(RejectionReason(WaitingInteraction("claude", "permission", r).error()), "invalid_request") << c.name;
  }
}

TEST(Compilers, ApprovalOption) {
  PendingInteraction in = Permission(Approvals({"allow_once", "allow_session", "reject"}));
  DeliveryRequest req{.RequestRef = "q:0", .DecisionRef = "o2"};
  auto got = ApprovalOption(req, in);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->DecisionKind, "reject");
  PendingInteraction out_of_range = in;
  out_of_range.Questions[0].Options.push_back({.Ref = "o9", .Ordinal = 9, .DecisionKind = "cancel"});
  struct Case {
    std::string name;
    DeliveryRequest req;
    PendingInteraction in;
  };
  for (const Case& c : std::vector<Case>{
           {"unknown ref", {.RequestRef = "q:0", .DecisionRef = "o7"}, in},
           {"other question", {.RequestRef = "q:1", .DecisionRef = "o0"}, in},
           {"plan digest", {.RequestRef = "q:0", .DecisionRef = "o0", .PlanDigest = "d"}, in},
           {"feedback", {.RequestRef = "q:0", .DecisionRef = "o0", .Feedback = "no"}, in},
           {"bad options", {.RequestRef = "q:0", .DecisionRef = "o0"}, Permission(Approvals({"allow_once"}))},
           {"ordinal out of range", {.RequestRef = "q:0", .DecisionRef = "o9"}, out_of_range}}) {
    EXPECT_EQ(RejectionReason(ApprovalOption(c.req, c.in).error()), "invalid_request") << c.name;
  }
}

TEST(Compilers, PlanReplies) {
  auto req = [](std::string decision, std::string digest, std::string feedback) {
    return DeliveryRequest{.RequestRef = "q:0", .DecisionRef = std::move(decision), .PlanDigest = std::move(digest),
                           .Feedback = std::move(feedback)};
  };
  auto approve = PlanReply(req("a", "d1", ""), Plan());
  ASSERT_TRUE(approve.ok());
  EXPECT_EQ(*approve, (PlanDecision{.Approve = true, .Digest = "d1"}));
  auto reject = PlanReply(req("r", "d1", "   "), Plan());
  ASSERT_TRUE(reject.ok());
  EXPECT_EQ(*reject, (PlanDecision{.Approve = false, .Digest = "d1", .Feedback = "   "}));

  struct Case {
    std::string name;
    DeliveryRequest req;
    PendingInteraction in;
    std::string plan, required, none;  // reasons of the three compilers ("" = accepted)
  };
  PendingInteraction no_plan = Plan();
  no_plan.Plan.reset();
  std::vector<Case> cases = {
      {"reject, blank feedback", req("r", "d1", "   "), Plan(), "", "invalid_request", "invalid_request"},
      {"reject, no feedback", req("r", "d1", ""), Plan(), "", "invalid_request", ""},
      {"reject with feedback", req("r", "d1", "more tests"), Plan(), "", "", "invalid_request"},
      {"approve with feedback", req("a", "d1", "x"), Plan(), "invalid_request", "invalid_request", "invalid_request"},
      {"truncated and stale", req("a", "d0", ""), Plan(true), "unavailable", "unavailable", "unavailable"},
      {"stale digest", req("a", "d0", ""), Plan(), "stale_interaction_revision", "stale_interaction_revision",
       "stale_interaction_revision"},
      {"no digest", req("a", "", ""), Plan(), "invalid_request", "invalid_request", "invalid_request"},
      {"no plan", req("a", "d1", ""), no_plan, "invalid_request", "invalid_request", "invalid_request"},
      {"unknown option", req("x", "d1", ""), Plan(), "invalid_request", "invalid_request", "invalid_request"},
  };
  auto reason = [](const base::Result<PlanDecision>& r) { return r.ok() ? std::string() : RejectionReason(r.error()); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reason(PlanReply(c.req, c.in)), c.plan);
    EXPECT_EQ(reason(FeedbackRequiredPlanReply(c.req, c.in)), c.required);
    EXPECT_EQ(reason(NoFeedbackPlanReply(c.req, c.in)), c.none);
  }
}

TEST(Compilers, QuestionSheet) {
  PendingInteraction in = Sheet({Question("a", "single", 3), Question("b", "multiple", 3, true),
                                 Question("c", "single", 2, true)});
  DeliveryRequest req{.Answers = {{.QuestionRef = "c", .CustomAnswer = "my own"},
                                  {.QuestionRef = "b", .OptionRefs = {"o2", "o0"}, .CustomAnswer = "and this"},
                                  {.QuestionRef = "a", .OptionRefs = {"o1"}}}};
  auto sheet = QuestionSheet(req, in);
  ASSERT_TRUE(sheet.ok()) << sheet.error().Message();
  EXPECT_EQ(*sheet, (std::vector<QuestionAnswer>{{.QuestionRef = "a", .OptionRefs = {"o1"}},
                                                 {.QuestionRef = "b", .OptionRefs = {"o2", "o0"},
                                                  .CustomAnswer = "and this"},
                                                 {.QuestionRef = "c", .CustomAnswer = "my own"}}));

  struct Case {
    std::string name;
    std::function<void(DeliveryRequest&)> change;
  };
  for (const Case& c : std::vector<Case>{
           {"repeated ref", [](DeliveryRequest& r) { r.Answers[1].QuestionRef = "c"; }},
           {"missing answer", [](DeliveryRequest& r) { r.Answers.pop_back(); }},
           {"unknown question", [](DeliveryRequest& r) { r.Answers[2].QuestionRef = "z"; }},
           {"single with two", [](DeliveryRequest& r) { r.Answers[2].OptionRefs = {"o0", "o1"}; }},
           {"single with ref and text", [](DeliveryRequest& r) { r.Answers[0].OptionRefs = {"o0"}; }},
           {"text where none allowed", [](DeliveryRequest& r) { r.Answers[2].CustomAnswer = "x"; }},
           {"blank text", [](DeliveryRequest& r) { r.Answers[0].CustomAnswer = "  "; }},
           {"text with NUL", [](DeliveryRequest& r) { r.Answers[0].CustomAnswer = std::string("a\0b", 3); }},
           {"empty answer", [](DeliveryRequest& r) { r.Answers[1] = {.QuestionRef = "b"}; }},
           {"repeated option", [](DeliveryRequest& r) { r.Answers[1].OptionRefs = {"o1", "o1"}; }},
           {"unknown option", [](DeliveryRequest& r) { r.Answers[1].OptionRefs = {"o5"}; }}}) {
    DeliveryRequest r = req;
    c.change(r);
    EXPECT_EQ(RejectionReason(QuestionSheet(r, in).error()), "invalid_request") << c.name;
  }
}

TEST(Compilers, OrdinalsAndSelection) {
  PendingQuestion multi = Question("q", "multiple", 5);
  EXPECT_EQ(AnswerOrdinals({"o3", "o1"}, multi), (std::vector<int>{1, 3}));
  EXPECT_FALSE(AnswerOrdinals({"o1", "o1"}, multi));
  EXPECT_FALSE(AnswerOrdinals({}, multi));
  EXPECT_FALSE(AnswerOrdinals({"o9"}, multi));
  PendingQuestion single = Question("q", "single", 5);
  EXPECT_EQ(AnswerOrdinals({"o4"}, single), (std::vector<int>{4}));
  EXPECT_FALSE(AnswerOrdinals({"o1", "o2"}, single));

  std::vector<TerminalOperation> first = SelectOrdinal(0);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0].ResetSelection);
  EXPECT_EQ(first[1].Key, "Enter");
  std::vector<TerminalOperation> third = SelectOrdinal(2);
  ASSERT_EQ(third.size(), 4u);
  EXPECT_EQ(third[1].Key, "Down");
  EXPECT_EQ(third[2].Key, "Down");
  EXPECT_EQ(third[3].Key, "Enter");

  EXPECT_TRUE(AnswerText("yes"));
  EXPECT_FALSE(AnswerText(" \t\n"));
  EXPECT_FALSE(AnswerText("bad \xFF"));
}

}  // namespace
}  // namespace dravik2::providerapi
