// The agent pane routes: which agent session runs in a terminal pane
// (/v3/api/dravik2/panes/target) and which pane runs an agent session
// (/v3/api/dravik2/sessions/{sessionRef}/terminal-target).
#include <set>

#include "server/internal/agentpane/agentpane.h"
#include "server/internal/auth/auth.h"
#include "server/internal/httpapi/agent_ports.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/multiplexproto/opaque.h"
#include "server/internal/wirepb/http_dravik.pb.h"

namespace corvanta::httpapi::v2::detail {

void writeAgentPaneError(ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, agentpane::ErrInvalidRequest)) {
    WriteErrorResponse(nullptr, w, 400, "invalid request", "invalid_request");
  } else if (base::Is(err, agentpane::ErrNotFound)) {
    WriteErrorResponse(nullptr, w, 404, "not found", "not_found");
  } else if (base::Is(err, agentpane::ErrAmbiguous)) {
    WriteErrorResponse(nullptr, w, 409, "ambiguous pane route", "ambiguous_pane_route");
  } else {
    WriteErrorResponse(nullptr, w, 503, "unavailable", "unavailable");
  }
}

bool agentPaneBackend(std::string_view backend) {
  return backend == "tmux" || backend == "hc" || backend == "herdr" || backend == "luvus";
}

namespace {

constexpr size_t kMaxSessionRefBytes = 4096;

wire::AgentPaneTarget wireAgentPaneTarget(const agentpane::PaneTarget& t) {
  wire::AgentPaneTarget out;
  out.set_schema_version(t.SchemaVersion);
  out.set_session_ref(t.SessionRef);
  out.set_agent_kind(t.AgentKind);
  out.set_route_generation(t.RouteGeneration);
  return out;
}

wire::AgentPaneTerminalTarget wireAgentPaneTerminalTarget(const agentpane::TerminalTarget& t) {
  wire::AgentPaneTerminalTarget out;
  out.set_schema_version(t.SchemaVersion);
  out.set_session_ref(t.SessionRef);
  out.set_sid(t.SID);
  out.set_backend(t.Backend);
  out.set_backend_instance_id(t.BackendInstanceID);
  out.set_pane_id(t.PaneID);
  out.set_route_generation(t.RouteGeneration);
  return out;
}

// The query holds exactly the four scope keys, each once.
bool paneTargetQueryShape(const Request& r) {
  std::map<std::string, int> counts;
  netadapter::EachQueryPair(r.RawQuery(), [&](const std::string& k, const std::string&) {
    ++counts[k];
    return true;
  });
  if (counts.size() != 4) return false;
  for (const char* key : {"sid", "pane_id", "backend", "backend_instance_id"}) {
    auto it = counts.find(key);
    if (it == counts.end() || it->second != 1) return false;
  }
  return true;
}

struct paneAddress {
  std::string instance_id, session_id, pane_id;
};

// The backend's own address of the requested pane, or the refusal written.
std::optional<paneAddress> agentPaneAddress(ResponseWriter& w, Request& r, const RoutedSession& routed,
                                            const std::string& backend, const Deps& d) {
  if (backend == "tmux") {
    auto pane = paneIDFromRequest("tmux", r);
    if (!pane) {
      writeAgentPaneError(w, agentpane::ErrInvalidRequest);
      return std::nullopt;
    }
    return paneAddress{"", routed.NativeID(), *pane};
  }
  const std::string pane = queryValue(r, "pane_id");
  if (multiplexproto::ValidateOpaqueString(pane, "pane_id", 1024)) {
    writeAgentPaneError(w, agentpane::ErrInvalidRequest);
    return std::nullopt;
  }
  if (!d.ResolveAgentPaneSession) {
    writeAgentPaneError(w, agentpane::ErrUnavailable);
    return std::nullopt;
  }
  auto target = d.ResolveAgentPaneSession(routed.Target, pane);
  if (!target.ok()) {
    writeAgentPaneError(w, target.error());
    return std::nullopt;
  }
  const bool wants_session = backend != "hc";
  if (target->Backend != backend || target->InstanceID.empty() || target->PaneID.empty() ||
      target->SessionID.empty() == wants_session) {
    writeAgentPaneError(w, agentpane::ErrNotFound);
    return std::nullopt;
  }
  return paneAddress{target->InstanceID, target->SessionID, target->PaneID};
}

}  // namespace

void handleDravik2PaneTarget(ResponseWriter& w, Request& r, const Deps& d) {
  if (!auth::PrincipalFromRequest(&r)) {
    WriteErrorResponse(d.Log, w, 401, "Unauthorized", "unauthenticated");
    return;
  }
  const std::string sid = queryValue(r, "sid");
  if (!paneTargetQueryShape(r) || multiplexproto::ValidateOpaqueString(sid, "sid", 1024)) {
    return writeAgentPaneError(w, agentpane::ErrInvalidRequest);
  }
  auto routed = routeSID(w, r, sid, d);
  if (!routed) return;
  auto backend = sessionbackend::Normalize(routed->Backend());
  if (!backend.ok() || !agentPaneBackend(*backend)) return writeUnsupported(w, routed->Backend(), d);
  auto address = agentPaneAddress(w, r, *routed, *backend, d);
  if (!address) return;
  if (!d.AgentPaneRouter) return writeAgentPaneError(w, agentpane::ErrUnavailable);
  auto target = d.AgentPaneRouter->Resolve(r.ctx, *backend, address->instance_id, address->session_id,
                                           address->pane_id);
  if (!target.ok()) return writeAgentPaneError(w, target.error());
  w.header().Set("Cache-Control", "no-store");
  auto msg = wireAgentPaneTarget(*target);
  WriteProtoResponse(d.Log, w, 200, msg);
}

void handleDravik2TerminalTarget(ResponseWriter& w, Request& r, const Deps& d) {
  if (!r.RawQuery().empty()) return writeAgentPaneError(w, agentpane::ErrInvalidRequest);
  auto principal = auth::PrincipalFromRequest(&r);
  if (!principal || !principal->Valid()) {
    WriteErrorResponse(d.Log, w, 401, "Unauthorized", "unauthenticated");
    return;
  }
  const std::string ref = r.PathValue("sessionRef");
  if (ref.empty() || ref.size() > kMaxSessionRefBytes) return writeAgentPaneError(w, agentpane::ErrInvalidRequest);
  if (!d.AgentPaneRouter) return writeAgentPaneError(w, agentpane::ErrUnavailable);
  auto space = d.AgentPaneRouter->LookupLiveSpace(r.ctx, ref);
  if (!space.ok()) return writeAgentPaneError(w, space.error());
  if (space->Backend.empty() || space->SessionID.empty() || space->PaneID.empty()) {
    return writeAgentPaneError(w, agentpane::ErrNotFound);
  }
  auto backend = sessionbackend::Normalize(space->Backend);
  if (!backend.ok() || !agentPaneBackend(*backend)) return writeAgentPaneError(w, agentpane::ErrNotFound);
  w.header().Set("Cache-Control", "no-store");
  auto msg = wireAgentPaneTerminalTarget(agentpane::TerminalTargetFromLiveSpace(ref, *space));
  WriteProtoResponse(d.Log, w, 200, msg);
}

}  // namespace corvanta::httpapi::v2::detail
