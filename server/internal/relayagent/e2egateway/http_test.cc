#include "server/internal/relayagent/e2egateway/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock/clock.h"
#include "base/error/io.h"
#include "base/sync/chan.h"
#include "server/internal/applog/capture_for_test.h"
#include "server/internal/auth/auth.h"
#include "server/internal/httpcommon/httpcommon.h"
#include "server/internal/netadapter/requri.h"
#include "server/internal/relayagent/e2egateway/fakeauth_for_test.h"
#include "server/internal/relayagent/e2egateway/session.h"
#include "testing/clockdriver.h"
#include "testing/e2e_session.h"

namespace corvanta::relayagent::e2egateway {
namespace {

using corvanta::testing::E2EReceived;
using corvanta::testing::E2ESessionHarness;
using e2eproto::E2ELogicalType;
using e2eproto::LogicalFrame;
using netadapter::Request;
using netadapter::ResponseWriter;

// What a handler saw of its request.
struct Seen {
  std::string method, target, host, remote, body;
  bool authorization = false, tunnel = false;
  std::optional<auth::Principal> principal;
  std::vector<std::string> x_values;
};

class HTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler = std::make_shared<netadapter::HandlerFunc>([this](ResponseWriter& w, Request& r) {
      std::function<void(ResponseWriter&, Request&)> fn;
      {
        std::lock_guard lock(mu);
        fn = serve;
      }
      fn(w, r);
    });
    SessionConfig cfg;
    cfg.Authenticator = authn;
    cfg.Clock = &clock;
    cfg.Log = logger;
    cfg.Handler = handler;
    h = std::make_unique<E2ESessionHarness>(std::move(cfg));
    ASSERT_FALSE(h->HandshakeAndAuthenticate(fakes::kDeviceID));
  }
  void TearDown() override {
    release.Fire();
    EXPECT_EQ(h->CloseAndCount(), E2ESessionHarness::Counts{});
  }

  void Serve(std::function<void(ResponseWriter&, Request&)> fn) {
    std::lock_guard lock(mu);
    serve = std::move(fn);
  }

  // A handler that records its request and answers with `respond`.
  void Record(std::function<void(ResponseWriter&, Request&)> respond = nullptr) {
    Serve([this, respond](ResponseWriter& w, Request& r) {
      Seen s;
      s.method = r.method;
      s.target = r.target;
      s.host = r.host;
      s.remote = r.remote_addr;
      s.authorization = r.header.Has("Authorization") || r.header.Has("Proxy-Authorization");
      s.tunnel = httpcommon::IsE2ETunnelRequest(&r);
      s.principal = auth::PrincipalFromRequest(&r);
      s.x_values = r.header.Values("X-Thing");
      s.body = *r.ReadAll(1 << 20);
      (void)seen.TrySend(std::move(s));
      if (respond) respond(w, r);
    });
  }

  static LogicalFrame Get(std::string path, std::string id = "r1") {
    LogicalFrame f;
    f.Metadata.Type = E2ELogicalType::kHTTPRequest;
    f.Metadata.Id = std::move(id);
    f.Metadata.Method = "GET";
    f.Metadata.Path = std::move(path);
    return f;
  }

  base::Result<E2EReceived> Next() { return h->NextMessage(); }

  base::FakeClock clock;
  std::shared_ptr<fakes::FakeAuthenticator> authn = std::make_shared<fakes::FakeAuthenticator>();
  applog::testing::CaptureSink sink;
  applog::LineLogger line{sink, false, clock};
  std::shared_ptr<applog::StructuredLogger> logger = std::make_shared<applog::StructuredLogger>(line);
  std::shared_ptr<netadapter::Handler> handler;
  std::mutex mu;
  std::function<void(ResponseWriter&, Request&)> serve = [](ResponseWriter&, Request&) {};
  base::Chan<Seen> seen{16};
  // Handlers that block wait for this; fired before the session closes.
  base::Signal release;
  std::unique_ptr<E2ESessionHarness> h;
};

TEST_F(HTTPTest, BufferedResponses) {
  // Nothing written.
  ASSERT_FALSE(h->SendLogical(3, Get("/v3/api/x")));
  base::Result<E2EReceived> r = Next();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, e2eproto::kKindLogical);
  EXPECT_EQ(r->stream_id, 3u);
  const e2eproto::E2ELogicalMetadata& empty = r->logical->Metadata;
  EXPECT_EQ(empty.Type, E2ELogicalType::kHTTPResponse);
  EXPECT_EQ(empty.Id, "r1");
  EXPECT_EQ(empty.Status, 200);
  EXPECT_TRUE(empty.Headers.empty());
  EXPECT_FALSE(r->logical->Body.has_value());

  // Sniffed type; headers set after the commit do not travel.
  Serve([](ResponseWriter& w, Request&) {
    w.header().Set("X-Before", "1");
    ASSERT_FALSE(w.Write("hello"));
    w.header().Set("X-After", "1");
  });
  ASSERT_FALSE(h->SendLogical(3, Get("/v3/api/x")));
  r = Next();
  ASSERT_TRUE(r.ok());
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& e : r->logical->Metadata.Headers) headers[e.Name] = e.Values;
  EXPECT_EQ(headers, (std::map<std::string, std::vector<std::string>>{
                         {"Content-Type", {"text/plain; charset=utf-8"}}, {"X-Before", {"1"}}}));
  EXPECT_EQ(r->logical->Body, "hello");

  // 204 has no body.
  Serve([](ResponseWriter& w, Request&) {
    w.WriteHeader(204);
    EXPECT_EQ(w.Write("x"), netadapter::ErrBodyNotAllowed);
  });
  ASSERT_FALSE(h->SendLogical(3, Get("/v3/api/x")));
  r = Next();
  EXPECT_EQ(r->logical->Metadata.Status, 204);
  EXPECT_FALSE(r->logical->Body.has_value());
}

TEST_F(HTTPTest, BufferedBodyLimit) {
  for (size_t size : {size_t{2'097'152}, size_t{2'097'153}}) {
    Serve([size](ResponseWriter& w, Request&) {
      w.header().Set("Content-Type", "application/octet-stream");
      (void)w.Write(std::string(size, 'b'));
    });
    ASSERT_FALSE(h->SendLogical(5, Get("/v3/api/x")));
    base::Result<E2EReceived> r = Next();
    ASSERT_TRUE(r.ok());
    if (size == 2'097'152) {
      EXPECT_EQ(r->logical->Body->size(), size);
    } else {
      EXPECT_EQ(r->kind, e2eproto::kKindControl);
      EXPECT_EQ(r->logical->Metadata.Type, E2ELogicalType::kError);
      EXPECT_EQ(r->logical->Metadata.CloseCode, 1008);
      EXPECT_EQ(r->logical->Metadata.CloseReason, "response_too_large");
      EXPECT_EQ(r->logical->Metadata.Id, "");
      EXPECT_FALSE(r->logical->Body.has_value());
    }
  }
  base::Result<E2EReceived> none = h->TryNext();
  EXPECT_FALSE(none.ok());
}

TEST_F(HTTPTest, RequestBuilding) {
  Record();
  struct Case {
    std::string method, path, want_method, want_target;
  };
  for (const Case& c : std::vector<Case>{{"", "/v3/api/a", "GET", "/v3/api/a"},
                                         {"get", "/v3/api/a", "get", "/v3/api/a"},
                                         {"GET", "/a%?q=1", "GET", "/a%25?q=1"},
                                         {"GET", "  ", "GET", "/"},
                                         {"GET", "https://host.example/x", "GET", "https://host.example/x"}}) {
    LogicalFrame f = Get(c.path);
    f.Metadata.Method = c.method;
    f.Metadata.Headers = {{"authorization", {"Bearer x"}},
                          {"Proxy-Authorization", {"y"}},
                          {"x-thing", {"1", "2"}},
                          {"X-Thing", {"3"}}};
    ASSERT_FALSE(h->SendLogical(7, f));
    std::optional<Seen> s = seen.Recv();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->method, c.want_method);
    EXPECT_EQ(s->target, c.want_target);
    EXPECT_EQ(s->remote, "192.0.2.1:1234");
    EXPECT_EQ(s->host, c.path.find("host.example") != std::string::npos ? "host.example" : "e2e.example");
    EXPECT_FALSE(s->authorization);
    EXPECT_TRUE(s->tunnel);
    ASSERT_TRUE(s->principal);
    EXPECT_EQ(s->principal->DeviceID(), fakes::kDeviceID);
    EXPECT_EQ(s->x_values, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(Next()->logical->Metadata.Status, 200);
  }
  for (const auto& [method, path, reason] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "v3/api/a", "invalid logical http request: parse \"v3/api/a\": invalid URI for request"},
           {"GET", "/a b", "invalid logical http request: malformed HTTP version \"b HTTP/1.0\""},
           {"GE T", "/a", "invalid logical http method"}}) {
    LogicalFrame f = Get(path);
    f.Metadata.Method = method;
    ASSERT_FALSE(h->SendLogical(8, f));
    base::Result<E2EReceived> r = Next();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind, e2eproto::kKindControl);
    EXPECT_EQ(r->logical->Metadata.CloseReason, reason);
  }
  // Not a streamed route: served buffered with its inline body.
  LogicalFrame post = Get("/v3/api/sessions");
  post.Metadata.Method = "POST";
  post.Metadata.Stream = true;
  post.Body = "inline";
  ASSERT_FALSE(h->SendLogical(9, post));
  EXPECT_EQ(seen.Recv()->body, "inline");
  EXPECT_EQ(Next()->logical->Metadata.Status, 200);
}

TEST_F(HTTPTest, NewerRequestAndCancelStopTheRunningOne) {
  base::Chan<base::Context> started(4);
  Serve([&](ResponseWriter& w, Request& r) {
    (void)started.TrySend(r.ctx);
    if (r.target == "/slow") {
      r.ctx.Done().Wait();
      (void)w.Write("late");  // dropped: the job was abandoned
      return;
    }
    (void)w.Write("fast");
  });
  ASSERT_FALSE(h->SendLogical(11, Get("/slow", "first")));
  base::Context first = *started.Recv();
  ASSERT_FALSE(h->SendLogical(11, Get("/fast", "second")));
  (void)started.Recv();
  first.Done().Wait();
  EXPECT_EQ(first.Err(), base::ErrCanceled);
  base::Result<E2EReceived> r = Next();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->logical->Metadata.Id, "second");
  EXPECT_EQ(r->logical->Body, "fast");

  ASSERT_FALSE(h->SendLogical(12, Get("/slow", "third")));
  base::Context third = *started.Recv();
  LogicalFrame cancel;
  cancel.Metadata.Type = E2ELogicalType::kCancel;
  ASSERT_FALSE(h->SendLogical(12, cancel));
  EXPECT_TRUE(third.Done().Fired());
  h->session().Close();
  EXPECT_TRUE(h->session().HandlersDone().WaitFor(10 * base::Second));
  EXPECT_EQ(h->NextMessage().error(), base::ErrEOF);
}

TEST_F(HTTPTest, PanicsAndRefusedWork) {
  Serve([](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  ASSERT_FALSE(h->SendLogical(13, Get("/x")));
  base::Result<E2EReceived> r = Next();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, e2eproto::kKindControl);
  EXPECT_EQ(r->logical->Metadata.CloseReason, "internal http handler panic");
  bool logged = false;
  for (const std::string& w : sink.Writes()) {
    logged |= w.find("ERROR e2e logical http panic stream_id=13 panic=boom") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  Serve([](ResponseWriter& w, Request&) { w.WriteHeader(42); });
  ASSERT_FALSE(h->SendLogical(13, Get("/x")));
  EXPECT_EQ(Next()->logical->Metadata.CloseReason, "internal http handler panic");

  // No work slot left in the process.
  int taken = 0;
  while (h->budget().TryAcquireSlot()) ++taken;
  ASSERT_FALSE(h->SendLogical(14, Get("/x", "busy")));
  r = Next();
  EXPECT_EQ(r->logical->Metadata.Type, E2ELogicalType::kHTTPResponse);
  EXPECT_EQ(r->logical->Metadata.Status, 429);
  EXPECT_EQ(r->logical->Metadata.Id, "busy");
  EXPECT_TRUE(r->logical->Metadata.Headers.empty());
  for (int i = 0; i < taken; ++i) h->budget().ReleaseSlot();
}

std::vector<E2EReceived> Drain(E2ESessionHarness& h, size_t n) {
  std::vector<E2EReceived> out;
  for (size_t i = 0; i < n; ++i) {
    base::Result<E2EReceived> r = h.NextMessage();
    if (!r.ok()) break;
    out.push_back(std::move(*r));
  }
  return out;
}

TEST_F(HTTPTest, StreamedResponses) {
  Serve([](ResponseWriter& w, Request&) { (void)w.Write(std::string(150'000, 's')); });
  LogicalFrame list = Get("/v3/api/files");
  list.Metadata.Stream = true;
  ASSERT_FALSE(h->SendLogical(21, list));
  std::vector<E2EReceived> frames = Drain(*h, 5);
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].logical->Metadata.Status, 200);
  EXPECT_TRUE(frames[0].logical->Metadata.Stream);
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(frames[i].logical->Metadata.Type, E2ELogicalType::kHTTPResponseBody);
    EXPECT_EQ(frames[i].logical->Metadata.Id, "r1");
  }
  EXPECT_EQ(frames[1].logical->Body->size(), 65'536u);
  EXPECT_EQ(frames[2].logical->Body->size(), 65'536u);
  EXPECT_EQ(frames[3].logical->Body->size(), 18'928u);
  EXPECT_EQ(frames[4].kind, e2eproto::kKindControl);
  EXPECT_EQ(frames[4].logical->Metadata.Type, E2ELogicalType::kHTTPResponse);
  EXPECT_EQ(frames[4].logical->Metadata.Status, 0);
  EXPECT_TRUE(frames[4].logical->Metadata.Stream);

  // Nothing written: a head and the end.
  Serve([](ResponseWriter&, Request&) {});
  ASSERT_FALSE(h->SendLogical(21, list));
  frames = Drain(*h, 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].logical->Metadata.Status, 200);
  EXPECT_EQ(frames[1].kind, e2eproto::kKindControl);

  // Flush sends the head while the handler still runs.
  Serve([this](ResponseWriter& w, Request&) {
    (void)netadapter::Flush(w);
    release.Wait();
  });
  ASSERT_FALSE(h->SendLogical(22, list));
  base::Result<E2EReceived> head = Next();
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->logical->Metadata.Status, 200);
  release.Fire();
  EXPECT_EQ(Next()->kind, e2eproto::kKindControl);
}

TEST_F(HTTPTest, TranscriptLimitAndResponseBuffers) {
  Serve([](ResponseWriter& w, Request&) {
    auto* reserver = netadapter::FindCapability<netadapter::ResponseBufferReserver>(w);
    ASSERT_NE(reserver, nullptr);
    auto none = reserver->ReserveResponseBuffer(0);
    ASSERT_TRUE(none.ok());
    (*none)();
    ASSERT_FALSE(w.Write(std::string(65'536, 't')));
    // Refused by its length alone, so its bytes are left unset: filling 32 MiB
    // takes seconds in a sanitizer build on a busy machine.
    const size_t over = 33'554'432 - 65'536 + 1;
    const std::unique_ptr<char[]> unset = std::make_unique_for_overwrite<char[]>(over);
    EXPECT_EQ(w.Write(std::string_view(unset.get(), over)), ErrResponseTooLarge);
    EXPECT_EQ(w.Write("x"), ErrResponseTooLarge);
  });
  LogicalFrame transcript = Get("/v3/api/dravik2/sessions/abc/transcript");
  transcript.Metadata.Stream = true;
  ASSERT_FALSE(h->SendLogical(23, transcript));
  std::vector<E2EReceived> frames = Drain(*h, 3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].logical->Body->size(), 65'536u);
  EXPECT_EQ(frames[2].kind, e2eproto::kKindControl);
  EXPECT_EQ(frames[2].logical->Metadata.CloseReason, "response_too_large");

  // The process-wide bound, released once.
  Serve([this](ResponseWriter& w, Request&) {
    auto* reserver = netadapter::FindCapability<netadapter::ResponseBufferReserver>(w);
    auto held = reserver->ReserveResponseBuffer(1000);
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(h->budget().BufferedBytes() >= 1000, true);
    (*held)();
    const int64_t after = h->budget().BufferedBytes();
    (*held)();
    EXPECT_EQ(h->budget().BufferedBytes(), after);
    EXPECT_EQ(reserver->ReserveResponseBuffer(kProcessBufferedBytes + 1).error(), ErrBackpressure);
  });
  LogicalFrame download = Get("/v3/api/files/download?path=x");
  ASSERT_FALSE(h->SendLogical(24, download));
  base::Result<E2EReceived> refused = Next();
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->kind, e2eproto::kKindControl);
  EXPECT_EQ(refused->logical->Metadata.CloseReason, "backpressure");
}

TEST_F(HTTPTest, DownloadsTakeTheDownloadQueue) {
  Serve([](ResponseWriter& w, Request&) { (void)w.Write("file"); });
  e2eproto::E2ELogicalMetadata filler;
  filler.Type = E2ELogicalType::kError;
  for (uint64_t i = 0; i < 10; ++i) {
    ASSERT_FALSE(h->session().enqueueLogical(base::Background(), 100 + i, filler, std::nullopt, base::Time()));
  }
  ASSERT_FALSE(h->SendLogical(25, Get("/v3/api/files/download?path=x")));
  // The whole download is queued once its job is over.
  while (!h->session().HandlersDone().Fired() && h->session().BudgetCounts().activeWork > 0) std::this_thread::yield();
  std::string order;
  for (int i = 0; i < 13; ++i) {
    base::Result<E2EReceived> r = Next();
    ASSERT_TRUE(r.ok());
    order += r->stream_id == 25 ? 'D' : 'N';
  }
  // The authentication reply was the first normal payload of the current burst of eight.
  EXPECT_EQ(order, "NNNNNNNDNNNDD");
}

TEST_F(HTTPTest, StreamedRequestBodies) {
  Serve([this](ResponseWriter& w, Request& r) {
    base::Result<std::string> body = r.ReadAll(1 << 20);
    Seen s;
    s.body = body ? *body : "error: " + body.error().Message();
    (void)seen.TrySend(std::move(s));
    (void)w.Write("ok");
  });
  LogicalFrame piece;
  piece.Metadata.Type = E2ELogicalType::kHTTPRequestBody;
  piece.Metadata.Stream = true;
  piece.Body = "ignored";
  ASSERT_FALSE(h->SendLogical(31, piece));  // no such stream

  LogicalFrame post = Get("/v3/api/sessions");
  post.Metadata.Method = "POST";
  post.Metadata.Stream = true;
  ASSERT_FALSE(h->SendLogical(31, post));
  piece.Body = "part1-";
  ASSERT_FALSE(h->SendLogical(31, piece));
  piece.Metadata.Stream = false;
  piece.Body = "part2";
  ASSERT_FALSE(h->SendLogical(31, piece));
  EXPECT_EQ(seen.Recv()->body, "part1-part2");
  EXPECT_EQ(Next()->logical->Body, "ok");

  // CANCEL while the body is being fed.
  ASSERT_FALSE(h->SendLogical(32, post));
  piece.Metadata.Stream = true;
  piece.Body = "half";
  ASSERT_FALSE(h->SendLogical(32, piece));
  LogicalFrame cancel;
  cancel.Metadata.Type = E2ELogicalType::kCancel;
  ASSERT_FALSE(h->SendLogical(32, cancel));
  EXPECT_EQ(seen.Recv()->body, "error: io: read/write on closed pipe");
}

TEST_F(HTTPTest, AHandlerThatNeverReadsTimesOutItsBody) {
  Serve([this](ResponseWriter&, Request& r) {
    release.Wait();
    char buf[16];
    Seen s;
    base::Result<size_t> n = r.ReadBody(buf);
    while (n.ok() && *n > 0) n = r.ReadBody(buf);
    s.body = n.ok() ? "eof" : n.error().Message();
    (void)seen.TrySend(std::move(s));
  });
  LogicalFrame post = Get("/v3/api/sessions");
  post.Metadata.Method = "POST";
  post.Metadata.Stream = true;
  ASSERT_FALSE(h->SendLogical(41, post));
  LogicalFrame piece;
  piece.Metadata.Type = E2ELogicalType::kHTTPRequestBody;
  piece.Metadata.Stream = true;
  piece.Body = "x";
  // One piece blocked in the pipe, eight in the queue.
  for (int i = 0; i < 9; ++i) ASSERT_FALSE(h->SendLogical(41, piece));
  {
    corvanta::testing::ClockDriver driver(clock, base::Second, std::chrono::microseconds(200));
    // The tenth waits for a slot, then ends only this body.
    EXPECT_FALSE(h->SendLogical(41, piece));
  }
  release.Fire();
  EXPECT_EQ(seen.Recv()->body, "http_body_slot_timeout");
  EXPECT_EQ(Next()->kind, e2eproto::kKindLogical);  // the handler's empty answer
}

TEST_F(HTTPTest, CloseWaitsHalfASecondForHandlers) {
  Serve([this](ResponseWriter&, Request&) { release.Wait(); });
  ASSERT_FALSE(h->SendLogical(51, Get("/x", "a")));
  ASSERT_FALSE(h->SendLogical(52, Get("/x", "b")));
  for (int k = 0; k < 10000 && h->session().BudgetCounts().activeWork < 2; ++k) std::this_thread::yield();
  corvanta::testing::ClockDriver driver(clock, 100 * base::Millisecond, std::chrono::microseconds(500));
  h->session().Close();
  EXPECT_FALSE(h->session().HandlersDone().Fired());
  bool warned = false;
  for (const std::string& w : sink.Writes()) {
    warned |= w.find("WARN e2e http handlers exceeded close deadline count=2") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  release.Fire();
  EXPECT_TRUE(h->session().HandlersDone().WaitFor(10 * base::Second));
}

TEST(HTTPClassification, Routes) {
  auto md = [](std::string method, std::string path, bool stream) {
    e2eproto::E2ELogicalMetadata m;
    m.Method = std::move(method);
    m.Path = std::move(path);
    m.Stream = stream;
    return m;
  };
  EXPECT_TRUE(detail::isLogicalHTTPStreamRequest(md("get", " /v3/api/files/download?path=a ", false)));
  EXPECT_EQ(detail::boundedHTTPResponseLimit(md("GET", "/v3/api/files", true)), kHTTPListBytes);
  EXPECT_EQ(detail::boundedHTTPResponseLimit(md("GET", "/v3/api/files/preview", true)), kHTTPPreviewBytes);
  EXPECT_EQ(detail::boundedHTTPResponseLimit(md("GET", "/v3/api/dravik2/sessions/a%2Fb/transcript", true)),
            kHTTPTranscriptBytes);
  EXPECT_EQ(detail::boundedHTTPResponseLimit(md("GET", "/v3/api/dravik2/sessions/a/b/transcript", true)), 0);
  EXPECT_EQ(detail::boundedHTTPResponseLimit(md("GET", "/v3/api/files/", true)), 0);
  EXPECT_FALSE(detail::isLogicalHTTPStreamRequest(md("GET", "/v3/api/files", false)));
  EXPECT_TRUE(detail::isLogicalHTTPStreamRequest(md("post", "/v3/api/update", true)));
  EXPECT_TRUE(detail::takesStreamedRequestBody(md("POST", "/v3/api/git/execute", true), std::nullopt));
  EXPECT_FALSE(detail::takesStreamedRequestBody(md("POST", "/v3/api/update", true), std::nullopt));
  EXPECT_FALSE(detail::takesStreamedRequestBody(md("POST", "/v3/api/x", true), std::string()));
  EXPECT_FALSE(detail::takesStreamedRequestBody(md("HEAD", "/v3/api/x", true), std::nullopt));
  for (const char* bad : {"", "GE T", "G\"T", "GET\x7f", "G@T", "G\xc3\xa9T"}) EXPECT_FALSE(detail::isValidHTTPToken(bad));
  EXPECT_TRUE(detail::isValidHTTPToken("M-SEARCH!#$%&'*+.^_`|~"));
  EXPECT_EQ(detail::safeHTTPRequestTarget("/a b?c d"), "/a b?c d");
  EXPECT_EQ(detail::safeHTTPRequestTarget("/a\x01?x"), "/a%01?x");
  EXPECT_EQ(detail::safeHTTPRequestTarget("?q"), "/?q");
}

TEST(ContentSniffing, Signatures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "text/plain; charset=utf-8"},
      {"hello", "text/plain; charset=utf-8"},
      {"\x01\x02", "application/octet-stream"},
      {"  <!doctype html><p>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},
      {"\n<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\x1f\x8b\x08\x00", 4), "application/x-gzip"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {std::string("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom", 24), "video/mp4"},
      {std::string("\xEF\xBB\xBFtext", 7), "text/plain; charset=utf-8"},
      {std::string("\0asm", 4), "application/wasm"},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(netadapter::DetectContentType(data), want) << data;
}

}  // namespace
}  // namespace corvanta::relayagent::e2egateway
