#include "dravik2/internal/provider/codex/registration/registration.h"
#include "dravik2/internal/provider/opencode/registration/registration.h"
#include "dravik2/providerapi/availability.h"
#include "dravik2/providerapi/delivery.h"
#include "dravik2/providerapi/interaction.h"

namespace dravik2::provider::opencode::registration {

namespace {

using Ops = std::vector<papi::TerminalOperation>;
using Send = std::function<papi::SendResult(Channels&)>;

base::Error Invalid() { return papi::Reject(papi::kReasonInvalidRequest); }

base::Result<papi::DeliveryResult> deliverTerminal(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                   const Ops& ops, const papi::DeliveryRequest& req) {
  if (auto stop = papi::Routed(req, papi::kRouteTerminal)) return *stop;
  if (req.Binding != papi::kBindingPane) return papi::Reject(papi::kReasonUnavailable);
  return papi::WriteTerminal(ctx, rt, papi::kRouteTerminal, req, ops);
}

// One send over the service, when the runtime offers it and `channel` is
// open.
base::Result<papi::DeliveryResult> serviceSend(const base::Context& ctx, const papi::RuntimeContext& rt,
                                               const papi::DeliveryRequest& req, std::string_view channel,
                                               const Send& send, const base::Error& no_live_wait,
                                               bool refused_is_invalid) {
  if (auto stop = papi::Routed(req, papi::kRouteService)) return *stop;
  Channels* channels = rt.NativeAs<Channels>();
  if (channels == nullptr || !papi::ChannelOpen(req.Channels, channel)) return papi::Reject(papi::kReasonUnavailable);
  return papi::SendFenced(
      ctx, rt, papi::kRouteService, [&](const base::Context&) { return send(*channels); }, req, no_live_wait,
      refused_is_invalid);
}

// The keys that pick one option of the single-choice question on screen.
base::Result<Ops> selectAnswer(const papi::DeliveryRequest& req) {
  const papi::SessionEvidence& ev = req.Evidence;
  const papi::PendingInteraction* in = ev.NeedsUser && ev.Interactions.size() == 1
                                           ? papi::FindInteraction(ev.Interactions, req.InteractionID)
                                           : nullptr;
  if (in == nullptr || in->Provider != kKind || in->Kind != papi::kInteractionQuestion ||
      in->Questions.size() != 1 || in->CustomAnswer || in->MultiQuestion || in->MultiSelect ||
      req.Answers.size() != 1) {
    return Invalid();
  }
  const papi::PendingQuestion& q = in->Questions[0];
  const papi::QuestionAnswer& a = req.Answers[0];
  if (a.QuestionRef != q.Ref || q.AnswerMode != papi::kAnswerSingle || a.OptionRefs.size() != 1 ||
      !a.CustomAnswer.empty()) {
    return Invalid();
  }
  const papi::PendingOption* option = papi::OptionByRef(q.Options, a.OptionRefs[0]);
  if (option == nullptr) return Invalid();
  return papi::SelectOrdinal(option->Ordinal);
}

base::Result<papi::DeliveryResult> deliverQuestion(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                   const papi::DeliveryRequest& req) {
  if (!detail::serviceSession(req.Evidence)) {
    base::Result<Ops> ops = selectAnswer(req);
    if (!ops.ok()) return ops.error();
    return deliverTerminal(ctx, rt, *ops, req);
  }
  const papi::PendingInteraction* in = papi::FindInteraction(req.Evidence.Interactions, req.InteractionID);
  if (in == nullptr || !in->NativeChannel || in->Kind != papi::kInteractionQuestion || in->Provider != kKind ||
      !papi::QuestionSheetAnswerable(*in)) {
    return Invalid();
  }
  base::Result<std::vector<papi::QuestionAnswer>> sheet = papi::QuestionSheet(req, *in);
  if (!sheet.ok()) return sheet.error();
  return serviceSend(
      ctx, rt, req, papi::kChannelQuestion,
      [&](Channels& c) { return c.DeliverAnswers(ctx, req.SessionRef, req.InteractionID, *sheet); }, {}, true);
}

base::Result<papi::PendingOption> serviceApprovalOption(const papi::DeliveryRequest& req) {
  const papi::PendingInteraction* in = papi::FindInteraction(req.Evidence.Interactions, req.InteractionID);
  if (in == nullptr || !in->NativeChannel || in->Kind != papi::kInteractionPermission ||
      !detail::serviceAnswerable(kKind, *in)) {
    return Invalid();
  }
  base::Result<papi::PendingOption> option = papi::ApprovalOption(req, *in);
  if (!option.ok()) return option.error();
  if (!papi::ApprovalChoiceOf(option->DecisionKind)) return Invalid();
  return option;
}

base::Result<papi::DeliveryResult> deliverApproval(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                   const papi::DeliveryRequest& req) {
  base::Result<papi::PendingOption> option = papi::PendingOption{};
  if (!detail::serviceSession(req.Evidence)) {
    base::Result<papi::PendingInteraction> in = codex::registration::detail::approvalInteraction(kKind, req);
    if (!in.ok()) return in.error();
    if (in->Plan) {
      base::Result<papi::PlanDecision> decision = codex::registration::detail::planDecision(req, *in);
      if (!decision.ok()) return decision.error();
      // A valid plan decision has nowhere to go: there is no plan route.
      return serviceSend(
          ctx, rt, req, papi::kChannelApproval, [](Channels&) { return papi::SendResult{.Err = ErrNoPlanChannel}; },
          papi::Reject(papi::kReasonStaleInteractionRevision), false);
    }
    option = papi::ApprovalOption(req, *in);
    if (option.ok() && !papi::ApprovalChoiceOf(option->DecisionKind)) option = Invalid();
  } else {
    option = serviceApprovalOption(req);
  }
  if (!option.ok()) return option.error();
  return serviceSend(
      ctx, rt, req, papi::kChannelApproval,
      [&, o = *option](Channels& c) {
        return c.DeliverDecision(ctx, req.SessionRef, req.InteractionID, o.Ref, o.DecisionKind);
      },
      papi::Reject(papi::kReasonStaleInteractionRevision), false);
}

base::Result<papi::DeliveryResult> deliverCancel(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                 const papi::DeliveryRequest& req) {
  const papi::PendingInteraction* in = papi::FindInteraction(req.Evidence.Interactions, req.InteractionID);
  if (in == nullptr) return papi::Reject(papi::kReasonStaleInteractionRevision);
  if (in->Provider != kKind || !in->NativeChannel || in->Kind != papi::kInteractionQuestion || in->Plan) {
    return Invalid();
  }
  return serviceSend(
      ctx, rt, req, papi::kChannelQuestion,
      [&](Channels& c) { return c.CancelQuestion(ctx, req.SessionRef, req.InteractionID); }, {}, true);
}

base::Result<papi::DeliveryResult> deliverNativeTurn(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                     const papi::DeliveryRequest& req) {
  const bool terminate = req.Action == papi::kActionTerminate;
  if (!terminate && !req.Evidence.Working) return papi::Reject(papi::kReasonActionDisabled);
  if (auto stop = papi::Routed(req, papi::kRouteService)) return *stop;
  if (rt.NativeAs<Channels>() == nullptr || !papi::ChannelOpen(req.Channels, papi::kChannelInterrupt)) {
    return papi::Reject(papi::kReasonUnavailable);
  }
  if (!terminate) {
    return serviceSend(
        ctx, rt, req, papi::kChannelInterrupt, [&](Channels& c) { return c.Interrupt(ctx, req.SessionRef); },
        papi::Reject(papi::kReasonStaleStateVersion), false);
  }
  if (!req.Host.TerminateRecorded) return papi::Reject(papi::kReasonUnavailable);
  base::Result<papi::DeliveryResult> got = serviceSend(
      ctx, rt, req, papi::kChannelInterrupt, [&](Channels& c) { return c.Terminate(ctx, req.SessionRef); },
      papi::Reject(papi::kReasonUnavailable), false);
  if (got.ok()) got->TerminateNeedsRecord = true;
  return got;
}

// The prompt fences its own send, so that each refusal can say what the
// channel reported.
base::Result<papi::DeliveryResult> deliverNativePrompt(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                       const papi::DeliveryRequest& req) {
  if (auto stop = papi::Routed(req, papi::kRouteService)) return *stop;
  Channels* channels = rt.NativeAs<Channels>();
  if (channels == nullptr) return papi::RejectWithDetail(papi::kReasonUnavailable, "channel=missing");
  if (!rt.Host) return papi::ErrHostTerminalUnavailable;
  papi::SendResult kept;
  if (base::Error err = rt.Host->Fence(ctx, req.SessionRef, req.BindingGeneration,
                                       [&] { kept = channels->Prompt(ctx, req.SessionRef, req.ActionKey, req.PromptText); })) {
    return err;
  }
  if (kept.Err) {
    if (base::Is(kept.Err, papi::ErrSessionAwaitsUser)) {
      return papi::RejectWithDetail(papi::kReasonActionDisabled, "channel=awaiting_user");
    }
    if (base::Is(kept.Err, papi::ErrNoLiveWait)) return papi::RejectWithDetail(papi::kReasonUnavailable, "channel=not_running");
    if (base::Is(kept.Err, papi::ErrNativeChannelRefused)) {
      return papi::RejectWithDetail(papi::kReasonInvalidRequest, "channel=refused");
    }
    return papi::RejectWithDetail(papi::kReasonUnavailable, "channel=unavailable");
  }
  if (kept.Outcome == papi::kOutcomeDelivered) return papi::Delivered(papi::kRouteService);
  if (kept.Outcome == papi::kOutcomeIndeterminate) return papi::Indeterminate(papi::kRouteService);
  return papi::RejectWithDetail(papi::kReasonUnavailable, "channel=not_running");
}

}  // namespace

base::Result<papi::DeliveryResult> Provider::Deliver(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                     const papi::DeliveryRequest& req) const {
  const std::string& action = req.Action;
  const bool native = req.Binding == papi::kBindingNative;
  if (action == papi::kActionPromptInput) {
    return native ? deliverNativePrompt(ctx, rt, req) : deliverTerminal(ctx, rt, req.PromptOperations, req);
  }
  if (action == papi::kActionInterrupt || action == papi::kActionTerminate) {
    if (native) return deliverNativeTurn(ctx, rt, req);
    base::Result<Ops> ops = papi::TerminalTurn(req);
    if (!ops.ok()) return ops.error();
    return deliverTerminal(ctx, rt, *ops, req);
  }
  if (action == papi::kActionQuestionAnswer) return deliverQuestion(ctx, rt, req);
  if (action == papi::kActionApprovalReply) return deliverApproval(ctx, rt, req);
  if (action == papi::kActionQuestionCancel) return deliverCancel(ctx, rt, req);
  return papi::Reject(papi::kReasonActionDisabled);
}

}  // namespace dravik2::provider::opencode::registration
