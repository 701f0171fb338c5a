// The URLs at which the phone may reach this server directly on the LAN.
#include <algorithm>
#include <set>

#include "base/net/net.h"
#include "base/text/text.h"
#include "server/internal/relaypairing/relaypairing.h"

namespace corvanta::relaypairing::detail {

namespace {

std::string URLFor(std::string_view host, std::string_view port) {
  return "http://" + base::net::JoinHostPort(host, port);
}

// Loopback, link-local and multicast addresses mean nothing to the phone.
bool LocalOnly(const base::net::IP& ip) {
  return ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsMulticast();
}

}  // namespace

bool validPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535 && std::to_string(v) == text;
}

bool validDirectURL(std::string_view text) {
  constexpr std::string_view kScheme = "http://";
  if (text.empty() || text.size() > kMaxDirectURLBytes || !text.starts_with(kScheme)) return false;
  std::string_view rest = text.substr(kScheme.size());
  auto hp = base::net::SplitHostPort(rest);
  if (!hp.ok() || hp->first.empty() || !validPort(hp->second)) return false;
  const std::string& host = hp->first;
  auto ip = base::net::ParseIP(host);
  if (ip.ok() && (ip->IsUnspecified() || LocalOnly(*ip))) return false;
  if (host.find(':') == std::string::npos) {
    return std::all_of(host.begin(), host.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
  }
  return rest.starts_with("[") && ip.ok();
}

std::vector<std::string> keepValid(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& u : urls) {
    if (out.size() >= kMaxDirectURLs) break;
    if (seen.contains(u) || !validDirectURL(u)) continue;
    seen.insert(u);
    out.push_back(u);
  }
  return out;
}

std::vector<std::string> wildcardURLs(std::string_view port,
                                      const std::vector<qrconnect::detail::lanInterface>& interfaces,
                                      std::string_view hostname, std::string_view platform) {
  auto ranked = qrconnect::LimitHostCandidates(
      qrconnect::RankHostCandidates(hostname, qrconnect::detail::collectIPCandidates(interfaces), platform),
      kMaxDirectURLs);
  std::vector<std::string> urls;
  for (const auto& c : ranked) urls.push_back(URLFor(c.Host, port));
  return keepValid(urls);
}

std::vector<std::string> directURLs(std::string_view listen_addr,
                                    const std::vector<qrconnect::detail::lanInterface>& interfaces,
                                    std::string_view hostname, std::string_view platform) {
  auto hp = base::net::SplitHostPort(base::text::TrimSpace(listen_addr));
  if (!hp.ok() || !validPort(hp->second)) return {};
  std::string host = hp->first;
  const std::string& port = hp->second;
  std::string lower = base::text::ToLower(host);
  if (lower == "localhost") return {};
  if (host.empty()) return wildcardURLs(port, interfaces, hostname, platform);
  auto ip = base::net::ParseIP(host);
  if (!ip.ok()) return keepValid({URLFor(lower, port)});
  if (ip->IsUnspecified()) return wildcardURLs(port, interfaces, hostname, platform);
  if (LocalOnly(*ip)) return {};
  return keepValid({URLFor(ip->String(), port)});
}

}  // namespace corvanta::relaypairing::detail
