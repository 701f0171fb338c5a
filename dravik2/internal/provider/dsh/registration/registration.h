// The bridge's registration of the dsh agent. dsh is reached only through
// its plug-in, which holds dialog waits (answers, approvals, plan decisions)
// and one command wait (prompts, interrupts) open at the bridge; a dsh
// session is bound "native", never to a pane.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "dravik2/providerapi/providerapi.h"

namespace dravik2::provider::dsh::registration {

namespace papi = providerapi;

inline constexpr std::string_view kKind = "dsh";

// The dsh channels of the runtime glue, found in RuntimeContext::Native.
class Channels {
 public:
  virtual ~Channels() = default;
  virtual papi::SendResult AnswerQuestions(const base::Context& ctx, const std::string& session_ref,
                                           const std::string& interaction_id,
                                           const std::vector<papi::QuestionAnswer>& answers) = 0;
  virtual papi::SendResult Command(const base::Context& ctx, const std::string& session_ref,
                                   const std::string& command_id, const std::string& kind,
                                   const std::string& text) = 0;
  virtual papi::SendResult Decide(const base::Context& ctx, const std::string& session_ref,
                                  const std::string& interaction_id, bool approve) = 0;
  virtual papi::SendResult DecidePlan(const base::Context& ctx, const std::string& session_ref,
                                      const std::string& interaction_id, const papi::PlanDecision& decision) = 0;
};

class Provider final : public papi::Provider,
                       public papi::ActionDeclarer,
                       public papi::ControlDeclarer,
                       public papi::HookDeclarer,
                       public papi::IdentityDeclarer,
                       public papi::InteractionDeclarer,
                       public papi::ReadDeclarer,
                       public papi::SetupDeclarer,
                       public papi::ToolPresenter,
                       public papi::AvailabilityJudge,
                       public papi::ActionDeliverer,
                       public papi::ActionObserver {
 public:
  std::string Kind() const override;
  papi::ActionDeclaration ActionDeclaration() const override;
  papi::ControlDeclaration ControlDeclaration() const override;
  papi::HookDeclaration HookDeclaration() const override;
  papi::IdentityDeclaration IdentityDeclaration() const override;
  papi::InteractionDeclaration InteractionDeclaration() const override;
  papi::ReadDeclaration ReadDeclaration() const override;
  papi::SetupDeclaration SetupDeclaration() const override;
  papi::ToolDeclaration ToolDeclaration() const override;
  papi::AvailabilityProfile Availability(const papi::AvailabilityRequest& req) const override;
  base::Result<papi::DeliveryResult> Deliver(const base::Context& ctx, const papi::RuntimeContext& rt,
                                             const papi::DeliveryRequest& req) const override;
  // A prompt on a native binding counts as confirmed once delivered;
  // nothing else can be confirmed.
  papi::Observation Observe(const base::Context& ctx, const papi::RuntimeContext& rt,
                            const papi::DeliveryRequest& req) const override;
};

// The answers the plug-in records as its question tool's result.
papi::RecordedAnswers answers(std::string_view result);

namespace detail {

bool answerableWithoutPayload(std::string_view header);

// The dialog deliveries of the agents that answer through their plug-in's
// dialog waits (dsh and omp). Each send runs under the host's fence; a null
// send means the runtime handed no channels object.
using QuestionSend = std::function<papi::SendResult(const base::Context&, const std::vector<papi::QuestionAnswer>&)>;
using DecideSend = std::function<papi::SendResult(const base::Context&, bool approve)>;
using PlanSend = std::function<papi::SendResult(const base::Context&, const papi::PlanDecision&)>;
using PlanReplyFunc = base::Result<papi::PlanDecision> (*)(const papi::DeliveryRequest&,
                                                            const papi::PendingInteraction&);

struct DialogDelivery {
  std::string_view provider{};
  QuestionSend answer_questions{};
  DecideSend decide{};
  PlanSend decide_plan{};
  PlanReplyFunc plan_reply = nullptr;
  // What an approval that no live wait took ends with.
  base::Error approval_no_live_wait{};
};

// Fills the sends of `d` from a channels object with AnswerQuestions,
// Decide and DecidePlan; a null object leaves them empty.
template <class C>
void bindDialogSends(DialogDelivery& d, C* c, const papi::DeliveryRequest& req) {
  if (c == nullptr) return;
  d.answer_questions = [c, &req](const base::Context& ctx, const std::vector<papi::QuestionAnswer>& a) {
    return c->AnswerQuestions(ctx, req.SessionRef, req.InteractionID, a);
  };
  d.decide = [c, &req](const base::Context& ctx, bool approve) {
    return c->Decide(ctx, req.SessionRef, req.InteractionID, approve);
  };
  d.decide_plan = [c, &req](const base::Context& ctx, const papi::PlanDecision& decision) {
    return c->DecidePlan(ctx, req.SessionRef, req.InteractionID, decision);
  };
}

base::Result<papi::DeliveryResult> deliverQuestion(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                   const papi::DeliveryRequest& req, const DialogDelivery& d);
// Approvals, and plan decisions when the permission carries a plan.
base::Result<papi::DeliveryResult> deliverApproval(const base::Context& ctx, const papi::RuntimeContext& rt,
                                                   const papi::DeliveryRequest& req, const DialogDelivery& d);
// One send over `route` once the route check passed; "unavailable" without
// a send.
base::Result<papi::DeliveryResult> routedSend(const base::Context& ctx, const papi::RuntimeContext& rt,
                                              std::string_view route, const papi::DeliveryRequest& req,
                                              const papi::NativeSend& send, const base::Error& no_live_wait,
                                              bool refused_is_invalid);

}  // namespace detail
}  // namespace dravik2::provider::dsh::registration
