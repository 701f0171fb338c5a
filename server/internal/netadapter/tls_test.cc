#include <gtest/gtest.h>

#include "server/internal/netadapter/client.h"
#include "server/internal/netadapter/testtls.h"

namespace corvanta::netadapter::testtls {
namespace {

TEST(Tls, ClientVerifiesNameRootAndPin) {
  KeyPtr ca_key = NewKey(), other_ca_key = NewKey(), leaf_key = NewKey();
  CertPtr ca = MakeCert(ca_key.get(), "Test Root", nullptr, nullptr, nullptr);
  CertPtr other_ca = MakeCert(other_ca_key.get(), "Other Root", nullptr, nullptr, nullptr);
  CertPtr leaf = MakeCert(leaf_key.get(), "localhost", ca.get(), ca_key.get(), "DNS:localhost,IP:127.0.0.1");

  struct Case {
    const char* name;
    std::string host;
    std::string server_name;
    std::string root;
    std::string pin;
    std::string error;  // part of the failure text; empty for success
  };
  const std::string root = Pem(ca.get());
  const std::vector<Case> cases = {
      {"trusted root, host name", "localhost", "", root, "", ""},
      {"trusted root, IP address", "127.0.0.1", "", root, "", ""},
      {"wrong host name", "localhost", "other.example", root, "", "certificate verify failed"},
      {"not signed by a trusted root", "localhost", "", Pem(other_ca.get()), "", "certificate verify failed"},
      {"matching pin", "localhost", "", root, PublicKeySHA256(leaf.get()), ""},
      {"other key pinned", "localhost", "", root, PublicKeySHA256(other_ca.get()), "does not match the pin"},
  };
  TlsServer server(leaf.get(), leaf_key.get(), static_cast<int>(cases.size()));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientOptions o;
    o.dial.tls.root_ca_pem = tc.root;
    o.dial.tls.server_name = tc.server_name;
    o.dial.tls.public_key_sha256 = tc.pin;
    ClientRequest req;
    req.url = "https://" + tc.host + ":" + std::to_string(server.port()) + "/";
    auto resp = HttpClient(o).Do(req);
    if (tc.error.empty()) {
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      EXPECT_EQ(resp->body, "ok");
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_NE(resp.error().Message().find(tc.error), std::string::npos) << resp.error().Message();
    }
  }
}

}  // namespace
}  // namespace corvanta::netadapter::testtls
