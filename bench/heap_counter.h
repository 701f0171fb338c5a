// Live and peak bytes of the C++ heap, counted by the replacement operator
// new and delete of heap_counter.cc (linked into the benchmarks that
// measure memory), so that the memory one call adds can be told apart from
// what earlier work left to the allocator.
#pragma once

#include <atomic>
#include <cstddef>

namespace heap {
extern std::atomic<size_t> live;
extern std::atomic<size_t> peak;
}  // namespace heap
