#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <thread>

#include "base/context/context.h"
#include "base/sync/signal.h"
#include "base/text/text.h"
#include "server/internal/netadapter/testutil.h"
#include "testing/tempdir.h"

namespace corvanta::netadapter {
namespace {

const base::ContextKey kPrincipalKey;

std::string ReadUntil(Conn& c, std::string_view marker, std::string* got) {
  char buf[4096];
  while (got->find(marker) == std::string::npos) {
    auto n = c.Read(buf);
    if (!n.ok()) return n.error().Message();
    got->append(buf, *n);
  }
  return "";
}

std::string ReadToEnd(Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf);
    if (!n.ok()) return out;
    out.append(buf, *n);
  }
}

// Echoes what the request carried, so that transports can be compared.
std::shared_ptr<Handler> EchoHandler() {
  return std::make_shared<HandlerFunc>([](ResponseWriter& w, Request& r) {
    auto body = r.ReadAll(1 << 20);
    const std::string* principal = r.ctx.Value<std::string>(kPrincipalKey);
    std::string multi;
    for (const auto& v : r.header.Values("x-multi")) multi += v + "|";
    w.header().Set("X-Multi", multi);
    w.header().Set("X-Remote", r.remote_addr);
    w.header().Set("Content-Type", "text/plain");
    w.WriteHeader(201);
    (void)w.Write(r.method + " " + r.target + " principal=" + (principal ? *principal : "none") + " body=" +
                  (body.ok() ? *body : "error: " + body.error().Message()));
  });
}

TEST(Server, SameHandlerAnswersAlikeOverTcpAndInProcessConnections) {
  base::Context ctx = base::WithValue(base::Background(), kPrincipalKey, std::string("device-7"));
  ServerOptions opts;
  opts.base_context = ctx;
  testutil::LoopbackServer tcp(EchoHandler(), opts);

  ClientRequest req;
  req.method = "POST";
  req.header.Add("X-Multi", "a");
  req.header.Add("x-MULTI", "b, c");
  req.body = std::string(100000, 'z');

  req.url = tcp.URL("http", "/v3/api/echo?q=1");
  auto want = HttpClient().Do(req);
  ASSERT_TRUE(want.ok()) << want.error().Message();
  EXPECT_EQ(want->status, 201);
  EXPECT_EQ(want->body, "POST /v3/api/echo?q=1 principal=device-7 body=" + req.body);
  EXPECT_EQ(want->header.Get("x-multi"), "a|b, c|");

  // A socket pair is served directly; a connection of unknown kind goes
  // through the pumps.
  for (bool opaque : {false, true}) {
    SCOPED_TRACE(opaque ? "opaque connection" : "socket pair");
    Server server(EchoHandler());
    ClientOptions co;
    co.dial.conn = testutil::ServePair(server, opaque, ctx);
    req.url = "http://" + tcp.addr + "/v3/api/echo?q=1";
    auto got = HttpClient(co).Do(req);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->status, want->status);
    EXPECT_EQ(got->body, want->body);
    EXPECT_EQ(got->header.Get("X-Remote"), "192.0.2.1:1234");
    Header a = got->header, b = want->header;
    for (Header* h : {&a, &b}) {
      h->Del("Date");
      h->Del("X-Remote");
    }
    EXPECT_EQ(a.fields(), b.fields());
  }
}

TEST(Server, FlushSendsTheBodySoFarAndTheRestFollowsChunked) {
  base::Signal release;
  Server server(std::make_shared<HandlerFunc>([&](ResponseWriter& w, Request&) {
    (void)w.Write("part-one");
    EXPECT_FALSE(Flush(w));
    release.Wait();
    (void)w.Write("part-two");
  }));
  auto pair = NewConnPair();
  ASSERT_TRUE(pair.ok());
  ASSERT_FALSE(server.ServeConn(std::move(pair->first), base::Background(), "192.0.2.1:1234"));
  Conn& c = *pair->second;
  ASSERT_FALSE(c.Write(std::string_view("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string got;
  ASSERT_EQ(ReadUntil(c, "part-one\r\n", &got), "");
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\n8\r\npart-one\r\n"), std::string::npos) << got;
  release.Fire();
  ASSERT_EQ(ReadUntil(c, "0\r\n\r\n", &got), "");
  EXPECT_NE(got.find("8\r\npart-two\r\n0\r\n\r\n"), std::string::npos) << got;
}

// A writer made outside the server that wraps another, as middleware and
// the end-to-end gateway do; it records the status it saw.
class RecordingWriter : public ResponseWriter {
 public:
  explicit RecordingWriter(ResponseWriter& inner) : inner_(inner) {}
  Header& header() override { return inner_.header(); }
  void WriteHeader(int status) override {
    status_ = status;
    inner_.WriteHeader(status);
  }
  base::Error Write(std::string_view data) override { return inner_.Write(data); }
  ResponseWriter* Unwrap() override { return &inner_; }
  int status_ = 0;

 private:
  ResponseWriter& inner_;
};

// A writer that wraps nothing and offers nothing.
class BareWriter : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int) override {}
  base::Error Write(std::string_view) override { return {}; }

 private:
  Header header_;
};

// A body that upper-cases what it wraps.
class UpperBody : public Body {
 public:
  explicit UpperBody(std::shared_ptr<Body> inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    auto n = inner_->Read(buf);
    if (n.ok()) {
      for (size_t i = 0; i < *n; ++i) buf[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[i])));
    }
    return n;
  }
  base::Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<Body> inner_;
};

TEST(Server, WrappedWritersReachTheConnectionsCapabilitiesAndReplacedBodiesAreRead) {
  BareWriter bare;
  EXPECT_TRUE(base::Is(Flush(bare), ErrNotSupported));
  EXPECT_TRUE(base::Is(SetReadDeadline(bare, base::Time()), ErrNotSupported));

  testutil::LoopbackServer s(std::make_shared<HandlerFunc>([](ResponseWriter& w, Request& r) {
    RecordingWriter outer(w);
    RecordingWriter wrapped(outer);
    EXPECT_NE(FindCapability<Flusher>(wrapped), nullptr);
    EXPECT_NE(FindCapability<ReadDeadlineSetter>(wrapped), nullptr);
    EXPECT_EQ(FindCapability<ResponseBufferReserver>(wrapped), nullptr);
    std::string had = r.body ? "body" : "no body";
    if (r.body) r.body = std::make_shared<UpperBody>(r.body);
    auto got = r.ReadAll(1 << 10);
    wrapped.header().Set("X-Had", had);
    wrapped.WriteHeader(499);
    (void)wrapped.Write(got.ok() ? *got : got.error().Message());
    EXPECT_FALSE(Flush(wrapped));
  }));
  struct Case {
    const char* method;
    std::string body;
    const char* had;
  };
  for (const Case& tc : {Case{"POST", "abc", "body"}, Case{"GET", "", "no body"}}) {
    SCOPED_TRACE(tc.method);
    auto resp = HttpClient().Do({tc.method, s.URL("http", "/x"), {}, tc.body, {}});
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, 499);
    EXPECT_EQ(resp->header.Get("X-Had"), tc.had);
    EXPECT_EQ(resp->body, base::text::ToUpper(tc.body));
  }
}

TEST(Server, BytesMadeInPlaceAreSentAsWrittenOnesAreAndKeepTheSameLimits) {
  std::atomic<int> fills{0};
  testutil::LoopbackServer s(std::make_shared<HandlerFunc>([&fills](ResponseWriter& w, Request&) {
    auto* in_place = dynamic_cast<InPlaceWriter*>(&w);
    ASSERT_NE(in_place, nullptr);
    w.header().Set("Content-Length", "6");
    EXPECT_FALSE(w.Write("ab"));
    EXPECT_FALSE(in_place->WriteInPlace(4, [&fills](char* p) {
      ++fills;
      std::memcpy(p, "cdef", 4);
    }));
    // Past the declared length: refused before anything is made.
    EXPECT_TRUE(in_place->WriteInPlace(1, [&fills](char*) { ++fills; }));
  }));
  for (std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    fills = 0;
    auto resp = HttpClient().Do({method, s.URL("http", "/x"), {}, "", {}});
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->header.Get("Content-Length"), "6");
    EXPECT_EQ(resp->body, method == "GET" ? "abcdef" : "");
    EXPECT_EQ(fills, method == "GET" ? 1 : 0);  // a HEAD answer has no body to make
  }
}

TEST(Server, ChunkedEmptyBodyIsABodyWithoutBytes) {
  Server server(std::make_shared<HandlerFunc>([](ResponseWriter& w, Request& r) {
    auto got = r.ReadAll(16);
    (void)w.Write(std::string(r.body ? "body" : "none") + ":" + (got.ok() ? *got : "error"));
  }));
  auto pair = NewConnPair();
  ASSERT_TRUE(pair.ok());
  ASSERT_FALSE(server.ServeConn(std::move(pair->first), base::Background(), "192.0.2.1:1234"));
  ASSERT_FALSE(pair->second->Write(std::string_view(
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n")));
  std::string got = ReadToEnd(*pair->second);
  EXPECT_TRUE(got.ends_with("\r\n\r\nbody:")) << got;
}

TEST(Server, ReadDeadlineMovedFromAnotherThreadEndsABlockedBodyRead) {
  base::Signal reading, done;
  std::string outcome;
  Server server(std::make_shared<HandlerFunc>([&](ResponseWriter& w, Request& r) {
    RecordingWriter wrapped(w);
    std::thread mover([&] {
      reading.Wait();
      EXPECT_FALSE(SetReadDeadline(wrapped, base::RealClock().Now()));
    });
    char buf[8];
    auto first = r.ReadBody(buf);  // the one byte sent
    reading.Fire();
    auto second = r.ReadBody(buf);  // blocks until the deadline moves
    mover.join();
    outcome = first.ok() && !second.ok() ? "ended" : "not ended";
    done.Fire();
  }));
  auto pair = NewConnPair();
  ASSERT_TRUE(pair.ok());
  ASSERT_FALSE(server.ServeConn(std::move(pair->first), base::Background(), "192.0.2.1:1234"));
  ASSERT_FALSE(pair->second->Write(std::string_view("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\na")));
  (void)ReadToEnd(*pair->second);
  done.Wait();
  EXPECT_EQ(outcome, "ended");
}

TEST(Server, MalformedRequestGets400AndTheConnectionEnds) {
  Server server(EchoHandler());
  auto pair = NewConnPair();
  ASSERT_TRUE(pair.ok());
  ASSERT_FALSE(server.ServeConn(std::move(pair->first), base::Background(), "192.0.2.1:1234"));
  ASSERT_FALSE(pair->second->Write(std::string_view("GET / HTTP/1.1\r\nBad Header\r\n\r\n")));
  std::string got = ReadToEnd(*pair->second);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
}

TEST(Server, ShutdownWaitsForActiveRequestsUntilTheDeadline) {
  for (bool finish_in_time : {true, false}) {
    SCOPED_TRACE(finish_in_time ? "request finishes" : "deadline passes");
    base::FakeClock clock;
    base::Signal entered, release;
    ServerOptions opts;
    opts.clock = &clock;
    Server server(std::make_shared<HandlerFunc>([&](ResponseWriter& w, Request&) {
                    entered.Fire();
                    release.Wait();
                    (void)w.Write("done");
                  }),
                  opts);
    auto active = NewConnPair();
    auto idle = NewConnPair();
    ASSERT_TRUE(active.ok() && idle.ok());
    ASSERT_FALSE(server.ServeConn(std::move(active->first), base::Background(), "192.0.2.1:1"));
    ASSERT_FALSE(server.ServeConn(std::move(idle->first), base::Background(), "192.0.2.1:2"));
    ASSERT_FALSE(active->second->Write(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    entered.Wait();

    base::Error result;
    std::thread shutdown([&] { result = server.Shutdown(clock.Now().Add(3 * base::Second)); });
    // The idle connection is closed at once.
    EXPECT_EQ(ReadToEnd(*idle->second), "");
    clock.BlockUntil(1);
    if (finish_in_time) {
      release.Fire();
      shutdown.join();
      EXPECT_FALSE(result) << result.Message();
      std::string got = ReadToEnd(*active->second);
      EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\ndone")) << got;
    } else {
      clock.Advance(3 * base::Second);
      shutdown.join();
      EXPECT_TRUE(base::Is(result, ErrTimeout)) << result.Message();
      EXPECT_EQ(ReadToEnd(*active->second), "");
      release.Fire();
    }
    EXPECT_TRUE(base::Is(server.ServeConn(std::move(NewConnPair()->first), base::Background(), ""),
                         ErrServerClosed));
  }
}

TEST(Client, DialsAUnixSocketWithinTheBodyLimit) {
  corvanta::testing::TempDir dir;
  std::string path = dir.Join("api.sock");
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, sizeof sa.sun_path - 1);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(lfd, 2), 0);
  const std::string body(200000, 'u');
  for (size_t limit : {body.size(), body.size() - 1}) {
    SCOPED_TRACE(limit);
    std::string request;
    std::thread peer([&] {
      int c = accept(lfd, nullptr, nullptr);
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      close(c);
    });
    ClientOptions o;
    o.dial.unix_socket = path;
    o.max_body_bytes = limit;
    auto resp = HttpClient(o).Do({"GET", "http://unix/v1/ping", {}, "", {}});
    peer.join();
    EXPECT_TRUE(request.starts_with("GET /v1/ping HTTP/1.1\r\nHost: unix\r\n")) << request;
    if (limit == body.size()) {
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      EXPECT_EQ(resp->body, body);
    } else {
      EXPECT_TRUE(base::Is(resp.error(), ErrBodyTooLarge)) << resp.error().Message();
    }
  }
  close(lfd);
}

TEST(Client, RedirectsFollowTheCallersRule) {
  testutil::LoopbackServer s(std::make_shared<HandlerFunc>([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/old") {
      w.header().Set("Location", "/new");
      w.WriteHeader(302);
      return;
    }
    (void)w.Write("new " + r.method);
  }));
  const base::Error disabled = base::New("redirects are disabled");
  struct Case {
    const char* name;
    std::function<base::Error(const ClientRequest&, int)> rule;
    int status;  // 0: the request fails with `disabled`
  };
  for (const Case& tc : {Case{"followed by default", nullptr, 200},
                         Case{"refused", [&](const ClientRequest&, int) { return disabled; }, 0},
                         Case{"last response kept", [](const ClientRequest&, int) { return ErrUseLastResponse; },
                              302}}) {
    SCOPED_TRACE(tc.name);
    ClientOptions o;
    o.check_redirect = tc.rule;
    auto resp = HttpClient(o).Do({"POST", s.URL("http", "/old"), {}, "x", {}});
    if (tc.status == 0) {
      EXPECT_TRUE(base::Is(resp.error(), disabled)) << resp.error().Message();
      continue;
    }
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(resp->body, "new GET");  // a 302 after POST turns into GET
    }
  }
}

TEST(Client, PasswordsInAddressesAreMaskedInErrorTexts) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& tc : {Case{"https://user:secret@example.com/a?b", "https://user:xxxxx@example.com/a?b"},
                         Case{"https://a:b@c:d@example.com:8443", "https://a:xxxxx@example.com:8443"},
                         Case{"https://user@example.com/", "https://user@example.com/"},
                         Case{"https://example.com/p@q", "https://example.com/p@q"},
                         Case{"no scheme:secret@x", "no scheme:secret@x"}}) {
    EXPECT_EQ(RedactedURL(tc.in), tc.want) << tc.in;
  }
  // The client refuses user information; neither its error nor the parse
  // error shows the password.
  auto resp = HttpClient().Do({"GET", "https://user:secret@127.0.0.1:1/x", {}, "", {}});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message().find("secret"), std::string::npos) << resp.error().Message();
  EXPECT_NE(resp.error().Message().find("user:xxxxx@127.0.0.1"), std::string::npos) << resp.error().Message();
}

}  // namespace
}  // namespace corvanta::netadapter
