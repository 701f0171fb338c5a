#include "server/internal/ptyorch/discovery.h"

#include "base/text/text.h"

namespace corvanta::ptyorch {

namespace detail {
base::Result<std::string> sessionListGeneration(const std::vector<tmuxcli::Session>& sessions,
                                                std::string_view socket_path) {
  const bool has_socket = !base::text::TrimSpace(socket_path).empty();
  std::string generation;
  for (const tmuxcli::Session& s : sessions) {
    if (s.ServerGeneration.empty()) {
      if (has_socket) return ErrServerGenerationUnavailable;
      continue;
    }
    if (generation.empty()) {
      generation = s.ServerGeneration;
    } else if (generation != s.ServerGeneration) {
      return ErrMixedServerGenerations;
    }
  }
  return generation;
}
}  // namespace detail

base::Result<ListedSessions> listTmuxSessions(const base::Context& ctx, TmuxPort* port, std::string_view socket_path) {
  if (port == nullptr) return ErrTmuxPortNil;
  auto sessions = port->ListSessions(ctx);
  if (!sessions.ok()) return sessions.error();
  auto generation = detail::sessionListGeneration(*sessions, socket_path);
  if (!generation.ok()) return generation.error();
  return ListedSessions{std::move(*sessions), std::move(*generation)};
}

}  // namespace corvanta::ptyorch
