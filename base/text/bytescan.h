// Scanning bytes eight at a time: the word tests say whether any byte of a
// 64-bit word (eight bytes as loaded from memory) is below, above or equal
// to a value, so long runs of uninteresting bytes are passed over a word at
// a time.
#pragma once

#include <cstdint>
#include <cstring>

namespace base::text {

inline constexpr uint64_t kByteOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kByteHighs = 0x8080808080808080ULL;

// Non-zero when some byte of w is below n (n at most 0x80).
constexpr uint64_t AnyByteBelow(uint64_t w, uint8_t n) { return (w - n * kByteOnes) & ~w & kByteHighs; }
// Non-zero when some byte of w is above n (n below 0x80).
constexpr uint64_t AnyByteAbove(uint64_t w, uint8_t n) { return ((w + (0x7F - n) * kByteOnes) | w) & kByteHighs; }
// Non-zero when some byte of w equals b.
constexpr uint64_t AnyByteEqual(uint64_t w, uint8_t b) { return AnyByteBelow(w ^ (b * kByteOnes), 1); }

// The first byte in [p, end) for which stop(byte) holds, or end.
// word_stops(w) must be true whenever stop holds for some byte of w; the
// words it clears are skipped whole.
template <class WordStops, class Stop>
const char* ScanBytesUntil(const char* p, const char* end, WordStops word_stops, Stop stop) {
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if (word_stops(w)) break;
    p += 8;
  }
  while (p < end && !stop(static_cast<uint8_t>(*p))) ++p;
  return p;
}

}  // namespace base::text
