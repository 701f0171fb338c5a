#include "server/internal/applog/content.h"

#include <gtest/gtest.h>

#include <string>

namespace corvanta::applog {
namespace {

TEST(ContentRedaction, OnlyTheValueTrueUnderTheKeyMarks) {
  const base::Context plain = base::Background();
  EXPECT_FALSE(ContentRedacted(plain));
  EXPECT_EQ(ContentForLog(plain, "send-keys -l secret"), "send-keys -l secret");

  const base::Context marked = WithContentRedaction(plain);
  EXPECT_TRUE(ContentRedacted(marked));
  EXPECT_EQ(ContentForLog(marked, "send-keys -l secret"), "<redacted>");
  // The mark travels down the call tree.
  auto [child, cancel] = base::WithCancel(marked);
  EXPECT_TRUE(ContentRedacted(child));
  cancel();

  EXPECT_FALSE(ContentRedacted(base::WithValue(plain, detail::contentRedactionKey(), false)));
  EXPECT_FALSE(ContentRedacted(base::WithValue(plain, detail::contentRedactionKey(), std::string("true"))));
}

}  // namespace
}  // namespace corvanta::applog
