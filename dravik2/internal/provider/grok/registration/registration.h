// The bridge's registration of the Grok agent: its declarations, the
// availability of phone actions judged over its terminal and its leader
// channel, the permission and question cards read off its screen, and
// delivery through the leader channel or as keystrokes behind a card check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "dravik2/providerapi/providerapi.h"

namespace dravik2::provider::grok::registration {

namespace papi = providerapi;

inline constexpr std::string_view kKind = "grok";

// The Grok leader channel of the runtime glue, found in RuntimeContext::Native.
class Channels {
 public:
  virtual ~Channels() = default;
  virtual papi::SendResult CancelTurn(const base::Context& ctx, const std::string& session_ref) = 0;
  // `decision` is "allow_once", "reject", "cancel" or "grant"; `option_ref`
  // only for "grant".
  virtual papi::SendResult DeliverPermission(const base::Context& ctx, const std::string& session_ref,
                                             const std::string& interaction_id, const std::string& decision,
                                             const std::string& option_ref) = 0;
  virtual papi::SendResult DeliverPlan(const base::Context& ctx, const std::string& session_ref,
                                       const std::string& interaction_id, const papi::PlanDecision& decision) = 0;
  virtual papi::SendResult DeliverQuestion(const base::Context& ctx, const std::string& session_ref,
                                           const std::string& interaction_id,
                                           const std::vector<papi::QuestionAnswer>& answers) = 0;
};

// The fallback of the fenced cancel that "terminate" makes.
inline const base::Error& ErrNoLiveTurn = base::Sentinel("grok: no live turn to cancel");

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

// What one screen check expects of the card on screen. Questions over 0:
// a question sheet of that many questions, anchored by the first question's
// prompt and then its options' values; else a permission answered with
// Choice and anchored by the interaction's screen anchors.
struct screenCheck {
  int Questions = 0;
  papi::ApprovalChoice Choice{};
  std::vector<std::string> Anchors{};

  // The screen matcher: the keys that answer the card and whether it is the
  // expected one.
  std::pair<std::vector<std::string>, bool> keys(std::string_view screen) const;
};

struct grokRow {
  std::string key{};
  std::string marker{};
  std::string label{};

  bool operator==(const grokRow&) const = default;
};

struct grokCard {
  std::string title{};
  std::vector<std::string> rows{};
  std::string footer{};
};
std::optional<grokCard> findGrokCard(std::string_view screen);
// The content of a card line, trimmed; empty when the line is not one.
std::optional<std::string> grokCardLine(std::string_view line);
std::optional<grokRow> grokOptionRow(std::string_view row);

struct grokOptions {
  std::vector<grokRow> numbered{};
  size_t first = 0;  // the position among the rows of the first numbered row
  std::optional<grokRow> free{};
};
std::optional<grokOptions> grokOptionRows(const std::vector<std::string>& rows);

bool grokQuestionShown(const grokCard& card, int questions, const std::vector<std::string>& anchors);
std::pair<std::vector<std::string>, bool> grokApprovalKeys(const grokCard& card, std::string_view choice,
                                                           const std::vector<std::string>& anchors);
// The text with every Unicode white-space character removed.
std::string compactText(std::string_view text);
// "1" to "9", then "a" to "f"; empty past the fifteenth.
std::string grokOptionKey(int position);

bool questionAnswerable(const papi::PendingInteraction& in);
bool approvalAnswerable(const papi::PendingInteraction& in);
bool answerableWithoutPayload(std::string_view header);
std::string productVersionBucket(std::string_view version);

}  // namespace detail
}  // namespace dravik2::provider::grok::registration
