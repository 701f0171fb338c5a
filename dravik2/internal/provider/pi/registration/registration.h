// The bridge's registration of the pi coding agent. Prompts and effort
// commands are typed into its pane; question and permission answers go only
// through the dialog waits of the bridge's pi extension.
#pragma once

#include <string>
#include <string_view>

#include "base/context/context.h"
#include "dravik2/providerapi/providerapi.h"

namespace dravik2::provider::pi::registration {

namespace papi = providerapi;

inline constexpr std::string_view kKind = "pi";

// The pi dialog channel of the runtime glue, found in RuntimeContext::Native.
class Channels {
 public:
  virtual ~Channels() = default;
  // Answers a select or input dialog with `value`.
  virtual papi::SendResult AnswerDialog(const base::Context& ctx, const std::string& session_ref,
                                        const std::string& interaction_id, const std::string& value) = 0;
  // Answers a confirmation: true confirms, false declines.
  virtual papi::SendResult DecideDialog(const base::Context& ctx, const std::string& session_ref,
                                        const std::string& interaction_id, bool allow) = 0;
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

// pi's tool table, built once and shared read-only; omp's table starts from
// a copy of it.
const papi::ToolTable& Tools();

namespace detail {

bool answerableWithoutPayload(std::string_view header);
std::string productVersionBucket(std::string_view version);
bool questionAnswerable(const papi::PendingInteraction& in);

}  // namespace detail
}  // namespace dravik2::provider::pi::registration
