// Stopping the program on a broken invariant.
#pragma once

#include <string_view>

namespace base {

// Stops the program at once: writes `message` and a newline to standard
// error, then aborts. For broken invariants found at start, never for input.
[[noreturn]] void Panic(std::string_view message);

}  // namespace base
