#include "server/internal/agentcontrol/terminal.h"

#include <any>

#include "base/text/text.h"

namespace corvanta::agentcontrol {

namespace {
const base::ContextKey bindingGenerationKey;
}  // namespace

std::pair<std::vector<std::string>, bool> ResolveScreenCheck(std::string_view screen, const TerminalOperation& op) {
  if (op.ScreenCheck != kScreenCheckProvider || !op.ScreenMatch) return {{}, false};
  return op.ScreenMatch(screen);
}

std::string BindingServerGeneration(const base::Context& ctx) {
  const auto* v = ctx.Value<std::string>(bindingGenerationKey);
  return v ? std::string(base::text::TrimSpace(*v)) : std::string();
}

base::Context WithBindingServerGeneration(const base::Context& ctx, std::string generation) {
  return base::WithValue(ctx, bindingGenerationKey, std::move(generation));
}

std::string detail::indeterminateTerminalWriteError::Message() const {
  return "agentcontrol terminal write outcome is indeterminate: " + err.Message();
}

base::Error NewIndeterminateTerminalWriteError(base::Error err) {
  return base::Error(std::make_shared<detail::indeterminateTerminalWriteError>(std::move(err)));
}

bool IsIndeterminateTerminalWrite(const base::Error& err) {
  return base::As<detail::indeterminateTerminalWriteError>(err) != nullptr;
}

}  // namespace corvanta::agentcontrol
