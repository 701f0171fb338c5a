#include "server/internal/pairingproto/capability.h"

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/text/text.h"

namespace corvanta::pairingproto {

std::string IdentityFingerprintHex(const relayagent::e2eidentity::Identity& identity) {
  return base::encoding::HexEncode(identity.Fingerprint);
}

PairingServerCapability ServerCapabilityTemplate() {
  PairingServerCapability c;
  c.E2EProtocol = kE2EProtocol;
  c.PairingProtocol = kPairingProtocol;
  c.PairingCodeTTLSeconds = kPairingCodeTTLSeconds;
  c.DeviceRevalidationSeconds = kDeviceRevalidationSeconds;
  return c;
}

PairingServerCapability FillServerCapability(std::string_view version, std::string_view fingerprint_hex,
                                             std::string_view scheme, std::string_view host) {
  PairingServerCapability c = ServerCapabilityTemplate();
  c.Version = version.empty() ? "dev" : std::string(version);
  c.DirectE2EEndpoint = std::string(scheme) + "://" + std::string(host) + "/e2e";
  c.IdentityFingerprint = fingerprint_hex;
  c.AuthSchemes = {kAuthSchemeDevicePoP};
  c.TerminalWSProtocols = {kTerminalWSProtocol};
  c.PreferredTerminalWSProtocol = kTerminalWSProtocol;
  return c;
}

std::string CapabilityScheme(const netadapter::Request& r) {
  if (r.tls) return "wss";
  const std::string forwarded = r.header.Get("X-Forwarded-Proto");
  const std::string first = base::text::ToLower(base::text::TrimSpace(std::string_view(forwarded).substr(
      0, std::string_view(forwarded).find(','))));
  return first == "https" || first == "wss" ? "wss" : "ws";
}

std::string EncodeServerCapability(const PairingServerCapability& c) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("version").String(c.Version);
  w.Key("e2e_protocol").String(c.E2EProtocol);
  w.Key("direct_e2e_endpoint").String(c.DirectE2EEndpoint);
  w.Key("identity_fingerprint").String(c.IdentityFingerprint);
  w.Key("auth_schemes").Strings(c.AuthSchemes);
  w.Key("pairing_protocol").String(c.PairingProtocol);
  w.Key("pairing_code_ttl_seconds").Int(c.PairingCodeTTLSeconds);
  w.Key("device_revalidation_seconds").Int(c.DeviceRevalidationSeconds);
  if (!c.TerminalWSProtocols.empty()) w.Key("terminal_ws_protocols").Strings(c.TerminalWSProtocols);
  if (!c.PreferredTerminalWSProtocol.empty()) {
    w.Key("preferred_terminal_ws_protocol").String(c.PreferredTerminalWSProtocol);
  }
  w.EndObject();
  // Only text, integer and list members: the writer cannot fail here.
  return w.buffer() + "\n";
}

namespace {

// The host of an absolute request target ("http://host:port/path"), or "".
std::string TargetHost(std::string_view target) {
  const size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return "";
  std::string_view rest = target.substr(scheme_end + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

}  // namespace

std::shared_ptr<netadapter::Handler> NewCapabilityHandler(std::string version, IdentityLoader loader) {
  return std::make_shared<netadapter::HandlerFunc>(
      [version = std::move(version), loader = std::move(loader)](netadapter::ResponseWriter& w,
                                                                 netadapter::Request& r) {
        base::Result<relayagent::e2eidentity::Identity> identity =
            loader ? loader() : base::Result<relayagent::e2eidentity::Identity>(base::New("no identity loader"));
        if (!identity.ok()) {
          netadapter::WriteError(w, kCapabilityUnavailable, 503);
          return;
        }
        const std::string host = r.host.empty() ? TargetHost(r.target) : r.host;
        const PairingServerCapability c =
            FillServerCapability(version, IdentityFingerprintHex(*identity), CapabilityScheme(r), host);
        w.header().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        (void)w.Write(EncodeServerCapability(c));
      });
}

}  // namespace corvanta::pairingproto
