#include "dravik2/internal/sqliteuri/sqliteuri.h"

#include <gtest/gtest.h>

namespace dravik2::sqliteuri {
namespace {

TEST(FileURL, EscapesThePathAndEncodesTheQuerySorted) {
  URL u = FileURL("/tmp/a b/x?mode=ro#y/db");
  Values q;
  q.Add("mode", "rwc");
  q.Add("_pragma", "busy_timeout(5000)");
  q.Add("_pragma", "foreign_keys(1)");
  u.raw_query = q.Encode();
  EXPECT_EQ(u.String(),
            "file:///tmp/a%20b/x%3Fmode=ro%23y/db?_pragma=busy_timeout%285000%29&_pragma=foreign_keys%281%29&mode=rwc");
  EXPECT_EQ(FileURL("rel.db").String(), "file:///rel.db");
  EXPECT_EQ(FileURL("C:\\x\\y", '\\').String(), "file:///C:/x/y");

  Values back;
  ASSERT_TRUE(ParseQuery(q.Encode(), &back));
  ASSERT_EQ(back.items().size(), 3u);
  EXPECT_EQ(back.items()[0].second, "busy_timeout(5000)");
  EXPECT_EQ(back.items()[2], (std::pair<std::string, std::string>("mode", "rwc")));
  EXPECT_FALSE(ParseQuery("a=%2", &back));
  EXPECT_FALSE(ParseQuery("a=%zz", &back));
}

}  // namespace
}  // namespace dravik2::sqliteuri
