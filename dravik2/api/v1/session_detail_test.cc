#include "dravik2/api/v1/session_detail.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dravik2/api/v1/time_for_test.h"
#include "dravik2/internal/identity/identity.h"

namespace dravik2::api::v1 {
namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef";

MetadataValue Known(std::string value) {
  return {std::move(value), "provider_hook", "fresh", "supported", "plain", At("2024-01-02T03:04:05.123Z")};
}
MetadataValue Unknown() { return {"", "unknown", "unknown", "unknown", "unknown", base::Time::Unix(0)}; }

SessionDetail ValidDetail() {
  SessionDetail d;
  d.SchemaVersion = "dv2.session-detail.v1";
  d.GlobalSessionID = "claude:ab:abc";
  d.DetailVersion = 7;
  d.Runtimes = std::vector<RuntimeDetail>{
      {{"rt_" + kHex, "claude", "process", "id_" + kHex, "started:0"}, "working", "", At("2024-01-02T03:04:05Z")},
      {{"rt_" + std::string(32, 'f'), "claude", "job", "id_" + kHex, "started:42"},
       "idle",
       "question",
       At("2024-01-02T03:04:05Z")},
  };
  d.ActiveTools = std::vector<ToolCall>{{"call-1", "Bash", At("2024-01-02T03:04:05Z"), "exact"},
                                        {"call-2", "", At("2024-01-02T03:04:05Z"), "anonymous"}};
  d.CurrentTurn = TurnCorrelation{"turn-1", At("2024-01-02T03:04:05Z")};
  d.Relation = {"none", "none", ""};
  d.Metadata = {Known("gpt"), Unknown(), Unknown(), Unknown(), Unknown()};
  return d;
}

TEST(SessionDetail, ValidateTable) {
  ASSERT_TRUE(ValidDetail().Validate().ok()) << ValidDetail().Validate().Message();
  using Change = std::function<void(SessionDetail&)>;
  auto rt = [](SessionDetail& d) -> RuntimeDetail& { return (*d.Runtimes)[0]; };
  const std::string not_canonical = "session detail collections are not canonical";
  const std::string bad_runtime = "invalid runtime detail";
  struct Case {
    const char* name;
    Change change;
    std::string err;
  };
  const Case cases[] = {
      {"version 0", [](SessionDetail& d) { d.DetailVersion = 0; }, "invalid session detail"},
      {"null runtimes", [](SessionDetail& d) { d.Runtimes.reset(); }, "invalid session detail"},
      {"null tools", [](SessionDetail& d) { d.ActiveTools.reset(); }, "invalid session detail"},
      {"empty lists", [](SessionDetail& d) { d.Runtimes->clear(), d.ActiveTools->clear(); }, ""},
      {"global id", [](SessionDetail& d) { d.GlobalSessionID = "claude::abc"; }, "invalid global session id"},
      {"runtimes descending", [](SessionDetail& d) { std::swap((*d.Runtimes)[0], (*d.Runtimes)[1]); }, not_canonical},
      {"equal runtime ids", [](SessionDetail& d) { (*d.Runtimes)[1].Identity.RuntimeID = "rt_" + kHex; }, ""},
      {"257 tools",
       [](SessionDetail& d) {
         d.ActiveTools->clear();
         for (int i = 0; i < 257; ++i)
           d.ActiveTools->push_back({"c" + std::to_string(1000 + i), "", At("2024-01-02T03:04:05Z"), "exact"});
       },
       not_canonical},
      {"31 hex", [&](SessionDetail& d) { rt(d).Identity.RuntimeID = "rt_" + kHex.substr(1); }, bad_runtime},
      {"33 hex", [&](SessionDetail& d) { rt(d).Identity.RuntimeID = "rt_" + kHex + "0"; }, bad_runtime},
      {"g", [&](SessionDetail& d) { rt(d).Identity.RuntimeID = "rt_" + kHex.substr(1) + "g"; }, bad_runtime},
      {"upper hex", [&](SessionDetail& d) { rt(d).Identity.RuntimeID = "rt_0123456789ABCDEF0123456789abcdef"; }, ""},
      {"native prefix", [&](SessionDetail& d) { rt(d).Identity.NativeIdentity = "rt_" + kHex; }, bad_runtime},
      {"started:042", [&](SessionDetail& d) { rt(d).Identity.Generation = "started:042"; }, bad_runtime},
      {"started:+42", [&](SessionDetail& d) { rt(d).Identity.Generation = "started:+42"; }, bad_runtime},
      {"started:-1", [&](SessionDetail& d) { rt(d).Identity.Generation = "started:-1"; }, bad_runtime},
      {"started:", [&](SessionDetail& d) { rt(d).Identity.Generation = "started:"; }, bad_runtime},
      {"started:max", [&](SessionDetail& d) { rt(d).Identity.Generation = "started:9223372036854775807"; }, ""},
      {"started:max+1", [&](SessionDetail& d) { rt(d).Identity.Generation = "started:9223372036854775808"; },
       bad_runtime},
      {"runtime kind", [&](SessionDetail& d) { rt(d).Identity.Kind = "thread"; }, bad_runtime},
      {"activity", [&](SessionDetail& d) { rt(d).Activity = "busy"; }, bad_runtime},
      {"wait reason control", [&](SessionDetail& d) { rt(d).WaitReason = "a\nb"; }, bad_runtime},
      {"runtime time", [&](SessionDetail& d) { rt(d).ObservedAt = At("2024-01-02T03:04:05.0000001Z"); }, bad_runtime},
      {"provider", [&](SessionDetail& d) { rt(d).Identity.Provider = "Claude"; }, "invalid agent kind"},
      {"tool without id", [](SessionDetail& d) { (*d.ActiveTools)[0].CallID = ""; }, "invalid active tool"},
      {"tool quality", [](SessionDetail& d) { (*d.ActiveTools)[0].CorrelationQuality = "fuzzy"; },
       "invalid active tool"},
      {"turn id", [](SessionDetail& d) { d.CurrentTurn->TurnID = ""; }, "invalid current turn"},
      {"no turn", [](SessionDetail& d) { d.CurrentTurn.reset(); }, ""},
      {"resolved without ref",
       [](SessionDetail& d) {
         d.Relation = {"parent", "resolved", ""};
       },
       "invalid parent relation"},
      {"unresolved with ref",
       [](SessionDetail& d) {
         d.Relation = {"parent", "unresolved", *identity::EncodeSessionRef("claude:ab:p")};
       },
       "invalid parent relation"},
      {"resolved",
       [](SessionDetail& d) {
         d.Relation = {"parent", "resolved", *identity::EncodeSessionRef("claude:ab:p")};
       },
       ""},
      {"resolved bad ref",
       [](SessionDetail& d) {
         d.Relation = {"parent", "resolved", "x="};
       },
       "invalid session ref"},
      {"none with status",
       [](SessionDetail& d) {
         d.Relation = {"none", "self", ""};
       },
       "invalid parent relation"},
      {"kind",
       [](SessionDetail& d) {
         d.Relation = {"child", "none", ""};
       },
       "invalid parent relation"},
      {"unsupported value", [](SessionDetail& d) { d.Metadata.Model.Capability = "unsupported"; },
       "invalid metadata time"},
      {"value time", [](SessionDetail& d) { d.Metadata.Model.ObservedAt = base::Time(); }, "invalid metadata time"},
      {"provenance", [](SessionDetail& d) { d.Metadata.Model.Provenance = "guess"; }, "invalid metadata value"},
      {"privacy", [](SessionDetail& d) { d.Metadata.Branch.Privacy = "secret"; }, "invalid metadata value"},
      {"unknown at 1s", [](SessionDetail& d) { d.Metadata.Worktree.ObservedAt = base::Time::Unix(1); },
       "invalid unknown metadata time"},
      {"unknown stale", [](SessionDetail& d) { d.Metadata.Worktree.Freshness = "stale"; },
       "invalid unknown metadata time"},
  };
  for (const Case& c : cases) {
    SessionDetail d = ValidDetail();
    c.change(d);
    EXPECT_EQ(d.Validate().Message(), c.err) << c.name;
  }
}

TEST(SessionDetail, ConstructionAndRoundTrip) {
  domain::SessionDetail d;
  d.GlobalSessionID = "codex:o:s";
  d.DetailVersion = 3;
  d.Metadata.Model = {"gpt", "provider_hook", "fresh", "supported", "plain", At("2024-01-02T03:04:05.123Z")};
  // No value: whatever else it holds, the unknown value is written.
  d.Metadata.Branch = {"", "provider_hook", "fresh", "supported", "plain", At("2024-01-02T03:04:05.123Z")};
  d.Relation = {"none", "none", ""};
  auto [rec, err] = NewSessionDetail(d);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(rec.Metadata.Branch.Provenance, "unknown");
  EXPECT_EQ(rec.Metadata.Branch.ObservedAt.FormatRFC3339Nano(), "1970-01-01T00:00:00Z");
  const std::string text = *rec.MarshalJSON();
  EXPECT_NE(text.find(R"("runtimes":[],"active_tools":[],"current_turn":null,"relation":{"kind":"none")"),
            std::string::npos)
      << text;
  SessionDetail back;
  ASSERT_TRUE(back.UnmarshalJSON(text).ok()) << back.UnmarshalJSON(text).Message();
  EXPECT_TRUE(back.Validate().ok());
  EXPECT_EQ(*back.MarshalJSON(), text);

  std::string missing = text;
  missing.replace(missing.find(R"("privacy":"plain",)"), 18, "");
  EXPECT_EQ(back.UnmarshalJSON(missing).Message(),
            "decode session detail: decode session metadata: decode metadata value: missing required field "
            "\"privacy\"");
}

}  // namespace
}  // namespace dravik2::api::v1
