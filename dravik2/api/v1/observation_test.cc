#include "dravik2/api/v1/observation.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "dravik2/api/v1/schema.h"

namespace dravik2::api::v1 {
namespace {

Observation ValidObservation() {
  Observation o;
  o.SchemaVersion = std::string(kObservationSchema);
  o.AgentKind = "codex";
  o.AgentSessionID = "s-1";
  o.EventKind = "needs_user";
  o.ObservedAt = *base::ParseRFC3339("2024-01-02T03:04:05.123Z");
  o.SourceVersion = "1.2.3";
  o.WaitReason = "question";
  return o;
}

TEST(Observation, ValidateRulesInOrder) {
  ASSERT_TRUE(ValidObservation().Validate().ok());
  struct Case {
    const char* name;
    std::function<void(Observation&)> change;
    std::string err;  // "" when valid
  };
  const Case cases[] = {
      {"schema", [](Observation& o) { o.SchemaVersion = "dv2.hook-observation.v2"; },
       "invalid observation schema version"},
      {"kind", [](Observation& o) { o.AgentKind = "Codex"; }, "invalid observation agent_kind: invalid agent kind"},
      {"session", [](Observation& o) { o.AgentSessionID = ""; },
       "invalid observation agent_session_id: invalid agent session id: empty"},
      {"event", [](Observation& o) { o.EventKind = "started"; }, "invalid observation event_kind \"started\""},
      {"time", [](Observation& o) { o.ObservedAt = *base::ParseRFC3339("2024-01-02T03:04:05.123+00:00"); },
       "invalid observation observed_at"},
      {"source", [](Observation& o) { o.SourceVersion = ""; }, "missing observation source_version"},
      {"source long", [](Observation& o) { o.SourceVersion = std::string(257, 'v'); },
       "observation source_version exceeds 256 bytes"},
      {"empty optional texts", [](Observation& o) { o.CwdSummary = o.Title = o.ToolName = o.RuntimeID = ""; }, ""},
      {"cwd path", [](Observation& o) { o.CwdSummary = "src/app"; },
       "observation cwd_summary must be a directory name, not a path"},
      {"cwd backslash", [](Observation& o) { o.CwdSummary = "src\\app"; },
       "observation cwd_summary must be a directory name, not a path"},
      {"title long", [](Observation& o) { o.Title = std::string(1025, 't'); }, "observation title exceeds 1024 bytes"},
      {"title NUL", [](Observation& o) { o.Title = std::string("a\0b", 3); }, "invalid observation title"},
      {"title UTF-8", [](Observation& o) { o.Title = "a\xff"; }, "invalid observation title"},
      {"title tab", [](Observation& o) { o.Title = "a\tb"; }, ""},
      {"title source", [](Observation& o) { o.Title = "t", o.TitleSource = "agent"; }, ""},
      {"title source alone", [](Observation& o) { o.TitleSource = "agent"; },
       "invalid observation title_source \"agent\""},
      {"title source unknown", [](Observation& o) { o.Title = "t", o.TitleSource = "user"; },
       "invalid observation title_source \"user\""},
      {"wait not needs_user", [](Observation& o) { o.EventKind = "working"; },
       "wait_reason is only allowed for needs_user events"},
      {"wait unknown", [](Observation& o) { o.WaitReason = "plan"; }, "invalid observation wait_reason \"plan\""},
      {"wait long", [](Observation& o) { o.WaitReason = std::string(65, 'w'); },
       "observation wait_reason exceeds 64 bytes"},
      {"tool", [](Observation& o) { o.ToolName = std::string(257, 'x'); }, "observation tool_name exceeds 256 bytes"},
      {"runtime", [](Observation& o) { o.RuntimeID = "\xc0"; }, "invalid observation runtime_id"},
  };
  for (const Case& c : cases) {
    Observation o = ValidObservation();
    c.change(o);
    EXPECT_EQ(o.Validate().Message(), c.err) << c.name;
  }
}

TEST(Observation, EncodesInDeclaredOrderAndDecodesBack) {
  Observation o = ValidObservation();
  base::Result<std::string> text = o.MarshalJSON();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"schema_version":"dv2.hook-observation.v1","agent_kind":"codex","agent_session_id":"s-1",)"
            R"("event_kind":"needs_user","observed_at":"2024-01-02T03:04:05.123Z","source_version":"1.2.3",)"
            R"("cwd_summary":"","title":"","wait_reason":"question","tool_name":"","runtime_id":""})");
  Observation back;
  ASSERT_TRUE(back.UnmarshalJSON(*text).ok());
  EXPECT_TRUE(back.Validate().ok());
  o.Title = "<t>";
  o.TitleSource = "fallback";
  EXPECT_NE(o.MarshalJSON()->find(R"("title":"\u003ct\u003e")"), std::string::npos);
  EXPECT_TRUE(o.MarshalJSON()->ends_with(R"(,"title_source":"fallback"})"));
}

TEST(CwdDirNameSummary, LastDirectoryNameOrNothing) {
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/Users/alice/src/app", "app"},
      {"/Users/alice", ""},
      {"/home/alice/", ""},
      {"/home", "home"},
      {"/home/alice/src", "src"},
      {"C:\\Users\\bob\\work", "work"},
      {"C:\\Users\\bob", ""},
      {"c:/users/BOB", ""},
      {"\\\\?\\C:\\x\\y", "y"},
      {"//./C:/x/y", "y"},
      {"C:\\", ""},
      {"C:", ""},
      {"/", ""},
      {"C:foo", "foo"},
      {"C:..", ""},
      {"  /tmp/x/  ", "x"},
      {"..", ""},
      {"../..", ""},
      {"/a/b/../..", ""},
      {"", ""},
      {"   ", ""},
      {"/srv//data/./logs", "logs"},
  };
  for (const Case& c : cases) EXPECT_EQ(CwdDirNameSummary(c.path), c.want) << "path " << c.path;
}

}  // namespace
}  // namespace dravik2::api::v1
