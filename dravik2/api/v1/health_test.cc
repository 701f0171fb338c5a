#include "dravik2/api/v1/health.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace dravik2::api::v1 {
namespace {

Health Ready() {
  return {"dv2.health.v1", 5, "production", "ready", true, false, {true, true, true}, std::vector<std::string>{}};
}

TEST(Health, ValidateTable) {
  ASSERT_TRUE(Ready().Validate().ok());
  struct Case {
    const char* name;
    std::function<void(Health&)> change;
    std::string err;
  };
  const Case cases[] = {
      {"schema", [](Health& h) { h.SchemaVersion = "dv2.health.v2"; },
       "invalid health schema version \"dv2.health.v2\""},
      {"revision", [](Health& h) { h.Revision = 0; }, "health revision must be positive"},
      {"mode", [](Health& h) { h.Mode = "test"; }, "invalid health mode \"test\""},
      {"state", [](Health& h) { h.LifecycleState = "running"; }, "invalid lifecycle state \"running\""},
      {"both", [](Health& h) { h.Sealed = true; }, "health must be exactly one of ready or sealed"},
      {"neither", [](Health& h) { h.Ready = false; }, "health must be exactly one of ready or sealed"},
      {"gate closed", [](Health& h) { h.Gates.Privacy = false; },
       "health readiness does not match lifecycle state and restore gates"},
      {"sealed while ready", [](Health& h) { h.Ready = false, h.Sealed = true; },
       "health readiness does not match lifecycle state and restore gates"},
      {"null reasons", [](Health& h) { h.ReasonCodes.reset(); }, "health reason codes must be an array"},
      {"ready with reason", [](Health& h) { h.ReasonCodes->push_back("x"); },
       "ready lifecycle state cannot have reason codes"},
      {"degraded without reason", [](Health& h) { h.LifecycleState = "degraded"; },
       "degraded lifecycle state requires a reason code"},
      {"degraded", [](Health& h) { h.LifecycleState = "degraded", h.ReasonCodes->push_back("x"); }, ""},
      {"descending",
       [](Health& h) {
         h.LifecycleState = "degraded", *h.ReasonCodes = {"b", "a"};
       },
       "health reason codes must be sorted"},
      {"repeated",
       [](Health& h) {
         h.LifecycleState = "degraded", *h.ReasonCodes = {"a", "a"};
       },
       "health reason codes must be unique"},
      {"empty code",
       [](Health& h) {
         h.LifecycleState = "degraded", *h.ReasonCodes = {"", "a"};
       },
       "health reason code must not be empty"},
  };
  for (const Case& c : cases) {
    Health h = Ready();
    c.change(h);
    EXPECT_EQ(h.Validate().Message(), c.err) << c.name;
  }
}

TEST(Health, OwnDecoder) {
  const std::string text = *Ready().MarshalJSON();
  EXPECT_EQ(
      text,
      R"({"schema_version":"dv2.health.v1","revision":5,"mode":"production","lifecycle_state":"ready",)"
      R"("ready":true,"sealed":false,"gates":{"storage":true,"security":true,"privacy":true},"reason_codes":[]})");
  Health back;
  ASSERT_TRUE(back.UnmarshalJSON(text + "\n").ok());
  ASSERT_TRUE(back.ReasonCodes.has_value());
  EXPECT_TRUE(back.Validate().ok());

  auto replaced = [&](std::string from, std::string to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    std::string text;
    std::string err;
  };
  const Case cases[] = {
      {replaced(R"(,"privacy":true)", ""), "decode health: missing required gate field"},
      {replaced(R"("privacy":true)", R"("privacy":null)"), "decode health: missing required gate field"},
      {replaced(R"("ready":true)", R"("ready":null)"), "decode health: missing required field"},
      {replaced(R"("revision":5,)", ""), "decode health: missing required field"},
      {replaced(R"("gates":{"storage":true,"security":true,"privacy":true})", R"("gates":null)"),
       "decode health: missing required field"},
      {text + R"({"a":1})", "decode health: multiple JSON values"},
      {text + "x", "decode health trailing data: invalid character 'x' looking for beginning of value"},
      {text + "[", "decode health trailing data: unexpected EOF"},
      {replaced(R"("mode")", R"("extra":1,"mode")"), "decode health: json: unknown field \"extra\""},
      {replaced(R"("storage")", R"("disk":1,"storage")"), "decode health: json: unknown field \"disk\""},
      {text.substr(0, 20), "decode health: unexpected EOF"},
      {"", "decode health: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Health target = Ready();
    target.Revision = 77;
    EXPECT_EQ(target.UnmarshalJSON(c.text).Message(), c.err);
    EXPECT_EQ(target.Revision, 77u);
  }
  // Repeated members: the last wins; case differs: still the field.
  ASSERT_TRUE(back.UnmarshalJSON(replaced(R"("revision":5)", R"("revision":5,"REVISION":6)")).ok());
  EXPECT_EQ(back.Revision, 6u);
}

}  // namespace
}  // namespace dravik2::api::v1
