// Helpers shared by the stream attach bookkeeping of the terminal channel
// and of the backends that attach streams.
#pragma once

#include "base/time/time.h"

namespace corvanta::wsapi {

// The time from `started` to `now` rounded to the nearest millisecond, as
// stream trace lines print it; zero when `started` is the zero time.
base::Duration StreamElapsed(base::Time started, base::Time now);

}  // namespace corvanta::wsapi
