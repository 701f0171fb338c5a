#include "dravik2/internal/provider/claude/registration/registration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "dravik2/internal/providerregistry/registry.h"
#include "dravik2/providerapi/availability.h"
#include "dravik2/providerapi/delivery.h"
#include "testing/providerhost.h"
#include "testing/sourcedir.h"

namespace dravik2::provider::claude::registration {
namespace {

using corvanta::testing::ProviderTestHost;
using Written = ProviderTestHost::Written;

std::string Fixture(const std::string& name) {
  std::ifstream in(::corvanta::testing::SourceDir() + "/dravik2/internal/provider/claude/registration/testdata/" +
                   name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ReasonOf(const base::Error& err) { return corvanta::testing::RejectionReason(err); }

// Records each call and answers as scripted.
class FakeChannels : public papi::NativeHandle, public Channels {
 public:
  ApprovalResult approval;
  papi::SendResult grant;
  papi::SendResult plan;
  std::vector<std::string> calls;
  papi::PlanDecision last_plan;

  ApprovalResult DeliverApproval(const base::Context&, const std::string&, const std::string& id,
                                 bool allow_once) override {
    calls.push_back("approval " + id + (allow_once ? " allow" : " deny"));
    return approval;
  }
  papi::SendResult DeliverGrant(const base::Context&, const std::string&, const std::string& id,
                                const std::string& ref, const std::string& kind) override {
    calls.push_back("grant " + id + " " + ref + " " + kind);
    return grant;
  }
  papi::SendResult DeliverPlan(const base::Context&, const std::string&, const std::string& id,
                               const papi::PlanDecision& d) override {
    calls.push_back("plan " + id);
    last_plan = d;
    return plan;
  }
  base::Error ResolveLocally(const base::Context&, const std::string&, const std::string& id) override {
    calls.push_back("resolve " + id);
    return {};
  }
};

std::vector<papi::PendingOption> Options(int n) {
  std::vector<papi::PendingOption> out;
  for (int i = 0; i < n; ++i) out.push_back({.Ref = "q:0:o:" + std::to_string(i), .Ordinal = i});
  return out;
}

papi::PendingQuestion Question(std::string ref, std::string mode, int options, bool custom = false) {
  std::vector<papi::PendingOption> opts = Options(options);
  for (auto& o : opts) o.Ref = ref + ":o:" + std::to_string(o.Ordinal);
  return papi::PendingQuestion{.Ref = ref, .AnswerMode = std::move(mode), .Options = opts, .CustomAnswer = custom};
}

papi::PendingInteraction QuestionInteraction(std::vector<papi::PendingQuestion> qs) {
  return papi::PendingInteraction{.ID = "i1", .Provider = "claude", .Kind = "question", .Questions = std::move(qs)};
}

papi::PendingInteraction Permission() {
  return papi::PendingInteraction{
      .ID = "p1",
      .Provider = "claude",
      .Kind = "permission",
      .Questions = {{.Ref = "q:0",
                     .AnswerMode = "single",
                     .Options = {{.Ref = "q:0:o:0", .Ordinal = 0, .DecisionKind = "allow_once"},
                                 {.Ref = "q:0:o:1", .Ordinal = 1, .DecisionKind = "allow_session"},
                                 {.Ref = "q:0:o:2", .Ordinal = 2, .DecisionKind = "reject"},
                                 {.Ref = "q:0:o:3", .Ordinal = 3, .DecisionKind = "cancel"}}}}};
}

papi::PendingInteraction PlanInteraction(bool feedback_required) {
  return papi::PendingInteraction{
      .ID = "p1",
      .Provider = "claude",
      .Kind = "permission",
      .Questions = {{.Ref = "q:0",
                     .AnswerMode = "single",
                     .Options = {{.Ref = "a", .Ordinal = 0, .ProviderValue = "Approve plan"},
                                 {.Ref = "r", .Ordinal = 1, .ProviderValue = "Reject and keep planning"}}}},
      .Plan = papi::PendingPlan{.Digest = "d1", .FeedbackRequired = feedback_required}};
}

papi::DeliveryRequest Waiting(papi::PendingInteraction in, std::string action) {
  std::string id = in.ID;
  return papi::DeliveryRequest{.SessionRef = "ref",
                               .Action = std::move(action),
                               .Binding = "pane",
                               .BindingGeneration = 3,
                               .Evidence = {.NeedsUser = true, .CoverageComplete = true, .Interactions = {in}},
                               .InteractionID = id};
}

// What the operations would type, one text per operation; a screen step
// shows as "screen(<wait>)".
std::vector<std::string> Shape(const std::vector<papi::TerminalOperation>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) {
    if (op.Screen) {
      out.push_back("screen(" + std::to_string(op.ScreenWait.Milliseconds()) + ")");
    } else if (!op.Raw.empty()) {
      out.push_back(op.Raw == "\x1b[1;5F" ? "ctrl-end" : "raw");
    } else if (!op.Literal.empty()) {
      out.push_back("'" + op.Literal + "'+" + std::to_string(op.Pause.Milliseconds()));
    } else {
      out.push_back(op.Key);
    }
  }
  return out;
}

base::Result<papi::DeliveryResult> Deliver(const papi::RuntimeContext& rt, const papi::DeliveryRequest& req) {
  return Provider().Deliver(base::Background(), rt, req);
}

TEST(Availability, FollowsTheEvidence) {
  papi::PendingInteraction answerable = QuestionInteraction({Question("q", "single", 2)});
  auto ready = [](papi::PendingInteraction in) {
    return papi::SessionEvidence{.NeedsUser = true, .CoverageComplete = true, .Interactions = {std::move(in)}};
  };
  papi::PendingInteraction gap = QuestionInteraction({Question("q", "single", 3)});
  gap.Questions[0].Options.erase(gap.Questions[0].Options.begin() + 1);
  papi::PendingInteraction other = answerable;
  other.Provider = "cursor";
  papi::SessionEvidence two = ready(answerable);
  two.Interactions.push_back(Permission());

  struct Case {
    std::string name;
    papi::AvailabilityRequest req;
    std::map<std::string, std::string> want;  // entry -> "" available, else reason
  };
  std::vector<Case> cases = {
      {"native binding",
       {.Binding = "native", .Evidence = ready(answerable)},
       {{"prompt_input", "action_disabled"}, {"question_answer", "action_disabled"}, {"terminate", "action_disabled"},
        {"i:question", "action_disabled"}}},
      {"evidence closed",
       {.Binding = "pane", .EvidenceClosed = true, .Evidence = {.CoverageComplete = true}},
       {{"prompt_input", ""}, {"terminate", "action_disabled"}, {"interrupt", "action_disabled"}}},
      {"incomplete coverage",
       {.Binding = "pane", .Evidence = {.NeedsUser = true, .Interactions = {answerable}}},
       {{"prompt_input", "action_disabled"}, {"question_answer", "unavailable"}, {"i:question", "unavailable"},
        {"approval_reply", "unavailable"}, {"terminate", ""}}},
      {"answerable question",
       {.Binding = "pane", .Evidence = ready(answerable)},
       {{"question_answer", ""}, {"i:question", ""}, {"approval_reply", "action_disabled"}}},
      {"17 questions",
       {.Binding = "pane",
        .Evidence = ready(QuestionInteraction(std::vector<papi::PendingQuestion>(17, Question("q", "single", 2))))},
       {{"question_answer", "action_disabled"}}},
      {"65 options",
       {.Binding = "pane", .Evidence = ready(QuestionInteraction({Question("q", "multiple", 65)}))},
       {{"question_answer", "action_disabled"}}},
      {"no options",
       {.Binding = "pane", .Evidence = ready(QuestionInteraction({Question("q", "single", 0, true)}))},
       {{"question_answer", "action_disabled"}}},
      {"ordinal gap", {.Binding = "pane", .Evidence = ready(gap)}, {{"question_answer", "action_disabled"}}},
      {"other provider", {.Binding = "pane", .Evidence = ready(other)}, {{"question_answer", "action_disabled"}}},
      {"two pending", {.Binding = "pane", .Evidence = two}, {{"question_answer", "action_disabled"}}},
      {"permission",
       {.Binding = "pane", .Evidence = ready(Permission())},
       {{"approval_reply", ""}, {"i:permission", ""}, {"question_cancel", "action_disabled"}}},
      {"working",
       {.Binding = "pane", .Evidence = {.Working = true, .CoverageComplete = true}},
       {{"prompt_input", ""}, {"interrupt", ""}, {"terminate", ""}, {"i:elicitation", "action_disabled"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    papi::AvailabilityProfile p = Provider().Availability(c.req);
    EXPECT_EQ(p.Actions.size(), 6u);
    EXPECT_EQ(p.Interactions.size(), 3u);
    EXPECT_FALSE(p.Actions.contains("model_select"));
    EXPECT_FALSE(p.Actions.contains("effort_select"));
    for (const auto& [entry, reason] : c.want) {
      const papi::Availability& a =
          entry.starts_with("i:") ? p.Interactions.at(entry.substr(2)) : p.Actions.at(entry);
      EXPECT_EQ(a.Available, reason.empty()) << entry;
      EXPECT_EQ(a.ReasonCode, reason) << entry;
      EXPECT_TRUE(a.DetailCode.empty());
      EXPECT_FALSE(a.TerminalOnly);
    }
  }
}

TEST(Screen, ResolveQuestionCursor) {
  std::string form = "Which one?\n  1. alpha\n  2. beta\n❯ 3. gamma\n  4. delta\n\nEnter to select · Esc to cancel\n";
  CursorKeys up = ResolveQuestionCursor(form, 0);
  EXPECT_TRUE(up.Found);
  EXPECT_EQ(up.Keys, (std::vector<std::string>{"Up", "Up"}));
  CursorKeys here = ResolveQuestionCursor(form, 2);
  EXPECT_TRUE(here.Found);
  EXPECT_TRUE(here.Keys.empty());
  EXPECT_EQ(ResolveQuestionCursor(form, 3).Keys, (std::vector<std::string>{"Down"}));
  EXPECT_FALSE(ResolveQuestionCursor(form, 67).Found);

  EXPECT_FALSE(ResolveQuestionCursor("❯ 0. zero\nEnter to select\n❯ 2. b\nEnter to select", 0).Found);
  EXPECT_FALSE(ResolveQuestionCursor("❯ 70. far\nEnter to select", 0).Found);
  EXPECT_TRUE(ResolveQuestionCursor("❯ 2. b\n❯ 70. far\nEnter to select", 0).Found);
  EXPECT_FALSE(ResolveQuestionCursor("Enter to select\n❯ 2. b\n", 0).Found);
  // A stale cursor row higher up: the lowest decides and needs its own hint.
  EXPECT_FALSE(ResolveQuestionCursor("❯ 1. a\nEnter to select\n❯ 3. c\n", 0).Found);
  EXPECT_EQ(ResolveQuestionCursor("❯ 1. a\nEnter to select\n  ❯ 3. c\nEnter to select", 0).Keys,
            (std::vector<std::string>{"Up", "Up"}));
}

TEST(Screen, ApprovalLinesAndRules) {
  struct Case {
    std::string line;
    int number;  // 0: not an option line
    std::string label;
  };
  for (const Case& c : std::vector<Case>{{"│ ❯ 1. Yes │", 1, "Yes"},
                                         {"    2. No, and tell Claude what to do differently", 2,
                                          "No, and tell Claude what to do differently"},
                                         {"› 3. No", 3, "No"},
                                         {"> +4. Maybe", 4, "Maybe"},
                                         {"10. Ten", 0, ""},
                                         {"1.Yes", 0, ""},
                                         {"0. Zero", 0, ""},
                                         {"1.  ", 0, ""},
                                         {"Do you want to proceed?", 0, ""}}) {
    std::optional<detail::OptionLine> o = detail::approvalOptionLine(c.line);
    EXPECT_EQ(o.has_value(), c.number != 0) << c.line;
    if (o) {
      EXPECT_EQ(o->Number, c.number) << c.line;
      EXPECT_EQ(o->Label, c.label) << c.line;
    }
  }
  EXPECT_TRUE(detail::approvalDialogRule("  ───  "));
  EXPECT_FALSE(detail::approvalDialogRule("──"));
  EXPECT_FALSE(detail::approvalDialogRule("──x──"));
  EXPECT_FALSE(detail::approvalDialogRule("╭───╮"));
}

TEST(Screen, LocateApprovalKeyOverDialogFixtures) {
  std::vector<std::vector<std::string>> seen;
  DialogTest accept = [&](const std::vector<std::string>& lines) {
    seen.push_back(lines);
    return true;
  };
  DialogTest refuse = [](const std::vector<std::string>&) { return false; };

  std::string bash = Fixture("permission_bash.txt");
  EXPECT_EQ(LocateApprovalKey(bash, "allow_once", accept), "1");
  EXPECT_EQ(LocateApprovalKey(bash, "reject", accept), "3");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().front(), " Bash command");
  EXPECT_EQ(seen.back().back(), " Do you want to proceed?");
  EXPECT_FALSE(LocateApprovalKey(bash, "reject", refuse));
  EXPECT_FALSE(LocateApprovalKey(bash, "cancel", accept));
  EXPECT_FALSE(LocateApprovalKey(bash, "reject", nullptr));

  std::string crlf;
  for (char ch : bash) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  EXPECT_EQ(LocateApprovalKey(crlf, "reject", accept), "3");
  EXPECT_EQ(LocateApprovalKey(Fixture("permission_boxed.txt"), "reject", accept), "3");
  EXPECT_EQ(LocateApprovalKey(Fixture("permission_boxed.txt"), "allow_once", accept), "1");
  EXPECT_FALSE(LocateApprovalKey(Fixture("permission_two_yes.txt"), "allow_once", accept));
  EXPECT_FALSE(LocateApprovalKey(Fixture("permission_no_rule.txt"), "reject", accept));

  // A line between the question and the options that is not the question.
  std::string interrupted = bash;
  interrupted.replace(interrupted.find(" ❯ 1. Yes"), 0, " (press a key)\n");
  EXPECT_FALSE(LocateApprovalKey(interrupted, "reject", accept));

  // No "No" option.
  std::string no_no = bash;
  no_no.replace(no_no.find("3. No,"), 6, "3. Nope,");
  EXPECT_FALSE(LocateApprovalKey(no_no, "allow_once", accept));

  // The rule 65 lines above the question is out of reach; 64 is not.
  std::string rule;
  for (int i = 0; i < 10; ++i) rule += "─";
  auto far = [&](int gap) {
    std::string text = rule + "\n";
    for (int i = 0; i < gap - 1; ++i) text += " filler\n";
    return text + " Do you want to proceed?\n ❯ 1. Yes\n   2. No\n";
  };
  EXPECT_EQ(LocateApprovalKey(far(64), "reject", accept), "2");
  EXPECT_FALSE(LocateApprovalKey(far(65), "reject", accept));
}

TEST(Questions, KeystrokeSequences) {
  struct Case {
    std::string name;
    papi::PendingInteraction in;
    std::vector<papi::QuestionAnswer> answers;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"multiple, positions 1 and 3",
       QuestionInteraction({Question("q", "multiple", 4)}),
       {{.QuestionRef = "q", .OptionRefs = {"q:o:3", "q:o:1"}}},
       {"ctrl-end", "screen(2000)", "Down", "Enter", "Down", "Down", "Enter", "Down", "Down", "Enter", "Enter"}},
      {"single, position 2",
       QuestionInteraction({Question("q", "single", 3)}),
       {{.QuestionRef = "q", .OptionRefs = {"q:o:2"}}},
       {"ctrl-end", "screen(2000)", "Enter"}},
      {"single, free text",
       QuestionInteraction({Question("q", "single", 3, true)}),
       {{.QuestionRef = "q", .CustomAnswer = "my way"}},
       {"ctrl-end", "screen(2000)", "Down", "Down", "Down", "'my way'+500", "Enter"}},
      {"two questions",
       QuestionInteraction({Question("a", "single", 2), Question("b", "multiple", 3)}),
       {{.QuestionRef = "b", .OptionRefs = {"b:o:0", "b:o:2"}}, {.QuestionRef = "a", .OptionRefs = {"a:o:0"}}},
       {"ctrl-end", "screen(2000)", "Enter", "Enter", "Down", "Down", "Enter", "Down", "Down", "Enter", "Enter"}},
      {"multiple, option and text",
       QuestionInteraction({Question("q", "multiple", 3, true)}),
       {{.QuestionRef = "q", .OptionRefs = {"q:o:1"}, .CustomAnswer = "also"}},
       {"ctrl-end", "screen(2000)", "Down", "Enter", "Down", "Down", "'also'+500", "Down", "Enter", "Enter"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<ProviderTestHost>();
    papi::DeliveryRequest req = Waiting(c.in, "question_answer");
    req.Answers = c.answers;
    // The cursor screen is never shown: the first step's failure leaves the
    // whole list in the host's record of calls.
    auto got = Deliver({.Host = host}, req);
    ASSERT_EQ(host->WriteCalls().size(), 1u) << got.error().Message();
    EXPECT_EQ(Shape(host->WriteCalls()[0].Operations), c.want);
  }
}

TEST(Questions, CursorStepDrivesTheWrite) {
  auto host = std::make_shared<ProviderTestHost>();
  host->SetScreens({"", "  1. a\n❯ 2. b\n  3. c\nEnter to select"});
  papi::DeliveryRequest req = Waiting(QuestionInteraction({Question("q", "single", 3)}), "question_answer");
  req.Answers = {{.QuestionRef = "q", .OptionRefs = {"q:o:2"}}};
  auto got = Deliver({.Host = host}, req);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, papi::Delivered("terminal"));
  EXPECT_EQ(host->Writes(), (std::vector<Written>{{.Raw = "\x1b[1;5F"}, {.Keys = {"Down", "Enter"}}}));
}

TEST(Questions, RefusalsAndDryRuns) {
  auto strict = ProviderTestHost::Strict();
  papi::DeliveryRequest req = Waiting(QuestionInteraction({Question("a", "single", 2), Question("b", "single", 2, true)}),
                                      "question_answer");
  req.DryRun = true;
  req.Answers = {{.QuestionRef = "a", .OptionRefs = {"a:o:0"}}, {.QuestionRef = "a", .OptionRefs = {"a:o:1"}}};
  EXPECT_EQ(ReasonOf(Deliver({.Host = strict}, req).error()), "invalid_request");

  struct Case {
    std::string name;
    papi::QuestionAnswer b;
  };
  for (const Case& c : std::vector<Case>{{"line feed", {.QuestionRef = "b", .CustomAnswer = "two\nlines"}},
                                         {"text with option on single", {.QuestionRef = "b", .OptionRefs = {"b:o:0"},
                                                                         .CustomAnswer = "x"}},
                                         {"unknown option", {.QuestionRef = "b", .OptionRefs = {"b:o:7"}}},
                                         {"nothing", {.QuestionRef = "b"}}}) {
    papi::DeliveryRequest r = req;
    r.Answers = {{.QuestionRef = "a", .OptionRefs = {"a:o:0"}}, c.b};
    EXPECT_EQ(ReasonOf(Deliver({.Host = strict}, r).error()), "invalid_request") << c.name;
  }

  req.Answers = {{.QuestionRef = "a", .OptionRefs = {"a:o:0"}}, {.QuestionRef = "b", .CustomAnswer = "ok"}};
  auto dry = Deliver({.Host = strict}, req);
  ASSERT_TRUE(dry.ok());
  EXPECT_EQ(*dry, (papi::DeliveryResult{.Route = "terminal"}));
  req.DryRun = false;
  req.Route = "approval";
  EXPECT_EQ(ReasonOf(Deliver({.Host = strict}, req).error()), "unavailable");
}

TEST(Permissions, NoHookFallsBackToTheDigitOnScreen) {
  auto host = std::make_shared<ProviderTestHost>();
  host->SetScreens({Fixture("permission_bash.txt")});
  auto channels = std::make_shared<FakeChannels>();
  channels->approval = {.Dialog = [](const std::vector<std::string>& lines) { return lines.front() == " Bash command"; },
                        .Err = papi::ErrNoLiveWait};
  papi::DeliveryRequest req = Waiting(Permission(), "approval_reply");
  req.RequestRef = "q:0";
  req.DecisionRef = "q:0:o:2";
  auto got = Deliver({.Host = host, .Native = channels}, req);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, papi::Delivered("approval"));
  EXPECT_EQ(host->Writes(), (std::vector<Written>{{.Keys = {"3"}}}));
  EXPECT_EQ(channels->calls, (std::vector<std::string>{"approval p1 deny"}));
  EXPECT_EQ(host->FenceGenerations(), std::vector<uint64_t>{3});

  // Not on screen: settled at the terminal.
  host = std::make_shared<ProviderTestHost>();
  host->SetScreens({"$ "});
  channels->calls.clear();
  auto gone = Deliver({.Host = host, .Native = channels}, req);
  EXPECT_EQ(ReasonOf(gone.error()), "stale_interaction_revision");
  EXPECT_EQ(channels->calls, (std::vector<std::string>{"approval p1 deny", "resolve p1"}));
  EXPECT_TRUE(host->Writes().empty());
}

TEST(Permissions, NativeOutcomesAndRefusals) {
  papi::DeliveryRequest req = Waiting(Permission(), "approval_reply");
  req.RequestRef = "q:0";
  req.DecisionRef = "q:0:o:0";
  for (std::string outcome : {"delivered", "indeterminate"}) {
    auto host = std::make_shared<ProviderTestHost>();
    auto channels = std::make_shared<FakeChannels>();
    channels->approval = {.Outcome = outcome};
    auto got = Deliver({.Host = host, .Native = channels}, req);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, (papi::DeliveryResult{.Outcome = outcome, .Route = "approval"}));
    EXPECT_EQ(channels->calls, (std::vector<std::string>{"approval p1 allow"}));
  }

  auto strict = ProviderTestHost::Strict();
  auto host = std::make_shared<ProviderTestHost>();
  auto channels = std::make_shared<FakeChannels>();
  channels->grant = {.Err = papi::ErrNoLiveWait};
  papi::DeliveryRequest grant = req;
  grant.DecisionRef = "q:0:o:1";
  EXPECT_EQ(ReasonOf(Deliver({.Host = host, .Native = channels}, grant).error()), "unavailable");
  EXPECT_EQ(channels->calls, (std::vector<std::string>{"grant p1 q:0:o:1 allow_session"}));
  EXPECT_TRUE(host->Writes().empty());

  channels->calls.clear();
  papi::DeliveryRequest cancel = req;
  cancel.DecisionRef = "q:0:o:3";
  EXPECT_EQ(ReasonOf(Deliver({.Host = strict, .Native = channels}, cancel).error()), "unavailable");
  EXPECT_TRUE(channels->calls.empty());
  EXPECT_EQ(ReasonOf(Deliver({.Host = strict}, req).error()), "unavailable");

  channels->approval = {.Outcome = "no_waiter"};
  EXPECT_EQ(ReasonOf(Deliver({.Host = host, .Native = channels}, req).error()), "unavailable");
  host->FailFence(papi::ErrSessionNotBound);
  EXPECT_EQ(Deliver({.Host = host, .Native = channels}, req).error(), papi::ErrSessionNotBound);
}

TEST(Plans, OnlyNative) {
  auto strict = ProviderTestHost::Strict();
  papi::DeliveryRequest req = Waiting(PlanInteraction(false), "approval_reply");
  req.RequestRef = "q:0";
  req.DecisionRef = "r";
  req.PlanDigest = "d1";
  EXPECT_EQ(ReasonOf(Deliver({.Host = strict}, req).error()), "unavailable");

  auto host = std::make_shared<ProviderTestHost>();
  auto channels = std::make_shared<FakeChannels>();
  channels->plan = {.Err = papi::ErrNoLiveWait};
  EXPECT_EQ(ReasonOf(Deliver({.Host = host, .Native = channels}, req).error()), "stale_interaction_revision");
  EXPECT_EQ(channels->last_plan, (papi::PlanDecision{.Approve = false, .Digest = "d1"}));

  channels->plan = {.Outcome = "delivered"};
  auto got = Deliver({.Host = host, .Native = channels}, req);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, papi::Delivered("plan"));

  // A plan that requires feedback refuses a rejection without it.
  papi::DeliveryRequest required = Waiting(PlanInteraction(true), "approval_reply");
  required.RequestRef = "q:0";
  required.DecisionRef = "r";
  required.PlanDigest = "d1";
  EXPECT_EQ(ReasonOf(Deliver({.Host = strict, .Native = channels}, required).error()), "invalid_request");
  required.Feedback = "add tests first";
  ASSERT_TRUE(Deliver({.Host = host, .Native = channels}, required).ok());
  EXPECT_EQ(channels->last_plan.Feedback, "add tests first");
}

TEST(TurnsAndCommands, TerminalActions) {
  auto host = std::make_shared<ProviderTestHost>();
  papi::DeliveryRequest req{.SessionRef = "ref", .Action = "terminate", .Binding = "pane"};
  auto idle = Deliver({.Host = host}, req);
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(*idle, papi::Delivered("terminal"));
  EXPECT_TRUE(host->Writes().empty());
  req.Evidence.Working = true;
  ASSERT_TRUE(Deliver({.Host = host}, req).ok());
  EXPECT_EQ(host->Writes(), (std::vector<Written>{{.Raw = "\x03"}}));

  req.Action = "prompt_input";
  auto prompt = Deliver({}, req);
  ASSERT_TRUE(prompt.ok());
  EXPECT_EQ(prompt->Outcome, "delivered");

  req.Action = "model_select";
  req.Model = "opus";
  EXPECT_EQ(ReasonOf(Deliver({.Host = host}, req).error()), "action_disabled");
  req.EncodeCommand = [](std::string_view command) { return papi::TypedTextThenEnter(command); };
  ASSERT_TRUE(Deliver({.Host = host}, req).ok());
  EXPECT_EQ(host->Writes().at(1).Literal, "/model opus");
  req.Action = "effort_select";
  req.Effort = "high";
  ASSERT_TRUE(Deliver({.Host = host}, req).ok());
  EXPECT_EQ(host->Writes().at(3).Literal, "/effort high");

  req.Action = "interrupt";
  req.Evidence.Working = false;
  EXPECT_EQ(ReasonOf(Deliver({.Host = host}, req).error()), "action_disabled");
  req.Action = "question_cancel";
  EXPECT_EQ(ReasonOf(Deliver({.Host = host}, req).error()), "action_disabled");
  req.Action = "terminate";
  req.Binding = "native";
  EXPECT_EQ(ReasonOf(Deliver({.Host = host}, req).error()), "action_disabled");
}

TEST(Declarations, VersionsAnswersAndStableRecords) {
  for (std::string_view v : {"2.1.14 (Claude Code)", "2.1.0"}) EXPECT_EQ(detail::productVersionBucket(v), "claude_2_1");
  for (std::string_view v : {"2.10.1", "2.1", "2.1.x", "v2.1.3", "", "2.1.3 (Claude)"}) {
    EXPECT_EQ(detail::productVersionBucket(v), "unknown") << v;
  }

  papi::RecordedAnswers two =
      QuotedAnswers("  User has answered your questions: \"Which db?\"=\"sqlite\", \"Say \\\"hi\\\"?\"=\"yes\"");
  ASSERT_TRUE(two.Found);
  ASSERT_EQ(two.Answers.size(), 2u);
  EXPECT_EQ(two.Answers[0].Question, "Which db?");
  EXPECT_EQ(two.Answers[0].Answer, "sqlite");
  EXPECT_EQ(two.Answers[1].Question, "Say \\\"hi\\\"?");
  EXPECT_TRUE(two.Answers[1].ID.empty());
  papi::RecordedAnswers none = QuotedAnswers("The user answered: sqlite");
  EXPECT_FALSE(none.Found);
  EXPECT_TRUE(none.Answers.empty());
  EXPECT_FALSE(QuotedAnswers("\"a\"=\"b\"").Found);

  EXPECT_TRUE(detail::answerableWithoutPayload("Permission"));
  EXPECT_FALSE(detail::answerableWithoutPayload("permission"));
  EXPECT_FALSE(detail::answerableWithoutPayload("Permissions"));

  Provider p;
  EXPECT_EQ(p.ActionDeclaration(), p.ActionDeclaration());
  EXPECT_EQ(p.ControlDeclaration(), p.ControlDeclaration());
  EXPECT_EQ(p.SetupDeclaration(), p.SetupDeclaration());
  EXPECT_EQ(p.HookDeclaration().DefaultSourceVersion, "claude-hook.v1");
  EXPECT_EQ(p.ToolDeclaration().Tools, p.ToolDeclaration().Tools);
  EXPECT_EQ(p.ToolDeclaration().Tools->size(), 15u);
  EXPECT_EQ(p.ToolDeclaration().Tools->at("multiedit"), (papi::ToolForm{"edit", "edits"}));
  papi::IdentityDeclaration id = p.IdentityDeclaration();
  EXPECT_TRUE(id.MatchProcess(papi::ProcessCandidate{.Args = {"/usr/local/bin/Claude "}}));
  EXPECT_TRUE(id.MatchProcess(papi::ProcessCandidate{.ExecutableName = "claude-code"}));
  EXPECT_EQ(id.ProductVersionBucket("2.1.9"), "claude_2_1");
  EXPECT_EQ(p.SetupDeclaration().Fullscreen->Suggestion,
            "Claude Code isn't set to fullscreen, so its output can break in the remote terminal. Run /tui fullscreen "
            "in Claude Code, or set \"tui\": \"fullscreen\" in ~/.claude/settings.json.");

  // The registry reaches the same provider.
  const papi::Provider* registered = providerregistry::Lookup("claude");
  ASSERT_NE(registered, nullptr);
  EXPECT_NE(papi::Implements<papi::ActionDeliverer>(registered), nullptr);
  EXPECT_EQ(papi::Implements<papi::ActionObserver>(registered), nullptr);
  EXPECT_EQ(providerregistry::Control("claude").ApprovalWait, "blocking");
  EXPECT_EQ(providerregistry::Read("claude"), papi::ReadDeclaration{});
}

}  // namespace
}  // namespace dravik2::provider::claude::registration
