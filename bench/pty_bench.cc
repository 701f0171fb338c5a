// The PTY output path: a child writing as fast as it can into a PTY, read
// into the output history and streamed out to one reader, against a plain
// read loop on the same kind of PTY.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "server/internal/ptyproc/history.h"
#include "server/internal/ptyproc/session.h"
#include "server/internal/ptyproc/spawn.h"

namespace {

using corvanta::ptyproc::Spawn;
using corvanta::ptyproc::Spawned;

constexpr const char* kBytes = "209715200";  // 200 MiB

Spawned StartWriter() {
  corvanta::ptyproc::SpawnOptions opts;
  opts.argv = {"head", "-c", kBytes, "/dev/zero"};
  opts.env = base::process::Env({"PATH=/usr/bin:/bin"});
  base::Result<Spawned> s = Spawn(opts);
  if (!s.ok()) std::abort();
  return std::move(s).value();
}

void BM_PtyRawRead(benchmark::State& state) {
  int64_t total = 0;
  for (auto _ : state) {
    Spawned child = StartWriter();
    const int fd = child.master->Fd();
    std::string buf(65536, '\0');
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        total += n;
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EIO: the writer is gone
    }
    (void)child.process.Wait(base::Background());
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_PtyRawRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PtyHistoryPath(benchmark::State& state) {
  int64_t total = 0, resyncs = 0;
  for (auto _ : state) {
    Spawned child = StartWriter();
    auto session = corvanta::ptyproc::Session::New("bench", child.master, 80, 24, base::Hour);
    corvanta::ptyproc::OutputHistory& history = *session->Proc.History;
    std::atomic<int64_t> delivered{0};
    std::thread reader([&] {
      uint64_t pos = 0;
      for (;;) {
        corvanta::ptyproc::ReadResult r = history.ReadAfter(pos, 1 << 20);
        if (r.Mode == corvanta::ptyproc::ReadModeResync) ++resyncs;
        for (const auto& c : r.Chunks) delivered += static_cast<int64_t>(c.Data.size());
        pos = r.Through;
        if (r.Closed && pos >= r.Latest) return;
        history.WaitChan(pos).Wait();
      }
    });
    std::string buf(65536, '\0');
    for (;;) {
      base::Result<size_t> n = session->Proc.Master->Read(buf.data(), buf.size());
      if (!n.ok() || *n == 0) break;
      history.Push(std::string_view(buf.data(), *n));
    }
    history.Close();
    reader.join();
    session->FinishOnce(nullptr, nullptr, nullptr, nullptr);
    (void)child.process.Wait(base::Background());
    total += delivered.load();
  }
  state.SetBytesProcessed(total);
  state.counters["resyncs"] = static_cast<double>(resyncs);
}
BENCHMARK(BM_PtyHistoryPath)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
