#include "server/internal/ptyorch/retry.h"

#include <array>

#include "server/internal/applog/applog.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch {

namespace {
constexpr std::array<base::Duration, 5> kTmuxServerExitRetryDelays = {
    10 * base::Millisecond, 20 * base::Millisecond, 40 * base::Millisecond, 80 * base::Millisecond,
    160 * base::Millisecond};
}  // namespace

base::Error retryWhileTmuxServerExits(const base::Context& ctx, std::string_view label,
                                      const std::function<base::Error()>& step, const base::Clock& clock) {
  for (size_t attempt = 0;; ++attempt) {
    base::Error err = step();
    if (err.ok() || !base::Is(err, tmuxcli::ErrTmuxServerExited)) return err;
    if (attempt >= kTmuxServerExitRetryDelays.size()) return err;
    applog::Default().Warn("CONTROL", "%s hit exiting tmux server, retry %d/%d: %v", label, attempt + 1,
                           kTmuxServerExitRetryDelays.size(), err);
    if (ctx.Done().WaitFor(kTmuxServerExitRetryDelays[attempt], clock)) return err;
  }
}

}  // namespace corvanta::ptyorch
