#include "base/time/time.h"

#include <ctime>
#include <limits>

namespace base {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;
// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
constexpr int64_t kUnixToInternal = 62135596800;

constexpr std::string_view kLayoutRFC3339 = "2006-01-02T15:04:05Z07:00";
constexpr std::string_view kLayoutRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Quotes `s` the way duration and time parse errors do: bytes outside
// printable ASCII become \xNN, '"' and '\' get a backslash.
std::string QuoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

// Digits are written back to front, ending just before buf[w]; each writer
// returns the new start.

int PutUint(char* buf, int w, uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return w;
}

// The `prec` low decimal digits of `v` as a fraction (".25"), trailing zeros
// removed and nothing at all when they are all zero; leaves v / 10^prec in `v`.
int PutFraction(char* buf, int w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

void AppendNanos(std::string& out, int nsec) {
  char buf[16];
  uint64_t v = static_cast<uint64_t>(nsec);
  int w = PutFraction(buf, sizeof buf, v, 9);
  out.append(buf + w, sizeof buf - w);
}

// Writes |v| in decimal, zero-padded to `width` digits, after a '-' when negative.
void AppendInt(std::string& out, int64_t v, int width) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out += '-';
    u = 0 - u;
  }
  char buf[24];
  int w = PutUint(buf, sizeof buf, u);
  for (int n = sizeof buf - w; n < width; ++n) out += '0';
  out.append(buf + w, sizeof buf - w);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Date {
  int64_t year;
  int month, day;
};

Date CivilFromDays(int64_t z) {
  z += 719468;
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// The zone in effect for a time: its offset east of UTC and its name ("" for
// an unnamed zone, which prints as the numeric offset).
struct ZoneAt {
  int offset = 0;
  std::string name;
};

ZoneAt LookupZone(Time::Zone zone, int fixed_offset, int64_t unix_sec) {
  switch (zone) {
    case Time::Zone::kUTC:
      return {0, "UTC"};
    case Time::Zone::kFixed:
      return {fixed_offset, ""};
    case Time::Zone::kLocal:
      break;
  }
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return {0, ""};
  return {static_cast<int>(tm.tm_gmtoff), tm.tm_zone != nullptr ? tm.tm_zone : ""};
}

Time::Fields CivilAt(int64_t unix_sec, int nsec, int offset) {
  int64_t local = unix_sec + offset;
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t secs = local - days * kSecondsPerDay;
  Date date = CivilFromDays(days);
  Time::Fields f{};
  f.year = static_cast<int>(date.year);
  f.month = date.month;
  f.day = date.day;
  f.hour = static_cast<int>(secs / 3600);
  f.minute = static_cast<int>(secs / 60 % 60);
  f.second = static_cast<int>(secs % 60);
  f.nanosecond = nsec;
  f.weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  f.yearday = static_cast<int>(days - DaysFromCivil(date.year, 1, 1) + 1);
  return f;
}

// "+hh:mm" / "+hhmm"; seconds of the offset are dropped, truncating toward zero.
void AppendOffset(std::string& out, int offset, bool colon) {
  int zone = offset / 60;
  if (zone < 0) {
    out += '-';
    zone = -zone;
  } else {
    out += '+';
  }
  AppendInt(out, zone / 60, 2);
  if (colon) out += ':';
  AppendInt(out, zone % 60, 2);
}

void AppendDate(std::string& out, const Time::Fields& f, char sep) {
  AppendInt(out, f.year, 4);
  out += '-';
  AppendInt(out, f.month, 2);
  out += '-';
  AppendInt(out, f.day, 2);
  out += sep;
  AppendInt(out, f.hour, 2);
  out += ':';
  AppendInt(out, f.minute, 2);
  out += ':';
  AppendInt(out, f.second, 2);
}

std::string FormatRFC(const Time& t, bool nano) {
  int offset = t.OffsetSeconds();
  std::string out;
  AppendDate(out, CivilAt(t.UnixSeconds(), t.Nanosecond(), offset), 'T');
  if (nano) AppendNanos(out, t.Nanosecond());
  if (offset == 0) {
    out += 'Z';
  } else {
    AppendOffset(out, offset, true);
  }
  return out;
}

// ---- Parsing ----------------------------------------------------------

enum class Elem { kYear, kMonth, kDay, kHour, kMinute, kSecond, kFrac, kZone, kEnd };

struct Chunk {
  std::string_view prefix;  // literal text before the element
  Elem elem;
  std::string_view text;  // the element as written in the layout
};

constexpr Chunk kChunksRFC3339[] = {
    {"", Elem::kYear, "2006"},   {"-", Elem::kMonth, "01"},  {"-", Elem::kDay, "02"},
    {"T", Elem::kHour, "15"},    {":", Elem::kMinute, "04"}, {":", Elem::kSecond, "05"},
    {"", Elem::kZone, "Z07:00"}, {"", Elem::kEnd, ""},
};
constexpr Chunk kChunksRFC3339Nano[] = {
    {"", Elem::kYear, "2006"},   {"-", Elem::kMonth, "01"},  {"-", Elem::kDay, "02"},
    {"T", Elem::kHour, "15"},    {":", Elem::kMinute, "04"}, {":", Elem::kSecond, "05"},
    {"", Elem::kFrac, ".999999999"}, {"", Elem::kZone, "Z07:00"}, {"", Elem::kEnd, ""},
};

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// One or two leading digits (exactly two when `fixed`).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigit(s, 0)) return false;
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// `s` is a '.' or ',' followed by digits; digits past nanoseconds are ignored.
int ParseNanos(std::string_view s) {
  int ns = 0;
  size_t n = 1;
  for (; n < s.size() && n <= 9; ++n) ns = ns * 10 + (s[n] - '0');
  for (; n <= 9; ++n) ns *= 10;
  return ns;
}

size_t DigitRun(std::string_view s, size_t from) {
  size_t n = from;
  while (IsDigit(s, n)) ++n;
  return n;
}

Error ParseErr(std::string_view layout, std::string_view value, std::string_view layout_elem,
               std::string_view value_elem) {
  return New("parsing time " + QuoteForError(value) + " as " + QuoteForError(layout) +
             ": cannot parse " + QuoteForError(value_elem) + " as " + QuoteForError(layout_elem));
}

Error ParseErrMessage(std::string_view value, std::string_view message) {
  return New("parsing time " + QuoteForError(value) + std::string(message));
}

template <size_t N>
Result<Time> ParseLayout(std::string_view layout, const Chunk (&chunks)[N], std::string_view input) {
  std::string_view value = input;
  int64_t year = 0;
  int month = -1, day = -1, hour = 0, minute = 0, second = 0, nsec = 0;
  bool utc = false;
  bool has_offset = false;
  int offset = 0;

  for (size_t ci = 0; ci < N; ++ci) {
    const Chunk& c = chunks[ci];
    for (char want : c.prefix) {
      if (value.empty() || value[0] != want) return ParseErr(layout, input, c.prefix, value);
      value.remove_prefix(1);
    }
    if (c.elem == Elem::kEnd) {
      if (!value.empty()) return ParseErrMessage(input, ": extra text: " + QuoteForError(value));
      break;
    }
    std::string_view hold = value;
    bool ok = true;
    const char* range_err = nullptr;
    switch (c.elem) {
      case Elem::kYear:
        ok = value.size() >= 4 && DigitRun(value, 0) >= 4;
        if (ok) {
          for (int i = 0; i < 4; ++i) year = year * 10 + (value[i] - '0');
          value.remove_prefix(4);
        }
        break;
      case Elem::kMonth:
        ok = GetNum(value, true, month);
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      case Elem::kDay:
        // Checked against the month once the whole date is known.
        ok = GetNum(value, true, day);
        break;
      case Elem::kHour:
        ok = GetNum(value, false, hour);
        if (hour >= 24) range_err = "hour";
        break;
      case Elem::kMinute:
        ok = GetNum(value, true, minute);
        if (minute >= 60) range_err = "minute";
        break;
      case Elem::kSecond:
        ok = GetNum(value, true, second);
        if (!ok) break;
        if (second >= 60) {
          range_err = "second";
          break;
        }
        // A fraction the layout has no element for is still accepted here.
        if (chunks[ci + 1].elem != Elem::kFrac && value.size() >= 2 &&
            (value[0] == '.' || value[0] == ',') && IsDigit(value, 1)) {
          size_t n = DigitRun(value, 1);
          nsec = ParseNanos(value.substr(0, n));
          value.remove_prefix(n);
        }
        break;
      case Elem::kFrac: {
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigit(value, 1)) break;
        // At most nine digits; more are left for the next element to refuse.
        size_t n = 1;
        while (n < 10 && IsDigit(value, n)) ++n;
        nsec = ParseNanos(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case Elem::kZone: {
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        if (value.size() < 6 || value[3] != ':') {
          ok = false;
          break;
        }
        std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
        int hr = 0, mn = 0;
        ok = GetNum(hh, true, hr) && GetNum(mm, true, mn);
        // Offsets of exactly 24 hours or 60 minutes do occur in the wild.
        if (hr > 24) range_err = "time zone offset hour";
        if (mn > 60) range_err = "time zone offset minute";
        offset = (hr * 60 + mn) * 60;
        if (value[0] == '-') {
          offset = -offset;
        } else if (value[0] != '+') {
          ok = false;
        }
        has_offset = true;
        value.remove_prefix(6);
        break;
      }
      case Elem::kEnd:
        break;
    }
    if (range_err != nullptr) {
      return ParseErrMessage(input, ": " + std::string(range_err) + " out of range");
    }
    if (!ok) return ParseErr(layout, input, c.text, hold);
  }

  if (day < 1 || day > DaysIn(month, year)) return ParseErrMessage(input, ": day out of range");

  int64_t unix = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  if (utc || !has_offset) return Time::Unix(unix, nsec);
  // Only "Z" means UTC. A numeric offset names the local zone when that zone
  // has the same offset at this instant, and an unnamed zone otherwise, so a
  // reader can tell "+00:00" from "Z".
  int64_t instant = unix - offset;
  if (LookupZone(Time::Zone::kLocal, 0, instant).offset == offset) return Time::Unix(instant, nsec).Local();
  return Time::InFixedZone(instant, nsec, offset);
}

}  // namespace

// ---- Duration ---------------------------------------------------------

double Duration::Seconds() const {
  return static_cast<double>(ns_ / kNanosPerSecond) +
         static_cast<double>(ns_ % kNanosPerSecond) / 1e9;
}

double Duration::Minutes() const {
  return static_cast<double>(ns_ / Minute.ns_) + static_cast<double>(ns_ % Minute.ns_) / (60 * 1e9);
}

double Duration::Hours() const {
  return static_cast<double>(ns_ / Hour.ns_) + static_cast<double>(ns_ % Hour.ns_) / (3600 * 1e9);
}

std::string Duration::String() const {
  uint64_t u = static_cast<uint64_t>(ns_);
  if (ns_ < 0) u = 0 - u;  // also right for the minimum
  if (u == 0) return "0s";

  char buf[32];
  int w = sizeof buf;
  auto put = [&buf, &w](std::string_view text) {
    w -= static_cast<int>(text.size());
    text.copy(buf + w, text.size());
  };
  if (u < static_cast<uint64_t>(Second.ns_)) {
    // Below a second: the largest unit that keeps an integer part.
    int prec;
    if (u < static_cast<uint64_t>(Microsecond.ns_)) {
      prec = 0;
      put("ns");
    } else if (u < static_cast<uint64_t>(Millisecond.ns_)) {
      prec = 3;
      put("\xC2\xB5s");  // U+00B5 MICRO SIGN
    } else {
      prec = 6;
      put("ms");
    }
    w = PutFraction(buf, w, u, prec);
    w = PutUint(buf, w, u);
  } else {
    put("s");
    w = PutFraction(buf, w, u, 9);
    w = PutUint(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      put("m");
      w = PutUint(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        put("h");
        w = PutUint(buf, w, u);
      }
    }
  }
  if (ns_ < 0) put("-");
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [orig] { return New("time: invalid duration " + QuoteForError(orig)); };
  constexpr uint64_t kLimit = uint64_t{1} << 63;

  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();

    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits past what fits only stop adding precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();

    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) return New("time: missing unit in duration " + QuoteForError(orig));
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      unit = Microsecond.count();
    } else if (unit_text == "ms") {
      unit = Millisecond.count();
    } else if (unit_text == "s") {
      unit = Second.count();
    } else if (unit_text == "m") {
      unit = Minute.count();
    } else if (unit_text == "h") {
      unit = Hour.count();
    } else {
      return New("time: unknown unit " + QuoteForError(unit_text) + " in duration " + QuoteForError(orig));
    }

    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps nanosecond accuracy for fractions of an hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

// ---- Time -------------------------------------------------------------

Time Time::Unix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    sec += FloorDiv(nsec, kNanosPerSecond);
    nsec -= FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  }
  Time t;
  t.sec_ = sec + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::UnixMilli(int64_t ms) { return Unix(ms / 1000, ms % 1000 * 1000000); }

Time Time::UnixNano(int64_t ns) { return Unix(ns / kNanosPerSecond, ns % kNanosPerSecond); }

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec).Local();
}

Time Time::InFixedZone(int64_t sec, int64_t nsec, int offset_seconds) {
  Time t = Unix(sec, nsec);
  t.zone_ = Zone::kFixed;
  t.offset_ = offset_seconds;
  return t;
}

bool Time::IsZero() const { return sec_ == 0 && nsec_ == 0; }

int64_t Time::UnixSeconds() const { return sec_ - kUnixToInternal; }

int64_t Time::UnixMilliseconds() const { return UnixSeconds() * 1000 + nsec_ / 1000000; }

int64_t Time::UnixNanoseconds() const {
  // Wraps outside the representable range instead of overflowing.
  return static_cast<int64_t>(static_cast<uint64_t>(UnixSeconds()) * kNanosPerSecond +
                              static_cast<uint64_t>(nsec_));
}

int Time::OffsetSeconds() const { return LookupZone(zone_, offset_, UnixSeconds()).offset; }

Time Time::UTC() const {
  Time t = *this;
  t.zone_ = Zone::kUTC;
  t.offset_ = 0;
  return t;
}

Time Time::Local() const {
  Time t = *this;
  t.zone_ = Zone::kLocal;
  t.offset_ = 0;
  return t;
}

Time Time::Add(Duration d) const {
  Time t = *this;
  int64_t dsec = d.count() / kNanosPerSecond;
  int64_t nsec = nsec_ + d.count() % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++dsec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNanosPerSecond;
  }
  t.sec_ += dsec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Duration Time::Sub(Time other) const {
  int64_t d;
  if (__builtin_sub_overflow(sec_, other.sec_, &d) || __builtin_mul_overflow(d, kNanosPerSecond, &d) ||
      __builtin_add_overflow(d, int64_t{nsec_} - other.nsec_, &d)) {
    return Duration(Before(other) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max());
  }
  return Duration(d);
}

bool Time::Before(Time o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }

bool Time::After(Time o) const { return o.Before(*this); }

bool Time::Equal(Time o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

Time::Fields Time::Civil() const { return CivilAt(UnixSeconds(), nsec_, OffsetSeconds()); }

std::string Time::FormatRFC3339() const { return FormatRFC(*this, false); }

std::string Time::FormatRFC3339Nano() const { return FormatRFC(*this, true); }

std::string Time::String() const {
  ZoneAt zone = LookupZone(zone_, offset_, UnixSeconds());
  std::string out;
  AppendDate(out, CivilAt(UnixSeconds(), nsec_, zone.offset), ' ');
  AppendNanos(out, nsec_);
  out += ' ';
  AppendOffset(out, zone.offset, false);
  out += ' ';
  if (zone.name.empty()) {
    AppendOffset(out, zone.offset, false);
  } else {
    out += zone.name;
  }
  return out;
}

std::string Time::TimeOfDay() const {
  Fields f = Civil();
  std::string out;
  AppendInt(out, f.hour, 2);
  out += ':';
  AppendInt(out, f.minute, 2);
  out += ':';
  AppendInt(out, f.second, 2);
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) { return ParseLayout(kLayoutRFC3339, kChunksRFC3339, s); }

Result<Time> ParseRFC3339Nano(std::string_view s) {
  return ParseLayout(kLayoutRFC3339Nano, kChunksRFC3339Nano, s);
}

}  // namespace base
