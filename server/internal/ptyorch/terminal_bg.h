// The terminal background style applied to tmux sessions.
#pragma once

namespace corvanta::ptyorch::detail {

class terminalBackground {};

}  // namespace corvanta::ptyorch::detail
