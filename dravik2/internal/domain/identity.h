// The parts that name an agent session: the agent kind, the origin server id
// (the bridge installation that observes the session) and the agent's own
// session id. All are texts compared byte for byte; the parsers return their
// input unchanged or an error of the part's class, and never trim or repair.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace dravik2::domain {

using AgentKind = std::string;
using OriginServerID = std::string;
using AgentSessionID = std::string;
using GlobalSessionID = std::string;

// Error classes; a failure's text starts with its class's text.
inline const base::Error& ErrInvalidAgentKind = base::Sentinel("invalid agent kind");
inline const base::Error& ErrInvalidOriginServerID = base::Sentinel("invalid origin server id");
inline const base::Error& ErrInvalidAgentSessionID = base::Sentinel("invalid agent session id");

// One of the eight agent kinds, spelled exactly.
bool IsValidAgentKind(std::string_view kind);

// 1 to 128 bytes of RFC 3986 unreserved ASCII.
base::Result<OriginServerID> ParseOriginServerID(std::string_view text);

// 1 to 4,096 bytes of valid UTF-8 without control characters.
base::Result<AgentSessionID> ParseAgentSessionID(std::string_view text);

// Whether valid UTF-8 `text` holds a code point of U+0000-U+001F or
// U+007F-U+009F (nothing beyond U+00FF counts).
bool ContainsControlCharacter(std::string_view text);

// The parsed form of one identity.
struct SessionIdentity {
  domain::AgentKind AgentKind;
  domain::OriginServerID OriginServerID;
  domain::AgentSessionID AgentSessionID;
  domain::GlobalSessionID GlobalSessionID;

  bool operator==(const SessionIdentity&) const = default;
};

}  // namespace dravik2::domain
