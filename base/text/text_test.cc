#include "base/text/text.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/bytescan.h"
#include "testing/textrules.h"

namespace base::text {
namespace {

using corvanta::testing::CaseBytes;
using corvanta::testing::LoadTextRules;
using Json = nlohmann::json;

// Runs `check` on every case of `fn` in `file`, naming the line on failure.
void ForEachCase(const char* file, const char* fn, const std::function<void(const Json&)>& check) {
  for (const auto& c : LoadTextRules(file, fn)) {
    SCOPED_TRACE(std::string(file) + ":" + std::to_string(c.line));
    check(c.data);
  }
}

void ExpectStringFn(const char* fn, const std::function<std::string(const Json&)>& run) {
  ForEachCase("text.jsonl", fn, [&](const Json& c) { EXPECT_EQ(run(c), CaseBytes(c, "out")); });
}

TEST(TextRules, EveryCaseHasAChecker) {
  const std::vector<std::string> known = {"trim_space", "to_valid_utf8", "valid_utf8", "decode_runes",
                                          "equal_fold", "to_upper",      "to_lower"};
  for (const auto& c : LoadTextRules("text.jsonl")) {
    std::string fn = c.data.at("fn");
    EXPECT_NE(std::find(known.begin(), known.end(), fn), known.end()) << "line " << c.line << ": " << fn;
  }
}

TEST(TextRules, TrimSpace) {
  ExpectStringFn("trim_space", [](const Json& c) { return std::string(TrimSpace(CaseBytes(c, "in"))); });
}

TEST(TextRules, ToValidUTF8) {
  ExpectStringFn("to_valid_utf8", [](const Json& c) {
    return ToValidUTF8(CaseBytes(c, "in"), CaseBytes(c, "replacement"));
  });
}

TEST(TextRules, ValidUTF8) {
  ForEachCase("text.jsonl", "valid_utf8", [](const Json& c) {
    EXPECT_EQ(ValidUTF8(CaseBytes(c, "in")), c.at("out").get<bool>());
  });
}

TEST(TextRules, DecodeRunes) {
  ForEachCase("text.jsonl", "decode_runes", [](const Json& c) {
    std::string in = CaseBytes(c, "in");
    std::vector<std::pair<uint32_t, size_t>> got, want;
    for (std::string_view s = in; !s.empty();) {
      Decoded d = DecodeRune(s);
      got.emplace_back(d.rune, d.size);
      s.remove_prefix(d.size);
    }
    for (const auto& p : c.at("out")) want.emplace_back(p.at(0).get<uint32_t>(), p.at(1).get<size_t>());
    EXPECT_EQ(got, want);
    // Decoding backwards must see the same characters in reverse order.
    std::vector<std::pair<uint32_t, size_t>> back;
    for (std::string_view s = in; !s.empty();) {
      Decoded d = DecodeLastRune(s);
      back.emplace(back.begin(), d.rune, d.size);
      s.remove_suffix(d.size);
    }
    EXPECT_EQ(back, want);
    EXPECT_EQ(RuneCount(in), want.size());
  });
}

TEST(TextRules, EqualFold) {
  auto check = [](const Json& c) {
    std::string a = CaseBytes(c, "a"), b = CaseBytes(c, "b");
    bool want = c.at("out").get<bool>();
    EXPECT_EQ(EqualFold(a, b), want) << a << " vs " << b;
    EXPECT_EQ(EqualFold(b, a), want) << b << " vs " << a;
  };
  ForEachCase("text.jsonl", "equal_fold", check);
  // The release that made the files predates simple foldings between the
  // canonically equivalent Greek letters; the Unicode 15 tables agree.
  ForEachCase("version_sensitive.jsonl", "equal_fold", check);
}

TEST(TextRules, ToUpperToLower) {
  ExpectStringFn("to_upper", [](const Json& c) { return ToUpper(CaseBytes(c, "in")); });
  ExpectStringFn("to_lower", [](const Json& c) { return ToLower(CaseBytes(c, "in")); });
}

TEST(Text, CutAtRuneBoundary) {
  const std::string mixed = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // a é 中 😀: lengths 1 2 3 4
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 0, ""},
      {"abc", 5, "abc"},
      {mixed, 10, mixed},
      {mixed, 1, "a"},
      {mixed, 2, "a"},                          // inside é
      {mixed, 3, "a\xC3\xA9"},                  // right after é
      {mixed, 5, "a\xC3\xA9"},                  // inside 中
      {mixed, 9, "a\xC3\xA9\xE4\xB8\xAD"},      // last byte of 😀 missing
      {"\xE4\xB8\xAD", 0, ""},
      {"\x80\x80\x80\x80\x80", 2, "\x80\x80"},  // stray continuation bytes stand alone
      {"\xFF\x80x", 1, "\xFF"},
      {"\xE4\xB8" "a", 1, "\xE4"},             // truncated lead byte is its own character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutAtRuneBoundary(c.in, c.max), c.want) << "max " << c.max << " of " << c.in;
  }
}

TEST(Text, DecodeLastRuneAndRuneCount) {
  struct Case {
    std::string in;
    Rune last;
    size_t last_size;
    size_t count;
  };
  const Case cases[] = {
      {"", kRuneError, 0, 0},
      {"a\xC3\xA9", 0xE9, 2, 2},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, 1},
      {"\x9F\x98\x80", kRuneError, 1, 3},      // continuation bytes without a lead
      {"a\xF0\x9F\x98", kRuneError, 1, 4},     // truncated 4-byte character
      {"\xE4\xB8\xAD\x80", kRuneError, 1, 2},  // one continuation byte too many
      {"\xED\xA0\x80", kRuneError, 1, 3},      // surrogate
  };
  for (const auto& c : cases) {
    Decoded d = DecodeLastRune(c.in);
    EXPECT_EQ(d.rune, c.last) << c.in;
    EXPECT_EQ(d.size, c.last_size) << c.in;
    EXPECT_EQ(RuneCount(c.in), c.count) << c.in;
  }
}

TEST(Text, EncodeRune) {
  const std::map<int64_t, std::string> cases = {
      {0x41, "A"},
      {0x7FF, "\xDF\xBF"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},    // surrogate
      {0x110000, "\xEF\xBF\xBD"},  // past the last character
  };
  for (const auto& [r, want] : cases) {
    EXPECT_EQ(EncodeRune(static_cast<Rune>(r)), want) << r;
    EXPECT_EQ(ValidRune(r), want != "\xEF\xBF\xBD") << r;
  }
  EXPECT_FALSE(ValidRune(-1));
}

TEST(Text, CharacterClasses) {
  struct Case {
    Rune r;
    bool print, graphic, space, control, letter, digit;
  };
  const Case cases[] = {
      {' ', true, true, true, false, false, false},
      {'\t', false, false, true, true, false, false},
      {'7', true, true, false, false, false, true},
      {0x7F, false, false, false, true, false, false},
      {0x85, false, false, true, true, false, false},
      {0xA0, false, true, true, false, false, false},      // no-break space
      {0xAD, false, false, false, false, false, false},    // soft hyphen (format)
      {0xE9, true, true, false, false, true, false},       // é
      {0x0301, true, true, false, false, false, false},    // combining acute
      {0x0663, true, true, false, false, false, true},     // Arabic-Indic three
      {0x2003, false, true, true, false, false, false},    // em space
      {0x2028, false, false, true, false, false, false},   // line separator
      {0x200B, false, false, false, false, false, false},  // zero width space
      {0x1F600, true, true, false, false, false, false},   // emoji (symbol)
      {0x0378, false, false, false, false, false, false},  // unassigned
      {0xE000, false, false, false, false, false, false},  // private use
      {0x110000, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.r));
    EXPECT_EQ(IsPrint(c.r), c.print);
    EXPECT_EQ(IsGraphic(c.r), c.graphic);
    EXPECT_EQ(IsSpace(c.r), c.space);
    EXPECT_EQ(IsControl(c.r), c.control);
    EXPECT_EQ(IsLetter(c.r), c.letter);
    EXPECT_EQ(IsDigit(c.r), c.digit);
  }
}

// Each word test must see its byte in every lane, and a near miss in a
// lane (and the borrow or carry it causes) must not set it off.
TEST(ByteScan, WordTestsFindTheirByteInEveryLane) {
  for (int lane = 0; lane < 8; ++lane) {
    auto word = [&](uint8_t b) {
      uint64_t w = 0x4141414141414141ULL;  // 'A' everywhere
      std::memcpy(reinterpret_cast<char*>(&w) + lane, &b, 1);
      return w;
    };
    EXPECT_NE(AnyByteBelow(word(0x1f), 0x20), 0u) << lane;
    EXPECT_EQ(AnyByteBelow(word(0x20), 0x20), 0u) << lane;
    EXPECT_NE(AnyByteAbove(word(0x7f), 0x7e), 0u) << lane;
    EXPECT_NE(AnyByteAbove(word(0xff), 0x7e), 0u) << lane;
    EXPECT_EQ(AnyByteAbove(word(0x7e), 0x7e), 0u) << lane;
    EXPECT_NE(AnyByteEqual(word(':'), ':'), 0u) << lane;
    EXPECT_EQ(AnyByteEqual(word(';'), ':'), 0u) << lane;
    EXPECT_EQ(AnyByteEqual(word('9'), ':'), 0u) << lane;
  }
  const std::string text = std::string(21, 'a') + ":" + std::string(9, 'b');
  const char* stop = ScanBytesUntil(
      text.data(), text.data() + text.size(), [](uint64_t w) { return AnyByteEqual(w, ':') != 0; },
      [](uint8_t b) { return b == ':'; });
  EXPECT_EQ(stop - text.data(), 21);
}

}  // namespace
}  // namespace base::text
