#include <gtest/gtest.h>

#include <thread>

#include "base/context/context.h"
#include "base/sync/signal.h"
#include "server/internal/netadapter/testutil.h"

namespace corvanta::netadapter {
namespace {

using testutil::LoopbackServer;
using testutil::WsHandler;

base::Time Soon() { return base::Time::Now().Add(10 * base::Second); }

std::shared_ptr<WsConn> MustDial(const std::string& url, WsDialOptions o = {}) {
  auto c = DialWebSocket(url, std::move(o));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : nullptr;
}

TEST(WebSocket, MessageOneByteOverTheReadLimitClosesWith1009) {
  base::Signal done;
  base::Error server_err;
  LoopbackServer s(WsHandler({}, [&](WsConn& c) {
    c.SetReadLimit(16);
    if (auto m = c.ReadMessage(); m.ok()) (void)c.WriteMessage(m->type, m->data);
    server_err = c.ReadMessage().error();
    done.Fire();
  }));
  auto c = MustDial(s.URL("ws", "/"));
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->WriteMessage(MessageType::kBinary, std::string(16, 'a')));
  auto echo = c->ReadMessage();
  ASSERT_TRUE(echo.ok()) << echo.error().Message();
  EXPECT_EQ(echo->data, std::string(16, 'a'));
  ASSERT_FALSE(c->WriteMessage(MessageType::kBinary, std::string(17, 'b')));
  auto r = c->ReadMessage();
  const auto* ce = base::As<CloseError>(r.error());
  ASSERT_NE(ce, nullptr) << r.error().Message();
  EXPECT_EQ(ce->code(), kCloseTooBig);
  done.Wait();
  EXPECT_TRUE(base::Is(server_err, ErrReadLimit)) << server_err.Message();
}

TEST(WebSocket, WriterBlockedByAPeerThatNeverReadsFailsAtItsDeadline) {
  base::FakeClock clock;
  base::Signal done;
  base::Error write_err, read_err;
  UpgradeOptions o;
  o.clock = &clock;
  LoopbackServer s(WsHandler(o, [&](WsConn& c) {
    c.SetWriteDeadline(clock.Now().Add(base::Second));
    // Far more than the socket buffers hold.
    write_err = c.WriteMessage(MessageType::kBinary, std::string(32 << 20, 'x'));
    read_err = c.ReadMessage().error();
    done.Fire();
  }));
  auto c = MustDial(s.URL("ws", "/"));
  ASSERT_TRUE(c);
  clock.BlockUntil(1);  // the write is pending with its deadline armed
  clock.Advance(2 * base::Second);
  done.Wait();
  EXPECT_TRUE(base::Is(write_err, ErrTimeout)) << write_err.Message();
  EXPECT_TRUE(read_err) << "the connection stays usable after a timed-out write";
  auto r = c->ReadMessage();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(base::As<CloseError>(r.error()), nullptr) << r.error().Message();
}

TEST(WebSocket, CloseDuringPendingReadAndWriteEndsBothCalls) {
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "closed here" : "closed by the peer");
    base::FakeClock clock;
    base::Signal done;
    std::atomic<WsConn*> server_conn{nullptr};
    base::Error write_err, read_err;
    UpgradeOptions o;
    o.clock = &clock;
    LoopbackServer s(WsHandler(o, [&](WsConn& c) {
      // Deadlines far ahead only make the pending calls visible on the clock.
      c.SetReadDeadline(clock.Now().Add(base::Hour));
      c.SetWriteDeadline(clock.Now().Add(base::Hour));
      server_conn = &c;
      std::thread reader([&] { read_err = c.ReadMessage().error(); });
      write_err = c.WriteMessage(MessageType::kBinary, std::string(32 << 20, 'x'));
      reader.join();
      done.Fire();
    }));
    auto c = MustDial(s.URL("ws", "/"));
    ASSERT_TRUE(c);
    clock.BlockUntil(2);
    if (local) {
      server_conn.load()->Close();
      server_conn.load()->Close();  // a second Close is harmless
    } else {
      c->Close();
    }
    done.Wait();
    EXPECT_TRUE(write_err);
    EXPECT_TRUE(read_err);
    if (local) {
      EXPECT_TRUE(base::Is(read_err, ErrClosedConn)) << read_err.Message();
    }
  }
}

TEST(WebSocket, PeerTellsCloseFrameFromEndOfStream) {
  const std::string reason123(123, 'r');
  struct Case {
    const char* name;
    bool send_frame;
  };
  for (const Case& tc : {Case{"close frame", true}, Case{"no close frame", false}}) {
    SCOPED_TRACE(tc.name);
    base::Signal done;
    base::Error close_err;
    LoopbackServer s(WsHandler({}, [&](WsConn& c) {
      if (tc.send_frame) {
        close_err = c.WriteClose(kClosePolicy, reason123, Soon());
      } else {
        c.Close();
      }
      done.Fire();
    }));
    auto c = MustDial(s.URL("ws", "/"));
    ASSERT_TRUE(c);
    auto r = c->ReadMessage();
    done.Wait();
    if (tc.send_frame) {
      EXPECT_FALSE(close_err) << close_err.Message();
      const auto* ce = base::As<CloseError>(r.error());
      ASSERT_NE(ce, nullptr) << r.error().Message();
      EXPECT_EQ(ce->code(), kClosePolicy);
      EXPECT_EQ(ce->text(), reason123);
    } else {
      EXPECT_TRUE(base::Is(r.error(), ErrEOF)) << r.error().Message();
    }
  }
}

TEST(WebSocket, OverlongCloseReasonSendsNothingAndALaterCloseGoesOut) {
  base::Signal done;
  base::Error server_err;
  LoopbackServer s(WsHandler({}, [&](WsConn& c) {
    server_err = c.ReadMessage().error();
    done.Fire();
  }));
  auto c = MustDial(s.URL("ws", "/"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(base::Is(c->WriteClose(4001, std::string(124, 'x'), Soon()), ErrInvalidControlFrame));
  EXPECT_FALSE(c->WriteClose(4001, "bye now", Soon()));
  EXPECT_TRUE(base::Is(c->WriteClose(4002, "again", Soon()), ErrCloseSent));
  EXPECT_TRUE(base::Is(c->WriteMessage(MessageType::kBinary, "late"), ErrCloseSent));
  done.Wait();
  const auto* ce = base::As<CloseError>(server_err);
  ASSERT_NE(ce, nullptr) << server_err.Message();
  EXPECT_EQ(ce->code(), 4001);
  EXPECT_EQ(ce->text(), "bye now");
}

// The terminal endpoint's shape: one subprotocol required, origin checked.
std::shared_ptr<Handler> TerminalLikeHandler() {
  return std::make_shared<HandlerFunc>([](ResponseWriter& w, Request& r) {
    if (r.Path() != "/v3/ws") return WriteError(w, "404 page not found", 404);
    if (!HasToken(r.header.Values("Sec-WebSocket-Protocol"), "corvanta.v3")) {
      return WriteError(w, "websocket subprotocol corvanta.v3 required", 400);
    }
    UpgradeOptions o;
    o.subprotocol = "corvanta.v3";
    o.check_origin = [](const Request& r) { return r.header.Get("Origin") != "http://evil.example"; };
    auto c = Upgrade(w, r, o);
    if (!c.ok()) return;
    std::string got_pong;
    (*c)->SetPongHandler([&](std::string_view p) { got_pong = std::string(p); });
    for (;;) {
      auto m = (*c)->ReadMessage();
      if (!m.ok()) return;
      (void)(*c)->WriteMessage(m->type, m->data + " from " + r.remote_addr);
    }
  });
}

TEST(WebSocket, ClientDialledOverInProcessPairReachesTheServer) {
  for (bool opaque : {false, true}) {
    SCOPED_TRACE(opaque ? "opaque connection" : "socket pair");
    Server server(TerminalLikeHandler());
    WsDialOptions o;
    o.subprotocols = {"corvanta.v3"};
    o.dial.conn = testutil::ServePair(server, opaque, base::Background());
    auto c = MustDial("ws://127.0.0.1:0/v3/ws", o);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Subprotocol(), "corvanta.v3");
    std::string pong;
    c->SetPongHandler([&](std::string_view p) { pong = std::string(p); });
    ASSERT_FALSE(c->WriteControl(MessageType::kPing, "beat", Soon()));
    ASSERT_FALSE(c->WriteMessage(MessageType::kText, "hello"));
    auto m = c->ReadMessage();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m->type, MessageType::kText);
    EXPECT_EQ(m->data, "hello from 192.0.2.1:1234");
    EXPECT_EQ(pong, "beat");  // the pong came in ahead of the answer
    EXPECT_FALSE(c->WriteClose(kCloseNormal, "", Soon()));
  }
}

TEST(WebSocket, RefusedHandshakeReportsItsStatus) {
  LoopbackServer s(TerminalLikeHandler());
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> protocols;
    std::string origin;
    int status;
  };
  for (const Case& tc : {Case{"no subprotocol", "/v3/ws", {}, "", 400},
                         Case{"foreign origin", "/v3/ws", {"corvanta.v3"}, "http://evil.example", 403},
                         Case{"unknown path", "/v3/nope", {"corvanta.v3"}, "", 404}}) {
    SCOPED_TRACE(tc.name);
    WsDialOptions o;
    o.subprotocols = tc.protocols;
    if (!tc.origin.empty()) o.header.Set("Origin", tc.origin);
    auto c = DialWebSocket(s.URL("ws", tc.path), o);
    ASSERT_FALSE(c.ok());
    const auto* he = base::As<HandshakeError>(c.error());
    ASSERT_NE(he, nullptr) << c.error().Message();
    EXPECT_EQ(he->status(), tc.status);
  }
  // The handshake's own fields cannot be supplied: nothing is sent.
  WsDialOptions o;
  o.header.Set("sec-websocket-key", "x");
  auto c = DialWebSocket(s.URL("ws", "/v3/ws"), o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(base::As<HandshakeError>(c.error()), nullptr) << c.error().Message();
}

}  // namespace
}  // namespace corvanta::netadapter
