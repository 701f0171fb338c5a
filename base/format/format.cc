#include "base/format/format.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "base/text/text.h"

namespace base {

namespace {

constexpr std::string_view kLowerDigits = "0123456789abcdefx";
constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";
// Widths, precisions and argument indexes beyond this are refused.
constexpr int kMaxNum = 1000000;

bool TooLarge(int64_t x) { return x > kMaxNum || x < -kMaxNum; }

// One value being printed: a whole argument or an element of a list.
struct Val {
  enum Kind { kString, kInt64, kUint64, kFloat64, kBool, kError, kNilError, kDuration, kTime, kStringList, kRune, kBytes, kUint8 };
  Kind kind = kNilError;
  std::string_view s;
  uint64_t u = 0;  // integers, durations and runes (two's complement for signed kinds)
  double d = 0;
  const void* p = nullptr;  // Error, Time, StringList or Bytes

  const Error& error() const { return *static_cast<const Error*>(p); }
  const Time& time() const { return *static_cast<const Time*>(p); }
  const StringList& list() const { return *static_cast<const StringList*>(p); }
  const Bytes& bytes() const { return *static_cast<const Bytes*>(p); }
};

Val ValOf(const Arg& a) {
  Val v;
  std::visit(
      [&v](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          v.kind = Val::kString;
          v.s = x;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          v.kind = Val::kInt64;
          v.u = static_cast<uint64_t>(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          v.kind = Val::kUint64;
          v.u = x;
        } else if constexpr (std::is_same_v<T, double>) {
          v.kind = Val::kFloat64;
          v.d = x;
        } else if constexpr (std::is_same_v<T, bool>) {
          v.kind = Val::kBool;
          v.u = x;
        } else if constexpr (std::is_same_v<T, Error>) {
          v.kind = x ? Val::kError : Val::kNilError;
          v.p = &x;
        } else if constexpr (std::is_same_v<T, Duration>) {
          v.kind = Val::kDuration;
          v.u = static_cast<uint64_t>(x.count());
        } else if constexpr (std::is_same_v<T, Time>) {
          v.kind = Val::kTime;
          v.p = &x;
        } else if constexpr (std::is_same_v<T, const StringList*>) {
          v.kind = Val::kStringList;
          v.p = x;
        } else if constexpr (std::is_same_v<T, Rune>) {
          v.kind = Val::kRune;
          v.u = static_cast<uint64_t>(static_cast<int64_t>(x.value));
        } else {
          static_assert(std::is_same_v<T, const Bytes*>);
          v.kind = Val::kBytes;
          v.p = x;
        }
      },
      a.value());
  return v;
}

std::string_view TypeName(const Val& v) {
  switch (v.kind) {
    case Val::kString: return "string";
    case Val::kInt64: return "int64";
    case Val::kUint64: return "uint64";
    case Val::kFloat64: return "float64";
    case Val::kBool: return "bool";
    case Val::kError: return "error";
    case Val::kNilError: return "<nil>";
    case Val::kDuration: return "base.Duration";
    case Val::kTime: return "base.Time";
    case Val::kStringList: return "[]string";
    case Val::kRune: return "int32";
    case Val::kBytes: return "[]uint8";
    case Val::kUint8: return "uint8";
  }
  return "?";
}

// Verbs that print an error, duration or time through its text.
bool IsTextVerb(char32_t verb) {
  return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
}

// Appends the float text of strconv-style formatting: fmt is one of
// e E f g G x X b, prec < 0 asks for the shortest exact form.
void AppendFloat(std::string& out, double v, char fmt, int prec);

struct Flags {
  bool wid_present = false, prec_present = false;
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool plus_v = false, sharp_v = false;
  int wid = 0, prec = 0;
};

class Printer {
 public:
  Printer(std::string& out, std::span<const Arg> args, bool wrap_errs)
      : out_(out), args_(args), wrap_errs_(wrap_errs) {}

  void DoPrintf(std::string_view format);
  void PrintArg(const Val& v, char32_t verb);

  // Argument indexes of the errors printed by %w, in format order.
  std::vector<int>& wrapped() { return wrapped_; }
  bool reordered() const { return reordered_; }

 private:
  void WritePadding(int n, bool zero) {
    if (n > 0) out_.append(static_cast<size_t>(n), zero ? '0' : ' ');
  }
  // Pads what was appended since `start` to the width.
  void PadFrom(size_t start, bool zero) {
    if (!f_.wid_present || f_.wid == 0) return;
    const int n = f_.wid - static_cast<int>(text::RuneCount(std::string_view(out_).substr(start)));
    if (n <= 0) return;
    if (f_.minus) {
      WritePadding(n, zero);
    } else {
      out_.insert(start, static_cast<size_t>(n), zero ? '0' : ' ');
    }
  }
  void PadString(std::string_view s) {
    const size_t start = out_.size();
    out_ += s;
    PadFrom(start, f_.zero);
  }
  std::string_view Truncate(std::string_view s) const {
    if (!f_.prec_present) return s;
    size_t i = 0;
    for (int n = f_.prec; i < s.size() && n > 0; --n) i += text::DecodeRune(s.substr(i)).size;
    return s.substr(0, i);
  }

  void FmtS(std::string_view s) { PadString(Truncate(s)); }
  void FmtQ(std::string_view s);
  void FmtSbx(std::string_view s, std::string_view digits);
  void FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits);
  void FmtUnicode(uint64_t u);
  void FmtC(uint64_t c, bool quoted);
  void FmtFloat(double v, char verb, int prec);

  void PrintString(std::string_view s, char32_t verb);
  void PrintInteger(uint64_t v, bool is_signed, char32_t verb, const Val& val);
  void PrintFloat(double v, char32_t verb, const Val& val);
  void PrintBytes(const Val& val, char32_t verb);
  void PrintList(const Val& val, char32_t verb);

  void AppendVerb(char32_t verb) { text::AppendRune(out_, verb); }
  void BadVerb(const Val& v, char32_t verb);
  // "type=value", or "<nil>" for a null error.
  void PrintTypedValue(const Val& v);
  void Marker(char32_t verb, std::string_view what) {
    out_ += "%!";
    AppendVerb(verb);
    out_ += '(';
    out_ += what;
    out_ += ')';
  }

  bool ArgNumber(int& arg_num, std::string_view format, size_t& i);
  bool IntFromArg(int& arg_num, int& num);

  std::string& out_;
  std::span<const Arg> args_;
  bool wrap_errs_;
  Flags f_;
  bool erroring_ = false;
  bool reordered_ = false;
  bool good_arg_num_ = true;
  int arg_num_ = 0;  // index of the argument being printed by DoPrintf
  std::vector<int> wrapped_;
};

void Printer::BadVerb(const Val& v, char32_t verb) {
  erroring_ = true;
  out_ += "%!";
  AppendVerb(verb);
  out_ += '(';
  PrintTypedValue(v);
  out_ += ')';
  erroring_ = false;
}

void Printer::PrintTypedValue(const Val& v) {
  if (v.kind == Val::kNilError) {
    out_ += "<nil>";
    return;
  }
  out_ += TypeName(v);
  out_ += '=';
  PrintArg(v, 'v');
}

void Printer::FmtQ(std::string_view s) {
  s = Truncate(s);
  const size_t start = out_.size();
  if (f_.sharp && CanBackquote(s)) {
    out_ += '`';
    out_ += s;
    out_ += '`';
  } else if (f_.plus) {
    AppendQuoteASCII(out_, s);
  } else {
    AppendQuote(out_, s);
  }
  PadFrom(start, f_.zero);
}

// Hex of each byte, optionally "0x"-prefixed and space-separated.
void Printer::FmtSbx(std::string_view s, std::string_view digits) {
  int length = static_cast<int>(s.size());
  if (f_.prec_present && f_.prec < length) length = f_.prec;
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    if (f_.wid_present) WritePadding(f_.wid, f_.zero);
    return;
  }
  if (f_.wid_present && f_.wid > width && !f_.minus) WritePadding(f_.wid - width, f_.zero);
  if (f_.sharp) {
    out_ += '0';
    out_ += digits[16];
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      out_ += ' ';
      if (f_.sharp) {
        out_ += '0';
        out_ += digits[16];
      }
    }
    const auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    out_ += digits[c >> 4];
    out_ += digits[c & 0xF];
  }
  if (f_.wid_present && f_.wid > width && f_.minus) WritePadding(f_.wid - width, f_.zero);
}

void Printer::FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, std::string_view digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = -u;

  // Two ways to ask for leading zeros: %.3d or %03d; with both the 0 flag
  // is ignored and the padding is spaces.
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {
      WritePadding(f_.wid, false);
      return;
    }
  } else if (f_.zero && f_.wid_present) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;
  }

  char buf[72];
  size_t i = sizeof buf;
  const unsigned shift = base == 16 ? 4 : base == 8 ? 3 : base == 2 ? 1 : 0;
  if (shift == 0) {
    while (u >= 10) {
      buf[--i] = static_cast<char>('0' + u % 10);
      u /= 10;
    }
  } else {
    const uint64_t mask = (uint64_t{1} << shift) - 1;
    while (u > mask) {
      buf[--i] = digits[u & mask];
      u >>= shift;
    }
  }
  buf[--i] = digits[u];
  const int ndigits = static_cast<int>(sizeof buf - i);
  const int zeros = std::max(0, prec - ndigits);

  const size_t start = out_.size();
  if (negative) {
    out_ += '-';
  } else if (f_.plus) {
    out_ += '+';
  } else if (f_.space) {
    out_ += ' ';
  }
  if (verb == 'O') out_ += "0o";
  if (f_.sharp) {
    if (base == 2) {
      out_ += "0b";
    } else if (base == 8) {
      if (zeros == 0 && buf[i] != '0') out_ += '0';
    } else if (base == 16) {
      out_ += '0';
      out_ += digits[16];
    }
  }
  out_.append(static_cast<size_t>(zeros), '0');
  out_.append(buf + i, sizeof buf - i);
  PadFrom(start, false);
}

void Printer::FmtUnicode(const uint64_t u_in) {
  uint64_t u = u_in;
  const size_t start = out_.size();
  out_ += "U+";
  char buf[16];
  size_t i = sizeof buf;
  do {
    buf[--i] = kUpperDigits[u & 0xF];
    u >>= 4;
  } while (u != 0);
  const int prec = f_.prec_present && f_.prec > 4 ? f_.prec : 4;
  const int ndigits = static_cast<int>(sizeof buf - i);
  if (prec > ndigits) out_.append(static_cast<size_t>(prec - ndigits), '0');
  out_.append(buf + i, sizeof buf - i);
  if (f_.sharp && u_in <= text::kMaxRune && text::IsPrint(static_cast<text::Rune>(u_in))) {
    out_ += " '";
    text::AppendRune(out_, static_cast<text::Rune>(u_in));
    out_ += '\'';
  }
  PadFrom(start, false);
}

void Printer::FmtC(uint64_t c, bool quoted) {
  const int32_t r = c > text::kMaxRune ? static_cast<int32_t>(text::kRuneError) : static_cast<int32_t>(c);
  const size_t start = out_.size();
  if (quoted) {
    AppendQuoteRune(out_, r, f_.plus);
  } else {
    text::AppendRune(out_, static_cast<text::Rune>(r));
  }
  PadFrom(start, f_.zero);
}

void Printer::FmtFloat(double v, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  // Build "<sign><number>" at the end of the output, then adjust it in place.
  const size_t start = out_.size();
  out_ += '+';
  AppendFloat(out_, v, verb, prec);
  if (out_[start + 1] == '-' || out_[start + 1] == '+') out_.erase(start, 1);
  if (f_.space && out_[start] == '+' && !f_.plus) out_[start] = ' ';

  // Infinities and NaN are never zero-padded; NaN shows a sign only on request.
  if (out_[start + 1] == 'I' || out_[start + 1] == 'N') {
    if (out_[start + 1] == 'N' && !f_.space && !f_.plus) out_.erase(start, 1);
    PadFrom(start, false);
    return;
  }

  // '#' keeps the decimal point, and for %g the trailing zeros too.
  if (f_.sharp && verb != 'b') {
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') digits = prec == -1 ? 6 : prec;
    char tail[8];
    size_t tail_len = 0;
    bool has_point = false, saw_nonzero = false;
    for (size_t i = start + 1; i < out_.size(); ++i) {
      const char c = out_[i];
      if (c == '.') {
        has_point = true;
        continue;
      }
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail_len = std::min(out_.size() - i, sizeof tail);
        std::memcpy(tail, out_.data() + i, tail_len);
        out_.resize(i);
        break;
      }
      if (c != '0') saw_nonzero = true;
      if (saw_nonzero) --digits;
    }
    if (!has_point) {
      if (out_.size() - start == 2 && out_[start + 1] == '0') --digits;
      out_ += '.';
    }
    if (digits > 0) out_.append(static_cast<size_t>(digits), '0');
    out_.append(tail, tail_len);
  }

  if (f_.plus || out_[start] != '+') {
    // Zero padding goes between the sign and the digits.
    const size_t len = out_.size() - start;
    if (f_.zero && f_.wid_present && static_cast<size_t>(f_.wid) > len) {
      out_.insert(start + 1, static_cast<size_t>(f_.wid) - len, '0');
      return;
    }
    PadFrom(start, f_.zero);
    return;
  }
  out_.erase(start, 1);
  PadFrom(start, f_.zero);
}

void Printer::PrintString(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        FmtQ(s);
      } else {
        FmtS(s);
      }
      return;
    case 's': FmtS(s); return;
    case 'x': FmtSbx(s, kLowerDigits); return;
    case 'X': FmtSbx(s, kUpperDigits); return;
    case 'q': FmtQ(s); return;
    default: {
      Val v;
      v.kind = Val::kString;
      v.s = s;
      BadVerb(v, verb);
    }
  }
}

void Printer::PrintInteger(uint64_t v, bool is_signed, char32_t verb, const Val& val) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v && !is_signed) {
        const bool sharp = f_.sharp;
        f_.sharp = true;
        FmtInteger(v, 16, false, verb, kLowerDigits);
        f_.sharp = sharp;
      } else {
        FmtInteger(v, 10, is_signed, verb, kLowerDigits);
      }
      return;
    case 'd': FmtInteger(v, 10, is_signed, verb, kLowerDigits); return;
    case 'b': FmtInteger(v, 2, is_signed, verb, kLowerDigits); return;
    case 'o':
    case 'O': FmtInteger(v, 8, is_signed, verb, kLowerDigits); return;
    case 'x': FmtInteger(v, 16, is_signed, verb, kLowerDigits); return;
    case 'X': FmtInteger(v, 16, is_signed, verb, kUpperDigits); return;
    case 'c': FmtC(v, false); return;
    case 'q': FmtC(v, true); return;
    case 'U': FmtUnicode(v); return;
    default: BadVerb(val, verb);
  }
}

void Printer::PrintFloat(double v, char32_t verb, const Val& val) {
  switch (verb) {
    case 'v': FmtFloat(v, 'g', -1); return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X': FmtFloat(v, static_cast<char>(verb), -1); return;
    case 'f':
    case 'e':
    case 'E': FmtFloat(v, static_cast<char>(verb), 6); return;
    case 'F': FmtFloat(v, 'f', 6); return;
    default: BadVerb(val, verb);
  }
}

void Printer::PrintBytes(const Val& val, char32_t verb) {
  const std::string_view b = val.bytes().value;
  switch (verb) {
    case 's': FmtS(b); return;
    case 'x': FmtSbx(b, kLowerDigits); return;
    case 'X': FmtSbx(b, kUpperDigits); return;
    case 'q': FmtQ(b); return;
    default: break;
  }
  // Otherwise each byte prints as a number: [104 105].
  out_ += '[';
  Val elem;
  elem.kind = Val::kUint8;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out_ += ' ';
    elem.u = static_cast<unsigned char>(b[i]);
    if (verb == 'v' || verb == 'd') {
      FmtInteger(elem.u, 10, false, verb, kLowerDigits);
    } else {
      PrintArg(elem, verb);
    }
  }
  out_ += ']';
}

void Printer::PrintList(const Val& val, char32_t verb) {
  out_ += '[';
  if (val.p != nullptr) {
    Val elem;
    elem.kind = Val::kString;
    bool first = true;
    for (const std::string& s : val.list()) {
      if (!first) out_ += ' ';
      first = false;
      elem.s = s;
      PrintArg(elem, verb);
    }
  }
  out_ += ']';
}

void Printer::PrintArg(const Val& v, char32_t verb) {
  if (v.kind == Val::kNilError) {
    if (verb == 'T' || verb == 'v') {
      PadString("<nil>");
    } else {
      BadVerb(v, verb);
    }
    return;
  }
  if (verb == 'T') {
    FmtS(TypeName(v));
    return;
  }
  if (verb == 'p') {
    BadVerb(v, verb);
    return;
  }
  switch (v.kind) {
    case Val::kBool:
      if (verb == 't' || verb == 'v') {
        PadString(v.u ? "true" : "false");
      } else {
        BadVerb(v, verb);
      }
      return;
    case Val::kFloat64: PrintFloat(v.d, verb, v); return;
    case Val::kInt64:
    case Val::kRune: PrintInteger(v.u, true, verb, v); return;
    case Val::kUint64:
    case Val::kUint8: PrintInteger(v.u, false, verb, v); return;
    case Val::kString: PrintString(v.s, verb); return;
    case Val::kBytes: PrintBytes(v, verb); return;
    case Val::kStringList:
      if (verb == 'w') {
        BadVerb(v, verb);
      } else {
        PrintList(v, verb);
      }
      return;
    case Val::kError:
      if (verb == 'w' && wrap_errs_ && !erroring_) {
        wrapped_.push_back(arg_num_);
        verb = 'v';
      }
      if (IsTextVerb(verb)) {
        PrintString(v.error().Message(), verb);
      } else {
        BadVerb(v, verb);
      }
      return;
    case Val::kDuration:
      // The text form, except inside a marker, where the number is clearer.
      if (IsTextVerb(verb) && !erroring_) {
        PrintString(Duration(static_cast<int64_t>(v.u)).String(), verb);
      } else if (verb == 'w') {
        BadVerb(v, verb);
      } else {
        PrintInteger(v.u, true, verb, v);
      }
      return;
    case Val::kTime:
      if (IsTextVerb(verb)) {
        PrintString(v.time().String(), verb);
      } else {
        BadVerb(v, verb);
      }
      return;
    case Val::kNilError: return;
  }
}

// Parses "[n]" at format[i]; on success sets arg_num to n-1. Returns whether
// an index was present (valid or not).
bool Printer::ArgNumber(int& arg_num, std::string_view format, size_t& i) {
  if (i >= format.size() || format[i] != '[') return false;
  reordered_ = true;
  const std::string_view rest = format.substr(i);
  size_t consumed = 1;
  bool ok = false;
  int index = 0;
  if (rest.size() >= 3) {
    const size_t close = rest.find(']', 1);
    if (close != std::string_view::npos) {
      consumed = close + 1;
      int64_t num = 0;
      size_t j = 1;
      for (; j < close && rest[j] >= '0' && rest[j] <= '9'; ++j) {
        if (TooLarge(num)) break;
        num = num * 10 + (rest[j] - '0');
      }
      if (j == close && j > 1) {
        ok = true;
        index = static_cast<int>(num) - 1;
      }
    }
  }
  i += consumed;
  if (ok && index >= 0 && static_cast<size_t>(index) < args_.size()) {
    arg_num = index;
    return true;
  }
  good_arg_num_ = false;
  return ok;
}

// A width or precision taken from the argument list.
bool Printer::IntFromArg(int& arg_num, int& num) {
  num = 0;
  if (static_cast<size_t>(arg_num) >= args_.size()) return false;
  const Val v = ValOf(args_[static_cast<size_t>(arg_num)]);
  ++arg_num;
  bool is_int = false;
  switch (v.kind) {
    case Val::kInt64:
    case Val::kRune:
    case Val::kDuration:
      is_int = !TooLarge(static_cast<int64_t>(v.u));
      break;
    case Val::kUint64: is_int = v.u <= static_cast<uint64_t>(kMaxNum); break;
    default: break;
  }
  if (is_int) num = static_cast<int>(static_cast<int64_t>(v.u));
  return is_int;
}

// Reads a decimal number at format[i]; an absurdly long one consumes the rest
// of the format and counts as absent.
bool ParseNum(std::string_view format, size_t& i, int& num) {
  num = 0;
  bool is_num = false;
  int64_t n = 0;
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
    if (TooLarge(n)) {
      i = format.size();
      return false;
    }
    n = n * 10 + (format[i] - '0');
    is_num = true;
  }
  num = static_cast<int>(n);
  return is_num;
}

void Printer::DoPrintf(std::string_view format) {
  const size_t end = format.size();
  const int nargs = static_cast<int>(args_.size());
  int arg_num = 0;
  bool after_index = false;
  size_t i = 0;
  while (i < end) {
    good_arg_num_ = true;
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out_.append(format.substr(i));
      break;
    }
    out_.append(format.substr(i, pct - i));
    i = pct + 1;

    f_ = Flags();
    bool done = false;
    for (; i < end; ++i) {
      const char c = format[i];
      switch (c) {
        case '#': f_.sharp = true; break;
        case '0': f_.zero = !f_.minus; break;
        case '+': f_.plus = true; break;
        case '-':
          f_.minus = true;
          f_.zero = false;
          break;
        case ' ': f_.space = true; break;
        default:
          // Fast path: flags and a lower-case verb with its argument present.
          if (c >= 'a' && c <= 'z' && arg_num < nargs) {
            if (c == 'v') {
              f_.sharp_v = f_.sharp;
              f_.sharp = false;
              f_.plus_v = f_.plus;
              f_.plus = false;
            }
            arg_num_ = arg_num;
            PrintArg(ValOf(args_[static_cast<size_t>(arg_num)]), static_cast<char32_t>(c));
            ++arg_num;
            done = true;
          }
          goto slow;
      }
    }
  slow:
    if (done) {
      ++i;
      continue;
    }

    after_index = ArgNumber(arg_num, format, i);

    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = IntFromArg(arg_num, f_.wid);
      if (!f_.wid_present) out_ += "%!(BADWIDTH)";
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      f_.wid_present = ParseNum(format, i, f_.wid);
      if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      after_index = ArgNumber(arg_num, format, i);
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = IntFromArg(arg_num, f_.prec);
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) out_ += "%!(BADPREC)";
        after_index = false;
      } else {
        f_.prec_present = ParseNum(format, i, f_.prec);
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    if (!after_index) after_index = ArgNumber(arg_num, format, i);

    if (i >= end) {
      out_ += "%!(NOVERB)";
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    if (verb >= 0x80) {
      const text::Decoded d = text::DecodeRune(format.substr(i));
      verb = d.rune;
      size = d.size;
    }
    i += size;

    if (verb == '%') {
      out_ += '%';  // takes no argument and ignores width and precision
    } else if (!good_arg_num_) {
      Marker(verb, "BADINDEX");
    } else if (arg_num >= nargs) {
      Marker(verb, "MISSING");
    } else {
      if (verb == 'v') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      arg_num_ = arg_num;
      PrintArg(ValOf(args_[static_cast<size_t>(arg_num)]), verb);
      ++arg_num;
    }
  }

  // Surplus arguments, unless they were addressed by index.
  if (!reordered_ && arg_num < nargs) {
    f_ = Flags();
    out_ += "%!(EXTRA ";
    for (int k = arg_num; k < nargs; ++k) {
      if (k > arg_num) out_ += ", ";
      PrintTypedValue(ValOf(args_[static_cast<size_t>(k)]));
    }
    out_ += ')';
  }
}

// Decimal digits of |v| and the position of the decimal point relative to
// them (value = 0.d1d2d3... * 10^dp); zero has no digits.
struct Decimal {
  char d[800];
  int nd = 0;
  int dp = 0;
};

// Rounds |v| to `prec` significant digits (prec < 0: shortest exact form).
void ToDecimal(double v, int prec, Decimal& dec) {
  char buf[800];
  const double a = std::fabs(v);
  const auto r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific)
                          : std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, prec - 1);
  const char* p = buf;
  dec.nd = 0;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') dec.d[dec.nd++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
  while (dec.nd > 0 && dec.d[dec.nd - 1] == '0') --dec.nd;
  dec.dp = dec.nd == 0 ? 0 : exp + 1;
}

void AppendExp(std::string& out, char e, int exp) {
  out += e;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, exp);
  out.append(buf, r.ptr);
}

// %e layout of a decimal with `prec` digits after the point.
void AppendE(std::string& out, bool neg, const Decimal& dec, int prec, char e) {
  if (neg) out += '-';
  out += dec.nd != 0 ? dec.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    const int m = std::min(dec.nd, prec + 1);
    if (i < m) {
      out.append(dec.d + i, static_cast<size_t>(m - i));
      i = m;
    }
    if (i <= prec) out.append(static_cast<size_t>(prec - i + 1), '0');
  }
  AppendExp(out, e, dec.nd == 0 ? 0 : dec.dp - 1);
}

// %f layout of a decimal with `prec` digits after the point.
void AppendF(std::string& out, bool neg, const Decimal& dec, int prec) {
  if (neg) out += '-';
  if (dec.dp > 0) {
    const int m = std::min(dec.nd, dec.dp);
    out.append(dec.d, static_cast<size_t>(m));
    if (m < dec.dp) out.append(static_cast<size_t>(dec.dp - m), '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      const int j = dec.dp + i - 1;
      out += (j >= 0 && j < dec.nd) ? dec.d[j] : '0';
    }
  }
}

struct FloatParts {
  bool neg;
  uint64_t mant;  // with the implicit leading bit of normal numbers
  int exp;        // value = mant * 2^(exp-52)
};

FloatParts Unpack(double v) {
  const auto bits = std::bit_cast<uint64_t>(v);
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
  if (exp == 0) {
    ++exp;  // subnormal
  } else {
    mant |= uint64_t{1} << 52;
  }
  return {(bits >> 63) != 0, mant, exp - 1023};
}

// Hexadecimal mantissa and binary exponent: -0x1.8p+01.
void AppendHexFloat(std::string& out, double v, char fmt, int prec) {
  auto [neg, mant, exp] = Unpack(v);
  if (mant == 0) exp = 0;

  // Leading 1 (if any) at bit 60.
  mant <<= 60 - 52;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec) * 4;
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      ++exp;
    }
  }
  const std::string_view hex = fmt == 'X' ? kUpperDigits : kLowerDigits;
  if (neg) out += '-';
  out += '0';
  out += fmt;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out += '.';
    for (; mant != 0; mant <<= 4) out += hex[(mant >> 60) & 15];
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i, mant <<= 4) out += hex[(mant >> 60) & 15];
  }
  AppendExp(out, fmt == 'X' ? 'P' : 'p', exp);
}

// Decimal mantissa and binary exponent: 6755399441055744p-52.
void AppendBinaryFloat(std::string& out, double v) {
  auto [neg, mant, exp] = Unpack(v);
  exp -= 52;
  if (neg) out += '-';
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, mant);
  out.append(buf, r.ptr);
  out += 'p';
  if (exp >= 0) out += '+';
  r = std::to_chars(buf, buf + sizeof buf, exp);
  out.append(buf, r.ptr);
}

void AppendFloat(std::string& out, double v, char fmt, int prec) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  switch (fmt) {
    case 'b': AppendBinaryFloat(out, v); return;
    case 'x':
    case 'X': AppendHexFloat(out, v, fmt, prec); return;
    default: break;
  }
  const bool neg = std::signbit(v);
  Decimal dec;
  if (fmt == 'e' || fmt == 'E') {
    // Digits needed: prec+1 significant ones, or the shortest form.
    ToDecimal(v, prec < 0 ? -1 : std::min(prec + 1, 780), dec);
    AppendE(out, neg, dec, prec < 0 ? std::max(dec.nd - 1, 0) : prec, fmt);
    return;
  }
  if (fmt == 'f') {
    if (prec < 0) {
      ToDecimal(v, -1, dec);
      AppendF(out, neg, dec, std::max(dec.nd - dec.dp, 0));
      return;
    }
    // The library rounds exactly and lays out %f as wanted here.
    char buf[400];
    if (prec <= 64) {
      const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, prec);
      out.append(buf, r.ptr);
      return;
    }
    const size_t start = out.size();
    const size_t room = 330 + static_cast<size_t>(prec);
    out.resize(start + room);
    const auto r = std::to_chars(out.data() + start, out.data() + start + room, v, std::chars_format::fixed, prec);
    out.resize(static_cast<size_t>(r.ptr - out.data()));
    return;
  }
  // %g: %e for large or small exponents, otherwise %f.
  const bool shortest = prec < 0;
  if (!shortest && prec == 0) prec = 1;
  ToDecimal(v, shortest ? -1 : std::min(prec, 780), dec);
  if (shortest) prec = dec.nd;
  int eprec = prec;
  if (eprec > dec.nd && dec.nd >= dec.dp) eprec = dec.nd;
  if (shortest) eprec = 6;
  const int exp = dec.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > dec.nd) prec = dec.nd;
    AppendE(out, neg, dec, prec - 1, fmt == 'G' ? 'E' : 'e');
    return;
  }
  if (prec > dec.dp) prec = dec.nd;
  AppendF(out, neg, dec, std::max(prec - dec.dp, 0));
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  Printer p(out, args, false);
  p.DoPrintf(format);
  return out;
}

Error ErrorfArgs(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 32 * args.size());
  Printer p(out, args, true);
  p.DoPrintf(format);
  std::vector<int>& idx = p.wrapped();
  if (p.reordered()) std::sort(idx.begin(), idx.end());
  idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
  std::vector<Error> causes;
  causes.reserve(idx.size());
  for (int k : idx) causes.push_back(std::get<Error>(args[static_cast<size_t>(k)].value()));
  return Wrapped(std::move(out), std::move(causes));
}

std::string ToString(const Arg& a) {
  std::string out;
  Printer p(out, {}, false);
  p.PrintArg(ValOf(a), 'v');
  return out;
}

}  // namespace base
