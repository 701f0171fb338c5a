#include "dravik2/internal/provider/omp/registration/registration.h"

#include "dravik2/internal/provider/dsh/registration/registration.h"
#include "dravik2/internal/provider/pi/registration/registration.h"
#include "dravik2/providerapi/availability.h"
#include "dravik2/providerapi/delivery.h"
#include "dravik2/providerapi/interaction.h"

namespace dravik2::provider::omp::registration {

namespace {

namespace dsh = provider::dsh::registration;

// pi's tools and "ask". Built on first use, after pi's table, and never
// destroyed; pi's table is only copied.
const papi::ToolTable& Tools() {
  static const papi::ToolTable* table = [] {
    auto* t = new papi::ToolTable(pi::registration::Tools());
    t->emplace("ask", papi::ToolForm{.Category = "question"});
    return t;
  }();
  return *table;
}

papi::ChannelState Channel(const papi::ChannelMap& channels, std::string_view kind) {
  auto it = channels.find(kind);
  return it == channels.end() ? papi::ChannelState{} : it->second;
}

bool AnyPlan(const papi::SessionEvidence& ev) {
  for (const papi::PendingInteraction& in : ev.Interactions) {
    if (in.Plan) return true;
  }
  return false;
}

// Interrupting is offered, and taken, while the agent works, or while it
// awaits the user about something other than a plan.
bool Interruptible(const papi::SessionEvidence& ev) {
  return ev.Working || (!AnyPlan(ev) && papi::AwaitingUser(ev));
}

void commandActions(papi::AvailabilityProfile& p, const papi::AvailabilityRequest& req) {
  const papi::ChannelState command = Channel(req.Channels, papi::kChannelCommand);
  if (!command.Open || !req.Host.NativeCommand) {
    p.Actions.insert_or_assign(std::string(papi::kActionInterrupt), papi::Unavailable(command.DetailCode));
    p.Actions.insert_or_assign(std::string(papi::kActionTerminate), papi::Unavailable(command.DetailCode));
    return;
  }
  if (Interruptible(req.Evidence)) {
    p.Actions.insert_or_assign(std::string(papi::kActionInterrupt), papi::Available());
  }
  p.Actions.insert_or_assign(std::string(papi::kActionTerminate),
                             req.Host.TerminateRecorded ? papi::Available() : papi::Unavailable(""));
}

base::Result<papi::DeliveryResult> deliverCommand(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                  const papi::DeliveryRequest& req) {
  const bool terminate = req.Action == papi::kActionTerminate;
  const std::string kind = terminate ? "terminate" : "interrupt";
  Channels* channels = rt.NativeAs<Channels>();
  if (channels == nullptr || !papi::ChannelOpen(req.Channels, papi::kChannelCommand)) {
    return papi::Reject(papi::kReasonUnavailable);
  }
  if (!terminate && !Interruptible(req.Evidence)) return papi::Reject(papi::kReasonActionDisabled);
  if (terminate && !req.Host.TerminateRecorded) return papi::Reject(papi::kReasonUnavailable);
  const std::string id = papi::CommandID(req);
  base::Result<papi::DeliveryResult> got = dsh::detail::routedSend(
      ctx, rt, papi::kRouteCommand, req,
      [&](const base::Context& c) { return channels->Command(c, req.SessionRef, id, kind, req.ProcessID); },
      papi::Reject(papi::kReasonUnavailable), true);
  // A sent terminate is recorded by the caller; a dry run sent nothing.
  if (got.ok() && terminate && !req.DryRun) got->TerminateNeedsRecord = true;
  return got;
}

dsh::detail::DialogDelivery Dialogs(const papi::RuntimeContext& rt, const papi::DeliveryRequest& req) {
  // An approval that no wait took ends with the no-live-wait error itself.
  dsh::detail::DialogDelivery d{.provider = kKind, .plan_reply = papi::FeedbackRequiredPlanReply};
  dsh::detail::bindDialogSends(d, rt.NativeAs<Channels>(), req);
  return d;
}

}  // namespace

std::string Provider::Kind() const { return std::string(kKind); }

papi::ActionDeclaration Provider::ActionDeclaration() const {
  return papi::ActionDeclaration{
      .Actions = {"prompt_input", "question_answer", "approval_reply", "interrupt", "terminate"},
      .Interactions = {"question", "permission"},
      .NativeChannels = {"dialog", "command"},
      .DetailCodes = {"omp_dialog_terminal_only", "omp_dialog_channel_unavailable", "omp_command_channel_unavailable",
                      std::string(papi::kDetailMultiplePendingInteractions)},
  };
}

papi::ControlDeclaration Provider::ControlDeclaration() const {
  return papi::ControlDeclaration{.ApprovalRoute = "native",
                                  .PlanRoute = "native",
                                  .DialogWait = "blocking",
                                  .CommandWait = "blocking",
                                  .BracketedPaste = true,
                                  .ChatLaunchable = true};
}

papi::HookDeclaration Provider::HookDeclaration() const {
  return papi::HookDeclaration{.DefaultSourceVersion = "omp-hook.v1"};
}

papi::IdentityDeclaration Provider::IdentityDeclaration() const {
  return papi::IdentityDeclaration{
      .PaneBinding = true,
      .MatchProcess = [](const papi::ProcessCandidate& c) { return papi::ProcessNamed(c, {"omp"}); },
      .SourceVersionPrefix = "omp-",
      .SourceVersions = {{"omp-hook.v1", "omp_hook_v1"}},
  };
}

papi::InteractionDeclaration Provider::InteractionDeclaration() const {
  return papi::InteractionDeclaration{
      .CustomAnswerWithOptions = true,
      .AnswerableWithoutPayload = [](std::string_view header) { return header == "approval"; },
      .Produces = {.PlanApprovals = true, .PlanQuestions = true},
  };
}

papi::ReadDeclaration Provider::ReadDeclaration() const { return papi::ReadDeclaration{}; }

papi::SetupDeclaration Provider::SetupDeclaration() const {
  return papi::SetupDeclaration{
      .Executable = "omp", .ConfigEnvironment = {"PI_CONFIG_DIR", "PI_CODING_AGENT_DIR", "OMP_PROFILE", "PI_PROFILE"}};
}

papi::ToolDeclaration Provider::ToolDeclaration() const { return papi::ToolDeclaration{.Tools = &Tools()}; }

papi::AvailabilityProfile Provider::Availability(const papi::AvailabilityRequest& req) const {
  papi::AvailabilityProfile p = papi::NewProfile();
  if (req.Binding != papi::kBindingPane) return p;
  const papi::SessionEvidence& ev = req.Evidence;
  // Prompts are typed: no channel takes part, found or not.
  p.Actions.insert_or_assign(std::string(papi::kActionPromptInput), papi::PromptWhileNotAwaiting(ev));
  if (req.EvidenceClosed) return p;
  if (std::optional<papi::Availability> closed =
          papi::DialogChannelClosed(ev, Channel(req.Channels, papi::kChannelDialog))) {
    p.Actions.insert_or_assign(std::string(papi::kActionQuestionAnswer), *closed);
    p.Actions.insert_or_assign(std::string(papi::kActionApprovalReply), *closed);
  } else {
    p.Actions.insert_or_assign(
        std::string(papi::kActionQuestionAnswer),
        papi::TerminalAnswer(papi::QuestionReady(ev, kKind, [](const papi::PendingInteraction& in) {
                               return papi::QuestionSheetAnswerable(in);
                             }),
                             ev));
    p.Actions.insert_or_assign(
        std::string(papi::kActionApprovalReply),
        papi::TerminalAnswer(papi::ApprovalReady(kKind, papi::DecisionOptionsAnswerable, ev), ev));
  }
  commandActions(p, req);
  p.AnswersAsInteractions();
  return p;
}

base::Result<papi::DeliveryResult> Provider::Deliver(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                     const papi::DeliveryRequest& req) const {
  const std::string& action = req.Action;
  if (action == papi::kActionInterrupt || action == papi::kActionTerminate) return deliverCommand(ctx, rt, req);
  if (action == papi::kActionPromptInput) {
    if (auto stop = papi::Routed(req, papi::kRouteTerminal)) return *stop;
    return papi::WriteTerminal(ctx, rt, papi::kRouteTerminal, req, req.PromptOperations);
  }
  if (action == papi::kActionApprovalReply) return dsh::detail::deliverApproval(ctx, rt, req, Dialogs(rt, req));
  if (action == papi::kActionQuestionAnswer) return dsh::detail::deliverQuestion(ctx, rt, req, Dialogs(rt, req));
  return papi::Reject(papi::kReasonActionDisabled);
}

}  // namespace dravik2::provider::omp::registration
