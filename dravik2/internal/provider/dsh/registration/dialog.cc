// The dialog deliveries that dsh and omp share: question sheets, approvals
// and plan decisions offered to the plug-in's dialog waits.
#include "dravik2/internal/provider/dsh/registration/registration.h"
#include "dravik2/providerapi/availability.h"
#include "dravik2/providerapi/delivery.h"
#include "dravik2/providerapi/interaction.h"

namespace dravik2::provider::dsh::registration::detail {

namespace {

base::Error Reject(std::string_view reason) { return papi::Reject(reason); }

bool DialogOpen(const papi::DeliveryRequest& req) { return papi::ChannelOpen(req.Channels, papi::kChannelDialog); }

base::Result<papi::DeliveryResult> deliverPlan(const base::Context& ctx, const papi::RuntimeContext& rt,
                                               const papi::DeliveryRequest& req, const papi::PendingInteraction& in,
                                               const DialogDelivery& d) {
  base::Result<papi::PlanDecision> decision = d.plan_reply(req, in);
  if (!decision.ok()) return decision.error();
  if (!DialogOpen(req)) return Reject(papi::kReasonUnavailable);
  papi::NativeSend send;
  if (d.decide_plan) send = [&](const base::Context& c) { return d.decide_plan(c, *decision); };
  return routedSend(ctx, rt, papi::kRouteDialog, req, send, Reject(papi::kReasonStaleInteractionRevision), false);
}

}  // namespace

base::Result<papi::DeliveryResult> routedSend(const base::Context& ctx, const papi::RuntimeContext& rt,
                                              std::string_view route, const papi::DeliveryRequest& req,
                                              const papi::NativeSend& send, const base::Error& no_live_wait,
                                              bool refused_is_invalid) {
  if (auto stop = papi::Routed(req, route)) return *stop;
  if (!send) return Reject(papi::kReasonUnavailable);
  return papi::SendFenced(ctx, rt, route, send, req, no_live_wait, refused_is_invalid);
}

base::Result<papi::DeliveryResult> deliverQuestion(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                   const papi::DeliveryRequest& req, const DialogDelivery& d) {
  base::Result<papi::PendingInteraction> in = papi::WaitingInteraction(d.provider, papi::kInteractionQuestion, req);
  if (!in.ok()) return in.error();
  if (!papi::QuestionSheetAnswerable(*in)) return Reject(papi::kReasonInvalidRequest);
  base::Result<std::vector<papi::QuestionAnswer>> sheet = papi::QuestionSheet(req, *in);
  if (!sheet.ok()) return sheet.error();
  if (!DialogOpen(req)) return Reject(papi::kReasonUnavailable);
  papi::NativeSend send;
  if (d.answer_questions) send = [&](const base::Context& c) { return d.answer_questions(c, *sheet); };
  return routedSend(ctx, rt, papi::kRouteDialog, req, send, {}, true);
}

base::Result<papi::DeliveryResult> deliverApproval(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                   const papi::DeliveryRequest& req, const DialogDelivery& d) {
  base::Result<papi::PendingInteraction> in = papi::WaitingInteraction(d.provider, papi::kInteractionPermission, req);
  if (!in.ok()) return in.error();
  if (!papi::ApprovalReplyShape(*in)) return Reject(papi::kReasonInvalidRequest);
  if (in->Plan) return deliverPlan(ctx, rt, req, *in, d);
  base::Result<papi::PendingOption> option = papi::ApprovalOption(req, *in);
  if (!option.ok()) return option.error();
  std::optional<papi::ApprovalChoice> choice = papi::ApprovalChoiceOf(option->DecisionKind);
  if (!choice) return Reject(papi::kReasonInvalidRequest);
  // The plug-in takes a single approval or a denial, nothing else.
  if (!DialogOpen(req) || (*choice != papi::kChoiceAllowOnce && *choice != papi::kChoiceReject)) {
    return Reject(papi::kReasonUnavailable);
  }
  const bool approve = *choice == papi::kChoiceAllowOnce;
  papi::NativeSend send;
  if (d.decide) send = [&](const base::Context& c) { return d.decide(c, approve); };
  return routedSend(ctx, rt, papi::kRouteDialog, req, send, d.approval_no_live_wait, false);
}

}  // namespace dravik2::provider::dsh::registration::detail
