#include "server/internal/update/executable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testing/tempdir.h"

namespace corvanta::update {
namespace {

void writeScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

TEST(ResolveExecutablePath, NamesThisTestBinary) {
  auto path = ResolveExecutablePath();
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_TRUE(path->starts_with("/"));
  EXPECT_TRUE(path->ends_with("/corvanta_update_test")) << *path;
}

TEST(ResolveExecutablePath, JoinsRelativePathsAndResolvesLinks) {
  testing::TempDir dir;
  writeScript(dir.Join("real"), "exit 0\n");
  ASSERT_EQ(::symlink(dir.Join("real").c_str(), dir.Join("link").c_str()), 0);
  const std::string real = dir.Join("real");
  struct Case {
    std::string reported, want;
  } cases[] = {
      {"./link", real},
      {"link", real},
      {dir.Join("link"), real},
      {dir.Join("real") + " (deleted)", real},
  };
  for (const auto& c : cases) {
    auto got = detail::resolveExecutable(c.reported, dir.path());
    ASSERT_TRUE(got.ok()) << c.reported << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.reported;
  }

  auto none = detail::resolveExecutable("", dir.path());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), ErrExecutablePathUnknown));
  auto gone = detail::resolveExecutable("missing", dir.path());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "lstat " + dir.Join("missing") + ": no such file or directory");
}

TEST(BinaryVersionAtPath, ReportsTrimmedOutputAndFailures) {
  testing::TempDir dir;
  writeScript(dir.Join("ok"), "[ \"$1\" = version ] || exit 9\necho '  corvanta 1.2.3'\necho warn >&2\n");
  writeScript(dir.Join("fails"), "echo ' broken '\nexit 3\n");
  writeScript(dir.Join("silent"), "exit 4\n");

  auto ok = BinaryVersionAtPath(base::Background(), dir.Join("ok"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, "corvanta 1.2.3\nwarn");

  auto fails = BinaryVersionAtPath(base::Background(), dir.Join("fails"));
  ASSERT_FALSE(fails.ok());
  EXPECT_EQ(fails.error().Message(), "exit status 3: broken");
  auto silent = BinaryVersionAtPath(base::Background(), dir.Join("silent"));
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().Message(), "exit status 4");
  auto missing = BinaryVersionAtPath(base::Background(), dir.Join("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "fork/exec " + dir.Join("missing") + ": no such file or directory");
}

TEST(BinaryVersionAtPath, EndsWithItsContext) {
  testing::TempDir dir;
  writeScript(dir.Join("hangs"), "exec sleep 30\n");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto got = BinaryVersionAtPath(ctx, dir.Join("hangs"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().Message();
}

}  // namespace
}  // namespace corvanta::update
