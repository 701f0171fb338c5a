#include "dravik2/api/v1/collection_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dravik2/api/v1/time_for_test.h"

namespace dravik2::api::v1 {
namespace {

CollectionStatus ValidStatus() {
  CollectionStatus s;
  s.SchemaVersion = "dv2.collection-status.v1";
  s.Sources = std::vector<CollectionSourceStatus>{
      {"hooks", At("2024-01-02T03:04:05.123Z"), At("2024-01-02T03:04:05.123Z"), "complete"},
      {"jsonl", std::nullopt, std::nullopt, "never_run"},
      {"sqlite-2", At("2024-01-02T03:04:05Z"), std::nullopt, "failed"},
  };
  return s;
}

TEST(CollectionStatus, ValidateTable) {
  ASSERT_TRUE(ValidStatus().Validate().ok());
  const std::string bad_status = "invalid collection status";
  const std::string bad_source = "invalid collection source status";
  using Change = std::function<void(CollectionStatus&)>;
  auto source = [](CollectionStatus& s, size_t i) -> CollectionSourceStatus& { return (*s.Sources)[i]; };
  struct Case {
    const char* name;
    Change change;
    std::string err;
  };
  const Case cases[] = {
      {"empty list", [](CollectionStatus& s) { s.Sources->clear(); }, ""},
      {"null list", [](CollectionStatus& s) { s.Sources.reset(); }, bad_status},
      {"schema", [](CollectionStatus& s) { s.SchemaVersion = "dv2.collection-status.v2"; }, bad_status},
      {"17 sources",
       [](CollectionStatus& s) {
         s.Sources->clear();
         for (int i = 0; i < 17; ++i) s.Sources->push_back({"s" + std::to_string(100 + i), {}, {}, "never_run"});
       },
       bad_status},
      {"equal names", [&](CollectionStatus& s) { source(s, 1).Source = "hooks"; }, bad_source},
      {"descending", [&](CollectionStatus& s) { std::swap(source(s, 0), source(s, 1)); }, bad_source},
      {"upper case", [&](CollectionStatus& s) { source(s, 2).Source = "sqlite-X"; }, bad_source},
      {"underscore", [&](CollectionStatus& s) { source(s, 2).Source = "sqlite_2"; }, bad_source},
      {"33 bytes", [&](CollectionStatus& s) { source(s, 2).Source = "t" + std::string(32, 'x'); }, bad_source},
      {"32 bytes", [&](CollectionStatus& s) { source(s, 2).Source = "t" + std::string(31, 'x'); }, ""},
      {"result", [&](CollectionStatus& s) { source(s, 2).Result = "ok"; }, bad_source},
      {"never_run attempt", [&](CollectionStatus& s) { source(s, 1).LastAttemptAt = At("2024-01-01T00:00:00Z"); },
       bad_source},
      {"never_run success", [&](CollectionStatus& s) { source(s, 1).LastSuccessAt = At("2024-01-01T00:00:00Z"); },
       bad_source},
      {"complete without attempt", [&](CollectionStatus& s) { source(s, 0).LastAttemptAt.reset(); }, bad_source},
      {"success after attempt",
       [&](CollectionStatus& s) { source(s, 0).LastSuccessAt = At("2024-01-02T03:04:05.124Z"); }, bad_source},
      {"sub-millisecond", [&](CollectionStatus& s) { source(s, 2).LastAttemptAt = At("2024-01-02T03:04:05.0001Z"); },
       bad_source},
      {"offset", [&](CollectionStatus& s) { source(s, 2).LastAttemptAt = At("2024-01-02T05:04:05+02:00"); },
       bad_source},
      {"before 1970", [&](CollectionStatus& s) { source(s, 2).LastAttemptAt = At("1969-12-31T23:59:59Z"); },
       bad_source},
  };
  for (const Case& c : cases) {
    CollectionStatus s = ValidStatus();
    c.change(s);
    EXPECT_EQ(s.Validate().Message(), c.err) << c.name;
  }
}

TEST(CollectionStatus, ConstructionKeepsOrderAndDecodingNeedsEveryKey) {
  std::vector<domain::CollectionSourceStatus> statuses = {
      {"zeta", base::Time::UnixMilli(5000), std::nullopt, "failed"},
      {"alpha", std::nullopt, std::nullopt, "never_run"},
  };
  auto [status, err] = NewCollectionStatus(statuses);
  EXPECT_EQ(err.Message(), "invalid collection source status");
  ASSERT_TRUE(status.Sources.has_value());
  EXPECT_EQ((*status.Sources)[0].Source, "zeta");  // not sorted

  auto [empty, empty_err] = NewCollectionStatus({});
  EXPECT_TRUE(empty_err.ok());
  EXPECT_EQ(*empty.MarshalJSON(), R"({"schema_version":"dv2.collection-status.v1","sources":[]})");

  std::reverse(statuses.begin(), statuses.end());
  auto [good, good_err] = NewCollectionStatus(statuses);
  ASSERT_TRUE(good_err.ok()) << good_err.Message();
  const std::string text = *good.MarshalJSON();
  EXPECT_EQ(text,
            R"({"schema_version":"dv2.collection-status.v1","sources":[)"
            R"({"source":"alpha","last_attempt_at":null,"last_success_at":null,"result":"never_run"},)"
            R"({"source":"zeta","last_attempt_at":"1970-01-01T00:00:05Z","last_success_at":null,"result":"failed"}]})");
  CollectionStatus back;
  ASSERT_TRUE(back.UnmarshalJSON(text).ok());
  EXPECT_FALSE((*back.Sources)[1].LastSuccessAt.has_value());
  EXPECT_TRUE(back.Validate().ok());

  std::string missing = text;
  missing.erase(missing.find(R"("last_success_at":null,)"), 23);
  EXPECT_EQ(back.UnmarshalJSON(missing).Message(),
            "decode collection status: decode collection source status: missing required field \"last_success_at\"");
  EXPECT_EQ(CollectionSourceStatus().UnmarshalJSON(R"({"source":"a","last_attempt_at":null,"result":"x"})").Message(),
            "decode collection source status: missing required field \"last_success_at\"");
}

}  // namespace
}  // namespace dravik2::api::v1
