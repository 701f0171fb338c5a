#include "server/internal/auth/auth.h"

#include "base/format/format.h"
#include "base/text/text.h"
#include "server/internal/netadapter/http.h"

namespace corvanta::auth {

namespace {

using base::text::TrimSpace;

bool validPrincipalDigest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Private to this package, so no other code can read or plant a principal.
const base::ContextKey principalKey;

std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t comma = s.find(',');
    parts.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return parts;
}

// The canonical text of the first entry, from the right, that is not a
// trusted proxy; none when every entry is one or a non-address ends the walk.
std::optional<std::string> FromForwardedFor(const std::vector<std::string>& values, const TrustedProxies& proxies) {
  std::string joined;
  for (const std::string& v : values) {
    if (!joined.empty()) joined += ", ";
    joined += v;
  }
  if (joined.empty()) return std::nullopt;
  const std::vector<std::string_view> entries = SplitComma(joined);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string_view entry = TrimSpace(*it);
    if (entry.empty()) continue;
    base::Result<base::net::IP> ip = base::net::ParseIP(entry);
    if (!ip) return std::nullopt;
    if (!proxies.Contains(*ip)) return ip->String();
  }
  return std::nullopt;
}

}  // namespace

bool Principal::Valid() const {
  return kind_ == kPrincipalDevice && !device_id_.empty() && validPrincipalDigest(credential_digest_);
}

std::string Principal::CacheKey() const { return Valid() ? credential_digest_ : std::string(); }

std::optional<Principal> NewDevicePrincipalForServer(std::string device_id, std::string credential_digest,
                                                    std::string server_fingerprint) {
  if (device_id.empty() || !validPrincipalDigest(credential_digest) || !validPrincipalDigest(server_fingerprint)) {
    return std::nullopt;
  }
  Principal p;
  p.kind_ = std::string(kPrincipalDevice);
  p.device_id_ = std::move(device_id);
  p.credential_digest_ = std::move(credential_digest);
  p.server_fingerprint_ = std::move(server_fingerprint);
  return p;
}

base::Context ContextWithPrincipal(const base::Context& ctx, const Principal& p) {
  if (!p.Valid()) return ctx;
  return base::WithValue(ctx, principalKey, p);
}

netadapter::Request RequestWithPrincipal(const netadapter::Request& r, std::string_view kind,
                                         std::string_view device_id, std::string_view credential_digest,
                                         std::string_view server_fingerprint) {
  netadapter::Request out = r;
  if (kind != kPrincipalDevice || device_id.empty() || !validPrincipalDigest(credential_digest)) return out;
  Principal p;
  p.kind_ = std::string(kind);
  p.device_id_ = std::string(device_id);
  p.credential_digest_ = std::string(credential_digest);
  p.server_fingerprint_ = std::string(server_fingerprint);
  out.ctx = ContextWithPrincipal(r.ctx, p);
  return out;
}

std::optional<Principal> PrincipalFromRequest(const netadapter::Request* r) {
  if (r == nullptr) return std::nullopt;
  return PrincipalFromContext(r->ctx);
}

std::optional<Principal> PrincipalFromContext(const base::Context& ctx) {
  const Principal* p = ctx.Value<Principal>(principalKey);
  if (p == nullptr || !p->Valid()) return std::nullopt;
  return *p;
}

bool TrustedProxies::Contains(const base::net::IP& ip) const {
  for (const base::net::IPNet& net : nets_) {
    if (net.Contains(ip)) return true;
  }
  return false;
}

base::Result<std::optional<TrustedProxies>> ParseTrustedProxies(std::string_view text) {
  text = TrimSpace(text);
  std::vector<base::net::IPNet> nets;
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = text.find_first_of(" \t\n,;", i);
    const std::string_view item = TrimSpace(text.substr(i, end == std::string_view::npos ? end : end - i));
    i = end == std::string_view::npos ? text.size() : end + 1;
    if (item.empty()) continue;
    if (item.find('/') != std::string_view::npos) {
      base::Result<base::net::ParsedCIDR> cidr = base::net::ParseCIDR(item);
      if (!cidr) return base::Errorf("invalid CIDR address: %s", item);
      nets.push_back(cidr->net);
      continue;
    }
    base::Result<base::net::IP> ip = base::net::ParseIP(item);
    if (!ip) return base::Errorf("invalid IP address: %s", item);
    nets.emplace_back(*ip, ip->Is4() ? 32 : 128, ip->Is4() ? 32 : 128);
  }
  if (nets.empty()) return std::optional<TrustedProxies>();
  return std::optional<TrustedProxies>(TrustedProxies(std::move(nets)));
}

std::string ExtractIP(std::string_view remote_addr) {
  auto split = base::net::SplitHostPort(remote_addr);
  if (!split) return std::string(remote_addr);
  return split->first;
}

std::string ClientIP(std::string_view remote_addr, const HeaderValues& headers, const TrustedProxies* proxies) {
  const std::string host = ExtractIP(remote_addr);
  base::Result<base::net::IP> peer = base::net::ParseIP(host);
  if (proxies == nullptr || !peer || !proxies->Contains(*peer) || !headers) return host;
  if (std::optional<std::string> forwarded = FromForwardedFor(headers("X-Forwarded-For"), *proxies)) {
    return *forwarded;
  }
  const std::vector<std::string> real = headers("X-Real-IP");
  for (auto it = real.rbegin(); it != real.rend(); ++it) {
    const std::string_view value = TrimSpace(*it);
    if (value.empty()) continue;
    if (base::Result<base::net::IP> ip = base::net::ParseIP(value)) return ip->String();
    break;
  }
  return host;
}

bool HasSubprotocol(const std::vector<std::string>& protocol_values, std::string_view name) {
  for (const std::string& value : protocol_values) {
    for (std::string_view piece : SplitComma(value)) {
      if (TrimSpace(piece) == name) return true;
    }
  }
  return false;
}

}  // namespace corvanta::auth
