// Event queue throughput (one producer, one reader) and the heap a full
// queue holds.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <semaphore>
#include <string>
#include <thread>

#include "server/internal/transport/queue.h"

// Live heap bytes, counted by the replaced global allocation functions.
static std::atomic<int64_t> g_live_bytes{0};

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace corvanta::transport {
namespace {

constexpr int kBatch = 1024;

TerminalBellDTO Bell() {
  TerminalBellDTO b;
  b.SessionSID = "$3";
  b.SessionName = "work";
  b.WindowID = "@7";
  b.WindowIndex = 2;
  b.WindowName = "build";
  b.PaneID = "%12";
  b.PaneIndex = 1;
  b.PaneTitle = "make";
  b.PaneCommand = "make";
  b.Source = "osc";
  b.Exact = true;
  return b;
}

Message Panes(int n) {
  std::vector<PaneDTO> panes(n);
  for (int i = 0; i < n; ++i) {
    panes[i].Index = i;
    panes[i].ID.assign(1, '%');
    panes[i].ID += std::to_string(i);
    panes[i].WindowID = "@1";
    panes[i].Width = 80;
    panes[i].Height = 24;
    panes[i].Title = "shell";
    panes[i].Command = "zsh";
  }
  return PaneStateMessage(std::move(panes));
}

// Drains until `want` events arrived or an event satisfies `last`.
template <class Last>
int64_t DrainUntil(EventQueue& q, Last last) {
  int64_t got = 0;
  for (;;) {
    base::Signal wait = q.WaitChan();
    while (auto lease = q.PullNextLease()) {
      lease->Release();
      ++got;
      if (last(lease->event)) return got;
    }
    wait.Wait();
  }
}

// A producer thread that runs `batch` once per released permit.
class Producer {
 public:
  template <class Batch>
  explicit Producer(Batch batch)
      : thread_([this, batch] {
          for (;;) {
            go_.acquire();
            if (stop_) return;
            batch();
          }
        }) {}
  ~Producer() {
    stop_ = true;
    go_.release();
    thread_.join();
  }
  void Run() { go_.release(); }

 private:
  std::counting_semaphore<> go_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Text events: the producer retries what a full queue refuses; the reader
// takes every event.
void BM_TextProducerReader(benchmark::State& state) {
  auto q = NewEventQueueWithSharedBudget("$3", NewSharedEventBudget());
  const Message bell = TerminalBellMessage(Bell());
  Message end = bell;
  end.Type = "end";
  Producer producer([&] {
    for (int i = 0; i < kBatch - 1; ++i) {
      while (!q->EnqueueText(bell)) std::this_thread::yield();
    }
    while (!q->EnqueueText(end)) std::this_thread::yield();
  });
  for (auto _ : state) {
    producer.Run();
    benchmark::DoNotOptimize(DrainUntil(*q, [](const Event& e) { return e.Message.Type == "end"; }));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TextProducerReader)->UseRealTime();

// State events: updates to three slots merge while the reader lags; items
// are producer updates, `delivered` the fraction the reader saw.
void BM_StateProducerReader(benchmark::State& state) {
  auto q = NewEventQueueWithSharedBudget("$3", NewSharedEventBudget());
  const Message panes = Panes(static_cast<int>(state.range(0)));
  uint64_t version = 0;
  Producer producer([&] {
    for (int i = 0; i < kBatch - 1; ++i) {
      ++version;
      q->EnqueueState(static_cast<uint8_t>(2 + i % 3), version, panes);
    }
    q->EnqueueState(1, ++version, Message{});  // end marker
  });
  int64_t delivered = 0;
  for (auto _ : state) {
    producer.Run();
    delivered += DrainUntil(*q, [](const Event& e) { return e.Slot == StateSlot(1); });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["delivered"] = static_cast<double>(delivered) / static_cast<double>(state.iterations() * kBatch);
}
BENCHMARK(BM_StateProducerReader)->Arg(1)->Arg(16)->UseRealTime();

// Enqueue, pull and release on one thread: the cost without hand-over.
void BM_TextEnqueuePullRelease(benchmark::State& state) {
  auto q = NewEventQueueWithSharedBudget("$3", NewSharedEventBudget());
  const Message bell = TerminalBellMessage(Bell());
  for (auto _ : state) {
    q->EnqueueText(bell);
    q->PullNextLease()->Release();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextEnqueuePullRelease);

// A state merge into a pending slot: estimate, copy in place, no new node.
void BM_StateMerge(benchmark::State& state) {
  auto q = NewEventQueueWithSharedBudget("$3", NewSharedEventBudget());
  const Message panes = Panes(static_cast<int>(state.range(0)));
  uint64_t version = 0;
  for (auto _ : state) q->EnqueueState(2, ++version, panes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateMerge)->Arg(1)->Arg(16);

// Heap held by one queue filled to its event limit with bells, and to its
// byte limit with 64 KiB error texts.
void BM_FullQueueMemory(benchmark::State& state) {
  const bool by_bytes = state.range(0) == 1;
  Message msg = by_bytes ? ErrorMessage(base::New(std::string(64 << 10, 'e'))) : TerminalBellMessage(Bell());
  int64_t held = 0, events = 0, payload = 0;
  for (auto _ : state) {
    auto budget = NewSharedEventBudget();
    const int64_t before = g_live_bytes.load();
    auto q = NewEventQueueWithSharedBudget("$3", budget);
    while (q->EnqueueText(msg)) {
    }
    held = g_live_bytes.load() - before;
    events = static_cast<int64_t>(q->Len());
    payload = budget->Reserved().bytes;
    q->Discard();
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["estimated_bytes"] = static_cast<double>(payload);
  state.counters["heap_bytes"] = static_cast<double>(held);
  state.counters["heap_per_event"] = static_cast<double>(held) / static_cast<double>(events);
  state.counters["sizeof_Event"] = static_cast<double>(sizeof(Event));
}
BENCHMARK(BM_FullQueueMemory)->Arg(0)->Arg(1)->Iterations(3);

}  // namespace
}  // namespace corvanta::transport

BENCHMARK_MAIN();
