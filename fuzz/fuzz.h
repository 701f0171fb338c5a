// Helpers shared by the fuzz targets: a check that stops the run with a
// message (a failed invariant is a finding, like a crash), and a splitter that
// cuts the input into chunks whose sizes the input itself chooses, so that
// state carried across calls of a streaming scanner is exercised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace corvanta::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond)                                      \
  do {                                                        \
    if (!(cond)) ::corvanta::fuzz::Fail(__FILE__, __LINE__, #cond); \
  } while (0)

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first byte seeds the chunk sizes (1 to 16 bytes, or whole when 0); the
// rest is the payload, returned cut into consecutive pieces.
struct Chunked {
  std::string_view payload;
  std::vector<std::string_view> chunks;
};

inline Chunked SplitChunks(const uint8_t* data, size_t size) {
  Chunked out;
  if (size == 0) return out;
  uint32_t seed = data[0];
  out.payload = AsText(data + 1, size - 1);
  std::string_view rest = out.payload;
  while (!rest.empty()) {
    size_t n = seed == 0 ? rest.size() : 1 + (seed & 15);
    seed = seed * 1103515245u + 12345u;
    seed = (seed >> 8) | 1;
    if (n > rest.size()) n = rest.size();
    out.chunks.push_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  return out;
}

}  // namespace corvanta::fuzz
