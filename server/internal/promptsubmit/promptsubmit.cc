#include "server/internal/promptsubmit/promptsubmit.h"

#include <mutex>

#include "base/text/text.h"

namespace corvanta::promptsubmit {
namespace {

std::mutex providers_mu;
std::shared_ptr<const AgentProviders>& installedProviders() {
  static std::shared_ptr<const AgentProviders> providers;
  return providers;
}

std::shared_ptr<const AgentProviders> currentProviders() {
  std::lock_guard lock(providers_mu);
  return installedProviders();
}

// Only white space, or nothing. An invalid byte decodes as U+FFFD, which is
// not white space.
bool blank(std::string_view text) {
  while (!text.empty()) {
    const base::text::Decoded d = base::text::DecodeRune(text);
    if (!base::text::IsSpace(d.rune)) return false;
    text.remove_prefix(d.size);
  }
  return true;
}

// C0, DEL and C1 except tab, line feed and carriage return.
bool isRefusedControl(base::text::Rune r) {
  if (r == '\t' || r == '\n' || r == '\r') return false;
  return r < 0x20 || (r >= 0x7F && r <= 0x9F);
}

}  // namespace

void SetAgentProviders(std::shared_ptr<const AgentProviders> providers) {
  std::lock_guard lock(providers_mu);
  installedProviders() = std::move(providers);
}

Reason CheckTerminalText(std::string_view text) {
  if (text.size() > kMaxTextBytes) return ReasonTooLarge;
  if (blank(text)) return ReasonEmpty;
  return {};
}

Reason CheckAgentPrompt(std::string_view text) {
  if (Reason r = CheckTerminalText(text); !r.empty()) return r;
  if (!base::text::ValidUTF8(text)) return ReasonControlCharacter;
  while (!text.empty()) {
    const base::text::Decoded d = base::text::DecodeRune(text);
    if (isRefusedControl(d.rune)) return ReasonControlCharacter;
    text.remove_prefix(d.size);
  }
  return {};
}

bool AgentBracketed(const AgentProviders& providers, std::string_view kind) {
  const std::optional<ControlDeclaration> controls = providers.ProviderControls(kind);
  return controls.has_value() && controls->BracketedPaste;
}

bool AgentBracketed(std::string_view kind) {
  const std::shared_ptr<const AgentProviders> providers = currentProviders();
  return providers != nullptr && AgentBracketed(*providers, kind);
}

std::string Encode(std::string_view text, bool bracketed) {
  if (!bracketed) return std::string(text);
  std::string out;
  out.reserve(text.size() + 12);
  out.append("\x1b[200~");
  out.append(text);
  out.append("\x1b[201~");
  return out;
}

std::string AgentPromptText(std::string_view kind, std::string_view text) {
  return Encode(text, AgentBracketed(kind));
}

std::string AgentPromptText(const AgentProviders& providers, std::string_view kind, std::string_view text) {
  return Encode(text, AgentBracketed(providers, kind));
}

}  // namespace corvanta::promptsubmit
