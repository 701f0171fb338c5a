// Cost of a suppressed debug entry and throughput of info lines through the
// asynchronous writer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "server/internal/applog/applog.h"
#include "server/internal/applog/colors.h"
#include "server/internal/applog/stream.h"
#include "server/internal/applog/writer.h"

// Sanitizer runtimes bring their own operator new.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define APPLOG_BENCH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define APPLOG_BENCH_SANITIZED 1
#endif
#endif

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

#ifndef APPLOG_BENCH_SANITIZED
// Counts heap allocations so the suppressed path can show it makes none.
// Out of line, so the compiler does not pair the inlined malloc and free.
__attribute__((noinline)) void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using corvanta::applog::FdSink;
using corvanta::applog::LineLogger;
namespace detail = corvanta::applog::detail;

// A logger like the process one, writing to /dev/null.
struct NullLog {
  NullLog()
      : fd(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
        sink(fd),
        writer(sink),
        line(writer, true),
        stream(detail::kStreamCapacity),
        logger(detail::ColorPalette(), line, stream) {}
  int fd;
  FdSink sink;
  detail::asyncWriter writer;
  LineLogger line;
  detail::logStream stream;
  detail::runtimeLogger logger;
};

NullLog& Log() {
  static NullLog* log = new NullLog();
  return *log;
}

void BM_SuppressedDebug(benchmark::State& state) {
  detail::runtimeLogger& log = Log().logger;
  // Range 0: level info. Range 1: level debug, other categories enabled.
  log.Configure(state.range(0) == 0 ? corvanta::applog::kInfo : corvanta::applog::kDebug,
                corvanta::applog::ParseCategories("ws,pty"));
  const std::string payload = "some payload";
  const uint64_t before = allocations.load();
  int64_t i = 0;
  for (auto _ : state) {
    log.Debug("tmux", "command %d: %s", i++, payload);
  }
  state.counters["allocs_per_entry"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
  log.Configure(corvanta::applog::kInfo, {});
}
BENCHMARK(BM_SuppressedDebug)->Arg(0)->Arg(1);

void BM_InfoThroughAsyncWriter(benchmark::State& state) {
  NullLog& log = Log();
  const std::string peer = "127.0.0.1:52144";
  int64_t i = 0;
  for (auto _ : state) {
    log.logger.Info("SERVER", "accepted connection %d from %s", i++, peer);
  }
  if (state.thread_index() == 0) log.writer.Flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoThroughAsyncWriter)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
