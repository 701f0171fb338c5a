// The fit rule of layout ownership: a client owns the layout when the
// window has its size less the status lines.
#pragma once

#include <vector>

#include "server/internal/control/commands.h"
#include "server/internal/sessionclient/state.h"

namespace corvanta::ptyorch::detail {

bool fitsLayout(uint16_t cols, uint16_t rows, const control::LayoutSizeResult& layout);
// The PTY's size when it owns the layout (`pty` may be null), else the
// window's with its status lines, capped at 65535 rows.
sessionclient::Size effectiveLayoutSize(const control::LayoutSizeResult& layout, const sessionclient::Size* pty);
// The clients that own the layout, in list order, never the control client.
std::vector<int> layoutOwnerPIDs(const std::vector<control::ClientInfo>& clients,
                                 const control::LayoutSizeResult& layout, int control_pid);

}  // namespace corvanta::ptyorch::detail
