#include "server/internal/pairingproto/capability.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/encoding/encoding.h"
#include "base/net/net.h"
#include "server/internal/netadapter/testutil.h"
#include "server/internal/pairingqr/pairingqr.h"
#include "testing/tempdir.h"

namespace corvanta::pairingproto {
namespace {

using relayagent::e2eidentity::Identity;

// One request over a real loopback connection; the whole answer as sent.
std::string Get(const std::string& addr, const std::string& extra_headers) {
  base::Result<int> fd = base::net::DialTCP(addr);
  EXPECT_TRUE(fd.ok());
  if (!fd.ok()) return "";
  const std::string req = "GET /.well-known/corvanta-server-capability HTTP/1.1\r\n" + extra_headers +
                          "Connection: close\r\n\r\n";
  EXPECT_EQ(::write(*fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(*fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(*fd);
  return out;
}

std::string Body(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

class CapabilityTest : public ::testing::Test {
 protected:
  corvanta::testing::TempDir dir_;
  relayagent::e2eidentity::Store store_ = relayagent::e2eidentity::NewStore(dir_.Join("e2e_identity.json"));
  IdentityLoader loader_ = [this] { return store_.LoadOrCreate(); };
};

TEST_F(CapabilityTest, DocumentForPlainAndForwardedTLSRequests) {
  netadapter::testutil::LoopbackServer server(NewCapabilityHandler("", loader_));
  const std::string plain = Get(server.addr, "Host: 192.168.1.20:8765\r\n");
  ASSERT_TRUE(plain.starts_with("HTTP/1.1 200")) << plain;
  EXPECT_NE(plain.find("Content-Type: application/json\r\n"), std::string::npos);
  // The identity was made by the first request; the document announces it.
  base::Result<Identity> id = store_.Load();
  ASSERT_TRUE(id.ok()) << id.error().Message();
  const std::string fp = base::encoding::HexEncode(id->Fingerprint);
  EXPECT_EQ(Body(plain),
            R"({"version":"dev","e2e_protocol":"corvanta.e2e.v2","direct_e2e_endpoint":"ws://192.168.1.20:8765/e2e",)"
            R"("identity_fingerprint":")" + fp +
                R"(","auth_schemes":["device_pop_v1"],"pairing_protocol":"pairing_code_v1",)"
                R"("pairing_code_ttl_seconds":900,"device_revalidation_seconds":300,)"
                R"("terminal_ws_protocols":["corvanta.v3"],"preferred_terminal_ws_protocol":"corvanta.v3"})"
                "\n");

  for (const auto& [header, scheme] : std::vector<std::pair<std::string, std::string>>{
           {"X-Forwarded-Proto: HTTPS, http\r\n", "wss"},
           {"X-Forwarded-Proto:  wss \r\n", "wss"},
           {"X-Forwarded-Proto: http, https\r\n", "ws"},
       }) {
    const std::string body = Body(Get(server.addr, "Host: pair.example:443\r\n" + header));
    EXPECT_NE(body.find("\"direct_e2e_endpoint\":\"" + scheme + "://pair.example:443/e2e\""), std::string::npos)
        << header << body;
    EXPECT_NE(body.find("\"identity_fingerprint\":\"" + fp + "\""), std::string::npos);
  }
}

TEST_F(CapabilityTest, FailingLoaderAnswers503) {
  netadapter::testutil::LoopbackServer server(
      NewCapabilityHandler("1.2.3", [] { return base::Result<Identity>(base::New("disk on fire")); }));
  const std::string out = Get(server.addr, "Host: h:1\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 503")) << out;
  EXPECT_EQ(Body(out), "e2e identity unavailable\n");
}

TEST_F(CapabilityTest, PayloadCarriesTheFingerprintTheDocumentAnnounces) {
  base::Result<Identity> id = loader_();
  ASSERT_TRUE(id.ok());
  const std::string fp = IdentityFingerprintHex(*id);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(FillServerCapability("v", fp, "ws", "h:1").IdentityFingerprint, fp);
  EXPECT_NE(pairingqr::Payload("http://h:1", "code", fp, {})->find("\"server_fingerprint\":\"" + fp + "\""),
            std::string::npos);
}

}  // namespace
}  // namespace corvanta::pairingproto
