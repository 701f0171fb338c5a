// The hub's registry of attach PTYs per tmux session, their owners and the
// retained ones.
#pragma once

namespace corvanta::ptyorch::detail {

class ptyRegistry {};

}  // namespace corvanta::ptyorch::detail
