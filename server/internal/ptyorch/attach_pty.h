// Starting tmux attach clients in PTYs of our own: the command line with its
// server-generation fence, the marker environment and the start-up check.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/ptyorch/discovery.h"
#include "server/internal/ptyorch/runtime.h"
#include "server/internal/ptysession/session.h"
#include "server/internal/sessionclient/state.h"

namespace corvanta::ptyorch {

// A new attach client's grace period: a client that exits within it failed to attach.
inline constexpr base::Duration kAttachStartupGrace = 100 * base::Millisecond;
// The bound of one window-size policy step.
inline constexpr base::Duration kWindowSizeStepTimeout = base::Second;

namespace detail {
// The two bounds above as used; tests on a loaded machine lengthen them
// before the hub starts anything.
inline base::Duration attachStartupGrace = kAttachStartupGrace;
inline base::Duration windowSizeStepTimeout = kWindowSizeStepTimeout;
// A fresh context for one window-size step on a server generation,
// independent of the caller's, so that a lease being torn down still
// completes its steps within their bounds.
std::pair<base::Context, base::CancelFunc> windowSizePolicyContext(const std::string& generation);
}  // namespace detail
// The idle timeout of a released attach PTY when retention is off.
inline constexpr base::Duration kUnretainedIdleTimeout = 60 * base::Second;

// Starts a tmux client attached to `session_id` in a new PTY of `size`;
// fenced on `generation` when it is not empty. Matches SessionSpawner.
base::Result<std::shared_ptr<ptysession::Session>> spawnTmux(const std::string& session_id,
                                                             const std::string& generation, sessionclient::Size size,
                                                             const std::string& term_env,
                                                             const std::string& lang_env, TmuxPort* port,
                                                             const TmuxRuntime& runtime);
// The same with the clock of the PTY's idle timer and resize windows.
base::Result<std::shared_ptr<ptysession::Session>> spawnTmuxWithRuntimeGeneration(
    const std::string& session_id, const std::string& generation, sessionclient::Size size,
    const std::string& term_env, const std::string& lang_env, TmuxPort* port, const TmuxRuntime& runtime,
    const base::Clock& clock);

// The attach client's arguments after the executable.
std::vector<std::string> tmuxAttachArgsForGeneration(const std::string& session_id, std::string_view socket_path,
                                                     const std::string& generation);
// (TERM, LANG) for tmux clients: the configured values, else the
// environment's, else "xterm-256color" and "en_US.UTF-8".
std::pair<std::string, std::string> effectiveTmuxEnvWithGetter(std::string_view term, std::string_view lang,
                                                               const std::function<std::string(std::string_view)>& getenv);
// Fails when the client process ends within `grace`.
base::Error WaitForTmuxAttachStartup(const ptysession::ProcessWaiter& waiter, base::Duration grace,
                                     const std::string& session_id);

}  // namespace corvanta::ptyorch
