#include "base/encoding/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::encoding {
namespace {

using namespace std::string_literals;

// "" as `err` means success with `out`.
struct DecodeCase {
  std::string in;
  std::string out;
  std::string err;
};

void RunDecodeCases(const char* name, Result<std::string> (*decode)(std::string_view),
                    const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(std::string(name) + " " + testing::PrintToString(c.in));
    Result<std::string> got = decode(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got.ok()) << testing::PrintToString(*got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(EncodingTest, HexDecodeAsReference) {
  RunDecodeCases("hex", HexDecode,
                 {
                     {"", "", ""},
                     {"0aFf", "\x0a\xff", ""},
                     {"00", "\0"s, ""},
                     {"0g", "", "encoding/hex: invalid byte: U+0067 'g'"},
                     {"g0", "", "encoding/hex: invalid byte: U+0067 'g'"},
                     {"abc", "", "encoding/hex: odd length hex string"},
                     {"a", "", "encoding/hex: odd length hex string"},
                     // The invalid last byte of an odd input is named before the length.
                     {"abz", "", "encoding/hex: invalid byte: U+007A 'z'"},
                     {"0\x01", "", "encoding/hex: invalid byte: U+0001"},
                     {"\xff" "0", "", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
                 });
  EXPECT_TRUE(Is(HexDecode("abc").error(), ErrHexLength));
  Error invalid = HexDecode("0g").error();
  const auto* bad = As<InvalidByteError>(invalid);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->byte(), 'g');
}

TEST(EncodingTest, HexRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= all.size(); n += 1 + n / 3) {
    std::string data = all.substr(all.size() - n);
    SCOPED_TRACE(n);
    EXPECT_EQ(*HexDecode(HexEncode(data)), data);
  }
  EXPECT_EQ(HexEncode("\x01\xab\xff"), "01abff");
}

TEST(EncodingTest, BigEndian) {
  std::string out;
  AppendUint16(out, 0x0102);
  AppendUint32(out, 0x03040506);
  AppendUint64(out, 0x0708090a0b0c0dfeULL);
  EXPECT_EQ(out, "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\xfe");
  EXPECT_EQ(Uint16(out), 0x0102);
  EXPECT_EQ(Uint32(std::string_view(out).substr(2)), 0x03040506u);
  EXPECT_EQ(Uint64(std::string_view(out).substr(6)), 0x0708090a0b0c0dfeULL);
  char buf[8];
  PutUint64(buf, ~0ULL);
  EXPECT_EQ(Uint64(std::string_view(buf, 8)), ~0ULL);
  PutUint32(buf, 0x80000001u);
  EXPECT_EQ(Uint32(std::string_view(buf, 4)), 0x80000001u);
  PutUint16(buf, 0xfffe);
  EXPECT_EQ(Uint16(std::string_view(buf, 2)), 0xfffe);
}

TEST(EncodingTest, URLEscapes) {
  struct Case {
    std::string in, path, query;
  };
  const std::vector<Case> cases = {
      {"az-AZ_09.~", "az-AZ_09.~", "az-AZ_09.~"},
      {"a/b c", "a%2Fb%20c", "a%2Fb+c"},
      {"$&+,:;=@", "$&+%2C:%3B=@", "%24%26%2B%2C%3A%3B%3D%40"},
      {"?#%\xff", "%3F%23%25%FF", "%3F%23%25%FF"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(PathEscape(tc.in), tc.path);
    EXPECT_EQ(QueryEscape(tc.in), tc.query);
  }
}

}  // namespace
}  // namespace base::encoding
