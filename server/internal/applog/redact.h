// Text helpers of the typed entries, shared with their tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvanta::applog::detail {

// At most `n` bytes of `s` without splitting a character, "..." appended when
// cut.
std::string truncateString(std::string_view s, size_t n);
// Values of secret-looking JSON string members replaced by "***".
std::string redactPayload(std::string_view payload);
// The launch-binding environment value replaced by '[redacted]'.
std::string redactLaunchBinding(std::string_view text);

}  // namespace corvanta::applog::detail
