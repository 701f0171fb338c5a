#include "server/internal/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "server/internal/app/log_watch_for_test.h"
#include "server/internal/netadapter/testutil.h"
#include "server/internal/tunnel/tunnel_fixture_for_test.h"

namespace corvanta::tunnel {
namespace {

using testing::loopbackTarget;
using testing::tunnelServer;

TEST(TunnelHandler, RefusalsComeInOrderAsPlainTextAnswers) {
  struct Case {
    const char* name;
    bool subprotocol;
    bool principal;
    std::string query;
    bool allow;
    int status;
    std::string text;
    std::vector<std::string> limiter_calls;
  };
  const std::vector<Case> cases = {
      {"no subprotocol", false, false, "port=abc", true, 400, "websocket subprotocol corvanta.v3 required", {}},
      {"no principal", true, false, "port=abc", true, 401, "Unauthorized", {}},
      {"missing port", true, true, "host=localhost", true, 400, "missing port", {}},
      {"port zero", true, true, "port=0", true, 400, "invalid port", {}},
      {"port too big", true, true, "port=65536", true, 400, "invalid port", {}},
      {"port word", true, true, "port=abc", true, 400, "invalid port", {}},
      {"ssh", true, true, "port=22", true, 400, "port not allowed", {}},
      {"dns", true, true, "port=53&host=localhost", true, 400, "port not allowed", {}},
      {"host name", true, true, "port=8080&host=localhost", true, 400, "invalid host", {}},
      {"lan host", true, true, "port=%208080%20&host=192.168.1.10", true, 400, "host not loopback", {}},
      {"no slot", true, true, "port=8080", false, 503, "server unavailable", {"acquire"}},
  };
  for (const Case& c : cases) {
    auto limiter = std::make_shared<testing::recordingLimiter>();
    limiter->allow = c.allow;
    Handler h(Deps{limiter, {}, nullptr});
    netadapter::Request r;
    r.method = "GET";
    r.target = "/v3/tunnel?" + c.query;
    r.remote_addr = "192.0.2.1:1234";
    if (c.subprotocol) r.header.Set("Sec-WebSocket-Protocol", "corvanta.v3");
    r.ctx = c.principal ? testing::DeviceContext() : base::Background();
    app::logWatch log;
    netadapter::testutil::AnswerWriter w;
    h.ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.text + "\n") << c.name;
    EXPECT_EQ(limiter->calls(), c.limiter_calls) << c.name;
    if (c.status == 401) {
      EXPECT_TRUE(log.saw("error", "TUNNEL", "missing device principal from 192.0.2.1:1234"));
    }
  }
}

TEST(TunnelHandler, PortsHostsAndOrigins) {
  EXPECT_EQ(*detail::parseTargetPort(" 8080 "), 8080);
  using Hosts = std::vector<std::string>;
  const std::vector<std::pair<std::string, Hosts>> hosts = {
      {"", {"127.0.0.1", "::1"}},     {" * ", {"127.0.0.1", "::1"}}, {"127.0.0.2", {"127.0.0.2"}},
      {"0.0.0.0", {"127.0.0.1"}},     {"::", {"::1"}},               {"::ffff:0.0.0.0", {"127.0.0.1"}},
      {"::1", {"::1"}},
  };
  for (const auto& [text, want] : hosts) {
    auto got = detail::loopbackDialHosts(text);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  const std::vector<std::pair<std::string, bool>> origins = {
      {"", true},           {"  ", true},           {"corvanta://app", true}, {"CorVanta://app", true},
      {"https://x", false}, {"corvantax://a", false}, {"null", false},          {"corvanta", false},
  };
  for (const auto& [origin, allowed] : origins) {
    netadapter::Request r;
    if (!origin.empty()) r.header.Set("Origin", origin);
    EXPECT_EQ(detail::allowTunnelOrigin(r), allowed) << origin;
  }

  // Another scheme is refused by the upgrade itself; the slot goes back.
  tunnelServer srv(Deps{});
  auto refused = srv.Open("port=8080", "https://example.test");
  ASSERT_FALSE(refused.ok());
  auto* handshake = base::As<netadapter::HandshakeError>(refused.error());
  ASSERT_NE(handshake, nullptr) << refused.error().Message();
  EXPECT_EQ(handshake->status(), 403);
  ASSERT_TRUE(srv.limiter->WaitReleased());
  EXPECT_EQ(srv.limiter->calls(), (std::vector<std::string>{"acquire", "release"}));
}

TEST(TunnelHandler, FallsBackToIPv6WhenNothingListensOnIPv4) {
  loopbackTarget v6("[::1]:0");
  if (v6.listen_fd < 0) GTEST_SKIP() << "no IPv6 loopback here";
  const int port = v6.Port();
  {
    // Nothing may listen on the same port on IPv4.
    auto probe = base::net::ListenTCP("127.0.0.1:" + std::to_string(port));
    if (!probe.ok()) GTEST_SKIP() << "another program listens on the IPv4 port";
    ::close(*probe);
  }
  auto d = detail::dialTarget(base::Background(), {"127.0.0.1", "::1"}, port);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->addr, "[::1]:" + std::to_string(port));
}

// Reads the next message, which must be `type` with `data`.
void ExpectMessage(netadapter::WsConn& ws, netadapter::MessageType type, const std::string& data) {
  auto m = ws.ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->type, type);
  EXPECT_EQ(m->data, data);
}

// The phone's next read reports the server's close frame.
void ExpectClose(netadapter::WsConn& ws, int code, const std::string& reason) {
  auto m = ws.ReadMessage();
  ASSERT_FALSE(m.ok());
  auto* c = base::As<netadapter::CloseError>(m.error());
  ASSERT_NE(c, nullptr) << m.error().Message();
  EXPECT_EQ(c->code(), code);
  EXPECT_EQ(c->text(), reason);
}

const std::vector<std::string> kGivenBack = {"acquire", "register", "unregister", "release"};

TEST(TunnelHandler, TargetClosesFirst) {
  loopbackTarget target;
  tunnelServer srv(Deps{});
  app::logWatch log;
  auto ws = srv.Open("port=" + std::to_string(target.Port()) + "&host=127.0.0.1");
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  target.Accept();
  ASSERT_GE(target.conn_fd, 0);
  EXPECT_EQ((*ws)->Subprotocol(), "corvanta.v3");
  const std::string addr = "127.0.0.1:" + std::to_string(target.Port());
  EXPECT_TRUE(log.saw("info", "TUNNEL", "forward opened: remote=192.0.2.1:1234 target=" + addr));

  target.Write("hello");
  ASSERT_EQ(::shutdown(target.conn_fd, SHUT_WR), 0);
  ExpectMessage(**ws, netadapter::MessageType::kBinary, "hello");
  ExpectMessage(**ws, netadapter::MessageType::kText, "");
  // Still open for the phone's data.
  ASSERT_FALSE((*ws)->WriteMessage(netadapter::MessageType::kBinary, "more"));
  EXPECT_EQ(target.Read(4), "more");
  // The phone's half-close ends everything.
  ASSERT_FALSE((*ws)->WriteMessage(netadapter::MessageType::kText, "bye"));
  EXPECT_TRUE(target.ReadsEOF());
  EXPECT_FALSE((*ws)->ReadMessage().ok());
  ASSERT_TRUE(srv.limiter->WaitReleased());
  EXPECT_TRUE(log.saw("info", "TUNNEL", "forward closed: remote=192.0.2.1:1234 target=" + addr));
  EXPECT_EQ(srv.limiter->calls(), kGivenBack);
}

TEST(TunnelHandler, PhoneHalfClosesFirst) {
  loopbackTarget target;
  tunnelServer srv(Deps{});
  auto ws = srv.Open("port=" + std::to_string(target.Port()));
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  target.Accept();
  ASSERT_GE(target.conn_fd, 0);

  ASSERT_FALSE((*ws)->WriteMessage(netadapter::MessageType::kBinary, "abc"));
  ASSERT_FALSE((*ws)->WriteMessage(netadapter::MessageType::kText, ""));
  EXPECT_EQ(target.Read(4), "abc");  // then end of stream
  target.Write("late output");
  ExpectMessage(**ws, netadapter::MessageType::kBinary, "late output");
  ASSERT_FALSE((*ws)->WriteMessage(netadapter::MessageType::kText, "again"));  // ignored
  ASSERT_FALSE((*ws)->WriteMessage(netadapter::MessageType::kBinary, "x"));
  ExpectClose(**ws, 1002, "data after half-close");
  ASSERT_TRUE(srv.limiter->WaitReleased());
  EXPECT_EQ(srv.limiter->calls(), kGivenBack);
}

TEST(TunnelHandler, DialFailureIdleAndShutdown) {
  // Nothing listens on a port that was just given back.
  int free_port;
  {
    loopbackTarget gone;
    free_port = gone.Port();
  }
  {
    tunnelServer srv(Deps{});
    auto ws = srv.Open("port=" + std::to_string(free_port) + "&host=127.0.0.1");
    ASSERT_TRUE(ws.ok()) << ws.error().Message();
    ExpectClose(**ws, 1011, "dial target failed");
    ASSERT_TRUE(srv.limiter->WaitReleased());
    EXPECT_EQ(srv.limiter->calls(), kGivenBack);
  }
  {
    base::FakeClock clock;
    loopbackTarget target;
    tunnelServer srv(Deps{nullptr, {}, &clock});
    auto ws = srv.Open("port=" + std::to_string(target.Port()));
    ASSERT_TRUE(ws.ok()) << ws.error().Message();
    target.Accept();
    target.Write("x");
    ExpectMessage(**ws, netadapter::MessageType::kBinary, "x");  // the pump and its watchdog run
    clock.Advance(10 * base::Minute);
    EXPECT_FALSE((*ws)->ReadMessage().ok());  // closed without a close frame
    EXPECT_TRUE(target.ReadsEOF());
    ASSERT_TRUE(srv.limiter->WaitReleased());
  }
  {
    loopbackTarget target;
    tunnelServer srv(Deps{});
    auto ws = srv.Open("port=" + std::to_string(target.Port()));
    ASSERT_TRUE(ws.ok()) << ws.error().Message();
    target.Accept();
    ASSERT_TRUE(srv.limiter->WaitRegistered());
    std::shared_ptr<ShutdownCloser> active = srv.limiter->active();
    ASSERT_NE(active, nullptr);
    active->CloseForShutdown();
    active->CloseForShutdown();  // once
    ExpectClose(**ws, 1001, "server shutting down");
    EXPECT_TRUE(target.ReadsEOF());
    ASSERT_TRUE(srv.limiter->WaitReleased());
    EXPECT_EQ(srv.limiter->calls(), kGivenBack);
  }
}

}  // namespace
}  // namespace corvanta::tunnel
