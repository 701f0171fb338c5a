#include "server/internal/multiplexproto/opaque.h"

#include "base/format/format.h"
#include "base/text/text.h"

namespace corvanta::multiplexproto {

base::Error ValidateOpaqueString(std::string_view value, std::string_view field, size_t max_bytes) {
  if (value.empty()) return base::Errorf("%s must not be empty", field);
  if (!base::text::ValidUTF8(value)) return base::Errorf("%s must be valid UTF-8", field);
  if (value.size() > max_bytes) return base::Errorf("%s exceeds %d bytes", field, max_bytes);
  // The text is valid UTF-8 here, so every byte below 0x80 is a character of
  // its own and the C1 range (U+0080..U+009F) is never matched.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return base::Errorf("%s contains control characters", field);
  }
  return {};
}

}  // namespace corvanta::multiplexproto
