#include <set>
#include <string>
#include <vector>

#include "server/internal/relaypairing/relaypairing.h"

namespace corvanta::relaypairing::detail {
namespace {

using qrconnect::detail::lanInterface;

// More usable addresses than the list may carry, one of them twice.
std::vector<lanInterface> ManyInterfaces() {
  std::vector<lanInterface> out;
  out.push_back({"lo", true, true, {"127.0.0.1/8", "::1/128"}, {}});
  for (int i = 0; i < 6; ++i) {
    std::string n = std::to_string(10 + i);
    out.push_back({"eth" + std::to_string(i), true, false,
                   {"192.168.1." + n + "/24", "10.0.0." + n + "/8", "fe80::" + n + "/64"}, {}});
  }
  out.push_back({"eth9", true, false, {"192.168.1.10/24"}, {}});
  return out;
}

TEST(DirectURLs, WildcardGivesRankedDistinctLANURLs) {
  for (const char* listen : {"0.0.0.0:8022", "[::]:8022", ":8022", " 0.0.0.0:8022 "}) {
    SCOPED_TRACE(listen);
    auto urls = directURLs(listen, ManyInterfaces(), "MyMac", "darwin");
    ASSERT_FALSE(urls.empty());
    EXPECT_LE(urls.size(), kMaxDirectURLs);
    EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()).size(), urls.size());
    for (const auto& u : urls) {
      EXPECT_TRUE(u.starts_with("http://") && u.ends_with(":8022")) << u;
      EXPECT_EQ(u.find("127.0.0.1"), std::string::npos);
      EXPECT_EQ(u.find("fe80"), std::string::npos);
    }
    EXPECT_EQ(urls, wildcardURLs("8022", ManyInterfaces(), "MyMac", "darwin"));
  }
}

TEST(DirectURLs, SingleHostsAndRefusals) {
  struct Case {
    std::string listen;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8022", {}},
      {"[::1]:8022", {}},
      {"[fe80::1]:8022", {}},
      {"[ff02::1]:8022", {}},
      {"localhost:8022", {}},
      {"LocalHost:8022", {}},
      {"192.168.1.20:0", {}},
      {"192.168.1.20:65536", {}},
      {"192.168.1.20:08022", {}},
      {"192.168.1.20:+8022", {}},
      {"192.168.1.20", {}},
      {"192.168.1.20:8022", {"http://192.168.1.20:8022"}},
      {"[2001:db8::1]:8022", {"http://[2001:db8::1]:8022"}},
      {"MyHost.Local:8022", {"http://myhost.local:8022"}},
      {"my_host:8022", {}},
      {std::string(260, 'a') + ":8022", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.listen);
    EXPECT_EQ(directURLs(tc.listen, ManyInterfaces(), "MyMac", "darwin"), tc.want);
  }
}

TEST(DirectURLs, KeepValidDropsBadRepeatedAndSurplusURLs) {
  const std::string long_host = std::string(250, 'a');
  std::vector<std::string> in = {"http://a.example:1",     "http://a.example:1",      "https://b.example:1",
                                 "http://c_d:1",           "http://" + long_host + ":1", "http://0.0.0.0:1",
                                 "http://[::1]:1",         "http://fe80::1:1",        "http://e.example:0"};
  for (int i = 0; i < 10; ++i) in.push_back("http://10.0.0." + std::to_string(i + 1) + ":8022");
  auto got = keepValid(in);
  ASSERT_EQ(got.size(), kMaxDirectURLs);
  EXPECT_EQ(got[0], "http://a.example:1");
  EXPECT_EQ(got[1], "http://10.0.0.1:8022");
  EXPECT_TRUE(validDirectURL("http://" + std::string(256 - 9, 'a') + ":1"));
  EXPECT_FALSE(validDirectURL("http://" + std::string(256 - 8, 'a') + ":1"));
}

}  // namespace
}  // namespace corvanta::relaypairing::detail
