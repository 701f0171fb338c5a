#include "server/internal/multiplexproto/opaque.h"

#include <gtest/gtest.h>

#include <string>

namespace corvanta::multiplexproto {
namespace {

TEST(ValidateOpaqueString, ChecksInOrder) {
  struct Case {
    std::string value;
    size_t max;
    const char* want;  // "" for accepted
  };
  const Case cases[] = {
      {"", 0, "session_id must not be empty"},
      {"", 1024, "session_id must not be empty"},
      {"a\xff", 1024, "session_id must be valid UTF-8"},
      // Invalid UTF-8 is reported before the length.
      {std::string(2000, 'a') + "\xff", 1024, "session_id must be valid UTF-8"},
      {std::string(1025, 'a'), 1024, "session_id exceeds 1024 bytes"},
      // The length is checked before control characters.
      {std::string(1024, 'a') + "\t", 1024, "session_id exceeds 1024 bytes"},
      {"a\tb", 1024, "session_id contains control characters"},
      {std::string("a\0b", 3), 1024, "session_id contains control characters"},
      {"a\x7f", 1024, "session_id contains control characters"},
      {"\n", 1024, "session_id contains control characters"},
      {std::string(1024, 'a'), 1024, ""},
      {"a b~", 1024, ""},
      {"\xc2\x85", 1024, ""},           // U+0085, a C1 control, is accepted
      {"\xc2\x9f\xe2\x82\xac", 5, ""},  // exactly at the byte limit
      {"\xe2\x82\xac", 2, "session_id exceeds 2 bytes"},
  };
  for (const Case& c : cases) {
    base::Error err = ValidateOpaqueString(c.value, "session_id", c.max);
    if (*c.want == '\0') {
      EXPECT_FALSE(err) << c.value.size() << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.value.size();
    }
  }
}

}  // namespace
}  // namespace corvanta::multiplexproto
