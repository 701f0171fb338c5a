#include "base/time/time.h"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "testing/textrules.h"

namespace base {
namespace {

using corvanta::testing::CaseBytes;
using corvanta::testing::CaseInt64;
using corvanta::testing::LoadTextRules;

// The reference cases were made with UTC as the local zone.
const bool kUtcLocal = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

Time TimeFromCase(const nlohmann::json& obj) {
  int64_t unix = CaseInt64(obj.at("unix"));
  int64_t nanos = obj.at("nanos").get<int64_t>();
  if (obj.contains("offset_seconds")) {
    return Time::InFixedZone(unix, nanos, obj.at("offset_seconds").get<int>());
  }
  return Time::Unix(unix, nanos);
}

Result<Time> ParseWith(const std::string& layout, std::string_view in) {
  return layout == "rfc3339nano" ? ParseRFC3339Nano(in) : ParseRFC3339(in);
}

TEST(DurationRules, String) {
  for (const auto& c : LoadTextRules("duration.jsonl", "duration_string")) {
    EXPECT_EQ(Duration(CaseInt64(c.data["in"])).String(), c.data["out"].get<std::string>()) << "line " << c.line;
  }
}

TEST(DurationRules, Parse) {
  for (const auto& c : LoadTextRules("duration.jsonl", "parse_duration")) {
    std::string in = CaseBytes(c.data, "in");
    Result<Duration> got = ParseDuration(in);
    if (c.data.contains("err")) {
      ASSERT_FALSE(got.ok()) << "line " << c.line;
      EXPECT_EQ(got.error().Message(), c.data["err"].get<std::string>()) << "line " << c.line;
      continue;
    }
    ASSERT_TRUE(got.ok()) << "line " << c.line << ": " << got.error().Message();
    EXPECT_EQ(got->count(), CaseInt64(c.data["out"])) << "line " << c.line;
    EXPECT_EQ(got->String(), c.data["text"].get<std::string>()) << "line " << c.line;
  }
}

TEST(DurationTest, StringRoundTrips) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{-999}, int64_t{1500}, int64_t{999999999},
                     int64_t{61000000001}, int64_t{-3723500000000}, kMax, kMin, kMin + 1}) {
    Result<Duration> back = ParseDuration(Duration(ns).String());
    ASSERT_TRUE(back.ok()) << ns << ": " << back.error().Message();
    EXPECT_EQ(back->count(), ns);
  }
}

TEST(DurationTest, FloatingUnits) {
  Duration d = 90 * Minute + 36 * Second;
  EXPECT_DOUBLE_EQ(d.Hours(), 1.51);
  EXPECT_DOUBLE_EQ(d.Minutes(), 90.6);
  EXPECT_DOUBLE_EQ((-1500 * Millisecond).Seconds(), -1.5);
}

TEST(TimeRules, Format) {
  for (const auto& c : LoadTextRules("time.jsonl", "time_format")) {
    Time t = TimeFromCase(c.data["in"]);
    std::string layout = c.data["layout"];
    std::string got = layout == "rfc3339nano" ? t.FormatRFC3339Nano() : t.FormatRFC3339();
    EXPECT_EQ(got, c.data["out"].get<std::string>()) << "line " << c.line;
  }
}

TEST(TimeRules, String) {
  for (const auto& c : LoadTextRules("time.jsonl", "time_string")) {
    EXPECT_EQ(TimeFromCase(c.data["in"]).String(), c.data["out"].get<std::string>()) << "line " << c.line;
  }
}

TEST(TimeRules, Parse) {
  for (const auto& c : LoadTextRules("time.jsonl", "time_parse")) {
    Result<Time> got = ParseWith(c.data["layout"], CaseBytes(c.data, "in"));
    if (c.data.contains("err")) {
      ASSERT_FALSE(got.ok()) << "line " << c.line;
      EXPECT_EQ(got.error().Message(), c.data["err"].get<std::string>()) << "line " << c.line;
      continue;
    }
    ASSERT_TRUE(got.ok()) << "line " << c.line << ": " << got.error().Message();
    const nlohmann::json& want = c.data["time"];
    EXPECT_EQ(got->FormatRFC3339Nano(), c.data["out"].get<std::string>()) << "line " << c.line;
    EXPECT_EQ(got->UnixSeconds(), CaseInt64(want["unix"])) << "line " << c.line;
    EXPECT_EQ(got->Nanosecond(), want["nanos"].get<int>()) << "line " << c.line;
    EXPECT_EQ(got->OffsetSeconds(), want["offset_seconds"].get<int>()) << "line " << c.line;
    EXPECT_EQ(got->IsZero(), want["is_zero"].get<bool>()) << "line " << c.line;
    EXPECT_EQ(got->String(), c.data["string"].get<std::string>()) << "line " << c.line;
  }
}

// Offsets above 24 hours (or 60 minutes) are refused, as newer reference
// releases do; exactly 24 hours is still accepted.
TEST(TimeTest, ParseRefusesOffsetsOutOfRange) {
  struct Case {
    const char* in;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"2026-01-02T03:04:05+25:00",
       "parsing time \"2026-01-02T03:04:05+25:00\": time zone offset hour out of range"},
      {"2026-01-02T03:04:05-99:00",
       "parsing time \"2026-01-02T03:04:05-99:00\": time zone offset hour out of range"},
      {"2026-01-02T03:04:05+05:61",
       "parsing time \"2026-01-02T03:04:05+05:61\": time zone offset minute out of range"},
      {"2026-01-02T03:04:05-24:00", nullptr},
      {"2026-01-02T03:04:05+05:60", nullptr},
  };
  for (const Case& c : cases) {
    for (bool nano : {false, true}) {
      Result<Time> got = nano ? ParseRFC3339Nano(c.in) : ParseRFC3339(c.in);
      if (c.err == nullptr) {
        EXPECT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      } else {
        ASSERT_FALSE(got.ok()) << c.in;
        EXPECT_EQ(got.error().Message(), c.err);
      }
    }
  }
}

TEST(TimeTest, RFC3339RoundTrips) {
  for (const char* text : {"0001-01-01T00:00:00Z", "2026-01-02T03:04:05.5+08:00", "1969-12-31T23:59:59.999999999Z",
                           "0000-03-01T00:00:00-00:30", "9999-12-31T23:59:59.000000001-03:30"}) {
    Result<Time> t = ParseRFC3339Nano(text);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(t->FormatRFC3339Nano(), text);
    Result<Time> again = ParseRFC3339(t->FormatRFC3339Nano());
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_TRUE(again->Equal(*t)) << text;
    EXPECT_EQ(again->OffsetSeconds(), t->OffsetSeconds()) << text;
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(Time().FormatRFC3339(), "0001-01-01T00:00:00Z");
}

TEST(TimeTest, CivilFields) {
  struct Case {
    Time t;
    Time::Fields want;
  } cases[] = {
      {Time(), {1, 1, 1, 0, 0, 0, 0, 1, 1}},
      {Time::Unix(1709208000, 7), {2024, 2, 29, 12, 0, 0, 7, 4, 60}},
      {Time::Unix(-1), {1969, 12, 31, 23, 59, 59, 0, 3, 365}},
      {Time::InFixedZone(1767323045, 0, -12600), {2026, 1, 1, 23, 34, 5, 0, 4, 1}},
  };
  for (const Case& c : cases) {
    Time::Fields f = c.t.Civil();
    EXPECT_EQ(std::tie(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nanosecond, f.weekday, f.yearday),
              std::tie(c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute, c.want.second,
                       c.want.nanosecond, c.want.weekday, c.want.yearday))
        << c.t.String();
  }
  EXPECT_EQ(Time::InFixedZone(1767323045, 0, -12600).TimeOfDay(), "23:34:05");
}

TEST(TimeTest, UnixConstructorsNormalise) {
  EXPECT_EQ(Time::Unix(0, -1).FormatRFC3339Nano(), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::Unix(1, 2500000000).FormatRFC3339Nano(), "1970-01-01T00:00:03.5Z");
  EXPECT_EQ(Time::UnixMilli(-1).FormatRFC3339Nano(), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Time::UnixNano(-1500000000).FormatRFC3339Nano(), "1969-12-31T23:59:58.5Z");
  Time t = Time::Unix(1767323045, 123456789);
  EXPECT_EQ(t.UnixSeconds(), 1767323045);
  EXPECT_EQ(t.UnixMilliseconds(), 1767323045123);
  EXPECT_EQ(t.UnixNanoseconds(), 1767323045123456789);
  EXPECT_EQ(Time::UnixMilli(-1).UnixMilliseconds(), -1);
}

TEST(TimeTest, Arithmetic) {
  Time a = Time::Unix(100, 900000000);
  Time b = a.Add(200 * Millisecond);
  EXPECT_EQ(b.FormatRFC3339Nano(), "1970-01-01T00:01:41.1Z");
  EXPECT_EQ(b.Add(-200 * Millisecond).FormatRFC3339Nano(), a.FormatRFC3339Nano());
  EXPECT_EQ(b.Sub(a), 200 * Millisecond);
  EXPECT_EQ(a.Sub(b), -200 * Millisecond);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_FALSE(a.After(a));

  // Same instant in another zone.
  Time east = Time::InFixedZone(100, 900000000, 28800);
  EXPECT_TRUE(east.Equal(a));
  EXPECT_EQ(east.UTC().String(), a.String());
  EXPECT_EQ(east.Add(Hour).zone(), Time::Zone::kFixed);

  // Differences beyond the Duration range saturate.
  Time far = *ParseRFC3339("9999-12-31T23:59:59Z");
  EXPECT_EQ(far.Sub(Time()), Duration(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(Time().Sub(far), Duration(std::numeric_limits<int64_t>::min()));
}

// Switches the process's local zone for one test and restores UTC after.
class ScopedLocalZone {
 public:
  explicit ScopedLocalZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedLocalZone() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST(TimeTest, LocalZoneUsesProcessZone) {
  Time t = Time::Unix(1767323045, 500000000);
  EXPECT_EQ(t.Local().String(), "2026-01-02 03:04:05.5 +0000 UTC");
  EXPECT_EQ(Time::Now().zone(), Time::Zone::kLocal);
  {
    ScopedLocalZone zone("CST-8");
    Time local = t.Local();
    EXPECT_EQ(local.String(), "2026-01-02 11:04:05.5 +0800 CST");
    EXPECT_EQ(local.FormatRFC3339(), "2026-01-02T11:04:05+08:00");
    EXPECT_EQ(local.OffsetSeconds(), 28800);
    EXPECT_EQ(local.TimeOfDay(), "11:04:05");
  }
}

// Only "Z" yields UTC: an explicit offset keeps the zone it names, which is the
// local zone when that has the same offset at the instant.
TEST(TimeTest, ParseKeepsTheZoneTheTextNamed) {
  EXPECT_EQ(ParseRFC3339("2026-01-02T03:04:05Z")->zone(), Time::Zone::kUTC);
  EXPECT_EQ(ParseRFC3339("2026-01-02T03:04:05+00:00")->zone(), Time::Zone::kLocal);
  EXPECT_EQ(ParseRFC3339Nano("2026-01-02T03:04:05-00:00")->zone(), Time::Zone::kLocal);
  EXPECT_EQ(ParseRFC3339("2026-01-02T03:04:05+08:00")->zone(), Time::Zone::kFixed);
  ScopedLocalZone zone("CST-8");
  Result<Time> east = ParseRFC3339("2026-01-02T03:04:05+08:00");
  EXPECT_EQ(east->zone(), Time::Zone::kLocal);
  EXPECT_EQ(east->String(), "2026-01-02 03:04:05 +0800 CST");
  Result<Time> zero = ParseRFC3339("2026-01-02T03:04:05+00:00");
  EXPECT_EQ(zero->zone(), Time::Zone::kFixed);
  EXPECT_EQ(zero->String(), "2026-01-02 03:04:05 +0000 +0000");
  EXPECT_EQ(zero->FormatRFC3339(), "2026-01-02T03:04:05Z");
}

}  // namespace
}  // namespace base
