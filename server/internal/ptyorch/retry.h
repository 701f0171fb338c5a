// Re-running a tmux step while tmux reports that its server is exiting,
// which happens when the last session closes just as a command arrives.
#pragma once

#include <functional>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"

namespace corvanta::ptyorch {

// Runs `step` up to six times, waiting 10, 20, 40, 80 and 160 ms between
// runs; any other failure, success or the end of `ctx` returns at once
// with the step's last error.
base::Error retryWhileTmuxServerExits(const base::Context& ctx, std::string_view label,
                                      const std::function<base::Error()>& step,
                                      const base::Clock& clock = base::RealClock());

}  // namespace corvanta::ptyorch
