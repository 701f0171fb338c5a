#include "dravik2/internal/provider/pi/registration/registration.h"

#include <gtest/gtest.h>

#include "dravik2/providerapi/availability.h"
#include "dravik2/providerapi/delivery.h"
#include "testing/providerhost.h"

namespace dravik2::provider::pi::registration {
namespace {

using corvanta::testing::ProviderTestHost;

std::string ReasonOf(const base::Error& err) { return corvanta::testing::RejectionReason(err); }

class FakeChannels : public papi::NativeHandle, public Channels {
 public:
  papi::SendResult result{.Outcome = "delivered"};
  std::vector<std::string> calls;

  papi::SendResult AnswerDialog(const base::Context&, const std::string&, const std::string& id,
                                const std::string& value) override {
    calls.push_back("answer " + id + " " + value);
    return result;
  }
  papi::SendResult DecideDialog(const base::Context&, const std::string&, const std::string& id, bool allow) override {
    calls.push_back("decide " + id + (allow ? " allow" : " deny"));
    return result;
  }
};

papi::PendingInteraction Select() {
  return papi::PendingInteraction{.ID = "d1",
                                  .Provider = "pi",
                                  .Kind = "question",
                                  .Questions = {{.Ref = "q:0",
                                                 .Prompt = "Pick a branch",
                                                 .AnswerMode = "single",
                                                 .Options = {{.Ref = "q:0:o:0", .Ordinal = 0, .ProviderValue = "main"},
                                                             {.Ref = "q:0:o:1", .Ordinal = 1, .ProviderValue = "dev"}}}}};
}

papi::PendingInteraction Input() {
  return papi::PendingInteraction{.ID = "d1",
                                  .Provider = "pi",
                                  .Kind = "question",
                                  .Questions = {{.Ref = "q:0", .Prompt = "Name?", .AnswerMode = "single"}},
                                  .CustomAnswer = true};
}

papi::PendingInteraction Confirm() {
  return papi::PendingInteraction{
      .ID = "d1",
      .Provider = "pi",
      .Kind = "permission",
      .Questions = {{.Ref = "q:0",
                     .AnswerMode = "single",
                     .Options = {{.Ref = "q:0:o:0", .Ordinal = 0, .DecisionKind = "allow_once"},
                                 {.Ref = "q:0:o:1", .Ordinal = 1, .DecisionKind = "allow_session"},
                                 {.Ref = "q:0:o:2", .Ordinal = 2, .DecisionKind = "reject"}}}}};
}

papi::DeliveryRequest Waiting(std::vector<papi::PendingInteraction> ins, std::string action) {
  return papi::DeliveryRequest{.SessionRef = "ref",
                               .Action = std::move(action),
                               .Binding = "pane",
                               .Evidence = {.NeedsUser = true, .CoverageComplete = true, .Interactions = ins},
                               .Channels = {{"dialog", {.Open = true}}},
                               .InteractionID = "d1"};
}

std::pair<std::string, std::vector<std::string>> Send(const papi::DeliveryRequest& req) {
  auto channels = std::make_shared<FakeChannels>();
  auto got = Provider().Deliver(base::Background(), {.Host = std::make_shared<ProviderTestHost>(), .Native = channels},
                                req);
  return {got.ok() ? got->Outcome + "/" + got->Route : ReasonOf(got.error()), channels->calls};
}

using Sent = std::pair<std::string, std::vector<std::string>>;

TEST(Deliver, QuestionsGoThroughTheDialog) {
  papi::DeliveryRequest pick = Waiting({Select()}, "question_answer");
  pick.Answers = {{.QuestionRef = "q:0", .OptionRefs = {"q:0:o:1"}}};
  EXPECT_EQ(Send(pick), (Sent{"delivered/dialog", {"answer d1 dev"}}));

  papi::DeliveryRequest typed = Waiting({Input()}, "question_answer");
  typed.Answers = {{.QuestionRef = "q:0", .CustomAnswer = "feature-x"}};
  EXPECT_EQ(Send(typed), (Sent{"delivered/dialog", {"answer d1 feature-x"}}));

  papi::DeliveryRequest refs = typed;
  refs.Answers = {{.QuestionRef = "q:0", .OptionRefs = {"q:0:o:0"}}};
  papi::DeliveryRequest line_feed = typed;
  line_feed.Answers = {{.QuestionRef = "q:0", .CustomAnswer = "a\nb"}};
  papi::DeliveryRequest two = pick;
  two.Answers = {{.QuestionRef = "q:0", .OptionRefs = {"q:0:o:0", "q:0:o:1"}}};
  papi::DeliveryRequest both = Waiting({Select(), Confirm()}, "question_answer");
  both.Answers = pick.Answers;
  for (const auto& req : {refs, line_feed, two, both}) EXPECT_EQ(Send(req), (Sent{"invalid_request", {}}));

  // No live wait: the error itself, as the channel gave it.
  auto channels = std::make_shared<FakeChannels>();
  channels->result = {.Err = papi::ErrNoLiveWait};
  auto got = Provider().Deliver(base::Background(), {.Host = std::make_shared<ProviderTestHost>(), .Native = channels},
                                pick);
  EXPECT_TRUE(base::Is(got.error(), papi::ErrNoLiveWait));
  papi::DeliveryRequest closed = pick;
  closed.Channels.clear();
  EXPECT_EQ(Send(closed), (Sent{"unavailable", {}}));
  papi::DeliveryRequest dry = pick;
  dry.DryRun = true;
  EXPECT_EQ(Send(dry), (Sent{"/dialog", {}}));
}

TEST(Deliver, ApprovalsAndCommands) {
  auto decide = [](std::string ref, std::string kind = "") {
    papi::PendingInteraction in = Confirm();
    if (!kind.empty()) in.Questions[0].Options[1].DecisionKind = kind;
    papi::DeliveryRequest req = Waiting({in}, "approval_reply");
    req.RequestRef = "q:0";
    req.DecisionRef = std::move(ref);
    return Send(req);
  };
  EXPECT_EQ(decide("q:0:o:0"), (Sent{"delivered/dialog", {"decide d1 allow"}}));
  EXPECT_EQ(decide("q:0:o:2"), (Sent{"delivered/dialog", {"decide d1 deny"}}));
  EXPECT_EQ(decide("q:0:o:1"), (Sent{"unavailable", {}}));      // a grant: the dialog cannot carry it
  EXPECT_EQ(decide("q:0:o:1", "maybe"), (Sent{"invalid_request", {}}));  // unknown decision kind

  papi::DeliveryRequest effort{.SessionRef = "ref", .Action = "effort_select", .Binding = "pane", .Effort = "high"};
  effort.EncodeCommand = [](std::string_view cmd) { return papi::TypedTextThenEnter(cmd); };
  auto host = std::make_shared<ProviderTestHost>();
  auto got = Provider().Deliver(base::Background(), {.Host = host}, effort);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_FALSE(host->Writes().empty());
  EXPECT_EQ(host->Writes()[0].Literal, "/thinking high");
  for (std::string action : {"model_select", "interrupt", "terminate", "question_cancel"}) {
    papi::DeliveryRequest req{.SessionRef = "ref", .Action = action, .Binding = "pane"};
    EXPECT_EQ(ReasonOf(Provider().Deliver(base::Background(), {.Host = ProviderTestHost::Strict()}, req).error()),
              "action_disabled")
        << action;
  }
}

TEST(Availability, DialogChannelAndPendingInteractions) {
  auto judge = [](std::vector<papi::PendingInteraction> ins, papi::ChannelMap channels) {
    papi::AvailabilityRequest req{.Binding = "pane",
                                  .Evidence = {.NeedsUser = true, .CoverageComplete = true, .Interactions = ins},
                                  .Channels = std::move(channels)};
    return Provider().Availability(req);
  };
  const papi::ChannelMap open = {{"dialog", {.Open = true}}};
  papi::AvailabilityProfile p = judge({Select()}, open);
  EXPECT_TRUE(p.Actions["question_answer"].Available);
  EXPECT_EQ(p.Actions["approval_reply"], papi::Disabled());
  EXPECT_EQ(p.Actions["prompt_input"], papi::Disabled());
  EXPECT_TRUE(judge({Confirm()}, open).Interactions["permission"].Available);

  const papi::Availability multiple = papi::TerminalOnlyUnavailable("multiple_pending_interactions");
  p = judge({Select(), Confirm()}, open);
  EXPECT_EQ(p.Actions["question_answer"], multiple);
  EXPECT_EQ(p.Actions["approval_reply"], multiple);

  p = judge({Select()}, {{"dialog", {.DetailCode = "pi_dialog_terminal_only"}}});
  EXPECT_EQ(p.Actions["question_answer"], papi::TerminalOnlyUnavailable("pi_dialog_terminal_only"));
  EXPECT_EQ(p.Interactions["permission"], papi::TerminalOnlyUnavailable("pi_dialog_terminal_only"));
  p = judge({Select()}, {});
  EXPECT_EQ(p.Actions["question_answer"], papi::Unavailable(""));

  papi::AvailabilityRequest native{.Binding = "native", .Channels = open};
  EXPECT_EQ(Provider().Availability(native).Actions, papi::NewProfile().Actions);
  papi::AvailabilityRequest idle{.Binding = "pane", .EvidenceClosed = true, .Evidence = {.Interactions = {Select()}}};
  idle.Evidence.Interactions.clear();
  EXPECT_TRUE(Provider().Availability(idle).Actions["prompt_input"].Available);
}

TEST(Declarations, VersionsAndRecords) {
  EXPECT_EQ(detail::productVersionBucket("0.87.2"), "pi_0_87");
  for (std::string_view v : {"0.88.0", "v0.87.2", "0.87"}) EXPECT_EQ(detail::productVersionBucket(v), "unknown") << v;
  EXPECT_TRUE(detail::answerableWithoutPayload("approval"));
  EXPECT_FALSE(detail::answerableWithoutPayload("Permission"));
  Provider p;
  EXPECT_EQ(p.ActionDeclaration(), p.ActionDeclaration());
  EXPECT_EQ(p.ToolDeclaration().Tools, &Tools());
  EXPECT_EQ(Tools().size(), 10u);
  EXPECT_EQ(p.ControlDeclaration().DialogWait, "blocking");
}

}  // namespace
}  // namespace dravik2::provider::pi::registration
