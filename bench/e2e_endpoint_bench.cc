// The /e2e endpoint over loopback TCP, in one run: (a) a stream of 64 KiB
// messages from a "/v3/ws" route to the phone mirror through the channel
// (handshake, device proof, logical WebSocket) against the same route reached
// over a plain WebSocket; (b) the round trip of a 100-byte message through
// the channel against the plain WebSocket, p50 and p99.
//
//   e2e_endpoint_bench [--keep-heap]
//
// --keep-heap stops the allocator from handing freed heap back to the
// system: on this machine every fresh page costs a page fault that is dear,
// and the channel allocates its messages anew.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "server/internal/e2eproto/e2eproto.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/netadapter/websocket.h"
#include "server/internal/relayagent/e2e.h"
#include "server/internal/relayagent/e2egateway/fakeauth_for_test.h"
#include "testing/e2e_phone.h"

namespace na = corvanta::netadapter;
namespace e2eproto = corvanta::e2eproto;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMessage = 64 << 10;
constexpr int kMessages = 1500;  // about 100 MB
constexpr int kRoundTrips = 2000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// "/v3/ws": "stream N" answers N messages of 64 KiB; anything else is echoed.
class route final : public na::Handler {
 public:
  void ServeHTTP(na::ResponseWriter& w, na::Request& r) override {
    na::UpgradeOptions o;
    o.check_origin = [](const na::Request&) { return true; };
    auto c = na::Upgrade(w, r, o);
    if (!c.ok()) return;
    const std::string chunk(kMessage, 'x');
    for (;;) {
      auto m = (*c)->ReadMessage();
      if (!m.ok()) return;
      if (m->data.starts_with("stream ")) {
        const int n = std::stoi(m->data.substr(7));
        for (int i = 0; i < n; ++i) {
          if ((*c)->WriteMessage(na::MessageType::kBinary, chunk)) return;
        }
      } else if ((*c)->WriteMessage(m->type, m->data)) {
        return;
      }
    }
  }
};

// The phone: channel handshake, device proof and one logical WebSocket.
struct phone {
  bool Open(const std::string& url, const std::string& fingerprint) {
    auto d = na::DialWebSocket(url, {});
    if (!d.ok()) return false;
    ws = *d;
    if (ws->WriteMessage(na::MessageType::kBinary, mirror.Hello(fingerprint, {"auth_capability_v1", "terminal_ws_capability_v1"}))) return false;
    auto hello = ws->ReadMessage();
    if (!hello.ok() || mirror.Finish(hello->data)) return false;
    e2eproto::LogicalFrame auth;
    auth.Metadata.Type = e2eproto::E2ELogicalType::kClientAuth;
    auth.Metadata.Id = "a";
    auth.Metadata.AuthScheme = "device_pop_v1";
    auth.Metadata.DeviceId = "device-1";
    auth.Metadata.Proof = "p";
    Send(1, auth);
    if (Next().Metadata.Status != 200) return false;
    e2eproto::LogicalFrame open;
    open.Metadata.Type = e2eproto::E2ELogicalType::kWSOpen;
    open.Metadata.Id = "w";
    open.Metadata.Path = "/v3/ws";
    Send(3, open);
    return true;
  }
  void Send(uint64_t stream, const e2eproto::LogicalFrame& f) {
    auto c = e2eproto::EncodeLogicalFrame(f, e2eproto::kDirectionClientToServer);
    (void)ws->WriteMessage(na::MessageType::kBinary, mirror.Seal(e2eproto::kKindLogical, stream, *c));
  }
  void SendWS(std::string body) {
    e2eproto::LogicalFrame m;
    m.Metadata.Type = e2eproto::E2ELogicalType::kWSMessage;
    m.Metadata.Id = "w";
    m.Metadata.MessageType = 2;
    m.Body = std::move(body);
    Send(3, m);
  }
  // The next logical container, fragments gathered; heartbeats answered by nothing.
  std::string NextContainer() {
    std::string gathered;
    for (;;) {
      auto m = ws->ReadMessage();
      if (!m.ok()) return {};
      auto o = mirror.Open(m->data);
      if (!o.ok()) return {};
      if (o->kind == e2eproto::kKindFragment) {
        gathered += o->plaintext;
        continue;
      }
      if (o->kind != e2eproto::kKindLogical && o->kind != e2eproto::kKindControl) continue;
      if (gathered.empty()) return std::move(o->plaintext);
      return gathered + o->plaintext;
    }
  }
  e2eproto::LogicalFrame Next() {
    auto f = e2eproto::DecodeLogicalFrame(NextContainer(), e2eproto::kDirectionServerToClient);
    return f.ok() ? std::move(*f) : e2eproto::LogicalFrame{};
  }
  // The body size of the next message, read from the container's layout
  // (a zero byte, the metadata length, the metadata, the body) without
  // copying the body out, as a client that streams it on would.
  size_t NextBodySize() {
    const std::string c = NextContainer();
    if (c.size() < 5 || c[0] != 0) return 0;
    const size_t m = (size_t{static_cast<uint8_t>(c[1])} << 24) | (size_t{static_cast<uint8_t>(c[2])} << 16) |
                     (size_t{static_cast<uint8_t>(c[3])} << 8) | static_cast<uint8_t>(c[4]);
    return m > c.size() - 5 ? 0 : c.size() - 5 - m;
  }

  corvanta::testing::E2EPhone mirror{std::string(32, '\x07'), std::string(16, '\x01')};
  std::shared_ptr<na::WsConn> ws;
};

struct latency {
  double p50 = 0, p99 = 0;
};
latency Percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--keep-heap") {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
  }
  char dir_template[] = "/tmp/e2e-bench-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  auto mux = std::make_shared<route>();
  auto store = corvanta::relayagent::e2eidentity::NewStore(dir + "/e2e_identity.json");
  auto h = corvanta::relayagent::newE2EGatewayHandlerWithAuthenticator(
      mux, store, std::make_shared<corvanta::relayagent::e2egateway::fakes::FakeAuthenticator>(), nullptr);
  auto both = std::make_shared<na::HandlerFunc>([&](na::ResponseWriter& w, na::Request& r) {
    if (r.Path() == "/e2e") {
      h->ServeHTTP(w, r);
    } else {
      mux->ServeHTTP(w, r);
    }
  });
  na::Server server(both);
  const std::string addr = *server.Listen("127.0.0.1:0");
  std::thread serving([&] { (void)server.Serve(); });
  const std::string fingerprint = store.LoadOrCreate()->Fingerprint;

  // (a) throughput.
  auto direct = *na::DialWebSocket("ws://" + addr + "/v3/ws", {});
  direct->SetReadLimit(0);
  auto t0 = Clock::now();
  (void)direct->WriteMessage(na::MessageType::kText, "stream " + std::to_string(kMessages));
  size_t got = 0;
  for (int i = 0; i < kMessages; ++i) got += direct->ReadMessage()->data.size();
  const double direct_rate = static_cast<double>(got) / Seconds(Clock::now() - t0);

  phone p;
  if (!p.Open("ws://" + addr + "/e2e", fingerprint)) {
    std::fprintf(stderr, "the phone could not open its channel\n");
    return 1;
  }
  t0 = Clock::now();
  p.SendWS("stream " + std::to_string(kMessages));
  got = 0;
  for (int i = 0; i < kMessages; ++i) got += p.NextBodySize();
  const double channel_rate = static_cast<double>(got) / Seconds(Clock::now() - t0);

  // (b) round trips.
  const std::string small(100, 'r');
  std::vector<double> d_us, c_us;
  for (int i = 0; i < kRoundTrips; ++i) {
    auto s = Clock::now();
    (void)direct->WriteMessage(na::MessageType::kBinary, small);
    (void)direct->ReadMessage();
    d_us.push_back(Seconds(Clock::now() - s) * 1e6);
    s = Clock::now();
    p.SendWS(small);
    (void)p.Next();
    c_us.push_back(Seconds(Clock::now() - s) * 1e6);
  }
  const latency d = Percentiles(d_us), c = Percentiles(c_us);

  std::printf("64 KiB messages, route to phone: direct WebSocket %.1f MB/s, through /e2e %.1f MB/s (%.2f x)\n",
              direct_rate / 1e6, channel_rate / 1e6, channel_rate / direct_rate);
  std::printf("100-byte round trip: direct p50 %.0f us p99 %.0f us; through /e2e p50 %.0f us p99 %.0f us\n", d.p50,
              d.p99, c.p50, c.p99);
  direct->Close();
  p.ws->Close();
  server.Close();
  serving.join();
  std::filesystem::remove_all(dir);
  return 0;
}
