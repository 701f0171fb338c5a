// The relay link's multiplexer on a loopback WebSocket: one stream moving
// 64 KiB writes, against the same WebSocket carrying the bytes bare in the
// same run, and 100 streams sharing the link (aggregate rate and the
// slowest stream's share of a fair split).
//
//   yamux_bench [seconds] [--glibc-heap] [--one] [--window BYTES]   (default 5 s)
//
// --one measures the bare WebSocket and one stream only. --window gives both
// ends another stream window than the relay link's 262,144 bytes: it tells
// how much of a shortfall is the window's round trip and how much the cost
// of each frame.
// The allocator is tuned as the server's main tunes it, unless --glibc-heap.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/process/process.h"
#include "bench/bench_wsserver.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/netadapter/websocket.h"
#include "server/internal/relayagent/lease.h"
#include "server/internal/yamux/yamux.h"

namespace na = corvanta::netadapter;
namespace yamux = corvanta::yamux;
using corvanta::relayagent::detail::wsAdapter;
using Clock = std::chrono::steady_clock;

using corvanta::bench::WsServer;

namespace {

constexpr size_t kWrite = 64 << 10;

yamux::Config g_config = yamux::DefaultConfig();

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Bytes per second of bare 64 KiB binary messages, server to client.
double Bare(double seconds) {
  std::atomic<bool> stop{false};
  WsServer s([&](std::shared_ptr<na::WsConn> c) {
    std::string msg(kWrite, 'x');
    while (!stop) {
      if (c->WriteMessage(na::MessageType::kBinary, msg)) break;
    }
    c->Close();
  });
  auto c = *na::DialWebSocket("ws://" + s.addr + "/", {});
  size_t total = 0;
  const auto start = Clock::now();
  while (Seconds(Clock::now() - start) < seconds) {
    auto m = c->ReadMessage();
    if (!m.ok()) break;
    total += m->data.size();
  }
  const double elapsed = Seconds(Clock::now() - start);
  stop = true;
  c->Close();
  return static_cast<double>(total) / elapsed;
}

// Bytes per second of each of `streams` streams, server to client.
std::vector<double> Multiplexed(double seconds, int streams) {
  std::atomic<bool> stop{false};
  WsServer s([&](std::shared_ptr<na::WsConn> c) {
    auto session = yamux::Session::Server(std::make_unique<wsAdapter>(std::move(c)), g_config);
    if (!session.ok()) return;
    std::vector<std::thread> writers;
    for (int i = 0; i < streams; ++i) {
      auto st = (*session)->AcceptStream();
      if (!st.ok()) break;
      writers.emplace_back([&stop, st = std::move(*st)]() mutable {
        std::string msg(kWrite, 'y');
        while (!stop) {
          if (st->Write(msg)) break;
        }
      });
    }
    for (auto& w : writers) w.join();
  });
  auto ws = *na::DialWebSocket("ws://" + s.addr + "/", {});
  auto session = yamux::Session::Client(std::make_unique<wsAdapter>(std::move(ws)), g_config).value();
  std::vector<std::unique_ptr<yamux::Stream>> open;
  for (int i = 0; i < streams; ++i) open.push_back(session->OpenStream().value());
  std::vector<size_t> totals(static_cast<size_t>(streams));
  std::vector<std::thread> readers;
  const auto start = Clock::now();
  for (int i = 0; i < streams; ++i) {
    readers.emplace_back([&, i] {
      std::vector<char> buf(kWrite);
      while (Seconds(Clock::now() - start) < seconds) {
        auto n = open[static_cast<size_t>(i)]->Read(buf);
        if (!n.ok()) break;
        totals[static_cast<size_t>(i)] += *n;
      }
    });
  }
  for (auto& r : readers) r.join();
  const double elapsed = Seconds(Clock::now() - start);
  stop = true;
  (void)session->Close();
  open.clear();
  std::vector<double> rates;
  for (size_t t : totals) rates.push_back(static_cast<double>(t) / elapsed);
  return rates;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5.0;
  bool tune = true;
  bool only_one = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--glibc-heap") {
      tune = false;
    } else if (std::string(argv[i]) == "--one") {
      only_one = true;
    } else if (std::string(argv[i]) == "--window" && i + 1 < argc) {
      g_config.max_stream_window_size = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
      if (base::Error err = yamux::VerifyConfig(g_config)) {
        std::fprintf(stderr, "--window: %s\n", err.Message().c_str());
        return 2;
      }
    } else {
      seconds = std::atof(argv[i]);
    }
  }
  if (tune) base::process::TuneAllocator();
  const double bare = Bare(seconds);
  const double one = Multiplexed(seconds, 1)[0];
  std::printf("bare websocket      %9.1f MB/s\n", bare / 1e6);
  std::printf("one yamux stream    %9.1f MB/s  (%.2f x bare, target >= 0.70)\n", one / 1e6, one / bare);
  if (only_one) return 0;
  const std::vector<double> many = Multiplexed(seconds, 100);
  double sum = 0;
  for (double r : many) sum += r;
  const double slowest = *std::min_element(many.begin(), many.end());
  const double fair = sum / static_cast<double>(many.size());
  std::printf("100 yamux streams   %9.1f MB/s aggregate, slowest %.2f x fair share (target >= 0.50)\n", sum / 1e6,
              slowest / fair);
  return 0;
}
