// Whether text from the phone may be typed into a terminal or sent to an
// agent as a prompt, and the bytes that are written for it. Stateless.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::promptsubmit {

// Why text was refused; empty when it was accepted.
using Reason = std::string_view;
inline constexpr Reason ReasonEmpty = "empty";
inline constexpr Reason ReasonControlCharacter = "control_character";
inline constexpr Reason ReasonTooLarge = "too_large";

// Texts longer than this many bytes are refused.
inline constexpr size_t kMaxTextBytes = 32768;

// The control declaration of an agent provider, as far as prompts need it.
struct ControlDeclaration {
  bool BracketedPaste = false;  // prompts are sent as a bracketed paste
};

// The registered agent providers, as the prompt checks see them.
class AgentProviders {
 public:
  virtual ~AgentProviders() = default;
  // The control declaration of the first registered provider whose kind is
  // exactly `kind`; nullopt when there is none or it declares no controls.
  virtual std::optional<ControlDeclaration> ProviderControls(std::string_view kind) const = 0;
};

// Installs the view that AgentBracketed consults; null restores the default,
// which knows no agents.
void SetAgentProviders(std::shared_ptr<const AgentProviders> providers);

// The checks for text typed into a terminal.
Reason CheckTerminalText(std::string_view text);
// The stricter checks for an agent prompt.
Reason CheckAgentPrompt(std::string_view text);

// Whether the agent of `kind` expects prompts as a bracketed paste.
bool AgentBracketed(std::string_view kind);
bool AgentBracketed(const AgentProviders& providers, std::string_view kind);

// The bytes to write: the text, wrapped in bracketed-paste markers when
// `bracketed`. Nothing inside the text is escaped.
std::string Encode(std::string_view text, bool bracketed);

// Encode of the text, bracketed as the agent of `kind` expects.
std::string AgentPromptText(std::string_view kind, std::string_view text);
std::string AgentPromptText(const AgentProviders& providers, std::string_view kind, std::string_view text);

}  // namespace corvanta::promptsubmit
