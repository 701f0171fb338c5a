// The check applied to every opaque identifier text of the terminal protocol
// and the HTTP API. Kept apart from the frame codec so that callers need not
// see the generated message headers.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error/error.h"

namespace corvanta::multiplexproto {

// Byte limits used by callers: identifiers, and creation stamps.
inline constexpr size_t kMaxIdentifierBytes = 1024;
inline constexpr size_t kMaxCreatedStampBytes = 4096;

// Fails unless `value` is non-empty, valid UTF-8, at most `max_bytes` bytes and
// free of characters below U+0020 and of U+007F; `field` names the value in the
// message. Checks run in that order.
base::Error ValidateOpaqueString(std::string_view value, std::string_view field, size_t max_bytes);

}  // namespace corvanta::multiplexproto
