#include "server/internal/hostcolors/hostcolors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanta::hostcolors {
namespace {

std::vector<std::string> sixteen(const char* c = "#000000") { return std::vector<std::string>(16, c); }

TEST(ParsePalette, RefusesBadInput) {
  const struct {
    const char* name;
    std::string fg, bg;
    std::vector<std::string> ansi;
    const char* message;
  } cases[] = {
      {"15 colours", "#000000", "#000000", std::vector<std::string>(15, "#000000"),
       "invalid host color palette: 15 ansi colors, want 16"},
      {"17 colours", "#000000", "#000000", std::vector<std::string>(17, "#000000"),
       "invalid host color palette: 17 ansi colors, want 16"},
      {"non-hex digit", "#00000g", "#000000", sixteen(), "invalid host color palette"},
      {"no number sign", "#000000", "0000000", sixteen(), "invalid host color palette"},
      {"short", "#000000", "#000000", sixteen("#fff"), "invalid host color palette"},
  };
  for (const auto& c : cases) {
    auto got = ParsePalette(c.fg, c.bg, c.ansi);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidPalette)) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
  }
}

TEST(ParsePalette, FillsTheXtermColours) {
  std::vector<std::string> ansi = sixteen();
  ansi[1] = "#AbCdEf";
  auto got = ParsePalette("#1a2b3c", "#ffffff", ansi);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const Palette& p = **got;
  EXPECT_EQ(p.Foreground, (RGB{0x1a, 0x2b, 0x3c}));
  EXPECT_EQ(p.Indexed[1].Hex(), "#abcdef");
  EXPECT_EQ(p.Indexed[16].Hex(), "#000000");
  EXPECT_EQ(p.Indexed[196].Hex(), "#ff0000");
  EXPECT_EQ(p.Indexed[110].Hex(), "#87afd7");
  EXPECT_EQ(p.Indexed[231].Hex(), "#ffffff");
  EXPECT_EQ(p.Indexed[232].Hex(), "#080808");
  EXPECT_EQ(p.Indexed[255].Hex(), "#eeeeee");
  EXPECT_EQ((RGB{255, 0, 10}).Hex(), "#ff000a");
}

// What a found query is, in short.
struct Want {
  int code;
  std::vector<uint8_t> indexes;
  std::string terminator;
  friend bool operator==(const Want&, const Want&) = default;
};

std::vector<Want> describe(const std::vector<Query>& qs, const std::string& input) {
  std::vector<Want> out;
  for (const Query& q : qs) {
    EXPECT_NE(input.find(q.Raw), std::string::npos) << "raw not from the input";
    EXPECT_TRUE(q.Raw.ends_with(q.terminator()));
    out.push_back({q.code(), q.indexes(), q.terminator()});
  }
  return out;
}

std::vector<Want> feedAll(Scanner& s, const std::vector<std::string_view>& chunks, const std::string& input) {
  std::vector<Want> out;
  for (std::string_view c : chunks) {
    for (Want& w : describe(s.Feed(c), input)) out.push_back(std::move(w));
  }
  return out;
}

TEST(Scanner, FindsQueriesHoweverTheStreamIsCut) {
  const std::string bel = "\x07";
  const std::string st = "\x1b\\";
  const std::string filler(1500, 'x');
  std::string pairs254;
  for (int i = 0; i < 254; ++i) pairs254 += ";1;?";
  const std::string pairs255 = pairs254 + ";1;?";
  const std::vector<uint8_t> ones255(255, 1);
  const struct {
    const char* name;
    std::string input;
    std::vector<Want> want;
  } cases[] = {
      {"background, BEL", "\x1b]11;?" + bel, {{11, {}, bel}}},
      {"background, ST", "\x1b]11;?" + st, {{11, {}, st}}},
      {"indexed pairs", "\x1b]4;0;?;255;?" + st, {{4, {0, 255}, st}}},
      {"amid output", "a\x1b[31mb\x1b]10;?" + bel + "c\x1b]4;7;?" + bel, {{10, {}, bel}, {4, {7}, bel}}},
      {"broken query before a real one", "\x1b]10;\x1b]11;?" + bel, {{11, {}, bel}}},
      {"colour set", "\x1b]4;1;rgb:ffff/0000/0000" + bel, {}},
      {"code 12", "\x1b]12;?" + bel, {}},
      {"other osc", "\x1b]0;title" + bel + "\x1b]104;1" + bel, {}},
      {"trailing semicolon", "\x1b]10;?;" + bel + "\x1b]4;1;?;" + bel, {}},
      {"bad indexes", "\x1b]4;001;?" + bel + "\x1b]4;01;?" + bel + "\x1b]4;256;?" + bel, {}},
      {"unpaired index", "\x1b]4;1" + bel + "\x1b]4;1;?;2" + bel, {}},
      {"ESC not followed by backslash", "\x1b]10;?\x1bx\x1b]11;?" + bel, {{11, {}, bel}}},
      {"long output around queries", filler + "\x1b]10;?" + bel + filler + "\x1b]11;?" + st + "y",
       {{10, {}, bel}, {11, {}, st}}},
      {"overlong body", "\x1b]" + std::string(1100, '1') + bel + "\x1b]10;?" + bel, {{10, {}, bel}}},
      // The terminator must begin within 1,024 bytes of the ESC.
      {"terminator at offset 1023", "\x1b]4" + pairs255 + bel, {{4, ones255, bel}}},
      {"ST at offset 1023", "\x1b]4" + pairs255 + st, {{4, ones255, st}}},
      {"terminator at offset 1024", "\x1b]4" + pairs254 + ";10;?" + bel, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view in(c.input);
    Scanner whole;
    EXPECT_EQ(feedAll(whole, {in}, c.input), c.want);
    // Found once, whatever the cut.
    for (size_t cut = 0; cut <= in.size(); ++cut) {
      Scanner s;
      ASSERT_EQ(feedAll(s, {in.substr(0, cut), in.substr(cut)}, c.input), c.want) << "cut at " << cut;
    }
    Scanner bytewise;
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
    EXPECT_EQ(feedAll(bytewise, bytes, c.input), c.want);
  }
}

TEST(Query, RepliesFromThePalette) {
  std::vector<std::string> ansi = sixteen();
  ansi[0] = "#102030";
  auto palette = ParsePalette("#1a2b3c", "#000a0b", ansi);
  ASSERT_TRUE(palette.ok());
  const Palette* p = palette->get();

  Scanner s;
  std::vector<Query> qs = s.Feed(std::string("\x1b]10;?\x07\x1b]11;?\x1b\\\x1b]4;0;?;255;?\x1b\\"));
  ASSERT_EQ(qs.size(), 3u);
  EXPECT_EQ(qs[0].Reply(p), "\x1b]10;rgb:1a1a/2b2b/3c3c\x07");
  EXPECT_EQ(qs[1].Reply(p), "\x1b]11;rgb:0000/0a0a/0b0b\x1b\\");
  EXPECT_EQ(qs[2].Reply(p), "\x1b]4;0;rgb:1010/2020/3030\x1b\\\x1b]4;255;rgb:eeee/eeee/eeee\x1b\\");
  EXPECT_EQ(qs[0].Reply(nullptr), "");
}

TEST(Remove, CutsOutCompleteQueriesOnly) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"a\x1b]10;?\x07" "b\x1b]4;1;?;2;?\x1b\\c", "abc"},
      {"\x1b]4;1;rgb:ffff/0000/0000\x07\x1b]12;?\x07", "\x1b]4;1;rgb:ffff/0000/0000\x07\x1b]12;?\x07"},
      {"x\x1b]11;?\x07\x1b]10;?", "x\x1b]10;?"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Remove(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvanta::hostcolors
