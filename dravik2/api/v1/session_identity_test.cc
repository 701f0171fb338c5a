#include "dravik2/api/v1/session_identity.h"

#include <string>

#include <gtest/gtest.h>

#include "dravik2/internal/identity/identity.h"

namespace dravik2::api::v1 {
namespace {

TEST(SessionIdentity, ConstructionAndValidate) {
  auto [id, err] = NewSessionIdentity("claude", "ab", "abc", "claude:ab:abc");
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(id.SessionRef, *identity::EncodeSessionRef("claude:ab:abc"));
  EXPECT_TRUE(id.Validate().ok());

  auto [bad, bad_err] = NewSessionIdentity("claude", "ab", "abd", "claude:ab:abc");
  EXPECT_EQ(bad_err.Message(), "invalid global session id: component fields do not match global id");
  EXPECT_EQ(bad.GlobalSessionID, "");
  EXPECT_EQ(bad.SessionRef, "");

  SessionIdentity altered = id;
  altered.OriginServerID = "ac";
  EXPECT_EQ(altered.Validate().Message(), "session identity fields do not match global_session_id");
  SessionIdentity foreign = id;
  foreign.SessionRef = *identity::EncodeSessionRef("claude:ab:other");
  EXPECT_EQ(foreign.Validate().Message(), "session_ref does not match global_session_id");
  SessionIdentity unparsable = id;
  unparsable.GlobalSessionID = "claude:ab";
  EXPECT_EQ(unparsable.Validate().Message(), "invalid global session id");
  SessionIdentity bad_ref = id;
  bad_ref.SessionRef += "=";
  EXPECT_EQ(bad_ref.Validate().Message(), "invalid session ref");
}

TEST(SessionChangeSnapshot, OptionalTokensAndStrictDecoding) {
  const std::string ref = *identity::EncodeSessionRef("codex:o:s");
  SessionChangeSnapshot s{"dv2.session-change-snapshot.v1", ref, 0, 0, 0};
  ASSERT_TRUE(s.Validate().ok());
  EXPECT_EQ(*s.MarshalJSON(),
            R"({"schema_version":"dv2.session-change-snapshot.v1","session_ref":")" + ref + R"(","change_token":0})");
  s.MetaChangeToken = 18446744073709551615u;
  const std::string full = *s.MarshalJSON();
  EXPECT_TRUE(full.ends_with(R"("change_token":0,"meta_change_token":18446744073709551615})")) << full;

  SessionChangeSnapshot back;
  ASSERT_TRUE(back.UnmarshalJSON(full).ok());
  EXPECT_EQ(back.MetaChangeToken, s.MetaChangeToken);

  struct Case {
    std::string text;
    std::string err;
  };
  const std::string head = R"({"schema_version":"dv2.session-change-snapshot.v1","session_ref":")" + ref + R"(")";
  const Case cases[] = {
      {head + "}", "decode session change snapshot: missing required field \"change_token\""},
      {head + R"(,"change_token":1,"change_token":2})",
       "decode session change snapshot: duplicate JSON object key \"change_token\""},
      {head + R"(,"change_token":-1})",
       "decode session change snapshot: json: cannot unmarshal number -1 into field \"change_token\" of type uint64"},
      {head + R"(,"change_token":1,"x":")" + "\xff" + R"("})", "decode session change snapshot: read contract JSON is not valid UTF-8"},
      {head + R"(,"change_token":1)" + std::string(16384, ' ') + "}", "session change snapshot exceeds JSON byte limit"},
      {R"({"schema_version":"dv2.session-change-snapshot.v2","session_ref":")" + ref + R"(","change_token":1})",
       "invalid session change snapshot schema version"},
      {R"({"schema_version":"dv2.session-change-snapshot.v1","session_ref":"x=","change_token":1})",
       "invalid session change snapshot session reference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    SessionChangeSnapshot target;
    EXPECT_EQ(target.UnmarshalJSON(c.text).Message(), c.err);
  }
  const std::string at_limit = head + R"(,"change_token":1)" + std::string(16384 - head.size() - 18, ' ') + "}";
  ASSERT_EQ(at_limit.size(), 16384u);
  EXPECT_TRUE(SessionChangeSnapshot().UnmarshalJSON(at_limit).ok());
}

}  // namespace
}  // namespace dravik2::api::v1
