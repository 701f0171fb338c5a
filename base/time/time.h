// Durations and wall-clock times with the reference text forms.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace base {

// A span of time in nanoseconds.
class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}

  constexpr int64_t count() const { return ns_; }  // nanoseconds
  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  double Seconds() const;
  double Minutes() const;
  double Hours() const;

  // "1h2m3.5s", "2m0s", "1.25ms", "350µs", "0s"
  std::string String() const;

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration operator*(int64_t k) const { return Duration(ns_ * k); }
  constexpr Duration operator/(int64_t k) const { return Duration(ns_ / k); }
  constexpr int64_t operator/(Duration o) const { return ns_ / o.ns_; }
  constexpr Duration& operator+=(Duration o) { ns_ += o.ns_; return *this; }
  constexpr Duration& operator-=(Duration o) { ns_ -= o.ns_; return *this; }

 private:
  int64_t ns_ = 0;
};
constexpr Duration operator*(int64_t k, Duration d) { return d * k; }

inline constexpr Duration Nanosecond{1};
inline constexpr Duration Microsecond{1000};
inline constexpr Duration Millisecond{1000000};
inline constexpr Duration Second{1000000000};
inline constexpr Duration Minute{60 * 1000000000LL};
inline constexpr Duration Hour{3600 * 1000000000LL};

// Units ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h; sign; decimals; "0".
// Errors read e.g. `time: missing unit in duration "5"`.
Result<Duration> ParseDuration(std::string_view s);

// An instant with a zone: UTC, the process's local zone, or an unnamed fixed
// offset. The zero value is 0001-01-01T00:00:00Z.
class Time {
 public:
  enum class Zone { kUTC, kLocal, kFixed };

  Time() = default;
  // From Unix seconds and nanoseconds, in UTC.
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixMilli(int64_t ms);
  static Time UnixNano(int64_t ns);
  // The current wall-clock time in the local zone (prefer a Clock).
  static Time Now();
  // Unix seconds/nanoseconds in an unnamed zone `offset_seconds` east of UTC.
  static Time InFixedZone(int64_t sec, int64_t nsec, int offset_seconds);

  bool IsZero() const;
  int64_t UnixSeconds() const;
  int64_t UnixMilliseconds() const;
  int64_t UnixNanoseconds() const;  // meaningful between years 1678 and 2262
  int Nanosecond() const { return nsec_; }
  // Seconds east of UTC of this time's zone at this instant.
  int OffsetSeconds() const;
  Zone zone() const { return zone_; }

  Time UTC() const;
  Time Local() const;
  Time Add(Duration d) const;
  Duration Sub(Time other) const;  // saturates at the Duration limits
  bool Before(Time o) const;
  bool After(Time o) const;
  bool Equal(Time o) const;  // same instant, any zone

  // Calendar fields in this time's zone.
  struct Fields {
    int year, month, day, hour, minute, second, nanosecond, weekday, yearday;
  };
  Fields Civil() const;

  std::string FormatRFC3339() const;      // 2006-01-02T15:04:05Z07:00
  std::string FormatRFC3339Nano() const;  // fraction with trailing zeros removed
  // "2006-01-02 15:04:05.999999999 -0700 MST" (zone name UTC, or the offset)
  std::string String() const;
  // Time of day for log lines.
  std::string TimeOfDay() const;  // HH:MM:SS

 private:
  // Seconds since 0001-01-01T00:00:00Z and nanoseconds.
  int64_t sec_ = 0;
  int32_t nsec_ = 0;
  Zone zone_ = Zone::kUTC;
  int32_t offset_ = 0;  // for kFixed
  friend Result<Time> ParseRFC3339(std::string_view s);
  friend Result<Time> ParseRFC3339Nano(std::string_view s);
};

// Both accept a fraction ('.' or ',') and ignore digits beyond nanoseconds.
// "Z" gives a UTC time; a numeric offset (also "+00:00") gives the local zone
// when its offset at that instant is the same, else an unnamed fixed zone.
Result<Time> ParseRFC3339(std::string_view s);
Result<Time> ParseRFC3339Nano(std::string_view s);

}  // namespace base
