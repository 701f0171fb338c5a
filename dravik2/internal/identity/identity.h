// Global session ids and session refs: the agent kind, origin server id and
// agent session id joined with ":" (kind:origin:session), and the unpadded
// URL-safe base64 text of that id that records, the HTTP API and change
// notices carry. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/rand/rand.h"
#include "dravik2/internal/domain/identity.h"

namespace dravik2::identity {

inline const base::Error& ErrInvalidGlobalSessionID = base::Sentinel("invalid global session id");
inline const base::Error& ErrInvalidSessionRef = base::Sentinel("invalid session ref");

// The longest kind ("opencode"), two colons, and the longest origin and
// agent session id.
inline constexpr size_t kMaxGlobalSessionIDBytes = 4234;
// The unpadded base64 length of the longest global session id.
inline constexpr size_t kMaxSessionRefChars = 5646;

// Checks the kind, then the origin, then the session id; the first failure is
// "invalid global session id: <the part's error>".
base::Result<domain::SessionIdentity> ComposeGlobalSessionID(std::string_view kind, std::string_view origin,
                                                             std::string_view session_id);

// Splits at the first two colons (neither a kind nor an origin holds one), so
// an agent session id with colons comes back unchanged.
base::Result<domain::SessionIdentity> ParseGlobalSessionID(std::string_view text);

// The three parts must compose to exactly `global`.
base::Error ValidateSessionIdentity(std::string_view kind, std::string_view origin, std::string_view session_id,
                                    std::string_view global);

// The session ref of a valid global session id.
base::Result<std::string> EncodeSessionRef(std::string_view global);

// The identity that a canonical ref names; any other text is refused.
base::Result<domain::SessionIdentity> DecodeSessionRef(std::string_view ref);

// Reads up to out.size() bytes into `out` and returns how many; 0 means the
// source has ended.
using EntropySource = base::rand::Source;

// The kernel's random source.
EntropySource SystemEntropy();

// A new origin server id: 16 bytes of `source` as 22 characters of unpadded
// URL-safe base64. An empty source, a failed or a short read fail.
base::Result<domain::OriginServerID> GenerateOriginServerIDFrom(const EntropySource& source);

}  // namespace dravik2::identity
