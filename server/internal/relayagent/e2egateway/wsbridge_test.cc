#include "server/internal/relayagent/e2egateway/wsbridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/clock/clock.h"
#include "base/sync/chan.h"
#include "server/internal/applog/capture_for_test.h"
#include "server/internal/auth/auth.h"
#include "server/internal/linkdelay/linkdelay.h"
#include "server/internal/relayagent/e2egateway/fakeauth_for_test.h"
#include "server/internal/relayagent/e2egateway/session.h"
#include "server/internal/shellsession/terminal.h"
#include "server/internal/wsapi/testfake.h"
#include "testing/e2e_session.h"
#include "testing/tempdir.h"

namespace corvanta::relayagent::e2egateway {
namespace {

using corvanta::testing::E2EReceived;
using corvanta::testing::E2ESessionHarness;
using e2eproto::E2ELogicalMetadata;
using e2eproto::E2ELogicalType;
using e2eproto::LogicalFrame;
using netadapter::MessageType;
using netadapter::Request;
using netadapter::ResponseWriter;
using netadapter::WsConn;

// What a route saw of its request.
struct Seen {
  std::string target, remote;
  std::vector<std::string> protocols;
  bool authorization = false;
  std::optional<auth::Principal> principal;
  std::shared_ptr<linkdelay::Probe> probe;
};

// How the route's connection ended.
struct Ended {
  int code = 0;  // 0: no close frame
  std::string text;
};

class WSBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler = std::make_shared<netadapter::HandlerFunc>([this](ResponseWriter& w, Request& r) {
      ++routeCalls;
      std::function<void(ResponseWriter&, Request&)> fn;
      {
        std::lock_guard lock(mu);
        fn = serve;
      }
      fn(w, r);
    });
    SessionConfig cfg;
    cfg.Authenticator = std::make_shared<fakes::FakeAuthenticator>();
    cfg.Clock = &clock;
    cfg.Log = logger;
    cfg.Handler = handler;
    h = std::make_unique<E2ESessionHarness>(std::move(cfg));
    ASSERT_FALSE(h->HandshakeAndAuthenticate(fakes::kDeviceID));
    Echo();
  }
  void TearDown() override {
    release.Fire();
    EXPECT_EQ(h->CloseAndCount(), E2ESessionHarness::Counts{});
  }

  void Serve(std::function<void(ResponseWriter&, Request&)> fn) {
    std::lock_guard lock(mu);
    serve = std::move(fn);
  }

  // A route that records its request, upgrades offering "corvanta.v3", and
  // hands the connection to `run`; how it ended goes to `ended`.
  void Route(std::function<void(WsConn&)> run) {
    Serve([this, run](ResponseWriter& w, Request& r) {
      Seen s;
      s.target = r.target;
      s.remote = r.remote_addr;
      s.protocols = r.header.Values("Sec-WebSocket-Protocol");
      s.authorization = r.header.Has("Authorization") || r.header.Has("Proxy-Authorization");
      s.principal = auth::PrincipalFromRequest(&r);
      s.probe = linkdelay::FromContext(r.ctx);
      (void)seen.TrySend(std::move(s));
      netadapter::UpgradeOptions o;
      o.subprotocol = "corvanta.v3";
      auto c = netadapter::Upgrade(w, r, o);
      if (c.ok()) run(**c);
    });
  }

  // Echoes every message; the message "big" is answered with 4 MiB + 1 byte.
  void Echo() {
    Route([this](WsConn& c) {
      for (;;) {
        base::Result<netadapter::WsMessage> m = c.ReadMessage();
        if (!m.ok()) {
          Ended e;
          if (const auto* ce = base::As<netadapter::CloseError>(m.error())) e = {ce->code(), ce->text()};
          (void)ended.TrySend(e);
          return;
        }
        if (m->data == "big") {
          (void)c.WriteMessage(MessageType::kBinary, std::string(kWSMaxInternalMessage + 1, 'b'));
        } else if (c.WriteMessage(m->type, m->data)) {
          return;
        }
      }
    });
  }

  static LogicalFrame Open(std::string path, std::string id = "w1") {
    LogicalFrame f;
    f.Metadata.Type = E2ELogicalType::kWSOpen;
    f.Metadata.Id = std::move(id);
    f.Metadata.Path = std::move(path);
    f.Metadata.QueueDepth = 8;
    f.Metadata.Headers = {{"Sec-WebSocket-Protocol", {"corvanta.v3"}}};
    return f;
  }
  static LogicalFrame Message(std::string body, int32_t type = 1, std::string id = "w1") {
    LogicalFrame f;
    f.Metadata.Type = E2ELogicalType::kWSMessage;
    f.Metadata.Id = std::move(id);
    f.Metadata.MessageType = type;
    f.Body = std::move(body);
    return f;
  }
  static LogicalFrame Close(int32_t code, std::string reason, std::string id = "w1") {
    LogicalFrame f;
    f.Metadata.Type = E2ELogicalType::kWSClose;
    f.Metadata.Id = std::move(id);
    f.Metadata.CloseCode = code;
    f.Metadata.CloseReason = std::move(reason);
    return f;
  }

  // Dispatches a frame with a dispatch deadline that has already passed.
  base::Error SendLate(uint64_t stream_id, const LogicalFrame& f) {
    base::Result<std::string> container = e2eproto::EncodeLogicalFrame(f, e2eproto::kDirectionClientToServer);
    if (!container) return container.error();
    return h->session().dispatchLogical(base::Background(), stream_id, *container, clock.Now().Add(-base::Second));
  }

  // The next message, which must be of `type` on `stream_id`.
  E2ELogicalMetadata Expect(uint64_t stream_id, E2ELogicalType type, std::optional<std::string>* body = nullptr) {
    base::Result<E2EReceived> r = h->NextMessage();
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r.ok()) return {};
    EXPECT_EQ(r->stream_id, stream_id);
    EXPECT_EQ(r->logical->Metadata.Type, type);
    if (body != nullptr) *body = r->logical->Body;
    return r->logical->Metadata;
  }

  // Waits until every bridge's reader task has ended.
  void AwaitReadersDone() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (h->session().WSLifecycles() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(h->session().WSLifecycles(), 0);
  }

  base::FakeClock clock;
  applog::testing::CaptureSink sink;
  applog::LineLogger line{sink, false, clock};
  std::shared_ptr<applog::StructuredLogger> logger = std::make_shared<applog::StructuredLogger>(line);
  std::shared_ptr<netadapter::Handler> handler;
  std::atomic<int> routeCalls{0};
  std::mutex mu;
  std::function<void(ResponseWriter&, Request&)> serve;
  base::Chan<Seen> seen{16};
  base::Chan<Ended> ended{16};
  base::Signal release;
  std::unique_ptr<E2ESessionHarness> h;
};

TEST_F(WSBridgeTest, PathsAndQueueDepth) {
  for (const char* path : {"/v3/ws/", "/v3/api/sessions", " ", "v3/ws"}) {
    SCOPED_TRACE(path);
    ASSERT_FALSE(h->SendLogical(5, Open(path)));
    E2ELogicalMetadata md = Expect(5, E2ELogicalType::kError);
    EXPECT_EQ(md.CloseCode, 1008);
    EXPECT_EQ(md.CloseReason, "invalid ws path");
  }
  EXPECT_EQ(routeCalls, 0);

  LogicalFrame deepest = Open("/v3/ws?x=1");
  deepest.Metadata.QueueDepth = 32;
  ASSERT_FALSE(h->SendLogical(7, deepest));
  EXPECT_EQ(seen.Recv()->target, "/v3/ws?x=1");
  ASSERT_FALSE(h->SendLogical(7, Message("ping")));
  std::optional<std::string> body;
  E2ELogicalMetadata md = Expect(7, E2ELogicalType::kWSMessage, &body);
  EXPECT_EQ(md.Id, "w1");
  EXPECT_EQ(body, "ping");

  LogicalFrame too_deep = Open("/v3/tunnel", "w2");
  too_deep.Metadata.QueueDepth = 33;
  EXPECT_EQ(h->SendLogical(9, too_deep), ErrBackpressure);
  md = Expect(9, E2ELogicalType::kWSError);
  EXPECT_EQ(md.Id, "w2");
  EXPECT_EQ(md.CloseCode, 1013);
  EXPECT_EQ(md.CloseReason, "backpressure");
}

TEST_F(WSBridgeTest, RouteSeesTheDeviceAndNoCredentials) {
  LogicalFrame open = Open("/v3/ws");
  open.Metadata.Headers = {{"sec-websocket-protocol", {"bearer.abc, corvanta.v3"}},
                           {"Authorization", {"Bearer abc"}},
                           {"proxy-authorization", {"x"}}};
  ASSERT_FALSE(h->SendLogical(3, open));
  std::optional<Seen> s = seen.Recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->protocols, std::vector<std::string>{"corvanta.v3"});
  EXPECT_FALSE(s->authorization);
  ASSERT_TRUE(s->principal);
  EXPECT_EQ(s->principal->DeviceID(), fakes::kDeviceID);
  EXPECT_EQ(s->probe, std::static_pointer_cast<linkdelay::Probe>(h->session().heartbeat()));
  EXPECT_EQ(s->remote, "192.0.2.1:1234");
}

TEST_F(WSBridgeTest, RefusedOpens) {
  // The tunnel route wants its subprotocol; another answers 503.
  Serve([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/v3/tunnel" && !netadapter::HasToken(r.header.Values("Sec-WebSocket-Protocol"), "corvanta.v3")) {
      netadapter::WriteError(w, "websocket subprotocol corvanta.v3 required", 400);
      return;
    }
    netadapter::WriteError(w, "server unavailable", 503);
  });
  struct Case {
    const char* name;
    LogicalFrame open;
    bool late = false;
    int32_t status, code;
    bool reaches_route;
  };
  LogicalFrame no_protocol = Open("/v3/tunnel?port=8080");
  no_protocol.Metadata.Headers.clear();
  std::vector<Case> cases = {
      {"route refuses", no_protocol, false, 400, 1008, true},
      {"route overloaded", Open("/v3/ws"), false, 503, 1013, true},
      {"dispatch deadline passed", Open("/v3/ws"), true, 0, 1013, false},
  };
  for (const char* field :
       {"Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version", "sec-websocket-extensions"}) {
    LogicalFrame f = Open("/v3/ws");
    f.Metadata.Headers.push_back({field, {"x"}});
    cases.push_back({field, f, false, 0, 1013, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int calls = routeCalls;
    ASSERT_FALSE(c.late ? SendLate(3, c.open) : h->SendLogical(3, c.open));
    E2ELogicalMetadata md = Expect(3, E2ELogicalType::kWSError);
    EXPECT_EQ(md.Id, "w1");
    EXPECT_EQ(md.Status, c.status);
    EXPECT_EQ(md.CloseCode, c.code);
    EXPECT_EQ(md.CloseReason, "ws open failed: " + std::to_string(c.status));
    EXPECT_EQ(routeCalls - calls, c.reaches_route ? 1 : 0);
  }
}

TEST_F(WSBridgeTest, MessagesBothWaysAndCloses) {
  LogicalFrame open = Open("/v3/ws");
  open.Body = "hello";  // the first message, text
  ASSERT_FALSE(h->SendLogical(3, open));
  std::optional<std::string> body;
  E2ELogicalMetadata md = Expect(3, E2ELogicalType::kWSMessage, &body);
  EXPECT_EQ(md.MessageType, 1);
  EXPECT_EQ(body, "hello");
  ASSERT_FALSE(h->SendLogical(3, Message(std::string("\0\xff", 2), 2)));
  md = Expect(3, E2ELogicalType::kWSMessage, &body);
  EXPECT_EQ(md.MessageType, 2);
  EXPECT_EQ(body, std::string("\0\xff", 2));

  // More than the internal side may send in one message.
  ASSERT_FALSE(h->SendLogical(3, Message("big")));
  md = Expect(3, E2ELogicalType::kWSClose);
  EXPECT_EQ(md.Id, "w1");
  EXPECT_EQ(md.CloseCode, 1006);
  EXPECT_EQ(md.CloseReason, "ws read failed");
  (void)ended.Recv();

  // The phone's own codes pass; others arrive as 1000. The phone then hears
  // the route's answer.
  for (auto [sent, arrives] : {std::pair{4001, 4001}, std::pair{1001, 1000}}) {
    SCOPED_TRACE(sent);
    ASSERT_FALSE(h->SendLogical(5, Open("/v3/ws", "w5")));
    (void)seen.Recv();
    ASSERT_FALSE(h->SendLogical(5, Close(sent, "phone done", "w5")));
    std::optional<Ended> e = ended.Recv();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, arrives);
    EXPECT_EQ(e->text, "phone done");
    md = Expect(5, E2ELogicalType::kWSClose);
    EXPECT_EQ(md.Id, "w5");
    EXPECT_EQ(md.CloseCode, arrives);
  }
}

TEST_F(WSBridgeTest, OneCloseTowardsThePhonePerStream) {
  // A stream that never existed: one close with an empty id, then silence.
  ASSERT_FALSE(h->SendLogical(11, Message("x")));
  E2ELogicalMetadata md = Expect(11, E2ELogicalType::kWSClose);
  EXPECT_EQ(md.Id, "");
  EXPECT_EQ(md.CloseCode, 1013);
  EXPECT_EQ(md.CloseReason, "backpressure");
  ASSERT_FALSE(h->SendLogical(11, Message("x")));
  EXPECT_FALSE(h->TryNext().ok());

  // Opened again, the stream can be closed again: the route ends it, and
  // later messages get no answer.
  Route([](WsConn& c) { (void)c.WriteClose(4000, "route done", base::Time::Now().Add(10 * base::Second)); });
  ASSERT_FALSE(h->SendLogical(11, Open("/v3/ws")));
  md = Expect(11, E2ELogicalType::kWSClose);
  EXPECT_EQ(md.Id, "w1");
  EXPECT_EQ(md.CloseCode, 4000);
  EXPECT_EQ(md.CloseReason, "route done");
  AwaitReadersDone();
  ASSERT_FALSE(h->SendLogical(11, Message("x")));
  EXPECT_FALSE(h->TryNext().ok());

  // A message that cannot be written closes the stream once: with the
  // message's id when that close goes out first, else the reader's (whose
  // task races the write's failure), never both.
  Echo();
  ASSERT_FALSE(h->SendLogical(13, Open("/v3/ws", "w13")));
  (void)seen.Recv();
  ASSERT_FALSE(SendLate(13, Message("late", 1, "m13")));
  md = Expect(13, E2ELogicalType::kWSClose);
  EXPECT_EQ(md.CloseCode, 1006);
  if (md.Id == "m13") {
    EXPECT_EQ(md.CloseReason, "ws write failed");
  } else {
    EXPECT_EQ(md.Id, "w13");
    EXPECT_EQ(md.CloseReason, "ws read failed");
  }
  AwaitReadersDone();
  EXPECT_FALSE(h->TryNext().ok());

  // Reopening a stream replaces its bridge: the old one's reader closes the
  // stream with the old id, and the new bridge's own close is then not sent.
  ASSERT_FALSE(h->SendLogical(15, Open("/v3/ws", "old")));
  (void)seen.Recv();
  ASSERT_FALSE(h->SendLogical(15, Open("/v3/ws", "new")));
  (void)seen.Recv();
  md = Expect(15, E2ELogicalType::kWSClose);
  EXPECT_EQ(md.Id, "old");
  EXPECT_EQ(md.CloseCode, 1006);
  EXPECT_EQ(md.CloseReason, "ws read failed");
  ASSERT_FALSE(h->SendLogical(15, Message("still", 1, "new")));
  md = Expect(15, E2ELogicalType::kWSMessage);
  EXPECT_EQ(md.Id, "new");
  ASSERT_FALSE(h->SendLogical(15, Close(1000, "", "new")));
  AwaitReadersDone();
  EXPECT_FALSE(h->TryNext().ok());
}

TEST_F(WSBridgeTest, CloseDuringAHandshakeWaitsForIt) {
  base::Signal entered;
  Serve([&](ResponseWriter&, Request& r) {
    entered.Fire();
    // Answers nothing until the connection goes.
    (void)base::Select({base::SignalCase(r.ctx.Done()), base::SignalCase(release)});
  });
  base::Error dispatched;
  std::thread phone([&] { dispatched = h->SendLogical(3, Open("/v3/ws")); });
  entered.Wait();
  h->session().Close();
  EXPECT_EQ(h->session().WSLifecycles(), 0);
  phone.join();
  EXPECT_FALSE(release.Fired()) << "the handshake ended without the test's help";
}

// A login shell's terminal through the real terminal route.
TEST(WSBridgeTerminal, ShellOutputReachesThePhone) {
  corvanta::testing::TempDir home;
  const std::string home_path = home.path();
  auto service = shellsession::NewService("xterm-256color", "C.UTF-8",
                                          [home_path](const std::string& name) -> std::optional<std::string> {
                                            if (name == "SHELL") return "/bin/sh";
                                            if (name == "HOME") return home_path;
                                            return std::nullopt;
                                          });
  ASSERT_TRUE(service->Create(base::Background(), "", "").ok());
  auto limits = std::make_shared<wsapi::testfake::FakeLimits>();
  wsapi::Deps deps;
  deps.ReadTimeout = base::Hour;
  deps.Limits = limits;
  deps.AppState = std::make_shared<wsapi::testfake::NullAppState>();
  deps.TerminalBackend = wsapi::NewTerminalBackendRouter(
      wsapi::testfake::kServerID,
      {{"shell", std::make_shared<shellsession::TerminalProvider>(service, wsapi::testfake::kServerID)}}, nullptr);
  SessionConfig cfg;
  cfg.Authenticator = std::make_shared<fakes::FakeAuthenticator>();
  cfg.Handler = std::make_shared<wsapi::MultiplexHandler>(deps);
  E2ESessionHarness h(std::move(cfg));
  ASSERT_FALSE(h.HandshakeAndAuthenticate(fakes::kDeviceID));

  LogicalFrame open;
  open.Metadata.Type = E2ELogicalType::kWSOpen;
  open.Metadata.Id = "term";
  open.Metadata.Path = "/v3/ws";
  open.Metadata.Headers = {{"Sec-WebSocket-Protocol", {"bearer.tok, corvanta.v3"}}};
  ASSERT_FALSE(h.SendLogical(3, open));
  auto send = [&](const wire::ClientFrame& f) {
    LogicalFrame m;
    m.Metadata.Type = E2ELogicalType::kWSMessage;
    m.Metadata.Id = "term";
    m.Metadata.MessageType = 2;
    m.Body = std::string(1, '\0') + f.SerializeAsString();
    ASSERT_FALSE(h.SendLogical(3, m));
  };
  auto read = [&]() {
    wire::ServerFrame f;
    base::Result<E2EReceived> r = h.NextMessage();
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r.ok()) return f;
    EXPECT_EQ(r->logical->Metadata.Type, E2ELogicalType::kWSMessage) << r->logical->Metadata.CloseReason;
    const std::string body = r->logical->Body.value_or("");
    EXPECT_TRUE(!body.empty() && f.ParseFromString(body.substr(1)));
    return f;
  };
  (void)read();  // flow configuration
  wire::ClientFrame open_terminal = wsapi::testfake::Open("t1", 1, "sh-1", service->BackendInstanceID());
  open_terminal.mutable_terminal()->mutable_open()->set_backend("shell");
  send(open_terminal);
  ASSERT_TRUE(read().terminal().has_opened());
  wire::TerminalServerMessage m = read().terminal();
  ASSERT_TRUE(m.has_screen_begin()) << m.ShortDebugString();
  uint64_t seq = m.screen_begin().base_seq();
  for (m = read().terminal(); !m.has_screen_end(); m = read().terminal()) seq = m.output().seq();
  const wsapi::TerminalTargetV3 target{wsapi::testfake::kServerID, "shell", service->BackendInstanceID(), "sh-1", "",
                                       "",
                                       "",
                                       ""};
  send(wsapi::testfake::Presented("t1", 1, target, seq));
  EXPECT_TRUE(read().terminal().has_switch_complete());
  wire::ClientFrame typed;
  typed.mutable_terminal()->set_terminal_id("t1");
  typed.mutable_terminal()->set_generation(1);
  typed.mutable_terminal()->mutable_input()->set_text("echo through-$((40+2))\r");
  send(typed);
  std::string live;
  while (live.find("through-42") == std::string::npos) {
    m = read().terminal();
    ASSERT_TRUE(m.has_output()) << m.ShortDebugString();
    live += m.output().data();
  }
  LogicalFrame close;
  close.Metadata.Type = E2ELogicalType::kWSClose;
  close.Metadata.Id = "term";
  close.Metadata.CloseCode = 1000;
  ASSERT_FALSE(h.SendLogical(3, close));
  EXPECT_EQ(h.CloseAndCount(), E2ESessionHarness::Counts{});
  limits->AwaitIdle();
}

// Two attempts at one stream's close towards the phone, the second begun
// while the first is being queued: exactly one close goes out.
TEST(WSGhostClose, OneCloseWhateverTheInterleaving) {
  struct Case {
    const char* name;
    bool second_forced, first_fails, second_goes;
  };
  for (const Case& c : std::vector<Case>{{"unforced, first delivered", false, false, false},
                                         {"unforced, first failed", false, true, false},
                                         {"forced, first delivered", true, false, false},
                                         {"forced, first failed", true, true, true}}) {
    SCOPED_TRACE(c.name);
    detail::wsRegistry r;
    base::Signal waiting;
    r.setGhostWaitHook([&](uint64_t id) {
      EXPECT_EQ(id, 7u);
      waiting.Fire();
    });
    const base::Time now = base::Time::Unix(1000);
    std::optional<uint64_t> first = r.beginGhostClose(7, now, false);
    ASSERT_TRUE(first);
    std::optional<uint64_t> second;
    std::thread other;
    if (c.second_forced) {
      // Held until the first settles.
      other = std::thread([&] { second = r.beginGhostClose(7, now, true); });
      waiting.Wait();
    } else {
      second = r.beginGhostClose(7, now, false);
    }
    r.finishGhostClose(7, *first, now, c.first_fails ? base::ErrDeadlineExceeded : base::Error());
    if (other.joinable()) other.join();
    EXPECT_EQ(second.has_value(), c.second_goes);
    EXPECT_EQ(waiting.Fired(), c.second_forced);
  }
}

TEST(WSGhostClose, DeliveredFailedAndTheTableLimit) {
  detail::wsRegistry r;
  const base::Time now = base::Time::Unix(1000);
  // Delivered: never again, even forced.
  r.finishGhostClose(1, *r.beginGhostClose(1, now, false), now, base::Error());
  EXPECT_FALSE(r.beginGhostClose(1, now.Add(base::Hour), true));
  // Failed: forced at once, unforced only after the grace.
  r.finishGhostClose(2, *r.beginGhostClose(2, now, false), now, base::ErrDeadlineExceeded);
  EXPECT_FALSE(r.beginGhostClose(2, now.Add(kWSGhostGrace - base::Millisecond), false));
  std::optional<uint64_t> forced = r.beginGhostClose(2, now, true);
  ASSERT_TRUE(forced);
  r.finishGhostClose(2, *forced, now, base::ErrDeadlineExceeded);
  EXPECT_TRUE(r.beginGhostClose(2, now.Add(kWSGhostGrace), false));  // being queued from here on

  // A full table drops the settled entries and keeps the one being queued.
  for (uint64_t id = 3; id < kWSGhostTableLimit + 3; ++id) {
    r.finishGhostClose(id, *r.beginGhostClose(id, now, false), now, base::Error());
  }
  EXPECT_TRUE(r.beginGhostClose(1, now, false));
  EXPECT_FALSE(r.beginGhostClose(2, now.Add(base::Hour), false));
}

TEST(WSPaths, AllowedPathsAndSubprotocols) {
  for (auto [path, ok] : std::vector<std::pair<std::string, bool>>{{"/v3/ws", true},
                                                                   {" /v3/tunnel?port=1 ", true},
                                                                   {"/v3/ws/", false},
                                                                   {"/v3/WS", false},
                                                                   {"/v3/tunnel/x", false},
                                                                   {"", false}}) {
    EXPECT_EQ(detail::isAllowedLogicalWSPath(path), ok) << path;
  }
  EXPECT_EQ(detail::removeBearerSubprotocols({"bearer.abc, corvanta.v3", " ,x ", "Bearer.y", "bearerz"}),
            (std::vector<std::string>{"corvanta.v3", "x", "Bearer.y", "bearerz"}));
}

}  // namespace
}  // namespace corvanta::relayagent::e2egateway
