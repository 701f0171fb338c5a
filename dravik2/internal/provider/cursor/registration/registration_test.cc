#include "dravik2/internal/provider/cursor/registration/registration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "dravik2/internal/providerregistry/registry.h"
#include "dravik2/providerapi/delivery.h"
#include "testing/providerhost.h"
#include "testing/sourcedir.h"

namespace dravik2::provider::cursor::registration {
namespace {

using corvanta::testing::ProviderTestHost;
using Written = ProviderTestHost::Written;

std::string Fixture(const std::string& name) {
  std::ifstream in(::corvanta::testing::SourceDir() + "/dravik2/internal/provider/cursor/registration/testdata/" +
                   name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A question form drawn as the agent draws it.
std::string Form(int index, int count, std::string prompt, std::vector<std::string> rows) {
  std::vector<std::string> lines = {"Clarifying Questions", "", "Question " + std::to_string(index) + " of " +
                                    std::to_string(count), "", std::to_string(index) + ". " + prompt, ""};
  for (std::string& r : rows) lines.push_back(std::move(r));
  lines.push_back("");
  lines.push_back("Enter next/submit · Esc cancel");
  std::string out = "┌──────────┐\n";
  for (const std::string& l : lines) out += "│ " + l + " │\n";
  return out + "└──────────┘\n";
}

std::string ReasonOf(const base::Error& err) { return corvanta::testing::RejectionReason(err); }

papi::PendingQuestion Question(std::string ref, std::string prompt, std::vector<std::string> labels) {
  papi::PendingQuestion q{.Ref = ref, .Prompt = std::move(prompt), .AnswerMode = "multiple", .CustomAnswer = true};
  for (size_t i = 0; i < labels.size(); ++i) {
    q.Options.push_back({.Ref = ref + ":o:" + std::to_string(i), .Ordinal = static_cast<int>(i),
                         .ProviderValue = labels[i]});
  }
  return q;
}

papi::PendingInteraction Questions(std::vector<papi::PendingQuestion> qs) {
  return papi::PendingInteraction{.ID = "i1", .Provider = "cursor", .Kind = "question", .Questions = std::move(qs),
                                  .ScreenAnchors = {"Clarifying Questions", "first prompt"}};
}

papi::PendingInteraction Permission(std::string kind, std::string anchor) {
  return papi::PendingInteraction{
      .ID = "p1",
      .Provider = "cursor",
      .Kind = "permission",
      .Questions = {{.Ref = "q:0",
                     .AnswerMode = "single",
                     .Options = {{.Ref = "q:0:o:0", .Ordinal = 0, .ProviderValue = "Allow once",
                                  .DecisionKind = "allow_once"},
                                 {.Ref = "q:0:o:1", .Ordinal = 1, .ProviderValue = "Deny", .DecisionKind = "reject"}}}},
      .ScreenAnchors = {std::move(kind), std::move(anchor)}};
}

papi::DeliveryRequest Waiting(papi::PendingInteraction in, std::string action) {
  std::string id = in.ID;
  return papi::DeliveryRequest{.SessionRef = "ref",
                               .Action = std::move(action),
                               .Binding = "pane",
                               .Evidence = {.NeedsUser = true, .CoverageComplete = true, .Interactions = {in}},
                               .InteractionID = id};
}

base::Result<papi::DeliveryResult> Deliver(const papi::RuntimeContext& rt, const papi::DeliveryRequest& req) {
  return Provider().Deliver(base::Background(), rt, req);
}

TEST(Identity, ProcessesAndVersions) {
  auto candidate = [](std::string path, std::vector<std::string> args, std::string name = "cursor-agent") {
    return papi::ProcessCandidate{.ExecutablePath = std::move(path), .ExecutableName = name, .Name = name,
                                  .Args = std::move(args)};
  };
  EXPECT_FALSE(detail::matchProcess(candidate("/usr/bin/cursor-agent", {"cursor-agent", "worker-server"})));
  EXPECT_FALSE(detail::matchProcess(
      candidate("/usr/bin/cursor-agent", {"cursor-agent", "/opt/agent/worker.tsx", "worker-server"})));
  EXPECT_TRUE(detail::matchProcess(candidate("/usr/bin/cursor-agent", {"cursor-agent", "--foo"})));

  std::string runtime = "/home/u/.local/share/cursor-agent/versions/2026.09.30-0123abc/node";
  EXPECT_TRUE(detail::versionedRuntime(runtime));
  EXPECT_TRUE(detail::matchProcess(candidate(runtime, {"node"}, "node")));
  EXPECT_TRUE(detail::versionedRuntime("/opt//cursor-agent/versions/./r1/cursor-agent-sea"));
  EXPECT_FALSE(detail::versionedRuntime("/home/u/.local/share/cursor-agent/releases/2026.09.30-0123abc/node"));
  EXPECT_FALSE(detail::versionedRuntime("home/u/.local/share/cursor-agent/versions/2026.09.30-0123abc/node"));
  EXPECT_FALSE(detail::versionedRuntime("/home/u/cursor-agent/versions/r1/python"));
  EXPECT_FALSE(detail::matchProcess(candidate("/usr/bin/node", {"node"}, "node")));

  EXPECT_EQ(detail::productVersionBucket("2026.09.30-0123abc"), "cursor_2026_09");
  for (std::string_view v : {"2026.9.30-0123abc", "2026.09.30", "2026.09.30-ABCDEF0", "2026.09.30-abc",
                             "2026.13.01-0123abc", "2026.10.01-0123abc", "2026.09.00-0123abc"}) {
    EXPECT_EQ(detail::productVersionBucket(v), "unknown") << v;
  }
}

TEST(ParseScreen, QuestionForms) {
  EXPECT_EQ(ParseScreen("").Dialog, "none");
  EXPECT_EQ(ParseScreen("  \n\t\n   ").Dialog, "none");

  std::string form = Fixture("question_form.txt");
  ParsedScreen q = ParseScreen(form);
  ASSERT_EQ(q.Dialog, "question");
  ASSERT_TRUE(q.Form);
  EXPECT_EQ(q.Form->Title, "Clarifying Questions");
  EXPECT_EQ(q.Form->Index, 2);
  EXPECT_EQ(q.Form->Count, 3);
  EXPECT_EQ(q.Form->Prompt, "Which database should we use?");
  EXPECT_FALSE(q.Form->Multiple);
  EXPECT_EQ(q.Form->Rows, (std::vector<formRow>{{.Label = "SQLite", .Focused = true},
                                                {.Label = "Postgres"},
                                                {.Label = "Other: (type to answer)"}}));
  EXPECT_TRUE(q.Text.starts_with("Clarifying Questions\nQuestion 2 of 3\n"));

  EXPECT_EQ(ParseScreen(Replace(form, "2. Which", "1. Which")).Dialog, "none");
  EXPECT_EQ(ParseScreen(Replace(form, "Enter next/submit", "Enter to go on")).Dialog, "none");
  EXPECT_EQ(ParseScreen(Replace(form, "[ ] Other: (type", "[ ] Else: (type")).Dialog, "none");

  ParsedScreen wrapped = ParseScreen(Fixture("question_wrapped.txt"));
  ASSERT_TRUE(wrapped.Form);
  EXPECT_TRUE(wrapped.Form->Multiple);
  EXPECT_EQ(wrapped.Form->Prompt, "Which checks should run before the release is cut?");
  ASSERT_EQ(wrapped.Form->Rows.size(), 3u);
  EXPECT_EQ(wrapped.Form->Rows[0].Label, "The unit tests of every package, including the slow integration suites");
  EXPECT_TRUE(wrapped.Form->Rows[1].Selected);

  // A box broken by a line without its side bar is none; a box lower down
  // still counts.
  std::string broken = Replace(form, "│ Question 2 of 3", "  Question 2 of 3");
  EXPECT_EQ(ParseScreen(broken).Dialog, "none");
  EXPECT_EQ(ParseScreen(broken + "\n" + Form(1, 1, "Pick", {"› [ ] a", "  [ ] Other: (type to answer)"})).Dialog,
            "question");
}

TEST(ParseScreen, PermissionDialogs) {
  ParsedScreen command = ParseScreen(Fixture("command_dialog.txt"));
  EXPECT_EQ(command.Dialog, "permission");
  EXPECT_EQ(command.Permission, "shell");
  EXPECT_FALSE(command.Feedback);
  EXPECT_EQ(command.Text, "Run this command?\n$ rm -rf build/tmp\nin /work/project\n→ Run (y)\nSkip (n)");
  EXPECT_EQ(ParseScreen(Replace(Fixture("command_dialog.txt"), "Run this command?", "Run this command")).Dialog,
            "none");

  EXPECT_EQ(ParseScreen(Fixture("delete_dialog.txt")).Permission, "delete");

  ParsedScreen feedback = ParseScreen(Fixture("feedback.txt"));
  EXPECT_EQ(feedback.Dialog, "permission");
  EXPECT_TRUE(feedback.Feedback);
  EXPECT_EQ(feedback.Permission, "shell");
  EXPECT_EQ(ParseScreen("some output\n\n → Tell the agent what to do instead\n").Dialog, "none");

  std::string trust_screen = Fixture("workspace_trust.txt");
  ParsedScreen trust = ParseScreen(trust_screen);
  EXPECT_EQ(trust.Dialog, "permission");
  EXPECT_EQ(trust.Permission, "");
  for (std::string check : {"permission", "feedback"}) {
    for (std::string kind : {"shell", "delete"}) {
      EXPECT_FALSE(screenMatches(trust_screen, {.Check = check, .Anchor = "Workspace", .Permission = kind}));
    }
  }
}

TEST(ParseScreen, RuleLength) {
  std::string rule19, rule20;
  for (int i = 0; i < 19; ++i) rule19 += "─";
  rule20 = rule19 + "─";
  std::string dialog = "\n Run this command?\n $ make\n → Run (y)\n";
  EXPECT_EQ(ParseScreen(rule20 + dialog).Dialog, "permission");
  EXPECT_EQ(ParseScreen(rule19 + dialog).Dialog, "none");
}

TEST(ScreenMatches, SelectionSteps) {
  screenStep step{.Check = "selection", .Title = "Clarifying Questions", .Index = 1, .Count = 1, .Prompt = "Pick",
                  .Labels = {"a", "b", "c"}, .Selected = {0, 2}};
  auto form = [](std::string a, std::string b, std::string c, std::string other) {
    return Form(1, 1, "Pick", {"› [" + a + "] a", "  [" + b + "] b", "  [" + c + "] c", "  [" + other + "] " +
                                   (other == "x" ? "Other: my own" : "Other: (type to answer)")});
  };
  EXPECT_TRUE(screenMatches(form("x", " ", "x", " "), step));
  EXPECT_FALSE(screenMatches(form("x", "x", "x", " "), step));
  EXPECT_FALSE(screenMatches(form("x", " ", " ", " "), step));
  EXPECT_FALSE(screenMatches(form("x", " ", "x", "x"), step));
  step.Selected = {};
  step.OtherText = "my  own";
  EXPECT_TRUE(screenMatches(form(" ", " ", " ", "x"), step));
  step.Check = "question";
  step.OtherText.clear();
  EXPECT_TRUE(screenMatches(form(" ", " ", " ", " "), step));
  step.Title = "Other title";
  EXPECT_FALSE(screenMatches(form(" ", " ", " ", " "), step));
}

TEST(Availability, ExplainsDialogsToAnswerAtTheTerminal) {
  auto profile = [](papi::AvailabilityRequest req) { return Provider().Availability(req); };
  auto ready = [](std::vector<papi::PendingInteraction> ins) {
    return papi::SessionEvidence{.NeedsUser = true, .CoverageComplete = true, .Interactions = std::move(ins)};
  };
  papi::Availability unattributed{.ReasonCode = "unavailable", .DetailCode = "cursor_dialog_unattributed",
                                  .TerminalOnly = true};

  auto write = profile({.Binding = "pane", .Evidence = ready({Permission("write", "x")})});
  EXPECT_EQ(write.Actions["approval_reply"], unattributed);
  EXPECT_EQ(write.Interactions["permission"], unattributed);
  EXPECT_EQ(write.Actions["question_answer"].ReasonCode, "action_disabled");
  auto shell = profile({.Binding = "pane", .Evidence = ready({Permission("shell", "rm -rf build/tmp")})});
  EXPECT_TRUE(shell.Actions["approval_reply"].Available);

  papi::PendingInteraction no_anchor = Questions({Question("q", "Pick", {"a"})});
  no_anchor.ScreenAnchors[0].clear();
  EXPECT_EQ(profile({.Binding = "pane", .Evidence = ready({no_anchor})}).Actions["question_answer"], unattributed);
  papi::PendingInteraction no_text = Questions({Question("q", "Pick", {"a"})});
  EXPECT_TRUE(profile({.Binding = "pane", .Evidence = ready({no_text})}).Actions["question_answer"].Available);
  no_text.Questions[0].CustomAnswer = false;
  EXPECT_EQ(profile({.Binding = "pane", .Evidence = ready({no_text})}).Actions["question_answer"], unattributed);

  papi::Availability multiple{.ReasonCode = "unavailable", .DetailCode = "multiple_pending_interactions",
                              .TerminalOnly = true};
  papi::SessionEvidence two = ready({Permission("shell", "x"), Questions({Question("q", "Pick", {"a"})})});
  auto both = profile({.Binding = "pane", .Evidence = two});
  EXPECT_EQ(both.Actions["question_answer"], multiple);
  EXPECT_EQ(both.Actions["approval_reply"], multiple);
  EXPECT_EQ(both.Interactions["question"], multiple);
  two.CoverageComplete = false;
  auto incomplete = profile({.Binding = "pane", .Evidence = two});
  EXPECT_EQ(incomplete.Actions["question_answer"], (papi::Availability{.ReasonCode = "unavailable"}));
  EXPECT_EQ(incomplete.Actions["approval_reply"], (papi::Availability{.ReasonCode = "unavailable"}));

  auto closed = profile({.Binding = "pane", .EvidenceClosed = true, .Evidence = ready({no_anchor})});
  EXPECT_EQ(closed.Actions["question_answer"], (papi::Availability{.ReasonCode = "action_disabled"}));
  EXPECT_EQ(closed.Actions["prompt_input"].ReasonCode, "action_disabled");

  for (const auto& p : {write, shell, both, incomplete, closed,
                        profile({.Binding = "pane", .Evidence = {.Working = true, .CoverageComplete = true}})}) {
    for (std::string action : {"interrupt", "terminate", "question_cancel"}) {
      EXPECT_EQ(p.Actions.at(action).ReasonCode, "action_disabled") << action;
    }
    EXPECT_EQ(p.Interactions.at("elicitation").ReasonCode, "action_disabled");
  }
}

TEST(Permissions, KeysBetweenScreenChecks) {
  std::string command = Fixture("command_dialog.txt");
  papi::DeliveryRequest allow = Waiting(Permission("shell", "rm -rf build/tmp"), "approval_reply");
  allow.RequestRef = "q:0";
  allow.DecisionRef = "q:0:o:0";
  auto host = std::make_shared<ProviderTestHost>();
  host->SetScreens({command});
  ASSERT_TRUE(Deliver({.Host = host}, allow).ok());
  ASSERT_EQ(host->WriteCalls().size(), 1u);
  std::vector<papi::TerminalOperation> ops = host->WriteCalls()[0].Operations;
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_TRUE(ops[0].Screen);
  EXPECT_EQ(ops[0].ScreenWait, 2 * base::Second);
  EXPECT_EQ(host->Writes(), (std::vector<Written>{{.Keys = {"y"}, .Pause = 120 * base::Millisecond}}));

  papi::DeliveryRequest deny = allow;
  deny.DecisionRef = "q:0:o:1";
  host = std::make_shared<ProviderTestHost>();
  host->SetScreens({command, Fixture("feedback.txt")});
  ASSERT_TRUE(Deliver({.Host = host}, deny).ok());
  EXPECT_EQ(host->Writes(), (std::vector<Written>{{.Keys = {"n"}, .Pause = 120 * base::Millisecond},
                                                  {.Keys = {"Enter"}, .Pause = 120 * base::Millisecond}}));

  papi::DeliveryRequest delete_deny = Waiting(Permission("delete", "old-plan.md"), "approval_reply");
  delete_deny.RequestRef = "q:0";
  delete_deny.DecisionRef = "q:0:o:1";
  host = std::make_shared<ProviderTestHost>();
  host->SetScreens({Fixture("delete_dialog.txt")});
  ASSERT_TRUE(Deliver({.Host = host}, delete_deny).ok());
  EXPECT_EQ(host->WriteCalls()[0].Operations.size(), 2u);
  EXPECT_EQ(host->Writes(), (std::vector<Written>{{.Keys = {"n"}, .Pause = 120 * base::Millisecond}}));

  // The dialog goes away after "n": the feedback check fails, nothing more
  // is typed, and the write is indeterminate.
  host = std::make_shared<ProviderTestHost>();
  host->SetScreens({command, "$ "});
  base::Error err = Deliver({.Host = host}, deny).error();
  EXPECT_TRUE(papi::WriteIndeterminate(err)) << err.Message();
  EXPECT_EQ(host->Writes(), (std::vector<Written>{{.Keys = {"n"}, .Pause = 120 * base::Millisecond}}));

  // Another dialog on screen: nothing typed at all.
  host = std::make_shared<ProviderTestHost>();
  host->SetScreens({Fixture("delete_dialog.txt")});
  EXPECT_EQ(Deliver({.Host = host}, allow).error(), papi::ErrScreenDoesNotShowDialog);
  EXPECT_TRUE(host->Writes().empty());
}

TEST(Permissions, RefusalsAndDryRun) {
  auto strict = ProviderTestHost::Strict();
  papi::DeliveryRequest req = Waiting(Permission("shell", "rm -rf build/tmp"), "approval_reply");
  req.RequestRef = "q:0";
  req.DecisionRef = "q:0:o:0";
  struct Case {
    std::string name;
    std::function<void(papi::DeliveryRequest&)> change;
  };
  for (const Case& c : std::vector<Case>{{"unknown option", [](auto& r) { r.DecisionRef = "q:0:o:5"; }},
                                         {"other request", [](auto& r) { r.RequestRef = "q:1"; }},
                                         {"plan digest", [](auto& r) { r.PlanDigest = "d"; }},
                                         {"feedback", [](auto& r) { r.Feedback = "no"; }}}) {
    papi::DeliveryRequest r = req;
    c.change(r);
    EXPECT_EQ(ReasonOf(Deliver({.Host = strict}, r).error()), "invalid_request") << c.name;
  }
  req.DryRun = true;
  auto dry = Deliver({.Host = strict}, req);
  ASSERT_TRUE(dry.ok());
  EXPECT_EQ(*dry, (papi::DeliveryResult{.Route = "terminal"}));

  papi::DeliveryRequest turn{.SessionRef = "ref", .Binding = "pane", .Evidence = {.Working = true}};
  for (std::string action : {"interrupt", "terminate", "effort_select", "question_cancel"}) {
    turn.Action = action;
    EXPECT_EQ(ReasonOf(Deliver({.Host = strict}, turn).error()), "action_disabled") << action;
  }
}

TEST(Questions, TwoQuestionsInOrderWithTheirChecks) {
  papi::PendingInteraction in = Questions({Question("a", "First?", {"x", "y", "z"}), Question("b", "Second?", {"p"})});
  papi::DeliveryRequest req = Waiting(in, "question_answer");
  req.Answers = {{.QuestionRef = "b", .CustomAnswer = "mine"}, {.QuestionRef = "a", .OptionRefs = {"a:o:2"}}};
  auto host = std::make_shared<ProviderTestHost>();
  std::string other = "  [ ] Other: (type to answer)";
  host->SetScreens({
      Form(1, 2, "First?", {"› [ ] x", "  [ ] y", "  [ ] z", other}),
      Form(1, 2, "First?", {"  [ ] x", "  [ ] y", "› [x] z", other}),
      Form(2, 2, "Second?", {"› [ ] p", other}),
      Form(2, 2, "Second?", {"  [ ] p", "› [x] Other: mine"}),
  });
  auto got = Deliver({.Host = host}, req);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  base::Duration p = 120 * base::Millisecond;
  EXPECT_EQ(host->Writes(), (std::vector<Written>{{.Keys = {"Down"}, .Pause = p},
                                                  {.Keys = {"Down"}, .Pause = p},
                                                  {.Keys = {"Space"}, .Pause = p},
                                                  {.Keys = {"Enter"}, .Pause = p},
                                                  {.Keys = {"Down"}, .Pause = p},
                                                  {.Keys = {}, .Literal = "mine", .Pause = p},
                                                  {.Keys = {"Enter"}, .Pause = p}}));

  papi::DeliveryRequest bad = req;
  bad.Answers[0].OptionRefs = {"b:o:0"};
  EXPECT_EQ(ReasonOf(Deliver({.Host = ProviderTestHost::Strict()}, bad).error()), "invalid_request");
  bad = req;
  bad.Answers[0].CustomAnswer = "two\nlines";
  EXPECT_EQ(ReasonOf(Deliver({.Host = ProviderTestHost::Strict()}, bad).error()), "invalid_request");
}

TEST(Declarations, RegistryRowAndRecords) {
  Provider p;
  EXPECT_EQ(p.ActionDeclaration(), p.ActionDeclaration());
  EXPECT_TRUE(p.ActionDeclaration().PendingDecidesNeedsUser);
  EXPECT_EQ(p.ToolDeclaration().Tools->size(), 22u);
  EXPECT_FALSE(p.ToolDeclaration().Answers);
  EXPECT_EQ(p.ControlDeclaration().ApprovalRoute, "terminal");
  EXPECT_TRUE(p.HookDeclaration().ExitStatusDecides);
  EXPECT_TRUE(p.InteractionDeclaration().AnswerableWithoutPayload("Permission"));
  std::vector<const papi::Provider*> all = providerregistry::All();
  auto claude = std::find(all.begin(), all.end(), providerregistry::Lookup("claude"));
  auto cursor = std::find(all.begin(), all.end(), providerregistry::Lookup("cursor"));
  ASSERT_NE(cursor, all.end());
  EXPECT_LT(claude, cursor);
  EXPECT_EQ(providerregistry::Setup("cursor").Executable, "cursor-agent");
}

}  // namespace
}  // namespace dravik2::provider::cursor::registration
