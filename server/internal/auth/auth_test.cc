#include "server/internal/auth/auth.h"

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace corvanta::auth {
namespace {

const std::string kDigest(64, 'a');

HeaderValues Headers(std::map<std::string, std::vector<std::string>> h) {
  return [h = std::move(h)](std::string_view name) {
    auto it = h.find(std::string(name));
    return it == h.end() ? std::vector<std::string>{} : it->second;
  };
}

TEST(TrustedProxiesTest, Parse) {
  base::Result<std::optional<TrustedProxies>> got = ParseTrustedProxies("10.0.0.0/8; 192.168.1.5 ::1\n::ffff:1.2.3.4");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  const std::vector<base::net::IPNet>& nets = (*got)->nets();
  ASSERT_EQ(nets.size(), 4u);
  EXPECT_EQ(nets[0].String(), "10.0.0.0/8");
  EXPECT_EQ(nets[1].String(), "192.168.1.5/32");
  EXPECT_EQ(nets[2].String(), "::1/128");
  EXPECT_EQ(nets[3].String(), "1.2.3.4/32");

  EXPECT_FALSE(ParseTrustedProxies(" , ;\t").value().has_value());
  EXPECT_FALSE(ParseTrustedProxies("").value().has_value());
  EXPECT_EQ(ParseTrustedProxies("10.0.0.1,10.0.0.300").error().Message(), "invalid IP address: 10.0.0.300");
  EXPECT_EQ(ParseTrustedProxies("10.0.0.0/33").error().Message(), "invalid CIDR address: 10.0.0.0/33");
}

TEST(ClientIPTest, ForwardedHeadersCountOnlyFromTrustedPeers) {
  const TrustedProxies proxies = **ParseTrustedProxies("10.0.0.0/8");
  const struct {
    std::string peer;
    std::map<std::string, std::vector<std::string>> headers;
    std::string want;
  } cases[] = {
      {"10.0.0.2:5000", {{"X-Forwarded-For", {"203.0.113.7, 10.0.0.9"}}}, "203.0.113.7"},
      {"10.0.0.2:5000", {{"X-Forwarded-For", {"198.51.100.1", "203.0.113.7 , 10.0.0.9"}}}, "203.0.113.7"},
      {"10.0.0.2:5000", {{"X-Forwarded-For", {"10.0.0.9"}}, {"X-Real-IP", {"198.51.100.4"}}}, "198.51.100.4"},
      {"10.0.0.2:5000", {{"X-Forwarded-For", {"203.0.113.7, bogus"}}, {"X-Real-IP", {"198.51.100.4"}}},
       "198.51.100.4"},
      {"10.0.0.2:5000", {{"X-Forwarded-For", {"10.0.0.9"}}}, "10.0.0.2"},
      {"10.0.0.2:5000", {{"X-Forwarded-For", {"2001:DB8::1"}}}, "2001:db8::1"},
      {"203.0.113.9:5000", {{"X-Forwarded-For", {"198.51.100.1"}}, {"X-Real-IP", {"198.51.100.4"}}}, "203.0.113.9"},
      {"[::1]:80", {}, "::1"},
      {"10.0.0.2", {{"X-Real-IP", {"198.51.100.4"}}}, "198.51.100.4"},
      {"peer-without-port", {}, "peer-without-port"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientIP(c.peer, Headers(c.headers), &proxies), c.want) << c.peer;
  }
  EXPECT_EQ(ClientIP("10.0.0.2:5000", Headers({{"X-Forwarded-For", {"1.2.3.4"}}}), nullptr), "10.0.0.2");
}

TEST(PrincipalTest, DevicePrincipals) {
  std::optional<Principal> p = NewDevicePrincipalForServer("dev-1", kDigest, std::string(64, 'b'));
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->Valid());
  EXPECT_EQ(p->Kind(), "device");
  EXPECT_EQ(p->DeviceID(), "dev-1");
  EXPECT_EQ(p->CacheKey(), kDigest);

  EXPECT_FALSE(NewDevicePrincipalForServer("dev-1", std::string(64, 'A'), kDigest).has_value());
  EXPECT_FALSE(NewDevicePrincipalForServer("dev-1", std::string(63, 'a'), kDigest).has_value());
  EXPECT_FALSE(NewDevicePrincipalForServer("", kDigest, kDigest).has_value());
  EXPECT_FALSE(NewDevicePrincipalForServer("dev-1", kDigest, "").has_value());
  EXPECT_FALSE(Principal().Valid());
  EXPECT_EQ(Principal().CacheKey(), "");

  const base::Context ctx = ContextWithPrincipal(base::Background(), *p);
  ASSERT_TRUE(PrincipalFromContext(ctx).has_value());
  EXPECT_EQ(PrincipalFromContext(ctx)->DeviceID(), "dev-1");
  EXPECT_FALSE(PrincipalFromContext(ContextWithPrincipal(base::Background(), Principal())).has_value());
  EXPECT_FALSE(PrincipalFromContext(base::Background()).has_value());
}

TEST(SubprotocolTest, ExactMatchAmongListedNames) {
  EXPECT_TRUE(HasSubprotocol({"other", "x, corvanta.v3"}, "corvanta.v3"));
  EXPECT_FALSE(HasSubprotocol({"CORVANTA.V3"}, "corvanta.v3"));
  EXPECT_FALSE(HasSubprotocol({}, "corvanta.v3"));
}

}  // namespace
}  // namespace corvanta::auth
