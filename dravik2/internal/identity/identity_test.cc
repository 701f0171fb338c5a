#include "dravik2/internal/identity/identity.h"

#include <string>

#include <gtest/gtest.h>

namespace dravik2::identity {
namespace {

TEST(GlobalSessionID, ComposeParseAndRefRoundTrip) {
  for (const char* session_id : {"abc", "a:b::c:", "x"}) {
    SCOPED_TRACE(session_id);
    base::Result<domain::SessionIdentity> id = ComposeGlobalSessionID("claude", "ab", session_id);
    ASSERT_TRUE(id.ok()) << id.error().Message();
    EXPECT_EQ(id->GlobalSessionID, std::string("claude:ab:") + session_id);
    EXPECT_EQ(id->AgentSessionID, session_id);

    base::Result<domain::SessionIdentity> parsed = ParseGlobalSessionID(id->GlobalSessionID);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    EXPECT_EQ(*parsed, *id);

    base::Result<std::string> ref = EncodeSessionRef(id->GlobalSessionID);
    ASSERT_TRUE(ref.ok());
    EXPECT_EQ(ref->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    base::Result<domain::SessionIdentity> back = DecodeSessionRef(*ref);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, *id);
  }
  EXPECT_EQ(EncodeSessionRef("claude:ab:abc")->size(), 18u);
}

TEST(GlobalSessionID, Refusals) {
  struct Case {
    std::string text;
    std::string err;
  };
  const std::string max_parts = "opencode:" + std::string(128, 'o') + ":" + std::string(4096, 's');
  ASSERT_EQ(max_parts.size(), kMaxGlobalSessionIDBytes);
  const Case cases[] = {
      {"Claude:ab:abc", "invalid global session id: invalid agent kind"},
      {"gemini:ab:abc", "invalid global session id: invalid agent kind"},
      {"claude:a/b:abc", "invalid global session id: invalid origin server id: must use RFC 3986 unreserved ASCII"},
      {"claude:ab:a\tb", "invalid global session id: invalid agent session id: contains control character"},
      {"claude::abc", "invalid global session id"},
      {"claude:ab:", "invalid global session id"},
      {":ab:abc", "invalid global session id"},
      {"claudeababc", "invalid global session id"},
      {"claude:ababc", "invalid global session id"},
      {"", "invalid global session id"},
      {"claude:ab:\xff", "invalid global session id"},
  };
  EXPECT_TRUE(ParseGlobalSessionID(max_parts).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    base::Result<domain::SessionIdentity> got = ParseGlobalSessionID(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.err);
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidGlobalSessionID));
    // The part's class contributes its text only.
    EXPECT_FALSE(base::Is(got.error(), domain::ErrInvalidAgentKind));
    EXPECT_FALSE(base::Is(got.error(), domain::ErrInvalidOriginServerID));
  }
  // 4,235 bytes are refused before the split: the text is bare, not the
  // session id's length error.
  EXPECT_EQ(ParseGlobalSessionID(max_parts + "s").error().Message(), "invalid global session id");

  base::Result<domain::SessionIdentity> composed = ComposeGlobalSessionID("Claude", "ab", "abc");
  ASSERT_FALSE(composed.ok());
  EXPECT_EQ(composed.error().Message(), "invalid global session id: invalid agent kind");
  EXPECT_TRUE(base::Is(composed.error(), ErrInvalidGlobalSessionID));
  EXPECT_FALSE(base::Is(composed.error(), domain::ErrInvalidAgentKind));
  EXPECT_EQ(ComposeGlobalSessionID("claude", "", "abc").error().Message(),
            "invalid global session id: invalid origin server id: empty");
}

TEST(SessionRef, OnlyTheCanonicalEncodingOfAValidIdDecodes) {
  const std::string ref = *EncodeSessionRef("claude:ab:abc");  // 13 bytes: the last character holds 2 unused bits
  std::string loose_bits = ref;
  loose_bits.back() = static_cast<char>(loose_bits.back() + 1);
  struct Case {
    std::string ref;
    std::string err;
  };
  const Case cases[] = {
      {ref + "=", "invalid session ref"},
      {loose_bits, "invalid session ref"},
      {ref.substr(0, 4) + "\n" + ref.substr(4), "invalid session ref"},
      {"a+b/", "invalid session ref"},
      {"_w", "invalid session ref"},  // decodes to a byte that is not UTF-8
      {"", "invalid session ref"},
      {std::string(kMaxSessionRefChars + 1, 'A'), "invalid session ref"},
      {"Q2xhdWRlOmFiOmFiYw", "invalid session ref: invalid global session id: invalid agent kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref.substr(0, 40));
    base::Result<domain::SessionIdentity> got = DecodeSessionRef(c.ref);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.err);
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidSessionRef));
  }
  EXPECT_EQ(EncodeSessionRef("claude:ab").error().Message(), "invalid session ref: invalid global session id");
}

TEST(ValidateSessionIdentity, PartsMustComposeToTheGlobalID) {
  EXPECT_TRUE(ValidateSessionIdentity("claude", "ab", "abc", "claude:ab:abc").ok());
  base::Error err = ValidateSessionIdentity("claude", "ab", "abc", "claude:ab:abd");
  EXPECT_EQ(err.Message(), "invalid global session id: component fields do not match global id");
  EXPECT_TRUE(base::Is(err, ErrInvalidGlobalSessionID));
  EXPECT_EQ(ValidateSessionIdentity("claude", "ab", "", "claude:ab:").Message(),
            "invalid global session id: invalid agent session id: empty");
}

TEST(GenerateOriginServerID, ReadsSixteenBytes) {
  EXPECT_EQ(GenerateOriginServerIDFrom(nullptr).error().Message(), "generate origin server id: nil entropy source");

  // Ten bytes, then the source ends.
  size_t left = 10;
  EntropySource short_source = [&](std::span<unsigned char> out) -> base::Result<size_t> {
    size_t n = std::min(left, out.size());
    for (size_t i = 0; i < n; ++i) out[i] = 0xAB;
    left -= n;
    return n;
  };
  EXPECT_EQ(GenerateOriginServerIDFrom(short_source).error().Message(), "generate origin server id: unexpected EOF");
  EntropySource failing = [](std::span<unsigned char>) -> base::Result<size_t> { return base::New("no entropy"); };
  EXPECT_EQ(GenerateOriginServerIDFrom(failing).error().Message(), "generate origin server id: no entropy");

  // A source that hands out one byte at a time is read until full.
  unsigned char next = 0xF0;
  EntropySource trickle = [&](std::span<unsigned char> out) -> base::Result<size_t> {
    out[0] = next++;
    return size_t{1};
  };
  base::Result<domain::OriginServerID> id = GenerateOriginServerIDFrom(trickle);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, "8PHy8_T19vf4-fr7_P3-_w");

  base::Result<domain::OriginServerID> random = GenerateOriginServerIDFrom(SystemEntropy());
  ASSERT_TRUE(random.ok());
  EXPECT_EQ(random->size(), 22u);
  EXPECT_TRUE(domain::ParseOriginServerID(*random).ok());
}

}  // namespace
}  // namespace dravik2::identity
