// Internal to base/json: the one JSON syntax walker behind parsing, the
// duplicate-key check and raw-value copying, and helpers shared by the
// reading and writing halves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/text/bytescan.h"

namespace base::json {
class Value;
}  // namespace base::json

namespace base::json::detail {

// The reference decoder's nesting limit, used where its errors are reproduced.
inline constexpr size_t kReferenceMaxDepth = 10000;

Error InvalidChar(unsigned char c, std::string_view context, size_t offset);
Error UnexpectedEnd(size_t offset);

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bytes that end a plain run inside a string: a quote, a backslash, a
// control byte or the start of a multi-byte character.
inline bool StringByteStops(uint8_t c) { return c < 0x20 || c >= 0x80 || c == '"' || c == '\\'; }
inline bool StringWordStops(uint64_t w) {
  return (text::AnyByteBelow(w, 0x20) | (w & text::kByteHighs) | text::AnyByteEqual(w, '"') |
          text::AnyByteEqual(w, '\\')) != 0;
}

// Appends the decoded text of a string body (the bytes between the quotes,
// already checked by Scan): escapes resolved, lone surrogates and invalid
// UTF-8 bytes as U+FFFD.
void Unquote(std::string_view body, std::string& out);

// Whether `text` is a JSON number literal.
bool ValidNumber(std::string_view text);

// Appends the shortest text that reads back as `v` (finite), in plain
// decimal for 1e-6 <= |v| < 1e21 and with an exponent otherwise.
void AppendDouble(std::string& out, double v);
// "json: unsupported value: NaN" (or +Inf, -Inf); null for finite values.
Error CheckFinite(double v);

// "json: cannot unmarshal <what> into [field "f" of type ]<type>", where
// <what> names the JSON kind, or "number <text>" for a number.
Error CannotUnmarshal(const Value& v, std::string_view field, std::string_view type);

// Walks exactly one JSON value in `s` and reports it to `h`:
//   h.Begin(bool object, size_t offset)      at '{' / '['
//   h.End(bool object, size_t end)           after '}' / ']'
//   h.Key(std::string_view body, bool plain) body between quotes; plain: no
//                                            escapes and no byte >= 0x80
//   h.String(std::string_view body, bool plain, size_t begin, size_t end)
//   h.Number(std::string_view text, size_t begin)
//   h.Literal(char first, size_t begin)      true / false / null
// Returns the first syntax error with the reference wording. Where a byte is
// required and the input ends, the error names a space, as the reference
// decoder does when it flushes its state at the end of input.
//
// With `end`, only the first value is read, as a stream decoder reads the
// first of several: *end receives the offset after it and the white space
// that follows, and nothing further is looked at.
template <class H>
Error Scan(std::string_view s, size_t max_depth, H& h, size_t* end = nullptr) {
  const size_t n = s.size();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  auto at = [&](size_t k) -> unsigned char { return k < n ? p[k] : ' '; };
  auto bad = [&](size_t k, std::string_view context) {
    return InvalidChar(at(k), context, k < n ? k + 1 : n);
  };
  auto skip_space = [&](size_t& k) {
    while (k < n && IsSpace(p[k])) ++k;
  };
  // Scans the string starting at the quote p[k]; leaves k after the closing
  // quote.
  auto string_end = [&](size_t& k, bool& plain) -> Error {
    size_t j = k + 1;
    plain = true;
    for (;;) {
      // Plain ASCII runs are passed over eight bytes at a time.
      j = static_cast<size_t>(text::ScanBytesUntil(s.data() + j, s.data() + n, StringWordStops, StringByteStops) -
                              s.data());
      if (j >= n) return UnexpectedEnd(n);
      unsigned char c = p[j];
      if (c == '"') break;
      if (c == '\\') {
        plain = false;
        ++j;
        unsigned char e = at(j);
        if (e == 'u') {
          ++j;
          for (int d = 0; d < 4; ++d, ++j) {
            if (!IsHex(at(j))) return bad(j, "in \\u hexadecimal character escape");
          }
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                   e == 't') {
          ++j;
        } else {
          return bad(j, "in string escape code");
        }
        continue;
      }
      if (c < 0x20) return bad(j, "in string literal");
      plain = false;  // a byte >= 0x80
      ++j;
    }
    k = j + 1;
    return {};
  };
  auto key = [&](size_t& k) -> Error {
    if (k >= n) return UnexpectedEnd(n);
    if (p[k] != '"') return bad(k, "looking for beginning of object key string");
    size_t begin = k;
    bool plain;
    if (Error e = string_end(k, plain)) return e;
    h.Key(s.substr(begin + 1, k - begin - 2), plain);
    skip_space(k);
    if (k >= n) return UnexpectedEnd(n);
    if (p[k] != ':') return bad(k, "after object key");
    ++k;
    return {};
  };

  std::string stack;  // open brackets; no allocation for shallow text
  size_t i = 0;
  bool want_value = true;
  for (;;) {
    if (want_value) {
      skip_space(i);
      if (i >= n) return UnexpectedEnd(n);
      unsigned char c = p[i];
      switch (c) {
        case '{':
        case '[': {
          if (stack.size() >= max_depth) return bad(i, "exceeded max depth");
          bool object = c == '{';
          h.Begin(object, i);
          stack.push_back(static_cast<char>(c));
          ++i;
          skip_space(i);
          if (i < n && p[i] == (object ? '}' : ']')) {
            ++i;
            stack.pop_back();
            h.End(object, i);
            want_value = false;
          } else if (object) {
            if (Error e = key(i)) return e;
          }
          continue;
        }
        case '"': {
          size_t begin = i;
          bool plain;
          if (Error e = string_end(i, plain)) return e;
          h.String(s.substr(begin + 1, i - begin - 2), plain, begin, i);
          break;
        }
        case 't':
        case 'f':
        case 'n': {
          std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
          for (size_t k = 1; k < word.size(); ++k) {
            if (at(i + k) != static_cast<unsigned char>(word[k])) {
              std::string context = "in literal ";
              context.append(word);
              context.append(" (expecting '");
              context.push_back(word[k]);
              context.append("')");
              return bad(i + k, context);
            }
          }
          h.Literal(static_cast<char>(c), i);
          i += word.size();
          break;
        }
        default: {
          if (c != '-' && !IsDigit(c)) return bad(i, "looking for beginning of value");
          size_t j = i;
          if (c == '-') {
            ++j;
            if (!IsDigit(at(j))) return bad(j, "in numeric literal");
          }
          if (at(j) == '0') {
            ++j;
          } else {
            while (IsDigit(at(j))) ++j;
          }
          if (at(j) == '.') {
            ++j;
            if (!IsDigit(at(j))) return bad(j, "after decimal point in numeric literal");
            while (IsDigit(at(j))) ++j;
          }
          if (at(j) == 'e' || at(j) == 'E') {
            ++j;
            if (at(j) == '+' || at(j) == '-') ++j;
            if (!IsDigit(at(j))) return bad(j, "in exponent of numeric literal");
            while (IsDigit(at(j))) ++j;
          }
          h.Number(s.substr(i, j - i), i);
          i = j;
          break;
        }
      }
      want_value = false;
      continue;
    }

    // After a complete value.
    skip_space(i);
    if (stack.empty()) {
      if (end != nullptr) {
        *end = i;
        return {};
      }
      if (i < n) return bad(i, "after top-level value");
      return {};
    }
    if (i >= n) return UnexpectedEnd(n);
    bool object = stack.back() == '{';
    unsigned char c = p[i];
    if (c == ',') {
      ++i;
      want_value = true;
      if (object) {
        skip_space(i);
        if (Error e = key(i)) return e;
      }
    } else if (c == (object ? '}' : ']')) {
      ++i;
      stack.pop_back();
      h.End(object, i);
    } else {
      return bad(i, object ? "after object key:value pair" : "after array element");
    }
  }
}

}  // namespace base::json::detail
