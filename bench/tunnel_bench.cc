// The port tunnel's throughput and round trip: 200 MB from the phone's
// WebSocket through the tunnel to a loopback sink that only reads, against a
// direct loopback TCP copy of the same bytes in the same run; then 100-byte
// requests echoed by the target, p50 and p99 of the round trip. The phone's
// WebSocket runs over an in-process connection whose requests carry a device
// principal, as the end-to-end channel's bridge hands them to the server.
//
//   tunnel_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/net/net.h"
#include "server/internal/auth/auth.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/netadapter/websocket.h"
#include "server/internal/tunnel/tunnel.h"

namespace na = corvanta::netadapter;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kTotal = 200 * 1000 * 1000;
constexpr size_t kChunk = 64 << 10;
constexpr int kRoundTrips = 2000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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

double ThroughTunnel() {
  Tunnel t;
  if (!t.Open()) return 0;
  size_t got = 0;
  std::thread reader([&] {
    std::string buf(kChunk, '\0');
    while (got < kTotal) {
      ssize_t n = read(t.target, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  });
  std::string buf(kChunk, 'x');
  auto start = Clock::now();
  for (size_t sent = 0; sent < kTotal; sent += buf.size()) {
    if (t.ws->WriteMessage(na::MessageType::kBinary, buf)) break;
  }
  reader.join();
  double secs = Seconds(Clock::now() - start);
  t.Close();
  return static_cast<double>(got) / secs;
}

void RoundTrips(double* p50, double* p99) {
  Tunnel t;
  if (!t.Open()) return;
  int one = 1;
  setsockopt(t.target, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::thread echo([&] {
    std::string buf(100, '\0');
    for (int i = 0; i < kRoundTrips; ++i) {
      size_t have = 0;
      while (have < buf.size()) {
        ssize_t n = read(t.target, buf.data() + have, buf.size() - have);
        if (n <= 0) return;
        have += static_cast<size_t>(n);
      }
      if (write(t.target, buf.data(), buf.size()) != 100) return;
    }
  });
  std::vector<double> us;
  const std::string req(100, 'r');
  for (int i = 0; i < kRoundTrips; ++i) {
    auto start = Clock::now();
    if (t.ws->WriteMessage(na::MessageType::kBinary, req)) break;
    size_t have = 0;
    while (have < req.size()) {
      auto m = t.ws->ReadMessage();
      if (!m.ok()) break;
      have += m->data.size();
    }
    us.push_back(Seconds(Clock::now() - start) * 1e6);
  }
  echo.join();
  t.Close();
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  *p50 = us[us.size() / 2];
  *p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

}  // namespace

int main() {
  const double direct = DirectTcp();
  const double tunnel = ThroughTunnel();
  double p50 = 0, p99 = 0;
  RoundTrips(&p50, &p99);
  std::printf("direct loopback TCP: %.1f MB/s\n", direct / 1e6);
  std::printf("through the tunnel:  %.1f MB/s (%.2f x direct)\n", tunnel / 1e6, tunnel / direct);
  std::printf("100-byte round trip: p50 %.0f us, p99 %.0f us\n", p50, p99);
  return 0;
}
