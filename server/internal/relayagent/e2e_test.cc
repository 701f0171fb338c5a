#include "server/internal/relayagent/e2e.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/clock/clock.h"
#include "base/format/format.h"
#include "server/internal/e2eproto/e2eproto.h"
#include "server/internal/netadapter/testutil.h"
#include "server/internal/relayagent/e2egateway/fakeauth_for_test.h"
#include "testing/e2e_phone.h"
#include "testing/tempdir.h"

namespace corvanta::relayagent {
namespace {

using netadapter::Request;
using netadapter::ResponseWriter;

Request Handshake(std::string key = "dGhlIHNhbXBsZSBub25jZQ==") {
  Request r;
  r.method = "GET";
  r.target = "/e2e";
  r.remote_addr = "198.51.100.7:4000";
  r.ctx = base::Background();
  r.header.Set("Connection", "keep-alive, Upgrade");
  r.header.Set("Upgrade", "websocket");
  r.header.Set("Sec-WebSocket-Version", "13");
  r.header.Set("Sec-WebSocket-Key", key);
  return r;
}

class E2EEndpointTest : public ::testing::Test {
 protected:
  std::shared_ptr<e2eGatewayHandler> Make(bool relay = false) {
    auto mux = std::make_shared<netadapter::HandlerFunc>([](ResponseWriter& w, Request&) {
      (void)w.Write("internal");
    });
    auto h = newE2EGatewayHandlerWithAuthenticator(mux, e2eidentity::NewStore(dir.path() + "/e2e_identity.json"),
                                                   std::make_shared<e2egateway::fakes::FakeAuthenticator>(), nullptr,
                                                   clock);
    h->relayEntry = relay;
    return h;
  }
  // Answers `r` and returns the status and body.
  static std::pair<int, std::string> Answer(e2eGatewayHandler& h, Request r) {
    netadapter::testutil::AnswerWriter w;
    h.ServeHTTP(w, r);
    return {w.status, w.body};
  }

  corvanta::testing::TempDir dir;
  base::FakeClock clock;
};

TEST_F(E2EEndpointTest, RequestChecksInOrder) {
  auto h = Make();
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"POST", [](Request& r) { r.method = "POST"; }, 405, "method not allowed\n"},
           {"POST without upgrade", [](Request& r) { r.method = "POST"; r.header.Del("Upgrade"); }, 405,
            "method not allowed\n"},
           {"key of 15 bytes", [](Request& r) { r.header.Set("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA"); }, 400,
            "websocket upgrade required\n"},
           {"key of 17 bytes", [](Request& r) { r.header.Set("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAAA="); },
            400, "websocket upgrade required\n"},
           {"v1 offered", [](Request& r) { r.header.Set("Sec-WebSocket-Protocol", "corvanta.e2e.v1"); }, 400,
            "e2e protocol corvanta.e2e.v1 is not supported\n"},
           {"v1 and v2 offered",
            [](Request& r) { r.header.Set("Sec-WebSocket-Protocol", "corvanta.e2e.v2, corvanta.e2e.v1"); }, 400,
            "e2e protocol corvanta.e2e.v1 is not supported\n"},
           {"bearer token", [](Request& r) { r.header.Set("Sec-WebSocket-Protocol", "bearer.x"); }, 401,
            "outer bearer authentication is not supported\n"},
           {"bearer alone", [](Request& r) { r.header.Set("Sec-WebSocket-Protocol", "corvanta.e2e.v2, bearer."); },
            401, "outer bearer authentication is not supported\n"},
       }) {
    SCOPED_TRACE(c.name);
    Request r = Handshake();
    c.change(r);
    EXPECT_EQ(Answer(*h, r), std::make_pair(c.status, c.body));
  }
  EXPECT_EQ(h->Active(), 0);
}

TEST_F(E2EEndpointTest, OtherPathsGoToTheRoutesOnlyOnTheDirectEntry) {
  Request r = Handshake();
  r.target = "/v3/api/sessions";
  EXPECT_EQ(Answer(*Make(), r), std::make_pair(200, std::string("internal")));
  EXPECT_EQ(Answer(*Make(true), r), std::make_pair(404, std::string("404 page not found\n")));
}

TEST_F(E2EEndpointTest, RegistryClosedAndIdentityUnavailable) {
  auto h = Make();
  h->connections = std::make_shared<E2EConnections>();
  EXPECT_FALSE(h->connections->Shutdown(base::Background())) << "nothing registered: at once";
  EXPECT_EQ(Answer(*h, Handshake()), std::make_pair(503, std::string("server shutting down\n")));

  // A directory where the file should be.
  ASSERT_EQ(::mkdir((dir.path() + "/dir.json").c_str(), 0700), 0);
  auto unreadable = newE2EGatewayHandlerWithAuthenticator(nullptr, e2eidentity::NewStore(dir.path() + "/dir.json"),
                                                          nullptr, nullptr, clock);
  EXPECT_EQ(Answer(*unreadable, Handshake()), std::make_pair(503, std::string("e2e identity unavailable\n")));
  EXPECT_EQ(unreadable->Active(), 0);
}

TEST(PreauthAdmission, ConcurrencyWindowsAndKnownAddresses) {
  base::FakeClock clock;
  detail::preauthAdmission a(clock);
  // Four at a time per address; a fifth waits until one leaves pre-authentication.
  std::vector<std::shared_ptr<detail::preauthTicket>> t;
  for (int i = 0; i < 4; ++i) t.push_back(a.acquire("203.0.113.1:1000"));
  for (const auto& ticket : t) ASSERT_TRUE(ticket);
  EXPECT_FALSE(a.acquire("203.0.113.1:1001"));
  t[0]->release();
  t[0]->release();  // once
  auto fifth = a.acquire("203.0.113.1:1002");
  ASSERT_TRUE(fifth);
  // Ten attempts per minute; a refunded one does not count.
  for (auto& ticket : t) ticket->release();
  fifth->release();
  for (int i = 5; i < 10; ++i) {
    auto x = a.acquire("203.0.113.1");
    ASSERT_TRUE(x) << i;
    x->release();
  }
  EXPECT_FALSE(a.acquire("203.0.113.1")) << "the eleventh attempt";
  fifth->refund();
  auto refunded = a.acquire("203.0.113.1");
  ASSERT_TRUE(refunded);
  refunded->release();
  clock.Advance(60 * base::Second);
  auto next_window = a.acquire("203.0.113.1");
  ASSERT_TRUE(next_window);
  next_window->release();
  fifth->refund();  // its window is gone: nothing

  // Sixty unknown addresses at a time; a known one still gets in.
  a.markKnown("198.51.100.9:5");
  std::vector<std::shared_ptr<detail::preauthTicket>> unknown;
  for (int i = 0; i < 60; ++i) unknown.push_back(a.acquire("192.0.2." + std::to_string(i + 1) + ":1"));
  for (const auto& ticket : unknown) ASSERT_TRUE(ticket);
  EXPECT_FALSE(a.acquire("192.0.2.200:1"));
  auto known = a.acquire("198.51.100.9:6");
  ASSERT_TRUE(known);
  EXPECT_FALSE(known->shared);
  clock.Advance(7 * 24 * base::Hour);
  EXPECT_FALSE(a.acquire("198.51.100.9:7")) << "known only for seven days";
  EXPECT_EQ(detail::preauthRemoteIP(""), "unknown");
  EXPECT_EQ(detail::preauthRemoteIP("[2001:db8::1]:80"), "2001:db8::1");
  EXPECT_EQ(detail::preauthRemoteIP("no-port"), "no-port");
}

TEST(PreauthLogLimiter, OneInfoLinePerAddressAndMinute) {
  base::FakeClock clock;
  detail::e2ePreauthLogLimiter l(clock);
  EXPECT_EQ(l.allow("a"), std::make_pair(true, 0));
  for (int i = 1; i <= 99; ++i) EXPECT_EQ(l.allow("a"), std::make_pair(false, i));
  clock.Advance(60 * base::Second);
  EXPECT_EQ(l.allow("a"), std::make_pair(true, 99));
  for (int i = 0; i < 255; ++i) (void)l.allow("addr-" + std::to_string(i));
  EXPECT_EQ(l.allow("one too many"), std::make_pair(false, 0));
}

TEST(E2ESessionLog, ClassificationAndDetailRanks) {
  base::FakeClock clock;
  detail::e2eSessionLife life(nullptr, clock, "", "direct");
  EXPECT_EQ(life.remote(), "unknown");
  life.setServer("dispatch");
  life.setServer("ctx_cancel");
  EXPECT_EQ(life.classify().detail, "dispatch");
  life.setServer("revoked");
  EXPECT_EQ(life.classify().detail, "revoked");

  detail::e2eSessionLife peer(nullptr, clock, "x", "relay");
  peer.noteRead(base::Error(std::make_shared<netadapter::CloseError>(1000, "")));
  auto k = peer.classify();
  EXPECT_EQ(k.reason, "peer_close");
  EXPECT_EQ(k.code, 1000);
  detail::e2eSessionLife dropped(nullptr, clock, "x", "relay");
  dropped.noteRead(base::Error(std::make_shared<netadapter::CloseError>(1006, "")));
  EXPECT_EQ(dropped.classify().reason, "read_error");
  detail::e2eSessionLife idle(nullptr, clock, "x", "relay");
  idle.logManagedAuth("dev");
  idle.noteRead(base::Errorf("websocket: read: %w", netadapter::ErrTimeout));
  k = idle.classify();
  EXPECT_EQ(k.reason, "read_deadline");
  EXPECT_EQ(k.detail, "heartbeat_or_idle");
  const std::string sid = detail::newE2ESessionID(nullptr);
  EXPECT_EQ(sid.size(), 8u);
  EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A phone over a real WebSocket: handshake, device proof, then the
// registry's shutdown close.
TEST_F(E2EEndpointTest, PhoneRunsASessionUntilShutdown) {
  auto h = newE2EGatewayHandlerWithAuthenticator(
      nullptr, e2eidentity::NewStore(dir.path() + "/e2e_identity.json"),
      std::make_shared<e2egateway::fakes::FakeAuthenticator>(), nullptr, base::RealClock());
  h->connections = std::make_shared<E2EConnections>();
  h->sessions = std::make_shared<E2ESessionCounter>();
  netadapter::testutil::LoopbackServer server(h);
  netadapter::WsDialOptions o;
  o.subprotocols = {"corvanta.e2e.v2"};
  auto ws = netadapter::DialWebSocket(server.URL("ws", "/e2e"), o);
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  EXPECT_EQ((*ws)->Subprotocol(), "corvanta.e2e.v2");
  base::Result<e2eidentity::Identity> id = e2eidentity::NewStore(dir.path() + "/e2e_identity.json").Load();
  ASSERT_TRUE(id.ok());
  corvanta::testing::E2EPhone phone(std::string(32, '\x07'), std::string(16, '\x01'));
  ASSERT_FALSE((*ws)->WriteMessage(netadapter::MessageType::kBinary, phone.Hello(id->Fingerprint, {"auth_capability_v1", "terminal_ws_capability_v1"})));
  base::Result<netadapter::WsMessage> server_hello = (*ws)->ReadMessage();
  ASSERT_TRUE(server_hello.ok()) << server_hello.error().Message();
  ASSERT_FALSE(phone.Finish(server_hello->data));

  e2eproto::LogicalFrame auth;
  auth.Metadata.Type = e2eproto::E2ELogicalType::kClientAuth;
  auth.Metadata.Id = "a";
  auth.Metadata.AuthScheme = "device_pop_v1";
  auth.Metadata.DeviceId = e2egateway::fakes::kDeviceID;
  auth.Metadata.Proof = "p";
  base::Result<std::string> container = e2eproto::EncodeLogicalFrame(auth, e2eproto::kDirectionClientToServer);
  ASSERT_TRUE(container.ok());
  ASSERT_FALSE(
      (*ws)->WriteMessage(netadapter::MessageType::kBinary, phone.Seal(e2eproto::kKindLogical, 1, *container)));
  base::Result<netadapter::WsMessage> answer = (*ws)->ReadMessage();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  base::Result<corvanta::testing::E2EPhone::Opened> opened = phone.Open(answer->data);
  ASSERT_TRUE(opened.ok());
  base::Result<e2eproto::LogicalFrame> reply =
      e2eproto::DecodeLogicalFrame(opened->plaintext, e2eproto::kDirectionServerToClient);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->Metadata.Status, 200);
  EXPECT_EQ(h->Active(), 1);

  EXPECT_FALSE(h->connections->Shutdown(base::Background()));
  base::Result<netadapter::WsMessage> end = (*ws)->ReadMessage();
  while (end.ok()) end = (*ws)->ReadMessage();  // heartbeats
  const auto* ce = base::As<netadapter::CloseError>(end.error());
  ASSERT_NE(ce, nullptr) << end.error().Message();
  EXPECT_EQ(ce->code(), 1001);
  EXPECT_EQ(ce->text(), "server shutting down");
  EXPECT_EQ(h->connections->Active(), 0);
  EXPECT_EQ(h->sessions->Active(), 0);
  EXPECT_FALSE(h->connections->Shutdown(base::Background())) << "a second shutdown closes nothing again";
}

}  // namespace
}  // namespace corvanta::relayagent
