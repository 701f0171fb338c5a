#include "server/internal/relayagent/lease.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "base/json/json.h"
#include "server/internal/netadapter/conn.h"
#include "server/internal/netadapter/testutil.h"
#include "server/internal/wirepb/relay_admission.pb.h"
#include "testing/connectproxy.h"

namespace corvanta::relayagent::detail {
namespace {

const std::string kHostID(32, 'h');
const std::string kRelayID = "cvrid_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

registrationidentity::Identity TestIdentity() {
  base::Result<base::crypto::Ed25519Key> key = base::crypto::Ed25519FromSeed(std::string(32, 's'));
  EXPECT_TRUE(key.ok());
  registrationidentity::Identity id;
  id.PrivateKey = identitystore::SecretBytes(key->PrivateKey);
  id.PublicKey = key->PublicKey;
  return id;
}

// An account-service answer; `edit` changes the payload first.
std::string LeaseAnswer(const registrationidentity::Identity& id, std::string relay_id, std::string url,
                        void (*edit)(wire::RelayLeasePayload&) = nullptr) {
  wire::RelayLeasePayload p;
  p.set_kid("k1");
  p.set_host_id(kHostID);
  p.set_host_public_key(id.PublicKey);
  p.set_site(wire::RELAY_SITE_GLOBAL);
  p.set_relay_id(kRelayID);
  p.set_issued_at(1000);
  p.set_expires_at(2001);
  if (edit != nullptr) edit(p);
  wire::RelaySignedLease l;
  l.set_payload(p.SerializeAsString());
  l.set_signature(std::string(64, 'c'));
  base::json::Writer w;
  w.BeginObject();
  w.Key("lease").String(base::base64::StdEncoding.Encode(l.SerializeAsString()));
  w.Key("relay").BeginObject();
  w.Key("relay_id").String(relay_id);
  w.Key("public_url").String(url);
  w.EndObject();
  w.EndObject();
  return *std::move(w).Finish();
}

relayLease GoodLease(const registrationidentity::Identity& id, std::string url = "http://h:8080/r/") {
  base::Result<relayLease> l = parseLeaseAnswer(200, LeaseAnswer(id, kRelayID, url), id, kHostID, 1);
  EXPECT_TRUE(l.ok()) << l.error().Message();
  return *l;
}

TEST(LeaseTest, LeaseAnswers) {
  const auto id = TestIdentity();
  relayLease lease = GoodLease(id);
  EXPECT_EQ(lease.relayURL, "http://h:8080/r");
  EXPECT_TRUE(lease.renewAt().Equal(base::Time::Unix(1500, 500000000)));
  EXPECT_EQ(relayNonceURL(lease), "http://h:8080/r/v2/nonce");

  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"other relay", 200, LeaseAnswer(id, "cvrid_other", "http://h:1"), "lease does not match this host"},
      {"empty period", 200,
       LeaseAnswer(id, kRelayID, "http://h:1", [](wire::RelayLeasePayload& p) { p.set_expires_at(p.issued_at()); }),
       "lease does not match this host"},
      {"other key", 200,
       LeaseAnswer(id, kRelayID, "http://h:1", [](wire::RelayLeasePayload& p) { p.set_host_public_key("x"); }),
       "lease does not match this host"},
      {"query in url", 200, LeaseAnswer(id, kRelayID, "http://h:1/?a=b"),
       "lease relay url: must be a plain http(s) base url"},
      {"not json", 200, "<html>", "decode lease response: "},
      {"bad base64", 200, R"({"lease":"!!","relay":{}})", "decode lease: "},
      {"refused", 403, R"({"error":{"code":"host_not_bound"}})", "accountapi lease request rejected: HTTP 403 host_not_bound"},
      {"html failure", 500, "<html>oops</html>", "accountapi lease request rejected: HTTP 500 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<relayLease> r = parseLeaseAnswer(c.status, c.body, id, kHostID, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    if (c.status != 200) {
      const auto* api = base::As<leaseAPIError>(r.error());
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->Status, c.status);
      EXPECT_EQ(api->Code, c.status == 403 ? "host_not_bound" : "");
    }
  }
}

TEST(LeaseTest, WebSocketURLs) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {Case{"http://h:9/r", "ws://h:9/v2/server"}, Case{"https://h:8443/", "wss://h:8443/v2/server"},
                        Case{"ftp://h/", "relay url scheme \"ftp\" unsupported"}}) {
    base::Result<std::string> u = relayWebSocketURL(c.in);
    EXPECT_EQ(u.ok() ? *u : u.error().Message(), c.want);
  }
}

TEST(LeaseTest, NonceAnswersAndRegistrationHeader) {
  const auto id = TestIdentity();
  const relayLease lease = GoodLease(id);
  auto nonce_body = [](size_t n, std::string relay) {
    wire::RelayNonce m;
    m.set_nonce(std::string(n, 'n'));
    m.set_relay_id(relay);
    m.set_feature_level(3);
    return m.SerializeAsString();
  };
  for (const std::string& body : {nonce_body(31, kRelayID), nonce_body(33, kRelayID), nonce_body(32, "cvrid_x")}) {
    base::Result<relayNonce> r = parseNonceAnswer(200, {}, body, lease);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrForeignNonce);
  }
  base::Result<relayNonce> nonce = parseNonceAnswer(200, {}, nonce_body(32, kRelayID), lease);
  ASSERT_TRUE(nonce.ok());
  EXPECT_EQ(nonce->feature_level, 3u);

  base::Result<std::string> header = registrationHeader(lease, id, nonce->nonce);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(*header, *registrationHeader(lease, id, nonce->nonce));
  base::Result<std::string> raw = base::base64::RawURLEncoding.Decode(*header);
  ASSERT_TRUE(raw.ok());
  wire::RelayServerRegistration reg;
  ASSERT_TRUE(reg.ParseFromString(*raw));
  EXPECT_EQ(reg.lease().SerializeAsString(), lease.signed_lease);
  wire::RelayServerRegisterPayload p;
  ASSERT_TRUE(p.ParseFromString(reg.payload()));
  EXPECT_EQ(p.feature_level(), 1u);
  EXPECT_EQ(p.nonce(), nonce->nonce);
  EXPECT_EQ(p.relay_id(), kRelayID);
  EXPECT_TRUE(base::crypto::Ed25519Verify(id.PublicKey, std::string("corvanta.relay-server-register.v1") + '\0' +
                                                            reg.payload(), reg.signature()));
}

TEST(LeaseTest, Rejections) {
  wire::RelayRejection suspended;
  suspended.set_reason(wire::RELAY_ADMISSION_REASON_HOST_SUSPENDED);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int32_t reason;
    base::Duration retry;
  };
  const std::vector<Case> cases = {
      {"body wins", {{"Content-Type", "application/x-protobuf"}, {"X-Corvanta-Relay-Reason", "rate_limited"}},
       suspended.SerializeAsString(), 4, {}},
      {"header", {{"X-Corvanta-Relay-Reason", "host_suspended"}, {"Retry-After", "30"}}, "", 4, base::Second * 30},
      {"capital", {{"X-Corvanta-Relay-Reason", "Host_suspended"}, {"Retry-After", "0"}}, "", 0, {}},
      {"date", {{"X-Corvanta-Relay-Reason", "quota_exceeded"}, {"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "",
       3, {}},
      {"unknown", {{"X-Corvanta-Relay-Reason", "nope"}, {"Retry-After", "99999999999999999999"}}, "", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    netadapter::Header h;
    for (const auto& [k, v] : c.headers) h.Set(k, v);
    base::Error err = relayRejection(403, h, c.body);
    const auto* r = base::As<relayRejectedError>(err);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Status, 403);
    EXPECT_EQ(r->Reason, c.reason);
    EXPECT_EQ(r->RetryAfter, c.retry);
  }
  EXPECT_EQ(retryAfter("9223372036854775807"), base::Duration(std::numeric_limits<int64_t>::max()));
  netadapter::Header h;
  h.Set("X-Corvanta-Relay-Reason", "rate_limited");
  EXPECT_EQ(relayRejection(429, h, "").Message(), "relay rejected registration: HTTP 429 RELAY_ADMISSION_REASON_RATE_LIMITED");
  relayRejectedError odd;
  odd.Status = 403;
  odd.Reason = 99;
  EXPECT_EQ(odd.Message(), "relay rejected registration: HTTP 403 99");
}

// One HTTP exchange on an in-process connection: the request the client
// sent, answered with `answer`.
struct OneExchange {
  std::unique_ptr<netadapter::Conn> server;
  std::string request;
  std::thread thread;
  netadapter::DialOptions Dial(std::string answer) {
    auto pair = netadapter::NewConnPair();
    EXPECT_TRUE(pair.ok());
    server = std::move(pair->second);
    auto client = std::make_shared<std::unique_ptr<netadapter::Conn>>(std::move(pair->first));
    thread = std::thread([this, answer] {
      char buf[4096];
      for (;;) {
        base::Result<size_t> n = server->Read(buf);
        if (!n.ok()) return;
        request.append(buf, *n);
        const size_t end = request.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const size_t len_at = request.find("Content-Length: ");
        const size_t len = len_at == std::string::npos ? 0 : std::stoul(request.substr(len_at + 16));
        if (request.size() >= end + 4 + len) break;
      }
      (void)server->Write(answer);
    });
    netadapter::DialOptions d;
    d.conn = [client]() -> base::Result<std::unique_ptr<netadapter::Conn>> { return std::move(*client); };
    return d;
  }
  ~OneExchange() {
    if (thread.joinable()) thread.join();
  }
};

TEST(LeaseTest, FetchLeaseSendsASignedRequestAndRefusesRedirects) {
  const auto id = TestIdentity();
  base::FakeClock clock(base::Time::Unix(1'700'000'000, 900'000'000));
  const std::string answer = LeaseAnswer(id, kRelayID, "https://relay.example:8443");
  OneExchange ex;
  leaseClient client(clock, ex.Dial("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(answer.size()) + "\r\n\r\n" + answer));
  base::Result<relayLease> lease = client.fetchLease(base::Background(), "http://acct.example", "global", id, kHostID);
  ASSERT_TRUE(lease.ok()) << lease.error().Message();
  EXPECT_EQ(lease->relayURL, "https://relay.example:8443");
  ex.thread.join();
  EXPECT_TRUE(ex.request.starts_with("POST /v1/relay-hosts/lease HTTP/1.1\r\n")) << ex.request;
  EXPECT_NE(ex.request.find("Content-Type: application/json\r\n"), std::string::npos);

  base::Result<base::json::Value> body = base::json::Parse(ex.request.substr(ex.request.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body.ok());
  ASSERT_EQ(body->Members().size(), 1u);
  base::Result<std::string> raw = base::base64::StdEncoding.Decode(body->Find("lease_request")->AsString());
  ASSERT_TRUE(raw.ok());
  wire::RelaySignedLeaseRequest req;
  ASSERT_TRUE(req.ParseFromString(*raw));
  EXPECT_EQ(req.host_public_key(), id.PublicKey);
  EXPECT_TRUE(base::crypto::Ed25519Verify(id.PublicKey, std::string("corvanta.relay-lease-request.v1") + '\0' +
                                                            req.payload(), req.signature()));
  wire::RelayLeaseRequestPayload p;
  ASSERT_TRUE(p.ParseFromString(req.payload()));
  EXPECT_EQ(p.host_id(), kHostID);
  EXPECT_EQ(p.site(), wire::RELAY_SITE_GLOBAL);
  EXPECT_EQ(p.requested_at(), 1'700'000'000);

  OneExchange redirect;
  leaseClient moved(clock, redirect.Dial("HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n\r\n"));
  base::Result<relayLease> r = moved.fetchLease(base::Background(), "http://acct.example", "global", id, kHostID);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("redirects are disabled"), std::string::npos) << r.error().Message();
}

// A relay node: the nonce under "/r", and the registration that checks the
// header's signature and then serves one echo stream over the link. With
// `refuse` the registration is refused as rate limited.
std::shared_ptr<netadapter::Handler> RelayNode(const registrationidentity::Identity& id, bool refuse) {
  return std::make_shared<netadapter::HandlerFunc>([id, refuse](netadapter::ResponseWriter& w, netadapter::Request& r) {
    if (r.target == "/r/v2/nonce") {
      wire::RelayNonce n;
      n.set_nonce(std::string(32, 'n'));
      n.set_relay_id(kRelayID);
      n.set_feature_level(2);
      (void)w.Write(n.SerializeAsString());
      return;
    }
    base::Result<std::string> raw = base::base64::RawURLEncoding.Decode(r.header.Get("X-Corvanta-Relay-Registration"));
    wire::RelayServerRegistration reg;
    if (r.target != "/v2/server" || !raw.ok() || !reg.ParseFromString(*raw) ||
        !base::crypto::Ed25519Verify(id.PublicKey, std::string("corvanta.relay-server-register.v1") + '\0' + reg.payload(),
                                     reg.signature())) {
      w.WriteHeader(401);
      return;
    }
    if (refuse) {
      w.header().Set("X-Corvanta-Relay-Reason", "rate_limited");
      w.header().Set("Retry-After", "30");
      w.WriteHeader(429);
      return;
    }
    auto ws = netadapter::Upgrade(w, r, {});
    if (!ws.ok()) return;
    auto session = yamux::Session::Server(std::make_unique<wsAdapter>(std::move(*ws)));
    if (!session.ok()) return;
    auto stream = (*session)->AcceptStream();
    if (!stream.ok()) return;
    char buf[4096];
    for (base::Result<size_t> n = (*stream)->Read(buf); n.ok(); n = (*stream)->Read(buf))
      if ((*stream)->Write(std::span<const char>(buf, *n))) break;
  });
}

TEST(LeaseTest, RegistrationStartsTheLinkOrReportsTheRefusal) {
  const auto id = TestIdentity();
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    netadapter::testutil::LoopbackServer node(RelayNode(id, refuse));
    const relayLease lease = GoodLease(id, "http://" + node.addr + "/r");
    leaseClient client;
    base::Result<relayLink> link = client.registerHost(base::Background(), lease, id);
    if (refuse) {
      ASSERT_FALSE(link.ok());
      EXPECT_EQ(link.error().Message(), "relay rejected registration: HTTP 429 RELAY_ADMISSION_REASON_RATE_LIMITED");
      const auto* r = base::As<relayRejectedError>(link.error());
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->RetryAfter, base::Second * 30);
      continue;
    }
    ASSERT_TRUE(link.ok()) << link.error().Message();
    EXPECT_EQ(link->feature_level, 2u);
    auto stream = link->session->OpenStream();
    ASSERT_TRUE(stream.ok());
    EXPECT_EQ((*stream)->StreamID() % 2, 1u);
    const std::string big(300 * 1024, 'b');
    ASSERT_FALSE((*stream)->Write(big));
    std::string got(big.size(), '\0');
    size_t have = 0;
    while (have < got.size()) {
      base::Result<size_t> n = (*stream)->Read(std::span<char>(got.data() + have, got.size() - have));
      ASSERT_TRUE(n.ok()) << n.error().Message();
      have += *n;
    }
    EXPECT_EQ(got, big);
    ASSERT_FALSE((*stream)->Close());
    ASSERT_FALSE(link->session->Close());
  }
}

TEST(LeaseTest, LeaseAndRegistrationReachTheCloudThroughAProxy) {
  const auto id = TestIdentity();
  const std::string answer = LeaseAnswer(id, kRelayID, "http://relay.test/r");
  netadapter::testutil::LoopbackServer account(std::make_shared<netadapter::HandlerFunc>(
      [&answer](netadapter::ResponseWriter& w, netadapter::Request&) { (void)w.Write(answer); }));
  netadapter::testutil::LoopbackServer node(RelayNode(id, false));
  // The cloud's names are known to the proxy only.
  testing::ConnectProxy::Options routes;
  routes.routes = {{"accounts.test:80", account.addr}, {"relay.test:80", node.addr}};
  testing::ConnectProxy proxy(routes);
  netadapter::DialOptions dial;
  dial.proxy = netadapter::ProxyConfig::None();
  dial.proxy->http_proxy = proxy.URL("host:pw");

  leaseClient client(base::RealClock(), dial);
  base::Result<relayLease> lease = client.fetchLease(base::Background(), "http://accounts.test", "global", id, kHostID);
  ASSERT_TRUE(lease.ok()) << lease.error().Message();
  base::Result<relayLink> link = client.registerHost(base::Background(), *lease, id);
  ASSERT_TRUE(link.ok()) << link.error().Message();
  auto stream = link->session->OpenStream();
  ASSERT_TRUE(stream.ok());
  ASSERT_FALSE((*stream)->Write(std::string_view("ping")));
  char buf[4];
  size_t have = 0;
  while (have < sizeof buf) {
    base::Result<size_t> n = (*stream)->Read(std::span<char>(buf + have, sizeof buf - have));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    have += *n;
  }
  EXPECT_EQ(std::string_view(buf, have), "ping");
  ASSERT_FALSE((*stream)->Close());
  ASSERT_FALSE(link->session->Close());

  std::vector<std::string> seen;
  for (const auto& r : proxy.Requests()) {
    seen.push_back(r.method + " " + r.target);
    EXPECT_EQ(r.authorization, "Basic aG9zdDpwdw==") << r.target;  // host:pw
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"POST http://accounts.test/v1/relay-hosts/lease",
                                            "GET http://relay.test/r/v2/nonce", "CONNECT relay.test:80"}));
}

TEST(LeaseTest, WebSocketByteStreamSkipsTextAndEndsAtThePeersClose) {
  const std::string big(300 * 1024, 'q');
  netadapter::testutil::LoopbackServer node(netadapter::testutil::WsHandler({}, [&](netadapter::WsConn& c) {
    (void)c.WriteMessage(netadapter::MessageType::kText, "skip me");
    (void)c.WriteMessage(netadapter::MessageType::kBinary, "abc");
    (void)c.WriteMessage(netadapter::MessageType::kBinary, "");
    (void)c.WriteMessage(netadapter::MessageType::kText, "and me");
    (void)c.WriteMessage(netadapter::MessageType::kBinary, big);
    (void)c.WriteClose(1000, "", base::Time::Now().Add(base::Second * 10));
  }));
  auto ws = netadapter::DialWebSocket(node.URL("ws", "/"), {});
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  wsAdapter adapter(std::move(*ws));
  std::string got;
  char buf[10000];
  base::Result<size_t> n = adapter.Read(buf);
  for (; n.ok(); n = adapter.Read(buf)) got.append(buf, *n);
  EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Message();
  EXPECT_EQ(got, "abc" + big);
  EXPECT_FALSE(adapter.Close());
  EXPECT_FALSE(adapter.Close());
}

}  // namespace
}  // namespace corvanta::relayagent::detail
