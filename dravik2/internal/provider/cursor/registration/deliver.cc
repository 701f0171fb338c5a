#include "dravik2/internal/provider/cursor/registration/registration.h"
#include "dravik2/providerapi/delivery.h"
#include "dravik2/providerapi/interaction.h"

namespace dravik2::provider::cursor::registration {

namespace {

using papi::TerminalOperation;
using Ops = std::vector<TerminalOperation>;

constexpr base::Duration kCheckWait = 2 * base::Second;
constexpr base::Duration kKeyPause = 120 * base::Millisecond;

base::Error Invalid() { return papi::Reject(papi::kReasonInvalidRequest); }

// A screen check: no keys, only the promise that the dialog is the one the
// next keys are meant for. It holds its own copy of the expected step.
TerminalOperation ScreenCheck(screenStep step) {
  return TerminalOperation{
      .Screen = [step = std::move(step)](std::string_view screen) {
        return std::pair{std::vector<std::string>{}, screenMatches(screen, step)};
      },
      .ScreenWait = kCheckWait,
  };
}

void Paced(Ops& ops, std::string_view key, int count = 1) {
  for (int i = 0; i < count; ++i) ops.push_back(TerminalOperation{.Key = std::string(key), .Pause = kKeyPause});
}

base::Result<Ops> compileQuestionAnswer(const papi::DeliveryRequest& req) {
  base::Result<papi::PendingInteraction> waiting = papi::WaitingInteraction(kKind, papi::kInteractionQuestion, req);
  if (!waiting.ok()) return waiting.error();
  const papi::PendingInteraction& in = *waiting;
  if (!detail::questionAnswerable(in) || req.Answers.size() != in.Questions.size()) return Invalid();
  auto by_ref = papi::AnswersByRef(req.Answers);
  if (!by_ref.ok()) return Invalid();
  Ops ops;
  int count = static_cast<int>(in.Questions.size());
  for (int i = 0; i < count; ++i) {
    const papi::PendingQuestion& q = in.Questions[i];
    auto it = by_ref->find(q.Ref);
    if (it == by_ref->end()) return Invalid();
    const papi::QuestionAnswer& a = it->second;
    screenStep step{.Check = "question", .Title = in.ScreenAnchors[0], .Index = i + 1, .Count = count,
                    .Prompt = q.Prompt};
    for (const papi::PendingOption& o : q.Options) step.Labels.push_back(o.ProviderValue);
    screenStep selection = step;
    selection.Check = "selection";
    ops.push_back(ScreenCheck(std::move(step)));
    if (!a.CustomAnswer.empty()) {
      if (!a.OptionRefs.empty() || !papi::TerminalSafeText(a.CustomAnswer)) return Invalid();
      Paced(ops, papi::kKeyDown, static_cast<int>(q.Options.size()));
      ops.push_back(TerminalOperation{.Literal = a.CustomAnswer, .Pause = kKeyPause});
      selection.OtherText = a.CustomAnswer;
    } else {
      std::optional<std::vector<int>> positions = papi::AnswerOrdinals(a.OptionRefs, q);
      if (!positions) return Invalid();
      int previous = 0;
      for (int p : *positions) {
        Paced(ops, papi::kKeyDown, p - previous);
        Paced(ops, "Space");
        previous = p;
      }
      selection.Selected = *positions;
    }
    ops.push_back(ScreenCheck(std::move(selection)));
    Paced(ops, papi::kKeyEnter);
  }
  return ops;
}

base::Result<Ops> compileApprovalReply(const papi::DeliveryRequest& req) {
  base::Result<papi::PendingInteraction> waiting =
      papi::WaitingInteraction(kKind, papi::kInteractionPermission, req);
  if (!waiting.ok()) return waiting.error();
  const papi::PendingInteraction& in = *waiting;
  if (!papi::ApprovalShape(in) || in.Plan || !detail::approvalAnswerable(in)) return Invalid();
  if (!req.PlanDigest.empty() || !req.Feedback.empty() || req.RequestRef != in.Questions[0].Ref) return Invalid();
  const papi::PendingOption* option = papi::OptionByRef(in.Questions[0].Options, req.DecisionRef);
  if (option == nullptr) return Invalid();

  screenStep step{.Check = "permission", .Anchor = in.ScreenAnchors[1], .Permission = in.ScreenAnchors[0]};
  Ops ops;
  ops.push_back(ScreenCheck(step));
  if (option->ProviderValue == "Allow once") {
    Paced(ops, "y");
  } else if (option->ProviderValue == "Deny") {
    Paced(ops, "n");
    if (step.Permission != "delete") {
      // The agent now asks what to do instead; Enter sends that away empty.
      step.Check = "feedback";
      ops.push_back(ScreenCheck(std::move(step)));
      Paced(ops, papi::kKeyEnter);
    }
  } else {
    return Invalid();
  }
  return ops;
}

base::Result<papi::DeliveryResult> terminalOperations(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                      const papi::DeliveryRequest& req, base::Result<Ops> ops) {
  if (!ops.ok()) return ops.error();
  if (auto stop = papi::Routed(req, papi::kRouteTerminal)) return *stop;
  return papi::WriteTerminal(ctx, rt, papi::kRouteTerminal, req, *ops);
}

}  // namespace

base::Result<papi::DeliveryResult> Provider::Deliver(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                     const papi::DeliveryRequest& req) const {
  if (req.Binding != papi::kBindingPane) return papi::Reject(papi::kReasonActionDisabled);
  const std::string& action = req.Action;
  if (action == papi::kActionModelSelect) {
    return papi::DeliverCommand(ctx, rt, papi::kRouteTerminal, req, "/model " + req.Model);
  }
  if (action == papi::kActionPromptInput) return terminalOperations(ctx, rt, req, req.PromptOperations);
  if (action == papi::kActionQuestionAnswer) return terminalOperations(ctx, rt, req, compileQuestionAnswer(req));
  if (action == papi::kActionApprovalReply) return terminalOperations(ctx, rt, req, compileApprovalReply(req));
  return papi::Reject(papi::kReasonActionDisabled);
}

}  // namespace dravik2::provider::cursor::registration
