#include "dravik2/internal/provider/codex/registration/registration.h"

#include <gtest/gtest.h>

#include "dravik2/providerapi/availability.h"
#include "dravik2/providerapi/delivery.h"
#include "testing/providerhost.h"

namespace dravik2::provider::codex::registration {
namespace {

using corvanta::testing::ProviderTestHost;

std::string ReasonOf(const base::Error& err) { return corvanta::testing::RejectionReason(err); }

class FakeChannels : public papi::NativeHandle, public Channels {
 public:
  papi::SendResult result{.Outcome = "delivered"};
  std::vector<std::string> calls;

  papi::SendResult DeliverAnswers(const base::Context&, const std::string&, const std::string& id,
                                  const std::vector<papi::QuestionAnswer>& a) override {
    calls.push_back("answers " + id + " " + std::to_string(a.size()));
    return result;
  }
  papi::SendResult DeliverDecision(const base::Context&, const std::string&, const std::string& id,
                                   const std::string& ref, const std::string& kind) override {
    calls.push_back("decision " + id + " " + ref + " " + kind);
    return result;
  }
  papi::SendResult DeliverPlan(const base::Context&, const std::string&, const std::string& id,
                               const papi::PlanDecision& d) override {
    calls.push_back(std::string("plan ") + id + (d.Approve ? " approve" : " reject"));
    return result;
  }
};

papi::PendingQuestion Q(std::string mode, int options, bool custom = false) {
  papi::PendingQuestion q{.Ref = "q:0", .Prompt = "Which?", .AnswerMode = std::move(mode), .CustomAnswer = custom};
  for (int i = 0; i < options; ++i) q.Options.push_back({.Ref = "q:0:o:" + std::to_string(i), .Ordinal = i});
  return q;
}

papi::PendingInteraction Ask(std::string kind, papi::PendingQuestion q) {
  return papi::PendingInteraction{.ID = "i1", .Provider = "codex", .Kind = std::move(kind), .Questions = {q}};
}

papi::PendingInteraction Permission() {
  return papi::PendingInteraction{
      .ID = "i1",
      .Provider = "codex",
      .Kind = "permission",
      .Questions = {{.Ref = "q:0",
                     .AnswerMode = "single",
                     .Options = {{.Ref = "q:0:o:0", .Ordinal = 0, .DecisionKind = "allow_once"},
                                 {.Ref = "q:0:o:1", .Ordinal = 1, .DecisionKind = "reject"}}}}};
}

papi::DeliveryRequest Request(std::string action, std::vector<papi::PendingInteraction> ins = {}) {
  papi::DeliveryRequest req{
      .SessionRef = "ref",
      .Action = std::move(action),
      .Binding = "pane",
      .Evidence = {.Found = true, .NeedsUser = !ins.empty(), .CoverageComplete = true, .Interactions = ins},
      .Channels = {{"question", {.Open = true}}, {"approval", {.Open = true}}},
      .InteractionID = "i1",
      .RequestRef = "q:0",
      .DecisionRef = "q:0:o:0"};
  req.EncodeCommand = [](std::string_view cmd) { return papi::TypedText(cmd); };
  return req;
}

using Sent = std::pair<std::string, std::vector<std::string>>;

Sent Send(const papi::DeliveryRequest& req, papi::SendResult result = {.Outcome = "delivered"},
          std::shared_ptr<ProviderTestHost> host = std::make_shared<ProviderTestHost>()) {
  auto channels = std::make_shared<FakeChannels>();
  channels->result = result;
  auto got = Provider().Deliver(base::Background(), {.Host = host, .Native = channels}, req);
  std::string what = got.ok() ? got->Outcome + "/" + got->Route
                     : papi::RejectionOf(got.error()) ? ReasonOf(got.error())
                                                      : got.error().Message();
  return {what, channels->calls};
}

TEST(Deliver, TerminalActionsAndCommands) {
  auto host = std::make_shared<ProviderTestHost>();
  papi::DeliveryRequest effort = Request("effort_select");
  effort.Effort = "high";
  EXPECT_EQ(Send(effort, {}, ProviderTestHost::Strict()).first, "invalid_request");
  effort.CurrentModel = "m1";
  effort.Route = "app_server";
  EXPECT_EQ(Send(effort, {}, ProviderTestHost::Strict()).first, "unavailable");
  effort.Route = "";
  EXPECT_EQ(Send(effort, {}, host).first, "delivered/terminal");
  papi::DeliveryRequest model = Request("model_select");
  EXPECT_EQ(Send(model, {}, host).first, "delivered/terminal");
  ASSERT_EQ(host->Writes().size(), 2u);
  EXPECT_EQ(host->Writes()[0].Literal, "/model m1 --reasoning=high");
  EXPECT_EQ(host->Writes()[1].Literal, "/model ");

  EXPECT_EQ(Send(Request("interrupt"), {}, ProviderTestHost::Strict()).first, "action_disabled");
  EXPECT_EQ(Send(Request("terminate"), {}, ProviderTestHost::Strict()).first, "delivered/terminal");
  papi::DeliveryRequest working = Request("interrupt");
  working.Evidence.Working = true;
  host = std::make_shared<ProviderTestHost>();
  EXPECT_EQ(Send(working, {}, host).first, "delivered/terminal");
  EXPECT_EQ(host->Writes(), (std::vector<ProviderTestHost::Written>{{.Raw = "\x03"}}));
  papi::DeliveryRequest native = Request("prompt_input");
  native.Binding = "native";
  EXPECT_EQ(Send(native, {}, ProviderTestHost::Strict()).first, "unavailable");
  EXPECT_EQ(Send(Request("question_cancel")).first, "action_disabled");
}

TEST(Deliver, AnswersThroughTheAppServer) {
  papi::DeliveryRequest dry = Request("question_answer", {Ask("question", Q("single", 3))});
  dry.DryRun = true;
  dry.Answers = {{.QuestionRef = "q:0", .OptionRefs = {"q:0:o:1"}}};
  EXPECT_EQ(Send(dry, {}, ProviderTestHost::Strict()), (Sent{"/app_server", {}}));
  dry.DryRun = false;
  EXPECT_EQ(Send(dry), (Sent{"delivered/app_server", {"answers i1 1"}}));
  EXPECT_EQ(Send(dry, {.Err = papi::ErrNoLiveWait}).first, "providerapi: no live wait took the action");

  papi::DeliveryRequest bad = dry;
  bad.DryRun = true;
  const std::vector<std::vector<papi::QuestionAnswer>> refused = {
      {{.QuestionRef = "q:0", .OptionRefs = {"q:0:o:0", "q:0:o:1"}}},
      {{.QuestionRef = "q:0", .OptionRefs = {"q:0:o:0"}, .CustomAnswer = "x"}},
      {{.QuestionRef = "q:0"}},
  };
  for (const auto& answers : refused) {
    bad.Answers = answers;
    EXPECT_EQ(Send(bad, {}, ProviderTestHost::Strict()).first, "invalid_request");
  }
  papi::DeliveryRequest twice = Request("question_answer", {Ask("elicitation", Q("multiple", 3))});
  twice.Answers = {{.QuestionRef = "q:0", .OptionRefs = {"q:0:o:2", "q:0:o:2"}}};
  EXPECT_EQ(Send(twice).first, "invalid_request");
  twice.Answers = {{.QuestionRef = "q:0", .OptionRefs = {"q:0:o:2", "q:0:o:0"}}};
  EXPECT_EQ(Send(twice).first, "delivered/app_server");
}

TEST(Deliver, DecisionsAndPlans) {
  EXPECT_EQ(Send(Request("approval_reply", {Permission()})),
            (Sent{"delivered/app_server", {"decision i1 q:0:o:0 allow_once"}}));
  EXPECT_EQ(Send(Request("approval_reply", {Permission()}), {.Err = papi::ErrNoLiveWait}).first,
            "stale_interaction_revision");
  papi::PendingInteraction unknown = Permission();
  unknown.Questions[0].Options.push_back({.Ref = "q:0:o:2", .Ordinal = 2, .DecisionKind = "maybe"});
  papi::DeliveryRequest req = Request("approval_reply", {unknown});
  req.DecisionRef = "q:0:o:2";
  EXPECT_EQ(Send(req).first, "invalid_request");

  papi::DeliveryRequest closed = Request("approval_reply", {Permission()});
  closed.Channels.erase("approval");
  EXPECT_EQ(Send(closed), (Sent{"unavailable", {}}));
  auto got = Provider().Deliver(base::Background(), {.Host = std::make_shared<ProviderTestHost>()},
                                Request("approval_reply", {Permission()}));
  EXPECT_EQ(ReasonOf(got.error()), "unavailable");
  papi::DeliveryRequest terminal = Request("approval_reply", {Permission()});
  terminal.Route = "terminal";
  EXPECT_EQ(Send(terminal), (Sent{"unavailable", {}}));

  papi::PendingInteraction plan = Permission();
  plan.Questions[0].Options = {{.Ref = "a", .Ordinal = 0, .ProviderValue = "Approve plan"},
                               {.Ref = "r", .Ordinal = 1, .ProviderValue = "Reject and keep planning"}};
  plan.Plan = papi::PendingPlan{.Digest = "d1", .FeedbackRequired = true};
  papi::DeliveryRequest decide = Request("approval_reply", {plan});
  decide.DecisionRef = "r";
  decide.PlanDigest = "d1";
  EXPECT_EQ(Send(decide).first, "invalid_request");  // a rejection needs feedback here
  decide.Feedback = "smaller";
  EXPECT_EQ(Send(decide), (Sent{"delivered/app_server", {"plan i1 reject"}}));
}

papi::AvailabilityProfile Judge(std::string binding, std::vector<papi::PendingInteraction> ins,
                                papi::ChannelMap channels = {{"question", {.Open = true}}, {"approval", {.Open = true}}},
                                bool complete = true) {
  papi::AvailabilityRequest req{
      .Binding = std::move(binding),
      .Evidence = {.Found = true, .NeedsUser = !ins.empty(), .CoverageComplete = complete, .Interactions = ins},
      .Channels = std::move(channels)};
  return Provider().Availability(req);
}

TEST(Availability, ChannelsAndBindings) {
  const papi::Availability unbound{.ReasonCode = "unsupported_manual_launch",
                                   .DetailCode = "app_server_session_unbound"};
  for (std::string binding : {"native", ""}) {
    papi::AvailabilityProfile p = Judge(binding, {Ask("question", Q("single", 2))});
    for (std::string a : {"prompt_input", "interrupt", "terminate"}) EXPECT_EQ(p.Actions[a], unbound) << a;
    EXPECT_TRUE(p.Actions["question_answer"].Available) << binding;
  }
  papi::AvailabilityProfile p = Judge("pane", {Ask("question", Q("single", 2))},
                                      {{"question", {.DetailCode = "app_server_not_running"}}});
  for (const papi::Availability& a :
       {p.Actions["question_answer"], p.Interactions["question"], p.Interactions["elicitation"]}) {
    EXPECT_EQ(a, papi::TerminalOnlyUnavailable("app_server_not_running"));
  }
  p = Judge("pane", {Ask("question", Q("single", 2))}, {});
  EXPECT_EQ(p.Actions["question_answer"], papi::Unavailable(""));
  p = Judge("pane", {Ask("question", Q("single", 2))}, {{"question", {.Open = true}}}, false);
  EXPECT_EQ(p.Actions["question_answer"], papi::Unavailable(""));

  papi::PendingInteraction other = Ask("question", Q("single", 2));
  other.Provider = "claude";
  EXPECT_EQ(Judge("pane", {other}).Actions["question_answer"], papi::Disabled());
  EXPECT_EQ(Judge("pane", {Ask("question", Q("single", 2)), Permission()}).Actions["question_answer"],
            papi::Disabled());
  EXPECT_TRUE(Judge("pane", {Ask("elicitation", Q("multiple", 3))}).Actions["question_answer"].Available);
  EXPECT_EQ(Judge("pane", {Ask("question", Q("multiple", 3))}).Actions["question_answer"], papi::Disabled());
  EXPECT_TRUE(Judge("pane", {Permission()}).Interactions["permission"].Available);

  p = Judge("pane", {});
  EXPECT_EQ(p.Actions["interrupt"], papi::Disabled());
  EXPECT_TRUE(p.Actions["terminate"].Available);
  EXPECT_TRUE(p.Actions["prompt_input"].Available);
  EXPECT_FALSE(p.Actions.contains("model_select"));
}

TEST(Declarations, VersionsAndShapes) {
  EXPECT_EQ(detail::productVersionBucket("codex-cli 0.147.3"), "codex_0_147");
  EXPECT_EQ(detail::productVersionBucket("0.154.0"), "codex_0_154");
  for (std::string_view v : {"0.147", "codex-cli ", "0.147.x", "1.147.0"}) {
    EXPECT_EQ(detail::productVersionBucket(v), "unknown") << v;
  }
  EXPECT_TRUE(detail::answerableWithoutPayload("Permission"));
  EXPECT_TRUE(detail::answerableWithoutPayload("approval"));
  EXPECT_FALSE(detail::answerableWithoutPayload("permission"));
  papi::PendingQuestion gap = Q("single", 3);
  gap.Options[1].Ordinal = 2;
  EXPECT_FALSE(detail::questionAnswerable(Ask("question", gap)));
  EXPECT_FALSE(detail::questionAnswerable(Ask("question", Q("single", 65))));
  EXPECT_TRUE(detail::questionAnswerable(Ask("question", Q("single", 0, true))));
  Provider p;
  EXPECT_EQ(p.ActionDeclaration(), p.ActionDeclaration());
  EXPECT_EQ(p.SetupDeclaration().Fullscreen->FAQAnchor, "q-agent-fullscreen-codex");
  EXPECT_EQ(p.ToolDeclaration().Tools->at("file_change"), (papi::ToolForm{"edit", "codex_changes"}));
}

}  // namespace
}  // namespace dravik2::provider::codex::registration
