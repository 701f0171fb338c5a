#include "base/base64/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace base::base64 {
namespace {

TEST(Base64, EncodesEachForm) {
  struct Case {
    const Encoding& enc;
    std::string in, out;
  };
  const Case cases[] = {
      {StdEncoding, "", ""},
      {StdEncoding, "f", "Zg=="},
      {StdEncoding, "fo", "Zm8="},
      {StdEncoding, "foo", "Zm9v"},
      {StdEncoding, "\xfb\xff", "+/8="},
      {URLEncoding, "\xfb\xff", "-_8="},
      {RawStdEncoding, "fo", "Zm8"},
      {RawURLEncoding, "\xfb\xff\xfe", "-__-"},
      {RawURLEncoding, "f", "Zg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.enc.Encode(c.in), c.out);
    EXPECT_EQ(c.enc.EncodedLen(c.in.size()), c.out.size());
    Result<std::string> back = c.enc.Strict().Decode(c.out);
    ASSERT_TRUE(back.ok()) << c.out << ": " << back.error().Message();
    EXPECT_EQ(*back, c.in);
  }
}

TEST(Base64, DecodeRefusals) {
  struct Case {
    const Encoding& enc;
    std::string in;
    std::string err;  // "" when accepted
  };
  const Encoding strict_url = RawURLEncoding.Strict();
  const Encoding strict_std = StdEncoding.Strict();
  const Case cases[] = {
      {strict_url, "YQ=", "illegal base64 data at input byte 2"},  // padding is outside the raw alphabet
      {strict_url, "a+b", "illegal base64 data at input byte 1"},
      {strict_url, "a/b", "illegal base64 data at input byte 1"},
      {strict_url, "Y", "illegal base64 data at input byte 0"},
      {strict_url, "YR", "illegal base64 data at input byte 0"},  // unused bits set
      {RawURLEncoding, "YR", ""},                                  // accepted unless strict
      {strict_url, "YWJ", "illegal base64 data at input byte 2"},
      {strict_url, "YW\nJj", ""},  // line breaks are skipped
      {strict_std, "YQ", "illegal base64 data at input byte 0"},
      {strict_std, "YQ=", "illegal base64 data at input byte 3"},
      {strict_std, "YQ==YQ==", "illegal base64 data at input byte 4"},
      {strict_std, "Y===", "illegal base64 data at input byte 1"},
      {strict_std, "YR==", "illegal base64 data at input byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> got = c.enc.Decode(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.err);
      EXPECT_NE(As<CorruptInputError>(got.error()), nullptr);
    }
  }
}

}  // namespace
}  // namespace base::base64
