// Conversions of the tmux wrapper's session, window and pane records into
// the records that clients see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "server/internal/tmuxcli/format.h"
#include "server/internal/transport/events.h"

namespace corvanta::ptyorch {

inline const base::Error& ErrPaneOwnerMissing = base::Sentinel("ptyorch: pane owner missing from window cache");
inline const base::Error& ErrControlCacheInconsistent = base::Sentinel("ptyorch: pane/window control cache inconsistent");
inline const base::Error& ErrPaneCacheNotAvailable = base::Sentinel("ptyorch: pane cache not yet available");
inline const base::Error& ErrWindowCacheNotAvailable = base::Sentinel("ptyorch: window cache not yet available");
inline const base::Error& ErrHubNil = base::Sentinel("ptyorch: hub is nil");

// What a tmux session lets a client do; also the tmux entry of the backend list.
transport::SessionCapabilitiesDTO SessionCapabilities();

// One record per session, in the given order, each carrying the tmux
// capabilities.
std::vector<transport::SessionDTO> SessionsToDTO(const std::vector<tmuxcli::Session>& sessions);

// One record per pane, in input order. A pane whose window is not in
// `windows` fails with ErrPaneOwnerMissing naming the pane and the window.
base::Result<std::vector<transport::PaneDTO>> PanesToDTO(const std::vector<tmuxcli::Pane>& panes,
                                                         const std::vector<tmuxcli::Window>& windows,
                                                         uint16_t status_top_lines);

// One record per window, in input order.
std::vector<transport::WindowDTO> WindowsToDTO(const std::vector<tmuxcli::Window>& windows);

namespace detail {
// Known agent states pass unchanged, others read "unknown", empty is absent.
std::optional<std::string> normalizeAgentStatus(std::string_view status);
}  // namespace detail

}  // namespace corvanta::ptyorch
