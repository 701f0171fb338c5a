#include "dravik2/internal/identity/identity.h"

#include "base/base64/base64.h"
#include "base/format/format.h"
#include "base/rand/rand.h"
#include "base/text/text.h"

namespace dravik2::identity {

namespace {

constexpr base::base64::Encoding kRefEncoding = base::base64::RawURLEncoding.Strict();

// The kind, then the origin, then the session id; a part's error gives its
// text only.
base::Error CheckParts(std::string_view kind, std::string_view origin, std::string_view session_id) {
  if (!domain::IsValidAgentKind(kind)) {
    return base::Errorf("%w: %v", ErrInvalidGlobalSessionID, domain::ErrInvalidAgentKind);
  }
  if (base::Result<domain::OriginServerID> o = domain::ParseOriginServerID(origin); !o) {
    return base::Errorf("%w: %v", ErrInvalidGlobalSessionID, o.error());
  }
  if (base::Result<domain::AgentSessionID> s = domain::ParseAgentSessionID(session_id); !s) {
    return base::Errorf("%w: %v", ErrInvalidGlobalSessionID, s.error());
  }
  return {};
}

}  // namespace

base::Result<domain::SessionIdentity> ComposeGlobalSessionID(std::string_view kind, std::string_view origin,
                                                             std::string_view session_id) {
  if (base::Error e = CheckParts(kind, origin, session_id)) return e;
  domain::SessionIdentity id{std::string(kind), std::string(origin), std::string(session_id), {}};
  id.GlobalSessionID.reserve(kind.size() + origin.size() + session_id.size() + 2);
  id.GlobalSessionID.append(kind).append(":").append(origin).append(":").append(session_id);
  return id;
}

base::Result<domain::SessionIdentity> ParseGlobalSessionID(std::string_view text) {
  if (text.empty() || text.size() > kMaxGlobalSessionIDBytes || !base::text::ValidUTF8(text)) {
    return ErrInvalidGlobalSessionID;
  }
  size_t first = text.find(':');
  if (first == std::string_view::npos || first == 0) return ErrInvalidGlobalSessionID;
  size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos || second == first + 1 || second == text.size() - 1) {
    return ErrInvalidGlobalSessionID;
  }
  std::string_view kind = text.substr(0, first);
  std::string_view origin = text.substr(first + 1, second - first - 1);
  std::string_view session_id = text.substr(second + 1);
  if (base::Error e = CheckParts(kind, origin, session_id)) return e;
  return domain::SessionIdentity{std::string(kind), std::string(origin), std::string(session_id),
                                 std::string(text)};
}

base::Error ValidateSessionIdentity(std::string_view kind, std::string_view origin, std::string_view session_id,
                                    std::string_view global) {
  base::Result<domain::SessionIdentity> id = ComposeGlobalSessionID(kind, origin, session_id);
  if (!id) return id.error();
  if (id->GlobalSessionID != global) {
    return base::Errorf("%w: component fields do not match global id", ErrInvalidGlobalSessionID);
  }
  return {};
}

base::Result<std::string> EncodeSessionRef(std::string_view global) {
  if (base::Result<domain::SessionIdentity> id = ParseGlobalSessionID(global); !id) {
    return base::Errorf("%w: %v", ErrInvalidSessionRef, id.error());
  }
  return kRefEncoding.Encode(global);
}

base::Result<domain::SessionIdentity> DecodeSessionRef(std::string_view ref) {
  if (ref.empty() || ref.size() > kMaxSessionRefChars) return ErrInvalidSessionRef;
  base::Result<std::string> raw = kRefEncoding.Decode(ref);
  if (!raw || !base::text::ValidUTF8(*raw)) return ErrInvalidSessionRef;
  // The decoder skips line breaks; only the canonical text names an id.
  if (kRefEncoding.Encode(*raw) != ref) return ErrInvalidSessionRef;
  base::Result<domain::SessionIdentity> id = ParseGlobalSessionID(*raw);
  if (!id) return base::Errorf("%w: %v", ErrInvalidSessionRef, id.error());
  return id;
}

EntropySource SystemEntropy() { return base::rand::SystemSource(); }

base::Result<domain::OriginServerID> GenerateOriginServerIDFrom(const EntropySource& source) {
  if (!source) return base::New("generate origin server id: nil entropy source");
  unsigned char buf[16];
  if (base::Error e = base::rand::ReadFull(source, buf)) return base::Errorf("generate origin server id: %w", e);
  std::string text = kRefEncoding.Encode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
  return domain::ParseOriginServerID(text);
}

}  // namespace dravik2::identity
