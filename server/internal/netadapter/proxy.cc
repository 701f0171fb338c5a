// Choosing the proxy of a request from the proxy settings.
#include <cstdlib>
#include <vector>

#include "base/base64/base64.h"
#include "base/format/format.h"
#include "base/net/net.h"
#include "server/internal/netadapter/client.h"
#include "server/internal/netadapter/requri.h"
#include "server/internal/netadapter/stream.h"

namespace corvanta::netadapter {

namespace {

std::string ProxyLowerTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

base::Result<std::string> ProxyUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
      return base::New("invalid escape in user information");
    }
    out += static_cast<char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// Whether a request to `host` (lower case, no brackets) on `port` is exempt
// from the proxy by `no_proxy`.
bool Exempt(std::string_view no_proxy, const std::string& host, const std::string& port) {
  auto ip = base::net::ParseIP(host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string entry = ProxyLowerTrim(no_proxy.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto cidr = base::net::ParseCIDR(entry); cidr.ok()) {
      if (ip.ok() && cidr->net.Contains(*ip)) return true;
      continue;
    }
    std::string entry_host = entry, entry_port;
    if (auto hp = base::net::SplitHostPort(entry); hp.ok()) {
      if (hp->first.empty()) continue;  // ":80" names no host
      entry_host = hp->first;
      entry_port = hp->second;
    } else if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
      entry_host = entry.substr(1, entry.size() - 2);
    }
    const bool port_ok = entry_port.empty() || entry_port == port;
    if (auto entry_ip = base::net::ParseIP(entry_host); entry_ip.ok()) {
      if (ip.ok() && *ip == *entry_ip && port_ok) return true;
      continue;
    }
    // "example.com" covers the host and its subdomains; ".example.com" and
    // "*.example.com" the subdomains only.
    if (entry_host.starts_with("*.")) entry_host.erase(0, 1);
    const bool match_host = entry_host.front() != '.';
    if (match_host) entry_host.insert(0, ".");
    if ((host.ends_with(entry_host) || (match_host && host == std::string_view(entry_host).substr(1))) && port_ok) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace detail {

base::Result<ProxyRoute> ParseProxyURL(std::string_view value) {
  std::string text(value);
  if (text.find("://") == std::string::npos) text.insert(0, "http://");
  auto bad = [&](std::string_view why) { return base::Errorf("invalid proxy address %q: %s", RedactedURL(text), why); };
  const size_t sep = text.find("://");
  const std::string scheme = ProxyLowerTrim(std::string_view(text).substr(0, sep));
  if (scheme != "http") return bad(base::Sprintf("proxy scheme %q is not supported", scheme));
  std::string_view rest = std::string_view(text).substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  ProxyRoute route;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const size_t colon = userinfo.find(':');
    auto user = ProxyUnescape(userinfo.substr(0, colon));
    auto pass = ProxyUnescape(colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1));
    if (!user.ok() || !pass.ok()) return bad("invalid escape in user information");
    route.userinfo = std::string(userinfo);
    route.authorization = "Basic " + base::base64::StdEncoding.Encode(*user + ":" + *pass);
  }
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return bad("invalid character in host");
  }
  if (authority.empty()) return bad("missing host");
  const bool bracketed = authority.front() == '[';
  const bool has_port = bracketed ? authority.find("]:") != std::string_view::npos
                                  : authority.find(':') != std::string_view::npos;
  if (has_port) {
    auto hp = base::net::SplitHostPort(authority);
    if (!hp.ok()) return bad(hp.error().Message());
    route.host = hp->first;
    route.port = hp->second;
  } else {
    route.host = bracketed ? std::string(authority.substr(1, authority.size() - 2)) : std::string(authority);
  }
  if (route.port.empty()) route.port = "80";
  if (route.host.empty()) return bad("missing host");
  return route;
}

base::Result<std::optional<ProxyRoute>> RouteFor(const ProxyConfig& config, const URL& url) {
  const std::string& value = url.secure() ? config.https_proxy : config.http_proxy;
  if (value.empty()) return std::optional<ProxyRoute>();
  const std::string host = ProxyLowerTrim(url.host);
  if (host == "localhost") return std::optional<ProxyRoute>();
  if (auto ip = base::net::ParseIP(host); ip.ok() && ip->IsLoopback()) return std::optional<ProxyRoute>();
  if (Exempt(config.no_proxy, host, url.port)) return std::optional<ProxyRoute>();
  auto route = ParseProxyURL(value);
  if (!route.ok()) return route.error();
  return std::optional<ProxyRoute>(std::move(*route));
}

}  // namespace detail

base::Result<std::string> ProxyConfig::ProxyFor(const URL& url) const {
  auto route = detail::RouteFor(*this, url);
  if (!route.ok()) return route.error();
  if (!*route) return std::string();
  const detail::ProxyRoute& r = **route;
  return "http://" + (r.userinfo.empty() ? "" : r.userinfo + "@") + base::net::JoinHostPort(r.host, r.port);
}

ProxyConfig ProxyConfigFromEnv(const std::function<const char*(const char*)>& getenv) {
  auto get = [&](const char* name) {
    const char* v = getenv(name);
    return v ? std::string(v) : std::string();
  };
  auto either = [&](const char* upper, const char* lower) {
    std::string v = get(upper);
    return v.empty() ? get(lower) : v;
  };
  ProxyConfig c;
  c.https_proxy = either("HTTPS_PROXY", "https_proxy");
  c.http_proxy = get("REQUEST_METHOD").empty() ? either("HTTP_PROXY", "http_proxy") : get("http_proxy");
  c.no_proxy = either("NO_PROXY", "no_proxy");
  return c;
}

const ProxyConfig& EnvironmentProxyConfig() {
  static const ProxyConfig config = ProxyConfigFromEnv([](const char* name) { return std::getenv(name); });
  return config;
}

}  // namespace corvanta::netadapter
