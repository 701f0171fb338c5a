#include "server/internal/repaintcapture/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanta::repaintcapture {
namespace {

std::vector<Token> Tokens(const std::vector<std::string>& feeds) {
  Tokenizer tz;
  std::vector<Token> out;
  for (const std::string& f : feeds) tz.Feed(f, [&](const Token& t) { out.push_back(t); });
  return out;
}

struct Want {
  TokenKind kind;
  int64_t start, end;
};

TEST(TokenizerTest, TokenBoundaries) {
  const std::string text5000(5000, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> feeds;
    std::vector<Want> want;
  } cases[] = {
      {"sync begin", {"\x1b[?2026h"}, {{TokenCSI, 0, 8}}},
      {"sync begin byte by byte", {"\x1b", "[", "?", "2", "0", "2", "6", "h"}, {{TokenCSI, 0, 8}}},
      {"osc with BEL", {"\x1b]0;title\a"}, {{TokenOSC, 0, 10}}},
      {"osc with ST", {"\x1b]0;title\x1b\\"}, {{TokenOSC, 0, 11}}},
      {"string cut by CSI", {"\x1b]0;t\x1b[1m"}, {{TokenOSC, 0, 5}, {TokenCSI, 5, 9}}},
      {"line feed inside CSI", {"\x1b[1\n"}, {{TokenInvalid, 0, 3}, {TokenControl, 3, 4}}},
      {"long text", {text5000}, {{TokenText, 0, 4096}, {TokenText, 4096, 5000}}},
      {"long text after a control",
       {"ab\n" + text5000 + "\r"},
       {{TokenText, 0, 2}, {TokenControl, 2, 3}, {TokenText, 3, 4099}, {TokenText, 4099, 5003}, {TokenControl, 5003, 5004}}},
      {"delete splits text", {"xy\x7fz"}, {{TokenText, 0, 2}, {TokenControl, 2, 3}, {TokenText, 3, 4}}},
      {"text per feed", {"a", "b"}, {{TokenText, 0, 1}, {TokenText, 1, 2}}},
      {"escape and C1 as text", {"\x1b" "7\xc2\x9b"}, {{TokenEscape, 0, 2}, {TokenText, 2, 4}}},
  };
  for (const Case& c : cases) {
    std::vector<Token> got = Tokens(c.feeds);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Kind, c.want[i].kind) << c.name << " #" << i;
      EXPECT_EQ(got[i].Start, c.want[i].start) << c.name << " #" << i;
      EXPECT_EQ(got[i].End, c.want[i].end) << c.name << " #" << i;
    }
  }
}

// Text is skipped several bytes at a time; a control byte or DEL ends it
// wherever it falls.
TEST(TokenizerTest, TextEndsAtEveryOffset) {
  for (const char stop : {'\n', '\x7f', '\x1b'}) {
    for (size_t n = 0; n < 20; ++n) {
      const std::string text = std::string(n, 'a') + "\xc3\xa9";  // UTF-8 is text
      std::vector<Token> got = Tokens({text + stop + "b"});
      ASSERT_GE(got.size(), 2u) << n;
      EXPECT_EQ(got[0].Kind, TokenText) << n;
      EXPECT_EQ(got[0].End, static_cast<int64_t>(text.size())) << n;
      EXPECT_EQ(got[1].Start, static_cast<int64_t>(text.size())) << n;
    }
  }
}

TEST(TokenizerTest, TokenFields) {
  Token sync = Tokens({"\x1b[?2026h"})[0];
  EXPECT_EQ(sync.Private, '?');
  EXPECT_EQ(sync.Params(), "2026");
  EXPECT_EQ(sync.Final, 'h');
  EXPECT_TRUE(sync.IsSyncBegin());
  EXPECT_FALSE(sync.IsSyncEnd());

  Token osc = Tokens({"\x1b]0;title\a"})[0];
  EXPECT_TRUE(osc.Terminated);
  EXPECT_EQ(osc.Payload(), "0;title");
  EXPECT_EQ(osc.Final, 0);
  EXPECT_FALSE(Tokens({"\x1b]0;t\x1b[1m"})[0].Terminated);

  Token long_params = Tokens({"\x1b[" + std::string(33, '1') + "m"})[0];
  EXPECT_TRUE(long_params.Overflow);
  EXPECT_EQ(long_params.Params().size(), 32u);
  Token param_after_inter = Tokens({"\x1b[?2026 1h"})[0];
  EXPECT_TRUE(param_after_inter.Overflow);
  EXPECT_FALSE(param_after_inter.IsSyncBegin());
}

}  // namespace
}  // namespace corvanta::repaintcapture
