#include "dravik2/api/v1/pending.h"
#include "dravik2/api/v1/pending_v2.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "dravik2/internal/identity/identity.h"

namespace dravik2::api::v1 {
namespace {

using Declarations = std::map<std::string, providerapi::InteractionDeclaration>;

// Installs declarations for the providers named, and no other, for one test.
class fakeDeclarations {
 public:
  explicit fakeDeclarations(Declarations table) {
    SetInteractionDeclarationLookup([table = std::move(table)](std::string_view p, providerapi::InteractionDeclaration* out) {
      auto it = table.find(std::string(p));
      if (it == table.end()) return false;
      *out = it->second;
      return true;
    });
  }
  ~fakeDeclarations() { SetInteractionDeclarationLookup(nullptr); }
};

PendingInteractionOption Option(size_t i, size_t j, std::string label, std::string decision = "",
                                std::string scope = "") {
  PendingInteractionOption o;
  o.OptionRef = "q:" + std::to_string(i) + ":o:" + std::to_string(j);
  o.Ordinal = static_cast<int>(j);
  o.Label = label;
  o.ProviderValue = label;
  o.DecisionKind = std::move(decision);
  o.ScopeText = std::move(scope);
  return o;
}

PendingInteractionQuestion Question(size_t i, std::vector<PendingInteractionOption> options,
                                    std::string mode = "single") {
  PendingInteractionQuestion q;
  q.QuestionRef = "q:" + std::to_string(i);
  q.Ordinal = static_cast<int>(i);
  q.Prompt = "Go on?";
  q.AnswerMode = std::move(mode);
  q.Options = std::move(options);
  return q;
}

PendingInteractionItem Item(std::string runtime, std::string id, std::string kind = "question") {
  PendingInteractionItem it;
  it.InteractionID = std::move(id);
  it.RuntimeID = std::move(runtime);
  it.NativeCallID = "call-1";
  it.Provider = "claude";
  it.Kind = std::move(kind);
  it.Status = "pending";
  it.SourceRevision = "rev-1";
  it.Questions = std::vector{Question(0, {Option(0, 0, "Yes"), Option(0, 1, "No")})};
  return it;
}

std::vector<PendingInteractionOption> PlanOptions() {
  return {Option(0, 0, "Approve plan", "allow_once"), Option(0, 1, "Reject and keep planning", "reject")};
}

std::string Message(const base::Error& e) { return e ? e.Message() : "ok"; }

TEST(PendingDecisions, ListsAndScopeTexts) {
  struct Case {
    std::vector<std::string> kinds, scopes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"allow_once", "reject", "allow_session"}, {"", "", "this project"}, "ok"},
      {{}, {}, "ok"},
      {{"allow_once", "cancel", "reject", "allow_persistent", "allow_session"}, {"", "", "", "all", "s"}, "ok"},
      {{"allow_once", "allow_session", "reject"}, {"", "x", ""}, "pending decisions out of order"},
      {{"reject", "allow_once"}, {"", ""}, "pending decisions must start with allow_once"},
      {{"allow_once", "maybe"}, {"", ""}, "invalid pending decision kind"},
      {{"allow_once", "allow_session"}, {"", ""}, "invalid pending decision scope text"},
      {{"allow_once", "allow_session"}, {"", "a\tb"}, "invalid pending decision scope text"},
      {{"allow_once"}, {"anything"}, "invalid pending decision scope text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Message(detail::validPermissionDecisions(c.kinds, c.scopes)), c.want) << ::testing::PrintToString(c.kinds);
  }
  // On records: a permission item's options carry the list; other kinds carry none.
  fakeDeclarations decls(Declarations{{"claude", {}}});
  PendingInteractionItem perm = Item("r", "i", "permission");
  perm.Questions->front().Options = std::vector{Option(0, 0, "Yes", "allow_once"), Option(0, 1, "Always", "allow_session")};
  EXPECT_EQ(Message(perm.Validate()), "invalid pending decision scope text");
  (*perm.Questions->front().Options)[1].ScopeText = PendingScopeText("Bash(npm test)\n");
  EXPECT_EQ(Message(perm.Validate()), "ok");
  PendingInteractionItem question = Item("r", "i");
  (*question.Questions->front().Options)[0].DecisionKind = "allow_once";
  EXPECT_EQ(Message(question.Validate()), "decision kind on a non-permission option");
}

TEST(PendingScopeText, EscapesReplacesAndCuts) {
  EXPECT_EQ(PendingScopeText("rm -rf\nbuild"), "rm -rf\\nbuild");
  EXPECT_EQ(PendingScopeText("a\x01\x7f" "b\t"), "a\\x01\\x7fb\\t");
  EXPECT_EQ(PendingScopeText("\xc2\x85"), "\\u0085");
  EXPECT_EQ(PendingScopeText("x\xff\xfey"), "x\xEF\xBF\xBDy");
  const std::string cut = PendingScopeText(std::string(5000, 'a'));
  EXPECT_EQ(cut.size(), 4096u);
  EXPECT_EQ(cut, std::string(4093, 'a') + "\u2026");
  // A cut never splits a character.
  const std::string wide = PendingScopeText(std::string(4092, 'a') + std::string(10, '\n'));
  EXPECT_EQ(wide, std::string(4092, 'a') + "\\" + "\u2026");
}

TEST(PendingPlanApproval, NewPlansAndWherePlansMayAppear) {
  std::string plan = std::string(65535, 'p') + "\xc3\xa9";  // the cut falls inside "é"
  plan += std::string(70000 - plan.size(), 'q');
  PendingPlanApproval p = NewPendingPlanApproval(plan);
  EXPECT_EQ(p.Markdown.size(), 65535u);
  EXPECT_TRUE(p.Truncated);
  EXPECT_EQ(p.OriginalBytes, 70000);
  EXPECT_EQ(p.PlanDigest, base::encoding::HexEncode(base::crypto::Sha256(plan)));
  EXPECT_FALSE(p.TerminalPromptStaysOpen.has_value());
  EXPECT_EQ(Message(p.Validate()), "ok");
  PendingPlanApproval whole = NewPendingPlanApproval("# Plan\n");
  EXPECT_FALSE(whole.Truncated);
  EXPECT_EQ(Message(whole.Validate()), "ok");
  whole.Truncated = true;
  EXPECT_EQ(Message(whole.Validate()), "invalid pending plan approval");

  providerapi::InteractionDeclaration plans_as_permissions;
  plans_as_permissions.Produces.PlanApprovals = true;
  fakeDeclarations decls(Declarations{{"claude", plans_as_permissions}, {"codex", {}}});
  // As a permission item of a provider that raises plan approvals that way.
  PendingInteractionItem item = Item("r", "i", "permission");
  item.Questions->front().Options = PlanOptions();
  item.Plan = p;
  EXPECT_EQ(Message(item.Validate()), "ok");
  PendingInteractionItem as_question = item;
  as_question.Kind = "question";
  for (auto& o : *as_question.Questions->front().Options) o.DecisionKind.clear();
  EXPECT_EQ(Message(as_question.Validate()), "invalid pending plan approval item");
  // A question interaction of a provider without plan questions.
  PendingInteraction in{"i", "call", "codex", "question", "pending", "rev", std::vector{Question(0, {})}, {}, p};
  (*in.Questions)[0].Options = std::vector{Option(0, 0, "Approve plan"), Option(0, 1, "Reject and keep planning")};
  EXPECT_EQ(Message(in.Validate()), "invalid pending interaction plan");
  in.Plan.reset();
  EXPECT_EQ(Message(in.Validate()), "ok");
}

TEST(PendingRecords, QuestionOptionAndCollectionRules) {
  fakeDeclarations decls(Declarations{{"claude", {}}});
  PendingInteractionItem item = Item("r1", "a");
  (*item.Questions->front().Options)[1].ProviderValue = "no";
  EXPECT_EQ(Message(item.Validate()), "invalid pending interaction option");
  item.Kind = "elicitation";
  EXPECT_EQ(Message(item.Validate()), "invalid pending interaction option");
  item = Item("r1", "a");
  item.Questions->front().Options = std::vector<PendingInteractionOption>{};
  EXPECT_EQ(Message(item.Validate()), "ok");
  item.Questions->front().Options.reset();
  EXPECT_EQ(Message(item.Validate()), "invalid pending interaction question");
  item = Item("r1", "a");
  item.Capabilities.MultiSelect = true;
  EXPECT_EQ(Message(item.Validate()), "pending interaction capabilities do not match questions");

  PendingInteractionCollection c;
  c.SchemaVersion = "dv2.pending-interaction-collection.v1";
  c.SessionRef = *identity::EncodeSessionRef("claude:ab:abc");
  c.ChangeToken = 7;
  c.Coverage = {"unavailable", "source_missing", ""};
  c.Interactions = std::vector<PendingInteractionItem>{};
  EXPECT_EQ(Message(c.Validate()), "ok");
  c.Truncated = true;
  EXPECT_EQ(Message(c.Validate()), "truncated interaction collection must be partial");
  c.Truncated = false;
  c.Coverage = {"complete", "", "rev-1"};
  PendingInteractionItem bad = Item("r0", "z");
  bad.Status = "done";
  c.Interactions = std::vector{Item("r1", "b"), bad};
  EXPECT_EQ(Message(c.Validate()), "pending interactions are not canonical");
  c.Interactions = std::vector{Item("r1", "a"), Item("r1", "a")};
  EXPECT_EQ(Message(c.Validate()), "duplicate pending interaction");
  c.Interactions = std::vector{Item("r1", "a"), Item("r1", "b"), Item("r2", "a")};
  EXPECT_EQ(Message(c.Validate()), "ok");

  // What is encoded decodes to the same record.
  base::Result<std::string> text = c.MarshalJSON();
  ASSERT_TRUE(text.ok());
  PendingInteractionCollection back;
  EXPECT_EQ(Message(back.UnmarshalJSON(*text)), "ok");
  EXPECT_EQ(*back.MarshalJSON(), *text);
  EXPECT_EQ(Message(back.UnmarshalJSON(std::string(524289, ' '))), "pending interaction collection exceeds limit");
  std::string missing = *text;
  missing.replace(missing.find("\"truncated\":false"), 17, "\"truncated\":false,\"truncated\":true");
  EXPECT_NE(Message(back.UnmarshalJSON(missing)), "ok");
}

TEST(PendingRecords, ResponsesCarryAnInteractionExactlyWhenPending) {
  fakeDeclarations decls(Declarations{{"claude", {}}});
  PendingInteractionResponse r;
  r.SchemaVersion = "dv2.pending-interaction-response.v1";
  r.Status = "none";
  r.SessionRef = *identity::EncodeSessionRef("claude:ab:abc");
  EXPECT_EQ(Message(r.Validate()), "ok");
  PendingInteractionItem item = Item("r", "i");
  r.Interaction = PendingInteraction{item.InteractionID, item.NativeCallID, "claude", "question", "pending",
                                     item.SourceRevision, item.Questions, {}, std::nullopt};
  EXPECT_EQ(Message(r.Validate()), "pending interaction status/payload mismatch");
  r.Status = "pending";
  EXPECT_EQ(Message(r.Validate()), "ok");
  base::Result<std::string> text = r.MarshalJSON();
  ASSERT_TRUE(text.ok());
  PendingInteractionResponse back;
  EXPECT_EQ(Message(back.UnmarshalJSON(*text)), "ok");
  EXPECT_EQ(*back.MarshalJSON(), *text);
  r.Interaction.reset();
  EXPECT_EQ(Message(r.Validate()), "pending interaction status/payload mismatch");
  r.SessionRef = "not a ref";
  EXPECT_EQ(Message(r.Validate()), "invalid pending interaction session reference");

  PendingInteraction unknown{"i", "c", "grok", "question", "pending", "rev", item.Questions, {}, std::nullopt};
  EXPECT_EQ(Message(unknown.Validate()), "invalid pending interaction");  // not registered here
  EXPECT_EQ(Message(back.UnmarshalJSON("{\"schema_version\":\"\xff\"}")),
            "decode pending interaction response: pending interaction JSON is not valid UTF-8");
}

TEST(PendingDeclaration, StampsProviderFactsOnCopies) {
  providerapi::InteractionDeclaration decl;
  decl.CustomAnswerWithOptions = true;
  decl.PlanPromptStaysOpen = true;
  fakeDeclarations decls(Declarations{{"claude", decl}, {"codex", {}}});

  struct Case {
    std::string provider, mode;
    bool question_custom, caps_custom, want;
  };
  const std::vector<Case> cases = {
      {"claude", "multiple", true, false, true},   {"claude", "multiple", false, true, true},
      {"claude", "multiple", false, false, false}, {"claude", "single", true, true, false},
      {"claude", "unknown", true, true, false},    {"codex", "multiple", true, true, false},
      {"nobody", "multiple", true, true, false},
  };
  for (const Case& c : cases) {
    PendingInteractionItem item = Item("r", "i");
    item.Provider = c.provider;
    item.Questions->front().AnswerMode = c.mode;
    item.Questions->front().CustomAnswer = c.question_custom;
    item.Capabilities.CustomAnswer = c.caps_custom;
    std::optional<std::vector<PendingInteractionItem>> original = std::vector{item};
    auto declared = DeclarePendingInteractionItems(original);
    ASSERT_TRUE(declared && declared->size() == 1);
    const auto& got = declared->front().Questions->front().CustomAnswerWithOptions;
    ASSERT_TRUE(got.has_value()) << c.provider << " " << c.mode;
    EXPECT_EQ(*got, c.want) << c.provider << " " << c.mode;
    EXPECT_FALSE(original->front().Questions->front().CustomAnswerWithOptions.has_value());
  }
  EXPECT_FALSE(DeclarePendingInteractionItems(std::nullopt).has_value());

  PendingInteraction in{"i", "c", "claude", "question", "pending", "rev", std::nullopt, {}, NewPendingPlanApproval("p")};
  DeclarePendingInteraction(in);
  EXPECT_FALSE(in.Questions.has_value());
  ASSERT_TRUE(in.Plan->TerminalPromptStaysOpen.has_value());
  EXPECT_TRUE(*in.Plan->TerminalPromptStaysOpen);
  in.Provider = "codex";
  DeclarePendingInteraction(in);
  EXPECT_FALSE(*in.Plan->TerminalPromptStaysOpen);
}


PendingInteractionCollection Collection(std::vector<PendingInteractionItem> items) {
  PendingInteractionCollection c;
  c.SchemaVersion = "dv2.pending-interaction-collection.v1";
  c.SessionRef = *identity::EncodeSessionRef("claude:ab:abc");
  c.ChangeToken = 41;
  c.Coverage = {"complete", "", "rev-1"};
  c.Interactions = std::move(items);
  return c;
}

TEST(PendingV2, ConversionGivesEachKindItsPayload) {
  providerapi::InteractionDeclaration answers;
  answers.AnswerableWithoutPayload = [](std::string_view header) { return header == "Bash"; };
  fakeDeclarations decls(Declarations{{"claude", answers}, {"codex", {}}});

  PendingInteractionItem question = Item("r1", "a");
  PendingInteractionItem permission = Item("r1", "b", "permission");
  permission.Questions->front().Header = "Bash";
  permission.Questions->front().Options = std::vector{Option(0, 0, "Yes", "allow_once"), Option(0, 1, "No", "reject")};
  PendingInteractionItem codex_permission = permission;
  codex_permission.InteractionID = "c";
  codex_permission.Provider = "codex";
  PendingInteractionItem elicitation = Item("r2", "a", "elicitation");
  elicitation.Questions->push_back(Question(1, {Option(1, 0, "Red"), Option(1, 1, "Blue")}, "multiple"));
  elicitation.Capabilities = {true, true, true};

  auto [v2, err] =
      NewPendingInteractionCollectionV2(Collection({question, permission, codex_permission, elicitation}), 9);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(v2.Interactions->size(), 4u);
  for (const PendingInteractionItemV2& item : *v2.Interactions) {
    EXPECT_EQ(item.InteractionRevision, 41u);
    EXPECT_EQ(item.StateVersion, 9u);
  }
  const PendingInteractionItemV2& q = (*v2.Interactions)[0];
  ASSERT_TRUE(q.Question && !q.Permission && !q.Elicitation);
  EXPECT_TRUE(q.Question->Questions->front().CustomAnswerWithOptions.has_value());
  const PendingPermissionPayloadV2& p = *(*v2.Interactions)[1].Permission;
  EXPECT_EQ(p.RequestRef, "q:0");
  ASSERT_EQ(p.Decisions->size(), 2u);
  EXPECT_EQ((*p.Decisions)[1].DecisionRef, "q:0:o:1");
  EXPECT_EQ((*p.Decisions)[1].DecisionKind, "reject");
  EXPECT_EQ(p.AnswerableWithoutPayload, std::optional<bool>(true));
  EXPECT_FALSE(p.Presentation.has_value());
  EXPECT_EQ((*v2.Interactions)[2].Permission->AnswerableWithoutPayload, std::optional<bool>(false));
  const PendingElicitationPayloadV2& e = *(*v2.Interactions)[3].Elicitation;
  ASSERT_EQ(e.FieldList->size(), 2u);
  EXPECT_EQ((*e.FieldList)[1].InputMode, "multiple");
  EXPECT_EQ((*(*e.FieldList)[1].Choices)[0].ChoiceRef, "q:1:o:0");
  EXPECT_TRUE(e.MultiField && e.MultiSelect && e.CustomValues);

  base::Result<std::string> text = v2.MarshalJSON();
  ASSERT_TRUE(text.ok());
  PendingInteractionCollectionV2 back;
  EXPECT_EQ(Message(back.UnmarshalJSON(*text)), "ok");
  EXPECT_EQ(*back.MarshalJSON(), *text);

  auto [empty, empty_err] = NewPendingInteractionCollectionV2(Collection({}), 1);
  EXPECT_EQ(Message(empty_err), "ok");
  EXPECT_NE(empty.MarshalJSON()->find("\"interactions\":[]"), std::string::npos);
}

TEST(PendingV2, ConversionAndCollectionRefusals) {
  fakeDeclarations decls(Declarations{{"claude", {}}});
  PendingInteractionItem two = Item("r", "a", "permission");
  two.Questions->front().Options = std::vector{Option(0, 0, "Yes", "allow_once")};
  two.Questions->push_back(Question(1, {Option(1, 0, "Yes", "allow_once")}));
  two.Capabilities.MultiQuestion = true;
  auto [none, err] = NewPendingInteractionCollectionV2(Collection({two}), 1);
  EXPECT_EQ(Message(err), "permission interaction requires one request");
  EXPECT_FALSE(none.Interactions.has_value());
  EXPECT_EQ(Message(NewPendingInteractionCollectionV2(Collection({}), 0).second), "invalid pending interaction v2 source");
  PendingInteractionCollection bad = Collection({});
  bad.ChangeToken = 0;
  EXPECT_EQ(Message(NewPendingInteractionCollectionV2(bad, 1).second), "invalid pending interaction v2 source");

  auto [v2, ok] = NewPendingInteractionCollectionV2(Collection({Item("r", "a")}), 3);
  ASSERT_FALSE(ok) << ok.Message();
  PendingInteractionCollectionV2 c = v2;
  c.Truncated = true;
  EXPECT_EQ(Message(c.Validate()), "invalid pending interaction collection v2");
  c = v2;
  c.Interactions->front().InteractionRevision = 40;
  EXPECT_EQ(Message(c.Interactions->front().Validate()), "ok");
  EXPECT_EQ(Message(c.Validate()), "invalid pending interaction v2 item");
  c = v2;
  c.Interactions->push_back(c.Interactions->front());
  EXPECT_EQ(Message(c.Validate()), "duplicate pending interaction v2");

  PendingInteractionItemV2 item = v2.Interactions->front();
  item.Permission = PendingPermissionPayloadV2{"q:0", "Run?", "", std::vector<PendingPermissionDecisionV2>{}, false, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(Message(item.Validate()), "pending interaction v2 discriminator mismatch");
  item.Permission.reset();
  item.Kind = "permission";
  EXPECT_EQ(Message(item.Validate()), "pending interaction v2 discriminator mismatch");
  item.Kind = "survey";
  EXPECT_EQ(Message(item.Validate()), "pending interaction v2 discriminator mismatch");
}

TEST(PendingV2, PermissionAndElicitationPayloadRules) {
  PendingPermissionPayloadV2 p{"q:0", "Run npm test?", "Bash", std::vector<PendingPermissionDecisionV2>{}, false, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(Message(p.Validate()), "ok");
  p.Decisions = std::vector<PendingPermissionDecisionV2>{{"d", 0, "Approve plan", "", "allow_once", ""},
                                                         {"d", 1, "Reject and keep planning", "", "reject", ""}};
  EXPECT_EQ(Message(p.Validate()), "duplicate pending permission decision v2");
  (*p.Decisions)[1].DecisionRef = "e";
  p.Plan = NewPendingPlanApproval("the plan");
  EXPECT_EQ(Message(p.Validate()), "ok");
  std::swap((*p.Decisions)[0].Label, (*p.Decisions)[1].Label);
  EXPECT_EQ(Message(p.Validate()), "invalid pending plan approval v2");
  p.Plan.reset();
  (*p.Decisions)[0].DecisionKind = "reject";
  EXPECT_EQ(Message(p.Validate()), "pending decisions must start with allow_once");

  PendingElicitationPayloadV2 e;
  e.FieldList = std::vector<PendingElicitationFieldV2>{
      {"f0", "", 0, "Colour?", "", "single", std::vector<PendingElicitationChoiceV2>{{"c", 0, "Red", ""}}},
      {"f1", "", 1, "Size?", "", "single", std::vector<PendingElicitationChoiceV2>{{"c", 0, "L", ""}}},
      {"f2", "", 2, "Notes?", "", "unknown", std::vector<PendingElicitationChoiceV2>{}},
  };
  e.MultiField = true;
  EXPECT_EQ(Message(e.Validate()), "ok");  // equal choice refs in different fields
  (*e.FieldList)[1].InputMode = "multiple";
  EXPECT_EQ(Message(e.Validate()), "pending elicitation capabilities mismatch");
  e.MultiSelect = true;
  (*e.FieldList)[2].FieldRef = "f0";
  EXPECT_EQ(Message(e.Validate()), "duplicate pending elicitation field v2");
  (*e.FieldList)[2].FieldRef = "f2";
  (*e.FieldList)[2].Choices = std::vector<PendingElicitationChoiceV2>{{"x", 0, "A", ""}, {"x", 1, "B", ""}};
  EXPECT_EQ(Message(e.Validate()), "duplicate pending elicitation choice v2");
  (*e.FieldList)[2].Choices.reset();
  EXPECT_EQ(Message(e.Validate()), "invalid pending elicitation field v2");
}

}  // namespace
}  // namespace dravik2::api::v1
