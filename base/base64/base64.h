// Base64 encodings (RFC 4648) with the reference codec's decoding rules: line
// feeds and carriage returns in the input are skipped, padding is checked
// exactly, and a strict encoding also refuses non-zero unused bits in the last
// character. Callers that need one canonical text per value re-encode what
// they decoded and compare (the skipped line breaks are otherwise accepted).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace base::base64 {

// "illegal base64 data at input byte %d"; `offset` is that byte's index.
class CorruptInputError : public ErrorNode {
 public:
  explicit CorruptInputError(size_t offset) : offset_(offset) {}
  std::string Message() const override;
  size_t offset() const { return offset_; }

 private:
  size_t offset_;
};

class Encoding {
 public:
  // `alphabet` holds 64 distinct ASCII characters; `pad` is '=' or
  // kNoPadding.
  static constexpr char kNoPadding = 0;
  constexpr Encoding(const char* alphabet, char pad, bool strict = false)
      : alphabet_(alphabet), pad_(pad), strict_(strict) {}

  // The same encoding, refusing non-zero unused bits when decoding.
  constexpr Encoding Strict() const { return Encoding(alphabet_, pad_, true); }

  size_t EncodedLen(size_t n) const;
  std::string Encode(std::string_view data) const;
  void AppendEncode(std::string& out, std::string_view data) const;
  // The decoded bytes, or a CorruptInputError.
  Result<std::string> Decode(std::string_view text) const;

 private:
  // The 6-bit value of `c`, or -1 outside the alphabet.
  int Value(unsigned char c) const;

  const char* alphabet_;
  char pad_;
  bool strict_;
};

inline constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Standard alphabet with "=" padding.
inline constexpr Encoding StdEncoding(kStdAlphabet, '=');
// URL-safe alphabet with "=" padding.
inline constexpr Encoding URLEncoding(kURLAlphabet, '=');
// Standard alphabet, no padding.
inline constexpr Encoding RawStdEncoding(kStdAlphabet, Encoding::kNoPadding);
// URL-safe alphabet, no padding ("=" is refused when decoding).
inline constexpr Encoding RawURLEncoding(kURLAlphabet, Encoding::kNoPadding);

}  // namespace base::base64
