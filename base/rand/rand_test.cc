#include "base/rand/rand.h"

#include <gtest/gtest.h>

#include "base/error/io.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>

namespace base::rand {
namespace {

TEST(RandTest, IdentifierFormats) {
  struct Case {
    const char* name;
    std::function<Result<std::string>()> make;
    size_t length;
    std::string alphabet;
  };
  const std::string base64url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const Case cases[] = {
      {"digits", [] { return Digits(40); }, 40, "0123456789"},
      {"base32", [] { return Base32ID(10); }, 10, "abcdefghijklmnopqrstuvwxyz234567"},
      {"hex", [] { return Hex(16); }, 32, "0123456789abcdef"},
      {"base64url 32", [] { return Base64URLID(32); }, 43, base64url},
      {"base64url 16", [] { return Base64URLID(16); }, 22, base64url},
      {"base64url 3", [] { return Base64URLID(3); }, 4, base64url},
      {"bytes", [] { return Bytes(0); }, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> a = c.make();
    Result<std::string> b = c.make();
    ASSERT_TRUE(a.ok()) << a.error().Message();
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(a->size(), c.length);
    EXPECT_EQ(a->find_first_not_of(c.alphabet), std::string::npos) << *a;
    if (c.length >= 10) {
      EXPECT_NE(*a, *b);
    }
  }
}

TEST(RandTest, DigitsCoverEveryDigitAndUint64Varies) {
  Result<std::string> digits = Digits(2000);
  ASSERT_TRUE(digits.ok());
  EXPECT_EQ(std::set<char>(digits->begin(), digits->end()).size(), 10u);

  std::set<uint64_t> seen;
  for (int i = 0; i < 8; ++i) {
    Result<uint64_t> v = Uint64();
    ASSERT_TRUE(v.ok());
    seen.insert(*v);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(RandTest, ReadFullFromPieces) {
  // A source that hands out `avail` bytes at most `step` at a time.
  auto trickle = [](size_t avail, size_t step) -> Source {
    return [avail, step](std::span<unsigned char> out) mutable -> Result<size_t> {
      size_t n = std::min({avail, step, out.size()});
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(0xA0 + i);
      avail -= n;
      return n;
    };
  };
  unsigned char buf[16];
  EXPECT_FALSE(ReadFull(trickle(16, 3), buf));
  EXPECT_EQ(buf[15], 0xA0);  // the last piece was one byte
  EXPECT_FALSE(ReadFull(trickle(100, 100), buf));
  EXPECT_EQ(ReadFull(trickle(0, 4), buf), ErrEOF);
  EXPECT_EQ(ReadFull(trickle(15, 4), buf), ErrUnexpectedEOF);
  Error failed = New("source failed");
  EXPECT_EQ(ReadFull([&](std::span<unsigned char>) -> Result<size_t> { return failed; }, buf), failed);
  EXPECT_FALSE(ReadFull(SystemSource(), buf));
}

}  // namespace
}  // namespace base::rand
