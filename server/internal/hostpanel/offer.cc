#include <string>
#include <utility>

#include "base/net/net.h"
#include "base/text/text.h"
#include "server/internal/config/runtime.h"
#include "server/internal/hostpanel/hostpanel.h"
#include "server/internal/pairingqr/pairingqr.h"
#include "server/internal/uilang/uilang.h"

namespace corvanta::hostpanel {
namespace {

// "scheme://host:port" split at the authority.
struct SplitURL {
  std::string scheme;
  std::string host;
  std::string port;
};

base::Result<SplitURL> splitServerURL(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos) return base::Errorf("invalid server URL %q", url);
  base::Result<std::pair<std::string, std::string>> hp = base::net::SplitHostPort(url.substr(sep + 3));
  if (!hp.ok()) return hp.error();
  return SplitURL{url.substr(0, sep), hp->first, hp->second};
}

}  // namespace

base::Result<std::string> RawPairingAddrInput(std::string_view public_url, const config::Getter& getenv,
                                              const SettingsReader& reader, const std::string& config_path) {
  if (std::string_view in = base::text::TrimSpace(public_url); !in.empty()) return std::string(in);
  if (getenv) {
    std::string env = getenv("CORVANTA_ADDR");
    if (std::string_view v = base::text::TrimSpace(env); !v.empty()) return std::string(v);
  }
  if (reader && !config_path.empty()) {
    base::Result<config::SettingsMap> settings = reader(config_path);
    if (!settings.ok()) {
      if (!base::Is(settings.error(), base::ErrNotExist)) {
        return uilang::Errorf("cannot read config file %s: %w", config_path, settings.error());
      }
    } else if (auto it = settings->find("CORVANTA_ADDR"); it != settings->end()) {
      if (std::string_view v = base::text::TrimSpace(it->second); !v.empty()) return std::string(v);
    }
  }
  return std::string(qrconnect::kDefaultListenAddr);
}

base::Result<ServerURL> selectedAddrs(const std::vector<std::string>& addrs) {
  if (addrs.empty()) return uilang::Error("no address selected");
  ServerURL out;
  out.url = addrs[0];
  for (size_t i = 1; i < addrs.size() && i < qrconnect::kPairingHostLimit; ++i) {
    base::Result<std::pair<std::string, std::string>> hp = base::net::SplitHostPort(addrs[i]);
    if (!hp.ok()) return uilang::Errorf("invalid address %q: %w", addrs[i], hp.error());
    out.alt_hosts.push_back(hp->first);
  }
  return out;
}

base::Result<ServerURL> ResolveServerURL(const std::string& config_path, std::string_view public_url,
                                         const AddrChooser& chooser, const qrconnect::Detector& detector,
                                         const std::string& running_addr, const config::Getter& given_getenv) {
  const config::Getter getenv = given_getenv ? given_getenv : config::ProcessGetter();
  const SettingsReader reader =
      running_addr.empty() ? SettingsReader(config::Read) : detail::readConfigAt(running_addr);
  base::Result<std::string> raw = RawPairingAddrInput(public_url, getenv, reader, config_path);
  if (!raw.ok()) return raw.error();
  base::Result<std::string> parsed = config::ParsePublicServerURL(*raw);
  if (!parsed.ok()) return parsed.error();
  base::Result<SplitURL> url = splitServerURL(*parsed);
  if (!url.ok()) return url.error();
  const bool explicit_url = !base::text::TrimSpace(public_url).empty();
  if (explicit_url && qrconnect::IsWildcardHost(url->host)) {
    return uilang::Error("public URL must contain a concrete host, not an unspecified address");
  }
  base::Result<base::net::IP> ip = base::net::ParseIP(url->host);
  if (url->host.find('%') != std::string::npos ||
      (ip.ok() && (ip->IsLinkLocalUnicast() || ip->IsMulticast()))) {
    return uilang::Error("pairing does not support link-local, scoped or multicast addresses");
  }
  ServerURL out;
  if (chooser) {
    base::Result<std::vector<std::string>> chosen = chooser();
    if (!chosen.ok()) return chosen.error();
    base::Result<ServerURL> selected = selectedAddrs(*chosen);
    if (!selected.ok()) return selected.error();
    out.url = url->scheme + "://" + selected->url;
    out.alt_hosts = std::move(selected->alt_hosts);
    return out;
  }
  base::Result<qrconnect::PairingAddrs> addrs = qrconnect::ResolvePairingAddrsWithConfig(
      base::net::JoinHostPort(url->host, url->port), getenv, reader, config_path, detector);
  if (!addrs.ok()) return addrs.error();
  out.url = url->scheme + "://" + addrs->Primary;
  if (!explicit_url) out.alt_hosts = std::move(addrs->AltHosts);
  return out;
}

base::Result<Offer> IssuePairingOffer(const base::Context& ctx, const std::string& config_path,
                                      const std::string& running_addr, const std::string& server_url,
                                      const std::vector<std::string>& alt_hosts) {
  base::Result<std::unique_ptr<IdentityRuntime>> runtime = OpenIdentityRuntime(config_path);
  if (!runtime.ok()) return runtime.error();
  Offer offer;
  offer.Fingerprint = (*runtime)->Fingerprint();
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, 5 * base::Second);
  base::Result<pairingproto::PairingServerCapability> probed =
      ProbeRunningServer(probe_ctx, localProbeHTTPClient(), config_path, running_addr, offer.Fingerprint);
  if (!probed.ok()) {
    cancel();
    return probed.error();
  }
  base::Result<std::shared_ptr<deviceauth::Manager>> manager = (*runtime)->Manager(config_path);
  if (!manager.ok()) {
    cancel();
    return manager.error();
  }
  auto [code, expires, issue_err] = (*manager)->IssuePairingCode(probe_ctx);
  cancel();
  if (base::Error err = deviceauth::IgnoreUnsynced(issue_err)) return err;
  base::Result<std::string> payload = pairingqr::Payload(server_url, code, offer.Fingerprint, alt_hosts);
  if (!payload.ok()) return uilang::Errorf("encode pairing QR: %w", payload.error());
  offer.Code = std::move(code);
  offer.ServerURL = server_url;
  offer.AltHosts = alt_hosts;
  offer.Payload = std::move(*payload);
  offer.Text = pairingqr::PairingText(offer.Payload);
  offer.ExpiresAt = expires;
  return offer;
}

}  // namespace corvanta::hostpanel
