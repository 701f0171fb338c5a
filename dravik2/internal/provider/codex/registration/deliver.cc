#include "dravik2/internal/provider/codex/registration/registration.h"
#include "dravik2/providerapi/availability.h"
#include "dravik2/providerapi/delivery.h"
#include "dravik2/providerapi/interaction.h"

namespace dravik2::provider::codex::registration {

namespace {

base::Error Invalid() { return papi::Reject(papi::kReasonInvalidRequest); }

base::Result<papi::DeliveryResult> deliverTerminal(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                   const papi::DeliveryRequest& req) {
  if (req.Binding != papi::kBindingPane) return papi::Reject(papi::kReasonUnavailable);
  std::vector<papi::TerminalOperation> ops;
  if (req.Action == papi::kActionPromptInput) {
    ops = req.PromptOperations;
  } else {
    base::Result<std::vector<papi::TerminalOperation>> turn = papi::TerminalTurn(req);
    if (!turn.ok()) return turn.error();
    ops = std::move(*turn);
  }
  if (auto stop = papi::Routed(req, papi::kRouteTerminal)) return *stop;
  return papi::WriteTerminal(ctx, rt, papi::kRouteTerminal, req, ops);
}

base::Result<std::vector<papi::QuestionAnswer>> questionSheet(const papi::DeliveryRequest& req) {
  const papi::SessionEvidence& ev = req.Evidence;
  const papi::PendingInteraction* in =
      ev.Interactions.size() == 1 ? papi::FindInteraction(ev.Interactions, req.InteractionID) : nullptr;
  if (in == nullptr || in->Provider != kKind || !detail::questionAnswerable(*in)) return Invalid();
  if (req.Answers.size() != in->Questions.size()) return Invalid();
  auto by_ref = papi::AnswersByRef(req.Answers);
  if (!by_ref.ok()) return Invalid();
  std::vector<papi::QuestionAnswer> out;
  for (const papi::PendingQuestion& q : in->Questions) {
    auto it = by_ref->find(q.Ref);
    if (it == by_ref->end()) return Invalid();
    const papi::QuestionAnswer& a = it->second;
    if (!a.CustomAnswer.empty()) {
      if (!a.OptionRefs.empty() || !q.CustomAnswer || !papi::AnswerText(a.CustomAnswer)) return Invalid();
      out.push_back({.QuestionRef = q.Ref, .CustomAnswer = a.CustomAnswer});
      continue;
    }
    const size_t n = a.OptionRefs.size();
    if (n == 0 || (n > 1 && q.AnswerMode != papi::kAnswerMultiple)) return Invalid();
    if (!papi::DistinctOptions(q, a.OptionRefs)) return Invalid();
    out.push_back({.QuestionRef = q.Ref, .OptionRefs = a.OptionRefs});
  }
  return out;
}

// One app-server send, when the runtime offers the channel and it is open.
base::Result<papi::DeliveryResult> appServerSend(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                 const papi::DeliveryRequest& req, std::string_view channel,
                                                 const std::function<papi::SendResult(Channels&)>& send,
                                                 const base::Error& no_live_wait, bool refused_is_invalid) {
  if (auto stop = papi::Routed(req, papi::kRouteAppServer)) return *stop;
  Channels* channels = rt.NativeAs<Channels>();
  if (channels == nullptr || !papi::ChannelOpen(req.Channels, channel)) return papi::Reject(papi::kReasonUnavailable);
  return papi::SendFenced(
      ctx, rt, papi::kRouteAppServer, [&](const base::Context&) { return send(*channels); }, req, no_live_wait,
      refused_is_invalid);
}

base::Result<papi::DeliveryResult> deliverQuestion(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                   const papi::DeliveryRequest& req) {
  base::Result<std::vector<papi::QuestionAnswer>> sheet = questionSheet(req);
  if (!sheet.ok()) return sheet.error();
  return appServerSend(
      ctx, rt, req, papi::kChannelQuestion,
      [&](Channels& c) { return c.DeliverAnswers(ctx, req.SessionRef, req.InteractionID, *sheet); }, {}, true);
}

base::Result<papi::DeliveryResult> deliverApproval(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                   const papi::DeliveryRequest& req) {
  base::Result<papi::PendingInteraction> in = detail::approvalInteraction(kKind, req);
  if (!in.ok()) return in.error();
  std::function<papi::SendResult(Channels&)> send;
  if (in->Plan) {
    base::Result<papi::PlanDecision> decision = detail::planDecision(req, *in);
    if (!decision.ok()) return decision.error();
    send = [&, d = *decision](Channels& c) { return c.DeliverPlan(ctx, req.SessionRef, req.InteractionID, d); };
  } else {
    base::Result<papi::PendingOption> option = papi::ApprovalOption(req, *in);
    if (!option.ok()) return option.error();
    if (!papi::ApprovalChoiceOf(option->DecisionKind)) return Invalid();
    send = [&, o = *option](Channels& c) {
      return c.DeliverDecision(ctx, req.SessionRef, req.InteractionID, o.Ref, o.DecisionKind);
    };
  }
  return appServerSend(ctx, rt, req, papi::kChannelApproval, send,
                       papi::Reject(papi::kReasonStaleInteractionRevision), false);
}

}  // namespace

base::Result<papi::DeliveryResult> Provider::Deliver(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                     const papi::DeliveryRequest& req) const {
  const std::string& action = req.Action;
  if (action == papi::kActionPromptInput || action == papi::kActionInterrupt || action == papi::kActionTerminate) {
    return deliverTerminal(ctx, rt, req);
  }
  if (action == papi::kActionModelSelect) {
    return papi::DeliverCommand(ctx, rt, papi::kRouteTerminal, req, "/model " + req.Model);
  }
  if (action == papi::kActionEffortSelect) {
    if (req.CurrentModel.empty()) return Invalid();
    return papi::DeliverCommand(ctx, rt, papi::kRouteTerminal, req,
                                "/model " + req.CurrentModel + " --reasoning=" + req.Effort);
  }
  if (action == papi::kActionApprovalReply) return deliverApproval(ctx, rt, req);
  if (action == papi::kActionQuestionAnswer) return deliverQuestion(ctx, rt, req);
  return papi::Reject(papi::kReasonActionDisabled);
}

}  // namespace dravik2::provider::codex::registration
