// What a phone sends to bind this host to a cloud account and relay, the
// checks it must pass, and the errors of binding that callers tell apart.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"

namespace corvanta::relayagent {

// Wrapped by every refusal of an enable request's checks.
inline const base::Error& ErrInvalidEnableRequest = base::Sentinel("invalid relay enable request");
// None of the offered host-binding key ids is known for the site.
inline const base::Error& ErrNoKnownBindKey = base::Sentinel("relayagent: no known accountapi host-bind key offered");

struct EnableRequest {
  std::string Site;  // "global" or "cn"
  std::string RelayID;
  std::string AccountID;
  std::string Challenge;  // bytes
  std::vector<std::string> BindKids;

  // The first failed check, wrapping ErrInvalidEnableRequest: ids of 1 to
  // 64 bytes of UTF-8, a challenge of 1 to 64 bytes, at least one key id, a
  // known site, and key ids of 1 to 64 bytes of UTF-8.
  base::Error Validate() const;
};

// ("global", true) and ("cn", true) for the wire's relay sites; ("", false)
// for any other value.
std::pair<std::string, bool> RelaySiteName(int wire_site);

}  // namespace corvanta::relayagent
