// What the composition root plugs into the tmux orchestrator besides the
// hub itself: the environment of tmux children and the folding of tmux
// discovery problems into the backend health report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/time.h"
#include "server/internal/app/runtime_config.h"
#include "server/internal/ptyorch/discovery_status.h"
#include "server/internal/transport/events.h"

namespace corvanta::app {

// Timing of the tmux state reconcile loop.
inline constexpr base::Duration kTmuxReconcileFastInterval = 10 * base::Second;
inline constexpr base::Duration kTmuxReconcileIdleGrace = 30 * base::Minute;
inline constexpr base::Duration kTmuxReconcileIdleInterval = 10 * base::Minute;
inline constexpr base::Duration kTmuxReconcileTimeout = 2 * base::Minute;

// `base` (NAME=value entries) without the server's own tmux variables and
// the variables that would spoil a shell, with the configured terminal type,
// language, socket and tmux environment pairs.
std::vector<std::string> buildTmuxChildEnv(const std::vector<std::string>& base, const RuntimeConfig& cfg);
// The value of `name` in buildTmuxChildEnv; "" when it has no entry.
std::string tmuxChildEnvLookup(const std::vector<std::string>& base, std::string_view name, const RuntimeConfig& cfg);

// The tmux health entry, unhealthy while a listing or prepare problem exists.
transport::SessionBackendHealthDTO withTmuxDiscoveryStatus(
    transport::SessionBackendHealthDTO entry, const std::optional<ptyorch::TmuxDiscoveryFailure>& list_problem,
    const std::vector<ptyorch::TmuxDiscoveryFailure>& prepare_problems, bool has_sessions_state);
transport::SessionBackendFailureDTO tmuxDiscoveryFailureDTO(
    const std::optional<ptyorch::TmuxDiscoveryFailure>& list_problem,
    const std::vector<ptyorch::TmuxDiscoveryFailure>& prepare_problems);

}  // namespace corvanta::app
