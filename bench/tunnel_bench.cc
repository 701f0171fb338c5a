// The port tunnel's throughput and round trip: 200 MB from the phone through
// the tunnel to a loopback sink that only reads, against a direct loopback
// TCP copy of the same bytes in the same run (five rounds that alternate the
// two, so that the machine's load, which swings from one second to the next,
// falls on both alike; the medians and each round's ratio are printed); then 100-byte requests echoed
// by the target, p50 and p99 of the round trip. The phone reaches the tunnel
// two ways: through the end-to-end channel (a phone mirror on the /e2e
// endpoint over loopback TCP, the encrypted session, its logical WebSocket
// bridge, the pump), and, to show what the channel adds, over an in-process
// WebSocket whose requests carry a device principal, as the channel's bridge
// hands them to the route.
//
//   tunnel_bench [--glibc-heap] [--channel-only]
//
// The allocator is tuned as the server's main tunes it, unless --glibc-heap.
// --channel-only runs just the throughput through the channel (for a
// profiler).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/net/net.h"
#include "base/process/process.h"
#include "bench/bench_e2e_phone.h"
#include "server/internal/auth/auth.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/netadapter/websocket.h"
#include "server/internal/relayagent/e2e.h"
#include "server/internal/relayagent/e2egateway/fakeauth_for_test.h"
#include "server/internal/tunnel/tunnel.h"

namespace na = corvanta::netadapter;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kTotal = 200 * 1000 * 1000;
constexpr size_t kChunk = 64 << 10;
constexpr int kRoundTrips = 2000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Reads everything from `fd` until end of stream; the byte count.
size_t Drain(int fd) {
  std::string buf(kChunk, '\0');
  size_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
  }
}

double DirectTcp() {
  int lfd = *base::net::ListenTCP("127.0.0.1:0");
  int client = *base::net::DialTCP("127.0.0.1:" + std::to_string(PortOf(lfd)));
  int sink = accept(lfd, nullptr, nullptr);
  size_t got = 0;
  std::thread reader([&] { got = Drain(sink); });
  std::string buf(kChunk, 'x');
  auto start = Clock::now();
  for (size_t sent = 0; sent < kTotal; sent += buf.size()) {
    if (send(client, buf.data(), buf.size(), MSG_NOSIGNAL) <= 0) break;
  }
  shutdown(client, SHUT_WR);
  reader.join();
  double secs = Seconds(Clock::now() - start);
  for (int fd : {client, sink, lfd}) close(fd);
  return static_cast<double>(got) / secs;
}

struct Tunnel {
  na::Server server{std::make_shared<corvanta::tunnel::Handler>(corvanta::tunnel::Deps{})};
  std::shared_ptr<na::WsConn> ws;
  int lfd = -1, target = -1;

  bool Open() {
    lfd = *base::net::ListenTCP("127.0.0.1:0");
    auto pair = na::NewConnPair();
    auto p = corvanta::auth::NewDevicePrincipalForServer("bench", std::string(64, 'a'), std::string(64, 'b'));
    (void)server.ServeConn(std::move(pair->first), corvanta::auth::ContextWithPrincipal(base::Background(), *p),
                           "192.0.2.1:1234");
    auto end = std::make_shared<std::unique_ptr<na::Conn>>(std::move(pair->second));
    na::WsDialOptions opts;
    opts.subprotocols = {"corvanta.v3"};
    opts.dial.conn = [end]() -> base::Result<std::unique_ptr<na::Conn>> { return std::move(*end); };
    auto c = na::DialWebSocket("ws://bench/v3/tunnel?port=" + std::to_string(PortOf(lfd)) + "&host=127.0.0.1",
                               std::move(opts));
    if (!c.ok()) {
      std::fprintf(stderr, "open: %s\n", c.error().Message().c_str());
      return false;
    }
    ws = *c;
    target = accept(lfd, nullptr, nullptr);
    return target >= 0;
  }
  // Ends the tunnel from the phone's side and waits for the target to see it.
  void Close() {
    (void)ws->WriteMessage(na::MessageType::kText, "");
    shutdown(target, SHUT_WR);
    while (ws->ReadMessage().ok()) {
    }
    ws->Close();
    close(target);
    close(lfd);
  }
};

// The phone's side of one open tunnel: send one binary message, and read
// the target's bytes as they come.
struct PhoneSide {
  std::function<bool(const std::string&)> send;  // false on failure
  std::function<size_t()> read;                  // bytes of the next message; 0 at the end
};

// Sends kTotal bytes in 64 KiB messages; the rate at which the sink read them.
double Throughput(const PhoneSide& phone, int target) {
  size_t got = 0;
  std::thread reader([&] {
    std::string buf(kChunk, '\0');
    while (got < kTotal) {
      ssize_t n = read(target, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  });
  const std::string buf(kChunk, 'x');
  auto start = Clock::now();
  for (size_t sent = 0; sent < kTotal; sent += buf.size()) {
    if (!phone.send(buf)) break;
  }
  reader.join();
  double secs = Seconds(Clock::now() - start);
  return static_cast<double>(got) / secs;
}

struct Latency {
  double p50 = 0, p99 = 0;
};

// kRoundTrips 100-byte requests that the target echoes.
Latency RoundTrips(const PhoneSide& phone, int target) {
  int one = 1;
  setsockopt(target, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::thread echo([&] {
    std::string buf(100, '\0');
    for (int i = 0; i < kRoundTrips; ++i) {
      size_t have = 0;
      while (have < buf.size()) {
        ssize_t n = read(target, buf.data() + have, buf.size() - have);
        if (n <= 0) return;
        have += static_cast<size_t>(n);
      }
      if (write(target, buf.data(), buf.size()) != 100) return;
    }
  });
  std::vector<double> us;
  const std::string req(100, 'r');
  for (int i = 0; i < kRoundTrips; ++i) {
    auto start = Clock::now();
    if (!phone.send(req)) break;
    size_t have = 0;
    while (have < req.size()) {
      const size_t n = phone.read();
      if (n == 0) break;
      have += n;
    }
    us.push_back(Seconds(Clock::now() - start) * 1e6);
  }
  echo.join();
  Latency l;
  std::sort(us.begin(), us.end());
  if (us.empty()) return l;
  l.p50 = us[us.size() / 2];
  l.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return l;
}

PhoneSide InProcessSide(Tunnel& t) {
  return {[&t](const std::string& b) { return !t.ws->WriteMessage(na::MessageType::kBinary, b); },
          [&t]() -> size_t {
            auto m = t.ws->ReadMessage();
            return m.ok() ? m->data.size() : 0;
          }};
}

// The /e2e endpoint over loopback TCP in front of the tunnel route, and a
// phone with one tunnel open through it.
struct ChannelTunnel {
  // A phone for round trips receives and opens on one thread (see bench_e2e_phone.h).
  explicit ChannelTunnel(bool split_receive = true) : phone(split_receive) {}
  std::string dir;
  std::shared_ptr<corvanta::tunnel::Handler> mux =
      std::make_shared<corvanta::tunnel::Handler>(corvanta::tunnel::Deps{});
  std::unique_ptr<na::Server> server;
  std::thread serving;
  corvanta::bench::E2EBenchPhone phone;
  int lfd = -1, target = -1;

  bool Open() {
    char dir_template[] = "/tmp/tunnel-bench-XXXXXX";
    dir = mkdtemp(dir_template);
    auto store = corvanta::relayagent::e2eidentity::NewStore(dir + "/e2e_identity.json");
    auto e2e = corvanta::relayagent::newE2EGatewayHandlerWithAuthenticator(
        mux, store, std::make_shared<corvanta::relayagent::e2egateway::fakes::FakeAuthenticator>(), nullptr);
    server = std::make_unique<na::Server>(e2e);
    auto addr = server->Listen("127.0.0.1:0");
    if (!addr.ok()) return false;
    serving = std::thread([this] { (void)server->Serve(); });
    auto id = store.LoadOrCreate();
    if (!id.ok()) return false;
    lfd = *base::net::ListenTCP("127.0.0.1:0");
    const std::string path = "/v3/tunnel?port=" + std::to_string(PortOf(lfd)) + "&host=127.0.0.1";
    if (!phone.Open("ws://" + *addr + "/e2e", id->Fingerprint, path, {{"Sec-WebSocket-Protocol", {"corvanta.v3"}}})) {
      std::fprintf(stderr, "the phone could not open its tunnel through the channel\n");
      return false;
    }
    target = accept(lfd, nullptr, nullptr);
    return target >= 0;
  }
  PhoneSide Side() {
    return {[this](const std::string& b) {
              phone.SendWS(b);
              return true;
            },
            [this]() -> size_t {
              auto f = phone.Next();
              return f.Body ? f.Body->size() : 0;
            }};
  }
  ~ChannelTunnel() {
    if (phone.ws) phone.ws->Close();
    if (target >= 0) close(target);
    if (lfd >= 0) close(lfd);
    if (server) server->Close();
    if (serving.joinable()) serving.join();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool glibc_heap = false, channel_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    glibc_heap |= a == "--glibc-heap";
    channel_only |= a == "--channel-only";
  }
  if (!glibc_heap) base::process::TuneAllocator();
  if (channel_only) {
    ChannelTunnel c;
    if (!c.Open()) return 1;
    std::printf("tunnel through the end-to-end channel: %6.1f MB/s\n", Throughput(c.Side(), c.target) / 1e6);
    return 0;
  }
  constexpr int kRounds = 5;
  std::vector<double> directs, channels, ratios;
  for (int i = 0; i < kRounds; ++i) {
    directs.push_back(DirectTcp());
    ChannelTunnel c;
    if (!c.Open()) return 1;
    channels.push_back(Throughput(c.Side(), c.target));
    ratios.push_back(channels.back() / directs.back());
  }
  const double direct = Median(directs), channel = Median(channels);
  double in_process = 0;
  Latency channel_rt, in_process_rt;
  {
    ChannelTunnel c(false);
    if (!c.Open()) return 1;
    channel_rt = RoundTrips(c.Side(), c.target);
  }
  {
    Tunnel t;
    if (!t.Open()) return 1;
    in_process = Throughput(InProcessSide(t), t.target);
    t.Close();
  }
  {
    Tunnel t;
    if (!t.Open()) return 1;
    in_process_rt = RoundTrips(InProcessSide(t), t.target);
    t.Close();
  }
  std::printf("direct loopback TCP:                 %8.1f MB/s\n", direct / 1e6);
  std::printf("tunnel through the end-to-end channel: %6.1f MB/s (median of the rounds' ratios %.2f x direct; "
              "target at least 0.3 x)\n",
              channel / 1e6, Median(ratios));
  std::printf("  rounds (direct / channel MB/s, ratio):");
  for (int i = 0; i < kRounds; ++i) {
    std::printf(" %.0f/%.0f %.2f", directs[i] / 1e6, channels[i] / 1e6, ratios[i]);
  }
  std::printf("\n");
  std::printf("tunnel over an in-process WebSocket: %8.1f MB/s (%.2f x direct)\n", in_process / 1e6,
              in_process / direct);
  std::printf("100-byte round trip through the channel:  p50 %5.0f us, p99 %5.0f us (target p99 under 2000 us)\n",
              channel_rt.p50, channel_rt.p99);
  std::printf("100-byte round trip, in-process WebSocket: p50 %5.0f us, p99 %5.0f us\n", in_process_rt.p50,
              in_process_rt.p99);
  return 0;
}
