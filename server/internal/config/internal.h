// Helpers shared by the files of this package; not for other packages.
#pragma once

#include <functional>
#include <string_view>

#include "base/error/error.h"

namespace corvanta::config::internal {

// The case check of a key read from the file: lower case passes; an upper-
// case key is refused with the lower-case key to use instead.
base::Error CheckReadKeyCase(std::string_view key);

// The boolean spellings of the settings: 1 t T TRUE true True, 0 f F FALSE
// false False. False when `s` is none of them.
bool ParseBool(std::string_view s, bool* out);

}  // namespace corvanta::config::internal

namespace corvanta::config::detail {

// Runs while a writer holds the settings lock (tests look at the lock there).
extern std::function<void()> while_locked_hook;

}  // namespace corvanta::config::detail
