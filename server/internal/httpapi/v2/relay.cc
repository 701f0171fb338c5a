// The relay routes: bind this host to a cloud account and relay, remove the
// binding, read the relay agent's status, and read the public end-to-end
// identity the relay path presents. Only a local caller, or a paired phone
// over the end-to-end tunnel, may change or read the binding.
#include "base/encoding/encoding.h"
#include "base/net/net.h"
#include "base/text/text.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/httpcommon/httpcommon.h"
#include "server/internal/relayagent/enable_request.h"
#include "server/internal/wirepb/common.pb.h"
#include "server/internal/wirepb/error.pb.h"
#include "server/internal/wirepb/http_relay.pb.h"
#include "server/internal/wirepb/relay_admission.pb.h"

namespace corvanta::httpapi::v2::detail {
namespace {

bool isAllowedE2ETunnelRelayControl(const Request& r) {
  if (!httpcommon::IsE2ETunnelRequest(&r)) return false;
  const std::string_view path = r.Path();
  return (path == "/v3/api/relay" && r.method == "DELETE") ||
         (path == "/v3/api/relay/enable" && r.method == "POST") ||
         (path == "/v3/api/relay/status" && r.method == "GET");
}

bool requireRelayLoopback(ResponseWriter& w, const Request& r, const Deps& d, std::string_view refusal) {
  if (isRelayLoopbackRemote(r.remote_addr) || isAllowedE2ETunnelRelayControl(r)) return true;
  writeError(w, d, 403, refusal);
  return false;
}

bool requireRelayAgent(ResponseWriter& w, const Deps& d) {
  if (d.Relay) return true;
  writeError(w, d, 503, "relay agent not enabled");
  return false;
}

void writeRelayError(ResponseWriter& w, const Deps& d, const base::Error& err) {
  if (base::Is(err, relayagent::ErrInvalidEnableRequest)) {
    writeError(w, d, 400, err.Message());
  } else if (base::Is(err, relayagent::ErrNoKnownBindKey)) {
    writeError(w, d, 409, err.Message(), "relay_bind_key_unknown");
  } else {
    writeError(w, d, 500, err.Message());
  }
}

wire::RelaySite wireRelaySite(std::string_view site) {
  if (site == "global") return wire::RELAY_SITE_GLOBAL;
  if (site == "cn") return wire::RELAY_SITE_CN;
  return wire::RELAY_SITE_UNSPECIFIED;
}

}  // namespace

bool isRelayLoopbackRemote(std::string_view remote_addr) {
  const std::string_view addr = base::text::TrimSpace(remote_addr);
  // An unknown peer is not a local one.
  if (addr.empty()) return false;
  std::string host(addr);
  if (auto split = base::net::SplitHostPort(addr); split.ok()) host = split->first;
  if (host.empty()) return false;
  if (auto ip = base::net::ParseIP(host); ip.ok()) return ip->IsLoopback();
  return base::text::EqualFold(host, "localhost");
}

wire::RelayStatus wireRelayStatus(const relayagent::Status& s) {
  wire::RelayStatus m;
  m.set_configured(s.Configured);
  m.set_daemon_state(s.State);
  if (!s.Endpoint.empty()) m.set_endpoint(WireText(s.Endpoint));
  if (s.RegisteredAt) m.set_registered_at(s.RegisteredAt->UTC().FormatRFC3339Nano());
  if (!s.LastError.empty()) m.set_last_error(WireText(s.LastError));
  if (!s.E2EIdentityFingerprint.empty()) {
    if (auto raw = base::encoding::HexDecode(s.E2EIdentityFingerprint); raw.ok()) {
      m.set_e2e_identity_fingerprint(std::move(*raw));
    }
  }
  if (!s.LastIdentityError.empty()) m.set_last_identity_error(WireText(s.LastIdentityError));
  m.set_site(wireRelaySite(s.Site));
  if (!s.RelayID.empty()) m.set_relay_id(WireText(s.RelayID));
  if (!s.Reason.empty()) m.set_reason(WireText(s.Reason));
  return m;
}

void handleRelayEnable(ResponseWriter& w, Request& r, const Deps& d) {
  if (!requireRelayLoopback(w, r, d, "relay enable is loopback-only") || !requireRelayAgent(w, d)) return;
  wire::RelayEnableRequest body;
  BodyOptions o;
  o.InvalidMessage = "invalid request body";
  o.TooLargeMessage = "body too large";
  o.Log = d.Log;
  if (!decodeProtoBody(w, r, &body, o)) return;
  relayagent::EnableRequest req;
  req.Site = relayagent::RelaySiteName(body.site()).first;
  req.RelayID = body.relay_id();
  req.AccountID = body.account_id();
  req.Challenge = body.challenge();
  req.BindKids.assign(body.bind_kids().begin(), body.bind_kids().end());
  auto bound = d.Relay->Enable(r.ctx, req);
  if (!bound.ok()) {
    writeRelayError(w, d, bound.error());
    return;
  }
  wire::RelayEnableResponse msg;
  *msg.mutable_host_bind() = std::move(*bound);
  WriteProtoResponse(d.Log, w, 200, msg);
}

void handleRelayDelete(ResponseWriter& w, Request& r, const Deps& d) {
  if (!requireRelayLoopback(w, r, d, "relay delete is loopback-only") || !requireRelayAgent(w, d)) return;
  if (base::Error err = d.Relay->Disable(r.ctx)) {
    writeRelayError(w, d, err);
    return;
  }
  w.WriteHeader(204);
}

void handleRelayStatus(ResponseWriter& w, Request& r, const Deps& d) {
  if (!requireRelayLoopback(w, r, d, "relay status is loopback-only") || !requireRelayAgent(w, d)) return;
  auto msg = wireRelayStatus(d.Relay->Status());
  WriteProtoResponse(d.Log, w, 200, msg);
}

void handleRelayE2EIdentity(ResponseWriter& w, Request& r, const Deps& d) {
  if (!requireRelayAgent(w, d)) return;
  auto identity = d.Relay->E2EIdentity(r.ctx);
  if (!identity.ok()) {
    writeError(w, d, 503, "relay identity unavailable");
    return;
  }
  wire::RelayE2EIdentity msg;
  msg.set_protocol_version(wire::E2E_VERSION_V2);
  msg.set_algorithm("X25519");
  msg.set_public_key(identity->PublicKey);
  msg.set_fingerprint(identity->Fingerprint);
  WriteProtoResponse(d.Log, w, 200, msg);
}

}  // namespace corvanta::httpapi::v2::detail
