// Listing the sessions of the configured tmux server and the server
// generation they were listed under.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "server/internal/applog/applog.h"
#include "server/internal/ptyorch/runtime.h"
#include "server/internal/tmuxcli/commands.h"
#include "server/internal/tmuxcli/format.h"

namespace corvanta::ptyorch {

inline const base::Error& ErrTmuxPortNil = base::Sentinel("ptyorch: tmux port is nil");
inline const base::Error& ErrMixedServerGenerations =
    base::Sentinel("ptyorch: tmux session list contains mixed server generations");
inline const base::Error& ErrServerGenerationUnavailable =
    base::Sentinel("ptyorch: tmux server generation unavailable for non-empty session list");

// The one-shot tmux commands the orchestrator runs outside control clients.
class TmuxPort {
 public:
  virtual ~TmuxPort() = default;
  virtual base::Error ApplyWindowSizeLatest(const base::Context& ctx, std::string_view target) = 0;
  virtual base::Result<tmuxcli::CreatedWindow> CreateAgentWindow(const base::Context& ctx, std::string_view session,
                                                                 std::string_view cwd, std::string_view name,
                                                                 std::string_view shell_command) = 0;
  // The session exists whenever the result's ID is set, even with an error.
  virtual base::Error CreateSession(const base::Context& ctx, std::string_view name, std::string_view cwd,
                                    tmuxcli::CreatedSession* out) = 0;
  // False without error for a missing session.
  virtual base::Result<bool> HasSession(const base::Context& ctx, std::string_view target) = 0;
  virtual base::Error KillSession(const base::Context& ctx, std::string_view target) = 0;
  // All sessions of the server; a server that is not running lists as empty.
  virtual base::Result<std::vector<tmuxcli::Session>> ListSessions(const base::Context& ctx) = 0;
  // Removes every server-wide "*:sync" terminal feature.
  virtual base::Error PurgeGlobalSyncFeature(const base::Context& ctx) = 0;
  virtual base::Error RenameSession(const base::Context& ctx, std::string_view target, std::string_view name) = 0;
};

namespace detail {
// The port over the tmux command line. Commands run with the LANG override
// and, when the context expects a server generation, fenced on it.
class tmuxCLIPort final : public TmuxPort {
 public:
  tmuxCLIPort(TmuxRuntime runtime, std::string lang_env)
      : runtime_(std::move(runtime)), langEnv_(std::move(lang_env)) {}
  base::Error ApplyWindowSizeLatest(const base::Context& ctx, std::string_view target) override;
  base::Result<tmuxcli::CreatedWindow> CreateAgentWindow(const base::Context& ctx, std::string_view session,
                                                         std::string_view cwd, std::string_view name,
                                                         std::string_view shell_command) override;
  base::Error CreateSession(const base::Context& ctx, std::string_view name, std::string_view cwd,
                            tmuxcli::CreatedSession* out) override;
  base::Result<bool> HasSession(const base::Context& ctx, std::string_view target) override;
  base::Error KillSession(const base::Context& ctx, std::string_view target) override;
  base::Result<std::vector<tmuxcli::Session>> ListSessions(const base::Context& ctx) override;
  base::Error PurgeGlobalSyncFeature(const base::Context& ctx) override;
  base::Error RenameSession(const base::Context& ctx, std::string_view target, std::string_view name) override;

 private:
  tmuxcli::CommandResult exec(const base::Context& ctx, const std::vector<std::string>& args) const;
  tmuxcli::CommandRunner runner() const;

  TmuxRuntime runtime_;
  std::string langEnv_;
};
}  // namespace detail

struct ListedSessions {
  std::vector<tmuxcli::Session> sessions;  // in tmux's order
  std::string generation;                  // empty when no session carried one
};

// Lists the sessions and checks that they all come from one server
// generation. Without a configured socket a session without generation is
// accepted, since the default server cannot be told apart anyway. A server
// caught exiting is asked again after short waits on `clock`.
base::Result<ListedSessions> listTmuxSessions(const base::Context& ctx, TmuxPort* port, std::string_view socket_path,
                                              const base::Clock& clock = base::RealClock());

namespace detail {
// Removes the server-wide "*:sync" terminal feature once per hub; a failure
// leaves it to the next bootstrap or reconcile.
class globalSyncPurge {
 public:
  void run(const base::Context& ctx, TmuxPort* port,
           applog::detail::runtimeLogger& log = applog::Default());
  bool done();

 private:
  std::mutex globalSyncPurgeMu_;  // held while tmux runs, so callers wait
  bool globalSyncPurged_ = false;
};

base::Result<std::string> sessionListGeneration(const std::vector<tmuxcli::Session>& sessions,
                                                std::string_view socket_path);
}  // namespace detail

}  // namespace corvanta::ptyorch
