#include "dravik2/internal/provider/grok/registration/registration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "dravik2/internal/providerregistry/registry.h"
#include "dravik2/providerapi/availability.h"
#include "dravik2/providerapi/delivery.h"
#include "testing/providerhost.h"
#include "testing/sourcedir.h"

namespace dravik2::provider::grok::registration {
namespace {

using corvanta::testing::ProviderTestHost;
using Written = ProviderTestHost::Written;
using Keys = std::vector<std::string>;

std::string Fixture(const std::string& name) {
  std::ifstream in(::corvanta::testing::SourceDir() + "/dravik2/internal/provider/grok/registration/testdata/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `text` with its first `from` replaced by `to`.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string ReasonOf(const base::Error& err) { return corvanta::testing::RejectionReason(err); }

const std::vector<std::string> kCardAnchors = {"Run terminal command", "npm test --watch=false"};

std::pair<Keys, bool> Approval(const std::string& screen, std::string choice,
                               std::vector<std::string> anchors = kCardAnchors) {
  return detail::screenCheck{.Choice = std::move(choice), .Anchors = std::move(anchors)}.keys(screen);
}

// Records each call and answers as scripted.
class FakeChannels : public papi::NativeHandle, public Channels {
 public:
  papi::SendResult result{.Outcome = "delivered"};
  std::vector<std::string> calls;
  std::vector<papi::QuestionAnswer> answers;

  papi::SendResult CancelTurn(const base::Context&, const std::string& ref) override {
    calls.push_back("cancel " + ref);
    return result;
  }
  papi::SendResult DeliverPermission(const base::Context&, const std::string&, const std::string& id,
                                     const std::string& decision, const std::string& ref) override {
    calls.push_back("permission " + id + " " + decision + " " + ref);
    return result;
  }
  papi::SendResult DeliverPlan(const base::Context&, const std::string&, const std::string& id,
                               const papi::PlanDecision& d) override {
    calls.push_back("plan " + id + (d.Approve ? " approve" : " reject ") + d.Feedback);
    return result;
  }
  papi::SendResult DeliverQuestion(const base::Context&, const std::string&, const std::string& id,
                                   const std::vector<papi::QuestionAnswer>& a) override {
    calls.push_back("question " + id);
    answers = a;
    return result;
  }
};

papi::PendingQuestion Question(std::string ref, std::string mode, int options, bool custom = false) {
  papi::PendingQuestion q{.Ref = ref, .Prompt = "Which database should the service use?", .AnswerMode = mode,
                          .CustomAnswer = custom};
  for (int i = 0; i < options; ++i) {
    q.Options.push_back({.Ref = ref + ":o:" + std::to_string(i), .Ordinal = i, .ProviderValue = "v" + std::to_string(i)});
  }
  return q;
}

papi::PendingInteraction Questions(std::vector<papi::PendingQuestion> qs) {
  return papi::PendingInteraction{.ID = "i1", .Provider = "grok", .Kind = "question", .Questions = std::move(qs)};
}

papi::PendingInteraction Permission(std::vector<std::string> anchors = kCardAnchors) {
  return papi::PendingInteraction{
      .ID = "p1",
      .Provider = "grok",
      .Kind = "permission",
      .Questions = {{.Ref = "q:0",
                     .AnswerMode = "single",
                     .Options = {{.Ref = "q:0:o:0", .Ordinal = 0, .ProviderValue = "Allow once",
                                  .DecisionKind = "allow_once"},
                                 {.Ref = "q:0:o:1", .Ordinal = 1, .ProviderValue = "Deny", .DecisionKind = "reject"},
                                 {.Ref = "q:0:o:2", .Ordinal = 2, .ProviderValue = "Cancel",
                                  .DecisionKind = "cancel"}}}},
      .ScreenAnchors = std::move(anchors)};
}

papi::DeliveryRequest Waiting(papi::PendingInteraction in, std::string action) {
  std::string id = in.ID;
  return papi::DeliveryRequest{.SessionRef = "ref",
                               .Action = std::move(action),
                               .Binding = "pane",
                               .BindingGeneration = 5,
                               .Evidence = {.NeedsUser = true, .CoverageComplete = true, .Interactions = {in}},
                               .InteractionID = id};
}

papi::DeliveryRequest Answer(papi::PendingInteraction in, std::vector<papi::QuestionAnswer> answers) {
  papi::DeliveryRequest req = Waiting(std::move(in), "question_answer");
  req.Answers = std::move(answers);
  return req;
}

void OpenLeader(papi::DeliveryRequest& req, bool turn = false, std::vector<std::string> answerable = {"p1", "i1"}) {
  req.Channels["session"] = {.Open = true, .TurnActive = turn, .Answerable = std::move(answerable)};
}

base::Result<papi::DeliveryResult> Deliver(const papi::RuntimeContext& rt, const papi::DeliveryRequest& req) {
  return Provider().Deliver(base::Background(), rt, req);
}

// What the operations would type; a screen step shows as "check".
std::vector<std::string> Shape(const std::vector<papi::TerminalOperation>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) {
    if (op.Screen) {
      out.push_back("check");
    } else if (!op.Literal.empty()) {
      out.push_back("'" + op.Literal + "'+" + std::to_string(op.Pause.Milliseconds()));
    } else {
      out.push_back(op.Key);
    }
  }
  return out;
}

// The operations a terminal delivery hands the host, from a host that never
// sees the card: only the shape matters here.
std::vector<std::string> TerminalShape(const papi::DeliveryRequest& req) {
  auto host = std::make_shared<ProviderTestHost>();
  auto got = Deliver({.Host = host}, req);
  EXPECT_TRUE(base::Is(got.error(), papi::ErrScreenDoesNotShowDialog)) << got.error().Message();
  std::vector<papi::TerminalWrite> calls = host->WriteCalls();
  return calls.size() == 1 ? Shape(calls[0].Operations) : std::vector<std::string>{"<no write>"};
}

// ---- screen cards ----

TEST(Cards, PermissionKeys) {
  const std::string card = Fixture("permission_card.txt");
  EXPECT_EQ(Approval(card, "reject"), std::make_pair(Keys{"Down", "3"}, true));
  EXPECT_EQ(Approval(card, "allow_once"), std::make_pair(Keys{"Down", "1"}, true));
  EXPECT_EQ(Approval(card, "cancel"), std::make_pair(Keys{"C-c"}, true));
  EXPECT_FALSE(Approval(card, "grant").second);

  std::string last = Replace(Replace(card, "1 (●)", "1 (○)"), "3 (○)", "3 (●)");
  EXPECT_EQ(Approval(last, "allow_once"), std::make_pair(Keys{"Up", "1"}, true));

  // Windows line ends read the same.
  std::string crlf;
  for (char c : card) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(Approval(crlf, "reject"), std::make_pair(Keys{"Down", "3"}, true));
}

TEST(Cards, PermissionRefusals) {
  const std::string card = Fixture("permission_card.txt");
  const std::string two_yes = Replace(card, "Yes, and don't ask again for npm", "Yes");
  const std::string two_highlights = Replace(card, "2 (○)", "2 (●)");
  const std::string no_reject = Replace(card, "No, reject (tell Grok what to do instead)", "No");
  const std::string boxed = Replace(card, "2 (○)", "2 [ ]");
  const std::string no_footer = Replace(card, "Ctrl+c:cancel", "");
  for (const std::string& screen : {two_yes, two_highlights, no_reject, boxed, no_footer}) {
    for (std::string choice : {"allow_once", "reject", "cancel"}) EXPECT_FALSE(Approval(screen, choice).second);
  }
  // Anchors: blank after compaction, not on the card, or none at all.
  EXPECT_FALSE(Approval(card, "cancel", {"Run terminal command", " \u3000 "}).second);
  EXPECT_FALSE(Approval(card, "cancel", {"npm publish"}).second);
  EXPECT_FALSE(Approval(card, "cancel", {}).second);
  // Compaction ignores how the card wraps its text.
  EXPECT_TRUE(Approval(card, "reject", {"Runterminal  command", "npm test --watch=false"}).second);
  // A card needs a footer below it and ends at a blank line.
  EXPECT_FALSE(detail::findGrokCard("┃ 1 (●) Yes\n").has_value());
  EXPECT_FALSE(Approval(Replace(card, "┃\n┃ 1", "\n┃ 1"), "reject").second);
}

TEST(Cards, OptionRowsAndLists) {
  auto row = detail::grokOptionRow("z (○) Type your answer here█  ");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, (detail::grokRow{"z", "(○)", "Type your answer here"}));
  EXPECT_FALSE(detail::grokOptionRow("g (○) seven").has_value());
  EXPECT_FALSE(detail::grokOptionRow("1 (o) one").has_value());
  EXPECT_FALSE(detail::grokOptionRow("12 (○) twelve").has_value());

  auto rows = [](std::vector<std::string> keys) {
    std::vector<std::string> out{"prompt"};
    for (const std::string& k : keys) out.push_back(k + " [ ] label " + k);
    return out;
  };
  auto list = detail::grokOptionRows(rows({"1", "2", "3", "z"}));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->numbered.size(), 3u);
  EXPECT_EQ(list->first, 1u);
  EXPECT_TRUE(list->free.has_value());
  std::vector<std::string> fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(detail::grokOptionKey(i));
  EXPECT_EQ(fifteen[9], "a");
  EXPECT_EQ(fifteen[14], "f");
  EXPECT_TRUE(detail::grokOptionRows(rows(fifteen)).has_value());
  std::vector<std::string> sixteen = rows(fifteen);
  sixteen.push_back("1 [ ] sixteenth");  // the key a sixteenth would need does not exist
  const std::vector<std::vector<std::string>> bad = {
      rows({"1", "2", "4"}), sixteen, rows({"1", "z", "2"}), rows({"z", "1"}), rows({"1", "z", "z"}), rows({})};
  for (const auto& r : bad) EXPECT_FALSE(detail::grokOptionRows(r).has_value()) << r.size();
}

TEST(Cards, QuestionShown) {
  const std::string card = Fixture("question_card.txt");
  const std::vector<std::string> anchors = {"Which database should the service use?", "sqlite", "postgres", "mysql"};
  auto shown = [&](const std::string& screen, int questions, std::vector<std::string> a) {
    return detail::screenCheck{.Questions = questions, .Anchors = std::move(a)}.keys(screen);
  };
  EXPECT_EQ(shown(card, 2, anchors), std::make_pair(Keys{}, true));
  const std::string one = Replace(card, "[1/2] ", "");
  EXPECT_TRUE(shown(one, 1, anchors).second);
  EXPECT_FALSE(shown(card, 1, anchors).second);  // one question, yet a pager
  EXPECT_FALSE(shown(card, 3, anchors).second);  // three need "[1/3]"
  EXPECT_TRUE(shown(Replace(card, "[1/2]", "[1/3]"), 3, anchors).second);
  EXPECT_FALSE(shown(one, 2, anchors).second);
  EXPECT_FALSE(shown(Replace(card, "1 [ ] sqlite", "1 [x] sqlite"), 2, anchors).second);  // already ticked
  EXPECT_FALSE(shown(card, 2, {"Which database should the service use?", "sqlite", "postgres"}).second);
  EXPECT_FALSE(shown(card, 2, {"Which table?", "sqlite", "postgres", "mysql"}).second);
  EXPECT_FALSE(shown(Replace(card, "Waiting on answers", "Answers"), 2, anchors).second);
  EXPECT_FALSE(shown(Replace(card, "Shift+x:dismiss", ""), 2, anchors).second);
  EXPECT_FALSE(shown(Replace(card, "Type your answer here", "Type here"), 2, anchors).second);
  // A label may go on past the option's value.
  EXPECT_TRUE(shown(Replace(card, "2 [ ] postgres", "2 [ ] postgres (recommended)"), 2, anchors).second);
}

// ---- delivery: terminal route ----

TEST(TerminalRoute, QuestionAnswers) {
  papi::PendingQuestion multiple = Question("q:0", "multiple", 3, true);
  EXPECT_EQ(TerminalShape(Answer(Questions({multiple}), {{.QuestionRef = "q:0", .OptionRefs = {"q:0:o:2", "q:0:o:0"}}})),
            (std::vector<std::string>{"check", "1", "3", "Enter"}));
  EXPECT_EQ(TerminalShape(Answer(Questions({multiple}), {{.QuestionRef = "q:0", .CustomAnswer = "redis"}})),
            (std::vector<std::string>{"check", "z", "'redis'+500", "Enter"}));
  papi::PendingQuestion ten = Question("q:0", "single", 12);
  EXPECT_EQ(TerminalShape(Answer(Questions({ten}), {{.QuestionRef = "q:0", .OptionRefs = {"q:0:o:9"}}})),
            (std::vector<std::string>{"check", "a"}));

  // The check expects the first question's prompt and option values.
  auto host = std::make_shared<ProviderTestHost>();
  std::string card = Fixture("question_card.txt");
  card = Replace(Replace(Replace(card, "sqlite", "v0"), "postgres", "v1"), "mysql", "v2");
  host->SetScreens({Replace(card, "[1/2] ", "")});
  auto got = Deliver({.Host = host},
                     Answer(Questions({multiple}), {{.QuestionRef = "q:0", .OptionRefs = {"q:0:o:2", "q:0:o:0"}}}));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, papi::Delivered("terminal"));
  EXPECT_EQ(host->Writes(), (std::vector<Written>{{.Keys = {"1", "3", "Enter"}}}));
  EXPECT_EQ(host->FenceCalls(), 0);
}

TEST(TerminalRoute, QuestionRefusals) {
  papi::PendingQuestion single = Question("q:0", "single", 3);
  const struct {
    const char* name;
    papi::DeliveryRequest req;
  } cases[] = {
      {"two refs on a single question",
       Answer(Questions({single}), {{.QuestionRef = "q:0", .OptionRefs = {"q:0:o:0", "q:0:o:1"}}})},
      {"custom text where none is allowed", Answer(Questions({single}), {{.QuestionRef = "q:0", .CustomAnswer = "x"}})},
      {"text with a line feed",
       Answer(Questions({Question("q:0", "single", 3, true)}), {{.QuestionRef = "q:0", .CustomAnswer = "a\nb"}})},
      {"an unknown ref", Answer(Questions({single}), {{.QuestionRef = "q:0", .OptionRefs = {"q:0:o:7"}}})},
      {"sixteen options", Answer(Questions({Question("q:0", "single", 16)}),
                                 {{.QuestionRef = "q:0", .OptionRefs = {"q:0:o:0"}}})},
      {"no answer for the question", Answer(Questions({single}), {{.QuestionRef = "q:1", .OptionRefs = {"q:1:o:0"}}})},
  };
  for (const auto& c : cases) {
    auto got = Deliver({.Host = ProviderTestHost::Strict()}, c.req);
    EXPECT_EQ(ReasonOf(got.error()), "invalid_request") << c.name;
  }
  // On the leader route too, for the two refs.
  papi::DeliveryRequest leader = cases[0].req;
  OpenLeader(leader);
  auto channels = std::make_shared<FakeChannels>();
  EXPECT_EQ(ReasonOf(Deliver({.Host = ProviderTestHost::Strict(), .Native = channels}, leader).error()),
            "invalid_request");
  EXPECT_TRUE(channels->calls.empty());
}

TEST(TerminalRoute, PermissionsAndPlans) {
  papi::DeliveryRequest req = Waiting(Permission(), "approval_reply");
  req.RequestRef = "q:0";
  req.DecisionRef = "q:0:o:1";
  auto host = std::make_shared<ProviderTestHost>();
  host->SetScreens({Fixture("permission_card.txt")});
  auto got = Deliver({.Host = host}, req);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, papi::Delivered("terminal"));
  EXPECT_EQ(host->Writes(), (std::vector<Written>{{.Keys = {"Down", "3"}}}));

  // Options not exactly Allow once, Deny, Cancel; no anchors; a feedback.
  papi::PendingInteraction renamed = Permission();
  renamed.Questions[0].Options[1].ProviderValue = "Reject";
  papi::PendingInteraction swapped = Permission();
  std::swap(swapped.Questions[0].Options[1].ProviderValue, swapped.Questions[0].Options[2].ProviderValue);
  for (const papi::PendingInteraction& in : {renamed, swapped, Permission({})}) {
    papi::DeliveryRequest bad = Waiting(in, "approval_reply");
    bad.RequestRef = "q:0";
    bad.DecisionRef = "q:0:o:1";
    EXPECT_EQ(ReasonOf(Deliver({.Host = ProviderTestHost::Strict()}, bad).error()), "invalid_request");
  }
  papi::DeliveryRequest feedback = req;
  feedback.Feedback = "no";
  EXPECT_EQ(ReasonOf(Deliver({.Host = ProviderTestHost::Strict()}, feedback).error()), "invalid_request");

  // A request naming the leader while it is closed fails the terminal check;
  // an interrupt is disabled before any route check.
  papi::DeliveryRequest named = req;
  named.Route = "leader";
  EXPECT_EQ(ReasonOf(Deliver({.Host = ProviderTestHost::Strict()}, named).error()), "unavailable");
  papi::DeliveryRequest interrupt = Waiting(Permission(), "interrupt");
  interrupt.Route = "leader";
  EXPECT_EQ(ReasonOf(Deliver({.Host = ProviderTestHost::Strict()}, interrupt).error()), "action_disabled");

  // A plan goes to the channels object even on the terminal route.
  papi::PendingInteraction plan{
      .ID = "p1",
      .Provider = "grok",
      .Kind = "permission",
      .Questions = {{.Ref = "q:0",
                     .AnswerMode = "single",
                     .Options = {{.Ref = "a", .Ordinal = 0, .ProviderValue = "Approve plan"},
                                 {.Ref = "r", .Ordinal = 1, .ProviderValue = "Reject and keep planning"}}}},
      .Plan = papi::PendingPlan{.Digest = "d1", .FeedbackRequired = true}};
  papi::DeliveryRequest decide = Waiting(plan, "approval_reply");
  decide.RequestRef = "q:0";
  decide.DecisionRef = "r";
  decide.PlanDigest = "d1";
  auto channels = std::make_shared<FakeChannels>();
  auto fence = std::make_shared<ProviderTestHost>();
  EXPECT_EQ(ReasonOf(Deliver({.Host = fence, .Native = channels}, decide).error()), "invalid_request");
  decide.Feedback = "smaller steps";
  got = Deliver({.Host = fence, .Native = channels}, decide);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, papi::Delivered("terminal"));
  EXPECT_EQ(channels->calls, (std::vector<std::string>{"plan p1 reject smaller steps"}));
  channels->result = {.Err = papi::ErrNoLiveWait};
  EXPECT_EQ(ReasonOf(Deliver({.Host = fence, .Native = channels}, decide).error()), "stale_interaction_revision");
  EXPECT_TRUE(fence->Writes().empty());
}

TEST(TerminalRoute, PromptsCommandsAndTurns) {
  papi::DeliveryRequest model{.SessionRef = "ref", .Action = "model_select", .Binding = "pane", .Model = "grok-4"};
  model.EncodeCommand = [](std::string_view cmd) { return papi::TypedTextThenEnter(cmd); };
  OpenLeader(model);
  auto host = std::make_shared<ProviderTestHost>();
  auto got = Deliver({.Host = host}, model);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, papi::Delivered("terminal"));
  EXPECT_EQ(host->Writes(), (std::vector<Written>{{.Literal = "/model grok-4", .Pause = 500 * base::Millisecond},
                                                 {.Keys = {"Enter"}}}));

  papi::DeliveryRequest prompt{.SessionRef = "ref", .Action = "prompt_input", .Binding = "pane",
                               .PromptOperations = papi::TypedTextThenEnter("hi")};
  OpenLeader(prompt);
  host = std::make_shared<ProviderTestHost>();
  got = Deliver({.Host = host}, prompt);
  EXPECT_EQ(*got, papi::Delivered("terminal"));
  prompt.Route = "leader";
  EXPECT_EQ(ReasonOf(Deliver({.Host = ProviderTestHost::Strict()}, prompt).error()), "unavailable");

  for (std::string action : {"interrupt", "terminate", "question_cancel", "effort_select"}) {
    papi::DeliveryRequest req{.SessionRef = "ref", .Action = action, .Binding = "pane",
                              .Evidence = {.Working = true}};
    EXPECT_EQ(ReasonOf(Deliver({.Host = ProviderTestHost::Strict()}, req).error()), "action_disabled") << action;
  }
  papi::DeliveryRequest native = prompt;
  native.Binding = "native";
  EXPECT_EQ(ReasonOf(Deliver({.Host = ProviderTestHost::Strict()}, native).error()), "action_disabled");
}

// ---- delivery: leader route ----

TEST(LeaderRoute, Turns) {
  auto channels = std::make_shared<FakeChannels>();
  papi::DeliveryRequest terminate{.SessionRef = "ref", .Action = "terminate", .Binding = "pane"};
  OpenLeader(terminate);
  auto got = Deliver({.Host = ProviderTestHost::Strict(), .Native = channels}, terminate);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, papi::Delivered("leader"));
  terminate.DryRun = true;
  got = Deliver({.Host = ProviderTestHost::Strict(), .Native = channels}, terminate);
  EXPECT_EQ(*got, (papi::DeliveryResult{.Route = "leader"}));
  EXPECT_TRUE(channels->calls.empty());

  // With a live turn the cancel goes out; a turn that ended meanwhile counts
  // as delivered.
  terminate.DryRun = false;
  OpenLeader(terminate, true);
  auto host = std::make_shared<ProviderTestHost>();
  channels->result = {.Outcome = "indeterminate"};
  EXPECT_EQ(*Deliver({.Host = host, .Native = channels}, terminate), papi::Indeterminate("leader"));
  channels->result = {.Err = papi::ErrNoLiveWait};
  EXPECT_EQ(*Deliver({.Host = host, .Native = channels}, terminate), papi::Delivered("leader"));
  EXPECT_EQ(channels->calls, (std::vector<std::string>{"cancel ref", "cancel ref"}));
  EXPECT_EQ(ReasonOf(Deliver({.Host = host}, terminate).error()), "unavailable");

  papi::DeliveryRequest interrupt{.SessionRef = "ref", .Action = "interrupt", .Binding = "pane"};
  OpenLeader(interrupt, false);
  EXPECT_EQ(ReasonOf(Deliver({.Host = host, .Native = channels}, interrupt).error()), "action_disabled");
  OpenLeader(interrupt, true);
  EXPECT_EQ(ReasonOf(Deliver({.Host = host, .Native = channels}, interrupt).error()), "action_disabled");
  channels->result = {.Outcome = "delivered"};
  EXPECT_EQ(*Deliver({.Host = host, .Native = channels}, interrupt), papi::Delivered("leader"));
}

TEST(LeaderRoute, Permissions) {
  papi::PendingInteraction in = Permission();
  in.Questions[0].Options.push_back(
      {.Ref = "q:0:o:3", .Ordinal = 3, .ProviderValue = "Always", .DecisionKind = "allow_persistent"});
  in.Questions[0].Options.push_back(
      {.Ref = "q:0:o:4", .Ordinal = 4, .ProviderValue = "Session", .DecisionKind = "allow_session"});
  auto send = [&](std::string ref, std::vector<std::string> answerable = {"p1"}) {
    papi::DeliveryRequest req = Waiting(in, "approval_reply");
    req.RequestRef = "q:0";
    req.DecisionRef = std::move(ref);
    OpenLeader(req, false, std::move(answerable));
    auto channels = std::make_shared<FakeChannels>();
    auto got = Deliver({.Host = std::make_shared<ProviderTestHost>(), .Native = channels}, req);
    std::string calls;
    for (const std::string& c : channels->calls) calls += c;
    return std::make_pair(got.ok() ? std::string("ok") : ReasonOf(got.error()), calls);
  };
  EXPECT_EQ(send("q:0:o:3"), std::make_pair(std::string("ok"), std::string("permission p1 grant q:0:o:3")));
  EXPECT_EQ(send("q:0:o:1"), std::make_pair(std::string("ok"), std::string("permission p1 reject ")));
  EXPECT_EQ(send("q:0:o:4"), std::make_pair(std::string("invalid_request"), std::string()));
  EXPECT_EQ(send("q:0:o:0", {"other"}), std::make_pair(std::string("unavailable"), std::string()));

  // Nobody waiting on the leader: the interaction moved on.
  papi::DeliveryRequest req = Waiting(Permission(), "approval_reply");
  req.RequestRef = "q:0";
  req.DecisionRef = "q:0:o:0";
  OpenLeader(req);
  auto channels = std::make_shared<FakeChannels>();
  channels->result = {.Outcome = "no_waiter", .Err = papi::ErrNoLiveWait};
  EXPECT_EQ(ReasonOf(Deliver({.Host = std::make_shared<ProviderTestHost>(), .Native = channels}, req).error()),
            "stale_interaction_revision");
  EXPECT_EQ(ReasonOf(Deliver({.Host = std::make_shared<ProviderTestHost>()}, req).error()), "unavailable");
}

TEST(LeaderRoute, QuestionSheets) {
  papi::PendingInteraction in = Questions({Question("q:0", "multiple", 3), Question("q:1", "single", 2, true)});
  in.Questions[1].Prompt = "";  // the leader needs no prompt text
  papi::DeliveryRequest req = Answer(in, {{.QuestionRef = "q:1", .CustomAnswer = "line one\nline two"},
                                          {.QuestionRef = "q:0", .OptionRefs = {"q:0:o:2", "q:0:o:0"}}});
  OpenLeader(req);
  auto channels = std::make_shared<FakeChannels>();
  auto got = Deliver({.Host = std::make_shared<ProviderTestHost>(), .Native = channels}, req);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, papi::Delivered("leader"));
  EXPECT_EQ(channels->answers, (std::vector<papi::QuestionAnswer>{{.QuestionRef = "q:0", .OptionRefs = {"q:0:o:2"}},
                                                                  {.QuestionRef = "q:0", .OptionRefs = {"q:0:o:0"}},
                                                                  {.QuestionRef = "q:1", .CustomAnswer = "line one\nline two"}}));
  // Without a waiting request the error is the no-live-wait itself; a
  // refusal of the channel is the request's fault.
  channels->result = {.Err = papi::ErrNoLiveWait};
  EXPECT_TRUE(base::Is(Deliver({.Host = std::make_shared<ProviderTestHost>(), .Native = channels}, req).error(),
                       papi::ErrNoLiveWait));
  channels->result = {.Err = papi::ErrNativeChannelRefused};
  EXPECT_EQ(ReasonOf(Deliver({.Host = std::make_shared<ProviderTestHost>(), .Native = channels}, req).error()),
            "invalid_request");
}

// ---- availability ----

papi::AvailabilityRequest Judge(std::vector<papi::PendingInteraction> ins, bool needs_user = true) {
  return papi::AvailabilityRequest{
      .Binding = "pane",
      .Evidence = {.NeedsUser = needs_user, .CoverageComplete = true, .Interactions = std::move(ins)}};
}

papi::Availability Action(const papi::AvailabilityProfile& p, const std::string& action) {
  auto it = p.Actions.find(action);
  return it == p.Actions.end() ? papi::Availability{.ReasonCode = "<absent>"} : it->second;
}

TEST(Availability, TerminalJudgement) {
  const papi::Availability disabled = papi::Disabled();
  papi::AvailabilityRequest native = Judge({Permission()});
  native.Binding = "native";
  native.Channels["session"] = {.Open = true};
  EXPECT_EQ(Provider().Availability(native).Actions, papi::NewProfile().Actions);
  EXPECT_EQ(Provider().Availability(native).Interactions, papi::NewProfile().Interactions);

  // Closed evidence: only prompts are judged, even with the leader open.
  papi::AvailabilityRequest closed = Judge({}, false);
  closed.EvidenceClosed = true;
  closed.Channels["session"] = {.Open = true, .TurnActive = true};
  papi::AvailabilityProfile p = Provider().Availability(closed);
  EXPECT_TRUE(Action(p, "prompt_input").Available);
  for (std::string a : {"question_answer", "approval_reply", "interrupt", "terminate"}) {
    EXPECT_EQ(Action(p, a), disabled) << a;
  }

  p = Provider().Availability(Judge({Permission()}));
  EXPECT_TRUE(Action(p, "approval_reply").Available);
  EXPECT_TRUE(p.Interactions["permission"].Available);
  EXPECT_EQ(Action(p, "prompt_input"), disabled);

  const papi::Availability multiple = papi::TerminalOnlyUnavailable("multiple_pending_interactions");
  p = Provider().Availability(Judge({Permission(), Questions({Question("q:0", "single", 2)})}));
  EXPECT_EQ(Action(p, "question_answer"), multiple);
  EXPECT_EQ(Action(p, "approval_reply"), multiple);

  papi::PendingQuestion unknown = Question("q:0", "unknown", 2);
  p = Provider().Availability(Judge({Questions({unknown})}));
  EXPECT_EQ(Action(p, "question_answer"), papi::TerminalOnlyUnavailable("grok_dialog_unattributed"));
  EXPECT_EQ(p.Interactions["question"], papi::TerminalOnlyUnavailable("grok_dialog_unattributed"));
  p = Provider().Availability(Judge({Questions({Question("q:0", "single", 16)})}));
  EXPECT_EQ(Action(p, "question_answer"), papi::TerminalOnlyUnavailable("grok_question_unsupported"));
  EXPECT_TRUE(Provider().Availability(Judge({Questions({Question("q:0", "single", 15)})})).Actions["question_answer"]
                  .Available);
  p = Provider().Availability(Judge({Permission({})}));
  EXPECT_EQ(Action(p, "approval_reply"), papi::TerminalOnlyUnavailable("grok_dialog_unattributed"));

  papi::AvailabilityRequest partial = Judge({Permission()});
  partial.Evidence.CoverageComplete = false;
  EXPECT_EQ(Action(Provider().Availability(partial), "approval_reply"), papi::Unavailable(""));

  papi::AvailabilityRequest detached = Judge({});
  detached.Channels["session"] = {.DetailCode = "grok_leader_session_detached"};
  p = Provider().Availability(detached);
  EXPECT_EQ(Action(p, "interrupt"), papi::Unavailable("grok_leader_session_detached"));
  EXPECT_EQ(Action(p, "terminate"), papi::Unavailable("grok_leader_session_detached"));
}

TEST(Availability, LeaderJudgement) {
  papi::AvailabilityRequest idle = Judge({}, false);
  idle.Channels["session"] = {.Open = true};
  papi::AvailabilityProfile p = Provider().Availability(idle);
  EXPECT_TRUE(Action(p, "terminate").Available);
  EXPECT_EQ(Action(p, "interrupt"), papi::Disabled());
  idle.Channels["session"].TurnActive = true;
  EXPECT_TRUE(Action(Provider().Availability(idle), "interrupt").Available);

  for (auto [code, terminal_only] : {std::pair{"grok_leader_request_limit", true}, {"grok_leader_not_running", false}}) {
    papi::AvailabilityRequest partial = Judge({Permission()});
    partial.Evidence.CoverageComplete = false;
    partial.Channels["session"] = {.Open = true, .DetailCode = code};
    p = Provider().Availability(partial);
    papi::Availability want = papi::Unavailable(code);
    want.TerminalOnly = terminal_only;
    EXPECT_EQ(Action(p, "question_answer"), want);
    EXPECT_EQ(Action(p, "approval_reply"), want);
  }

  // Listed by the leader: answerable even where keystrokes cannot.
  papi::AvailabilityRequest listed = Judge({Permission({})});
  listed.Channels["session"] = {.Open = true, .Answerable = {"p1"}};
  EXPECT_TRUE(Action(Provider().Availability(listed), "approval_reply").Available);
  listed.Evidence.Interactions[0].Plan = papi::PendingPlan{.Digest = "d", .Truncated = true};
  EXPECT_EQ(Action(Provider().Availability(listed), "approval_reply"), papi::Unavailable(""));
  listed.Channels["session"].Answerable = {};
  listed.Evidence.Interactions[0].Plan.reset();
  EXPECT_EQ(Action(Provider().Availability(listed), "approval_reply"),
            papi::TerminalOnlyUnavailable("grok_dialog_unattributed"));
  papi::AvailabilityRequest question = Judge({Questions({Question("q:0", "single", 20)})});
  question.Channels["session"] = {.Open = true, .Answerable = {"i1"}};
  EXPECT_TRUE(Action(Provider().Availability(question), "question_answer").Available);
  question.Channels["session"].Answerable = {"p9"};
  EXPECT_EQ(Action(Provider().Availability(question), "question_answer"),
            papi::TerminalOnlyUnavailable("grok_question_unsupported"));
}

// ---- declarations ----

TEST(Declarations, VersionsAndRecords) {
  for (std::string_view v : {"1.0.17", "grok 1.0.17"}) EXPECT_EQ(detail::productVersionBucket(v), "grok_1_0") << v;
  for (std::string_view v : {"1.1.0", "grok-1.0.0", "1.0", "", "grok "}) {
    EXPECT_EQ(detail::productVersionBucket(v), "unknown") << v;
  }
  EXPECT_TRUE(detail::answerableWithoutPayload("Permission"));
  EXPECT_FALSE(detail::answerableWithoutPayload("permission"));

  Provider p;
  EXPECT_EQ(p.ActionDeclaration(), p.ActionDeclaration());
  EXPECT_EQ(p.ActionDeclaration().DetailCodes.size(), 10u);
  EXPECT_EQ(p.ToolDeclaration().Tools, p.ToolDeclaration().Tools);
  EXPECT_EQ(p.ToolDeclaration().Tools->size(), 13u);
  EXPECT_EQ(p.ToolDeclaration().Tools->at("search_replace"), (papi::ToolForm{"edit", "strings"}));
  papi::IdentityDeclaration id = p.IdentityDeclaration();
  EXPECT_TRUE(id.MatchProcess({.Args = {"/opt/bin/Grok "}}));
  EXPECT_FALSE(id.MatchProcess({.ExecutablePath = "/usr/bin/grok", .Name = "node"}));

  // The live store reads the hook declaration through the registry.
  papi::HookDeclaration hook = providerregistry::Hook("grok");
  EXPECT_EQ(hook.CompactionToolName, "compaction");
  EXPECT_EQ(hook.TurnFailedMarker, "StopFailure");
  EXPECT_TRUE(hook.UnmarkedSubagentPermission);
  EXPECT_EQ(providerregistry::Control("grok").ApprovalRoute, "native_first");
}

}  // namespace
}  // namespace dravik2::provider::grok::registration
