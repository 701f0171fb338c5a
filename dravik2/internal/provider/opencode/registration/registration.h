// The bridge's registration of the OpenCode agent. A session runs bound to a
// pane or natively through the OpenCode service; answers to service-held
// questions, question cancellations and all permission decisions go through
// the service, and a native prompt can be observed arriving.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "dravik2/providerapi/providerapi.h"

namespace dravik2::provider::opencode::registration {

namespace papi = providerapi;

inline constexpr std::string_view kKind = "opencode";

// The OpenCode service channel of the runtime glue, found in
// RuntimeContext::Native.
class Channels {
 public:
  virtual ~Channels() = default;
  virtual papi::SendResult CancelQuestion(const base::Context& ctx, const std::string& session_ref,
                                          const std::string& interaction_id) = 0;
  virtual papi::SendResult DeliverAnswers(const base::Context& ctx, const std::string& session_ref,
                                          const std::string& interaction_id,
                                          const std::vector<papi::QuestionAnswer>& answers) = 0;
  virtual papi::SendResult DeliverDecision(const base::Context& ctx, const std::string& session_ref,
                                           const std::string& interaction_id, const std::string& option_ref,
                                           const std::string& decision_kind) = 0;
  virtual papi::SendResult Interrupt(const base::Context& ctx, const std::string& session_ref) = 0;
  virtual papi::SendResult Prompt(const base::Context& ctx, const std::string& session_ref,
                                  const std::string& action_key, const std::string& text) = 0;
  // Whether the prompt sent under `action_key` is visible in the session.
  virtual base::Result<bool> PromptObserved(const base::Context& ctx, const std::string& session_ref,
                                            const std::string& action_key) = 0;
  virtual papi::SendResult Terminate(const base::Context& ctx, const std::string& session_ref) = 0;
};

// What a plan decision's send fails with: OpenCode has no plan route.
inline const base::Error& ErrNoPlanChannel = base::Sentinel("opencode: no plan channel");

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
  // Only a native prompt is observed: whether it reached the session.
  papi::Observation Observe(const base::Context& ctx, const papi::RuntimeContext& rt,
                            const papi::DeliveryRequest& req) const override;
};

namespace detail {

bool service(const papi::ProcessCandidate& c);
papi::VersionBucket pluginSourceVersion(std::string_view source_version);
std::string productVersionBucket(std::string_view version);
// Some pending interaction is held by the service.
bool serviceSession(const papi::SessionEvidence& ev);
bool serviceAnswerable(std::string_view provider, const papi::PendingInteraction& in);

}  // namespace detail
}  // namespace dravik2::provider::opencode::registration
