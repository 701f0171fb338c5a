// The bridge's registration of the omp agent. An omp session runs in a pane:
// prompts are typed there, answers and decisions go to the dialog waits of
// omp's extension, and interrupts and terminates to the command wait the
// extension holds open for its own session and process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "dravik2/providerapi/providerapi.h"

namespace dravik2::provider::omp::registration {

namespace papi = providerapi;

inline constexpr std::string_view kKind = "omp";

// The omp channels of the runtime glue, found in RuntimeContext::Native.
class Channels {
 public:
  virtual ~Channels() = default;
  virtual papi::SendResult AnswerQuestions(const base::Context& ctx, const std::string& session_ref,
                                           const std::string& interaction_id,
                                           const std::vector<papi::QuestionAnswer>& answers) = 0;
  virtual papi::SendResult Command(const base::Context& ctx, const std::string& session_ref,
                                   const std::string& command_id, const std::string& kind, int64_t process_id) = 0;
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

}  // namespace dravik2::provider::omp::registration
