#include "base/text/text.h"

#include <utf8proc.h>

#include <cstring>

namespace base::text {
namespace {

constexpr unsigned char kRuneSelf = 0x80;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Whether the 8 bytes at `p` are all ASCII.
bool AsciiWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return (w & 0x8080808080808080ULL) == 0;
}

utf8proc_category_t Category(Rune r) {
  if (r > kMaxRune) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(r));
}

// Letters, marks, numbers, punctuation and symbols: the categories run
// contiguously from Lu to So.
bool IsLMNPS(utf8proc_category_t c) { return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO; }

// The representative of `r`'s class under simple case folding. Mapping to
// upper case and back to lower case joins every member of a class (k, K and
// the Kelvin sign; s, S and long s; µ, Μ and μ). The dotted capital I and the
// dotless small i have case mappings but fold only to themselves.
Rune FoldKey(Rune r) {
  if (r < kRuneSelf) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  if (r == 0x130 || r == 0x131) return r;
  return ToLowerRune(ToUpperRune(r));
}

// Applies a rune mapping over `s`, with an ASCII fast path.
template <class AsciiFn, class RuneFn>
std::string MapRunes(std::string_view s, AsciiFn ascii, RuneFn rune) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < kRuneSelf) {
      out.push_back(ascii(static_cast<char>(c)));
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    AppendRune(out, rune(d.rune));
    i += d.size;
  }
  return out;
}

}  // namespace

Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < kRuneSelf) return {b0, 1};
  // Lead byte gives the length and the allowed range of the second byte,
  // which is what rules out overlong forms, surrogates and values past U+10FFFF.
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  Rune r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < n) return {kRuneError, 1};
  auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  r = (r << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(b)) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n};
}

Decoded DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < kRuneSelf) return {last, 1};
  // Back up over at most three continuation bytes to a possible lead byte;
  // the character counts only when it ends exactly at the end of `s`.
  size_t limit = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > limit && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  Decoded d = DecodeRune(s.substr(start));
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

void AppendRune(std::string& out, Rune r) {
  if (r < kRuneSelf) {
    out.push_back(static_cast<char>(r));
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
  }
  out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
}

std::string EncodeRune(Rune r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

bool ValidRune(int64_t r) { return (r >= 0 && r < 0xD800) || (r > 0xDFFF && r <= kMaxRune); }

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size() && AsciiWord(s.data() + i)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < kRuneSelf) {
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    if (d.size == 1) return false;  // a valid non-ASCII character is never one byte
    i += d.size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid_run = false;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < kRuneSelf) {
      out.push_back(s[i++]);
      in_invalid_run = false;
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    if (d.size == 1) {
      if (!in_invalid_run) out.append(replacement);
      in_invalid_run = true;
      ++i;
      continue;
    }
    out.append(s.substr(i, d.size));
    in_invalid_run = false;
    i += d.size;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < kRuneSelf) {
      ++i;
    } else {
      i += DecodeRune(s.substr(i)).size;
    }
    ++n;
  }
  return n;
}

std::string_view CutAtRuneBoundary(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Find the lead byte of the character that holds byte `max_bytes`; cut
  // before it when that character would run past the limit. Stray
  // continuation bytes are characters of their own and cut anywhere.
  size_t limit = max_bytes >= 3 ? max_bytes - 3 : 0;
  for (size_t start = max_bytes;; --start) {
    if (!IsContinuation(static_cast<unsigned char>(s[start]))) {
      if (start < max_bytes && start + DecodeRune(s.substr(start)).size > max_bytes) {
        return s.substr(0, start);
      }
      break;
    }
    if (start == limit) break;
  }
  return s.substr(0, max_bytes);
}

bool IsSpace(Rune r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrint(Rune r) {
  if (r < kRuneSelf) return r >= 0x20 && r < 0x7F;
  return IsLMNPS(Category(r));
}

bool IsGraphic(Rune r) {
  if (r < kRuneSelf) return r >= 0x20 && r < 0x7F;
  utf8proc_category_t c = Category(r);
  return IsLMNPS(c) || c == UTF8PROC_CATEGORY_ZS;
}

bool IsControl(Rune r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

bool IsLetter(Rune r) {
  if (r < kRuneSelf) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  utf8proc_category_t c = Category(r);
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
}

bool IsDigit(Rune r) {
  if (r < kRuneSelf) return r >= '0' && r <= '9';
  return Category(r) == UTF8PROC_CATEGORY_ND;
}

Rune ToUpperRune(Rune r) {
  if (r < kRuneSelf) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  // utf8proc maps ß to the capital sharp s, which is no simple mapping of it.
  if (r > kMaxRune || r == 0xDF) return r;
  return static_cast<Rune>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

Rune ToLowerRune(Rune r) {
  if (r < kRuneSelf) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  if (r > kMaxRune) return r;
  return static_cast<Rune>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

std::string ToUpper(std::string_view s) {
  return MapRunes(
      s, [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; },
      ToUpperRune);
}

std::string ToLower(std::string_view s) {
  return MapRunes(
      s, [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; },
      ToLowerRune);
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[j]);
    if ((ca | cb) < kRuneSelf) {
      if (ca != cb && FoldKey(ca) != FoldKey(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    Decoded da = DecodeRune(a.substr(i));
    Decoded db = DecodeRune(b.substr(j));
    if (da.rune != db.rune && FoldKey(da.rune) != FoldKey(db.rune)) return false;
    i += da.size;
    j += db.size;
  }
  return i == a.size() && j == b.size();
}

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < kRuneSelf) {
      if (!IsSpace(c)) break;
      ++i;
      continue;
    }
    // Invalid bytes decode as U+FFFD, which is not space: trimming stops there.
    Decoded d = DecodeRune(s.substr(i));
    if (!IsSpace(d.rune)) break;
    i += d.size;
  }
  return s.substr(i);
}

std::string_view TrimRightSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < kRuneSelf) {
      if (!IsSpace(c)) break;
      --end;
      continue;
    }
    Decoded d = DecodeLastRune(s.substr(0, end));
    if (!IsSpace(d.rune)) break;
    end -= d.size;
  }
  return s.substr(0, end);
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

}  // namespace base::text
