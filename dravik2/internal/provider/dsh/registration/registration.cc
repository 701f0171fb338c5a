#include "dravik2/internal/provider/dsh/registration/registration.h"

#include "base/json/json.h"
#include "base/text/text.h"
#include "dravik2/providerapi/availability.h"
#include "dravik2/providerapi/delivery.h"
#include "dravik2/providerapi/interaction.h"

namespace dravik2::provider::dsh::registration {

namespace {

// Built once, shared read-only and never destroyed.
const papi::ToolTable& Tools() {
  static const papi::ToolTable* table = new papi::ToolTable{
      {"read_file", {"read", ""}},   {"read", {"read", ""}},
      {"grep", {"search", ""}},      {"glob", {"search", ""}},
      {"ls", {"search", ""}},        {"list_files", {"search", ""}},
      {"web_fetch", {"search", ""}}, {"bash", {"command", ""}},
      {"shell", {"command", ""}},    {"edit_file", {"edit", "strings"}},
      {"edit", {"edit", "strings"}}, {"write_file", {"edit", "write"}},
      {"ask_user_question", {"question", ""}},
  };
  return *table;
}

papi::ChannelState Channel(const papi::ChannelMap& channels, std::string_view kind) {
  auto it = channels.find(kind);
  return it == channels.end() ? papi::ChannelState{} : it->second;
}

bool CommandsDelivered(const papi::AvailabilityRequest& req) {
  return papi::ChannelOpen(req.Channels, papi::kChannelCommand) && req.Host.NativeCommand;
}

// "prompt_input" over the command channel.
papi::Availability commandPrompt(const papi::AvailabilityRequest& req) {
  if (!CommandsDelivered(req)) return papi::Unavailable(Channel(req.Channels, papi::kChannelCommand).DetailCode);
  return papi::PromptWhileNotAwaiting(req.Evidence);
}

// The command channel's actions: prompts and interrupts.
void commandActions(papi::AvailabilityProfile& p, const papi::AvailabilityRequest& req) {
  p.Actions.insert_or_assign(std::string(papi::kActionPromptInput), commandPrompt(req));
  if (!CommandsDelivered(req)) {
    p.Actions.insert_or_assign(std::string(papi::kActionInterrupt),
                               papi::Unavailable(Channel(req.Channels, papi::kChannelCommand).DetailCode));
  } else if (req.Evidence.Working || papi::AwaitingUser(req.Evidence)) {
    p.Actions.insert_or_assign(std::string(papi::kActionInterrupt), papi::Available());
  }
}

base::Result<papi::DeliveryResult> deliverCommand(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                  const papi::DeliveryRequest& req, const std::string& kind,
                                                  const std::string& text) {
  Channels* channels = rt.NativeAs<Channels>();
  if (channels == nullptr || !papi::ChannelOpen(req.Channels, papi::kChannelCommand)) {
    return papi::Reject(papi::kReasonUnavailable);
  }
  if (kind == "interrupt" && !req.Evidence.Found) return papi::Reject(papi::kReasonUnavailable);
  const std::string id = papi::CommandID(req);
  return detail::routedSend(
      ctx, rt, papi::kRouteCommand, req,
      [&](const base::Context& c) { return channels->Command(c, req.SessionRef, id, kind, text); },
      papi::Reject(papi::kReasonUnavailable), true);
}

detail::DialogDelivery Dialogs(const papi::RuntimeContext& rt, const papi::DeliveryRequest& req) {
  detail::DialogDelivery d{.provider = kKind,
                           .plan_reply = papi::PlanReply,
                           .approval_no_live_wait = papi::Reject(papi::kReasonStaleInteractionRevision)};
  detail::bindDialogSends(d, rt.NativeAs<Channels>(), req);
  return d;
}

}  // namespace

namespace detail {

bool answerableWithoutPayload(std::string_view header) { return header == "approval"; }

}  // namespace detail

papi::RecordedAnswers answers(std::string_view result) {
  std::string_view text = base::text::TrimSpace(result);
  if (!text.starts_with("{")) return {};
  base::Result<base::json::Value> doc = base::json::Parse(text);
  if (!doc.ok()) return {};
  base::json::ObjectReader record(*doc);
  const base::json::Value* list = record.Get("answers");
  if (!record.Finish().ok() || list == nullptr || !list->IsArray() || list->Items().empty()) return {};
  papi::RecordedAnswers out{.Found = true};
  for (const base::json::Value& entry : list->Items()) {
    std::string id, custom;
    std::optional<std::vector<std::string>> selected;
    base::json::ObjectReader r(entry);
    r.String("id", &id).Strings("selected", &selected).String("custom", &custom);
    if (!r.Finish().ok()) return {};
    std::vector<std::string> parts = selected.value_or(std::vector<std::string>{});
    std::string_view trimmed = base::text::TrimSpace(custom);
    if (!trimmed.empty()) parts.emplace_back(trimmed);
    std::string joined;
    for (const std::string& part : parts) joined += (joined.empty() ? "" : ", ") + part;
    out.Answers.push_back({.ID = std::move(id), .Answer = std::move(joined)});
  }
  return out;
}

std::string Provider::Kind() const { return std::string(kKind); }

papi::ActionDeclaration Provider::ActionDeclaration() const {
  return papi::ActionDeclaration{
      .Actions = {"prompt_input", "question_answer", "approval_reply", "interrupt"},
      .Interactions = {"question", "permission"},
      .NativeChannels = {"dialog", "command"},
      .DetailCodes = {"dsh_dialog_channel_unavailable", "dsh_command_channel_unavailable"},
      .NativeSessions = true,
      .NativeSessionActions = {"question_answer", "approval_reply", "prompt_input", "interrupt"},
      .ChannelsProveSetup = true,
  };
}

papi::ControlDeclaration Provider::ControlDeclaration() const {
  return papi::ControlDeclaration{
      .ApprovalRoute = "native", .PlanRoute = "native", .DialogWait = "blocking", .CommandWait = "blocking"};
}

papi::HookDeclaration Provider::HookDeclaration() const {
  return papi::HookDeclaration{.DefaultSourceVersion = "dsh-plugin.v1"};
}

papi::IdentityDeclaration Provider::IdentityDeclaration() const {
  return papi::IdentityDeclaration{.SourceVersionPrefix = "dsh-",
                                   .SourceVersions = {{"dsh-plugin.v1", "dsh_plugin_v1"}}};
}

papi::InteractionDeclaration Provider::InteractionDeclaration() const {
  return papi::InteractionDeclaration{
      .CustomAnswerWithOptions = true,
      .AnswerableWithoutPayload = detail::answerableWithoutPayload,
      .Produces = {.PlanApprovals = true, .PlanQuestions = true, .ProviderQuestionID = true},
  };
}

papi::ReadDeclaration Provider::ReadDeclaration() const { return papi::ReadDeclaration{}; }

papi::SetupDeclaration Provider::SetupDeclaration() const { return papi::SetupDeclaration{}; }

papi::ToolDeclaration Provider::ToolDeclaration() const {
  return papi::ToolDeclaration{.Tools = &Tools(), .Answers = answers};
}

papi::AvailabilityProfile Provider::Availability(const papi::AvailabilityRequest& req) const {
  papi::AvailabilityProfile p = papi::NewProfile();
  if (req.Binding != papi::kBindingNative) return p;
  const papi::SessionEvidence& ev = req.Evidence;
  if (req.EvidenceClosed) {
    if (ev.Found) p.Actions.insert_or_assign(std::string(papi::kActionPromptInput), commandPrompt(req));
    return p;
  }
  const papi::ChannelState dialog = Channel(req.Channels, papi::kChannelDialog);
  if (!dialog.Open) {
    p.Actions.insert_or_assign(std::string(papi::kActionQuestionAnswer), papi::ClosedChannelAnswer(dialog));
    p.Actions.insert_or_assign(std::string(papi::kActionApprovalReply), papi::ClosedChannelAnswer(dialog));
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
  p.Actions.insert_or_assign(std::string(papi::kActionTerminate),
                             papi::Availability{.ReasonCode = std::string(papi::kReasonUnsupportedManualLaunch)});
  commandActions(p, req);
  p.AnswersAsInteractions();
  return p;
}

base::Result<papi::DeliveryResult> Provider::Deliver(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                     const papi::DeliveryRequest& req) const {
  if (req.Binding != papi::kBindingNative) return papi::Reject(papi::kReasonActionDisabled);
  const std::string& action = req.Action;
  if (action == papi::kActionInterrupt) {
    if (!req.Evidence.Working) return papi::Reject(papi::kReasonActionDisabled);
    return deliverCommand(ctx, rt, req, "interrupt", "");
  }
  if (action == papi::kActionPromptInput) return deliverCommand(ctx, rt, req, "prompt", req.PromptText);
  if (action == papi::kActionApprovalReply) return detail::deliverApproval(ctx, rt, req, Dialogs(rt, req));
  if (action == papi::kActionQuestionAnswer) return detail::deliverQuestion(ctx, rt, req, Dialogs(rt, req));
  return papi::Reject(papi::kReasonActionDisabled);
}

papi::Observation Provider::Observe(const base::Context&, const papi::RuntimeContext&,
                                    const papi::DeliveryRequest& req) const {
  const bool prompt = req.Action == papi::kActionPromptInput && req.Binding == papi::kBindingNative;
  return papi::Observation{.Observed = prompt, .Supported = prompt};
}

}  // namespace dravik2::provider::dsh::registration
