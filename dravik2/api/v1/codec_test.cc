#include "dravik2/api/v1/codec.h"

#include <string>

#include <gtest/gtest.h>

#include "dravik2/api/v1/observation.h"

namespace dravik2::api::v1 {
namespace {

TEST(CanonicalAPITime, UTCWholeMillisecondsSince1970) {
  struct Case {
    std::string text;
    bool canonical;
  };
  const Case cases[] = {
      {"2024-01-02T03:04:05.123Z", true},
      {"1970-01-01T00:00:00Z", true},
      {"9999-12-31T23:59:59.999Z", true},
      {"2024-01-02T03:04:05.123001Z", false},
      {"2024-01-02T03:04:05.123+00:00", false},
      {"2024-01-02T05:04:05.123+02:00", false},
      {"1969-12-31T23:59:59Z", false},
      {"0001-01-01T00:00:00Z", false},
  };
  for (const Case& c : cases) {
    base::Result<base::Time> t = base::ParseRFC3339Nano(c.text);
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(detail::canonicalAPITime(*t), c.canonical) << c.text;
  }
  EXPECT_FALSE(detail::canonicalAPITime(base::Time()));
  EXPECT_FALSE(detail::canonicalAPITime(base::Time::UnixMilli(1000).Local()));
}

TEST(CanonicalStrings, StrictlyAscending) {
  using List = std::vector<std::string>;
  EXPECT_TRUE(detail::canonicalStrings(List{"a", "b"}));
  EXPECT_TRUE(detail::canonicalStrings(List{}));
  EXPECT_TRUE(detail::canonicalStrings(std::optional<List>()));
  EXPECT_TRUE(detail::canonicalStrings(List{"B", "a", "\xc3\xa9"}));  // byte order
  EXPECT_FALSE(detail::canonicalStrings(List{"b", "a"}));
  EXPECT_FALSE(detail::canonicalStrings(List{"a", "a"}));
  EXPECT_FALSE(detail::canonicalStrings(List{"a", "c", "b"}));
}

TEST(TextClasses, DisplayAndOpaque) {
  EXPECT_TRUE(detail::validDisplayAPI("", 4));
  EXPECT_TRUE(detail::validDisplayAPI("a\tb", 4));
  EXPECT_FALSE(detail::validDisplayAPI("abcde", 4));
  EXPECT_FALSE(detail::validDisplayAPI(std::string("a\0b", 3), 4));
  EXPECT_FALSE(detail::validDisplayAPI("\xff", 4));
  EXPECT_FALSE(detail::validOpaqueAPI("", 4));
  EXPECT_FALSE(detail::validOpaqueAPI("a\tb", 4));
  EXPECT_TRUE(detail::validOpaqueAPI("a b", 4));
}

// The required-object decoding, seen through the observation record.
const std::string kObservation =
    R"({"schema_version":"dv2.hook-observation.v1","agent_kind":"claude","agent_session_id":"s1",)"
    R"("event_kind":"working","observed_at":"2024-01-02T03:04:05.123Z","source_version":"1.0",)"
    R"("cwd_summary":"app","title":"t","wait_reason":"","tool_name":"","runtime_id":"")";

TEST(RequiredObjectDecoding, KeysNullsCaseAndUnknownMembers) {
  Observation o;
  ASSERT_TRUE(o.UnmarshalJSON(kObservation + "}").ok());
  EXPECT_EQ(o.CwdSummary, "app");
  EXPECT_EQ(o.ObservedAt.FormatRFC3339Nano(), "2024-01-02T03:04:05.123Z");

  struct Case {
    std::string text;
    std::string err;
  };
  std::string without_title = kObservation + "}";
  without_title.erase(without_title.find(R"("title":"t",)"), 12);
  std::string without_two = without_title;
  without_two.erase(without_two.find(R"("event_kind":"working",)"), 23);
  const Case cases[] = {
      {without_title, "decode observation: missing required field \"title\""},
      // Only the first missing key of the record's list is named.
      {without_two, "decode observation: missing required field \"event_kind\""},
      {kObservation + R"(,"extra":1})", "decode observation: json: unknown field \"extra\""},
      {kObservation + R"(,"title_source":5})",
       "decode observation: json: cannot unmarshal number 5 into field \"title_source\" of type string"},
      {"[]", "decode observation: json: cannot unmarshal array into object"},
      {"null", "decode observation: missing required field \"schema_version\""},
      {kObservation + "} {}", "decode observation: invalid character '{' after top-level value"},
      // A key named in another case is no substitute for a required one.
      {R"({"SCHEMA_VERSION":"x"})", "decode observation: missing required field \"schema_version\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Observation target;
    target.Title = "kept";
    base::Error err = target.UnmarshalJSON(c.text);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(target.Title, "kept");  // a failed decoding changes nothing
  }

  // A required key holding null counts as present and leaves the field empty;
  // a member name differing only in case fills the field; repeated members:
  // the last wins.
  std::string text = kObservation + R"(,"Title_Source":"agent"})";
  text.replace(text.find(R"("title":"t")"), 11, R"("title":null)");
  text.replace(text.find(R"("source_version":"1.0")"), 22, R"("source_version":"0","source_version":"2")");
  Observation got;
  got.Title = "old";
  ASSERT_TRUE(got.UnmarshalJSON(text).ok()) << got.UnmarshalJSON(text).Message();
  EXPECT_EQ(got.Title, "");
  EXPECT_EQ(got.TitleSource, "agent");
  EXPECT_EQ(got.SourceVersion, "2");
}

}  // namespace
}  // namespace dravik2::api::v1
