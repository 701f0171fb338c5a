#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/internal/termstream/termstream.h"

namespace corvanta::termstream {
namespace {

// A chunk of output and whether the scanner should report in it.
struct Chunk {
  std::string data;
  bool want;
};

TEST(BellScanner, FindsBellsOutsideControlStrings) {
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
  };
  const Case cases[] = {
      {"plain", {{"ab\x07" "cd", true}}},
      {"esc then bel", {{"\x1b\x07", true}}},
      {"osc ended by bel", {{"\x1b]0;title\x07", false}}},
      {"dcs hides bel", {{"\x1bPq\x07x\x1b\\", false}}},
      {"bel after st", {{"\x1b]0;t\x1b\\\x07", true}}},
      {"esc inside string then bel does not end it", {{"\x1b]0;a\x1b\x07", false}, {"\x07", false}}},
      {"string split across chunks", {{"\x1bPabc", false}, {"\x07" "def\x1b", false}, {"\\\x07", true}}},
      {"utf-8 9c inside osc is not st", {{"\x1b]0;\xe2\x9c\x9c\x07", false}, {"\x07", true}}},
      {"lone 9c ends osc", {{"\x1b]0;a\x9c\x07", true}}},
      {"sos is not a control string", {{"\x1bXabc\x07", true}}},
      {"csi is not a control string", {{"\x1b[31m\x07", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BellScanner chunked;
    BellScanner bytewise;
    bool want_any = false;
    bool got_bytewise = false;
    for (const Chunk& chunk : c.chunks) {
      EXPECT_EQ(chunked.Feed(chunk.data), chunk.want) << chunk.data;
      want_any |= chunk.want;
      for (char b : chunk.data) got_bytewise |= bytewise.Feed(std::string_view(&b, 1));
    }
    EXPECT_EQ(got_bytewise, want_any);
  }
}

TEST(BellScanner, IdleOnlyBetweenStrings) {
  BellScanner s;
  EXPECT_TRUE(s.Idle());
  s.Feed("\x1b]0;unterminated");
  EXPECT_FALSE(s.Idle());
  s.Feed("\x07");
  EXPECT_TRUE(s.Idle());
  s.Feed("\x1b");
  EXPECT_FALSE(s.Idle());
}

TEST(EscapedBell, DecodesTmuxEscapes) {
  const struct {
    const char* text;
    bool want;
  } cases[] = {
      {"\\007", true},
      {"\\\\007", false},  // a literal backslash, then the text 007
      {"abc\\07", false},  // too few octal digits
      {"\\033\\007", true},
      {"\\e]0;x\\007", false},
      {"\\e]0;x\\e\\\\\\007", true},  // ST written as \e\\, then a bell
      {"\\407", true},                // kept to its low 8 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContainsEscapedBell(c.text), c.want) << c.text;
  }

  BellScanner s;
  EXPECT_FALSE(ContainsEscapedBellWithScanner("\\033]0;x", &s));
  EXPECT_TRUE(ContainsEscapedBellWithScanner("\\007\\007", &s));
}

std::vector<std::string> titles(const std::vector<Notification>& ns) {
  std::vector<std::string> out;
  for (const Notification& n : ns) {
    EXPECT_EQ(n.Source, "osc9");
    EXPECT_EQ(n.Body, "");
    out.push_back(n.Title);
  }
  return out;
}

std::vector<std::string> feedBytewise(NotificationScanner& s, std::string_view data) {
  std::vector<std::string> out;
  for (char b : data) {
    for (std::string& t : titles(s.Feed(std::string_view(&b, 1)))) out.push_back(std::move(t));
  }
  return out;
}

TEST(NotificationScanner, ParsesAndSanitisesOSC9) {
  using V = std::vector<std::string>;
  const std::string letters300(300, 'a');
  const struct {
    std::string data;
    V want;
  } cases[] = {
      {"\x1b]9;hello\x07", {"hello"}},
      {"\x1b]9;hello\x1b\\", {"hello"}},
      {"x\x1b]9;one\x07y\x1b]9;two\x9c", {"one", "two"}},
      {"\x1b]9;4;1;50\x07\x1b]9;4\x07", {}},
      {"\x1b]9;42\x07", {"42"}},
      {"\x1b]777;notify;a;b\x07", {}},
      {"9;plain text", {}},
      {"\x1b]9;two\nwords\x07", {"two words"}},
      {"\x1b]9;\n a\r\n\tb \x07", {"a b"}},
      {"\x1b]9;a\xff" "b\xc2\x85" "c\x07", {"abc"}},
      {"\x1b]9;\x01\x02\x7f\x07", {}},
      {"\x1b]9;" + letters300 + "\x07", {std::string(240, 'a')}},
      {"\x1b]9;caf\xc3\xa9\x07", {"caf\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    NotificationScanner whole;
    EXPECT_EQ(titles(whole.Feed(c.data)), c.want) << c.data;
    NotificationScanner bytewise;
    EXPECT_EQ(feedBytewise(bytewise, c.data), c.want) << c.data;
    EXPECT_TRUE(whole.Idle());
  }
}

TEST(NotificationScanner, PayloadLimitIs4096Bytes) {
  for (size_t size : {size_t{4096}, size_t{4097}}) {
    SCOPED_TRACE(size);
    // "9;" counts towards the payload.
    const std::string text(size - 2, 'x');
    const std::string data = "\x1b]9;" + text + "\x07" + "\x1b]9;next\x07";
    const std::vector<std::string> want = size == 4096 ? std::vector<std::string>{text.substr(0, 240), "next"}
                                                       : std::vector<std::string>{"next"};
    NotificationScanner whole;
    EXPECT_EQ(titles(whole.Feed(data)), want);
    NotificationScanner bytewise;
    EXPECT_EQ(feedBytewise(bytewise, data), want);
    EXPECT_TRUE(bytewise.Idle());
  }
}

TEST(NotificationScanner, EscapedOutputKeepsStateAcrossLines) {
  NotificationScanner s;
  EXPECT_TRUE(ScanEscapedNotificationsWithScanner("\\033]9;hel", &s).empty());
  EXPECT_FALSE(s.Idle());
  EXPECT_EQ(titles(ScanEscapedNotificationsWithScanner("lo\\134\\033\\\\", &s)), std::vector<std::string>{"hello\\"});
  EXPECT_TRUE(ScanEscapedNotificationsWithScanner("\\033]9;x\\007", nullptr).empty());
}

TEST(OSCLeakScanner, ReportsAtTheByteThatCompletesALeak) {
  const std::string leak = "11;rgb:1e1e/1e1e/1e1e10;rgb:d4d4/d";
  const struct {
    const char* name;
    std::string data;
    bool want;
  } cases[] = {
      {"two replies run together", leak, true},
      {"bracket between replies", "11;rgb:1e1e/1e1e/1e1e]10;rgb:d4d4/d", true},
      {"two-group body", "10;rgb:ff/00" "11;rgb:1/2", true},
      {"escape sequence does not break the text", "11;rgb:1e1e/1e1e/1e1e\x1b[0m10;rgb:d4d4/d", true},
      {"window trimmed mid leak", std::string(120, 'x') + leak, true},
      {"line feed resets", "11;rgb:1e1e/1e1e/1e1e\n10;rgb:d4d4/d", false},
      {"not a colour reply number", "13;rgb:1e1e/1e1e/1e1e10;rgb:d4d4/d", false},
      {"one group", "11;rgb:1e1e10;rgb:d4d4/d", false},
      {"five hex digits", "11;rgb:1e1e1/1e1e/1e1e10;rgb:d4d4/d", false},
      {"second body not yet complete", "11;rgb:1e1e/1e1e/1e1e10;rgb:d4d4/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OSCLeakScanner whole;
    EXPECT_EQ(whole.Feed(c.data), c.want);
    OSCLeakScanner bytewise;
    size_t reported_at = std::string::npos;
    for (size_t i = 0; i < c.data.size(); ++i) {
      if (bytewise.Feed(c.data.substr(i, 1)) && reported_at == std::string::npos) reported_at = i;
    }
    EXPECT_EQ(reported_at, c.want ? c.data.size() - 1 : std::string::npos);
  }
}

// Long plain runs are taken whole; a leak must be found exactly where
// feeding the bytes one at a time finds it, wherever the window's trimming
// falls relative to the leak and wherever the stream is cut.
TEST(OSCLeakScanner, PiecesMatchBytewiseFeeding) {
  const std::string leak = "11;rgb:1e1e/1e1e/1e1e10;rgb:d4d4/d";
  int found = 0;
  for (size_t pad = 0; pad < 300; ++pad) {
    const std::string x(pad, 'x');
    const std::string filler_with_colon = x + "a:b" + std::string(pad % 70, 'y');
    // A byte that is not plain text, put between the replies, undoes the leak.
    const std::string broken_leaks[] = {leak.substr(0, 21) + "\n" + leak.substr(21),
                                        leak.substr(0, 21) + "\xc3\xa9" + leak.substr(21),
                                        leak.substr(0, 21) + "\x7f" + leak.substr(21)};
    const std::pair<std::string, std::string> streams[] = {
        {x, leak}, {filler_with_colon, leak}, {x, broken_leaks[0]}, {x, broken_leaks[1]}, {x, broken_leaks[2]}};
    for (const auto& [filler, tail] : streams) {
      const std::string data = filler + tail;
      for (size_t cut : {size_t{0}, filler.size() / 2, filler.size(), filler.size() + 9, filler.size() + 25}) {
        SCOPED_TRACE(testing::Message() << "pad " << pad << " filler " << filler.size() << " cut " << cut);
        OSCLeakScanner pieces, bytewise;
        bool got = false, want = false;
        for (std::string_view piece : {std::string_view(data).substr(0, cut), std::string_view(data).substr(cut)}) {
          got |= pieces.Feed(piece);
          for (char c : piece) want |= bytewise.Feed(std::string_view(&c, 1));
        }
        ASSERT_EQ(got, want);
        found += want;
      }
    }
  }
  EXPECT_GT(found, 0);
}

TEST(StripMouseReports, RemovesSGRAndX10Reports) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"a\x1b[<0;10;5Mb\x1b[<64;1;1m", "ab"},
      {"\x1b[<0;10;5", "\x1b[<0;10;5"},                                 // no final byte
      {"\x1b[<12345678901;1;1M", "\x1b[<12345678901;1;1M"},             // 11 digits
      {"\x1b[<0;1M", "\x1b[<0;1M"},                                     // two numbers
      {"x\x1b[M !!y", "xy"},                                            // X10
      {"\x1b[M \x1f!", "\x1b[M \x1f!"},                                 // byte below 0x20
      {"\x1b[M  ", "\x1b[M  "},                                         // cut off
      {"\x1b[A\x1b[", "\x1b[A\x1b["},
  };
  for (const auto& c : cases) EXPECT_EQ(StripMouseReports(c.in), c.want) << c.in;
}

TEST(SplitQueryReplies, SeparatesRepliesFromTypedInput) {
  using Seg = std::pair<std::string, bool>;
  const struct {
    std::string in;
    std::vector<Seg> want;
  } cases[] = {
      {"", {}},
      {"ls\r", {{"ls\r", false}}},
      {"abc\x1b[?1;2c\x1b]11;rgb:0000/0000/0000\x07" "def",
       {{"abc", false}, {"\x1b[?1;2c\x1b]11;rgb:0000/0000/0000\x07", true}, {"def", false}}},
      {"\x1b[>0;276;0c", {{"\x1b[>0;276;0c", true}}},
      {"\x1b[?997;1n\x1b[?997;2n", {{"\x1b[?997;1n\x1b[?997;2n", true}}},
      {"\x1b[997;1n", {{"\x1b[997;1n", false}}},
      {"\x1b[?997;3n", {{"\x1b[?997;3n", false}}},
      {"\x1b[?;c", {{"\x1b[?;c", false}}},
      {"\x1b]4;12;rgb:ff/0/a\x1b\\x", {{"\x1b]4;12;rgb:ff/0/a\x1b\\", true}, {"x", false}}},
      {"\x1b]4;1234;rgb:ff/0/a\x07", {{"\x1b]4;1234;rgb:ff/0/a\x07", false}}},
      {"\x1b]12;rgb:ff/0\x07", {{"\x1b]12;rgb:ff/0\x07", false}}},
      {"\x1bP>|term 1.0\x1b\\", {{"\x1bP>|term 1.0\x1b\\", true}}},
      {"\x1b[A", {{"\x1b[A", false}}},
  };
  for (const auto& c : cases) {
    std::vector<Seg> got;
    for (const InputSegment& s : SplitQueryReplies(c.in)) {
      EXPECT_GE(s.Data.data(), c.in.data());  // a view into the input
      got.emplace_back(std::string(s.Data), s.Reply);
    }
    EXPECT_EQ(got, c.want) << c.in;
  }
  const std::string long_version = "\x1bP>|" + std::string(257, 'v') + "\x1b\\";
  EXPECT_FALSE(SplitQueryReplies(long_version).front().Reply);
  EXPECT_TRUE(SplitQueryReplies("\x1bP>|" + std::string(256, 'v') + "\x1b\\").front().Reply);
}

TEST(DropColorReplies, KeepsOtherRepliesAndTrailingInput) {
  const std::string osc11 = "\x1b]11;rgb:0000/0000/0000\x07";
  const std::string osc12 = "\x1b]12;rgb:ffff/ffff/ffff\x1b\\";
  const std::string osc4 = "\x1b]4;1;rgb:ff/00/00\x07";
  const std::string da = "\x1b[?62c";
  const struct {
    std::string in, want;
  } cases[] = {
      {osc11 + osc12, osc12},
      {osc11 + "typed", "typed"},
      {osc4 + da + "\x1b]10;rgb:1/2/3\x07", da},
      {"x" + osc11, "x" + osc11},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DropColorReplies(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvanta::termstream
