#include "server/internal/hostcolors/hostcolors.h"

#include <cstring>

#include "base/format/format.h"

namespace corvanta::hostcolors {
namespace {

constexpr char kBEL = 0x07;
constexpr char kESC = 0x1B;
constexpr size_t kAnsiColors = 16;
// The terminator must begin within this many bytes of the ESC.
constexpr size_t kMaxQueryBytes = 1024;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseColor(std::string_view s, RGB* out) {
  if (s.size() != 7 || s[0] != '#') return false;
  uint8_t channels[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = hexDigit(s[1 + 2 * i]);
    const int lo = hexDigit(s[2 + 2 * i]);
    if (hi < 0 || lo < 0) return false;
    channels[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  *out = RGB{channels[0], channels[1], channels[2]};
  return true;
}

// Entries 16-255 of the xterm palette: the 6x6x6 cube, then the grey ramp.
RGB xtermIndexedColor(int index) {
  static constexpr uint8_t kLevels[6] = {0x00, 0x5f, 0x87, 0xaf, 0xd7, 0xff};
  if (index >= 232) {
    const auto grey = static_cast<uint8_t>(8 + 10 * (index - 232));
    return RGB{grey, grey, grey};
  }
  const int n = index - 16;
  return RGB{kLevels[n / 36], kLevels[(n / 6) % 6], kLevels[n % 6]};
}

void appendHexByte(std::string& out, uint8_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.push_back(kDigits[v >> 4]);
  out.push_back(kDigits[v & 0xF]);
}

// ESC ] param ;rgb:RRRR/GGGG/BBBB terminator, each 8-bit channel written
// twice as its 16-bit form.
void writeReply(std::string& out, std::string_view param, RGB c, std::string_view terminator) {
  out.push_back(kESC);
  out.push_back(']');
  out.append(param);
  out.append(";rgb:");
  const uint8_t channels[3] = {c.R, c.G, c.B};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) out.push_back('/');
    appendHexByte(out, channels[i]);
    appendHexByte(out, channels[i]);
  }
  out.append(terminator);
}

// 1 to 3 digits, no leading zero, below 256.
bool parseIndex(std::string_view s, uint8_t* out) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 255) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

// Whether the body read so far may still be a colour query when a semicolon
// follows it: the code must be 4, 10 or 11.
bool colorCodePrefix(std::string_view body) {
  return body.find(';') != std::string_view::npos || body == "4" || body == "10" || body == "11";
}

// Checks the body grammar and sets the code; fills `indexes` when given
// (only for a body already known to be valid).
bool parseBody(std::string_view body, int* code, std::vector<uint8_t>* indexes) {
  const size_t first_end = body.find(';');
  if (first_end == std::string_view::npos) return false;
  const std::string_view first = body.substr(0, first_end);
  std::string_view rest = body.substr(first_end + 1);
  if (first == "10" || first == "11") {
    if (rest != "?") return false;
    *code = first == "10" ? 10 : 11;
    return true;
  }
  if (first != "4") return false;
  // One or more pairs of index and "?".
  while (true) {
    const size_t semi = rest.find(';');
    if (semi == std::string_view::npos) return false;
    uint8_t index = 0;
    if (!parseIndex(rest.substr(0, semi), &index)) return false;
    rest.remove_prefix(semi + 1);
    const size_t next = rest.find(';');
    if (rest.substr(0, next) != "?") return false;
    if (indexes != nullptr) indexes->push_back(index);
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  *code = 4;
  return true;
}

// Where a complete query lies in the scanned data.
struct Parsed {
  size_t end = 0;  // exclusive
  size_t body_start = 0;
  size_t body_end = 0;
};

}  // namespace

struct detail::queryAccess {
  static Query make(std::string_view data, size_t start, const Parsed& parsed);
};

namespace {

enum class Outcome { kFound, kNotQuery, kIncomplete };

Outcome parseAt(std::string_view data, size_t p, Parsed* out) {
  const size_t n = data.size();
  if (p + 1 >= n) return Outcome::kIncomplete;
  if (data[p + 1] != ']') return Outcome::kNotQuery;
  const size_t body_start = p + 2;
  for (size_t i = body_start;; ++i) {
    if (i >= n) return Outcome::kIncomplete;
    if (i - p >= kMaxQueryBytes) return Outcome::kNotQuery;
    const char c = data[i];
    size_t end = 0;
    if (c == kBEL) {
      end = i + 1;
    } else if (c == kESC) {
      if (i + 1 >= n) return Outcome::kIncomplete;
      if (data[i + 1] != '\\') return Outcome::kNotQuery;
      end = i + 2;
    } else if (c == ';') {
      if (!colorCodePrefix(data.substr(body_start, i - body_start))) return Outcome::kNotQuery;
      continue;
    } else if ((c >= '0' && c <= '9') || c == '?') {
      continue;
    } else {
      return Outcome::kNotQuery;
    }
    int code = 0;
    if (!parseBody(data.substr(body_start, i - body_start), &code, nullptr)) return Outcome::kNotQuery;
    *out = Parsed{end, body_start, i};
    return Outcome::kFound;
  }
}

struct ScanResult {
  bool incomplete = false;
  size_t pos = 0;  // where the unfinished sequence begins, or where scanning stopped
};

// Visits every complete query that starts before `start_limit`.
template <class Visitor>
ScanResult scan(std::string_view data, size_t start_limit, Visitor&& visit) {
  size_t p = 0;
  while (p < start_limit) {
    const void* hit = std::memchr(data.data() + p, kESC, start_limit - p);
    if (hit == nullptr) break;
    p = static_cast<size_t>(static_cast<const char*>(hit) - data.data());
    Parsed parsed;
    switch (parseAt(data, p, &parsed)) {
      case Outcome::kFound:
        visit(p, parsed);
        p = parsed.end;
        break;
      case Outcome::kNotQuery:
        ++p;
        break;
      case Outcome::kIncomplete:
        return ScanResult{true, p};
    }
  }
  return ScanResult{false, std::max(p, start_limit)};
}

}  // namespace

Query detail::queryAccess::make(std::string_view data, size_t start, const Parsed& parsed) {
  Query q;
  q.Raw.assign(data.substr(start, parsed.end - start));
  parseBody(data.substr(parsed.body_start, parsed.body_end - parsed.body_start), &q.code_, &q.indexes_);
  q.terminator_.assign(data.substr(parsed.body_end, parsed.end - parsed.body_end));
  return q;
}

std::string RGB::Hex() const {
  std::string out = "#";
  appendHexByte(out, R);
  appendHexByte(out, G);
  appendHexByte(out, B);
  return out;
}

base::Result<std::shared_ptr<const Palette>> ParsePalette(std::string_view foreground, std::string_view background,
                                                          const std::vector<std::string>& ansi) {
  if (ansi.size() != kAnsiColors) {
    return base::Errorf("%w: %d ansi colors, want %d", ErrInvalidPalette, ansi.size(), kAnsiColors);
  }
  auto palette = std::make_shared<Palette>();
  if (!parseColor(foreground, &palette->Foreground) || !parseColor(background, &palette->Background)) {
    return ErrInvalidPalette;
  }
  for (size_t i = 0; i < kAnsiColors; ++i) {
    if (!parseColor(ansi[i], &palette->Indexed[i])) return ErrInvalidPalette;
  }
  for (int i = kAnsiColors; i < 256; ++i) palette->Indexed[i] = xtermIndexedColor(i);
  return std::shared_ptr<const Palette>(std::move(palette));
}

std::string Query::Reply(const Palette* palette) const {
  std::string out;
  if (palette == nullptr) return out;
  switch (code_) {
    case 4:
      for (uint8_t index : indexes_) {
        writeReply(out, "4;" + std::to_string(index), palette->Indexed[index], terminator_);
      }
      break;
    case 10:
      writeReply(out, "10", palette->Foreground, terminator_);
      break;
    case 11:
      writeReply(out, "11", palette->Background, terminator_);
      break;
    default:
      break;
  }
  return out;
}

std::vector<Query> Scanner::Feed(std::string_view data) {
  std::vector<Query> found;
  auto collect = [&found](std::string_view buf) {
    return [&found, buf](size_t start, const Parsed& parsed) {
      found.push_back(detail::queryAccess::make(buf, start, parsed));
    };
  };
  if (tail.empty()) {
    const ScanResult r = scan(data, data.size(), collect(data));
    tail.assign(r.incomplete ? data.substr(r.pos) : std::string_view());
    return found;
  }
  // A query that starts in the tail is decided within kMaxQueryBytes + 1
  // bytes of its ESC, so only that much of the new data joins the tail; the
  // rest is scanned in place.
  const size_t held = tail.size();
  const size_t take = std::min(data.size(), kMaxQueryBytes + 1);
  tail.append(data.substr(0, take));
  if (take == data.size()) {
    const std::string buf = std::move(tail);
    const ScanResult r = scan(buf, buf.size(), collect(buf));
    tail.assign(r.incomplete ? std::string_view(buf).substr(r.pos) : std::string_view());
    return found;
  }
  const size_t resume = scan(tail, held, collect(tail)).pos - held;
  const std::string_view rest = data.substr(resume);
  const ScanResult r = scan(rest, rest.size(), collect(rest));
  tail.assign(r.incomplete ? rest.substr(r.pos) : std::string_view());
  return found;
}

std::string Remove(std::string_view data) {
  std::string out;
  size_t copied = 0;
  scan(data, data.size(), [&](size_t start, const Parsed& parsed) {
    out.append(data.substr(copied, start - copied));
    copied = parsed.end;
  });
  out.append(data.substr(copied));
  return out;
}

}  // namespace corvanta::hostcolors
