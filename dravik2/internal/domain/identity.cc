#include "dravik2/internal/domain/identity.h"

#include "base/format/format.h"
#include "base/text/text.h"
#include "dravik2/api/v1/agentkinds.h"
#include "dravik2/api/v1/limits.h"

namespace dravik2::domain {

bool IsValidAgentKind(std::string_view kind) {
  for (const api::v1::AgentKindTraits& k : api::v1::kAgentKinds) {
    if (k.Kind == kind) return true;
  }
  return false;
}

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

base::Result<OriginServerID> ParseOriginServerID(std::string_view text) {
  if (text.empty()) return base::Errorf("%w: empty", ErrInvalidOriginServerID);
  if (text.size() > api::v1::kMaxOriginServerIdBytes) {
    return base::Errorf("%w: exceeds %d bytes", ErrInvalidOriginServerID, api::v1::kMaxOriginServerIdBytes);
  }
  for (char c : text) {
    if (!IsUnreserved(static_cast<unsigned char>(c))) {
      return base::Errorf("%w: must use RFC 3986 unreserved ASCII", ErrInvalidOriginServerID);
    }
  }
  return OriginServerID(text);
}

bool ContainsControlCharacter(std::string_view text) {
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080-U+009F are the two-byte sequences C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < n) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

base::Result<AgentSessionID> ParseAgentSessionID(std::string_view text) {
  if (text.empty()) return base::Errorf("%w: empty", ErrInvalidAgentSessionID);
  if (text.size() > api::v1::kMaxAgentSessionIdBytes) {
    return base::Errorf("%w: exceeds %d bytes", ErrInvalidAgentSessionID, api::v1::kMaxAgentSessionIdBytes);
  }
  if (!base::text::ValidUTF8(text)) return base::Errorf("%w: malformed UTF-8", ErrInvalidAgentSessionID);
  if (ContainsControlCharacter(text)) return base::Errorf("%w: contains control character", ErrInvalidAgentSessionID);
  return AgentSessionID(text);
}

}  // namespace dravik2::domain
