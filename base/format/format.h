// Printf-style formatting with the reference verbs, interpreted at run time so
// that format strings are written exactly as the system's texts are.
//   %v %s %d %q %x %X %o %O %b %c %U %e %E %f %F %g %G %t %T %w %%
// flags + - # 0 space, widths and precisions (also *), argument indexes %[n],
// and the markers %!d(MISSING), %!(EXTRA type=value), %!d(string=x),
// %!(BADWIDTH), %!(BADPREC), %!(BADINDEX), %!(NOVERB).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/time/time.h"

namespace base {

// A code point argument (prints as a number with %v/%d, as a character with %c/%q).
struct Rune {
  int32_t value;
};
// A byte-slice argument ([]uint8).
struct Bytes {
  std::string value;
  bool null = false;
};
// A null string list prints like an empty one.
using StringList = std::vector<std::string>;

// One formatting argument. Implicit from the usual C++ types.
class Arg {
 public:
  using Value = std::variant<std::string_view, int64_t, uint64_t, double, bool, Error, Duration, Time,
                             const StringList*, Rune, const Bytes*>;

  Arg(const char* s) : v_(std::string_view(s ? s : "")) {}  // NOLINT
  Arg(std::string_view s) : v_(s) {}                       // NOLINT
  Arg(const std::string& s) : v_(std::string_view(s)) {}    // NOLINT
  Arg(bool b) : v_(b) {}                                    // NOLINT
  Arg(double f) : v_(f) {}                                  // NOLINT
  Arg(float f) : v_(static_cast<double>(f)) {}              // NOLINT
  Arg(const Error& e) : v_(e) {}                            // NOLINT
  Arg(Duration d) : v_(d) {}                                // NOLINT
  Arg(const Time& t) : v_(t) {}                             // NOLINT
  Arg(const StringList& l) : v_(&l) {}                      // NOLINT
  Arg(Rune r) : v_(r) {}                                    // NOLINT
  Arg(const Bytes& b) : v_(&b) {}                           // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>, int> = 0>
  Arg(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<int64_t>(i);
    } else {
      v_ = static_cast<uint64_t>(i);
    }
  }
  Arg(char) = delete;  // ambiguous: say Rune{c} or std::string(1, c)

  const Value& value() const { return v_; }

 private:
  Value v_;
};

std::string SprintfArgs(std::string_view format, std::span<const Arg> args);
// As SprintfArgs, but %w accepts an error argument and each such error becomes
// a wrapped cause of the result.
Error ErrorfArgs(std::string_view format, std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const Arg list[] = {Arg(args)..., Arg(false)};
  return SprintfArgs(format, std::span<const Arg>(list, sizeof...(A)));
}

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const Arg list[] = {Arg(args)..., Arg(false)};
  return ErrorfArgs(format, std::span<const Arg>(list, sizeof...(A)));
}

// The %v text of one argument (Sprint of a single value).
std::string ToString(const Arg& a);

// strconv-style quoting.
std::string Quote(std::string_view s);
std::string QuoteASCII(std::string_view s);
std::string QuoteRune(int32_t r);
std::string QuoteRuneASCII(int32_t r);
bool CanBackquote(std::string_view s);
// Appends the quoted form of `s` to `out`.
void AppendQuote(std::string& out, std::string_view s);
void AppendQuoteASCII(std::string& out, std::string_view s);
void AppendQuoteRune(std::string& out, int32_t r, bool ascii_only = false);

}  // namespace base
