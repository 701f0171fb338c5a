// One-shot tmux commands on sessions and windows, each over a CommandRunner
// that adds the executable, the socket and the generation fence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "server/internal/tmuxcli/tmuxcli.h"

namespace corvanta::tmuxcli {

struct CreatedSession {
  std::string ID;                // "$<n>"
  std::string ServerGeneration;  // of the server that holds it
};

struct CreatedWindow {
  uint32_t Index = 0;
  std::string ID;
  std::string Name;
  std::string PaneID;  // the window's first pane
};

// A new-window command after which the window may exist or not.
class UncertainWindowCreationError : public base::ErrorNode {
 public:
  explicit UncertainWindowCreationError(base::Error err) : Err(std::move(err)) {}
  std::string Message() const override { return Err ? Err.Message() : "tmux new-window result is uncertain"; }
  std::vector<base::Error> Causes() const override {
    if (!Err) return {};
    return {Err};
  }
  base::Error Err;
};

// Creates a detached session and sets its window-size option on the same
// server. The session exists whenever `out->ID` is set, even with an error.
base::Error CreateSessionWithGeneration(const base::Context& ctx, const CommandRunner& runner, std::string_view name,
                                        std::string_view cwd, CreatedSession* out);
base::Error ApplyWindowSizeLatest(const base::Context& ctx, const CommandRunner& runner, std::string_view target);
// Removes every global "*:sync" terminal feature.
base::Error PurgeGlobalSyncFeature(const base::Context& ctx, const CommandRunner& runner);
base::Error KillSession(const base::Context& ctx, const CommandRunner& runner, std::string_view target);
base::Error RenameSession(const base::Context& ctx, const CommandRunner& runner, std::string_view target,
                          std::string_view new_name);
// False without error when tmux reports the session missing.
base::Result<bool> HasSession(const base::Context& ctx, const CommandRunner& runner, std::string_view target);
// Opens a window running `shell_command`. Failures other than a definite
// "no session/server" come back as UncertainWindowCreationError.
base::Result<CreatedWindow> CreateWindowWithCommand(const base::Context& ctx, const CommandRunner& runner,
                                                    std::string_view session_id, std::string_view cwd,
                                                    std::string_view window_name, std::string_view shell_command);
bool WindowCreationMayHaveSucceeded(const base::Error& err);
base::Result<CreatedWindow> ParseCreatedWindow(std::string_view output);

}  // namespace corvanta::tmuxcli
