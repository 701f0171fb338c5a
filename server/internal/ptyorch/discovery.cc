#include "server/internal/ptyorch/discovery.h"

#include "base/text/text.h"
#include "server/internal/ptyorch/retry.h"
#include "server/internal/tmuxcli/commands.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch {

namespace detail {
void globalSyncPurge::run(const base::Context& ctx, TmuxPort* port, applog::detail::runtimeLogger& log) {
  std::lock_guard lock(globalSyncPurgeMu_);
  if (globalSyncPurged_ || port == nullptr) return;
  if (const base::Error err = port->PurgeGlobalSyncFeature(ctx); !err.ok()) {
    if (!tmuxcli::IsAbsentTmuxServer(err)) log.Warn("CONTROL", "purge global terminal-features *:sync failed: %v", err);
    return;
  }
  globalSyncPurged_ = true;
}

bool globalSyncPurge::done() {
  std::lock_guard lock(globalSyncPurgeMu_);
  return globalSyncPurged_;
}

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

tmuxcli::CommandResult tmuxCLIPort::exec(const base::Context& ctx, const std::vector<std::string>& args) const {
  return runtime_.ExecWithLang(ctx, langEnv_,
                               tmuxcli::FenceCommandArgs(tmuxcli::ExpectedServerGeneration(ctx), args));
}

tmuxcli::CommandRunner tmuxCLIPort::runner() const {
  return [this](const base::Context& ctx, const std::vector<std::string>& args) { return exec(ctx, args); };
}

base::Error tmuxCLIPort::ApplyWindowSizeLatest(const base::Context& ctx, std::string_view target) {
  return tmuxcli::ApplyWindowSizeLatest(ctx, runner(), target);
}

base::Result<tmuxcli::CreatedWindow> tmuxCLIPort::CreateAgentWindow(const base::Context& ctx, std::string_view session,
                                                                    std::string_view cwd, std::string_view name,
                                                                    std::string_view shell_command) {
  return tmuxcli::CreateWindowWithCommand(ctx, runner(), session, cwd, name, shell_command);
}

base::Error tmuxCLIPort::CreateSession(const base::Context& ctx, std::string_view name, std::string_view cwd,
                                       tmuxcli::CreatedSession* out) {
  return tmuxcli::CreateSessionWithGeneration(ctx, runner(), name, cwd, out);
}

base::Result<bool> tmuxCLIPort::HasSession(const base::Context& ctx, std::string_view target) {
  return tmuxcli::HasSession(ctx, runner(), target);
}

base::Error tmuxCLIPort::KillSession(const base::Context& ctx, std::string_view target) {
  return tmuxcli::KillSession(ctx, runner(), target);
}

base::Error tmuxCLIPort::RenameSession(const base::Context& ctx, std::string_view target, std::string_view name) {
  return tmuxcli::RenameSession(ctx, runner(), target, name);
}

base::Result<std::vector<tmuxcli::Session>> tmuxCLIPort::ListSessions(const base::Context& ctx) {
  return tmuxcli::ListSessions(ctx, runner());
}

base::Error tmuxCLIPort::PurgeGlobalSyncFeature(const base::Context& ctx) {
  return tmuxcli::PurgeGlobalSyncFeature(ctx, runner());
}
}  // namespace detail

base::Result<ListedSessions> listTmuxSessions(const base::Context& ctx, TmuxPort* port, std::string_view socket_path,
                                             const base::Clock& clock) {
  if (port == nullptr) return ErrTmuxPortNil;
  base::Result<std::vector<tmuxcli::Session>> sessions = std::vector<tmuxcli::Session>{};
  const base::Error err = retryWhileTmuxServerExits(
      ctx, "list sessions",
      [&] {
        sessions = port->ListSessions(ctx);
        return sessions.error();
      },
      clock);
  if (!err.ok()) return err;
  auto generation = detail::sessionListGeneration(*sessions, socket_path);
  if (!generation.ok()) return generation.error();
  return ListedSessions{std::move(*sessions), std::move(*generation)};
}

}  // namespace corvanta::ptyorch
