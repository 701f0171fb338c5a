// WebSocket throughput and round-trip time on loopback, measured against a
// plain TCP socket pair moving the same bytes in the same run.
//
//   net_bench [seconds]   (default 5)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/net/net.h"
#include "bench/bench_wsserver.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/netadapter/websocket.h"

namespace na = corvanta::netadapter;
using Clock = std::chrono::steady_clock;

using corvanta::bench::WsServer;

namespace {

constexpr size_t kMessage = 64 << 10;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Bytes per second through a plain loopback TCP connection.
double RawTcp(double seconds) {
  int lfd = *base::net::ListenTCP("127.0.0.1:0");
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&ss), &len);
  int port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  int client = *base::net::DialTCP("127.0.0.1:" + std::to_string(port));
  int server = accept(lfd, nullptr, nullptr);
  // As the WebSocket connections have it; with Nagle's delay the tail of
  // each 64 KiB write would wait for an acknowledgement.
  int one = 1;
  for (int fd : {client, server}) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    std::string buf(kMessage, 'x');
    while (!stop) {
      if (send(server, buf.data(), buf.size(), MSG_NOSIGNAL) <= 0) break;
    }
    shutdown(server, SHUT_WR);
  });
  std::string buf(kMessage, '\0');
  size_t total = 0;
  auto start = Clock::now();
  while (Seconds(Clock::now() - start) < seconds) {
    ssize_t n = read(client, buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  double elapsed = Seconds(Clock::now() - start);
  stop = true;
  shutdown(client, SHUT_RDWR);
  sender.join();
  close(client);
  close(server);
  close(lfd);
  return static_cast<double>(total) / elapsed;
}

// Round-trip times of 100 bytes over a plain loopback TCP connection between
// two threads, in microseconds, sorted: the floor for the WebSocket figure.
std::vector<double> RawRoundTrips(int count) {
  int fds[2];
  int lfd = *base::net::ListenTCP("127.0.0.1:0");
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&ss), &len);
  int port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  fds[0] = *base::net::DialTCP("127.0.0.1:" + std::to_string(port));
  fds[1] = accept(lfd, nullptr, nullptr);
  int one = 1;
  for (int fd : fds) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto read_full = [](int fd, char* p, size_t n) {
    while (n > 0) {
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  };
  std::thread echo([&] {
    char buf[100];
    while (read_full(fds[1], buf, sizeof buf)) {
      if (send(fds[1], buf, sizeof buf, MSG_NOSIGNAL) <= 0) break;
    }
  });
  char buf[100] = {};
  std::vector<double> us;
  for (int i = 0; i < count + 1000; ++i) {
    auto t0 = Clock::now();
    send(fds[0], buf, sizeof buf, MSG_NOSIGNAL);
    if (!read_full(fds[0], buf, sizeof buf)) break;
    if (i >= 1000) us.push_back(Seconds(Clock::now() - t0) * 1e6);
  }
  shutdown(fds[0], SHUT_RDWR);
  echo.join();
  close(fds[0]);
  close(fds[1]);
  close(lfd);
  std::sort(us.begin(), us.end());
  return us;
}

// Bytes per second of 64 KiB binary messages, server to client.
double WsThroughput(double seconds) {
  std::atomic<bool> stop{false};
  WsServer s([&](std::shared_ptr<na::WsConn> conn) {
    na::WsConn& c = *conn;
    std::string msg(kMessage, 'x');
    while (!stop) {
      if (c.WriteMessage(na::MessageType::kBinary, msg)) break;
    }
    c.Close();
  });
  auto c = *na::DialWebSocket("ws://" + s.addr + "/", {});
  size_t total = 0;
  auto start = Clock::now();
  while (Seconds(Clock::now() - start) < seconds) {
    auto m = c->ReadMessage();
    if (!m.ok()) break;
    total += m->data.size();
  }
  double elapsed = Seconds(Clock::now() - start);
  stop = true;
  c->Close();
  return static_cast<double>(total) / elapsed;
}

// Round-trip times of 100-byte messages, in microseconds, sorted. With
// `deadlines`, both ends renew a deadline before every call, as the
// WebSocket API's connections do.
std::vector<double> WsRoundTrips(int count, bool deadlines) {
  auto renew = [deadlines](na::WsConn& c) {
    if (!deadlines) return;
    base::Time t = base::Time::Now().Add(60 * base::Second);
    c.SetReadDeadline(t);
    c.SetWriteDeadline(t);
  };
  WsServer s([renew](std::shared_ptr<na::WsConn> conn) {
    na::WsConn& c = *conn;
    for (;;) {
      renew(c);
      auto m = c.ReadMessage();
      if (!m.ok() || c.WriteMessage(m->type, m->data)) return;
    }
  });
  auto c = *na::DialWebSocket("ws://" + s.addr + "/", {});
  std::string msg(100, 'p');
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count + 1000; ++i) {  // the first thousand warm up
    auto t0 = Clock::now();
    renew(*c);
    if (c->WriteMessage(na::MessageType::kBinary, msg)) break;
    if (!c->ReadMessage().ok()) break;
    if (i >= 1000) us.push_back(Seconds(Clock::now() - t0) * 1e6);
  }
  c->Close();
  std::sort(us.begin(), us.end());
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  double raw = RawTcp(seconds);
  double ws = WsThroughput(seconds);
  auto rtt = WsRoundTrips(10000, false);
  auto rtt_dl = WsRoundTrips(10000, true);
  auto raw_rtt = RawRoundTrips(10000);
  auto at = [](const std::vector<double>& v, double p) {
    return v.empty() ? 0.0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
  };
  auto pct = [&](double p) { return at(rtt, p); };
  std::printf("raw TCP           %8.1f MB/s\n", raw / 1e6);
  std::printf("WebSocket 64 KiB  %8.1f MB/s  (%.2f x raw TCP)\n", ws / 1e6, ws / raw);
  std::printf("round trip 100 B  p50 %.1f us  p99 %.1f us  (%zu trips)\n", pct(0.50), pct(0.99), rtt.size());
  std::printf("  with deadlines  p50 %.1f us  p99 %.1f us\n", at(rtt_dl, 0.50), at(rtt_dl, 0.99));
  std::printf("raw TCP trip      p50 %.1f us  p99 %.1f us\n", at(raw_rtt, 0.50), at(raw_rtt, 0.99));
  return 0;
}
