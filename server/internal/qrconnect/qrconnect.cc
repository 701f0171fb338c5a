#include "server/internal/qrconnect/qrconnect.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <map>

#include "base/format/format.h"
#include "base/net/net.h"
#include "base/text/text.h"
#include "server/internal/uilang/uilang.h"

namespace corvanta::qrconnect {
namespace {

#if defined(__APPLE__)
constexpr char kPlatform[] = "darwin";
#else
constexpr char kPlatform[] = "linux";
#endif

constexpr std::string_view kExcludedPrefixes[] = {"awdl", "bridge", "docker", "gif", "ipsec", "llw",
                                                  "lo",   "p2p",    "stf",    "vbox", "vmnet"};

int TypeRank(std::string_view type) {
  static constexpr std::pair<std::string_view, int> kRanks[] = {
      {"hostname", 0}, {"tailscale", 1}, {"wireguard", 2}, {"lan", 3}, {"wan", 4}, {"tunnel", 5}};
  for (const auto& [name, rank] : kRanks) {
    if (name == type) return rank;
  }
  return 6;  // "unknown" and anything not listed
}

// 0 for a host name, 1 for IPv4 (also mapped), 2 for IPv6.
int Family(const base::Result<base::net::IP>& ip) {
  if (!ip.ok()) return 0;
  return ip->Is4() ? 1 : 2;
}

bool CGNATIPv4(const base::net::IP& ip) {
  if (!ip.Is4()) return false;
  const auto b = ip.As4();
  return b[0] == 100 && b[1] >= 64 && b[1] <= 127;
}

const System& Real(const System& sys, System& filled) {
  filled = sys;
  if (!filled.interfaces) filled.interfaces = LANInterfaces;
  if (!filled.hostname) filled.hostname = CurrentHostname;
  if (filled.platform.empty()) filled.platform = kPlatform;
  return filled;
}

base::Result<std::vector<detail::ipCandidate>> DetectIPCandidates(const System& sys) {
  base::Result<std::vector<detail::lanInterface>> interfaces = sys.interfaces();
  if (!interfaces.ok()) return interfaces.error();
  return detail::collectIPCandidates(*interfaces);
}

std::string HostnameOf(const System& sys) {
  base::Result<std::string> name = sys.hostname();
  return name.ok() ? *name : "";
}

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  const unsigned char* bytes = nullptr;
  size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  } else {
    return -1;
  }
  int ones = 0;
  for (size_t i = 0; i < size; ++i) ones += __builtin_popcount(bytes[i]);
  return ones;
}

}  // namespace

base::Result<std::vector<detail::lanInterface>> LANInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    const int err = errno;
    return base::Errorf("route ip+net: %s", std::strerror(err));
  }
  std::vector<detail::lanInterface> out;
  std::map<std::string, size_t> index;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto [it, added] = index.try_emplace(a->ifa_name, out.size());
    if (added) {
      detail::lanInterface iface;
      iface.Name = a->ifa_name;
      out.push_back(std::move(iface));
    }
    detail::lanInterface& iface = out[it->second];
    iface.Up = iface.Up || (a->ifa_flags & IFF_UP) != 0;
    iface.Loopback = iface.Loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    const int prefix = PrefixLength(a->ifa_netmask);
    if (prefix < 0) continue;
    iface.Addrs.push_back(std::string(text) + "/" + std::to_string(prefix));
  }
  ::freeifaddrs(list);
  return out;
}

base::Result<std::string> CurrentHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    const int err = errno;
    return base::Errorf("gethostname: %s", std::strerror(err));
  }
  return std::string(name);
}

base::Result<std::vector<HostCandidate>> DetectHostCandidates(const System& given) {
  System filled;
  const System& sys = Real(given, filled);
  base::Result<std::vector<detail::ipCandidate>> ips = DetectIPCandidates(sys);
  if (!ips.ok()) return ips.error();
  return RankHostCandidates(HostnameOf(sys), *ips, sys.platform);
}

std::vector<HostCandidate> RankHostCandidates(std::string_view hostname,
                                              const std::vector<detail::ipCandidate>& candidates,
                                              std::string_view platform) {
  std::vector<HostCandidate> all;
  if (platform != "windows") {
    const std::string name = detail::normalizeHostnameCandidate(hostname);
    if (!name.empty()) all.push_back({"hostname", name, "hostname"});
  }
  for (const detail::ipCandidate& c : candidates) all.push_back({c.Interface, c.IP, c.Type});
  struct Keyed {
    HostCandidate c;
    base::Result<base::net::IP> ip;
    std::string lower;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(all.size());
  for (HostCandidate& c : all) {
    base::Result<base::net::IP> ip = base::net::ParseIP(c.Host);
    if (ip.ok()) c.Host = ip->String();
    std::string lower = base::text::ToLower(c.Host);
    keyed.push_back({std::move(c), std::move(ip), std::move(lower)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    const int ra = TypeRank(a.c.Type), rb = TypeRank(b.c.Type);
    if (ra != rb) return ra < rb;
    const int fa = Family(a.ip), fb = Family(b.ip);
    if (fa != fb) return fa < fb;
    if (a.ip.ok() && b.ip.ok()) return a.ip->As16() < b.ip->As16();
    return a.lower < b.lower;
  });
  std::vector<HostCandidate> out;
  std::set<std::string> seen;
  for (Keyed& k : keyed) {
    if (IsWildcardHost(k.c.Host) || !seen.insert(k.lower).second) continue;
    out.push_back(std::move(k.c));
  }
  return out;
}

std::vector<HostCandidate> LimitHostCandidates(const std::vector<HostCandidate>& candidates, size_t n) {
  if (candidates.size() <= n) return candidates;
  std::vector<HostCandidate> kept(candidates.begin(), candidates.begin() + static_cast<long>(n));
  if (n < 2) return kept;
  for (const int family : {1, 2}) {
    const bool present = std::any_of(kept.begin(), kept.end(), [&](const HostCandidate& c) {
      return Family(base::net::ParseIP(c.Host)) == family;
    });
    if (present) continue;
    for (size_t i = n; i < candidates.size(); ++i) {
      if (Family(base::net::ParseIP(candidates[i].Host)) == family) {
        kept.back() = candidates[i];
        break;
      }
    }
  }
  return kept;
}

bool IsWildcardHost(std::string_view host) {
  if (host.empty()) return true;
  base::Result<base::net::IP> ip = base::net::ParseIP(host);
  return ip.ok() && ip->IsUnspecified();
}

namespace {

// The primary address and alternatives for a normalised listen address.
base::Result<PairingAddrs> PairingAddrsForListenAddr(const std::string& addr, const Detector& detector) {
  base::Result<std::pair<std::string, std::string>> split = base::net::SplitHostPort(addr);
  if (!split.ok()) return base::Errorf("invalid address %q: %w", addr, split.error());
  const auto& [host, port] = *split;
  if (!IsWildcardHost(host)) {
    if (base::Error err = detail::validatePairingHost(host)) return err;
    return PairingAddrs{base::net::JoinHostPort(host, port), {}};
  }
  base::Result<std::vector<HostCandidate>> candidates = detector();
  if (!candidates.ok()) return candidates.error();
  if (candidates->empty()) return base::New("no LAN IP found; use --public-url to specify");
  const std::vector<HostCandidate> limited = LimitHostCandidates(*candidates, kPairingHostLimit);
  PairingAddrs out{base::net::JoinHostPort(limited.front().Host, port), {}};
  for (size_t i = 1; i < limited.size() && out.AltHosts.size() < kPairingHostLimit - 1; ++i) {
    out.AltHosts.push_back(limited[i].Host);
  }
  return out;
}

base::Error FormatResolveAddrError(const base::Error& cause) {
  std::string text = "cannot determine host address: " + cause.Message();
  if (text.find("Use --public-url") == std::string::npos && text.find("use --public-url") == std::string::npos) {
    text += "\nUse --public-url to specify explicitly.";
  }
  return base::New(text);
}

std::vector<AddrCandidate> AddrCandidatesFromRows(const std::vector<detail::addrCandidateRow>& rows) {
  std::vector<HostCandidate> hosts;
  hosts.reserve(rows.size());
  for (const auto& r : rows) hosts.push_back({r.Interface, r.Host, r.Type});
  const std::vector<HostCandidate> limited = LimitHostCandidates(hosts, kPairingHostLimit);
  std::vector<AddrCandidate> out;
  for (const auto& r : rows) {
    const bool marked =
        std::any_of(limited.begin(), limited.end(), [&](const HostCandidate& c) { return c.Host == r.Host; });
    out.push_back({r.Addr, r.Interface, marked});
  }
  return out;
}

}  // namespace

base::Result<PairingAddrs> ResolvePairingAddrsWithConfig(std::string_view flag, const config::Getter& getter,
                                                        const SettingsReader& reader, const std::string& path,
                                                        const Detector& detector) {
  base::Result<std::string> addr = detail::resolveListAddrBase(flag, getter, reader, path);
  if (!addr.ok()) return addr.error();
  base::Result<PairingAddrs> out = PairingAddrsForListenAddr(*addr, detector);
  if (!out.ok()) return FormatResolveAddrError(out.error());
  return out;
}

base::Result<std::vector<AddrCandidate>> ListAddrCandidates(const config::Getter& getter,
                                                            const SettingsReader& reader, const std::string& path,
                                                            const System& sys) {
  base::Result<std::vector<detail::addrCandidateRow>> rows =
      detail::listAddrCandidateRows("", getter, reader, path, sys);
  if (!rows.ok()) return rows.error();
  return AddrCandidatesFromRows(*rows);
}

base::Error PrintAddrsWithConfig(std::ostream& out, std::string_view flag, const config::Getter& getter,
                                 const SettingsReader& reader, const std::string& path, const System& sys) {
  base::Result<std::vector<detail::addrCandidateRow>> rows =
      detail::listAddrCandidateRows(flag, getter, reader, path, sys);
  if (!rows.ok()) return rows.error();
  out << "Corvanta address candidates\n\n" << detail::formatAddrCandidateRows(*rows, false) << "\n";
  return {};
}

base::Result<std::string> SelectAddr(std::ostream& out, std::istream& in, std::string_view flag,
                                     const config::Getter& getter, const SettingsReader& reader,
                                     const std::string& path, const System& sys) {
  base::Result<std::vector<detail::addrCandidateRow>> rows =
      detail::listAddrCandidateRows(flag, getter, reader, path, sys);
  if (!rows.ok()) return rows.error();
  return detail::selectAddrFromRows(out, in, *rows);
}

namespace detail {

bool usableLANInterface(const lanInterface& iface) {
  if (!iface.Up || iface.Loopback) return false;
  const std::string name = base::text::ToLower(iface.Name);
  return std::none_of(std::begin(kExcludedPrefixes), std::end(kExcludedPrefixes),
                      [&](std::string_view prefix) { return name.starts_with(prefix); });
}

std::string candidateIP(const lanInterface& iface, std::string_view addr) {
  base::Result<base::net::ParsedCIDR> cidr = base::net::ParseCIDR(addr);
  if (!cidr.ok()) return "";
  const base::net::IP& ip = cidr->ip;
  if (!ip.IsGlobalUnicast()) return "";
  if (ip.Is4()) return ip.String();
  const std::string text = ip.String();
  return iface.StableIPv6.contains(text) ? text : "";
}

std::string interfaceType(std::string_view name, std::string_view ip_text) {
  const std::string lower = base::text::ToLower(name);
  if (lower.starts_with("tailscale")) return "tailscale";
  if (lower.starts_with("wg")) return "wireguard";
  base::Result<base::net::IP> ip = base::net::ParseIP(ip_text);
  if (!ip.ok()) return "unknown";
  const bool tunnel = lower.starts_with("tun") || lower.starts_with("utun");
  if (tunnel && CGNATIPv4(*ip)) return "tailscale";
  if (tunnel) return "tunnel";
  if (ip->IsPrivate()) return "lan";
  return "wan";
}

std::vector<ipCandidate> collectIPCandidates(const std::vector<lanInterface>& interfaces) {
  std::vector<ipCandidate> out;
  for (const lanInterface& iface : interfaces) {
    if (!usableLANInterface(iface)) continue;
    for (const std::string& addr : iface.Addrs) {
      std::string ip = candidateIP(iface, addr);
      if (ip.empty()) continue;
      std::string type = interfaceType(iface.Name, ip);
      out.push_back({iface.Name, std::move(ip), std::move(type)});
    }
  }
  return out;
}

std::string normalizeHostnameCandidate(std::string_view hostname) {
  std::string name(base::text::TrimSpace(hostname));
  if (name.ends_with('.')) name.pop_back();
  if (name.empty() || base::text::EqualFold(name, "localhost") ||
      name.find_first_not_of("0123456789.") == std::string::npos) {
    return "";
  }
  if (name.find('.') == std::string::npos) name += ".local";
  return validHostname(name) ? name : "";
}

bool validHostname(std::string_view name) {
  if (name.size() > 253) return false;
  while (true) {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

base::Error validatePairingHost(std::string_view host) {
  base::Result<base::net::IP> ip = base::net::ParseIP(host);
  if (host.find('%') != std::string_view::npos || (ip.ok() && (ip->IsLinkLocalUnicast() || ip->IsMulticast()))) {
    return base::New("pairing does not support link-local, scoped or multicast addresses");
  }
  return {};
}

base::Result<std::string> resolveListAddrBase(std::string_view flag, const config::Getter& getter,
                                              const SettingsReader& reader, const std::string& path) {
  std::string addr = config::FlagOrEnvWithGetter(flag, "CORVANTA_ADDR", getter);
  if (addr.empty() && reader) {
    base::Result<config::SettingsMap> settings = reader(path);
    if (!settings.ok()) {
      if (!base::Is(settings.error(), base::ErrNotExist)) {
        return base::Errorf("cannot read config file %s: %w", path, settings.error());
      }
    } else if (auto it = settings->find("CORVANTA_ADDR"); it != settings->end()) {
      addr = base::text::TrimSpace(it->second);
    }
  }
  if (addr.empty()) addr = kDefaultListenAddr;
  return config::NormalizeListenAddr(addr);
}

base::Result<std::vector<addrCandidateRow>> listAddrCandidateRows(std::string_view flag, const config::Getter& getter,
                                                                  const SettingsReader& reader,
                                                                  const std::string& given_path,
                                                                  const System& given) {
  System filled;
  const System& sys = Real(given, filled);
  std::string path = given_path;
  if (path.empty()) {
    base::Result<std::string> p = config::FilePath();
    if (!p.ok()) return p.error();
    path = *p;
  }
  base::Result<std::string> addr = resolveListAddrBase(flag, getter, reader, path);
  if (!addr.ok()) return addr.error();
  base::Result<std::pair<std::string, std::string>> split = base::net::SplitHostPort(*addr);
  if (!split.ok()) return base::Errorf("invalid address %q: %w", *addr, split.error());
  const auto& [host, port] = *split;
  if (!IsWildcardHost(host)) {
    if (base::Error err = validatePairingHost(host)) return err;
    return std::vector<addrCandidateRow>{{base::net::JoinHostPort(host, port), "explicit", host, "explicit"}};
  }
  base::Result<std::vector<ipCandidate>> ips = DetectIPCandidates(sys);
  if (!ips.ok()) return ips.error();
  const std::vector<HostCandidate> ranked = RankHostCandidates(HostnameOf(sys), *ips, sys.platform);
  if (ranked.empty()) return base::New("no LAN IP found; run corvanta-server config set --addr HOST:PORT first");
  std::vector<addrCandidateRow> rows;
  for (const HostCandidate& c : ranked) {
    rows.push_back({base::net::JoinHostPort(c.Host, port), c.Interface, c.Host, c.Type});
  }
  return rows;
}

std::string formatAddrCandidateRows(const std::vector<addrCandidateRow>& rows, bool numbered) {
  int addr_w = 0, iface_w = 0, host_w = 0;
  for (const auto& r : rows) {
    addr_w = std::max(addr_w, static_cast<int>(r.Addr.size()));
    iface_w = std::max(iface_w, static_cast<int>(r.Interface.size()));
    host_w = std::max(host_w, static_cast<int>(r.Host.size()));
  }
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (i > 0) out += '\n';
    const std::string prefix = numbered ? base::Sprintf("  %d.", i + 1) : std::string("  -");
    out += base::Sprintf("%s addr=%-*s interface=%-*s host=%-*s type=%s", prefix, addr_w, r.Addr, iface_w,
                         r.Interface, host_w, r.Host, r.Type);
  }
  return out;
}

base::Result<std::string> selectAddrFromRows(std::ostream& out, std::istream& in,
                                             const std::vector<addrCandidateRow>& rows) {
  if (rows.empty()) return base::New("no address candidates found");
  out << uilang::T("Corvanta address candidates\n\n") << formatAddrCandidateRows(rows, true) << "\n";
  if (rows.size() == 1) {
    out << uilang::Tf("\nSelected addr: %s\n", rows.front().Addr);
    return rows.front().Addr;
  }
  out << uilang::Tf("\nSelect addr [1-%d]: ", rows.size());
  out.flush();
  std::string line;
  std::getline(in, line);
  if (in.bad()) return uilang::Errorf("cannot read selection: %w", base::New("input/output error"));
  const std::string answer(base::text::TrimSpace(line));
  std::string_view digits = answer;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  long long choice = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), choice);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || choice < 1 ||
      static_cast<unsigned long long>(choice) > rows.size()) {
    return uilang::Errorf("invalid selection %q; enter a number from 1 to %d", answer, rows.size());
  }
  const std::string& chosen = rows[static_cast<size_t>(choice - 1)].Addr;
  out << uilang::Tf("Selected addr: %s\n", chosen);
  return chosen;
}

}  // namespace detail
}  // namespace corvanta::qrconnect
