#include <string>

#include <gtest/gtest.h>

#include "dravik2/internal/domain/identity.h"
#include "dravik2/internal/domain/model.h"

namespace dravik2::domain {
namespace {

TEST(AgentKind, OnlyTheEightLowerCaseSpellings) {
  for (const char* kind : {"claude", "codex", "cursor", "dsh", "grok", "omp", "opencode", "pi"}) {
    EXPECT_TRUE(IsValidAgentKind(kind)) << kind;
  }
  for (const char* kind : {"", "Claude", "CODEX", "gemini", "claude "}) EXPECT_FALSE(IsValidAgentKind(kind)) << kind;
}

TEST(IdentityParts, LimitsAndCharacterRules) {
  struct Case {
    bool origin;  // ParseOriginServerID, else ParseAgentSessionID
    std::string text;
    std::string err;  // "" when accepted
  };
  const std::string bad_origin = "invalid origin server id: must use RFC 3986 unreserved ASCII";
  const Case cases[] = {
      {true, std::string(128, 'a'), ""},
      {true, "Az09-._~", ""},
      {true, std::string(129, 'a'), "invalid origin server id: exceeds 128 bytes"},
      {true, "", "invalid origin server id: empty"},
      {true, "a/b", bad_origin},
      {true, "a%20", bad_origin},
      {true, "a b", bad_origin},
      {true, "caf\xc3\xa9", bad_origin},
      {true, "a:b", bad_origin},
      {false, std::string(4096, 'x'), ""},
      {false, "a:b:\xe2\x80\xa8 \xc2\xa0", ""},  // colons, U+2028 and U+00A0 are no control characters
      {false, std::string(4097, 'x'), "invalid agent session id: exceeds 4096 bytes"},
      {false, "", "invalid agent session id: empty"},
      {false, "a\tb", "invalid agent session id: contains control character"},
      {false, "a\x7f", "invalid agent session id: contains control character"},
      {false, "a\xc2\x85", "invalid agent session id: contains control character"},
      {false, "a\xc2\x9f", "invalid agent session id: contains control character"},
      // UTF-8 is checked before control characters.
      {false, "\x01\x80", "invalid agent session id: malformed UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    base::Result<std::string> got = c.origin ? ParseOriginServerID(c.text) : ParseAgentSessionID(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.text);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.err);
    EXPECT_TRUE(base::Is(got.error(), c.origin ? ErrInvalidOriginServerID : ErrInvalidAgentSessionID));
  }
}

TEST(CompactionText, CountsShownOnlyWithACountBefore) {
  EXPECT_EQ(CompactionText("auto", 1000, 200), "Context compacted (auto, 1000 → 200 tokens)");
  EXPECT_EQ(CompactionText("", 1000, 0), "Context compacted (1000 tokens before)");
  EXPECT_EQ(CompactionText("manual", 0, 500), "Context compacted (manual)");
  EXPECT_EQ(CompactionText("", 0, 500), "Context compacted");
  EXPECT_EQ(CompactionText("", -5, -1), "Context compacted");
}

}  // namespace
}  // namespace dravik2::domain
