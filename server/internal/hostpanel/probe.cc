#include <string>
#include <utility>

#include "base/json/json.h"
#include "base/net/net.h"
#include "base/text/text.h"
#include "server/internal/config/config.h"
#include "server/internal/config/runtime.h"
#include "server/internal/hostpanel/hostpanel.h"
#include "server/internal/netadapter/client.h"
#include "server/internal/pairingproto/capability.h"
#include "server/internal/qrconnect/qrconnect.h"
#include "server/internal/uilang/uilang.h"

namespace corvanta::hostpanel {

const base::Error& ErrIncompatibleServer = base::Sentinel(uilang::Sentinel("incompatible server").shared_node());
const base::Error& ErrIdentityMismatch =
    base::Sentinel(uilang::Sentinel("running server identity does not match local identity").shared_node());

namespace {

const base::Error& ErrRedirectRefused =
    base::Sentinel(uilang::Sentinel("pairing capability redirect refused").shared_node());

constexpr size_t kMaxCapabilityBytes = 65536;

base::Result<pairingproto::PairingServerCapability> decodeCapability(std::string_view body) {
  base::Result<base::json::Value> doc = base::json::Parse(body);
  if (!doc.ok()) return doc.error();
  if (!doc->IsObject()) return base::New("json: cannot unmarshal non-object into pairing capability");
  pairingproto::PairingServerCapability c;
  std::optional<std::vector<std::string>> schemes, protocols;
  base::json::ObjectReader r(*doc, body);
  r.String("version", &c.Version)
      .String("e2e_protocol", &c.E2EProtocol)
      .String("direct_e2e_endpoint", &c.DirectE2EEndpoint)
      .String("identity_fingerprint", &c.IdentityFingerprint)
      .Strings("auth_schemes", &schemes)
      .String("pairing_protocol", &c.PairingProtocol)
      .Int64("pairing_code_ttl_seconds", &c.PairingCodeTTLSeconds)
      .Int64("device_revalidation_seconds", &c.DeviceRevalidationSeconds)
      .Strings("terminal_ws_protocols", &protocols)
      .String("preferred_terminal_ws_protocol", &c.PreferredTerminalWSProtocol);
  if (base::Error err = r.Finish()) return err;
  if (schemes) c.AuthSchemes = std::move(*schemes);
  if (protocols) c.TerminalWSProtocols = std::move(*protocols);
  return c;
}

bool compatible(const pairingproto::PairingServerCapability& c) {
  return c.E2EProtocol == pairingproto::kE2EProtocol && c.PairingProtocol == pairingproto::kPairingProtocol &&
         c.PairingCodeTTLSeconds == pairingproto::kPairingCodeTTLSeconds &&
         c.DeviceRevalidationSeconds == pairingproto::kDeviceRevalidationSeconds && c.AuthSchemes.size() == 1 &&
         c.AuthSchemes[0] == pairingproto::kAuthSchemeDevicePoP;
}

// http(s)://host[:port][/path] without user information, query or fragment.
bool validProbeBaseURL(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  if (rest.find_first_of("?#") != std::string_view::npos) return false;
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return false;
  base::Result<netadapter::URL> parsed = netadapter::ParseURL(url);
  return parsed.ok() && !parsed->host.empty();
}

}  // namespace

const netadapter::HttpClient& localProbeHTTPClient() {
  // Never destroyed: a probe may still run on another thread at exit.
  static const netadapter::HttpClient* client = [] {
    netadapter::ClientOptions options;
    options.timeout = 5 * base::Second;
    options.max_body_bytes = kMaxCapabilityBytes + 1;
    options.truncate_body = true;
    options.check_redirect = [](const netadapter::ClientRequest&, int) { return ErrRedirectRefused; };
    // Probes go straight to the address, whatever the proxy variables say.
    options.dial.proxy = netadapter::ProxyConfig::None();
    return new netadapter::HttpClient(std::move(options));
  }();
  return *client;
}

base::Result<pairingproto::PairingServerCapability> ProbeCapability(const base::Context& ctx,
                                                                    const netadapter::HttpClient& client,
                                                                    std::string_view base_url,
                                                                    std::string_view fingerprint) {
  if (!validProbeBaseURL(base_url)) return uilang::Error("invalid pairing server URL");
  std::string_view base = base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  netadapter::ClientRequest req;
  req.url = std::string(base) + kCapabilityPath;
  req.ctx = ctx;
  base::Result<netadapter::ClientResponse> resp = client.Do(req);
  if (!resp.ok()) return uilang::Errorf("probe pairing capability: %w", resp.error());
  if (resp->status != 200) {
    return uilang::Errorf("%w: pairing capability status %d", ErrIncompatibleServer, resp->status);
  }
  if (resp->body.size() > kMaxCapabilityBytes) return uilang::Error("pairing capability response too large");
  base::Result<pairingproto::PairingServerCapability> doc = decodeCapability(resp->body);
  if (!doc.ok()) return uilang::Errorf("decode pairing capability: %w", doc.error());
  if (!compatible(*doc)) {
    return uilang::Errorf("%w: server does not support pairing authentication (e2e protocol %q)",
                          ErrIncompatibleServer, doc->E2EProtocol);
  }
  if (doc->IdentityFingerprint != fingerprint) return ErrIdentityMismatch;
  return doc;
}

base::Result<std::vector<std::string>> LocalHTTPBaseURLs(std::string_view addr) {
  base::Result<std::pair<std::string, std::string>> split = base::net::SplitHostPort(base::text::TrimSpace(addr));
  if (!split.ok()) return uilang::Errorf("invalid listen address for pairing probe: %w", split.error());
  const std::string& host = split->first;
  const std::string& port = split->second;
  auto url = [&port](std::string_view h) { return "http://" + base::net::JoinHostPort(h, port); };
  if (host.empty() || base::text::EqualFold(host, "localhost")) return std::vector{url("127.0.0.1"), url("::1")};
  base::Result<base::net::IP> ip = base::net::ParseIP(host);
  if (!ip.ok()) return std::vector{url(host)};
  if (ip->IsUnspecified()) {
    if (ip->Is4()) return std::vector{url("127.0.0.1")};
    return std::vector{url("::1"), url("127.0.0.1")};
  }
  return std::vector{url(ip->String())};
}

base::Result<ProbeTargets> localProbeTargets(const std::string& config_path, const std::string& addr_override) {
  ProbeTargets out;
  out.addr = qrconnect::kDefaultListenAddr;
  if (!config_path.empty()) {
    base::Result<config::SettingsMap> settings =
        addr_override.empty() ? config::Read(config_path) : detail::readConfigAt(addr_override)(config_path);
    if (!settings.ok()) {
      if (!base::Is(settings.error(), base::ErrNotExist)) {
        return uilang::Errorf("cannot read config file %s: %w", config_path, settings.error());
      }
    } else if (auto it = settings->find("CORVANTA_ADDR"); it != settings->end()) {
      std::string addr(base::text::TrimSpace(it->second));
      if (!addr.empty()) {
        base::Result<std::string> normalized = config::NormalizeListenAddr(addr);
        if (!normalized.ok()) {
          return uilang::Errorf("invalid CORVANTA_ADDR in config %s: %w", config_path, normalized.error());
        }
        out.addr = *normalized;
      }
    }
  }
  base::Result<std::vector<std::string>> urls = LocalHTTPBaseURLs(out.addr);
  if (!urls.ok()) return urls.error();
  out.urls = std::move(*urls);
  return out;
}

base::Result<pairingproto::PairingServerCapability> ProbeRunningServer(const base::Context& ctx,
                                                                       const netadapter::HttpClient& client,
                                                                       const std::string& config_path,
                                                                       const std::string& addr_override,
                                                                       std::string_view fingerprint) {
  base::Result<ProbeTargets> targets = localProbeTargets(config_path, addr_override);
  if (!targets.ok()) return targets.error();
  base::Error last;
  for (const std::string& url : targets->urls) {
    base::Result<pairingproto::PairingServerCapability> doc = ProbeCapability(ctx, client, url, fingerprint);
    if (doc.ok()) return doc;
    if (base::Is(doc.error(), ErrIdentityMismatch)) return doc.error();
    last = doc.error();
  }
  if (targets->urls.empty()) return uilang::Errorf("local server not reachable at %s", targets->addr);
  std::string tried;
  for (const std::string& url : targets->urls) tried += (tried.empty() ? "" : ", ") + url;
  return uilang::Errorf(
      "local server not reachable at %s (tried %s): %w\nIs corvanta-server running with this --config? It may be "
      "listening on a different port",
      targets->addr, tried, last);
}

namespace detail {

SettingsReader readConfigAt(const std::string& addr_override) {
  return [addr_override](const std::string& path) -> base::Result<config::SettingsMap> {
    base::Result<config::SettingsMap> settings = config::Read(path);
    config::SettingsMap out;
    if (settings.ok()) {
      out = std::move(*settings);
    } else if (!base::Is(settings.error(), base::ErrNotExist)) {
      return settings.error();
    }
    out["CORVANTA_ADDR"] = addr_override;
    return out;
  };
}

}  // namespace detail

}  // namespace corvanta::hostpanel
