#include "dravik2/internal/provider/omp/registration/registration.h"

#include <gtest/gtest.h>

#include "dravik2/internal/provider/pi/registration/registration.h"
#include "dravik2/providerapi/availability.h"
#include "dravik2/providerapi/delivery.h"
#include "testing/providerhost.h"

namespace dravik2::provider::omp::registration {
namespace {

using corvanta::testing::ProviderTestHost;

std::string ReasonOf(const base::Error& err) { return corvanta::testing::RejectionReason(err); }

class FakeChannels : public papi::NativeHandle, public Channels {
 public:
  papi::SendResult result{.Outcome = "delivered"};
  std::vector<std::string> calls;

  papi::SendResult AnswerQuestions(const base::Context&, const std::string&, const std::string& id,
                                   const std::vector<papi::QuestionAnswer>&) override {
    calls.push_back("answers " + id);
    return result;
  }
  papi::SendResult Command(const base::Context&, const std::string&, const std::string&, const std::string& kind,
                           int64_t pid) override {
    calls.push_back("command " + kind + " " + std::to_string(pid));
    return result;
  }
  papi::SendResult Decide(const base::Context&, const std::string&, const std::string& id, bool approve) override {
    calls.push_back("decide " + id + (approve ? " approve" : " deny"));
    return result;
  }
  papi::SendResult DecidePlan(const base::Context&, const std::string&, const std::string& id,
                              const papi::PlanDecision& d) override {
    calls.push_back("plan " + id + " " + d.Feedback);
    return result;
  }
};

papi::PendingInteraction Permission(bool plan = false) {
  papi::PendingInteraction in{
      .ID = "i1",
      .Provider = "omp",
      .Kind = "permission",
      .Questions = {{.Ref = "q:0",
                     .AnswerMode = "single",
                     .Options = {{.Ref = "q:0:o:0", .Ordinal = 0, .DecisionKind = "allow_once"},
                                 {.Ref = "q:0:o:1", .Ordinal = 1, .DecisionKind = "reject"}}}}};
  if (plan) {
    in.Questions[0].Options = {{.Ref = "a", .Ordinal = 0, .ProviderValue = "Approve plan"},
                               {.Ref = "r", .Ordinal = 1, .ProviderValue = "Reject and keep planning"}};
    in.Plan = papi::PendingPlan{.Digest = "d1"};
  }
  return in;
}

papi::DeliveryRequest Request(std::string action, std::vector<papi::PendingInteraction> ins = {}) {
  return papi::DeliveryRequest{
      .SessionRef = "ref",
      .Action = std::move(action),
      .ActionID = "a1",
      .Binding = "pane",
      .ProcessID = 77,
      .Evidence = {.Found = true, .NeedsUser = !ins.empty(), .CoverageComplete = true, .Interactions = ins},
      .Channels = {{"dialog", {.Open = true}}, {"command", {.Open = true}}},
      .Host = {.TerminateRecorded = true, .NativeCommand = true},
      .InteractionID = "i1",
      .PromptOperations = papi::TypedTextThenEnter("hi"),
      .RequestRef = "q:0",
      .DecisionRef = "q:0:o:0"};
}

struct Sent {
  std::string what;
  std::vector<std::string> calls;
  bool record = false;
  bool operator==(const Sent&) const = default;
};

Sent Send(const papi::DeliveryRequest& req, papi::SendResult result = {.Outcome = "delivered"}) {
  auto channels = std::make_shared<FakeChannels>();
  channels->result = result;
  auto got = Provider().Deliver(base::Background(), {.Host = std::make_shared<ProviderTestHost>(), .Native = channels},
                                req);
  if (!got.ok()) {
    return {papi::RejectionOf(got.error()) ? ReasonOf(got.error()) : got.error().Message(), channels->calls};
  }
  return {got->Outcome + "/" + got->Route, channels->calls, got->TerminateNeedsRecord};
}

TEST(Deliver, CommandsAndTheirRecords) {
  EXPECT_EQ(Send(Request("terminate")), (Sent{"delivered/command", {"command terminate 77"}, true}));
  EXPECT_EQ(Send(Request("terminate"), {.Outcome = "indeterminate"}),
            (Sent{"indeterminate/command", {"command terminate 77"}, true}));
  papi::DeliveryRequest working = Request("interrupt");
  working.Evidence.Working = true;
  EXPECT_EQ(Send(working), (Sent{"delivered/command", {"command interrupt 77"}, false}));

  papi::DeliveryRequest unrecorded = Request("terminate");
  unrecorded.Host.TerminateRecorded = false;
  EXPECT_EQ(Send(unrecorded), (Sent{"unavailable", {}}));
  // A pending plan: no interrupt unless the agent works.
  EXPECT_EQ(Send(Request("interrupt", {Permission(true)})), (Sent{"action_disabled", {}}));
  EXPECT_EQ(Send(Request("interrupt", {Permission()})).what, "delivered/command");
  papi::DeliveryRequest closed = Request("terminate");
  closed.Channels.erase("command");
  EXPECT_EQ(Send(closed), (Sent{"unavailable", {}}));
  EXPECT_EQ(Send(Request("terminate"), {.Err = papi::ErrNoLiveWait}).what, "unavailable");

  // The binding is not checked: a native session is still served.
  papi::DeliveryRequest native = Request("terminate");
  native.Binding = "native";
  EXPECT_EQ(Send(native).what, "delivered/command");
}

TEST(Deliver, PromptsAnswersAndPlans) {
  auto host = std::make_shared<ProviderTestHost>();
  auto got = Provider().Deliver(base::Background(), {.Host = host}, Request("prompt_input"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, papi::Delivered("terminal"));
  EXPECT_EQ(host->Writes().size(), 2u);
  papi::DeliveryRequest named = Request("prompt_input");
  named.Route = "command";
  EXPECT_EQ(Send(named), (Sent{"unavailable", {}}));
  named.DryRun = true;
  named.Route = "";
  EXPECT_EQ(Send(named), (Sent{"/terminal", {}}));

  EXPECT_EQ(Send(Request("approval_reply", {Permission()})), (Sent{"delivered/dialog", {"decide i1 approve"}}));
  // No wait took the approval: the error itself.
  EXPECT_EQ(Send(Request("approval_reply", {Permission()}), {.Err = papi::ErrNoLiveWait}).what,
            "providerapi: no live wait took the action");

  papi::DeliveryRequest plan = Request("approval_reply", {Permission(true)});
  plan.DecisionRef = "r";
  plan.PlanDigest = "d1";
  plan.Feedback = "   ";
  EXPECT_EQ(Send(plan), (Sent{"invalid_request", {}}));
  plan.Feedback = "split it";
  EXPECT_EQ(Send(plan), (Sent{"delivered/dialog", {"plan i1 split it"}}));
  EXPECT_EQ(Send(plan, {.Err = papi::ErrNoLiveWait}).what, "stale_interaction_revision");
  EXPECT_EQ(Send(Request("model_select")), (Sent{"action_disabled", {}}));
}

TEST(Availability, PaneSessions) {
  papi::AvailabilityRequest req{.Binding = "pane",
                                .Evidence = {.Found = true, .CoverageComplete = true},
                                .Channels = {{"dialog", {.Open = true}}, {"command", {.Open = true}}},
                                .Host = {.NativeCommand = true}};
  papi::AvailabilityProfile p = Provider().Availability(req);
  EXPECT_TRUE(p.Actions["prompt_input"].Available);
  EXPECT_EQ(p.Actions["terminate"], papi::Unavailable(""));
  EXPECT_EQ(p.Actions["interrupt"], papi::Disabled());
  req.Host.TerminateRecorded = true;
  EXPECT_TRUE(Provider().Availability(req).Actions["terminate"].Available);

  papi::AvailabilityRequest plan = req;
  plan.Evidence.NeedsUser = true;
  plan.Evidence.Interactions = {Permission(true)};
  p = Provider().Availability(plan);
  EXPECT_EQ(p.Actions["interrupt"], papi::Disabled());
  EXPECT_TRUE(p.Interactions["permission"].Available);
  plan.Evidence.Working = true;
  EXPECT_TRUE(Provider().Availability(plan).Actions["interrupt"].Available);

  papi::AvailabilityRequest two = req;
  two.Evidence.Interactions = {Permission(), Permission(true)};
  two.Evidence.Interactions[1].ID = "i2";
  p = Provider().Availability(two);
  EXPECT_EQ(p.Interactions["question"], papi::TerminalOnlyUnavailable("multiple_pending_interactions"));
  EXPECT_EQ(p.Actions["approval_reply"], papi::TerminalOnlyUnavailable("multiple_pending_interactions"));

  papi::AvailabilityRequest local = req;
  local.Evidence.Interactions = {Permission()};
  local.Channels = {{"dialog", {.DetailCode = "omp_dialog_terminal_only"}},
                    {"command", {.DetailCode = "omp_command_channel_unavailable"}}};
  p = Provider().Availability(local);
  EXPECT_EQ(p.Actions["approval_reply"], papi::TerminalOnlyUnavailable("omp_dialog_terminal_only"));
  EXPECT_EQ(p.Actions["terminate"], papi::Unavailable("omp_command_channel_unavailable"));

  papi::AvailabilityRequest closed{.Binding = "pane", .EvidenceClosed = true};
  p = Provider().Availability(closed);
  EXPECT_TRUE(p.Actions["prompt_input"].Available);
  EXPECT_EQ(p.Actions["terminate"], papi::Disabled());

  papi::AvailabilityRequest native = req;
  native.Binding = "native";
  EXPECT_EQ(Provider().Availability(native).Actions, papi::NewProfile().Actions);
}

TEST(Declarations, ToolsArePisAndAsk) {
  const papi::ToolTable* tools = Provider().ToolDeclaration().Tools;
  ASSERT_NE(tools, nullptr);
  EXPECT_EQ(tools->size(), 11u);
  EXPECT_EQ(tools->at("ask"), (papi::ToolForm{.Category = "question"}));
  EXPECT_EQ(tools->at("edit"), (papi::ToolForm{"edit", "edits"}));
  EXPECT_EQ(pi::registration::Tools().size(), 10u);
  EXPECT_FALSE(pi::registration::Tools().contains("ask"));
  EXPECT_EQ(Provider().ToolDeclaration().Tools, tools);
  EXPECT_FALSE(Provider().ToolDeclaration().Answers);
  EXPECT_TRUE(Provider().IdentityDeclaration().MatchProcess({.Name = "omp"}));
}

}  // namespace
}  // namespace dravik2::provider::omp::registration
