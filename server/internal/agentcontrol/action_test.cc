// The checks of an action before admission: schema, principal, refs and
// ids, the payload of the kind with its bounds, and the revision rule.
#include <gtest/gtest.h>

#include <functional>

#include "base/format/format.h"
#include "server/internal/agentcontrol/action.h"

namespace corvanta::agentcontrol {
namespace {

auth::Principal device() {
  return *auth::NewDevicePrincipalForServer("dev-1", std::string(64, 'a'), std::string(64, 'b'));
}

// A valid action of `kind`.
ActionMutationRequest valid(std::string kind) {
  ActionMutationRequest m;
  m.SchemaVersion = std::string(kActionRequestSchema);
  m.ActionID = "act-1";
  m.ActionKind = kind;
  m.IdempotencyKey = "key-1";
  m.ExpectedBindingGeneration = 3;
  m.SessionRef = "ref-1";
  ActionPayload& p = m.Payload;
  if (kind == "prompt_input") p.PromptInput = PromptInputPayload{"hello"};
  if (kind == "model_select") p.ModelSelect = ModelSelectPayload{"opus"};
  if (kind == "effort_select") p.EffortSelect = EffortSelectPayload{"high", ""};
  if (kind == "interrupt") p.Interrupt.emplace();
  if (kind == "terminate") p.Terminate.emplace();
  if (kind == "question_cancel") p.QuestionCancel = QuestionCancelPayload{"i-1"};
  if (kind == "notification_ack") p.NotificationAck = NotificationAckPayload{"n-1", 2};
  if (kind == "approval_reply") p.ApprovalReply = ApprovalReplyPayload{"i-1", "req", "allow", "", ""};
  if (kind == "question_answer") {
    p.QuestionAnswer = QuestionAnswerPayload{"i-1", {QuestionAnswer{"q:0", std::vector<std::string>{"q:0:o:1"}, ""}}};
  }
  if (kind == "interrupt" || kind == "terminate") m.ExpectedStateVersion = 5;
  if (kind == "approval_reply" || kind == "question_answer" || kind == "question_cancel") {
    m.ExpectedStateVersion = 5;
    m.ExpectedInteractionRevision = 6;
  }
  return m;
}

TEST(ToActionRequest, EveryKindPassesWhenValid) {
  for (const char* kind : {"prompt_input", "question_answer", "approval_reply", "interrupt", "terminate",
                           "notification_ack", "question_cancel", "model_select", "effort_select"}) {
    auto [req, err] = ToActionRequest(valid(kind), device());
    EXPECT_FALSE(err) << kind << ": " << err.Message();
    EXPECT_EQ(req.ActionKind, kind);
    EXPECT_EQ(req.ExpectedBindingGeneration, 3u);
    EXPECT_EQ(req.Principal.DeviceID(), "dev-1");
  }
}

TEST(ToActionRequest, RefusalsTable) {
  using Edit = std::function<void(ActionMutationRequest&)>;
  struct Case {
    const char* name;
    std::string kind;
    Edit edit;
  } cases[] = {
      {"later schema", "interrupt", [](auto& m) { m.SchemaVersion = "agentcontrol.action-request.v2"; }},
      {"session ref with a blank", "interrupt", [](auto& m) { m.SessionRef = "a b"; }},
      {"session ref too long", "interrupt", [](auto& m) { m.SessionRef = std::string(4097, 'r'); }},
      {"unknown kind", "interrupt", [](auto& m) { m.ActionKind = "reboot"; }},
      {"empty action id", "interrupt", [](auto& m) { m.ActionID = ""; }},
      {"long idempotency key", "interrupt", [](auto& m) { m.IdempotencyKey = std::string(129, 'k'); }},
      {"binding generation 0", "interrupt", [](auto& m) { m.ExpectedBindingGeneration = 0; }},
      {"interrupt without state version", "interrupt", [](auto& m) { m.ExpectedStateVersion = 0; }},
      {"prompt with interaction revision", "prompt_input", [](auto& m) { m.ExpectedInteractionRevision = 1; }},
      {"answer without interaction revision", "question_answer",
       [](auto& m) { m.ExpectedInteractionRevision = 0; }},
      {"ack with state version", "notification_ack", [](auto& m) { m.ExpectedStateVersion = 1; }},
      {"payload of another kind", "model_select",
       [](auto& m) {
         m.Payload = {};
         m.Payload.PromptInput = PromptInputPayload{"hi"};
       }},
      {"two payloads", "prompt_input", [](auto& m) { m.Payload.Interrupt.emplace(); }},
      {"no payload", "terminate", [](auto& m) { m.Payload = {}; }},
      {"empty prompt", "prompt_input", [](auto& m) { m.Payload.PromptInput->Text = ""; }},
      {"prompt with NUL", "prompt_input", [](auto& m) { m.Payload.PromptInput->Text = std::string("a\0b", 3); }},
      {"prompt too long", "prompt_input", [](auto& m) { m.Payload.PromptInput->Text = std::string(32769, 'p'); }},
      {"prompt not UTF-8", "prompt_input", [](auto& m) { m.Payload.PromptInput->Text = "\xff"; }},
      {"model starting with -", "model_select", [](auto& m) { m.Payload.ModelSelect->Model = "-x"; }},
      {"bad current model", "effort_select", [](auto& m) { m.Payload.EffortSelect->CurrentModel = "a b"; }},
      {"feedback without plan digest", "approval_reply",
       [](auto& m) { m.Payload.ApprovalReply->Feedback = "no"; }},
      {"plan digest too long", "approval_reply",
       [](auto& m) { m.Payload.ApprovalReply->PlanDigest = std::string(65, 'd'); }},
      {"no answers", "question_answer", [](auto& m) { m.Payload.QuestionAnswer->Answers.clear(); }},
      {"seventeen answers", "question_answer",
       [](auto& m) {
         auto& a = m.Payload.QuestionAnswer->Answers;
         for (int i = 1; i < 17; ++i) a.push_back(QuestionAnswer{"q:" + std::to_string(i), std::vector<std::string>{}, "x"});
       }},
      {"question answered twice", "question_answer",
       [](auto& m) { m.Payload.QuestionAnswer->Answers.push_back(m.Payload.QuestionAnswer->Answers[0]); }},
      {"absent option list", "question_answer",
       [](auto& m) { m.Payload.QuestionAnswer->Answers[0].OptionRefs.reset(); }},
      {"repeated option", "question_answer",
       [](auto& m) { m.Payload.QuestionAnswer->Answers[0].OptionRefs->push_back("q:0:o:1"); }},
      {"neither option nor custom answer", "question_answer",
       [](auto& m) { m.Payload.QuestionAnswer->Answers[0].OptionRefs->clear(); }},
      {"ack revision 0", "notification_ack", [](auto& m) { m.Payload.NotificationAck->NotificationRevision = 0; }},
      {"cancel without interaction", "question_cancel", [](auto& m) { m.Payload.QuestionCancel->InteractionID = ""; }},
  };
  for (const Case& c : cases) {
    ActionMutationRequest m = valid(c.kind);
    c.edit(m);
    auto [req, err] = ToActionRequest(m, device());
    EXPECT_TRUE(base::Is(err, ErrInvalidRequest)) << c.name;
    EXPECT_EQ(err.Message(), "agentcontrol: invalid request") << c.name;
    EXPECT_TRUE(req.ActionID.empty()) << c.name;
  }
  // A principal that is not a valid device.
  auto [req, err] = ToActionRequest(valid("interrupt"), auth::Principal());
  EXPECT_TRUE(base::Is(err, ErrInvalidRequest));

  // The edges that still pass.
  ActionMutationRequest edge = valid("question_answer");
  edge.Payload.QuestionAnswer->Answers[0].OptionRefs->clear();
  edge.Payload.QuestionAnswer->Answers[0].CustomAnswer = std::string(4096, 'c');
  EXPECT_FALSE(ToActionRequest(edge, device()).second);
  edge = valid("approval_reply");
  edge.Payload.ApprovalReply->PlanDigest = std::string(64, 'd');
  edge.Payload.ApprovalReply->Feedback = "change step 2";
  EXPECT_FALSE(ToActionRequest(edge, device()).second);
}

TEST(ActionPayload, DiscriminatorMismatchIsItsOwnError) {
  ActionPayload p;
  p.PromptInput = PromptInputPayload{"hi"};
  EXPECT_TRUE(base::Is(p.Validate("model_select"), ErrPayloadDiscriminatorMismatch));
  p.PromptInput->Text = "";
  EXPECT_TRUE(base::Is(p.Validate("prompt_input"), ErrInvalidRequest));
}

TEST(IdempotencyKeyReused, ReadsAndMatchesAsTheConflict) {
  base::Error err = NewIdempotencyKeyReusedError();
  EXPECT_EQ(err.Message(), "agentcontrol: idempotency conflict: key reused by a different request");
  EXPECT_TRUE(base::Is(err, ErrIdempotencyConflict));
  EXPECT_TRUE(IsIdempotencyKeyReused(base::Errorf("admit: %w", err)));
  EXPECT_FALSE(IsIdempotencyKeyReused(ErrIdempotencyConflict));
}

}  // namespace
}  // namespace corvanta::agentcontrol
