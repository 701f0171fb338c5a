// Where a phone can reach this server directly: the listen address when it
// names one host, otherwise the computer's host name and interface addresses,
// classified, ranked and limited to the five a pairing payload carries (one
// primary, four alternatives). The same candidates feed the address listing,
// the interactive address choice and the desktop window's address list.
//
// The interface list and the host name come through small functions, so
// tests hand in lists and names of their own. Nothing is stored.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "server/internal/config/config.h"
#include "server/internal/config/runtime.h"

namespace corvanta::qrconnect {

inline constexpr char kDefaultListenAddr[] = "0.0.0.0:8022";
// Hosts a pairing payload carries, and the default marks of the window.
inline constexpr size_t kPairingHostLimit = 5;

// One ranked host: Interface is the interface name, or "hostname".
struct HostCandidate {
  std::string Interface;
  std::string Host;
  std::string Type;

  friend bool operator==(const HostCandidate&, const HostCandidate&) = default;
};

// One choice of the desktop window.
struct AddrCandidate {
  std::string Addr;  // host:port
  std::string Interface;
  bool Default = false;

  friend bool operator==(const AddrCandidate&, const AddrCandidate&) = default;
};

namespace detail {
// One network interface as the system lists it.
struct lanInterface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  // "ip/prefix" texts; anything else is not an address with a prefix and is
  // ignored.
  std::vector<std::string> Addrs;
  // IPv6 texts that may be offered; never filled on this platform.
  std::set<std::string> StableIPv6;
};

struct ipCandidate {
  std::string Interface;
  std::string IP;
  std::string Type;

  friend bool operator==(const ipCandidate&, const ipCandidate&) = default;
};

struct addrCandidateRow {
  std::string Addr;
  std::string Interface;
  std::string Host;
  std::string Type;

  friend bool operator==(const addrCandidateRow&, const addrCandidateRow&) = default;
};
}  // namespace detail

// The system behind the candidates; an empty member means the real one.
struct System {
  std::function<base::Result<std::vector<detail::lanInterface>>()> interfaces;
  std::function<base::Result<std::string>()> hostname;
  // The platform name the ranking uses ("windows" drops the host name).
  std::string platform;
};

// Reads the settings file at a path.
using SettingsReader = std::function<base::Result<config::SettingsMap>(const std::string& path)>;
// Gives ranked host candidates.
using Detector = std::function<base::Result<std::vector<HostCandidate>>()>;

// The system's interfaces in its order, with up/loopback flags and addresses.
base::Result<std::vector<detail::lanInterface>> LANInterfaces();
// The operating system's host name.
base::Result<std::string> CurrentHostname();

// Ranked candidates of the interfaces and host name; only a failure to list
// the interfaces is an error.
base::Result<std::vector<HostCandidate>> DetectHostCandidates(const System& sys = {});

// Host name first (unless on "windows"), then by type rank, address family,
// address bytes or lower-cased text; wildcards and repeats dropped.
std::vector<HostCandidate> RankHostCandidates(std::string_view hostname,
                                              const std::vector<detail::ipCandidate>& candidates,
                                              std::string_view platform);

// The first n, with the first dropped IPv4 and then IPv6 candidate put in
// the last place when the kept ones lack that family.
std::vector<HostCandidate> LimitHostCandidates(const std::vector<HostCandidate>& candidates, size_t n);

// An empty host or an unspecified address.
bool IsWildcardHost(std::string_view host);

struct PairingAddrs {
  std::string Primary;                // host:port
  std::vector<std::string> AltHosts;  // at most four, no port
};

// The payload's primary address and alternative hosts for the listen
// address of the flag, CORVANTA_ADDR, the settings file or the default.
base::Result<PairingAddrs> ResolvePairingAddrsWithConfig(std::string_view flag, const config::Getter& getter,
                                                        const SettingsReader& reader, const std::string& path,
                                                        const Detector& detector);

// The desktop window's choices, marked when a payload would carry them.
base::Result<std::vector<AddrCandidate>> ListAddrCandidates(const config::Getter& getter,
                                                            const SettingsReader& reader, const std::string& path,
                                                            const System& sys = {});

// "Corvanta address candidates" and one aligned row per candidate.
base::Error PrintAddrsWithConfig(std::ostream& out, std::string_view flag, const config::Getter& getter,
                                 const SettingsReader& reader, const std::string& path, const System& sys = {});

// Numbered rows and the user's pick read from `in`; a single row is chosen
// without reading.
base::Result<std::string> SelectAddr(std::ostream& out, std::istream& in, std::string_view flag,
                                     const config::Getter& getter, const SettingsReader& reader,
                                     const std::string& path, const System& sys = {});

namespace detail {
bool usableLANInterface(const lanInterface& iface);
// The address's candidate text, or "" when it gives none.
std::string candidateIP(const lanInterface& iface, std::string_view addr);
std::string interfaceType(std::string_view name, std::string_view ip);
std::vector<ipCandidate> collectIPCandidates(const std::vector<lanInterface>& interfaces);
// The host name as a candidate, or "" when it gives none.
std::string normalizeHostnameCandidate(std::string_view hostname);
bool validHostname(std::string_view name);
base::Error validatePairingHost(std::string_view host);
base::Result<std::string> resolveListAddrBase(std::string_view flag, const config::Getter& getter,
                                              const SettingsReader& reader, const std::string& path);
base::Result<std::vector<addrCandidateRow>> listAddrCandidateRows(std::string_view flag, const config::Getter& getter,
                                                                  const SettingsReader& reader,
                                                                  const std::string& path, const System& sys);
std::string formatAddrCandidateRows(const std::vector<addrCandidateRow>& rows, bool numbered);
base::Result<std::string> selectAddrFromRows(std::ostream& out, std::istream& in,
                                             const std::vector<addrCandidateRow>& rows);
}  // namespace detail

}  // namespace corvanta::qrconnect
