#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/sync/chan.h"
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

TEST(WebSocket, ReadDeadlineMovedDuringAReadIsTheOneThatCounts) {
  base::FakeClock clock;
  base::Signal first_done, done;
  std::atomic<WsConn*> server_conn{nullptr};
  base::Result<WsMessage> first = base::New("not read");
  base::Error second_err;
  UpgradeOptions o;
  o.clock = &clock;
  LoopbackServer s(WsHandler(o, [&](WsConn& c) {
    c.SetReadDeadline(clock.Now().Add(base::Second));
    server_conn = &c;
    first = c.ReadMessage();
    first_done.Fire();
    second_err = c.ReadMessage().error();
    done.Fire();
  }));
  auto c = MustDial(s.URL("ws", "/"));
  ASSERT_TRUE(c);
  clock.BlockUntil(1);  // the first read is pending
  // Moved later while pending, as a pong handler does: the first deadline
  // passes without effect.
  server_conn.load()->SetReadDeadline(clock.Now().Add(3 * base::Second));
  clock.Advance(2 * base::Second);
  ASSERT_FALSE(c->WriteMessage(MessageType::kText, "still here"));
  first_done.Wait();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->data, "still here");
  clock.BlockUntil(1);  // the second read is pending, due at 3s
  // Moved again: the alarm of the old deadline sets one for the new.
  server_conn.load()->SetReadDeadline(clock.Now().Add(2 * base::Second));
  clock.Advance(2 * base::Second);
  done.Wait();
  EXPECT_TRUE(base::Is(second_err, ErrTimeout)) << second_err.Message();
}

// A read that timed out leaves the stream writable, so the peer still gets
// the close frame instead of a bare end of stream.
TEST(WebSocket, CloseFrameFollowsAReadThatTimedOut) {
  base::FakeClock clock;
  base::Signal done;
  base::Error read_err, again_err;
  UpgradeOptions o;
  o.clock = &clock;
  LoopbackServer s(WsHandler(o, [&](WsConn& c) {
    c.SetReadDeadline(clock.Now().Add(base::Second));
    read_err = c.ReadMessage().error();
    again_err = c.ReadMessage().error();
    (void)c.WriteClose(kCloseNormal, "bye", clock.Now().Add(base::Hour));
    done.Fire();
  }));
  auto c = MustDial(s.URL("ws", "/"));
  ASSERT_TRUE(c);
  clock.BlockUntil(1);  // the read is pending with its deadline armed
  clock.Advance(2 * base::Second);
  done.Wait();
  EXPECT_TRUE(base::Is(read_err, ErrTimeout)) << read_err.Message();
  EXPECT_TRUE(base::Is(again_err, ErrTimeout)) << again_err.Message();
  auto r = c->ReadMessage();
  const auto* ce = base::As<CloseError>(r.error());
  ASSERT_NE(ce, nullptr) << r.error().Message();
  EXPECT_EQ(ce->code(), kCloseNormal);
  EXPECT_EQ(ce->text(), "bye");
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


// ---- frames on the wire, written and read by hand ----

// One frame as a client sends it (masked unless `masked` is false), or as a
// server does when `masked` is false.
std::string Frame(int op, std::string_view payload, bool fin = true, bool masked = true, unsigned rsv = 0) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | rsv | op));
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(mask_bit | payload.size()));
  } else {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size()));
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ (masked ? key[i % 4] : 0)));
  return f;
}

std::string ClosePayload(int code, std::string_view reason = "") {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code)};
  return p.append(reason);
}

bool ReadExactly(Conn& c, char* out, size_t n) {
  while (n > 0) {
    auto r = c.Read(std::span<char>(out, n));
    if (!r.ok()) return false;
    out += *r;
    n -= *r;
  }
  return true;
}

struct WireFrame {
  int op = -1;  // -1: the stream ended
  std::string payload;
};

// Reads one unmasked frame (as servers send them).
WireFrame ReadFrame(Conn& c) {
  unsigned char h[2];
  if (!ReadExactly(c, reinterpret_cast<char*>(h), 2)) return {};
  size_t len = h[1] & 0x7f;
  if (len == 126) {
    unsigned char ext[2];
    if (!ReadExactly(c, reinterpret_cast<char*>(ext), 2)) return {};
    len = (size_t{ext[0]} << 8) | ext[1];
  }
  WireFrame f{h[0] & 0x0f, std::string(len, '\0')};
  if (!ReadExactly(c, f.payload.data(), len)) return {};
  return f;
}

std::string ReadHead(Conn& c) {
  std::string got;
  char ch;
  while (!got.ends_with("\r\n\r\n") && ReadExactly(c, &ch, 1)) got.push_back(ch);
  return got;
}

// A server on one end of an in-process pair, upgraded by hand from the
// other end (with the key and answer of RFC 6455's example).
struct RawClient {
  explicit RawClient(std::function<void(WsConn&)> on_conn, const base::Clock* clock = nullptr)
      : server(WsHandler(UpgradeOptions{.subprotocol = "", .check_origin = nullptr, .clock = clock},
                         std::move(on_conn))) {
    auto pair = NewConnPair();
    EXPECT_TRUE(pair.ok());
    EXPECT_FALSE(server.ServeConn(std::move(pair->first), base::Background(), "192.0.2.1:1"));
    peer = std::move(pair->second);
    EXPECT_FALSE(peer->Write(std::string_view(
        "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")));
    std::string head = ReadHead(*peer);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
  }
  Server server;
  std::unique_ptr<Conn> peer;
};

TEST(WebSocketFrames, PeerFaultsCloseTheConnectionWithTheirCode) {
  struct Case {
    const char* name;
    std::string bytes;
    int code;
  };
  const std::string overlong_length = std::string("\x82\xfe\x00\x05", 4) + "\x12\x34\x56\x78" + "hello";
  for (const Case& tc : {
           Case{"unmasked frame", Frame(2, "data", true, false), kCloseProtocolError},
           Case{"reserved bit", Frame(2, "data", true, true, 0x40), kCloseProtocolError},
           Case{"unknown opcode", Frame(3, "data"), kCloseProtocolError},
           Case{"fragmented ping", Frame(9, "p", false), kCloseProtocolError},
           Case{"continuation first", Frame(0, "data"), kCloseProtocolError},
           Case{"new message inside one", Frame(1, "a", false) + Frame(2, "b"), kCloseProtocolError},
           Case{"length not in its shortest form", overlong_length, kCloseProtocolError},
           Case{"close code never sent", Frame(8, ClosePayload(kCloseNoStatus)), kCloseProtocolError},
           Case{"close frame of one byte", Frame(8, "x"), kCloseProtocolError},
           Case{"text not UTF-8", Frame(1, "ok \xc3\x28"), 1007},
           Case{"fragmented text ending mid-character", Frame(1, "\xe2\x82", false) + Frame(0, "", true), 1007},
       }) {
    SCOPED_TRACE(tc.name);
    base::Signal done;
    base::Error read_err, later_err;
    RawClient rc([&](WsConn& c) {
      read_err = c.ReadMessage().error();
      later_err = c.ReadMessage().error();
      done.Fire();
    });
    ASSERT_FALSE(rc.peer->Write(std::string_view(tc.bytes)));
    WireFrame f = ReadFrame(*rc.peer);
    EXPECT_EQ(f.op, 8);
    EXPECT_EQ(f.payload, ClosePayload(tc.code));
    EXPECT_EQ(ReadFrame(*rc.peer).op, -1) << "the connection ends after the close frame";
    done.Wait();
    EXPECT_TRUE(read_err);
    EXPECT_EQ(base::As<CloseError>(read_err), nullptr) << read_err.Message();
    EXPECT_EQ(later_err, read_err) << "a failed read stays failed";
  }
}

TEST(WebSocketFrames, FragmentsAndControlFramesInBetween) {
  base::Signal done;
  base::Error close_err;
  std::string pong;
  RawClient rc([&](WsConn& c) {
    c.SetPongHandler([&](std::string_view p) { pong = std::string(p); });
    auto m = c.ReadMessage();
    if (m.ok()) (void)c.WriteMessage(m->type, m->data);
    close_err = c.ReadMessage().error();
    done.Fire();
  });
  // "h\xc3\xa9llo" in three fragments, the character split between two,
  // with a ping and an unasked pong in between.
  ASSERT_FALSE(rc.peer->Write(std::string_view(Frame(1, "h\xc3", false) + Frame(9, "are you there") +
                                              Frame(0, "\xa9l", false) + Frame(10, "beat") + Frame(0, "lo"))));
  WireFrame f = ReadFrame(*rc.peer);
  EXPECT_EQ(f.op, 10);
  EXPECT_EQ(f.payload, "are you there");
  f = ReadFrame(*rc.peer);
  EXPECT_EQ(f.op, 1);
  EXPECT_EQ(f.payload, "h\xc3\xa9llo");
  ASSERT_FALSE(rc.peer->Write(std::string_view(Frame(8, ClosePayload(kCloseGoingAway, "bye")))));
  f = ReadFrame(*rc.peer);
  EXPECT_EQ(f.op, 8);
  EXPECT_EQ(f.payload, ClosePayload(kCloseGoingAway)) << "the echo repeats the code only";
  done.Wait();
  EXPECT_EQ(pong, "beat");
  const auto* ce = base::As<CloseError>(close_err);
  ASSERT_NE(ce, nullptr) << close_err.Message();
  EXPECT_EQ(ce->code(), kCloseGoingAway);
  EXPECT_EQ(ce->text(), "bye");
}

// Reads the rest of a message in pieces of at most `piece` bytes; the error
// that ended it (ErrEOF at its end).
std::pair<std::vector<std::string>, base::Error> ReadPieces(WsMessageReader& r, size_t piece) {
  std::vector<std::string> pieces;
  for (;;) {
    std::string buf(piece, '\0');
    base::Result<size_t> n = r.Read(buf);
    if (!n.ok()) return {pieces, n.error()};
    pieces.push_back(buf.substr(0, *n));
  }
}

TEST(WebSocketFrames, NextReaderStreamsAMessageAsItsFramesArrive) {
  base::Chan<std::string> pieces{16};
  base::Signal done;
  base::Error end_err, stale_err, limit_err;
  std::string skipped_to;
  // What the reader announces after NextReader and after each read: the rest
  // of the current frame only.
  std::vector<uint64_t> announced;
  uint64_t stale_announced = 99;
  RawClient rc([&](WsConn& c) {
    c.SetReadLimit(8);
    base::Result<WsMessageReader> r = c.NextReader();
    if (!r.ok() || r->type() != MessageType::kText) return done.Fire();
    announced.push_back(r->Announced());
    for (;;) {
      char buf[3];
      base::Result<size_t> n = r->Read(buf);
      if (!n.ok()) {
        end_err = n.error();
        break;
      }
      announced.push_back(r->Announced());
      (void)pieces.Send(std::string(buf, *n));
    }
    // A message left half read is skipped by the next NextReader; its reader is done.
    base::Result<WsMessageReader> partial = c.NextReader();
    char one;
    if (partial.ok()) (void)partial->Read(std::span<char>(&one, 1));
    base::Result<WsMessageReader> next = c.NextReader();
    if (partial.ok()) {
      stale_err = partial->Read(std::span<char>(&one, 1)).error();
      stale_announced = partial->Announced();
    }
    if (next.ok()) {
      for (const std::string& p : ReadPieces(*next, 64).first) skipped_to += p;
    }
    // Eight bytes in two frames fit the limit, nine do not.
    base::Result<WsMessageReader> over = c.NextReader();
    if (over.ok()) limit_err = ReadPieces(*over, 64).second;
    done.Fire();
  });
  // The first piece is read before the rest of the message is sent.
  ASSERT_FALSE(rc.peer->Write(std::string_view(Frame(1, "h\xc3", false))));
  EXPECT_EQ(pieces.Recv(), "h\xc3");
  ASSERT_FALSE(rc.peer->Write(std::string_view(Frame(9, "ping") + Frame(0, "\xa9llo"))));
  WireFrame pong = ReadFrame(*rc.peer);
  EXPECT_EQ(pong.op, 10);
  EXPECT_EQ(pong.payload, "ping");
  EXPECT_EQ(pieces.Recv(), "\xa9ll");
  EXPECT_EQ(pieces.Recv(), "o");
  ASSERT_FALSE(rc.peer->Write(std::string_view(Frame(2, "xyz") + Frame(2, "abcd", false) + Frame(0, "efgh") +
                                              Frame(2, "12345", false) + Frame(0, "6789"))));
  WireFrame close = ReadFrame(*rc.peer);
  EXPECT_EQ(close.op, 8);
  EXPECT_EQ(close.payload, ClosePayload(kCloseTooBig));
  done.Wait();
  EXPECT_EQ(announced, (std::vector<uint64_t>{2, 0, 1, 0}));
  EXPECT_EQ(stale_announced, 0u);
  EXPECT_EQ(end_err, ErrEOF) << end_err.Message();
  EXPECT_EQ(stale_err, ErrMessageSkipped) << stale_err.Message();
  EXPECT_EQ(skipped_to, "abcdefgh");
  EXPECT_TRUE(base::Is(limit_err, ErrReadLimit)) << limit_err.Message();
}

TEST(WebSocketFrames, ReadDeadlineAppliesToEveryPartOfAMessage) {
  base::FakeClock clock;
  base::Signal first_read, done;
  base::Result<size_t> first = base::New("not read");
  base::Error second_err, later_err;
  RawClient rc(
      [&](WsConn& c) {
        c.SetReadDeadline(clock.Now().Add(base::Second));
        base::Result<WsMessageReader> r = c.NextReader();
        if (r.ok()) {
          char buf[16];
          first = r->Read(buf);
          first_read.Fire();
          second_err = r->Read(buf).error();
        }
        later_err = c.NextReader().error();
        done.Fire();
      },
      &clock);
  ASSERT_FALSE(rc.peer->Write(std::string_view(Frame(2, "begun", false))));
  first_read.Wait();
  clock.BlockUntil(1);  // the second read waits for a frame that never comes
  clock.Advance(2 * base::Second);
  done.Wait();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*first, 5u);
  EXPECT_TRUE(base::Is(second_err, ErrTimeout)) << second_err.Message();
  EXPECT_TRUE(base::Is(later_err, ErrTimeout)) << later_err.Message();
}

TEST(WebSocketFrames, MessagesOfEveryLengthFormEchoIntact) {
  LoopbackServer s(WsHandler({}, [](WsConn& c) {
    for (;;) {
      auto m = c.ReadMessage();
      if (!m.ok() || c.WriteMessage(m->type, m->data)) return;
    }
  }));
  auto c = MustDial(s.URL("ws", "/"));
  ASSERT_TRUE(c);
  // Lengths around the masking loop's 16- and 64-byte steps too.
  for (size_t size : {size_t{0}, size_t{15}, size_t{17}, size_t{64}, size_t{125}, size_t{126}, size_t{1001},
                      size_t{65535}, size_t{65536}, size_t{(1 << 20) + 3}}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + i / 251);
    ASSERT_FALSE(c->WriteMessage(MessageType::kBinary, data));
    auto m = c->ReadMessage();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m->type, MessageType::kBinary);
    EXPECT_TRUE(m->data == data);
  }
  const std::string text = "gr\xc3\xbc\xc3\x9f \xf0\x9f\x91\x8b";
  ASSERT_FALSE(c->WriteMessage(MessageType::kText, text));
  auto m = c->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->type, MessageType::kText);
  EXPECT_EQ(m->data, text);
}

// Parts of odd lengths, so that the client's masking pieces (64 KiB) and
// the parts' boundaries fall apart; the server answers in more parts than it
// keeps inline.
TEST(WebSocketFrames, MessageWrittenInPartsArrivesAsOne) {
  auto split = [](std::string_view data, size_t step) {
    std::vector<std::string_view> parts;
    for (size_t off = 0; off < data.size(); off += step) parts.push_back(data.substr(off, step));
    return parts;
  };
  LoopbackServer s(WsHandler({}, [&](WsConn& c) {
    for (;;) {
      auto m = c.ReadMessage();
      if (!m.ok()) return;
      std::vector<std::string_view> parts = split(m->data, m->data.size() / 11 + 1);
      parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(parts.size() / 2), std::string_view());
      if (c.WriteMessage(m->type, parts)) return;
    }
  }));
  auto c = MustDial(s.URL("ws", "/"));
  ASSERT_TRUE(c);
  for (size_t size : {size_t{0}, size_t{13}, size_t{200'003}}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + i / 251);
    ASSERT_FALSE(c->WriteMessage(MessageType::kBinary, split(data, 12'345)));
    auto m = c->ReadMessage();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m->type, MessageType::kBinary);
    EXPECT_TRUE(m->data == data);
  }
}

std::string AcceptFor(std::string_view key) {
  std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[20];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  unsigned char out[32];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

TEST(WebSocketFrames, ClientChecksTheAnswerAndKeepsFramesSentWithIt) {
  for (bool right_key : {true, false}) {
    SCOPED_TRACE(right_key ? "right accept key" : "wrong accept key");
    auto pair = NewConnPair();
    ASSERT_TRUE(pair.ok());
    std::shared_ptr<Conn> server_end = std::move(pair->first);
    std::string request;
    std::thread server([&] {
      request = ReadHead(*server_end);
      std::string key;
      if (size_t at = request.find("Sec-WebSocket-Key: "); at != std::string::npos) {
        key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
      }
      // The first message travels in the same write as the answer.
      std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " +
                           (right_key ? AcceptFor(key) : AcceptFor("other")) + "\r\n\r\n" +
                           Frame(1, "early", true, false);
      (void)server_end->Write(std::string_view(answer));
    });
    auto shared_end = std::make_shared<std::unique_ptr<Conn>>(std::move(pair->second));
    WsDialOptions o;
    o.dial.conn = [shared_end]() -> base::Result<std::unique_ptr<Conn>> { return std::move(*shared_end); };
    auto c = DialWebSocket("ws://example.test/v3/ws", o);
    server.join();
    EXPECT_TRUE(request.starts_with("GET /v3/ws HTTP/1.1\r\nHost: example.test\r\n")) << request;
    if (!right_key) {
      ASSERT_FALSE(c.ok());
      const auto* he = base::As<HandshakeError>(c.error());
      ASSERT_NE(he, nullptr) << c.error().Message();
      EXPECT_EQ(he->status(), 101);
      continue;
    }
    ASSERT_TRUE(c.ok()) << c.error().Message();
    auto m = (*c)->ReadMessage();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m->data, "early");
  }
}

}  // namespace
}  // namespace corvanta::netadapter
