#include "base/base64/base64.h"

#include <cstdint>
#include <memory>

namespace base::base64 {

std::string CorruptInputError::Message() const {
  return "illegal base64 data at input byte " + std::to_string(offset_);
}

namespace {

Error Corrupt(size_t offset) { return Error(std::make_shared<CorruptInputError>(offset)); }

bool IsLineBreak(unsigned char c) { return c == '\n' || c == '\r'; }

}  // namespace

int Encoding::Value(unsigned char c) const {
  // The two alphabets differ only in their last two characters.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == static_cast<unsigned char>(alphabet_[62])) return 62;
  if (c == static_cast<unsigned char>(alphabet_[63])) return 63;
  return -1;
}

size_t Encoding::EncodedLen(size_t n) const {
  if (pad_ == kNoPadding) return n / 3 * 4 + (n % 3 * 8 + 5) / 6;
  return (n + 2) / 3 * 4;
}

std::string Encoding::Encode(std::string_view data) const {
  std::string out;
  AppendEncode(out, data);
  return out;
}

void Encoding::AppendEncode(std::string& out, std::string_view data) const {
  const size_t n = data.size();
  size_t at = out.size();
  out.resize(at + EncodedLen(n));
  char* p = out.data() + at;
  auto byte = [&](size_t k) -> uint32_t { return static_cast<unsigned char>(data[k]); };
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    *p++ = alphabet_[v >> 18];
    *p++ = alphabet_[(v >> 12) & 63];
    *p++ = alphabet_[(v >> 6) & 63];
    *p++ = alphabet_[v & 63];
  }
  if (size_t rest = n - i; rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    *p++ = alphabet_[v >> 18];
    *p++ = alphabet_[(v >> 12) & 63];
    if (rest == 2) {
      *p++ = alphabet_[(v >> 6) & 63];
    } else if (pad_ != kNoPadding) {
      *p++ = pad_;
    }
    if (pad_ != kNoPadding) *p++ = pad_;
  }
}

Result<std::string> Encoding::Decode(std::string_view text) const {
  const size_t n = text.size();
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  out.reserve(n / 4 * 3 + 3);
  size_t si = 0;
  // One quantum of up to four characters at a time, as the reference decoder
  // reads them, so that errors name the same byte.
  for (;;) {
    uint32_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool trailing = false;
    size_t trailing_at = 0;
    for (size_t j = 0; j < 4; ++j) {
      if (si == n) {
        if (j == 0) return out;
        if (j == 1 || pad_ != kNoPadding) return Corrupt(si - j);
        dlen = j;
        break;
      }
      unsigned char in = s[si++];
      if (int v = Value(in); v >= 0) {
        dbuf[j] = static_cast<uint32_t>(v);
        continue;
      }
      if (IsLineBreak(in)) {
        --j;
        continue;
      }
      if (pad_ == kNoPadding || in != static_cast<unsigned char>(pad_)) return Corrupt(si - 1);
      // Padding: it ends the text.
      if (j < 2) return Corrupt(si - 1);
      if (j == 2) {
        // A second "=" must follow.
        while (si < n && IsLineBreak(s[si])) ++si;
        if (si == n) return Corrupt(n);
        if (s[si] != static_cast<unsigned char>(pad_)) return Corrupt(si - 1);
        ++si;
      }
      while (si < n && IsLineBreak(s[si])) ++si;
      if (si < n) {
        trailing = true;
        trailing_at = si;
      }
      dlen = j;
      break;
    }
    uint32_t val = dbuf[0] << 18 | dbuf[1] << 12 | dbuf[2] << 6 | dbuf[3];
    unsigned char b0 = static_cast<unsigned char>(val >> 16);
    unsigned char b1 = static_cast<unsigned char>(val >> 8);
    unsigned char b2 = static_cast<unsigned char>(val);
    switch (dlen) {
      case 4:
        out += static_cast<char>(b0);
        out += static_cast<char>(b1);
        out += static_cast<char>(b2);
        break;
      case 3:
        if (strict_ && b2 != 0) return Corrupt(si - 1);
        out += static_cast<char>(b0);
        out += static_cast<char>(b1);
        break;
      case 2:
        if (strict_ && (b1 != 0 || b2 != 0)) return Corrupt(si - 2);
        out += static_cast<char>(b0);
        break;
    }
    if (trailing) return Corrupt(trailing_at);
    if (dlen < 4) return out;
  }
}

}  // namespace base::base64
