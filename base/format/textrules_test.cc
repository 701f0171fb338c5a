// The reference cases for formatting and quoting, byte for byte.
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format/format.h"
#include "testing/textrules.h"

namespace base {
namespace {

using corvanta::testing::CaseBytes;
using corvanta::testing::CaseFloat;
using corvanta::testing::CaseInt64;
using corvanta::testing::HexDecode;
using corvanta::testing::LoadTextRules;

Time ToTime(const nlohmann::json& j) {
  const int64_t sec = CaseInt64(j.at("unix"));
  const int64_t nanos = j.at("nanos").get<int64_t>();
  if (j.contains("offset_seconds")) return Time::InFixedZone(sec, nanos, j.at("offset_seconds").get<int>());
  return Time::Unix(sec, nanos);
}

// Owns the values that Args point to.
class TypedArgs {
 public:
  explicit TypedArgs(const nlohmann::json& list) {
    for (const auto& a : list) args_.push_back(Make(a));
  }
  std::span<const Arg> span() const { return args_; }

 private:
  Arg Make(const nlohmann::json& a) {
    const std::string type = a.at("type");
    if (type == "string") return Arg(std::string_view(strings_.emplace_back(CaseBytes(a, "value"))));
    if (type == "int64") return Arg(CaseInt64(a.at("value")));
    if (type == "uint64") return Arg(std::stoull(a.at("value").get<std::string>()));
    if (type == "float64") return Arg(CaseFloat(a.at("value")));
    if (type == "bool") return Arg(a.at("value").get<bool>());
    if (type == "error") return Arg(errors_.emplace_back(New(CaseBytes(a, "value"))));
    if (type == "nil_error") return Arg(errors_.emplace_back());
    if (type == "duration") return Arg(Duration(CaseInt64(a.at("value"))));
    if (type == "rune") return Arg(Rune{static_cast<int32_t>(CaseInt64(a.at("value")))});
    if (type == "time") return Arg(times_.emplace_back(ToTime(a.at("value"))));
    if (type == "string_list") {
      auto& l = lists_.emplace_back();
      if (!a.at("value").is_null()) l = a.at("value").get<StringList>();
      return Arg(l);
    }
    if (type == "bytes") {
      const auto& v = a.at("value_hex");
      auto& b = bytes_.emplace_back();
      if (v.is_null()) {
        b.null = true;
      } else {
        b.value = HexDecode(v.get<std::string>());
      }
      return Arg(b);
    }
    ADD_FAILURE() << "unknown type " << type;
    return Arg(false);
  }

  std::deque<std::string> strings_;
  std::deque<Error> errors_;
  std::deque<Time> times_;
  std::deque<StringList> lists_;
  std::deque<Bytes> bytes_;
  std::vector<Arg> args_;
};

void CheckFormatCases(std::string_view file) {
  for (const auto& c : LoadTextRules(file)) {
    const std::string fn = c.data.at("fn");
    if (fn != "sprintf" && fn != "errorf") continue;
    const std::string format = CaseBytes(c.data, "format");
    TypedArgs args(c.data.at("args"));
    const std::string got =
        fn == "sprintf" ? SprintfArgs(format, args.span()) : ErrorfArgs(format, args.span()).Message();
    EXPECT_EQ(got, CaseBytes(c.data, "out")) << file << ":" << c.line << " " << fn << " " << format;
  }
}

TEST(TextRules, Format) { CheckFormatCases("format.jsonl"); }

// Where releases of the reference differ, these follow the generating one:
// the 0 flag pads strings and booleans with zeros.
TEST(TextRules, FormatVersionSensitive) { CheckFormatCases("version_sensitive.jsonl"); }

TEST(TextRules, Quote) {
  for (const auto& c : LoadTextRules("quote.jsonl")) {
    const std::string fn = c.data.at("fn");
    std::string got;
    if (fn == "quote") {
      got = Quote(CaseBytes(c.data, "in"));
    } else if (fn == "quote_ascii") {
      got = QuoteASCII(CaseBytes(c.data, "in"));
    } else if (fn == "quote_rune") {
      got = QuoteRune(c.data.at("in").get<int32_t>());
    } else if (fn == "quote_rune_ascii") {
      got = QuoteRuneASCII(c.data.at("in").get<int32_t>());
    } else if (fn == "can_backquote") {
      EXPECT_EQ(CanBackquote(CaseBytes(c.data, "in")), c.data.at("out").get<bool>()) << "quote.jsonl:" << c.line;
      continue;
    } else {
      ADD_FAILURE() << "unknown fn " << fn;
      continue;
    }
    EXPECT_EQ(got, CaseBytes(c.data, "out")) << "quote.jsonl:" << c.line << " " << fn;
  }
}

}  // namespace
}  // namespace base
