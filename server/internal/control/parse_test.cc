// Parsers of tmux's replies and the splitting of typed text.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "server/internal/control/commands.h"

namespace corvanta::control {
namespace {

TEST(Parse, StatusLinesWindowIDsAndLayout) {
  for (const auto& [text, want] : std::vector<std::pair<std::string, uint16_t>>{
           {"on", 1}, {" off ", 0}, {"2", 2}, {"0", 0}, {"-1", 0}, {"text", 0}, {"", 0}, {"70000", 0}}) {
    EXPECT_EQ(parseStatusLineHeight(text), want) << text;
  }
  for (const char* id : {"@0", "@12", "@18446744073709551615"}) EXPECT_TRUE(isCanonicalWindowID(id)) << id;
  for (const char* id : {"@", "@012", "@+1", "@1a", "12", "@18446744073709551616", "@-1"}) {
    EXPECT_FALSE(isCanonicalWindowID(id)) << id;
  }

  base::Result<LayoutSizeResult> l = parseLayoutSize("80 24 on bottom");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(std::vector<int>({l->Width, l->Height, l->StatusLines, l->StatusTopLines}), std::vector<int>({80, 24, 1, 0}));
  l = parseLayoutSize("80 24 2 top");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(std::vector<int>({l->StatusLines, l->StatusTopLines}), std::vector<int>({2, 2}));
  for (const char* bad : {"0 24 on bottom", "80 24 on", "80 x on top", "80 24 on top extra"}) {
    l = parseLayoutSize(bad);
    ASSERT_FALSE(l.ok()) << bad;
    EXPECT_EQ(l.error().Message(), "tmux layout size \"" + std::string(bad) + "\" is malformed");
  }
}

TEST(Parse, PaneTargetLines) {
  base::Result<PaneTarget> t = parsePaneTarget("$1\t@2\t%3\t1\t0\t0\t2");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, (PaneTarget{"$1", "@2", "%3", false, false, 2}));
  t = parsePaneTarget("$1\t@2\t%3\t1\t1\t1\t3");
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->Active && t->Zoomed);
  for (const auto& [line, message] : std::vector<std::pair<std::string, std::string>>{
           {"$1\t@2\t%3\ttrue\t0\t0\t2", R"(tmux inspect pane target returned invalid window_active "true")"},
           {"$1\t@2\t%3\t1\t2\t0\t2", R"(tmux inspect pane target returned invalid pane_active "2")"},
           {"$1\t@2\t%3\t1\t1\t0\t0", R"(tmux inspect pane target returned invalid window_panes "0")"},
           {"$1\t\t%3\t1\t1\t0\t1", R"(tmux inspect pane target returned invalid output "$1\t\t%3\t1\t1\t0\t1")"},
           {"$1\t@2\t%3\t1\t1\t0", R"(tmux inspect pane target returned invalid output "$1\t@2\t%3\t1\t1\t0")"}}) {
    t = parsePaneTarget(line);
    ASSERT_FALSE(t.ok()) << line;
    EXPECT_EQ(t.error().Message(), message);
  }
}

TEST(Parse, ClientLinesSkipWhatCannotBeRead) {
  const std::vector<ClientInfo> got = parseClientInfos(
      {"123|/dev/pts/1|80|24", "124|/dev/pts/2|0|24", "x|/dev/pts/3|80|24", "", "125| |80|24", "126|a|b"});
  EXPECT_EQ(got, (std::vector<ClientInfo>{{123, "/dev/pts/1", 80, 24}, {124, "/dev/pts/2", 0, 0}}));
}

TEST(Parse, LiteralTextSplitsAtLineBreaksAndChunks) {
  using P = literalSendKeyPart;
  EXPECT_EQ(splitLiteralSendKey("ls\n", 0), (std::vector<P>{{true, "ls"}, {false, "Enter"}}));
  EXPECT_EQ(splitLiteralSendKey("a\r\nb", 0), (std::vector<P>{{true, "a"}, {false, "Enter"}, {false, "Enter"},
                                                              {true, "b"}}));
  EXPECT_TRUE(splitLiteralSendKey("", 0).empty());
  const std::vector<P> long_text = splitLiteralSendKey(std::string(2500, 'x'), 1024);
  ASSERT_EQ(long_text.size(), 3u);
  EXPECT_EQ(long_text[0].text.size(), 1024u);
  EXPECT_EQ(long_text[2].text.size(), 452u);
  // Characters are never split; a bad byte becomes U+FFFD.
  EXPECT_EQ(splitLiteralSendKey("\xC3\xA9\xC3\xA9", 3), (std::vector<P>{{true, "\xC3\xA9"}, {true, "\xC3\xA9"}}));
  EXPECT_EQ(splitLiteralSendKey("a\xFF", 0), (std::vector<P>{{true, "a\xEF\xBF\xBD"}}));
}

}  // namespace
}  // namespace corvanta::control
