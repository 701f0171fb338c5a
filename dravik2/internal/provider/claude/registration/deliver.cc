#include "base/text/text.h"
#include "dravik2/internal/provider/claude/registration/registration.h"
#include "dravik2/providerapi/delivery.h"
#include "dravik2/providerapi/interaction.h"

namespace dravik2::provider::claude::registration {

namespace {

using papi::TerminalOperation;
using Ops = std::vector<TerminalOperation>;

// Ctrl+End: brings the question form back to its first question.
constexpr std::string_view kFormHome = "\x1b[1;5F";
constexpr base::Duration kCursorWait = 2 * base::Second;

base::Error Invalid() { return papi::Reject(papi::kReasonInvalidRequest); }

void Append(Ops& ops, Ops more) {
  for (TerminalOperation& op : more) ops.push_back(std::move(op));
}

void Key(Ops& ops, std::string_view key, int count = 1) { Append(ops, papi::Keys(key, count)); }

TerminalOperation QuestionCursor(int target) {
  return TerminalOperation{
      .Screen =
          [target](std::string_view screen) {
            CursorKeys c = ResolveQuestionCursor(screen, target);
            return std::pair{std::move(c.Keys), c.Found};
          },
      .ScreenWait = kCursorWait,
  };
}

TerminalOperation ApprovalKey(std::string choice, DialogTest dialog) {
  return TerminalOperation{.Screen = [choice = std::move(choice), dialog = std::move(dialog)](std::string_view screen) {
    std::optional<std::string> key = LocateApprovalKey(screen, choice, dialog);
    return key ? std::pair{std::vector<std::string>{*key}, true} : std::pair{std::vector<std::string>{}, false};
  }};
}

// Down to each position and Enter to toggle it, from the first option.
int ToggleOptions(Ops& ops, const std::vector<int>& positions) {
  int previous = 0;
  for (int p : positions) {
    Key(ops, papi::kKeyDown, p - previous);
    Key(ops, papi::kKeyEnter);
    previous = p;
  }
  return previous;
}

void OptionOperations(Ops& ops, const std::vector<int>& positions, const papi::PendingQuestion& q) {
  if (q.AnswerMode == papi::kAnswerSingle) {
    Key(ops, papi::kKeyDown, positions.front());
    Key(ops, papi::kKeyEnter);
    return;
  }
  int previous = ToggleOptions(ops, positions);
  Key(ops, papi::kKeyDown, static_cast<int>(q.Options.size()) - previous + 1);
  Key(ops, papi::kKeyEnter);
}

void OptionsWithTypedOperations(Ops& ops, const std::vector<int>& positions, std::string_view text,
                                const papi::PendingQuestion& q) {
  int previous = ToggleOptions(ops, positions);
  Key(ops, papi::kKeyDown, static_cast<int>(q.Options.size()) - previous);
  Append(ops, papi::TypedText(text));
  Key(ops, papi::kKeyDown);
  Key(ops, papi::kKeyEnter);
}

void TypedAnswerOperations(Ops& ops, std::string_view text, const papi::PendingQuestion& q) {
  Key(ops, papi::kKeyDown, static_cast<int>(q.Options.size()));
  if (q.AnswerMode == papi::kAnswerMultiple) {
    Append(ops, papi::TypedText(text));
    Key(ops, papi::kKeyDown);
    Key(ops, papi::kKeyEnter);
  } else {
    Append(ops, papi::TypedTextThenEnter(text));
  }
}

Ops FormStart(int target) {
  Ops ops;
  ops.push_back(TerminalOperation{.Raw = std::string(kFormHome)});
  ops.push_back(QuestionCursor(target));
  return ops;
}

base::Result<Ops> compileQuestionAnswer(const papi::DeliveryRequest& req) {
  base::Result<papi::PendingInteraction> waiting = papi::WaitingInteraction(kKind, papi::kInteractionQuestion, req);
  if (!waiting.ok()) return waiting.error();
  const papi::PendingInteraction& in = *waiting;
  if (!detail::questionAnswerable(in) || req.Answers.size() != in.Questions.size()) return Invalid();
  auto by_ref = papi::AnswersByRef(req.Answers);
  if (!by_ref.ok()) return Invalid();
  bool single = in.Questions.size() == 1 && in.Questions[0].AnswerMode == papi::kAnswerSingle;

  Ops ops = FormStart(0);
  for (const papi::PendingQuestion& q : in.Questions) {
    auto it = by_ref->find(q.Ref);
    if (it == by_ref->end()) return Invalid();
    const papi::QuestionAnswer& a = it->second;
    if (a.CustomAnswer.empty()) {
      std::optional<std::vector<int>> positions = papi::AnswerOrdinals(a.OptionRefs, q);
      if (!positions) return Invalid();
      if (single) {
        Ops only = FormStart(positions->front());
        Key(only, papi::kKeyEnter);
        return only;
      }
      OptionOperations(ops, *positions, q);
    } else if (q.CustomAnswer && papi::TerminalSafeText(a.CustomAnswer)) {
      if (!a.OptionRefs.empty()) {
        std::optional<std::vector<int>> positions = papi::AnswerOrdinals(a.OptionRefs, q);
        if (!positions || q.AnswerMode != papi::kAnswerMultiple) return Invalid();
        OptionsWithTypedOperations(ops, *positions, a.CustomAnswer, q);
      } else {
        TypedAnswerOperations(ops, a.CustomAnswer, q);
      }
    } else {
      return Invalid();
    }
  }
  if (!single) Key(ops, papi::kKeyEnter);
  return ops;
}

base::Result<papi::DeliveryResult> writeTerminal(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                 const papi::DeliveryRequest& req, base::Result<Ops> ops) {
  if (!ops.ok()) return ops.error();
  if (auto stop = papi::Routed(req, papi::kRouteTerminal)) return *stop;
  return papi::WriteTerminal(ctx, rt, papi::kRouteTerminal, req, *ops);
}

base::Result<papi::DeliveryResult> deliverPlan(const base::Context& ctx, const papi::RuntimeContext& rt,
                                               const papi::DeliveryRequest& req, const papi::PendingInteraction& in) {
  base::Result<papi::PlanDecision> decision =
      in.Plan->FeedbackRequired ? papi::FeedbackRequiredPlanReply(req, in) : papi::PlanReply(req, in);
  if (!decision.ok()) return decision.error();
  if (auto stop = papi::Routed(req, papi::kRoutePlan)) return *stop;
  Channels* channels = rt.NativeAs<Channels>();
  if (channels == nullptr) return papi::Reject(papi::kReasonUnavailable);
  papi::NativeSend send = [&](const base::Context& c) {
    return channels->DeliverPlan(c, req.SessionRef, req.InteractionID, *decision);
  };
  return papi::SendFenced(ctx, rt, papi::kRoutePlan, send, req, papi::Reject(papi::kReasonStaleInteractionRevision),
                          false);
}

base::Result<papi::DeliveryResult> deliverApprovalReply(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                        const papi::DeliveryRequest& req) {
  base::Result<papi::PendingInteraction> waiting =
      papi::WaitingInteraction(kKind, papi::kInteractionPermission, req);
  if (!waiting.ok()) return waiting.error();
  const papi::PendingInteraction& in = *waiting;
  if (!papi::ApprovalShape(in)) return Invalid();
  if (in.Plan) return deliverPlan(ctx, rt, req, in);

  base::Result<papi::PendingOption> option = papi::ApprovalOption(req, in);
  if (!option.ok()) return option.error();
  std::optional<papi::ApprovalChoice> choice = papi::ApprovalChoiceOf(option->DecisionKind);
  if (!choice) return Invalid();
  if (auto stop = papi::Routed(req, papi::kRouteApproval)) return *stop;

  Channels* channels = rt.NativeAs<Channels>();
  if (channels == nullptr || *choice == papi::kChoiceCancel || !rt.Host) return papi::Reject(papi::kReasonUnavailable);
  bool grant = *choice == papi::kChoiceGrant;
  papi::SendResult kept;
  DialogTest dialog;
  base::Error fenced = rt.Host->Fence(ctx, req.SessionRef, req.BindingGeneration, [&] {
    if (grant) {
      kept = channels->DeliverGrant(ctx, req.SessionRef, req.InteractionID, option->Ref, option->DecisionKind);
      return;
    }
    ApprovalResult a =
        channels->DeliverApproval(ctx, req.SessionRef, req.InteractionID, *choice == papi::kChoiceAllowOnce);
    kept = papi::SendResult{std::move(a.Outcome), std::move(a.Err)};
    dialog = std::move(a.Dialog);
  });
  if (fenced) return fenced;
  if (!base::Is(kept.Err, papi::ErrNoLiveWait)) {
    if (!kept.Err && kept.Outcome == papi::kOutcomeDelivered) return papi::Delivered(papi::kRouteApproval);
    if (!kept.Err && kept.Outcome == papi::kOutcomeIndeterminate) return papi::Indeterminate(papi::kRouteApproval);
    return papi::Reject(papi::kReasonUnavailable);
  }
  // No hook waited: answer the dialog on screen, if it is there.
  if (grant || !dialog) return papi::Reject(papi::kReasonUnavailable);
  base::Result<papi::DeliveryResult> written =
      papi::WriteTerminal(ctx, rt, papi::kRouteApproval, req, {ApprovalKey(*choice, std::move(dialog))});
  if (written.ok()) return written;
  base::Error err = written.error();
  if (papi::WriteIndeterminate(err) || !base::Is(err, papi::ErrScreenDoesNotShowDialog)) return err;
  // The dialog is gone: it was settled at the terminal.
  (void)channels->ResolveLocally(ctx, req.SessionRef, req.InteractionID);
  return papi::Reject(papi::kReasonStaleInteractionRevision);
}

}  // namespace

base::Result<papi::DeliveryResult> Provider::Deliver(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                     const papi::DeliveryRequest& req) const {
  if (req.Binding != papi::kBindingPane) return papi::Reject(papi::kReasonActionDisabled);
  const std::string& action = req.Action;
  if (action == papi::kActionPromptInput) return writeTerminal(ctx, rt, req, req.PromptOperations);
  if (action == papi::kActionModelSelect) {
    return papi::DeliverCommand(ctx, rt, papi::kRouteTerminal, req, "/model " + req.Model);
  }
  if (action == papi::kActionEffortSelect) {
    return papi::DeliverCommand(ctx, rt, papi::kRouteTerminal, req, "/effort " + req.Effort);
  }
  if (action == papi::kActionInterrupt || action == papi::kActionTerminate) {
    return writeTerminal(ctx, rt, req, papi::TerminalTurn(req));
  }
  if (action == papi::kActionQuestionAnswer) return writeTerminal(ctx, rt, req, compileQuestionAnswer(req));
  if (action == papi::kActionApprovalReply) return deliverApprovalReply(ctx, rt, req);
  return papi::Reject(papi::kReasonActionDisabled);
}

}  // namespace dravik2::provider::claude::registration
