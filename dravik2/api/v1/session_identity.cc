#include "dravik2/api/v1/session_identity.h"

#include "dravik2/api/v1/limits.h"
#include "dravik2/api/v1/schema.h"
#include "dravik2/internal/identity/identity.h"

namespace dravik2::api::v1 {

std::pair<SessionIdentity, base::Error> NewSessionIdentity(std::string_view kind, std::string_view origin,
                                                           std::string_view session_id, std::string_view global) {
  if (base::Error e = identity::ValidateSessionIdentity(kind, origin, session_id, global)) return {{}, e};
  base::Result<std::string> ref = identity::EncodeSessionRef(global);
  if (!ref) return {{}, ref.error()};
  return {SessionIdentity{std::string(kind), std::string(origin), std::string(session_id), std::string(global),
                          std::move(*ref)},
          {}};
}

base::Error SessionIdentity::Validate() const {
  base::Result<domain::SessionIdentity> parsed = identity::ParseGlobalSessionID(GlobalSessionID);
  if (!parsed) return parsed.error();
  if (parsed->AgentKind != AgentKind || parsed->OriginServerID != OriginServerID ||
      parsed->AgentSessionID != AgentSessionID) {
    return base::New("session identity fields do not match global_session_id");
  }
  base::Result<domain::SessionIdentity> named = identity::DecodeSessionRef(SessionRef);
  if (!named) return named.error();
  if (named->GlobalSessionID != parsed->GlobalSessionID) {
    return base::New("session_ref does not match global_session_id");
  }
  return {};
}

base::Error SessionChangeSnapshot::UnmarshalJSON(std::string_view data) {
  if (data.size() > static_cast<size_t>(kMaxSessionChangeSnapshotJsonBytes)) {
    return base::New("session change snapshot exceeds JSON byte limit");
  }
  if (base::Error e = detail::DecodeRecord(data, *this)) return e;
  return Validate();
}

base::Result<std::string> SessionChangeSnapshot::MarshalJSON() const { return detail::Marshal(*this); }

base::Error SessionChangeSnapshot::Validate() const {
  if (SchemaVersion != kSessionChangeSnapshotSchema) {
    return base::New("invalid session change snapshot schema version");
  }
  if (base::Result<domain::SessionIdentity> id = identity::DecodeSessionRef(SessionRef); !id) {
    return base::New("invalid session change snapshot session reference");
  }
  return {};
}

}  // namespace dravik2::api::v1
