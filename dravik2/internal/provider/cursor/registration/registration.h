// The bridge's registration of the Cursor command-line agent. Cursor has no
// native decision channel: every answer is typed into its terminal, fenced
// before and after by checks of the very dialog on screen.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravik2/providerapi/providerapi.h"

namespace dravik2::provider::cursor::registration {

namespace papi = providerapi;

inline constexpr std::string_view kKind = "cursor";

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

// One row of the question form.
struct formRow {
  std::string Label{};
  bool Selected = false;
  bool Focused = false;

  bool operator==(const formRow&) const = default;
};

struct questionForm {
  std::string Title{};
  int Index = 0;
  int Count = 0;
  std::string Prompt{};
  bool Multiple = false;
  std::vector<formRow> Rows{};

  bool operator==(const questionForm&) const = default;
};

// Which dialog a Cursor pane shows.
struct ParsedScreen {
  std::string Dialog{};      // "question", "permission" or "none"
  std::string Text{};        // the dialog's text; empty for "none"
  std::string Permission{};  // "shell", "delete" or empty
  bool Feedback = false;     // the dialog asks what to do instead
  std::optional<questionForm> Form{};
};

ParsedScreen ParseScreen(std::string_view screen);

// The screen one delivery step expects.
struct screenStep {
  std::string Check{};  // "question", "selection", "permission" or "feedback"
  std::string Title{};
  int Index = 0;
  int Count = 0;
  std::string Prompt{};
  std::vector<std::string> Labels{};
  std::vector<int> Selected{};
  std::string OtherText{};
  std::string Anchor{};
  std::string Permission{};
};

bool screenMatches(std::string_view screen, const screenStep& step);

namespace detail {

bool matchProcess(const papi::ProcessCandidate& c);
bool versionedRuntime(std::string_view executable_path);
std::string productVersionBucket(std::string_view version);
bool questionAnswerable(const papi::PendingInteraction& in);
bool approvalAnswerable(const papi::PendingInteraction& in);

}  // namespace detail
}  // namespace dravik2::provider::cursor::registration
