// Terminal bells and desktop notifications raised by tmux panes.
#pragma once

namespace corvanta::ptyorch::detail {

class terminalBells {};

}  // namespace corvanta::ptyorch::detail
