// tmux server generations and the fence that makes tmux refuse a command for
// another server; the classes of tmux failures and the errors of failed
// commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"

namespace corvanta::tmuxcli {

inline const base::Error& ErrTmuxSessionNotFound = base::Sentinel("tmux session not found");
inline const base::Error& ErrTmuxWindowNotFound = base::Sentinel("tmux window not found");
inline const base::Error& ErrTmuxPaneNotFound = base::Sentinel("tmux pane not found");
inline const base::Error& ErrTmuxSessionExists = base::Sentinel("tmux session already exists");
inline const base::Error& ErrTmuxServerNotRunning = base::Sentinel("tmux server not running");
inline const base::Error& ErrTmuxServerExited = base::Sentinel("tmux server exited unexpectedly");
inline const base::Error& ErrTmuxConnectionFailed = base::Sentinel("tmux connection failed");
inline const base::Error& ErrTmuxServerGenerationMismatch = base::Sentinel("tmux server generation mismatch");
inline const base::Error& ErrTmuxWindowSizeLatest = base::Sentinel("tmux set window-size latest failed");

// The name of no tmux command: what a fenced command runs on a mismatch.
inline constexpr std::string_view kStaleGenerationMarker = "corvanta-stale-server-generation";

// "<pid>:<start_time>", both pieces ASCII digits.
bool ValidServerGeneration(std::string_view generation);

// A context that carries the generation a request expects (unchanged for an
// empty one).
base::Context WithExpectedServerGeneration(const base::Context& ctx, std::string_view generation);
std::string ExpectedServerGeneration(const base::Context& ctx);

// Wraps `args` in an if-shell that runs them only on the server of
// `generation`; a malformed generation runs only the marker.
std::vector<std::string> FenceCommandArgs(std::string_view generation, const std::vector<std::string>& args);

// The failure class of a tmux message, or null.
base::Error ClassifyFailure(std::string_view text);

// The error of a failed tmux command: the label, the class or cause, and
// tmux's message.
base::Error CommandError(std::string_view operation, std::string_view output, const base::Error& cause = {});

bool IsEmptySessionListFailure(std::string_view text);
bool IsAbsentTmuxServer(const base::Error& err);
bool IsMissingSessionLookup(std::string_view output, std::string_view target);
bool looksLikeSessionID(std::string_view text);

namespace detail {
struct GenerationParts {
  std::string pid, start;
  bool ok = false;
};
GenerationParts splitServerGeneration(std::string_view generation);
bool isTmuxSocketMissing(std::string_view text);
}  // namespace detail

}  // namespace corvanta::tmuxcli
