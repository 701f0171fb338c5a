// The phone's colours as a host palette, and the colour queries (OSC 4, 10
// and 11) that full-screen programs send to their terminal, answered from
// that palette because the real terminal is far away. Pure data handling.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace corvanta::hostcolors {
namespace detail {
struct queryAccess;
}

// The one error of this package; compare with base::Is.
inline const base::Error& ErrInvalidPalette = base::Sentinel("invalid host color palette");

struct RGB {
  uint8_t R = 0;
  uint8_t G = 0;
  uint8_t B = 0;

  // "#rrggbb" in lower-case hexadecimal.
  std::string Hex() const;
  friend bool operator==(const RGB&, const RGB&) = default;
};

// Immutable once built; shared by pointer. A null palette means no host
// colours are known.
struct Palette {
  RGB Foreground;
  RGB Background;
  std::array<RGB, 256> Indexed;
};

// The phone's appearance setting, carried next to a palette.
using UIAppearance = std::string;

// Builds a palette from "#rrggbb" strings: 16 ANSI colours become entries
// 0-15, the rest of the 256 are the standard xterm colours.
base::Result<std::shared_ptr<const Palette>> ParsePalette(std::string_view foreground, std::string_view background,
                                                          const std::vector<std::string>& ansi);

// One colour query found in output.
class Query {
 public:
  // The whole escape sequence, ESC through the terminator.
  std::string Raw;

  // The reply bytes from `palette`; empty for a null palette.
  std::string Reply(const Palette* palette) const;

  int code() const { return code_; }
  const std::vector<uint8_t>& indexes() const { return indexes_; }
  const std::string& terminator() const { return terminator_; }

 private:
  friend struct detail::queryAccess;
  int code_ = 0;                  // 4, 10 or 11
  std::vector<uint8_t> indexes_;  // palette indexes asked for by code 4
  std::string terminator_;        // BEL, or ESC backslash
};

// Finds colour queries in a stream, carrying an unfinished one (at most
// 1,024 bytes) from one Feed to the next.
class Scanner {
 public:
  // The complete queries in stream order.
  std::vector<Query> Feed(std::string_view data);

 private:
  std::string tail;
};

// `data` with every complete colour query cut out; nothing carried between
// calls.
std::string Remove(std::string_view data);

}  // namespace corvanta::hostcolors
