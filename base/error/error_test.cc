#include "base/error/error.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "testing/textrules.h"

namespace base {
namespace {

TEST(Error, SentinelsMatchByIdentity) {
  const Error a = New("same text");
  const Error b = New("same text");
  EXPECT_TRUE(Is(a, a));
  EXPECT_FALSE(Is(a, b));
  EXPECT_TRUE(Is(Wrapped("outer: same text", {Wrapped("mid", {a})}), a));
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(a, Error()));
  EXPECT_FALSE(Is(Error(), a));
  EXPECT_EQ(Error().Message(), "");
  EXPECT_TRUE(Error().ok());
}

TEST(Error, ErrnoMatchesOsSentinels) {
  struct Case {
    int errnum;
    const Error* matches;  // nullptr: none of the three
  };
  const Case cases[] = {
      {ENOENT, &ErrNotExist}, {EEXIST, &ErrExist},     {ENOTEMPTY, &ErrExist},
      {EACCES, &ErrPermission}, {EPERM, &ErrPermission}, {EIO, nullptr}, {ENOTDIR, nullptr},
  };
  for (const Case& c : cases) {
    // Through a path error too, as the OS layer reports them.
    const Error err = PathErr("open", "/x", c.errnum);
    for (const Error* sentinel : {&ErrNotExist, &ErrExist, &ErrPermission}) {
      EXPECT_EQ(Is(err, *sentinel), sentinel == c.matches) << c.errnum << " vs " << sentinel->Message();
    }
    EXPECT_EQ(ErrnoOf(err), c.errnum);
  }
  EXPECT_EQ(ErrnoOf(New("plain")), 0);
}

TEST(Error, JoinSkipsNullsAndWrapsAll) {
  const Error a = New("a");
  const Error b = New("b");
  EXPECT_FALSE(Join({Error(), Error()}));
  EXPECT_FALSE(Join(std::vector<Error>{}));

  const Error joined = Join({Error(), a, Error(), b});
  EXPECT_EQ(joined.Message(), "a\nb");
  EXPECT_EQ(Unwrap(joined).size(), 2u);
  EXPECT_TRUE(Is(joined, a));
  EXPECT_TRUE(Is(joined, b));
  EXPECT_EQ(Join({Error(), a}).Message(), "a");
}

TEST(Error, OsErrorTexts) {
  EXPECT_EQ(PathErr("stat", "/a b", ENOENT).Message(), "stat /a b: no such file or directory");
  EXPECT_EQ(SyscallErr("connect", ECONNREFUSED).Message(), "connect: connection refused");
  const Error link = LinkErr("rename", "/a", "/b", EXDEV);
  EXPECT_EQ(link.Message(), "rename /a /b: invalid cross-device link");
  ASSERT_NE(As<LinkError>(link), nullptr);
  EXPECT_EQ(As<LinkError>(link)->new_path(), "/b");
  EXPECT_EQ(As<PathError>(link), nullptr);
}

TEST(Error, ResultFromNullErrorIsAFailure) {
  Result<int> r = Error();
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error());
  EXPECT_EQ(r.error(), detail::NullResultError());

  Result<std::string> v = std::string("x");
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v.error());
  EXPECT_EQ(*v, "x");
  EXPECT_EQ(Result<int>(New("e")).value_or(7), 7);
}

TEST(Error, ErrnoTextMatchesReference) {
  for (const auto& c : corvanta::testing::LoadTextRules("os_error.jsonl", "errno_text")) {
    EXPECT_EQ(ErrnoText(c.data.at("in").get<int>()), c.data.at("out").get<std::string>())
        << "os_error.jsonl:" << c.line;
  }
  EXPECT_EQ(ErrnoText(-1), "errno -1");
  EXPECT_EQ(Errno(ENOENT).Message(), "no such file or directory");
}

}  // namespace
}  // namespace base
