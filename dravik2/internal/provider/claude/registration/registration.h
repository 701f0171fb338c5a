// The bridge's registration of the Claude Code agent: its declarations, the
// availability of phone actions on one session, and their delivery as
// keystrokes into the agent's pane or through the permission hook that
// blocks in the bridge.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "dravik2/providerapi/providerapi.h"

namespace dravik2::provider::claude::registration {

namespace papi = providerapi;

inline constexpr std::string_view kKind = "claude";

// Whether the header lines of a dialog on screen show one permission.
using DialogTest = std::function<bool(const std::vector<std::string>& lines)>;

// What a native permission send ended with; a dialog test comes back when
// no hook waited and the permission can be found on screen.
struct ApprovalResult {
  papi::DeliveryOutcome Outcome{};
  DialogTest Dialog{};
  base::Error Err{};
};

// The Claude channels of the runtime glue, found in RuntimeContext::Native.
class Channels {
 public:
  virtual ~Channels() = default;
  virtual ApprovalResult DeliverApproval(const base::Context& ctx, const std::string& session_ref,
                                         const std::string& interaction_id, bool allow_once) = 0;
  virtual papi::SendResult DeliverGrant(const base::Context& ctx, const std::string& session_ref,
                                        const std::string& interaction_id, const std::string& option_ref,
                                        const std::string& decision_kind) = 0;
  virtual papi::SendResult DeliverPlan(const base::Context& ctx, const std::string& session_ref,
                                       const std::string& interaction_id, const papi::PlanDecision& decision) = 0;
  virtual base::Error ResolveLocally(const base::Context& ctx, const std::string& session_ref,
                                     const std::string& interaction_id) = 0;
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

// The answered questions a question tool's result text quotes.
papi::RecordedAnswers QuotedAnswers(std::string_view result);

// The arrow keys that move the question form's cursor to option `target`.
struct CursorKeys {
  std::vector<std::string> Keys{};
  bool Found = false;
};
CursorKeys ResolveQuestionCursor(std::string_view screen, int target);

// The digit that answers the permission dialog on screen with `choice`
// ("allow_once" or "reject"); empty when it cannot be located.
std::optional<std::string> LocateApprovalKey(std::string_view screen, std::string_view choice,
                                             const DialogTest& dialog);

namespace detail {

std::string productVersionBucket(std::string_view version);
bool answerableWithoutPayload(std::string_view header);
bool questionAnswerable(const papi::PendingInteraction& in);

struct OptionLine {
  int Number = 0;
  std::string Label{};
};
std::optional<OptionLine> approvalOptionLine(std::string_view line);
bool approvalDialogRule(std::string_view line);

}  // namespace detail
}  // namespace dravik2::provider::claude::registration
