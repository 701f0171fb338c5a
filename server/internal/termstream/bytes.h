// Byte classes shared by the scanners of this package.
#pragma once

#include <cstdint>
#include <cstring>

namespace corvanta::termstream {

inline constexpr uint8_t kBEL = 0x07;
inline constexpr uint8_t kESC = 0x1B;
inline constexpr uint8_t kST = 0x9C;  // 8-bit string terminator

inline bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
inline bool IsHex(uint8_t c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

inline bool IsUTF8Continuation(uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// Continuation bytes announced by a UTF-8 lead byte; 0 for any other byte.
inline int UTF8ContinuationCount(uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return 1;
  if (b >= 0xE0 && b <= 0xEF) return 2;
  if (b >= 0xF0 && b <= 0xF4) return 3;
  return 0;
}

inline const char* FindByte(const char* p, const char* end, uint8_t b) {
  const void* hit = std::memchr(p, b, static_cast<size_t>(end - p));
  return hit != nullptr ? static_cast<const char*>(hit) : end;
}

// The first ESC or BEL in [p, end), or end.
inline const char* FindEscOrBel(const char* p, const char* end) {
  const char* esc = FindByte(p, end, kESC);
  return FindByte(p, esc, kBEL);
}

}  // namespace corvanta::termstream
