// Backwards record reading and the content probe's forward scan against a
// forward read of the same file, in the same run: a 256 MiB JSONL file of
// 1 KiB lines (written first, so it sits in the page cache), read forward in
// 64 KiB blocks, returned record by record from the end by ReverseLines, and
// scanned to its end by ScanJSONL with a classifier that never finds a
// conversation. Prints each rate in MB/s and each as a share of the forward
// one (the target is at least 0.5 for both).
//
// Usage: sourcefile_bench [directory]   (a temporary directory by default)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dravik2/internal/config/fd.h"
#include "dravik2/internal/config/rooted.h"
#include "dravik2/internal/contentprobe/contentprobe.h"
#include "dravik2/internal/sourcefile/sourcefile.h"

namespace {

constexpr int64_t kFileBytes = int64_t{256} << 20;
constexpr int64_t kLineBytes = 1024;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "sourcefile_bench: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double MBps(int64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
  std::string path = (dir / "sourcefile_bench.jsonl").string();
  {
    std::string line = "{\"type\":\"message\",\"text\":\"" + std::string(kLineBytes - 30, 'x');
    line.resize(kLineBytes - 3, 'x');
    line += "\"}";
    line.push_back('\n');
    std::string block;
    for (int i = 0; i < 64; ++i) block += line;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Die("create " + path);
    for (int64_t written = 0; written < kFileBytes; written += static_cast<int64_t>(block.size())) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) Die("write");
    }
    ::close(fd);
  }
  dravik2::config::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
  if (!file.valid()) Die("open " + path);

  auto root = dravik2::config::RootedDir::Open(std::filesystem::absolute(dir).lexically_normal().string());
  if (!root.ok()) Die(root.error().Message());
  int64_t classified = 0;
  dravik2::contentprobe::Classifier never = [&](std::string_view line) {
    classified += line.front() == '{';
    return dravik2::contentprobe::RecordIrrelevant;
  };

  double best_forward = 0, best_reverse = 0, best_probe = 0;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    std::string buf(65536, '\0');
    int64_t total = 0;
    for (ssize_t n; (n = ::pread(file.get(), buf.data(), buf.size(), total)) > 0;) total += n;
    double forward = Seconds(t0);
    if (total != kFileBytes) Die("short forward read");

    dravik2::sourcefile::ReverseLines r;
    r.File = file.get();
    r.Offset = kFileBytes;
    r.MaxRecord = 32 << 20;
    int64_t records = 0, bytes = 0;
    t0 = std::chrono::steady_clock::now();
    for (;;) {
      auto rec = r.Next(base::Background());
      if (!rec.ok()) Die(rec.error().Message());
      if (!rec->Found) break;
      ++records;
      bytes += static_cast<int64_t>(rec->Bytes.size()) + 1;
    }
    double reverse = Seconds(t0);
    if (bytes != kFileBytes || records != kFileBytes / kLineBytes) Die("reverse pass missed records");

    int64_t budget = kFileBytes;
    classified = 0;
    t0 = std::chrono::steady_clock::now();
    auto ev = dravik2::contentprobe::ScanJSONL(base::Background(), &*root, "sourcefile_bench.jsonl",
                                               dravik2::contentprobe::kMaxLineBytes, &budget, never);
    double probe = Seconds(t0);
    if (!ev.ok()) Die(ev.error().Message());
    if (ev->Reason != "source_without_conversation" || classified != kFileBytes / kLineBytes || budget != 0) {
      Die("probe scan missed records: " + ev->Reason);
    }
    best_forward = std::max(best_forward, MBps(kFileBytes, forward));
    best_reverse = std::max(best_reverse, MBps(kFileBytes, reverse));
    best_probe = std::max(best_probe, MBps(kFileBytes, probe));
  }
  std::printf("forward read (64 KiB blocks): %.0f MB/s\n", best_forward);
  std::printf("ReverseLines:                 %.0f MB/s\n", best_reverse);
  std::printf("ScanJSONL:                    %.0f MB/s\n", best_probe);
  std::printf("reverse / forward:            %.2f (target >= 0.50)\n", best_reverse / best_forward);
  std::printf("ScanJSONL / forward:          %.2f (target >= 0.50)\n", best_probe / best_forward);
  std::filesystem::remove(path);
  return 0;
}
