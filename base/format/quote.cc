#include <cstdint>
#include <string>
#include <string_view>

#include "base/format/format.h"
#include "base/text/text.h"

namespace base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, const char* prefix, unsigned char c) {
  out += prefix;
  out += kLowerHex[c >> 4];
  out += kLowerHex[c & 0xF];
}

void AppendEscapedRune(std::string& out, text::Rune r, char quote, bool ascii_only) {
  if (r == static_cast<text::Rune>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && text::IsPrint(r)) : text::IsPrint(r)) {
    text::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(out, "\\x", static_cast<unsigned char>(r));
    return;
  }
  if (!text::ValidRune(r)) r = text::kRuneError;
  const int top = r < 0x10000 ? 12 : 28;
  out += r < 0x10000 ? "\\u" : "\\U";
  for (int s = top; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
}

void AppendQuotedWith(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      s.remove_prefix(1);
      continue;
    }
    if (c < 0x80) {
      AppendEscapedRune(out, c, '"', ascii_only);
      s.remove_prefix(1);
      continue;
    }
    const text::Decoded d = text::DecodeRune(s);
    if (d.size == 1 && d.rune == text::kRuneError) {
      AppendHexByte(out, "\\x", c);
    } else {
      AppendEscapedRune(out, d.rune, '"', ascii_only);
    }
    s.remove_prefix(d.size);
  }
  out += '"';
}

void AppendQuotedRuneWith(std::string& out, int32_t r, bool ascii_only) {
  out += '\'';
  AppendEscapedRune(out, text::ValidRune(r) ? static_cast<text::Rune>(r) : text::kRuneError, '\'', ascii_only);
  out += '\'';
}

}  // namespace

void AppendQuote(std::string& out, std::string_view s) { AppendQuotedWith(out, s, false); }

void AppendQuoteASCII(std::string& out, std::string_view s) { AppendQuotedWith(out, s, true); }
void AppendQuoteRune(std::string& out, int32_t r, bool ascii_only) { AppendQuotedRuneWith(out, r, ascii_only); }

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuotedWith(out, s, false);
  return out;
}

std::string QuoteASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuotedWith(out, s, true);
  return out;
}

std::string QuoteRune(int32_t r) {
  std::string out;
  AppendQuotedRuneWith(out, r, false);
  return out;
}

std::string QuoteRuneASCII(int32_t r) {
  std::string out;
  AppendQuotedRuneWith(out, r, true);
  return out;
}

bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    const text::Decoded d = text::DecodeRune(s);
    s.remove_prefix(d.size);
    if (d.size > 1) {
      // Byte order marks are invisible, so a reader could not see them.
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == text::kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

}  // namespace base
