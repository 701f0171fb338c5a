// The session routes: list, capabilities, backends, create, and the
// session-scoped delete, rename, working directory and palette execute.
#include "base/text/text.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/httpapi/wire_sessions.h"
#include "server/internal/sessionwire/sessionwire.h"
#include "server/internal/wirepb/http_sessions.pb.h"

namespace corvanta::httpapi::v2::detail {
namespace {

transport::SessionBackendsDTO sessionBackendsResponse(Request& r, const Deps& d) {
  if (d.SessionBackends) return d.SessionBackends(r.ctx);
  transport::SessionBackendsDTO out;
  out.DefaultCreateBackend = d.Backend.empty() ? "tmux" : d.Backend;
  transport::SessionBackendDescriptorDTO desc;
  desc.Name = out.DefaultCreateBackend;
  desc.Health.Healthy = true;
  if (d.SessionCapabilities) desc.Capabilities = *d.SessionCapabilities;
  out.Backends.push_back(std::move(desc));
  return out;
}


ptyorch::PaletteArgument paletteArgumentFromWire(const wire::ParamValue& v) {
  ptyorch::PaletteArgument a;
  switch (v.kind_case()) {
    case wire::ParamValue::kStringValue:
      a.Kind = ptyorch::PaletteArgumentKind::String;
      a.String = v.string_value();
      break;
    case wire::ParamValue::kIntValue:
      a.Kind = ptyorch::PaletteArgumentKind::Int;
      a.Int = v.int_value();
      break;
    case wire::ParamValue::kDoubleValue:
      a.Kind = ptyorch::PaletteArgumentKind::Float;
      a.Float = v.double_value();
      break;
    case wire::ParamValue::kBoolValue:
      a.Kind = ptyorch::PaletteArgumentKind::Bool;
      a.Bool = v.bool_value();
      break;
    case wire::ParamValue::kListValue:
    case wire::ParamValue::kObjectValue:
      a.Kind = ptyorch::PaletteArgumentKind::ListOrObject;
      break;
    default:
      break;
  }
  return a;
}

PaletteArguments paletteArgumentsFromWire(const google::protobuf::Map<std::string, wire::ParamValue>& args) {
  PaletteArguments out;
  for (const auto& [name, value] : args) out[name] = paletteArgumentFromWire(value);
  return out;
}

BodyOptions logOnly(const Deps& d) {
  BodyOptions o;
  o.Log = d.Log;
  return o;
}

// The routed session of a session-scoped request, after requireSession
// when `require` is set.
std::optional<RoutedSession> scoped(ResponseWriter& w, Request& r, const Deps& d) {
  auto sid = sidFromRequest(r);
  if (!sid) {
    writeError(w, d, 404, "not found");
    return std::nullopt;
  }
  return routeSID(w, r, *sid, d);
}

}  // namespace

void handleSessionsList(ResponseWriter& w, Request& r, const Deps& d) {
  auto sessions = d.Sessions->SessionList(r.ctx);
  if (!sessions.ok()) {
    d.Log->Errorf("HTTP", "list sessions error: %v", sessions.error());
    writeServiceError(w, d, sessions.error());
    return;
  }
  WriteEncodedResponse(d.Log, w, 200, EncodeSessionSummaryList(**sessions, DefaultCWDField::kOmit));
}

void handleSessionCapabilities(ResponseWriter& w, Request&, const Deps& d) {
  if (!d.SessionCapabilities) {
    writeError(w, d, 503, "session capabilities unavailable");
    return;
  }
  auto caps = sessionwire::Capabilities(d.SessionCapabilities);
  WriteProtoResponse(d.Log, w, 200, *caps);
}

void handleSessionBackends(ResponseWriter& w, Request& r, const Deps& d) {
  auto msg = WireSessionBackends(sessionBackendsResponse(r, d));
  WriteProtoResponse(d.Log, w, 200, msg);
}

void handleSessionCreate(ResponseWriter& w, Request& r, const Deps& d) {
  wire::SessionCreateRequest req;
  if (!decodeProtoBody(w, r, &req, logOnly(d))) return;
  auto router = CreateRouterFor(d);
  std::string backend = req.backend();
  if (!base::text::TrimSpace(backend).empty()) {
    // Checked before any backend is launched for it.
    if (auto svc = router->Resolve(backend); !svc.ok()) {
      writeServiceError(w, d, svc.error());
      return;
    }
  }
  if (d.EnsureCreateBackend) {
    auto live = d.EnsureCreateBackend(r.ctx, backend);
    if (!live.ok()) {
      writeServiceError(w, d, live.error());
      return;
    }
    backend = *live;
  }
  auto svc = router->Resolve(backend);
  if (!svc.ok()) {
    writeServiceError(w, d, svc.error());
    return;
  }
  std::string sid, name = req.name();
  base::Error err;
  if (!req.name().empty()) {
    auto created = (*svc)->CmdCreateSession(r.ctx, req.name(), req.cwd());
    if (created.ok()) sid = *created;
    else err = created.error();
  } else {
    auto created = (*svc)->CmdCreateSessionAuto(r.ctx, req.cwd());
    if (created.ok()) std::tie(sid, name) = *created;
    else err = created.error();
  }
  if (err) {
    d.Log->Errorf("HTTP", "create session error: %v", err);
    writeServiceError(w, d, err);
    return;
  }
  if (sid.empty()) {
    d.Log->Errorf("HTTP", "create session returned invalid session id %q", sid);
    writeError(w, d, 500, "invalid session id");
    return;
  }
  wire::SessionCreateResponse resp;
  resp.set_sid(sid);
  resp.set_name(name);
  WriteProtoResponse(d.Log, w, 201, resp);
}

void handleSessionDelete(ResponseWriter& w, Request& r, const Deps& d) {
  auto s = scoped(w, r, d);
  if (!s || !requireSession(w, r, *s, d)) return;
  if (base::Error err = s->Ports.Sessions->CmdKillSession(r.ctx, s->NativeID())) {
    d.Log->Errorf("HTTP", "kill session error: %v", err);
    writeServiceError(w, d, err);
    return;
  }
  noContent(w);
}

void handleSessionRename(ResponseWriter& w, Request& r, const Deps& d) {
  auto s = scoped(w, r, d);
  if (!s) return;
  wire::SessionRenameRequest req;
  if (!decodeProtoBody(w, r, &req, logOnly(d))) return;
  if (!requireSession(w, r, *s, d)) return;
  if (base::Error err = s->Ports.Sessions->CmdRenameSession(r.ctx, s->NativeID(), req.name())) {
    d.Log->Errorf("HTTP", "rename session error: %v", err);
    writeServiceError(w, d, err);
    return;
  }
  noContent(w);
}

void handleSessionSetCWD(ResponseWriter& w, Request& r, const Deps& d) {
  auto s = scoped(w, r, d);
  if (!s) return;
  wire::SessionSetCwdRequest req;
  if (!decodeProtoBody(w, r, &req, logOnly(d))) return;
  if (!requireSession(w, r, *s, d)) return;
  auto port = sessionCWDControls(w, *s, d);
  if (!port) return;
  if (base::Error err = port->CmdSetSessionCWD(r.ctx, s->NativeID(), req.cwd())) {
    d.Log->Errorf("HTTP", "set session cwd error: %v", err);
    writeServiceError(w, d, err);
    return;
  }
  noContent(w);
}

void handleSessionExecute(ResponseWriter& w, Request& r, const Deps& d) {
  auto s = scoped(w, r, d);
  if (!s || !requireSession(w, r, *s, d)) return;
  wire::SessionExecuteCommandRequest req;
  BodyOptions opts = logOnly(d);
  opts.InvalidMessage = "invalid request body";
  opts.TooLargeMessage = "body too large";
  if (!decodeProtoBody(w, r, &req, opts)) return;
  auto port = tmuxSessionControls(w, *s, d);
  if (!port) return;
  base::Error err = port->CmdExecuteSessionCommand(r.ctx, s->NativeID(), req.command(), req.pane_id(),
                                                   req.pane_index(), paletteArgumentsFromWire(req.arguments()));
  if (err) {
    d.Log->Errorf("HTTP", "execute command error: %v", err);
    writeServiceError(w, d, err);
    return;
  }
  noContent(w);
}

}  // namespace corvanta::httpapi::v2::detail
