#include "dravik2/internal/provider/pi/registration/registration.h"

#include "dravik2/providerapi/availability.h"
#include "dravik2/providerapi/delivery.h"
#include "dravik2/providerapi/interaction.h"

namespace dravik2::provider::pi::registration {

namespace {

base::Error Invalid() { return papi::Reject(papi::kReasonInvalidRequest); }
base::Error Unavailable() { return papi::Reject(papi::kReasonUnavailable); }

papi::ChannelState Dialog(const papi::ChannelMap& channels) {
  auto it = channels.find(papi::kChannelDialog);
  return it == channels.end() ? papi::ChannelState{} : it->second;
}

bool dialogChannelOpen(const papi::DeliveryRequest& req) {
  return papi::ChannelOpen(req.Channels, papi::kChannelDialog) && req.Evidence.Interactions.size() <= 1;
}

// The one text the dialog takes: the chosen option's label, or the typed text.
base::Result<std::string> questionValue(const papi::DeliveryRequest& req, const papi::PendingInteraction& in) {
  if (!detail::questionAnswerable(in) || req.Answers.size() != 1) return Invalid();
  const papi::PendingQuestion& q = in.Questions[0];
  const papi::QuestionAnswer& a = req.Answers[0];
  if (a.QuestionRef != q.Ref) return Invalid();
  if (in.CustomAnswer) {
    if (!a.OptionRefs.empty() || !papi::TerminalSafeText(a.CustomAnswer)) return Invalid();
    return a.CustomAnswer;
  }
  if (!a.CustomAnswer.empty() || a.OptionRefs.size() != 1) return Invalid();
  const papi::PendingOption* option = papi::OptionByRef(q.Options, a.OptionRefs[0]);
  if (option == nullptr || option->ProviderValue.empty()) return Invalid();
  return option->ProviderValue;
}

base::Result<papi::DeliveryResult> dialogSend(const base::Context& ctx, const papi::RuntimeContext& rt,
                                              const papi::DeliveryRequest& req,
                                              const std::function<papi::SendResult(Channels&)>& send) {
  if (auto stop = papi::Routed(req, papi::kRouteDialog)) return *stop;
  Channels* channels = rt.NativeAs<Channels>();
  if (channels == nullptr) return Unavailable();
  return papi::SendFenced(
      ctx, rt, papi::kRouteDialog, [&](const base::Context&) { return send(*channels); }, req, {}, false);
}

base::Result<papi::DeliveryResult> deliverQuestion(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                   const papi::DeliveryRequest& req) {
  base::Result<papi::PendingInteraction> in = papi::WaitingInteraction(kKind, papi::kInteractionQuestion, req);
  if (!in.ok()) return in.error();
  base::Result<std::string> value = questionValue(req, *in);
  if (!value.ok()) return value.error();
  if (!dialogChannelOpen(req)) return Unavailable();
  return dialogSend(ctx, rt, req, [&](Channels& c) {
    return c.AnswerDialog(ctx, req.SessionRef, req.InteractionID, *value);
  });
}

base::Result<papi::DeliveryResult> deliverApproval(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                   const papi::DeliveryRequest& req) {
  base::Result<papi::PendingInteraction> in = papi::WaitingInteraction(kKind, papi::kInteractionPermission, req);
  if (!in.ok()) return in.error();
  if (!papi::ApprovalReplyShape(*in) || in->Plan) return Invalid();
  base::Result<papi::PendingOption> option = papi::ApprovalOption(req, *in);
  if (!option.ok()) return option.error();
  std::optional<papi::ApprovalChoice> choice = papi::ApprovalChoiceOf(option->DecisionKind);
  if (!choice) return Invalid();
  // The confirmation dialog takes a yes or a no, nothing else.
  if ((*choice != papi::kChoiceAllowOnce && *choice != papi::kChoiceReject) || !dialogChannelOpen(req)) {
    return Unavailable();
  }
  const bool allow = *choice == papi::kChoiceAllowOnce;
  return dialogSend(ctx, rt, req, [&](Channels& c) {
    return c.DecideDialog(ctx, req.SessionRef, req.InteractionID, allow);
  });
}

}  // namespace

const papi::ToolTable& Tools() {
  // Built on first use and never destroyed, so nothing depends on the order
  // in which libraries initialise or tear down.
  static const papi::ToolTable* table = new papi::ToolTable{
      {"read", {"read", ""}},          {"grep", {"search", ""}},          {"find", {"search", ""}},
      {"ls", {"search", ""}},          {"web_search", {"search", ""}},    {"fetch_content", {"search", ""}},
      {"bash", {"command", ""}},       {"edit", {"edit", "edits"}},       {"write", {"edit", "write"}},
      {"subagent", {"subagent", ""}},
  };
  return *table;
}

namespace detail {

bool answerableWithoutPayload(std::string_view header) { return header == "approval"; }

std::string productVersionBucket(std::string_view version) {
  std::optional<papi::Semver> v = papi::ParseSemver(version);
  return v && v->Major == 0 && v->Minor == 87 ? "pi_0_87" : "unknown";
}

bool questionAnswerable(const papi::PendingInteraction& in) {
  if (in.Plan || in.MultiQuestion || in.MultiSelect || in.Questions.size() != 1) return false;
  const papi::PendingQuestion& q = in.Questions[0];
  if (q.Ref.empty() || q.AnswerMode != papi::kAnswerSingle) return false;
  if (in.CustomAnswer) return q.Options.empty();
  return !q.Options.empty() && papi::ValidOptions(q.Options);
}

}  // namespace detail

std::string Provider::Kind() const { return std::string(kKind); }

papi::ActionDeclaration Provider::ActionDeclaration() const {
  return papi::ActionDeclaration{
      .Actions = {"prompt_input", "effort_select", "question_answer", "approval_reply"},
      .Interactions = {"question", "permission"},
      .NativeChannels = {"dialog"},
      .DetailCodes = {"pi_dialog_terminal_only", "pi_dialog_channel_unavailable",
                      std::string(papi::kDetailMultiplePendingInteractions)},
  };
}

papi::ControlDeclaration Provider::ControlDeclaration() const {
  return papi::ControlDeclaration{
      .ApprovalRoute = "native", .DialogWait = "blocking", .BracketedPaste = true, .ChatLaunchable = true};
}

papi::HookDeclaration Provider::HookDeclaration() const {
  return papi::HookDeclaration{.DefaultSourceVersion = "pi-hook.v1"};
}

papi::IdentityDeclaration Provider::IdentityDeclaration() const {
  return papi::IdentityDeclaration{
      .PaneBinding = true,
      .MatchProcess = [](const papi::ProcessCandidate& c) { return papi::ProcessNamed(c, {"pi"}); },
      .SourceVersionPrefix = "pi-",
      .SourceVersions = {{"pi-hook.v1", "pi_hook_v1"}},
      .ProductVersionBucket = detail::productVersionBucket,
  };
}

papi::InteractionDeclaration Provider::InteractionDeclaration() const {
  return papi::InteractionDeclaration{
      .AnswerableWithoutPayload = detail::answerableWithoutPayload,
      .Produces = {.ProviderQuestionID = true},
  };
}

papi::ReadDeclaration Provider::ReadDeclaration() const { return papi::ReadDeclaration{}; }

papi::SetupDeclaration Provider::SetupDeclaration() const {
  return papi::SetupDeclaration{.Executable = "pi", .ConfigEnvironment = {"PI_CODING_AGENT_DIR"}};
}

papi::ToolDeclaration Provider::ToolDeclaration() const { return papi::ToolDeclaration{.Tools = &Tools()}; }

papi::AvailabilityProfile Provider::Availability(const papi::AvailabilityRequest& req) const {
  papi::AvailabilityProfile p = papi::NewProfile();
  if (req.Binding != papi::kBindingPane) return p;
  const papi::SessionEvidence& ev = req.Evidence;
  p.Actions.insert_or_assign(std::string(papi::kActionPromptInput), papi::PromptWhileNotAwaiting(ev));
  if (req.EvidenceClosed) return p;
  if (std::optional<papi::Availability> closed = papi::DialogChannelClosed(ev, Dialog(req.Channels))) {
    p.Actions.insert_or_assign(std::string(papi::kActionQuestionAnswer), *closed);
    p.Actions.insert_or_assign(std::string(papi::kActionApprovalReply), *closed);
  } else {
    p.Actions.insert_or_assign(
        std::string(papi::kActionQuestionAnswer),
        papi::TerminalAnswer(papi::QuestionReady(ev, kKind, detail::questionAnswerable), ev));
    p.Actions.insert_or_assign(
        std::string(papi::kActionApprovalReply),
        papi::TerminalAnswer(papi::ApprovalReady(kKind, papi::DecisionOptionsAnswerable, ev), ev));
  }
  p.AnswersAsInteractions();
  return p;
}

base::Result<papi::DeliveryResult> Provider::Deliver(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                     const papi::DeliveryRequest& req) const {
  const std::string& action = req.Action;
  if (action == papi::kActionPromptInput) {
    if (auto stop = papi::Routed(req, papi::kRouteTerminal)) return *stop;
    return papi::WriteTerminal(ctx, rt, papi::kRouteTerminal, req, req.PromptOperations);
  }
  if (action == papi::kActionEffortSelect) {
    return papi::DeliverCommand(ctx, rt, papi::kRouteTerminal, req, "/thinking " + req.Effort);
  }
  if (action == papi::kActionQuestionAnswer) return deliverQuestion(ctx, rt, req);
  if (action == papi::kActionApprovalReply) return deliverApproval(ctx, rt, req);
  return papi::Reject(papi::kReasonActionDisabled);
}

}  // namespace dravik2::provider::pi::registration
