#include "server/internal/qrconnect/qrconnect.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/error/error.h"
#include "base/net/net.h"

namespace corvanta::qrconnect {
namespace {

using detail::lanInterface;

lanInterface Up(std::string name, std::vector<std::string> addrs) {
  lanInterface i;
  i.Name = std::move(name);
  i.Up = true;
  i.Addrs = std::move(addrs);
  return i;
}

System Fake(std::vector<lanInterface> interfaces, std::string hostname) {
  System s;
  s.interfaces = [interfaces] { return base::Result<std::vector<lanInterface>>(interfaces); };
  s.hostname = [hostname]() -> base::Result<std::string> {
    if (hostname.empty()) return base::New("no host name");
    return hostname;
  };
  s.platform = "darwin";
  return s;
}

config::Getter Env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// A settings file that does not exist.
base::Result<config::SettingsMap> NoFile(const std::string& path) {
  return base::Errorf("open %s: %w", path, base::ErrNotExist);
}

TEST(DetectHostCandidates, RanksHostNameTunnelAndLANAddresses) {
  const System sys = Fake({Up("en0", {"192.168.1.20/24", "fe80::1/64", "169.254.3.4/16"}),
                           Up("utun4", {"100.101.102.103/32"}), Up("lo0", {"127.0.0.1/8"})},
                          "Studio");
  base::Result<std::vector<HostCandidate>> got = DetectHostCandidates(sys);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<HostCandidate>{{"hostname", "Studio.local", "hostname"},
                                              {"utun4", "100.101.102.103", "tailscale"},
                                              {"en0", "192.168.1.20", "lan"}}));
}

TEST(DetectHostCandidates, TypesAndExcludedInterfaces) {
  struct Case {
    lanInterface iface;
    std::string type;  // "" when the interface gives nothing
  } cases[] = {
      {Up("en0", {"100.64.0.1/10"}), "wan"},
      {Up("utun2", {"10.8.0.2/24"}), "tunnel"},
      {Up("tun0", {"100.127.255.1/10"}), "tailscale"},
      {Up("tailscale0", {"203.0.113.9/32"}), "tailscale"},
      {Up("wg0", {"10.9.0.1/24"}), "wireguard"},
      {Up("eth0", {"172.16.5.5/12"}), "lan"},
      {Up("eth0", {"8.8.4.4/24"}), "wan"},
      {Up("eth0", {"::ffff:10.1.2.3/120"}), "lan"},
      {Up("bridge100", {"192.168.2.1/24"}), ""},
      {Up("vmnet8", {"192.168.3.1/24"}), ""},
      {Up("llw0", {"192.168.4.1/24"}), ""},
      {Up("awdl0", {"192.168.5.1/24"}), ""},
      {Up("lo0", {"192.168.6.1/24"}), ""},
      {Up("Docker0", {"172.17.0.1/16"}), ""},
      {Up("eth0", {"169.254.9.9/16", "127.0.0.2/8", "224.0.0.1/4", "255.255.255.255/32", "10.0.0.1"}), ""},
      {Up("eth0", {"2001:db8::1/64"}), ""},  // no stable IPv6 set on this platform
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iface.Name + " " + c.iface.Addrs.front());
    std::vector<detail::ipCandidate> got = detail::collectIPCandidates({c.iface});
    if (c.type.empty()) {
      EXPECT_TRUE(got.empty()) << got.front().IP;
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].Type, c.type);
    }
  }
  lanInterface down = Up("eth0", {"10.0.0.1/8"});
  down.Up = false;
  lanInterface loopback = Up("eth0", {"10.0.0.1/8"});
  loopback.Loopback = true;
  EXPECT_TRUE(detail::collectIPCandidates({down, loopback}).empty());
}

TEST(RankHostCandidates, HostNamesOrderAndRepeats) {
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"localhost", ""}, {"LOCALHOST.", ""}, {"192.168.1.5", ""}, {"my_mac", ""}, {" studio. ", "studio.local"},
           {"build.example.com", "build.example.com"}, {"-bad", ""}, {std::string(64, 'a'), ""}}) {
    EXPECT_EQ(detail::normalizeHostnameCandidate(name), want) << name;
  }
  // The same address twice is listed once, under the first in rank order;
  // on windows there is no host-name candidate.
  const std::vector<detail::ipCandidate> ips = {{"en1", "10.0.0.9", "lan"},
                                                {"wg0", "10.0.0.9", "wireguard"},
                                                {"en0", "10.0.0.2", "lan"},
                                                {"en0", "0.0.0.0", "lan"}};
  EXPECT_EQ(RankHostCandidates("box", ips, "windows"),
            (std::vector<HostCandidate>{{"wg0", "10.0.0.9", "wireguard"}, {"en0", "10.0.0.2", "lan"}}));
}

TEST(LimitHostCandidates, KeepsAnAddressOfEachFamily) {
  std::vector<HostCandidate> list;
  for (int i = 1; i <= 7; ++i) list.push_back({"en0", "10.0.0." + std::to_string(i), "lan"});
  list.push_back({"en0", "fd00::1", "lan"});
  std::vector<HostCandidate> got = LimitHostCandidates(list, 5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[3].Host, "10.0.0.4");
  EXPECT_EQ(got[4].Host, "fd00::1");
  EXPECT_EQ(list.size(), 8u);
  EXPECT_EQ(LimitHostCandidates(list, 9), list);
}

TEST(ResolvePairingAddrs, ListenAddressesAndTheirErrors) {
  const Detector none = [] { return base::Result<std::vector<HostCandidate>>(std::vector<HostCandidate>{}); };
  const Detector six = [] {
    std::vector<HostCandidate> list = {{"hostname", "Studio.local", "hostname"}};
    for (int i = 1; i <= 5; ++i) list.push_back({"en0", "192.168.1." + std::to_string(i), "lan"});
    return base::Result<std::vector<HostCandidate>>(list);
  };
  base::Result<PairingAddrs> concrete = ResolvePairingAddrsWithConfig("192.168.1.20:9000", {}, NoFile, "p", none);
  ASSERT_TRUE(concrete.ok()) << concrete.error().Message();
  EXPECT_EQ(concrete->Primary, "192.168.1.20:9000");
  EXPECT_TRUE(concrete->AltHosts.empty());

  base::Result<PairingAddrs> wildcard =
      ResolvePairingAddrsWithConfig("", Env({{"CORVANTA_ADDR", " [::]:8030 "}}), NoFile, "p", six);
  ASSERT_TRUE(wildcard.ok()) << wildcard.error().Message();
  EXPECT_EQ(wildcard->Primary, "Studio.local:8030");
  EXPECT_EQ(wildcard->AltHosts, (std::vector<std::string>{"192.168.1.1", "192.168.1.2", "192.168.1.3", "192.168.1.4"}));

  base::Result<PairingAddrs> scoped = ResolvePairingAddrsWithConfig("[fe80::1%en0]:8022", {}, NoFile, "p", none);
  ASSERT_FALSE(scoped.ok());
  EXPECT_EQ(scoped.error().Message(),
            "cannot determine host address: pairing does not support link-local, scoped or multicast addresses\n"
            "Use --public-url to specify explicitly.");
  base::Result<PairingAddrs> empty = ResolvePairingAddrsWithConfig("", {}, NoFile, "p", none);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "cannot determine host address: no LAN IP found; use --public-url to specify");
  EXPECT_EQ(ResolvePairingAddrsWithConfig("224.0.0.5:1", {}, NoFile, "p", none).error().Message(),
            scoped.error().Message());

  // The settings file: its address is used; an unreadable file is an error.
  const SettingsReader settings = [](const std::string&) {
    return base::Result<config::SettingsMap>(config::SettingsMap{{"CORVANTA_ADDR", "10.1.1.1:7000"}});
  };
  EXPECT_EQ(ResolvePairingAddrsWithConfig("", {}, settings, "p", none)->Primary, "10.1.1.1:7000");
  const SettingsReader broken = [](const std::string&) {
    return base::Result<config::SettingsMap>(base::New("permission denied"));
  };
  EXPECT_EQ(ResolvePairingAddrsWithConfig("", {}, broken, "/c.toml", none).error().Message(),
            "cannot read config file /c.toml: permission denied");
}

TEST(AddrRows, AlignedListingAndWindowChoices) {
  std::vector<lanInterface> ifaces = {Up("en0", {"192.168.1.20/24"}), Up("utun4", {"100.101.102.103/32"})};
  for (int i = 1; i <= 4; ++i) ifaces.push_back(Up("en" + std::to_string(i), {"10.0.0." + std::to_string(i) + "/8"}));
  const System sys = Fake(ifaces, "Studio");
  std::ostringstream out;
  ASSERT_FALSE(PrintAddrsWithConfig(out, "", {}, NoFile, "p", Fake({Up("en0", {"192.168.1.20/24"}),
                                                                    Up("utun4", {"100.101.102.103/32"})},
                                                                   "Studio")));
  EXPECT_EQ(out.str(),
            "Corvanta address candidates\n\n"
            "  - addr=Studio.local:8022    interface=hostname host=Studio.local    type=hostname\n"
            "  - addr=100.101.102.103:8022 interface=utun4    host=100.101.102.103 type=tailscale\n"
            "  - addr=192.168.1.20:8022    interface=en0      host=192.168.1.20    type=lan\n");

  base::Result<std::vector<AddrCandidate>> choices = ListAddrCandidates({}, NoFile, "p", sys);
  ASSERT_TRUE(choices.ok()) << choices.error().Message();
  ASSERT_EQ(choices->size(), 7u);
  EXPECT_EQ(choices->at(4), (AddrCandidate{"10.0.0.3:8022", "en3", true}));
  EXPECT_EQ(choices->at(5), (AddrCandidate{"10.0.0.4:8022", "en4", false}));

  std::ostringstream explicit_out;
  ASSERT_FALSE(PrintAddrsWithConfig(explicit_out, "192.168.1.20:9000", {}, NoFile, "p", sys));
  EXPECT_EQ(explicit_out.str(),
            "Corvanta address candidates\n\n  - addr=192.168.1.20:9000 interface=explicit host=192.168.1.20 "
            "type=explicit\n");
  EXPECT_EQ(PrintAddrsWithConfig(out, "", {}, NoFile, "p", Fake({}, "")).Message(),
            "no LAN IP found; run corvanta-server config set --addr HOST:PORT first");
}

TEST(SelectAddr, ReadsAndChecksTheChoice) {
  const System sys = Fake({Up("en0", {"192.168.1.20/24"}), Up("utun4", {"100.101.102.103/32"})}, "Studio");
  {
    std::ostringstream out;
    std::istringstream in(" 2 ");
    base::Result<std::string> got = SelectAddr(out, in, "", {}, NoFile, "p", sys);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, "100.101.102.103:8022");
    EXPECT_EQ(out.str(),
              "Corvanta address candidates\n\n"
              "  1. addr=Studio.local:8022    interface=hostname host=Studio.local    type=hostname\n"
              "  2. addr=100.101.102.103:8022 interface=utun4    host=100.101.102.103 type=tailscale\n"
              "  3. addr=192.168.1.20:8022    interface=en0      host=192.168.1.20    type=lan\n"
              "\nSelect addr [1-3]: Selected addr: 100.101.102.103:8022\n");
  }
  for (const std::string answer : {"0", "abc", "4", "", "2x"}) {
    std::ostringstream out;
    std::istringstream in(answer + "\n3\n");
    base::Result<std::string> got = SelectAddr(out, in, "", {}, NoFile, "p", sys);
    ASSERT_FALSE(got.ok()) << answer;
    EXPECT_EQ(got.error().Message(), "invalid selection \"" + answer + "\"; enter a number from 1 to 3");
  }
  std::ostringstream out;
  std::istringstream in("1\n");
  base::Result<std::string> single = SelectAddr(out, in, "10.0.0.5:8022", {}, NoFile, "p", sys);
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(*single, "10.0.0.5:8022");
  EXPECT_NE(out.str().find("\nSelected addr: 10.0.0.5:8022\n"), std::string::npos);
  EXPECT_EQ(in.tellg(), 0);  // nothing read
  EXPECT_EQ(detail::selectAddrFromRows(out, in, {}).error().Message(), "no address candidates found");
}

TEST(LANInterfaces, RealListingGivesUsableCandidates) {
  base::Result<std::vector<lanInterface>> ifaces = LANInterfaces();
  ASSERT_TRUE(ifaces.ok()) << ifaces.error().Message();
  ASSERT_FALSE(ifaces->empty());
  for (const detail::ipCandidate& c : detail::collectIPCandidates(*ifaces)) {
    EXPECT_TRUE(base::net::ParseIP(c.IP).ok()) << c.IP;
    EXPECT_NE(c.Interface, "lo");
  }
  EXPECT_TRUE(DetectHostCandidates().ok());
  EXPECT_TRUE(CurrentHostname().ok());
}

}  // namespace
}  // namespace corvanta::qrconnect
