// Accepted TCP connections report writable only while less than 128 KiB of
// written data is unsent, so a slow phone link does not pile up output in
// the kernel that a newer screen would replace.
#pragma once

#include <atomic>
#include <string_view>

#include "base/error/error.h"

namespace corvanta::app {

inline constexpr int kTCPNotsentLowat = 131072;

// Sets TCP_NOTSENT_LOWAT on a TCP socket; fails with the system's error.
base::Error setTCPNotsentLowatOn(int fd);
// What the listener calls, replaceable as a whole (tests); a plain function
// pointer, so any thread may read it for the life of the process.
using notsentLowatFunc = base::Error (*)(int fd);
extern std::atomic<notsentLowatFunc> setTCPNotsentLowat;

// The listener's accept hook: applies the option, best effort; a failure is
// logged with the peer's address and the connection is served anyway.
void applyNotsentLowat(int fd, std::string_view remote);

}  // namespace corvanta::app
