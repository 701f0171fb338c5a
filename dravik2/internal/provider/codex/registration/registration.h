// The bridge's registration of the Codex agent. Codex takes keystrokes and
// slash commands in its pane, and answers, decisions and plans through its
// app server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "dravik2/providerapi/providerapi.h"

namespace dravik2::provider::codex::registration {

namespace papi = providerapi;

inline constexpr std::string_view kKind = "codex";

// The Codex app-server channel of the runtime glue, found in
// RuntimeContext::Native.
class Channels {
 public:
  virtual ~Channels() = default;
  virtual papi::SendResult DeliverAnswers(const base::Context& ctx, const std::string& session_ref,
                                          const std::string& interaction_id,
                                          const std::vector<papi::QuestionAnswer>& answers) = 0;
  virtual papi::SendResult DeliverDecision(const base::Context& ctx, const std::string& session_ref,
                                           const std::string& interaction_id, const std::string& option_ref,
                                           const std::string& decision_kind) = 0;
  virtual papi::SendResult DeliverPlan(const base::Context& ctx, const std::string& session_ref,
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
                       public papi::ActionDeliverer {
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
};

namespace detail {

bool questionAnswerable(const papi::PendingInteraction& in);
bool answerableWithoutPayload(std::string_view header);
std::string productVersionBucket(std::string_view version);

// Shared with OpenCode: the one pending permission the request answers, and
// the plan decision it makes.
base::Result<papi::PendingInteraction> approvalInteraction(std::string_view provider,
                                                           const papi::DeliveryRequest& req);
base::Result<papi::PlanDecision> planDecision(const papi::DeliveryRequest& req, const papi::PendingInteraction& in);

}  // namespace detail
}  // namespace dravik2::provider::codex::registration
