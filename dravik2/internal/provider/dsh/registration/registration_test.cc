#include "dravik2/internal/provider/dsh/registration/registration.h"

#include <gtest/gtest.h>

#include <thread>

#include "dravik2/internal/commandwait/commandwait.h"
#include "dravik2/internal/providerregistry/registry.h"
#include "dravik2/providerapi/availability.h"
#include "dravik2/providerapi/delivery.h"
#include "testing/providerhost.h"

namespace dravik2::provider::dsh::registration {
namespace {

using corvanta::testing::ProviderTestHost;

std::string ReasonOf(const base::Error& err) { return corvanta::testing::RejectionReason(err); }

class FakeChannels : public papi::NativeHandle, public Channels {
 public:
  papi::SendResult result{.Outcome = "delivered"};
  std::vector<std::string> calls;

  papi::SendResult AnswerQuestions(const base::Context&, const std::string&, const std::string& id,
                                   const std::vector<papi::QuestionAnswer>& a) override {
    calls.push_back("answers " + id + " " + std::to_string(a.size()));
    return result;
  }
  papi::SendResult Command(const base::Context&, const std::string&, const std::string& id, const std::string& kind,
                           const std::string& text) override {
    calls.push_back("command " + id + " " + kind + " " + text);
    return result;
  }
  papi::SendResult Decide(const base::Context&, const std::string&, const std::string& id, bool approve) override {
    calls.push_back("decide " + id + (approve ? " approve" : " deny"));
    return result;
  }
  papi::SendResult DecidePlan(const base::Context&, const std::string&, const std::string& id,
                              const papi::PlanDecision& d) override {
    calls.push_back("plan " + id + (d.Approve ? " approve" : " reject"));
    return result;
  }
};

papi::PendingInteraction Question() {
  return papi::PendingInteraction{
      .ID = "i1",
      .Provider = "dsh",
      .Kind = "question",
      .Questions = {{.Ref = "q:0",
                     .Prompt = "Which?",
                     .AnswerMode = "single",
                     .Options = {{.Ref = "q:0:o:0", .Ordinal = 0}, {.Ref = "q:0:o:1", .Ordinal = 1}}}}};
}

papi::PendingInteraction Approval(bool plan = false) {
  papi::PendingInteraction in{
      .ID = "i1",
      .Provider = "dsh",
      .Kind = "permission",
      .Questions = {{.Ref = "q:0",
                     .AnswerMode = "single",
                     .Options = {{.Ref = "q:0:o:0", .Ordinal = 0, .DecisionKind = "allow_once"},
                                 {.Ref = "q:0:o:1", .Ordinal = 1, .DecisionKind = "allow_session"},
                                 {.Ref = "q:0:o:2", .Ordinal = 2, .DecisionKind = "reject"}}}}};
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
      .Binding = "native",
      .Evidence = {.Found = true, .NeedsUser = !ins.empty(), .CoverageComplete = true, .Interactions = ins},
      .Channels = {{"dialog", {.Open = true}}, {"command", {.Open = true}}},
      .InteractionID = "i1",
      .PromptText = "hello",
      .Answers = {{.QuestionRef = "q:0", .OptionRefs = {"q:0:o:1"}}},
      .RequestRef = "q:0",
      .DecisionRef = "q:0:o:0"};
}

using Sent = std::pair<std::string, std::vector<std::string>>;

Sent Send(const papi::DeliveryRequest& req, papi::SendResult result = {.Outcome = "delivered"}) {
  auto channels = std::make_shared<FakeChannels>();
  channels->result = result;
  auto got = Provider().Deliver(base::Background(), {.Host = std::make_shared<ProviderTestHost>(), .Native = channels},
                                req);
  std::string what = got.ok() ? got->Outcome + "/" + got->Route
                     : papi::RejectionOf(got.error()) ? ReasonOf(got.error())
                                                      : got.error().Message();
  return {what, channels->calls};
}

TEST(Deliver, RoutesAndRefusals) {
  const std::string id = papi::CommandID(Request("prompt_input"));
  EXPECT_EQ(Send(Request("prompt_input")), (Sent{"delivered/command", {"command " + id + " prompt hello"}}));
  // One action, one command id, however often it is delivered.
  EXPECT_EQ(Send(Request("prompt_input")).second, Send(Request("prompt_input")).second);
  papi::DeliveryRequest dry = Request("prompt_input");
  dry.DryRun = true;
  EXPECT_EQ(Send(dry), (Sent{"/command", {}}));
  papi::DeliveryRequest dialog = Request("prompt_input");
  dialog.Route = "dialog";
  EXPECT_EQ(Send(dialog), (Sent{"unavailable", {}}));

  EXPECT_EQ(Send(Request("question_answer", {Question()})), (Sent{"delivered/dialog", {"answers i1 1"}}));
  EXPECT_EQ(Send(Request("approval_reply", {Approval()})), (Sent{"delivered/dialog", {"decide i1 approve"}}));
  papi::DeliveryRequest grant = Request("approval_reply", {Approval()});
  grant.DecisionRef = "q:0:o:1";
  EXPECT_EQ(Send(grant), (Sent{"unavailable", {}}));
  papi::DeliveryRequest plan = Request("approval_reply", {Approval(true)});
  plan.DecisionRef = "r";
  plan.PlanDigest = "d1";
  EXPECT_EQ(Send(plan), (Sent{"delivered/dialog", {"plan i1 reject"}}));

  // Interrupts only while working; an awaited user is not enough.
  papi::DeliveryRequest interrupt = Request("interrupt", {Question()});
  EXPECT_EQ(Send(interrupt), (Sent{"action_disabled", {}}));
  interrupt.Evidence.Working = true;
  EXPECT_EQ(Send(interrupt).first, "delivered/command");
  for (std::string action : {"terminate", "model_select", "question_cancel"}) {
    EXPECT_EQ(Send(Request(action)), (Sent{"action_disabled", {}})) << action;
  }
  for (std::string action : {"prompt_input", "question_answer", "approval_reply"}) {
    papi::DeliveryRequest pane = Request(action, {Question()});
    pane.Binding = "pane";
    EXPECT_EQ(Send(pane), (Sent{"action_disabled", {}})) << action;
  }
}

TEST(Deliver, WhenNoWaitTakesTheAction) {
  const papi::SendResult none{.Outcome = "no_waiter", .Err = papi::ErrNoLiveWait};
  EXPECT_EQ(Send(Request("question_answer", {Question()}), none).first, "providerapi: no live wait took the action");
  EXPECT_EQ(Send(Request("approval_reply", {Approval()}), none).first, "stale_interaction_revision");
  papi::DeliveryRequest plan = Request("approval_reply", {Approval(true)});
  plan.DecisionRef = "a";
  plan.PlanDigest = "d1";
  EXPECT_EQ(Send(plan, none).first, "stale_interaction_revision");
  EXPECT_EQ(Send(Request("prompt_input"), none).first, "unavailable");
  papi::DeliveryRequest interrupt = Request("interrupt");
  interrupt.Evidence.Working = true;
  EXPECT_EQ(Send(interrupt, none).first, "unavailable");
  // A refused command is the request's fault.
  EXPECT_EQ(Send(Request("prompt_input"), {.Err = papi::ErrNativeChannelRefused}).first, "invalid_request");
}

papi::AvailabilityProfile Judge(std::vector<papi::PendingInteraction> ins, papi::ChannelMap channels = {},
                                bool working = false) {
  papi::AvailabilityRequest req{
      .Binding = "native",
      .Evidence = {.Found = true, .Working = working, .NeedsUser = !ins.empty(), .CoverageComplete = true,
                   .Interactions = std::move(ins)},
      .Channels = std::move(channels),
      .Host = {.NativeCommand = true}};
  return Provider().Availability(req);
}

TEST(Availability, ChannelsAndEvidence) {
  const papi::ChannelMap open = {{"dialog", {.Open = true}}, {"command", {.Open = true}}};
  papi::AvailabilityProfile p = Judge({}, open);
  EXPECT_TRUE(p.Actions["prompt_input"].Available);
  EXPECT_EQ(p.Actions["terminate"], (papi::Availability{.ReasonCode = "unsupported_manual_launch"}));
  EXPECT_EQ(p.Actions["interrupt"], papi::Disabled());

  // Awaiting the user: the interrupt is offered (Deliver still refuses it).
  p = Judge({Question()}, open);
  EXPECT_TRUE(p.Actions["interrupt"].Available);
  EXPECT_TRUE(p.Interactions["question"].Available);
  EXPECT_EQ(p.Actions["prompt_input"], papi::Disabled());

  p = Judge({Question(), Approval()}, open);
  EXPECT_EQ(p.Actions["question_answer"], papi::Disabled());
  EXPECT_EQ(p.Actions["approval_reply"], papi::Disabled());

  p = Judge({Question()}, {{"dialog", {.DetailCode = "dsh_dialog_channel_unavailable"}},
                           {"command", {.DetailCode = "dsh_command_channel_unavailable"}}});
  EXPECT_EQ(p.Interactions["question"], papi::TerminalOnlyUnavailable("dsh_dialog_channel_unavailable"));
  EXPECT_EQ(p.Actions["approval_reply"], papi::TerminalOnlyUnavailable("dsh_dialog_channel_unavailable"));
  EXPECT_EQ(p.Actions["prompt_input"], papi::Unavailable("dsh_command_channel_unavailable"));
  EXPECT_EQ(p.Actions["interrupt"], papi::Unavailable("dsh_command_channel_unavailable"));
  p = Judge({Question()}, {});
  EXPECT_EQ(p.Actions["question_answer"], papi::Unavailable(""));

  papi::AvailabilityRequest closed{.Binding = "native", .EvidenceClosed = true, .Channels = open,
                                   .Host = {.NativeCommand = true}};
  EXPECT_EQ(Provider().Availability(closed).Actions, papi::NewProfile().Actions);
  closed.Evidence.Found = true;
  closed.Evidence.Working = true;
  p = Provider().Availability(closed);
  EXPECT_TRUE(p.Actions["prompt_input"].Available);
  EXPECT_EQ(p.Actions["interrupt"], papi::Disabled());
  EXPECT_EQ(p.Actions["terminate"], papi::Disabled());

  papi::AvailabilityRequest pane{.Binding = "pane", .Evidence = {.Found = true}, .Channels = open};
  EXPECT_EQ(Provider().Availability(pane).Actions, papi::NewProfile().Actions);
}

TEST(Answers, RecordedAnswers) {
  papi::RecordedAnswers got =
      answers("  {\"answers\":[{\"id\":\"q1\",\"selected\":[\"a\",\"b\"],\"custom\":\"  c \"},{\"id\":\"q2\"}],"
              "\"extra\":1}");
  ASSERT_TRUE(got.Found);
  EXPECT_EQ(got.Answers, (std::vector<papi::RecordedAnswer>{{.ID = "q1", .Answer = "a, b, c"}, {.ID = "q2"}}));
  for (std::string_view text : {"[{\"id\":\"q1\"}]", "{\"answers\":[]}", "{\"answers\":null}", "{\"answers\":",
                                "{\"answers\":[{\"id\":3}]}"}) {
    EXPECT_FALSE(answers(text).Found) << text;
  }
}

TEST(Declarations, Records) {
  Provider p;
  EXPECT_EQ(p.ActionDeclaration(), p.ActionDeclaration());
  EXPECT_TRUE(p.ActionDeclaration().ChannelsProveSetup);
  EXPECT_EQ(p.ToolDeclaration().Tools, p.ToolDeclaration().Tools);
  EXPECT_EQ(p.SetupDeclaration(), papi::SetupDeclaration{});
  EXPECT_FALSE(p.IdentityDeclaration().PaneBinding);
  papi::DeliveryRequest prompt = Request("prompt_input");
  papi::Observation seen = p.Observe(base::Background(), {}, prompt);
  EXPECT_TRUE(seen.Observed && seen.Supported);
  prompt.Binding = "pane";
  seen = p.Observe(base::Background(), {}, prompt);
  EXPECT_FALSE(seen.Observed || seen.Supported);
}

// A channels object that offers commands to a real command registry, as the
// runtime glue does for the plug-in's one wait.
class RegistryChannels : public FakeChannels {
 public:
  explicit RegistryChannels(std::shared_ptr<commandwait::Registry> r) : registry_(std::move(r)) {}
  papi::SendResult Command(const base::Context& ctx, const std::string&, const std::string& id,
                           const std::string& kind, const std::string& text) override {
    int64_t pid = registry_->ProcessID("dsh", "dsh:plugin");
    if (pid == 0) return {.Err = papi::ErrNoLiveWait};
    commandwait::Command c{.ID = id, .Kind = kind, .SessionID = "s1", .Text = text};
    switch (registry_->Deliver(ctx, "dsh", "dsh:plugin", pid, c)) {
      case commandwait::kDelivered:
        return {.Outcome = "delivered"};
      case commandwait::kIndeterminate:
        return {.Outcome = "indeterminate"};
      default:
        return {.Err = papi::ErrNoLiveWait};
    }
  }

 private:
  std::shared_ptr<commandwait::Registry> registry_;
};

TEST(Deliver, APromptMeetsThePluginsCommandWait) {
  base::FakeClock clock;
  auto registry = commandwait::Registry::New(clock);
  auto wait = registry->Register("dsh", "dsh:plugin", "plugin-1", 4242);
  ASSERT_TRUE(wait.ok());
  std::optional<commandwait::Offer> offer;
  std::thread plugin([&] {
    offer = wait->Offers().Recv();
    if (offer) offer->Ack(true);
  });
  auto got = providerregistry::Lookup("dsh") == nullptr
                 ? base::Result<papi::DeliveryResult>(base::New("dsh is not registered"))
                 : papi::Implements<papi::ActionDeliverer>(providerregistry::Lookup("dsh"))
                       ->Deliver(base::Background(),
                                 {.Host = std::make_shared<ProviderTestHost>(),
                                  .Native = std::make_shared<RegistryChannels>(registry)},
                                 Request("prompt_input"));
  plugin.join();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, papi::Delivered("command"));
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->Command, (commandwait::Command{.ID = papi::CommandID(Request("prompt_input")),
                                                  .Kind = "prompt",
                                                  .SessionID = "s1",
                                                  .Text = "hello"}));
  registry->Close();
}

}  // namespace
}  // namespace dravik2::provider::dsh::registration
