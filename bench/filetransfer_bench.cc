// The file transfer routes on loopback, measured against bare netadapter
// handlers in the same run:
//   - download of a file through GET /v3/api/files/download against a handler
//     copying the same file in 64 KiB chunks: throughput, and the resident
//     memory before and after;
//   - upload of 50 MiB through POST /v3/api/files/upload to a file service
//     that discards the bytes, against a handler that reads and discards the
//     body: throughput.
//
//   filetransfer_bench [MiB to download]   (default 1024)
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/net/net.h"
#include "bench/bench_httpapi.h"
#include "server/internal/auth/auth.h"
#include "server/internal/filesvc/filesvc.h"
#include "server/internal/gitops/gitops.h"
#include "server/internal/httpapi/v2/v2.h"
#include "server/internal/netadapter/http.h"

namespace na = corvanta::netadapter;
namespace httpapi = corvanta::httpapi;
namespace filesvc = corvanta::filesvc;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kChunk = 64 << 10;
constexpr int64_t kUploadBytes = 50 << 20;

class FileReader : public filesvc::ReadCloser {
 public:
  explicit FileReader(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileReader() override { (void)Close(); }
  base::Result<size_t> Read(std::span<char> buf) override {
    ssize_t n = read(fd_, buf.data(), buf.size());
    if (n < 0) return base::New("read failed");
    return static_cast<size_t>(n);
  }
  base::Error Close() override {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return {};
  }

 private:
  int fd_;
};

struct Files : filesvc::Unavailable {
  filesvc::BrowserCapability Capability() override {
    filesvc::BrowserCapability c;
    c.Enabled = c.UploadEnabled = true;
    return c;
  }
  base::Result<filesvc::Download> OpenDownload(const base::Context&, const std::string&) override {
    filesvc::Download d;
    d.Name = "big.bin";
    d.Size = size;
    d.Reader = std::make_shared<FileReader>(path);
    return d;
  }
  base::Result<filesvc::UploadResult> Upload(const base::Context&, const std::string&,
                                             const filesvc::UploadOptions& o) override {
    std::string buf(kChunk, '\0');
    filesvc::UploadResult res;
    for (;;) {
      auto n = o.Reader->Read(buf);
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      res.Size += static_cast<int64_t>(*n);
    }
    return res;
  }
  std::string path;
  int64_t size = 0;
};

using benchhttp::NullLog;
using benchhttp::Served;

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Sends `head` and `body_bytes` bytes of body, reads the whole response
// (the connection closes after it); bytes per second of the larger side.
double Exchange(const std::string& addr, const std::string& head, int64_t body_bytes, int64_t* received) {
  int fd = *base::net::DialTCP(addr);
  auto start = Clock::now();
  std::thread writer([&] {
    (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string chunk(kChunk, 'u');
    for (int64_t sent = 0; sent < body_bytes;) {
      size_t n = static_cast<size_t>(std::min<int64_t>(body_bytes - sent, static_cast<int64_t>(chunk.size())));
      ssize_t w = send(fd, chunk.data(), n, MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += w;
    }
  });
  std::string buf(256 << 10, '\0');
  int64_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    total += n;
  }
  writer.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  *received = total;
  return static_cast<double>(std::max(total, body_bytes)) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int64_t size = mib << 20;
  char tmpl[] = "/tmp/filetransfer_bench.XXXXXX";
  int fd = mkstemp(tmpl);
  {
    std::string block(1 << 20, 'f');
    for (int64_t i = 0; i < mib; ++i) (void)!write(fd, block.data(), block.size());
    close(fd);
  }
  NullLog log;
  auto files = std::make_shared<Files>();
  files->path = tmpl;
  files->size = size;
  corvanta::httpapi::v2::Deps deps;
  deps.Sessions = std::make_shared<benchhttp::FixedSessions>();
  deps.Files = files;
  deps.Git = std::make_shared<corvanta::gitops::Unavailable>();
  deps.Lifecycle = corvanta::httpapi::NewLifecycleGate(std::make_shared<corvanta::lifecycle::Lifecycle>());
  deps.Updater = std::make_shared<corvanta::update::Unavailable>("bench");
  deps.Log = &log;
  auto api = corvanta::httpapi::v2::New(deps);
  if (!api.ok()) {
    std::fprintf(stderr, "%s\n", api.error().Message().c_str());
    return 1;
  }
  const std::string path = tmpl;
  auto bare = std::make_shared<na::HandlerFunc>([&](na::ResponseWriter& w, na::Request& r) {
    if (r.method == "GET") {
      FileReader reader(path);
      w.header().Set("Content-Length", std::to_string(size));
      w.WriteHeader(200);
      std::string buf(kChunk, '\0');
      for (;;) {
        auto n = reader.Read(buf);
        if (!n.ok() || *n == 0 || w.Write(std::string_view(buf.data(), *n))) return;
      }
    }
    std::string buf(kChunk, '\0');
    for (;;) {
      auto n = r.ReadBody(buf);
      if (!n.ok() || *n == 0) break;
    }
    w.WriteHeader(200);
  });

  const std::string get = "GET /v3/api/files/download?ticket=t HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
  const std::string post = "POST /v3/api/files/upload?path=d HTTP/1.1\r\nHost: b\r\nConnection: close\r\n"
                           "Content-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(kUploadBytes) + "\r\n\r\n";
  double route_down, bare_down, route_up, bare_up;
  long rss_before, rss_after;
  int64_t got = 0;
  {
    Served a(*api), b(bare);
    bare_down = Exchange(b.addr, get, 0, &got);
    rss_before = ResidentKiB();
    route_down = Exchange(a.addr, get, 0, &got);
    rss_after = ResidentKiB();
    if (got < size) std::fprintf(stderr, "short download: %lld bytes\n", static_cast<long long>(got));
    bare_up = Exchange(b.addr, post, kUploadBytes, &got);
    route_up = Exchange(a.addr, post, kUploadBytes, &got);
  }
  unlink(tmpl);
  std::printf("download of %lld MiB\n", static_cast<long long>(mib));
  std::printf("  route         %8.1f MB/s  (resident %ld -> %ld KiB)\n", route_down / 1e6, rss_before, rss_after);
  std::printf("  bare handler  %8.1f MB/s\n", bare_down / 1e6);
  std::printf("  ratio         %8.2f\n", route_down / bare_down);
  std::printf("upload of 50 MiB\n");
  std::printf("  route         %8.1f MB/s\n", route_up / 1e6);
  std::printf("  bare handler  %8.1f MB/s\n", bare_up / 1e6);
  std::printf("  ratio         %8.2f\n", route_up / bare_up);
  return 0;
}
