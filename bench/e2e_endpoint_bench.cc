// The /e2e endpoint over loopback TCP, in one run: (a) a stream of 64 KiB
// messages from a "/v3/ws" route to the phone mirror through the channel
// (handshake, device proof, logical WebSocket) against the same route reached
// over a plain WebSocket; (b) the round trip of a 100-byte message through
// the channel against the plain WebSocket, p50 and p99; (c) a 100 MB
// streamed download through logical HTTP against a plain loopback HTTP
// download of the same bytes; (d) the resident memory that 100
// authenticated idle sessions add to a server process of their own.
// (a) and (c) run five rounds that alternate the direct path and the
// channel, so that the machine's load, which swings from one second to the
// next, falls on both alike; the medians and each round's ratio are printed.
//
//   e2e_endpoint_bench [--glibc-heap] [--only=PARTS] [--channel-only] [--rounds=N]
//
// --only=ac, for example, measures just (a) and (c); with --channel-only
// their direct halves are skipped (both for a profiler); --rounds sets how
// many rounds (a) and (c) run (5).
// The allocator is tuned as the server's main tunes it
// (base::process::TuneAllocator); --glibc-heap keeps glibc's defaults, which
// hand freed heap back to the system so that every message lands on fresh
// pages.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/process/process.h"
#include "bench/bench_e2e_phone.h"
#include "server/internal/e2eproto/e2eproto.h"
#include "server/internal/netadapter/conn.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/netadapter/websocket.h"
#include "server/internal/relayagent/e2e.h"
#include "server/internal/relayagent/e2egateway/fakeauth_for_test.h"

namespace na = corvanta::netadapter;
namespace e2eproto = corvanta::e2eproto;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMessage = 64 << 10;
constexpr int kMessages = 1500;  // about 100 MB
constexpr int kRoundTrips = 2000;
constexpr size_t kDownload = 100 << 20;
constexpr int kIdleSessions = 100;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }


double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void PrintRounds(const std::vector<double>& direct, const std::vector<double>& channel) {
  std::printf("  rounds (direct / channel MB/s, ratio):");
  for (size_t i = 0; i < direct.size(); ++i) {
    std::printf(" %.0f/%.0f %.2f", direct[i] / 1e6, channel[i] / 1e6, channel[i] / direct[i]);
  }
  std::printf("\n");
}

double MedianRatio(const std::vector<double>& direct, const std::vector<double>& channel) {
  std::vector<double> r;
  for (size_t i = 0; i < direct.size(); ++i) r.push_back(channel[i] / direct[i]);
  return Median(r);
}

// "/v3/ws": "stream N" answers N messages of 64 KiB; anything else is echoed.
// "/v3/api/files/download": 100 MB in writes of 64 KiB.
class route final : public na::Handler {
 public:
  void ServeHTTP(na::ResponseWriter& w, na::Request& r) override {
    if (r.Path() == "/v3/api/files/download") {
      w.header().Set("Content-Type", "application/octet-stream");
      w.header().Set("Content-Length", std::to_string(kDownload));
      const std::string chunk(kMessage, 'd');
      for (size_t sent = 0; sent < kDownload; sent += chunk.size()) {
        if (w.Write(chunk)) return;
      }
      return;
    }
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

using phone = corvanta::bench::E2EBenchPhone;

struct latency {
  double p50 = 0, p99 = 0;
};
latency Percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// Serves /e2e and the route, as the whole server process, until it is killed;
// its address goes to `ready`.
int ServeAlone(const std::string& identity_path, int ready) {
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) ::dup2(devnull, 2);  // its session lines would mix with the figures
  auto mux = std::make_shared<route>();
  auto h = corvanta::relayagent::newE2EGatewayHandlerWithAuthenticator(
      mux, corvanta::relayagent::e2eidentity::NewStore(identity_path),
      std::make_shared<corvanta::relayagent::e2egateway::fakes::FakeAuthenticator>(), nullptr);
  na::Server server(h);
  const std::string addr = *server.Listen("127.0.0.1:0");
  if (::write(ready, addr.data(), addr.size()) != static_cast<ssize_t>(addr.size())) return 1;
  ::close(ready);
  (void)server.Serve();
  return 0;
}

size_t ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// A plain HTTP/1.1 GET of `path` over its own TCP connection: the body bytes.
size_t PlainDownload(const std::string& addr, const std::string& path) {
  auto c = na::DialTCP(base::Background(), addr, base::Duration());
  if (!c.ok()) return 0;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n";
  if ((*c)->Write(req)) return 0;
  std::string buf(kMessage, '\0');
  std::string head;
  size_t body = 0;
  bool in_body = false;
  for (;;) {
    auto n = (*c)->Read(buf);
    if (!n.ok() || *n == 0) break;
    if (in_body) {
      body += *n;
      continue;
    }
    head.append(buf.data(), *n);
    if (const size_t end = head.find("\r\n\r\n"); end != std::string::npos) {
      in_body = true;
      body = head.size() - end - 4;
    }
  }
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  bool glibc_heap = false, channel_only = false, serve_alone = false;
  int rounds = 5, ready_fd = -1;
  std::string alone_identity;
  std::string parts = "abcd";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    glibc_heap |= a == "--glibc-heap";
    channel_only |= a == "--channel-only";
    if (a.starts_with("--rounds=")) rounds = std::max(1, std::atoi(a.c_str() + 9));
    if (a.starts_with("--only=")) parts = a.substr(7);
    if (a.starts_with("--serve-alone=")) {
      serve_alone = true;
      alone_identity = a.substr(14);
    }
    if (a.starts_with("--ready-fd=")) ready_fd = std::atoi(a.c_str() + 11);
  }
  const auto part = [&parts](char p) { return parts.find(p) != std::string::npos; };
  if (!glibc_heap) base::process::TuneAllocator();
  if (serve_alone) return ServeAlone(alone_identity, ready_fd);
  char dir_template[] = "/tmp/e2e-bench-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  // (d)'s server: a process of its own, this program run again with
  // --serve-alone (a forked copy alone would inherit the locks and waits of
  // the threads already running, such as the log's writer, which starts
  // before main). It starts once the identity exists, so that both
  // processes serve the same one.
  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return 1;
  std::string serve_arg = "--serve-alone=" + dir + "/e2e_identity.json";
  std::string fd_arg = "--ready-fd=" + std::to_string(ready[1]);
  std::string heap_arg = glibc_heap ? "--glibc-heap" : "--tuned-heap";
  char* child_argv[] = {argv[0], serve_arg.data(), fd_arg.data(), heap_arg.data(), nullptr};
  const pid_t alone = ::fork();
  if (alone == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(1);
    ::close(go[0]);
    ::execv("/proc/self/exe", child_argv);
    ::_exit(1);
  }
  ::close(ready[1]);
  ::close(go[0]);
  auto mux = std::make_shared<route>();
  auto store = corvanta::relayagent::e2eidentity::NewStore(dir + "/e2e_identity.json");
  const std::string fingerprint = store.LoadOrCreate()->Fingerprint;
  if (::write(go[1], "g", 1) != 1) return 1;
  ::close(go[1]);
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

  // (a) throughput.
  auto direct = *na::DialWebSocket("ws://" + addr + "/v3/ws", {});
  direct->SetReadLimit(0);
  auto t0 = Clock::now();
  phone p;
  if (!p.Open("ws://" + addr + "/e2e", fingerprint, "/v3/ws")) {
    std::fprintf(stderr, "the phone could not open its channel\n");
    return 1;
  }
  std::vector<double> direct_rates, channel_rates;
  for (int round = 0; round < (part('a') ? rounds : 0); ++round) {
    t0 = Clock::now();
    size_t got = 0;
    if (!channel_only) {
      (void)direct->WriteMessage(na::MessageType::kText, "stream " + std::to_string(kMessages));
      for (int i = 0; i < kMessages; ++i) got += direct->ReadMessage()->data.size();
    }
    direct_rates.push_back(channel_only ? 1 : static_cast<double>(got) / Seconds(Clock::now() - t0));
    t0 = Clock::now();
    p.SendWS("stream " + std::to_string(kMessages));
    got = 0;
    for (int i = 0; i < kMessages; ++i) got += p.NextBodySize();
    channel_rates.push_back(static_cast<double>(got) / Seconds(Clock::now() - t0));
  }

  // (b) round trips, by a phone that receives and opens on one thread.
  phone rt(false);
  if (part('b') && !rt.Open("ws://" + addr + "/e2e", fingerprint, "/v3/ws")) {
    std::fprintf(stderr, "the round-trip phone could not open its channel\n");
    return 1;
  }
  const std::string small(100, 'r');
  std::vector<double> d_us, c_us;
  for (int i = 0; i < (part('b') ? kRoundTrips : 0); ++i) {
    auto s = Clock::now();
    (void)direct->WriteMessage(na::MessageType::kBinary, small);
    (void)direct->ReadMessage();
    d_us.push_back(Seconds(Clock::now() - s) * 1e6);
    s = Clock::now();
    rt.SendWS(small);
    (void)rt.Next();
    c_us.push_back(Seconds(Clock::now() - s) * 1e6);
  }
  const latency d = part('b') ? Percentiles(d_us) : latency{}, c = part('b') ? Percentiles(c_us) : latency{};

  // (c) a streamed download.
  bool downloads_whole = true;
  std::vector<double> plain_rates, download_rates;
  for (int round = 0; round < (part('c') ? rounds : 0); ++round) {
    t0 = Clock::now();
    const size_t plain_bytes = channel_only ? kDownload : PlainDownload(addr, "/v3/api/files/download?path=bench");
    plain_rates.push_back(channel_only ? 1 : static_cast<double>(plain_bytes) / Seconds(Clock::now() - t0));
    t0 = Clock::now();
    // A new logical stream each round (client stream ids are odd).
    const size_t channel_bytes = p.Download(5 + 2 * static_cast<uint64_t>(round), "/v3/api/files/download?path=bench");
    download_rates.push_back(static_cast<double>(channel_bytes) / Seconds(Clock::now() - t0));
    downloads_whole = downloads_whole && plain_bytes == kDownload && channel_bytes == kDownload;
  }

  // (d) idle sessions, in the server of their own.
  char alone_addr[128] = {};
  const ssize_t alone_len = ::read(ready[0], alone_addr, sizeof alone_addr - 1);
  ::close(ready[0]);
  size_t base_kib = 0, idle_kib = 0;
  int idle_open = 0;
  if (alone_len > 0 && part('d')) {
    const std::string url = "ws://" + std::string(alone_addr, static_cast<size_t>(alone_len)) + "/e2e";
    // The first session stays open and is the baseline, so that its one-off
    // costs (the identity, the first threads' arenas) are not counted; the
    // other 99 make the handler's 100.
    std::vector<std::unique_ptr<phone>> idle;
    idle.push_back(std::make_unique<phone>());
    if (!idle.back()->Authenticate(url, fingerprint)) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    base_kib = ResidentKiB(alone);
    for (int i = 1; i < kIdleSessions; ++i) {
      idle.push_back(std::make_unique<phone>());
      if (idle.back()->Authenticate(url, fingerprint)) ++idle_open;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    idle_kib = ResidentKiB(alone);
    for (auto& ph : idle) {
      if (ph->ws) ph->ws->Close();
    }
  }
  ::kill(alone, SIGKILL);
  ::waitpid(alone, nullptr, 0);

  if (part('a')) {
    std::printf("64 KiB messages, route to phone: direct WebSocket %.1f MB/s, through /e2e %.1f MB/s (median ratio "
                "%.2f x)\n",
                Median(direct_rates) / 1e6, Median(channel_rates) / 1e6, MedianRatio(direct_rates, channel_rates));
    PrintRounds(direct_rates, channel_rates);
  }
  if (part('b')) {
    std::printf("100-byte round trip: direct p50 %.0f us p99 %.0f us; through /e2e p50 %.0f us p99 %.0f us\n",
                d.p50, d.p99, c.p50, c.p99);
  }
  if (part('c')) {
    std::printf("100 MB download: plain HTTP %.1f MB/s, through /e2e %.1f MB/s (median ratio %.2f x)%s\n",
                Median(plain_rates) / 1e6, Median(download_rates) / 1e6, MedianRatio(plain_rates, download_rates),
                downloads_whole ? "" : " (short: a download failed)");
    PrintRounds(plain_rates, download_rates);
  }
  if (part('d')) std::printf("%d authenticated idle sessions: server resident %zu KiB with one -> %zu KiB, %.1f KiB per session\n",
              idle_open + 1, base_kib, idle_kib,
              idle_open > 0 ? static_cast<double>(idle_kib - base_kib) / idle_open : 0.0);
  direct->Close();
  p.ws->Close();
  if (rt.ws) rt.ws->Close();
  server.Close();
  serving.join();
  std::filesystem::remove_all(dir);
  return 0;
}
