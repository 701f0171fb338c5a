#include <algorithm>
#include <set>

#include "dravik2/internal/provider/grok/registration/registration.h"
#include "dravik2/providerapi/delivery.h"
#include "dravik2/providerapi/interaction.h"

namespace dravik2::provider::grok::registration {

namespace {

using papi::TerminalOperation;
using Ops = std::vector<TerminalOperation>;
using PlanReplyFunc = base::Result<papi::PlanDecision> (*)(const papi::DeliveryRequest&,
                                                            const papi::PendingInteraction&);

base::Error Invalid() { return papi::Reject(papi::kReasonInvalidRequest); }

// A screen check with no extra time: the card must already be on screen.
TerminalOperation Check(detail::screenCheck check) {
  return TerminalOperation{.Screen = [check = std::move(check)](std::string_view screen) { return check.keys(screen); }};
}

TerminalOperation Key(std::string key) { return TerminalOperation{.Key = std::move(key)}; }

papi::ChannelState SessionChannel(const papi::DeliveryRequest& req) {
  auto it = req.Channels.find(papi::kChannelSession);
  return it == req.Channels.end() ? papi::ChannelState{} : it->second;
}

PlanReplyFunc planReply(const papi::PendingPlan& plan) {
  if (plan.FeedbackRequired) return papi::FeedbackRequiredPlanReply;
  if (plan.FeedbackUnsupported) return papi::NoFeedbackPlanReply;
  return papi::PlanReply;
}

base::Result<papi::DeliveryResult> writeTerminal(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                 const papi::DeliveryRequest& req, base::Result<Ops> ops) {
  if (!ops.ok()) return ops.error();
  if (auto stop = papi::Routed(req, papi::kRouteTerminal)) return *stop;
  return papi::WriteTerminal(ctx, rt, papi::kRouteTerminal, req, *ops);
}

base::Result<Ops> compileQuestionAnswer(const papi::DeliveryRequest& req) {
  base::Result<papi::PendingInteraction> waiting = papi::WaitingInteraction(kKind, papi::kInteractionQuestion, req);
  if (!waiting.ok()) return waiting.error();
  const papi::PendingInteraction& in = *waiting;
  if (!detail::questionAnswerable(in) || req.Answers.size() != in.Questions.size()) return Invalid();
  auto by_ref = papi::AnswersByRef(req.Answers);
  if (!by_ref.ok()) return Invalid();
  detail::screenCheck check{.Questions = static_cast<int>(in.Questions.size())};
  check.Anchors.push_back(in.Questions[0].Prompt);
  for (const papi::PendingOption& o : in.Questions[0].Options) check.Anchors.push_back(o.ProviderValue);
  Ops ops{Check(std::move(check))};
  for (const papi::PendingQuestion& q : in.Questions) {
    auto it = by_ref->find(q.Ref);
    if (it == by_ref->end()) return Invalid();
    const papi::QuestionAnswer& a = it->second;
    if (!a.CustomAnswer.empty()) {
      if (!a.OptionRefs.empty() || !q.CustomAnswer || !papi::TerminalSafeText(a.CustomAnswer)) return Invalid();
      ops.push_back(Key("z"));
      for (TerminalOperation& op : papi::TypedTextThenEnter(a.CustomAnswer)) ops.push_back(std::move(op));
      continue;
    }
    std::optional<std::vector<int>> ordinals = papi::AnswerOrdinals(a.OptionRefs, q);
    if (!ordinals || ordinals->empty()) return Invalid();
    if (q.AnswerMode == papi::kAnswerSingle && ordinals->size() != 1) return Invalid();
    for (int ordinal : *ordinals) ops.push_back(Key(detail::grokOptionKey(ordinal)));
    if (q.AnswerMode == papi::kAnswerMultiple) ops.push_back(Key(std::string(papi::kKeyEnter)));
  }
  return ops;
}

base::Result<Ops> compileApprovalReply(const papi::DeliveryRequest& req, const papi::PendingInteraction& in) {
  if (!detail::approvalAnswerable(in)) return Invalid();
  if (!req.PlanDigest.empty() || !req.Feedback.empty() || req.RequestRef != in.Questions[0].Ref) return Invalid();
  const papi::PendingOption* option = papi::OptionByRef(in.Questions[0].Options, req.DecisionRef);
  if (option == nullptr) return Invalid();
  std::string choice = option->ProviderValue == "Allow once" ? std::string(papi::kChoiceAllowOnce)
                       : option->ProviderValue == "Deny"     ? std::string(papi::kChoiceReject)
                       : option->ProviderValue == "Cancel"   ? std::string(papi::kChoiceCancel)
                                                             : std::string();
  if (choice.empty()) return Invalid();
  return Ops{Check({.Questions = 0, .Choice = std::move(choice), .Anchors = in.ScreenAnchors})};
}

// One send over the leader channel under the host's fence.
base::Result<papi::DeliveryResult> fencedSend(const base::Context& ctx, const papi::RuntimeContext& rt,
                                              std::string_view route, const papi::DeliveryRequest& req,
                                              const std::function<papi::SendResult(Channels&)>& send,
                                              const base::Error& fallback, bool refused_is_invalid) {
  if (auto stop = papi::Routed(req, route)) return *stop;
  Channels* channels = rt.NativeAs<Channels>();
  if (channels == nullptr) return papi::Reject(papi::kReasonUnavailable);
  return papi::SendFenced(
      ctx, rt, route, [&](const base::Context&) { return send(*channels); }, req, fallback, refused_is_invalid);
}

base::Result<papi::DeliveryResult> deliverPlan(const base::Context& ctx, const papi::RuntimeContext& rt,
                                               PlanReplyFunc reply, std::string_view route,
                                               const papi::DeliveryRequest& req,
                                               const papi::PendingInteraction& in) {
  base::Result<papi::PlanDecision> decision = reply(req, in);
  if (!decision.ok()) return decision.error();
  return fencedSend(
      ctx, rt, route, req,
      [&](Channels& c) { return c.DeliverPlan(ctx, req.SessionRef, req.InteractionID, *decision); },
      papi::Reject(papi::kReasonStaleInteractionRevision), false);
}

base::Result<papi::PendingInteraction> leaderInteraction(std::string_view kind, const papi::DeliveryRequest& req) {
  base::Result<papi::PendingInteraction> in = papi::WaitingInteraction(kKind, kind, req);
  if (!in.ok()) return in.error();
  const std::vector<std::string>& answerable = SessionChannel(req).Answerable;
  if (std::find(answerable.begin(), answerable.end(), in->ID) == answerable.end()) {
    return papi::Reject(papi::kReasonUnavailable);
  }
  return in;
}

base::Result<std::vector<papi::QuestionAnswer>> leaderQuestionSheet(const papi::DeliveryRequest& req,
                                                                    const papi::PendingInteraction& in) {
  if (in.Questions.empty() || in.Questions.size() > papi::kMaxQuestions) return Invalid();
  if (req.Answers.size() != in.Questions.size()) return Invalid();
  auto by_ref = papi::AnswersByRef(req.Answers);
  if (!by_ref.ok()) return Invalid();
  std::vector<papi::QuestionAnswer> out;
  for (const papi::PendingQuestion& q : in.Questions) {
    auto it = by_ref->find(q.Ref);
    if (it == by_ref->end()) return Invalid();
    const papi::QuestionAnswer& a = it->second;
    if (q.AnswerMode != papi::kAnswerSingle && q.AnswerMode != papi::kAnswerMultiple) return Invalid();
    if (q.Options.empty() || !papi::ValidOptions(q.Options)) return Invalid();
    if (!a.CustomAnswer.empty()) {
      if (!a.OptionRefs.empty() || !q.CustomAnswer || !papi::AnswerText(a.CustomAnswer)) return Invalid();
      out.push_back({.QuestionRef = q.Ref, .CustomAnswer = a.CustomAnswer});
      continue;
    }
    if (a.OptionRefs.empty()) return Invalid();
    if (q.AnswerMode == papi::kAnswerSingle && a.OptionRefs.size() != 1) return Invalid();
    std::set<std::string, std::less<>> seen;
    for (const std::string& ref : a.OptionRefs) {
      if (papi::OptionByRef(q.Options, ref) == nullptr || !seen.insert(ref).second) return Invalid();
      out.push_back({.QuestionRef = q.Ref, .OptionRefs = {ref}});
    }
  }
  return out;
}

struct LeaderDecision {
  std::string decision{};
  std::string option_ref{};
};

base::Result<LeaderDecision> leaderPermission(const papi::DeliveryRequest& req, const papi::PendingInteraction& in) {
  if (!req.PlanDigest.empty() || !req.Feedback.empty() || req.RequestRef != in.Questions[0].Ref) return Invalid();
  const papi::PendingOption* option = papi::OptionByRef(in.Questions[0].Options, req.DecisionRef);
  if (option == nullptr) return Invalid();
  const std::string& kind = option->DecisionKind;
  if (kind == papi::kDecisionCancel || kind == papi::kDecisionReject || kind == papi::kDecisionAllowOnce) {
    return LeaderDecision{.decision = kind};
  }
  if (kind == papi::kDecisionAllowPersistent) {
    return LeaderDecision{.decision = std::string(papi::kChoiceGrant), .option_ref = option->Ref};
  }
  return Invalid();
}

base::Result<papi::DeliveryResult> deliverLeader(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                 const papi::DeliveryRequest& req) {
  const papi::ChannelState state = SessionChannel(req);
  const std::string& action = req.Action;
  const std::string_view route = papi::kRouteLeader;
  if (action == papi::kActionInterrupt) {
    if (!state.TurnActive) return papi::Reject(papi::kReasonActionDisabled);
    return fencedSend(
        ctx, rt, route, req, [&](Channels& c) { return c.CancelTurn(ctx, req.SessionRef); },
        papi::Reject(papi::kReasonActionDisabled), false);
  }
  if (action == papi::kActionTerminate) {
    if (auto stop = papi::Routed(req, route)) return *stop;
    if (state.TurnActive) {
      if (rt.NativeAs<Channels>() == nullptr) return papi::Reject(papi::kReasonUnavailable);
      base::Result<papi::DeliveryResult> cancelled = fencedSend(
          ctx, rt, route, req, [&](Channels& c) { return c.CancelTurn(ctx, req.SessionRef); }, ErrNoLiveTurn,
          false);
      // A turn that ended meanwhile leaves nothing to stop.
      if (cancelled.ok() || !base::Is(cancelled.error(), ErrNoLiveTurn)) return cancelled;
    }
    return papi::Delivered(route);
  }
  if (action == papi::kActionApprovalReply) {
    base::Result<papi::PendingInteraction> in = leaderInteraction(papi::kInteractionPermission, req);
    if (!in.ok()) return in.error();
    if (in->Questions.size() != 1) return Invalid();
    if (in->Plan) return deliverPlan(ctx, rt, planReply(*in->Plan), route, req, *in);
    base::Result<LeaderDecision> decision = leaderPermission(req, *in);
    if (!decision.ok()) return decision.error();
    return fencedSend(
        ctx, rt, route, req,
        [&](Channels& c) {
          return c.DeliverPermission(ctx, req.SessionRef, req.InteractionID, decision->decision,
                                     decision->option_ref);
        },
        papi::Reject(papi::kReasonStaleInteractionRevision), false);
  }
  if (action == papi::kActionQuestionAnswer) {
    base::Result<papi::PendingInteraction> in = leaderInteraction(papi::kInteractionQuestion, req);
    if (!in.ok()) return in.error();
    base::Result<std::vector<papi::QuestionAnswer>> answers = leaderQuestionSheet(req, *in);
    if (!answers.ok()) return answers.error();
    return fencedSend(
        ctx, rt, route, req,
        [&](Channels& c) { return c.DeliverQuestion(ctx, req.SessionRef, req.InteractionID, *answers); }, {},
        true);
  }
  return papi::Reject(papi::kReasonActionDisabled);
}

}  // namespace

base::Result<papi::DeliveryResult> Provider::Deliver(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                     const papi::DeliveryRequest& req) const {
  if (req.Binding != papi::kBindingPane) return papi::Reject(papi::kReasonActionDisabled);
  const std::string& action = req.Action;
  if (action == papi::kActionModelSelect) {
    return papi::DeliverCommand(ctx, rt, papi::kRouteTerminal, req, "/model " + req.Model);
  }
  if (action == papi::kActionPromptInput) return writeTerminal(ctx, rt, req, req.PromptOperations);
  if (SessionChannel(req).Open) return deliverLeader(ctx, rt, req);
  if (action == papi::kActionApprovalReply) {
    base::Result<papi::PendingInteraction> in = papi::WaitingInteraction(kKind, papi::kInteractionPermission, req);
    if (!in.ok()) return in.error();
    if (!papi::ApprovalShape(*in)) return Invalid();
    if (in->Plan) return deliverPlan(ctx, rt, planReply(*in->Plan), papi::kRouteTerminal, req, *in);
    return writeTerminal(ctx, rt, req, compileApprovalReply(req, *in));
  }
  if (action == papi::kActionQuestionAnswer) return writeTerminal(ctx, rt, req, compileQuestionAnswer(req));
  return papi::Reject(papi::kReasonActionDisabled);
}

}  // namespace dravik2::provider::grok::registration
