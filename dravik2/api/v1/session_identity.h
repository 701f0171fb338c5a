// The five-field identity block that every session record carries (kind,
// origin, agent session id, the global id they compose, and its session ref),
// and the snapshot of a session's change tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "dravik2/api/v1/codec.h"

namespace dravik2::api::v1 {

// No schema version and no decoder of its own: it travels inside other
// records, whose objects carry its keys at their top level.
struct SessionIdentity {
  std::string AgentKind;
  std::string OriginServerID;
  std::string AgentSessionID;
  std::string GlobalSessionID;
  std::string SessionRef;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Text("agent_kind", r.AgentKind);
    v.Text("origin_server_id", r.OriginServerID);
    v.Text("agent_session_id", r.AgentSessionID);
    v.Text("global_session_id", r.GlobalSessionID);
    v.Text("session_ref", r.SessionRef);
  }

  base::Error Validate() const;
};

// The identity of the three parts, which must compose to exactly `global`;
// on failure the empty record and the error.
std::pair<SessionIdentity, base::Error> NewSessionIdentity(std::string_view kind, std::string_view origin,
                                                           std::string_view session_id, std::string_view global);

// A session's current change tokens.
struct SessionChangeSnapshot {
  std::string SchemaVersion;
  std::string SessionRef;
  uint64_t ChangeToken = 0;
  uint64_t AgentStatusChangeToken = 0;  // left out when 0
  uint64_t MetaChangeToken = 0;         // left out when 0

  static constexpr detail::DecodeSpec kDecode{"decode session change snapshot", detail::Form::kRead};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kOmitEmpty;
    using detail::kRequired;
    v.Text("schema_version", r.SchemaVersion, kRequired);
    v.Text("session_ref", r.SessionRef, kRequired);
    v.Uint64("change_token", r.ChangeToken, kRequired);
    v.Uint64("agent_status_change_token", r.AgentStatusChangeToken, kOmitEmpty);
    v.Uint64("meta_change_token", r.MetaChangeToken, kOmitEmpty);
  }

  // Decodes strictly (at most 16,384 bytes) and then validates what it read.
  base::Error UnmarshalJSON(std::string_view data);
  base::Result<std::string> MarshalJSON() const;
  base::Error Validate() const;
};

}  // namespace dravik2::api::v1
