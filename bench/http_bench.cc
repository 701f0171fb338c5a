// The HTTP API's request layer on loopback, measured against a bare
// netadapter handler in the same run:
//   - GET /v3/api/sessions through the route table (50 sessions that a fake
//     service hands out as one shared list, as a service keeping its list
//     does) against a handler that answers the same pre-encoded bytes,
//     each on one kept-alive connection, in alternating rounds: requests per
//     second, p50 and p99, and the server threads' CPU time per request;
//   - 64 MiB as a delimited stream of 32 KiB messages against netadapter
//     writing the same bytes with one flush per chunk, alternately five
//     times each: throughput.
//
//   http_bench [--glibc-heap] [requests]   (default 20000)
//
// The allocator is tuned as the server's main tunes it
// (base::process::TuneAllocator); --glibc-heap keeps glibc's defaults.
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/net/net.h"
#include "base/process/process.h"
#include "bench/bench_httpapi.h"
#include "server/internal/auth/auth.h"
#include "server/internal/httpapi/stream.h"
#include "server/internal/httpapi/v2/v2.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/sessionwire/sessionwire.h"
#include "server/internal/wirepb/http_git.pb.h"
#include "server/internal/wirepb/http_sessions.pb.h"

namespace na = corvanta::netadapter;
namespace httpapi = corvanta::httpapi;
namespace transport = corvanta::transport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kStreamBytes = 64 << 20;
constexpr size_t kStreamChunk = 32 << 10;

std::vector<transport::SessionDTO> FiftySessions() {
  std::vector<transport::SessionDTO> out;
  for (int i = 0; i < 50; ++i) {
    transport::SessionDTO s;
    s.SID = "$" + std::to_string(i);
    s.Name = "session-" + std::to_string(i);
    s.CWD = "/home/user/projects/project-" + std::to_string(i);
    s.Windows = 3;
    s.Created = "1765116300";
    s.Backend = "tmux";
    s.ServerID = std::string(64, 'a');
    s.BackendInstanceID = "tmuxd:" + std::string(32, 'b');
    transport::SessionCapabilitiesDTO caps;
    caps.Windows = caps.Panes = caps.PaneCWD = true;
    s.Capabilities = caps;
    out.push_back(std::move(s));
  }
  return out;
}

struct Empty : corvanta::filesvc::Unavailable, corvanta::gitops::Unavailable {};

using benchhttp::NullLog;
using benchhttp::Served;

int Dial(const std::string& addr) {
  int fd = *base::net::DialTCP(addr);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one response with a Content-Length from `fd`; its body size.
size_t ReadResponse(int fd, std::string& buf) {
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = buf.find("Content-Length: ");
      size_t length = cl < end ? std::strtoul(buf.c_str() + cl + 16, nullptr, 10) : 0;
      if (buf.size() >= end + 4 + length) {
        buf.erase(0, end + 4 + length);
        return length;
      }
    }
    char chunk[64 << 10];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      std::fprintf(stderr, "connection ended\n");
      std::exit(1);
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
}

struct Latencies {
  double rate = 0;
  double p50 = 0, p99 = 0;
  double server_cpu = 0;  // microseconds per request on the server's threads
  size_t body = 0;
};

// Nanoseconds the process's threads other than the caller have run: the
// server's side of a run, which the machine's load changes far less than
// the rate.
double OtherThreadsRunNanos() {
  const std::string self = std::to_string(gettid());
  double total = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' || self == e->d_name) continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/schedstat");
    double ns = 0;
    if (in >> ns) total += ns;
  }
  closedir(dir);
  return total;
}

// One kept-alive connection asking for the list over and over, in rounds.
// The two paths' rounds alternate, so that the machine's load, which
// drifts, weighs on both alike.
class Client {
 public:
  explicit Client(const std::string& addr) : fd_(Dial(addr)) {
    for (int i = 0; i < 200; ++i) Ask();  // warm-up
  }
  ~Client() { close(fd_); }

  void Round(int requests) {
    // A thread that ended during the round would take its time with it; the
    // connection's thread lives until the close.
    const double cpu0 = OtherThreadsRunNanos();
    auto start = Clock::now();
    for (int i = 0; i < requests; ++i) {
      auto t0 = Clock::now();
      Ask();
      micros_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    secs_ += std::chrono::duration<double>(Clock::now() - start).count();
    cpu_ns_ += OtherThreadsRunNanos() - cpu0;
  }

  Latencies Result() {
    Latencies out;
    std::sort(micros_.begin(), micros_.end());
    const auto n = static_cast<double>(micros_.size());
    out.rate = n / secs_;
    out.p50 = micros_[micros_.size() / 2];
    out.p99 = micros_[static_cast<size_t>(0.99 * (n - 1))];
    out.server_cpu = cpu_ns_ / 1e3 / n;
    out.body = body_;
    return out;
  }

 private:
  void Ask() {
    static const std::string req = "GET /v3/api/sessions HTTP/1.1\r\nHost: bench\r\n\r\n";
    (void)!write(fd_, req.data(), req.size());
    body_ = ReadResponse(fd_, buf_);
  }

  int fd_;
  std::string buf_;
  std::vector<double> micros_;
  double secs_ = 0, cpu_ns_ = 0;
  size_t body_ = 0;
};

// Seconds one streamed response takes, read to its end.
double RunStream(const std::string& addr) {
  int fd = Dial(addr);
  const std::string req = "POST /stream HTTP/1.1\r\nHost: bench\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  auto start = Clock::now();
  (void)!write(fd, req.data(), req.size());
  size_t total = 0;
  std::string chunk(256 << 10, '\0');
  for (;;) {
    ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  if (total < kStreamBytes) std::fprintf(stderr, "short stream: %zu bytes\n", total);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 20000;
  bool glibc_heap = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--glibc-heap") {
      glibc_heap = true;
    } else {
      requests = std::atoi(argv[i]);
    }
  }
  if (!glibc_heap) base::process::TuneAllocator();
  NullLog log;
  auto empty = std::make_shared<Empty>();
  corvanta::httpapi::v2::Deps deps;
  auto sessions = std::make_shared<benchhttp::FixedSessions>();
  sessions->sessions = std::make_shared<const std::vector<transport::SessionDTO>>(FiftySessions());
  deps.Sessions = sessions;
  deps.Files = empty;
  deps.Git = empty;
  deps.Lifecycle = corvanta::httpapi::NewLifecycleGate(std::make_shared<corvanta::lifecycle::Lifecycle>());
  deps.Updater = std::make_shared<corvanta::update::Unavailable>("bench");
  deps.Log = &log;
  auto api = corvanta::httpapi::v2::New(deps);
  if (!api.ok()) {
    std::fprintf(stderr, "%s\n", api.error().Message().c_str());
    return 1;
  }

  corvanta::wire::SessionSummaryList list;
  for (const auto& s : FiftySessions()) *list.add_sessions() = corvanta::sessionwire::SessionSummary(s);
  const std::string encoded = list.SerializeAsString();
  auto bare = std::make_shared<na::HandlerFunc>([&encoded](na::ResponseWriter& w, na::Request&) {
    w.header().Set("Content-Type", "application/x-protobuf");
    w.WriteHeader(200);
    (void)w.Write(encoded);
  });

  Latencies routed, plain;
  {
    Served a(*api), b(bare);
    Client to_routed(a.addr), to_bare(b.addr);
    constexpr int kRounds = 10;
    for (int i = 0; i < kRounds; ++i) {
      const int n = requests / kRounds + (i < requests % kRounds ? 1 : 0);
      to_bare.Round(n);
      to_routed.Round(n);
    }
    plain = to_bare.Result();
    routed = to_routed.Result();
  }
  std::printf("GET /v3/api/sessions, 50 sessions, %d requests on one connection (%zu-byte answer)\n", requests,
              routed.body);
  std::printf("  route table   %9.0f req/s  p50 %6.1f us  p99 %6.1f us  server cpu %5.1f us/req\n", routed.rate,
              routed.p50, routed.p99, routed.server_cpu);
  std::printf("  bare handler  %9.0f req/s  p50 %6.1f us  p99 %6.1f us  server cpu %5.1f us/req\n", plain.rate,
              plain.p50, plain.p99, plain.server_cpu);
  std::printf("  ratio         %9.2f\n", routed.rate / plain.rate);

  auto delimited = std::make_shared<na::HandlerFunc>([](na::ResponseWriter& w, na::Request&) {
    httpapi::DelimitedStream stream(w);
    corvanta::wire::GitOperationOutput msg;
    msg.set_data(std::string(kStreamChunk, 'x'));
    for (size_t sent = 0; sent < kStreamBytes; sent += kStreamChunk) {
      if (stream.Send(msg)) return;
    }
  });
  auto flushed = std::make_shared<na::HandlerFunc>([](na::ResponseWriter& w, na::Request&) {
    const std::string chunk(kStreamChunk, 'x');
    w.WriteHeader(200);
    for (size_t sent = 0; sent < kStreamBytes; sent += kStreamChunk) {
      if (w.Write(chunk) || na::Flush(w)) return;
    }
  });
  // Alternating streams as for the requests; each takes a few tens of
  // milliseconds, which one burst of load elsewhere could fill.
  double stream_secs = 0, raw_secs = 0;
  constexpr int kStreams = 5;
  {
    Served a(delimited), b(flushed);
    for (int i = 0; i < kStreams; ++i) {
      raw_secs += RunStream(b.addr);
      stream_secs += RunStream(a.addr);
    }
  }
  const double stream_rate = kStreams * static_cast<double>(kStreamBytes) / stream_secs;
  const double raw_rate = kStreams * static_cast<double>(kStreamBytes) / raw_secs;
  std::printf("64 MiB in 32 KiB messages, %d streams each\n", kStreams);
  std::printf("  delimited stream  %8.1f MB/s\n", stream_rate / 1e6);
  std::printf("  netadapter flush  %8.1f MB/s\n", raw_rate / 1e6);
  std::printf("  ratio             %8.2f\n", stream_rate / raw_rate);
  return 0;
}
