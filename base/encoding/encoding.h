// Byte encodings shared by the wire formats and state files: lower-case
// hexadecimal and big-endian integers (base64 is in base/base64). The hex
// decoder refuses what the reference decoder refuses, with the same error
// texts, because those texts reach peers and logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace base::encoding {

// Hexadecimal.

// "encoding/hex: odd length hex string": an odd number of digits (and no
// invalid byte before the last one).
inline const Error& ErrHexLength = Sentinel("encoding/hex: odd length hex string");

// "encoding/hex: invalid byte: U+0067 'g'": the first byte that is no hex digit.
class InvalidByteError : public ErrorNode {
 public:
  explicit InvalidByteError(unsigned char byte) : byte_(byte) {}
  unsigned char byte() const { return byte_; }
  std::string Message() const override;

 private:
  unsigned char byte_;
};

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::string_view data);
// Decodes upper- or lower-case digits.
Result<std::string> HexDecode(std::string_view text);

// URL escaping. PathEscape makes `s` safe as one path segment ("/", ";"
// and "," are escaped, "$&+:=@" kept); QueryEscape makes it safe as a query
// key or value (space becomes "+"). Both keep letters, digits and "-_.~" and write "%XX" in upper case.
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

// Big-endian integers. Put writes to dst[0..N), Append adds N bytes, and the
// readers read the first N bytes of `b`, which must hold at least that many.

inline void PutUint16(char* dst, uint16_t v) {
  dst[0] = static_cast<char>(v >> 8);
  dst[1] = static_cast<char>(v);
}
inline void PutUint32(char* dst, uint32_t v) {
  for (int i = 0; i < 4; ++i) dst[i] = static_cast<char>(v >> (24 - 8 * i));
}
inline void PutUint64(char* dst, uint64_t v) {
  for (int i = 0; i < 8; ++i) dst[i] = static_cast<char>(v >> (56 - 8 * i));
}

inline void AppendUint16(std::string& out, uint16_t v) {
  char b[2];
  PutUint16(b, v);
  out.append(b, 2);
}
inline void AppendUint32(std::string& out, uint32_t v) {
  char b[4];
  PutUint32(b, v);
  out.append(b, 4);
}
inline void AppendUint64(std::string& out, uint64_t v) {
  char b[8];
  PutUint64(b, v);
  out.append(b, 8);
}

inline uint16_t Uint16(std::string_view b) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[0]) << 8 | static_cast<unsigned char>(b[1]));
}
inline uint32_t Uint32(std::string_view b) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[i]);
  return v;
}
inline uint64_t Uint64(std::string_view b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(b[i]);
  return v;
}

}  // namespace base::encoding
