#include "server/internal/yamux/yamux.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "server/internal/netadapter/conn.h"

namespace corvanta::yamux {
namespace {

using netadapter::Conn;

std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pair() {
  auto pair = netadapter::NewConnPair("10.0.0.1:1000", "10.0.0.2:2000");
  EXPECT_TRUE(pair.ok()) << pair.error().Message();
  return std::move(*pair);
}

Config WithClock(const base::Clock& clock, bool keep_alive = true) {
  Config c = DefaultConfig();
  c.clock = &clock;
  c.enable_keep_alive = keep_alive;
  return c;
}

// For tests that move much data over the real clock: a loaded machine can
// leave a connection write waiting on its reader for longer than the default
// watchdog allows, and these tests are not about that watchdog.
Config Unhurried() {
  Config c = DefaultConfig();
  c.connection_write_timeout = base::Minute * 10;
  return c;
}

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

base::Result<std::string> ReadN(Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    base::Result<size_t> r = c.Read(std::span<char>(out.data() + got, n - got));
    if (!r.ok()) return r.error();
    got += *r;
  }
  return out;
}

// The far end of a session, speaking frames by hand.
struct RawPeer {
  std::unique_ptr<Conn> conn;

  // The session may hang up halfway through a frame it refuses.
  base::Error Send(Header h, std::string_view body = {}) {
    std::array<char, kHeaderSize> raw;
    EncodeHeader(h, raw);
    std::string frame(raw.data(), raw.size());
    frame += body;
    return conn->Write(frame);
  }
  Header Next(std::string* body = nullptr) {
    base::Result<std::string> raw = ReadN(*conn, kHeaderSize);
    EXPECT_TRUE(raw.ok()) << raw.error().Message();
    if (!raw.ok()) return Header{kProtoVersion, 0xff, 0, 0, 0};
    base::Result<Header> h = DecodeHeader(std::span<const char, kHeaderSize>(raw->data(), kHeaderSize));
    EXPECT_TRUE(h.ok());
    if (h->type == kTypeData && h->length > 0) {
      base::Result<std::string> b = ReadN(*conn, h->length);
      EXPECT_TRUE(b.ok());
      if (body != nullptr) *body = b.value_or("");
    }
    return *h;
  }
  // Pings the session and waits for the answer, skipping other frames: the
  // session has handled everything sent before.
  void Sync() {
    EXPECT_FALSE(Send({kProtoVersion, kTypePing, kFlagSYN, 0, 777}));
    for (;;) {
      Header h = Next();
      if (h.type == 0xff) return;
      if (h.type == kTypePing && h.flags == kFlagACK && h.length == 777) return;
    }
  }
};

TEST(YamuxTest, HeaderRoundTripsAndRefusesUnknownBytes) {
  const Header h{kProtoVersion, kTypeWindowUpdate, kFlagSYN | kFlagFIN, 0x01020304, 0xa0b0c0d0};
  std::array<char, kHeaderSize> raw;
  EncodeHeader(h, raw);
  EXPECT_EQ(std::string(raw.data(), raw.size()),
            std::string("\x00\x01\x00\x05\x01\x02\x03\x04\xa0\xb0\xc0\xd0", kHeaderSize));
  base::Result<Header> back = DecodeHeader(raw);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);

  struct Case {
    uint8_t version, type;
    const base::Error* want;
  };
  for (const Case& c : {Case{1, kTypeData, &ErrInvalidVersion}, Case{0, 4, &ErrInvalidMsgType},
                        Case{0, 0xff, &ErrInvalidMsgType}}) {
    raw[0] = static_cast<char>(c.version);
    raw[1] = static_cast<char>(c.type);
    base::Result<Header> r = DecodeHeader(raw);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << r.error().Message();
  }
}

TEST(YamuxTest, ConcurrentStreamsEchoIntactWithOddIdsAndPeerOpenedStreamsAreAccepted) {
  auto [a, b] = Pair();
  auto client = Session::Client(std::move(a), Unhurried());
  auto server = Session::Server(std::move(b), Unhurried());
  ASSERT_TRUE(client.ok() && server.ok());
  EXPECT_EQ((*client)->RemoteAddr(), "10.0.0.2:2000");

  constexpr int kStreams = 100;
  constexpr size_t kBytes = 600 * 1024;  // more than two windows
  std::thread echo([&] {
    std::vector<std::thread> workers;
    for (int i = 0; i < kStreams; ++i) {
      auto s = (*server)->AcceptStream();
      if (!s.ok()) break;
      workers.emplace_back([s = std::move(*s)]() mutable {
        std::vector<char> buf(32 * 1024);
        for (;;) {
          base::Result<size_t> n = s->Read(buf);
          if (!n.ok()) break;
          if (s->Write(std::span<const char>(buf.data(), *n))) break;
        }
        (void)s->CloseWrite();
      });
    }
    for (auto& w : workers) w.join();
  });

  std::vector<std::thread> users;
  std::vector<std::string> failures(kStreams);
  std::vector<uint32_t> ids(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    users.emplace_back([&, i] {
      auto s = (*client)->OpenStream();
      if (!s.ok()) {
        failures[i] = s.error().Message();
        return;
      }
      ids[i] = (*s)->StreamID();
      EXPECT_EQ((*s)->LocalAddr(), "10.0.0.1:1000");
      const std::string want = Pattern(kBytes, i);
      std::thread writer([&] {
        for (size_t off = 0; off < want.size(); off += 64 * 1024)
          EXPECT_FALSE((*s)->Write(std::span<const char>(want.data() + off, std::min<size_t>(64 * 1024, want.size() - off))));
        EXPECT_FALSE((*s)->CloseWrite());
      });
      base::Result<std::string> got = ReadN(**s, kBytes);
      writer.join();
      if (!got.ok() || *got != want) failures[i] = "echo differs";
      char one;
      base::Result<size_t> end = (*s)->Read(std::span<char>(&one, 1));
      if (end.ok() || !base::Is(end.error(), base::ErrEOF)) failures[i] = "no end of stream";
    });
  }
  for (auto& u : users) u.join();
  echo.join();
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_EQ(failures[i], "") << "stream " << i;
    EXPECT_EQ(ids[i] % 2, 1u);
  }

  // The other direction: the server opens, the client accepts an even id.
  auto opened = (*server)->OpenStream();
  ASSERT_TRUE(opened.ok());
  ASSERT_FALSE((*opened)->Write(std::string_view("hello")));
  auto accepted = (*client)->AcceptStream();
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ((*accepted)->StreamID() % 2, 0u);
  base::Result<std::string> hello = ReadN(**accepted, 5);
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(*hello, "hello");
}

TEST(YamuxTest, StalledReaderHoldsOnlyItsOwnStreamAtTheWindow) {
  base::FakeClock clock;
  auto [a, b] = Pair();
  auto client = Session::Client(std::move(a), WithClock(clock));
  auto server = Session::Server(std::move(b), WithClock(clock));
  ASSERT_TRUE(client.ok() && server.ok());

  auto stalled = (*client)->OpenStream();
  auto other = (*client)->OpenStream();
  ASSERT_TRUE(stalled.ok() && other.ok());
  const std::string big = Pattern(kInitialStreamWindow + 1, 7);
  ASSERT_FALSE((*stalled)->Write(std::string_view(big).substr(0, kInitialStreamWindow)));
  std::atomic<bool> done{false};
  base::Error stalled_err;
  std::thread writer([&] {
    stalled_err = (*stalled)->Write(std::string_view(big).substr(kInitialStreamWindow));
    done = true;
  });
  auto s1 = (*server)->AcceptStream();
  auto s2 = (*server)->AcceptStream();
  ASSERT_TRUE(s1.ok() && s2.ok());
  // The other stream moves four windows while nobody reads the first.
  const std::string more = Pattern(4 * kInitialStreamWindow, 8);
  std::thread other_writer([&] { EXPECT_FALSE((*other)->Write(more)); });
  base::Result<std::string> got = ReadN(**s2, more.size());
  other_writer.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, more);
  EXPECT_FALSE(done.load());

  // The blocked write gives up at its deadline; exactly one window went out.
  (*stalled)->SetWriteDeadline(clock.Now().Add(base::Second));
  clock.Advance(base::Second);
  writer.join();
  EXPECT_TRUE(base::Is(stalled_err, netadapter::ErrTimeout)) << stalled_err.Message();
  base::Result<std::string> first = ReadN(**s1, kInitialStreamWindow);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, big.substr(0, kInitialStreamWindow));
}

TEST(YamuxTest, KeepAlivePingsOnTheClockAndAnUnansweredOneClosesTheSession) {
  base::FakeClock clock;
  auto [a, b] = Pair();
  auto client = Session::Client(std::move(a), WithClock(clock));
  ASSERT_TRUE(client.ok());
  RawPeer peer{std::move(b)};

  clock.Advance(base::Second * 30);
  Header ping = peer.Next();
  EXPECT_EQ(ping.type, kTypePing);
  EXPECT_EQ(ping.flags, kFlagSYN);
  ASSERT_FALSE(peer.Send({kProtoVersion, kTypePing, kFlagACK, 0, ping.length}));
  peer.Sync();
  clock.Advance(base::Second * 30);  // past the first ping's answer time too
  EXPECT_FALSE((*client)->IsClosed());
  Header second = peer.Next();
  EXPECT_EQ(second.type, kTypePing);
  EXPECT_NE(second.length, ping.length);

  clock.Advance(base::Second * 10);
  EXPECT_TRUE((*client)->CloseChan().Fired());
  EXPECT_TRUE(base::Is((*client)->CloseError(), ErrKeepAliveTimeout));
}

TEST(YamuxTest, GoAwayRefusesNewStreamsAndAClosedSessionFailsEveryStream) {
  auto [a, b] = Pair();
  auto client = Session::Client(std::move(a), Unhurried());
  auto server = Session::Server(std::move(b), Unhurried());
  ASSERT_TRUE(client.ok() && server.ok());
  auto s = (*client)->OpenStream();
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Write(std::string_view("x")));
  auto peer_side = (*server)->AcceptStream();
  ASSERT_TRUE(peer_side.ok());

  ASSERT_FALSE((*server)->GoAway());
  // The ping's answer follows the Go Away on the wire.
  ASSERT_TRUE((*client)->Ping().ok());
  auto refused = (*client)->OpenStream();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), ErrRemoteGoAway));
  // Existing streams go on.
  ASSERT_FALSE((*peer_side)->Write(std::string_view("y")));
  base::Result<std::string> y = ReadN(**s, 1);
  ASSERT_TRUE(y.ok());
  EXPECT_EQ(*y, "y");

  std::thread reader([&] {
    char buf[8];
    base::Result<size_t> r = (*s)->Read(buf);
    while (r.ok()) r = (*s)->Read(buf);
    EXPECT_TRUE(base::Is(r.error(), ErrSessionShutdown)) << r.error().Message();
  });
  ASSERT_FALSE((*server)->Close());
  (*client)->CloseChan().Wait();
  reader.join();
  EXPECT_TRUE(base::Is((*s)->Write(std::string_view("z")), ErrSessionShutdown));
  EXPECT_FALSE((*client)->OpenStream().ok());
  EXPECT_FALSE((*client)->AcceptStream().ok());
}

TEST(YamuxTest, OpenAndCloseTimeOutsOnTheClock) {
  base::FakeClock clock;
  auto [a, b] = Pair();
  auto client = Session::Client(std::move(a), WithClock(clock, false));
  ASSERT_TRUE(client.ok());
  RawPeer peer{std::move(b)};

  // Acknowledged and closed here: the peer that never closes gets a reset.
  auto s = (*client)->OpenStream();
  ASSERT_TRUE(s.ok());
  Header syn = peer.Next();
  EXPECT_EQ(syn.flags, kFlagSYN);
  EXPECT_EQ(syn.stream_id, 1u);
  ASSERT_FALSE(peer.Send({kProtoVersion, kTypeWindowUpdate, kFlagACK, 1, 0}));
  peer.Sync();
  ASSERT_FALSE((*s)->Close());
  Header fin = peer.Next();
  EXPECT_EQ(fin.flags, kFlagFIN);
  clock.Advance(base::Second * 300);
  Header rst = peer.Next();
  EXPECT_EQ(rst.flags, kFlagRST);
  EXPECT_EQ(rst.stream_id, 1u);
  EXPECT_EQ((*client)->NumStreams(), 0u);

  // Never acknowledged: the whole session ends.
  auto unacked = (*client)->OpenStream();
  ASSERT_TRUE(unacked.ok());
  clock.Advance(base::Second * 74);
  EXPECT_FALSE((*client)->IsClosed());
  clock.Advance(base::Second);
  EXPECT_TRUE(base::Is((*client)->CloseError(), ErrStreamOpenTimeout));
}

TEST(YamuxTest, StreamsBeyondTheBacklogAreReset) {
  auto [a, b] = Pair();
  auto server = Session::Server(std::move(a));
  ASSERT_TRUE(server.ok());
  RawPeer peer{std::move(b)};
  for (uint32_t i = 0; i <= 256; ++i)
    ASSERT_FALSE(peer.Send({kProtoVersion, kTypeWindowUpdate, kFlagSYN, 2 * i + 1, 0}));
  Header h = peer.Next();
  EXPECT_EQ(h.flags, kFlagRST);
  EXPECT_EQ(h.stream_id, 2u * 256 + 1);
  auto first = (*server)->AcceptStream();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->StreamID(), 1u);
  EXPECT_EQ(peer.Next().flags, kFlagACK);
}

TEST(YamuxTest, ProtocolViolationsEndTheSessionWithAGoAway) {
  struct Case {
    const char* name;
    std::vector<std::pair<Header, std::string>> frames;
    const base::Error* want;
  };
  const std::string over(kInitialStreamWindow + 1, 'a');
  const std::vector<Case> cases = {
      {"bad version", {{Header{1, kTypePing, kFlagSYN, 0, 0}, ""}}, &ErrInvalidVersion},
      {"bad type", {{Header{0, 9, 0, 0, 0}, ""}}, &ErrInvalidMsgType},
      {"client id from a client", {{Header{0, kTypeWindowUpdate, kFlagSYN, 2, 0}, ""}}, &ErrInvalidStreamID},
      {"duplicate",
       {{Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0}, ""}, {Header{0, kTypeWindowUpdate, kFlagSYN, 1, 0}, ""}},
       &ErrDuplicateStream},
      {"window exceeded",
       {{Header{0, kTypeData, kFlagSYN, 1, static_cast<uint32_t>(over.size())}, over}},
       &ErrRecvWindowExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = Pair();
    auto server = Session::Server(std::move(a));
    ASSERT_TRUE(server.ok());
    RawPeer peer{std::move(b)};
    for (const auto& [h, body] : c.frames) (void)peer.Send(h, body);
    (*server)->CloseChan().Wait();
    EXPECT_TRUE(base::Is((*server)->CloseError(), *c.want)) << (*server)->CloseError().Message();
    // The peer is told why before the connection ends.
    Header last;
    for (;;) {
      base::Result<std::string> raw = ReadN(*peer.conn, kHeaderSize);
      ASSERT_TRUE(raw.ok()) << raw.error().Message();
      last = *DecodeHeader(std::span<const char, kHeaderSize>(raw->data(), kHeaderSize));
      if (last.type == kTypeGoAway) break;
    }
    EXPECT_EQ(last.length, kGoAwayProtoErr);
  }
}

TEST(YamuxTest, HalfCloseDeadlinesAndCloseHere) {
  base::FakeClock clock;
  auto [a, b] = Pair();
  auto client = Session::Client(std::move(a), WithClock(clock));
  auto server = Session::Server(std::move(b), WithClock(clock));
  ASSERT_TRUE(client.ok() && server.ok());
  auto s = (*client)->OpenStream();
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Write(std::string_view("ask")));
  ASSERT_FALSE((*s)->CloseWrite());
  auto t = (*server)->AcceptStream();
  ASSERT_TRUE(t.ok());
  base::Result<std::string> ask = ReadN(**t, 3);
  ASSERT_TRUE(ask.ok());
  char c;
  base::Result<size_t> eof = (*t)->Read(std::span<char>(&c, 1));
  ASSERT_FALSE(eof.ok());
  EXPECT_TRUE(base::Is(eof.error(), base::ErrEOF));
  // The half-closed side still reads.
  ASSERT_FALSE((*t)->Write(std::string_view("answer")));
  base::Result<std::string> answer = ReadN(**s, 6);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, "answer");
  EXPECT_TRUE(base::Is((*s)->Write(std::string_view("more")), ErrStreamClosed));

  // A read waits until its deadline on the session's clock.
  (*s)->SetReadDeadline(clock.Now().Add(base::Second * 5));
  std::thread reader([&] {
    base::Result<size_t> r = (*s)->Read(std::span<char>(&c, 1));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), netadapter::ErrTimeout)) << r.error().Message();
  });
  clock.Advance(base::Second * 5);
  reader.join();
  (*s)->SetReadDeadline(base::Time());

  // Close here wakes a blocked reader.
  std::thread closed_reader([&] {
    base::Result<size_t> r = (*s)->Read(std::span<char>(&c, 1));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), netadapter::ErrClosedConn)) << r.error().Message();
  });
  ASSERT_FALSE((*s)->Close());
  closed_reader.join();
}

}  // namespace
}  // namespace corvanta::yamux
