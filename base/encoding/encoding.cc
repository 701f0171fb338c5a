#include "base/encoding/encoding.h"

#include <memory>

#include "base/format/format.h"

namespace base::encoding {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Value of a hex digit, or 0xff.
unsigned char HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0xff;
}

Error InvalidByte(unsigned char c) { return Error(std::make_shared<InvalidByteError>(c)); }

}  // namespace

std::string InvalidByteError::Message() const {
  return Sprintf("encoding/hex: invalid byte: %#U", Rune{static_cast<int32_t>(byte_)});
}

std::string HexEncode(std::string_view data) {
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    auto p = static_cast<unsigned char>(text[j - 1]);
    auto q = static_cast<unsigned char>(text[j]);
    unsigned char hi = HexValue(p);
    unsigned char lo = HexValue(q);
    if (hi > 15) return InvalidByte(p);
    if (lo > 15) return InvalidByte(q);
    out += static_cast<char>(hi << 4 | lo);
  }
  if (text.size() % 2 == 1) {
    // An invalid last byte is the earlier fault, so it is named first.
    auto last = static_cast<unsigned char>(text[j - 1]);
    if (HexValue(last) > 15) return InvalidByte(last);
    return ErrHexLength;
  }
  return out;
}

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string Escape(std::string_view s, std::string_view keep, bool space_plus) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c) || keep.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (c == ' ' && space_plus) {
      out += '+';
    } else {
      out += '%';
      out += kUpper[c >> 4];
      out += kUpper[c & 15];
    }
  }
  return out;
}

}  // namespace

// The sub-delimiters a path segment may hold as they are.
std::string PathEscape(std::string_view s) { return Escape(s, "$&+:=@", false); }

std::string QueryEscape(std::string_view s) { return Escape(s, "", true); }

}  // namespace base::encoding
