#include "base/rand/rand.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace base::rand
