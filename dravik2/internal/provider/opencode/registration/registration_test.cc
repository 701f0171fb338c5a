#include "dravik2/internal/provider/opencode/registration/registration.h"

#include <gtest/gtest.h>

#include "dravik2/providerapi/availability.h"
#include "dravik2/providerapi/delivery.h"
#include "testing/providerhost.h"

namespace dravik2::provider::opencode::registration {
namespace {

using corvanta::testing::ProviderTestHost;
using Written = ProviderTestHost::Written;


class FakeChannels : public papi::NativeHandle, public Channels {
 public:
  papi::SendResult result{.Outcome = "delivered"};
  base::Result<bool> observed = true;
  std::vector<std::string> calls;

  papi::SendResult CancelQuestion(const base::Context&, const std::string&, const std::string& id) override {
    return Record("cancel " + id);
  }
  papi::SendResult DeliverAnswers(const base::Context&, const std::string&, const std::string& id,
                                  const std::vector<papi::QuestionAnswer>&) override {
    return Record("answers " + id);
  }
  papi::SendResult DeliverDecision(const base::Context&, const std::string&, const std::string& id,
                                   const std::string& ref, const std::string& kind) override {
    return Record("decision " + id + " " + ref + " " + kind);
  }
  papi::SendResult Interrupt(const base::Context&, const std::string&) override { return Record("interrupt"); }
  papi::SendResult Prompt(const base::Context&, const std::string&, const std::string& key,
                          const std::string& text) override {
    return Record("prompt " + key + " " + text);
  }
  base::Result<bool> PromptObserved(const base::Context&, const std::string&, const std::string& key) override {
    calls.push_back("observed " + key);
    return observed;
  }
  papi::SendResult Terminate(const base::Context&, const std::string&) override { return Record("terminate"); }

 private:
  papi::SendResult Record(std::string call) {
    calls.push_back(std::move(call));
    return result;
  }
};

papi::PendingInteraction Question(bool service = false) {
  return papi::PendingInteraction{
      .ID = "i1",
      .Provider = "opencode",
      .Kind = "question",
      .Questions = {{.Ref = "q:0",
                     .Prompt = "Which?",
                     .AnswerMode = "single",
                     .Options = {{.Ref = "q:0:o:0", .Ordinal = 0}, {.Ref = "q:0:o:1", .Ordinal = 1}}}},
      .NativeChannel = service};
}

papi::PendingInteraction Permission(bool service = false, bool reject = true) {
  papi::PendingInteraction in{
      .ID = "p1",
      .Provider = "opencode",
      .Kind = "permission",
      .Questions = {{.Ref = "q:0",
                     .AnswerMode = "single",
                     .Options = {{.Ref = "q:0:o:0", .Ordinal = 0, .DecisionKind = "allow_once"},
                                 {.Ref = "q:0:o:1", .Ordinal = 1, .DecisionKind = reject ? "reject" : "cancel"}}}},
      .NativeChannel = service};
  return in;
}

papi::DeliveryRequest Request(std::string action, std::string binding, std::vector<papi::PendingInteraction> ins = {}) {
  return papi::DeliveryRequest{
      .SessionRef = "ref",
      .Action = std::move(action),
      .ActionKey = "k1",
      .Binding = std::move(binding),
      .Evidence = {.Found = true, .NeedsUser = !ins.empty(), .CoverageComplete = true, .Interactions = ins},
      .Channels = {{"question", {.Open = true}}, {"approval", {.Open = true}}, {"interrupt", {.Open = true}}},
      .Host = {.TerminateRecorded = true},
      .InteractionID = ins.empty() ? "" : ins[0].ID,
      .PromptText = "hi",
      .RequestRef = "q:0",
      .DecisionRef = "q:0:o:0"};
}

struct Sent {
  std::string what;
  std::vector<std::string> calls;
  bool record = false;
  bool operator==(const Sent&) const = default;
};

Sent Send(const papi::DeliveryRequest& req, papi::SendResult result = {.Outcome = "delivered"},
          std::shared_ptr<ProviderTestHost> host = std::make_shared<ProviderTestHost>(), bool channels_object = true) {
  auto channels = std::make_shared<FakeChannels>();
  channels->result = result;
  papi::RuntimeContext rt{.Host = host};
  if (channels_object) rt.Native = channels;
  auto got = Provider().Deliver(base::Background(), rt, req);
  if (!got.ok()) return {got.error().Message(), channels->calls};
  return {got->Outcome + "/" + got->Route, channels->calls, got->TerminateNeedsRecord};
}

std::string Rejected(std::string reason) { return "provider rejected the action: " + reason; }

TEST(Deliver, PaneAnswersAndPrompts) {
  papi::DeliveryRequest second = Request("question_answer", "pane", {Question()});
  second.Answers = {{.QuestionRef = "q:0", .OptionRefs = {"q:0:o:1"}}};
  auto host = std::make_shared<ProviderTestHost>();
  EXPECT_EQ(Send(second, {}, host).what, "delivered/terminal");
  EXPECT_EQ(host->Writes(), (std::vector<Written>{{.Keys = {"Home", "Down", "Enter"}}}));
  papi::DeliveryRequest first = second;
  first.Answers = {{.QuestionRef = "q:0", .OptionRefs = {"q:0:o:0"}}};
  host = std::make_shared<ProviderTestHost>();
  EXPECT_EQ(Send(first, {}, host).what, "delivered/terminal");
  EXPECT_EQ(host->Writes(), (std::vector<Written>{{.Keys = {"Home", "Enter"}}}));

  papi::DeliveryRequest unbound = Request("prompt_input", "");
  unbound.DryRun = true;
  EXPECT_EQ(Send(unbound, {}, ProviderTestHost::Strict()).what, "/terminal");
  unbound.DryRun = false;
  EXPECT_EQ(Send(unbound, {}, ProviderTestHost::Strict()).what, Rejected("unavailable"));
  EXPECT_EQ(Send(Request("model_select", "pane")).what, Rejected("action_disabled"));
  EXPECT_EQ(Send(Request("terminate", "pane"), {}, ProviderTestHost::Strict()).what, "delivered/terminal");
}

TEST(Deliver, ServiceRoutes) {
  // A permission seen in a pane's terminal still goes through the service.
  EXPECT_EQ(Send(Request("approval_reply", "pane", {Permission()})),
            (Sent{"delivered/service", {"decision p1 q:0:o:0 allow_once"}}));
  papi::DeliveryRequest closed = Request("approval_reply", "pane", {Permission()});
  closed.Channels.erase("approval");
  EXPECT_EQ(Send(closed).what, Rejected("unavailable"));
  EXPECT_EQ(Send(Request("approval_reply", "pane", {Permission(true)}), {.Err = papi::ErrNoLiveWait}).what,
            Rejected("stale_interaction_revision"));

  papi::PendingInteraction plan = Permission();
  plan.Questions[0].Options = {{.Ref = "a", .Ordinal = 0, .ProviderValue = "Approve plan"},
                               {.Ref = "r", .Ordinal = 1, .ProviderValue = "Reject and keep planning"}};
  plan.Plan = papi::PendingPlan{.Digest = "d1"};
  papi::DeliveryRequest approve = Request("approval_reply", "pane", {plan});
  approve.DecisionRef = "a";
  approve.PlanDigest = "d1";
  EXPECT_EQ(Send(approve), (Sent{Rejected("unavailable"), {}}));
  approve.DryRun = true;
  EXPECT_EQ(Send(approve).what, "/service");

  papi::DeliveryRequest service = Request("question_answer", "pane", {Question(true)});
  service.Answers = {{.QuestionRef = "q:0", .OptionRefs = {"q:0:o:1"}}};
  EXPECT_EQ(Send(service), (Sent{"delivered/service", {"answers i1"}}));

  papi::DeliveryRequest cancel = Request("question_cancel", "pane", {Question(true)});
  EXPECT_EQ(Send(cancel), (Sent{"delivered/service", {"cancel i1"}}));
  cancel.InteractionID = "gone";
  EXPECT_EQ(Send(cancel).what, Rejected("stale_interaction_revision"));
  EXPECT_EQ(Send(Request("question_cancel", "pane", {Question()})).what, Rejected("invalid_request"));
}

TEST(Deliver, NativeTurnsAndPrompts) {
  papi::DeliveryRequest terminate = Request("terminate", "native");
  EXPECT_EQ(Send(terminate), (Sent{"delivered/service", {"terminate"}, true}));
  terminate.Host.TerminateRecorded = false;
  EXPECT_EQ(Send(terminate), (Sent{Rejected("unavailable"), {}}));
  papi::DeliveryRequest idle = Request("interrupt", "native");
  idle.DryRun = true;
  EXPECT_EQ(Send(idle).what, Rejected("action_disabled"));
  papi::DeliveryRequest working = Request("interrupt", "native");
  working.Evidence.Working = true;
  EXPECT_EQ(Send(working), (Sent{"delivered/service", {"interrupt"}, false}));
  EXPECT_EQ(Send(working, {.Err = papi::ErrNoLiveWait}).what, Rejected("stale_state_version"));

  papi::DeliveryRequest prompt = Request("prompt_input", "native");
  EXPECT_EQ(Send(prompt), (Sent{"delivered/service", {"prompt k1 hi"}}));
  const struct {
    papi::SendResult result;
    std::string text;
  } cases[] = {
      {{.Err = papi::ErrSessionAwaitsUser}, "provider rejected the action: action_disabled (channel=awaiting_user)"},
      {{.Err = papi::ErrNoLiveWait}, "provider rejected the action: unavailable (channel=not_running)"},
      {{.Outcome = "no_waiter"}, "provider rejected the action: unavailable (channel=not_running)"},
      {{.Err = papi::ErrNativeChannelRefused}, "provider rejected the action: invalid_request (channel=refused)"},
      {{.Err = base::New("boom")}, "provider rejected the action: unavailable (channel=unavailable)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Send(prompt, c.result).what, c.text);
  EXPECT_EQ(Send(prompt, {}, std::make_shared<ProviderTestHost>(), false).what,
            "provider rejected the action: unavailable (channel=missing)");
}

TEST(Observe, OnlyNativePrompts) {
  auto channels = std::make_shared<FakeChannels>();
  papi::Observation seen =
      Provider().Observe(base::Background(), {.Native = channels}, Request("prompt_input", "native"));
  EXPECT_TRUE(seen.Observed && seen.Supported && !seen.Err);
  EXPECT_EQ(channels->calls, std::vector<std::string>{"observed k1"});
  seen = Provider().Observe(base::Background(), {}, Request("prompt_input", "native"));
  EXPECT_FALSE(seen.Observed);
  EXPECT_TRUE(seen.Supported);
  EXPECT_EQ(seen.Err.Message(), "providerapi: host terminal unavailable");
  for (auto [action, binding] : {std::pair{"prompt_input", "pane"}, {"interrupt", "native"}}) {
    seen = Provider().Observe(base::Background(), {.Native = channels}, Request(action, binding));
    EXPECT_FALSE(seen.Observed || seen.Supported || seen.Err);
  }
}

papi::AvailabilityProfile Judge(std::string binding, std::vector<papi::PendingInteraction> ins,
                                papi::HostDelivery host = {}, bool working = false) {
  papi::DeliveryRequest r = Request("", std::move(binding), std::move(ins));
  r.Evidence.Working = working;
  return Provider().Availability({.Binding = r.Binding, .Evidence = r.Evidence, .Channels = r.Channels, .Host = host});
}

TEST(Availability, NativeSessions) {
  EXPECT_EQ(Judge("native", {}).Actions["prompt_input"], papi::Unavailable(""));
  EXPECT_TRUE(Judge("native", {}, {.NativePrompt = true}).Actions["prompt_input"].Available);
  EXPECT_EQ(Judge("native", {Permission(true)}, {.NativePrompt = true}).Actions["prompt_input"], papi::Disabled());

  EXPECT_EQ(Judge("native", {}, {.NativeInterrupt = true}).Actions["interrupt"], papi::Disabled());
  EXPECT_TRUE(Judge("native", {}, {.NativeInterrupt = true}, true).Actions["interrupt"].Available);
  papi::AvailabilityRequest closed{.Binding = "native", .Host = {.NativeInterrupt = true}};
  EXPECT_EQ(Provider().Availability(closed).Actions["interrupt"], papi::Unavailable(""));

  EXPECT_TRUE(Judge("native", {}, {.TerminateRecorded = true, .NativeTerminate = true}).Actions["terminate"].Available);
  EXPECT_EQ(Judge("native", {}, {.NativeTerminate = true}).Actions["terminate"], papi::Unavailable(""));
  EXPECT_EQ(Judge("native", {}, {.TerminateRecorded = true}).Actions["terminate"], papi::Unavailable(""));
}

TEST(Availability, ServiceAndTerminalAnswers) {
  // One service-marked interaction switches both answers to the service
  // rules, also for a terminal question beside it.
  papi::AvailabilityProfile p = Judge("pane", {Permission(true), Question()});
  EXPECT_TRUE(p.Actions["approval_reply"].Available);
  EXPECT_EQ(p.Actions["question_answer"], papi::Disabled());
  EXPECT_EQ(Judge("pane", {Permission(true, false)}).Actions["approval_reply"], papi::Disabled());
  papi::PendingInteraction plan = Permission(true);
  plan.Plan = papi::PendingPlan{.Digest = "d"};
  EXPECT_EQ(Judge("pane", {plan}).Actions["approval_reply"], papi::Disabled());

  EXPECT_TRUE(Judge("pane", {Question()}).Interactions["question"].Available);
  papi::PendingInteraction multiple = Question();
  multiple.Questions[0].AnswerMode = "multiple";
  EXPECT_EQ(Judge("pane", {multiple}).Actions["question_answer"], papi::Disabled());
  EXPECT_EQ(Judge("pane", {Question()}).Interactions["elicitation"], papi::Disabled());

  papi::AvailabilityRequest pending{.Binding = "pane",
                                    .Evidence = {.CoverageDetail = "structure_pending",
                                                 .Interactions = {Question(true)}},
                                    .Channels = {{"question", {.Open = true}}}};
  EXPECT_EQ(Provider().Availability(pending).Actions["question_cancel"], papi::Unavailable("structure_pending"));
  pending.Channels.clear();
  EXPECT_EQ(Provider().Availability(pending).Actions["question_cancel"],
            papi::Unavailable("opencode_service_unavailable"));
  EXPECT_TRUE(Judge("pane", {Question(true)}).Actions["question_cancel"].Available);
}

TEST(Declarations, MatchersAndVersions) {
  EXPECT_TRUE(detail::service({.Args = {"opencode", "serve", "--service"}}));
  EXPECT_TRUE(detail::service({.Args = {"opencode", "--service", "x", "serve"}}));
  EXPECT_FALSE(detail::service({.Args = {"opencode", "--service"}}));
  EXPECT_FALSE(detail::service({.Args = {"serve", "--service"}}));
  const std::string hex(64, 'a');
  EXPECT_TRUE(detail::pluginSourceVersion("opencode-plugin.v3." + hex).Found);
  EXPECT_EQ(detail::pluginSourceVersion("opencode-plugin.v4." + hex).Bucket, "opencode_plugin");
  EXPECT_FALSE(detail::pluginSourceVersion("opencode-plugin.v4." + std::string(64, 'A')).Found);
  EXPECT_FALSE(detail::pluginSourceVersion("opencode-plugin.v4." + std::string(63, 'a')).Found);
  for (std::string_view v : {"1.18.0", "1.18.12"}) EXPECT_EQ(detail::productVersionBucket(v), "opencode_1_18");
  for (std::string_view v : {"1.19.0", "v1.18.0"}) EXPECT_EQ(detail::productVersionBucket(v), "unknown");
  Provider p;
  ASSERT_TRUE(p.ToolDeclaration().Answers);
  EXPECT_EQ(p.ToolDeclaration().Tools->size(), 17u);
  EXPECT_FALSE(p.InteractionDeclaration().AnswerableWithoutPayload);
  EXPECT_EQ(p.ActionDeclaration(), p.ActionDeclaration());
}

}  // namespace
}  // namespace dravik2::provider::opencode::registration
