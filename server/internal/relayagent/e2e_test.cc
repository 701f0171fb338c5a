#include "server/internal/relayagent/e2e.h"
#include "server/internal/relayagent/e2e_handoff.h"
#include "server/internal/relayagent/e2egateway/release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock/clock.h"
#include "base/encoding/encoding.h"
#include "base/format/format.h"
#include "server/internal/deviceauth/deviceauth.h"
#include "server/internal/e2eproto/e2eproto.h"
#include "server/internal/netadapter/testutil.h"
#include "server/internal/relayagent/e2egateway/fakeauth_for_test.h"
#include "server/internal/relayagent/e2egateway/resource_scheduler.h"
#include "server/internal/relayagent/relay_support_for_test.h"
#include "server/internal/applog/capture_for_test.h"
#include "testing/e2e_phone.h"
#include "testing/noderun.h"
#include "testing/tempdir.h"
#include "testing/sourcedir.h"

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

// The close frame that ended the connection: code and text, code 0 without one.
std::pair<int, std::string> EndOf(netadapter::WsConn& ws) {
  for (;;) {
    base::Result<netadapter::WsMessage> m = ws.ReadMessage();
    if (m.ok()) continue;
    if (const auto* ce = base::As<netadapter::CloseError>(m.error())) return {ce->code(), ce->text()};
    return {0, m.error().Message()};
  }
}

// A phone on a real WebSocket to the endpoint.
struct Phone {
  // Dials and completes the handshake.
  Phone(const std::string& url, const std::string& identity_path, std::vector<std::string> protocols = {},
        netadapter::Header header = {}) {
    netadapter::WsDialOptions o;
    o.subprotocols = std::move(protocols);
    o.header = std::move(header);
    auto dialled = netadapter::DialWebSocket(url, std::move(o));
    EXPECT_TRUE(dialled.ok()) << dialled.error().Message();
    if (!dialled.ok()) return;
    ws = *dialled;
    base::Result<e2eidentity::Identity> id = e2eidentity::NewStore(identity_path).Load();
    EXPECT_TRUE(id.ok());
    EXPECT_FALSE(ws->WriteMessage(netadapter::MessageType::kBinary,
                                  phone.Hello(id->Fingerprint, {"auth_capability_v1", "terminal_ws_capability_v1"})));
    base::Result<netadapter::WsMessage> hello = ws->ReadMessage();
    EXPECT_TRUE(hello.ok());
    if (hello.ok()) {
      EXPECT_FALSE(phone.Finish(hello->data));
    }
  }
  void Send(uint64_t stream_id, const e2eproto::LogicalFrame& f) {
    base::Result<std::string> c = e2eproto::EncodeLogicalFrame(f, e2eproto::kDirectionClientToServer);
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE(ws->WriteMessage(netadapter::MessageType::kBinary, phone.Seal(e2eproto::kKindLogical, stream_id, *c)));
  }
  // The next logical message (heartbeats skipped), or the error that ended the connection.
  base::Result<e2eproto::LogicalFrame> Next() {
    for (;;) {
      base::Result<netadapter::WsMessage> m = ws->ReadMessage();
      if (!m.ok()) return m.error();
      base::Result<corvanta::testing::E2EPhone::Opened> o = phone.Open(m->data);
      if (!o.ok()) return o.error();
      if (o->kind != e2eproto::kKindLogical && o->kind != e2eproto::kKindControl) continue;
      return e2eproto::DecodeLogicalFrame(o->plaintext, e2eproto::kDirectionServerToClient);
    }
  }
  // Authenticates with the fake authenticator's device; its answer's status.
  int Authenticate() {
    Send(1, testsupport::FakeDeviceAuth());
    base::Result<e2eproto::LogicalFrame> r = Next();
    return r.ok() ? r->Metadata.Status : -1;
  }
  std::pair<int, std::string> Ended() { return EndOf(*ws); }

  corvanta::testing::E2EPhone phone{std::string(32, '\x07'), std::string(16, '\x01')};
  std::shared_ptr<netadapter::WsConn> ws;
};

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

  // Advances the clock a second at a time until the phone's connection
  // ends: how it ended, and the seconds it took.
  std::pair<std::pair<int, std::string>, int> AdvanceUntilEnded(Phone& p, int most) {
    std::pair<int, std::string> ended;
    base::Signal done;
    std::thread reader([&] {
      ended = p.Ended();
      done.Fire();
    });
    int advanced = 0;
    while (!done.WaitFor(20 * base::Millisecond) && advanced < most) {
      clock.Advance(base::Second);
      ++advanced;
    }
    if (!done.Fired()) p.ws->Close();  // never cut: the test fails on the count
    reader.join();
    return {ended, advanced};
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
           // Status 0: every check passed and the upgrade was tried (this writer cannot hand over a connection).
           {"nothing offered", [](Request&) {}, 0, ""},
           {"version 8, 13", [](Request& r) { r.header.Set("Sec-WebSocket-Version", "8, 13"); }, 0, ""},
           {"capital Bearer", [](Request& r) { r.header.Set("Sec-WebSocket-Protocol", "Bearer.x"); }, 0, ""},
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

// The writer's and reader's hand-off keeps the order and runs every frame's
// release exactly once: the consumer's after it took the frame, the
// hand-off's for frames it drops once the consumer is gone, including one
// whose producer was waiting for room.
TEST(E2EHandoff, OrderAndEveryReleaseOnce) {
  std::vector<std::string> released;
  std::mutex mu;
  auto frame = [&](std::string name) {
    return e2egateway::HeldBytes{name, e2egateway::Release([&, name] {
                                   std::lock_guard lock(mu);
                                   released.push_back(name);
                                 })};
  };
  detail::e2eHandoff<e2egateway::HeldBytes> q(2);
  EXPECT_FALSE(q.consumerIdle());  // not waiting yet
  ASSERT_TRUE(q.put(frame("a")));
  ASSERT_TRUE(q.put(frame("b")));
  std::vector<e2egateway::HeldBytes> got;
  ASSERT_TRUE(q.take(got));
  ASSERT_TRUE(q.put(frame("c")));
  ASSERT_TRUE(q.take(got));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Bytes + got[1].Bytes + got[2].Bytes, "abc");
  for (auto& f : got) f.Release();
  q.finish();
  got.clear();
  EXPECT_FALSE(q.take(got));
  EXPECT_TRUE(got.empty());

  detail::e2eHandoff<e2egateway::HeldBytes> full(1);
  ASSERT_TRUE(full.put(frame("d")));
  bool put_e = true;
  std::thread sealer([&] { put_e = full.put(frame("e")); });  // waits for room until abandoned
  full.abandon();
  sealer.join();
  EXPECT_FALSE(put_e);
  EXPECT_FALSE(full.put(frame("f")));
  EXPECT_EQ(released.size(), 6u);
  EXPECT_EQ(std::string(released[0]) + released[1] + released[2], "abc");
  EXPECT_EQ(std::count(released.begin(), released.end(), "d") + std::count(released.begin(), released.end(), "e") +
                std::count(released.begin(), released.end(), "f"),
            3);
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
  Phone p(server.URL("ws", "/e2e"), dir.path() + "/e2e_identity.json", {"corvanta.e2e.v2"});
  ASSERT_TRUE(p.ws);
  EXPECT_EQ(p.ws->Subprotocol(), "corvanta.e2e.v2");
  EXPECT_EQ(p.Authenticate(), 200);
  EXPECT_EQ(h->Active(), 1);

  EXPECT_FALSE(h->connections->Shutdown(base::Background()));
  EXPECT_EQ(p.Ended(), std::make_pair(1001, std::string("server shutting down")));
  EXPECT_EQ(h->connections->Active(), 0);
  EXPECT_EQ(h->sessions->Active(), 0);
  EXPECT_FALSE(h->connections->Shutdown(base::Background())) << "a second shutdown closes nothing again";
}

// An entry that shutdown reaches before its connection is attached refuses
// the attach; the endpoint then writes the shutdown close itself.
TEST(E2EConnections, ShutdownBeforeAttachRefusesTheConnection) {
  auto registry = std::make_shared<E2EConnections>();
  base::Signal cancelled;
  auto [entry, admitted] = E2EConnections::admit(registry, [&cancelled] { cancelled.Fire(); });
  ASSERT_TRUE(admitted);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Error err = registry->Shutdown(ctx);
  EXPECT_EQ(err.Message(), "1 e2e connections still running: context canceled");
  EXPECT_FALSE(E2EConnections::admit(registry, nullptr).second) << "closed by Shutdown";
  cancelled.Wait();
  EXPECT_FALSE(entry->attach(nullptr));
  entry->releaseAfter(nullptr);
  EXPECT_EQ(registry->Active(), 0);
  EXPECT_FALSE(registry->Shutdown(base::Background())) << "drained";
}

// A writer that stops the upgrade until the test lets it go on, so that
// shutdown can begin between admission and attach.
class HeldUpgrade final : public ResponseWriter {
 public:
  HeldUpgrade(ResponseWriter& inner, const base::Signal& reached, const base::Signal& go)
      : inner_(inner), reached_(reached), go_(go) {}
  netadapter::Header& header() override { return inner_.header(); }
  void WriteHeader(int s) override { inner_.WriteHeader(s); }
  base::Error Write(std::string_view d) override { return inner_.Write(d); }
  ResponseWriter* Unwrap() override {
    reached_.Fire();
    go_.Wait();
    return &inner_;
  }

 private:
  ResponseWriter& inner_;
  const base::Signal reached_, go_;
};

TEST_F(E2EEndpointTest, ConnectionUpgradedAfterShutdownBeganGetsTheShutdownClose) {
  auto h = Make();
  h->connections = std::make_shared<E2EConnections>();
  base::Signal reached, go;
  auto held = std::make_shared<netadapter::HandlerFunc>([&](ResponseWriter& w, Request& r) {
    HeldUpgrade hw(w, reached, go);
    h->ServeHTTP(hw, r);
  });
  netadapter::testutil::LoopbackServer server(held);
  base::Result<std::shared_ptr<netadapter::WsConn>> dialled = base::New("not dialled");
  std::thread dial([&] { dialled = netadapter::DialWebSocket(server.URL("ws", "/e2e"), {}); });
  reached.Wait();
  h->connections->BeginShutdown();
  base::Error shutdown_err = base::New("not returned");
  std::thread shutdown([&] { shutdown_err = h->connections->Shutdown(base::Background()); });
  go.Fire();
  dial.join();
  ASSERT_TRUE(dialled.ok()) << dialled.error().Message();
  base::Result<netadapter::WsMessage> m = (*dialled)->ReadMessage();
  ASSERT_FALSE(m.ok());
  const auto* ce = base::As<netadapter::CloseError>(m.error());
  ASSERT_NE(ce, nullptr) << m.error().Message();
  EXPECT_EQ(std::make_pair(ce->code(), ce->text()), std::make_pair(1001, std::string("server shutting down")));
  shutdown.join();
  EXPECT_FALSE(shutdown_err) << shutdown_err.Message();
  EXPECT_EQ(h->connections->Active(), 0);
}

// An independent phone (Node's crypto and "ws") against a TCP listener and
// the real pairing authenticator: it pairs a P-256 key with a pairing code,
// reconnects as that device and proves its key over the channel binding,
// then reaches the routes through logical HTTP and a logical WebSocket.
TEST_F(E2EEndpointTest, NodePhonePairsProvesItsKeyAndReachesTheRoutes) {
  CORVANTA_REQUIRE_NODE();
  const std::string identity_path = dir.path() + "/e2e_identity.json";
  base::Result<e2eidentity::Identity> identity = e2eidentity::NewStore(identity_path).LoadOrCreate();
  ASSERT_TRUE(identity.ok());
  auto devices = deviceauth::Manager::New(dir.path() + "/state/pairing_auth.json",
                                          base::encoding::HexEncode(identity->Fingerprint), &clock, nullptr,
                                          base::Duration());
  ASSERT_TRUE(devices.ok()) << devices.error().Message();
  auto routes = std::make_shared<netadapter::HandlerFunc>([](ResponseWriter& w, Request& r) {
    std::optional<auth::Principal> who = auth::PrincipalFromRequest(&r);
    if (r.Path() != "/v3/ws") {
      (void)w.Write("device " + (who ? who->DeviceID() : std::string("none")) + " at " + std::string(r.Path()));
      return;
    }
    netadapter::UpgradeOptions o;
    o.check_origin = [](const Request&) { return true; };
    auto c = netadapter::Upgrade(w, r, o);
    if (!c.ok()) return;
    for (base::Result<netadapter::WsMessage> m = (*c)->ReadMessage(); m.ok(); m = (*c)->ReadMessage()) {
      if ((*c)->WriteMessage(m->type, "echo " + m->data)) return;
    }
  });
  auto h = newE2EGatewayHandlerWithAuthenticator(routes, e2eidentity::NewStore(identity_path),
                                                 pairingauth::New(*devices), nullptr, clock);
  netadapter::testutil::LoopbackServer server(h);

  const nlohmann::json config = {
      {"url", server.URL("ws", "/e2e")},
      {"proto", ::corvanta::testing::SourceDir() + "/server/internal/wirepb/e2e.proto"},
      {"pin", base::encoding::HexEncode(identity->Fingerprint)},
      {"pairing_code", std::get<0>((*devices)->IssuePairingCode(base::Background()))},
      {"http_path", "/v3/api/status"},
      {"ws_path", "/v3/ws"},
      {"ws_message", "keys"},
  };
  std::ofstream(dir.path() + "/phone.json") << config.dump();
  const std::string out = corvanta::testing::RunNode(::corvanta::testing::SourceDir() + "/testing/e2e_phone_client.js",
                                                     {dir.path() + "/phone.json"});
  const nlohmann::json got = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << out;
  EXPECT_EQ(got["protocol"], "corvanta.e2e.v2");
  const std::string device = got["pairing"]["expected_id"];
  EXPECT_EQ(got["pairing"], nlohmann::json({{"type", 3}, {"status", 200}, {"device_id", device}, {"expected_id", device}}));
  EXPECT_EQ(got["pairing_close"], nlohmann::json({{"code", 1000}, {"reason", "authentication complete"}}));
  EXPECT_EQ(got["auth"], nlohmann::json({{"type", 1}, {"status", 200}}));
  EXPECT_EQ(got["http"], nlohmann::json({{"type", 9}, {"status", 200}, {"body", "device " + device + " at /v3/api/status"}}));
  EXPECT_EQ(got["ws"], nlohmann::json({{"type", 12}, {"message_type", 1}, {"body", "echo keys"}}));
  EXPECT_EQ((*devices)->List(base::Background())->size(), 1u);
}

class E2ERunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mux = std::make_shared<netadapter::HandlerFunc>([this](ResponseWriter& w, Request&) {
      running.fetch_add(1);
      (void)release.WaitFor(20 * base::Second);
      running.fetch_sub(1);
      (void)w.Write("done");
    });
    // Frozen: no deadline cuts a session while a test runs, however slow the machine.
    h = newE2EGatewayHandlerWithAuthenticator(mux, e2eidentity::NewStore(path()), authn, logger, clock);
    // Client addresses come from X-Forwarded-For, as behind a proxy.
    h->trustedProxies = **auth::ParseTrustedProxies("127.0.0.1/32");
    h->connections = std::make_shared<E2EConnections>();
    h->sessions = std::make_shared<E2ESessionCounter>();
    server = std::make_unique<netadapter::testutil::LoopbackServer>(h);
  }
  void TearDown() override {
    release.Fire();
    server.reset();
  }
  std::string path() const { return dir.path() + "/e2e_identity.json"; }
  std::unique_ptr<Phone> Connect(const std::string& from = "") {
    return std::make_unique<Phone>(server->URL("ws", "/e2e"), path(), std::vector<std::string>{}, Forwarded(from));
  }
  static netadapter::Header Forwarded(const std::string& from) {
    netadapter::Header hdr;
    if (!from.empty()) hdr.Set("X-Forwarded-For", from);
    return hdr;
  }
  // A WebSocket from `from` that sends nothing; the refusal's status and body when refused.
  base::Result<std::shared_ptr<netadapter::WsConn>> Dial(const std::string& from, int* status, std::string* body) {
    netadapter::WsDialOptions o;
    o.header = Forwarded(from);
    auto c = netadapter::DialWebSocket(server->URL("ws", "/e2e"), std::move(o));
    if (const auto* he = c.ok() ? nullptr : base::As<netadapter::HandshakeError>(c.error())) {
      *status = he->status();
      *body = he->body();
    }
    return c;
  }
  // Waits for a count the server's tasks change.
  static void WaitFor(const std::function<bool()>& reached) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!reached() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(reached());
  }
  // Lines written so far that contain `text`.
  std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> out;
    for (const std::string& l : sink.Writes()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // The lines that contain `text` are as many as `parts`, and each holds all of its parts.
  void ExpectLines(std::string_view text, const std::vector<std::vector<std::string>>& parts) {
    const std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), parts.size()) << ::testing::PrintToString(sink.Writes());
    for (size_t i = 0; i < lines.size(); ++i) {
      for (const std::string& part : parts[i]) EXPECT_NE(lines[i].find(part), std::string::npos) << lines[i];
    }
  }

  corvanta::testing::TempDir dir;
  base::FakeClock clock;
  applog::testing::CaptureSink sink;
  applog::LineLogger line{sink, false, base::RealClock()};
  std::shared_ptr<applog::StructuredLogger> logger = std::make_shared<applog::StructuredLogger>(line);
  std::shared_ptr<e2egateway::fakes::FakeAuthenticator> authn = std::make_shared<e2egateway::fakes::FakeAuthenticator>();
  std::shared_ptr<netadapter::Handler> mux;
  std::atomic<int> running{0};
  base::Signal release;
  std::shared_ptr<e2eGatewayHandler> h;
  std::unique_ptr<netadapter::testutil::LoopbackServer> server;
};

// A frame the session's budget cannot take closes with 1013.
TEST_F(E2EEndpointTest, BackpressureClosesWithTryAgainLater) {
  e2egateway::ProcessBudget budget;
  // Room for the hello, not for a frame's read bound.
  budget.AddBytes(e2egateway::kProcessBufferedBytes - kE2EReadLimit / 2);
  auto h = Make();
  h->budget = &budget;
  netadapter::testutil::LoopbackServer server(h);
  Phone p(server.URL("ws", "/e2e"), dir.path() + "/e2e_identity.json");
  ASSERT_TRUE(p.ws);
  e2eproto::LogicalFrame auth;
  auth.Metadata.Type = e2eproto::E2ELogicalType::kClientAuth;
  auth.Metadata.Id = "a";
  p.Send(1, auth);
  EXPECT_EQ(p.Ended(), std::make_pair(1013, std::string("backpressure")));
}

TEST_F(E2EEndpointTest, UnauthenticatedSessionIsCutTenSecondsAfterItStarts) {
  auto h = Make();
  netadapter::testutil::LoopbackServer server(h);
  Phone p(server.URL("ws", "/e2e"), dir.path() + "/e2e_identity.json");
  auto [ended, advanced] = AdvanceUntilEnded(p, 30);
  EXPECT_GE(advanced, 10);
  EXPECT_EQ(ended.first, 0) << "cut without a close frame: " << ended.second;
}

TEST_F(E2EEndpointTest, AuthenticatedSessionIsCutAfterTwelveSilentSeconds) {
  auto h = Make();
  netadapter::testutil::LoopbackServer server(h);
  Phone p(server.URL("ws", "/e2e"), dir.path() + "/e2e_identity.json");
  EXPECT_EQ(p.ws->Subprotocol(), "") << "nothing offered, nothing chosen";
  ASSERT_EQ(p.Authenticate(), 200);
  auto [ended, advanced] = AdvanceUntilEnded(p, 40);
  EXPECT_GE(advanced, 12);
  EXPECT_LT(advanced, 40);
  EXPECT_EQ(ended.first, 0) << "cut without a close frame: " << ended.second;
}

// The relay entry has no per-address admission: a hundred connections from
// one address are all taken, and only the connection limit refuses the next.
TEST_F(E2EEndpointTest, RelayEntryIsLimitedOnlyByTheConnectionCount) {
  auto h = Make(true);
  netadapter::testutil::LoopbackServer server(h);
  std::vector<std::shared_ptr<netadapter::WsConn>> held;
  for (int i = 0; i < 100; ++i) {
    auto c = netadapter::DialWebSocket(server.URL("ws", "/e2e"), {});
    ASSERT_TRUE(c.ok()) << i << ": " << c.error().Message();
    held.push_back(*c);
  }
  EXPECT_EQ(h->Active(), 100);
  auto refused = netadapter::DialWebSocket(server.URL("ws", "/e2e"), {});
  ASSERT_FALSE(refused.ok());
  const auto* he = base::As<netadapter::HandshakeError>(refused.error());
  ASSERT_NE(he, nullptr) << refused.error().Message();
  EXPECT_EQ(he->status(), 503);
  EXPECT_EQ(he->body(), "e2e connection limit reached\n");
  for (auto& c : held) c->Close();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (h->Active() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(h->Active(), 0);
}

TEST_F(E2ERunTest, FifthConcurrentConnectionWaitsForOneToAuthenticate) {
  const std::string from = "203.0.113.5";
  std::vector<std::unique_ptr<Phone>> phones;
  for (int i = 0; i < 4; ++i) phones.push_back(Connect(from));
  int status = 0;
  std::string body;
  EXPECT_FALSE(Dial(from, &status, &body).ok());
  EXPECT_EQ(std::make_pair(status, body), std::make_pair(429, std::string("e2e pre-auth limit reached\n")));
  auto other = Dial("203.0.113.6", &status, &body);
  EXPECT_TRUE(other.ok()) << "another address is not limited";
  ExpectLines("e2e unauthenticated", {{"INFO e2e unauthenticated remote=203.0.113.5 event=preauth_rejected"}});

  ASSERT_EQ(phones[0]->Authenticate(), 200);
  WaitFor([&] { return h->sessions->Active() == 1; });
  EXPECT_TRUE(Dial(from, &status, &body).ok()) << status << " " << body;
}

// A failed handshake logs one info line per address and minute; the next
// ones are debug lines that count what the minute suppressed.
TEST_F(E2ERunTest, FailedHandshakesAreLoggedThroughTheLimiter) {
  logger->SetLevel(applog::SlogLevel::kDebug);
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    std::string body;
    auto c = Dial("203.0.113.7", &status, &body);
    ASSERT_TRUE(c.ok()) << status << " " << body;
    ASSERT_FALSE((*c)->WriteMessage(netadapter::MessageType::kBinary, "not a hello"));
    EXPECT_EQ(EndOf(**c).first, 1008);
  }
  // sid first, then the line's own attributes.
  ExpectLines("e2e unauthenticated",
              {{"INFO e2e unauthenticated sid=", " remote=203.0.113.7 event=handshake_failed\n"},
               {"DEBUG e2e unauthenticated sid=", " remote=203.0.113.7 event=handshake_failed suppressed=1\n"}});
}

// The connection limit refuses after admission, so the refusal costs the
// address an attempt, while attempts that authenticated were all refunded.
TEST_F(E2ERunTest, ConnectionLimitCostsTheAddressAnAttempt) {
  const std::string from = "203.0.113.9";
  std::vector<std::unique_ptr<Phone>> phones;
  for (int i = 0; i < 100; ++i) {
    phones.push_back(Connect(from));
    ASSERT_EQ(phones.back()->Authenticate(), 200) << i;
    WaitFor([&] { return h->sessions->Active() == i + 1; });
  }
  int status = 0;
  std::string body;
  EXPECT_FALSE(Dial(from, &status, &body).ok());
  EXPECT_EQ(std::make_pair(status, body), std::make_pair(503, std::string("e2e connection limit reached\n")));

  phones.back()->ws->Close();
  WaitFor([&] { return h->Active() == 99; });
  for (int i = 0; i < 9; ++i) {
    auto c = Dial(from, &status, &body);
    ASSERT_TRUE(c.ok()) << "attempt " << i + 2 << ": " << status << " " << body;
    (*c)->Close();
    WaitFor([&] { return h->Active() == 99; });
  }
  EXPECT_FALSE(Dial(from, &status, &body).ok());
  EXPECT_EQ(status, 429) << "the eleventh attempt in the window";
  for (auto& p : phones) p->ws->Close();
  WaitFor([&] { return h->Active() == 0; });
}

TEST_F(E2ERunTest, ClosesAfterFramesThatFail) {
  // A frame that is not one.
  auto p = Connect();
  ASSERT_FALSE(p->ws->WriteMessage(netadapter::MessageType::kBinary, std::string(40, 'x')));
  auto [code, text] = p->Ended();
  EXPECT_EQ(code, 1008);
  EXPECT_FALSE(text.empty());
  // A frame header that announces more than a frame may hold.
  p = Connect();
  std::string big = p->phone.Seal(e2eproto::kKindLogical, 1, "x");
  big[19] = '\x01';  // the length field: 16 MiB and more
  ASSERT_FALSE(p->ws->WriteMessage(netadapter::MessageType::kBinary, big));
  EXPECT_EQ(p->Ended(), std::make_pair(1009, std::string("inbound_frame_too_large")));
  // A logical container whose metadata is over its limit: the wrapped error, also 1009.
  p = Connect();
  const uint32_t metadata = e2eproto::kMaxMetadataBytes + 1;
  std::string container = {'\0', static_cast<char>(metadata >> 24), static_cast<char>(metadata >> 16),
                           static_cast<char>(metadata >> 8), static_cast<char>(metadata)};
  container.append(metadata, '\x08');
  ASSERT_FALSE(p->ws->WriteMessage(netadapter::MessageType::kBinary,
                                   p->phone.Seal(e2eproto::kKindLogical, 1, container)));
  EXPECT_EQ(p->Ended(), std::make_pair(1009, std::string("inbound_frame_too_large: logical_container_too_large")));
  // A refused authentication ends with the outer close.
  {
    std::lock_guard lock(authn->mu);
    authn->auth_err = base::New("device unknown");
  }
  p = Connect();
  EXPECT_NE(p->Authenticate(), 200);
  EXPECT_EQ(p->Ended(), std::make_pair(1000, std::string("authentication complete")));
  EXPECT_EQ(h->sessions->Active(), 0);
}

TEST_F(E2ERunTest, AuthenticatedSessionLogsAndCounts) {
  auto p = Connect();
  EXPECT_TRUE(Lines("INFO").empty()) << "nothing at info level before a device authenticates";
  ASSERT_EQ(p->Authenticate(), 200);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (h->sessions->Active() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(h->sessions->Active(), 1);
  p->ws->Close();
  while (h->Active() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(h->sessions->Active(), 0);
  ExpectLines("INFO", {{"e2e session open sid=", " remote=127.0.0.1 entry=direct at="},
                       {"e2e handshake complete sid="},
                       {"e2e device authenticated sid=", " device_id=device-1"},
                       {"e2e session close sid=", " reason=read_error duration_ms="}});
}

// A session that only pairs a device closes with a debug line that always
// carries close_code and detail, and counts the address as known.
TEST_F(E2ERunTest, PairingOnlySessionClosesWithADebugLine) {
  logger->SetLevel(applog::SlogLevel::kDebug);
  auto p = Connect();
  e2eproto::LogicalFrame pair;
  pair.Metadata.Type = e2eproto::E2ELogicalType::kPairingRequest;
  pair.Metadata.Id = "p-1";
  pair.Metadata.PairingCode = "code";
  pair.Metadata.DevicePublicKey = "key";
  p->Send(2, pair);
  base::Result<e2eproto::LogicalFrame> r = p->Next();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Metadata.Type, e2eproto::E2ELogicalType::kPairingResponse);
  EXPECT_EQ(p->Ended(), std::make_pair(1000, std::string("authentication complete")));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (h->Active() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  const std::vector<std::string> closes = Lines("e2e session close");
  ASSERT_EQ(closes.size(), 1u) << ::testing::PrintToString(sink.Writes());
  EXPECT_NE(closes[0].find("DEBUG e2e session close sid="), std::string::npos) << closes[0];
  EXPECT_NE(closes[0].find(" reason=server_close close_code=0 detail=auth_terminal"), std::string::npos) << closes[0];
  EXPECT_TRUE(Lines("INFO").empty()) << ::testing::PrintToString(Lines("INFO"));
}

TEST_F(E2ERunTest, ShutdownWaitsForHandlersUntilItsDeadline) {
  std::vector<std::unique_ptr<Phone>> phones;
  for (int i = 0; i < 2; ++i) {
    phones.push_back(Connect());
    ASSERT_EQ(phones.back()->Authenticate(), 200);
    e2eproto::LogicalFrame get;
    get.Metadata.Type = e2eproto::E2ELogicalType::kHTTPRequest;
    get.Metadata.Id = "g";
    get.Metadata.Method = "GET";
    get.Metadata.Path = "/v3/api/x";
    phones.back()->Send(3, get);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (running.load() != 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(running.load(), 2);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200 * base::Millisecond);
  base::Error err = h->connections->Shutdown(ctx);
  cancel();
  EXPECT_EQ(err.Message(), "2 e2e connections still running: context deadline exceeded");
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));
  for (auto& p : phones) EXPECT_EQ(p->Ended(), std::make_pair(1001, std::string("server shutting down")));
  // Refused from now on, before any upgrade.
  netadapter::testutil::AnswerWriter w;
  Request r = Handshake();
  h->ServeHTTP(w, r);
  EXPECT_EQ(w.status, 503);
  // The entries go as the handlers end.
  release.Fire();
  EXPECT_FALSE(h->connections->Shutdown(base::Background()));
  EXPECT_EQ(h->connections->Active(), 0);
}

}  // namespace
}  // namespace corvanta::relayagent
