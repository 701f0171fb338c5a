#include "dravik2/internal/config/anchor.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dravik2/internal/config/fixture_test.h"
#include "testing/tempdir.h"

namespace dravik2::config::detail {
namespace {

using corvanta::testing::TempDir;

class AnchorTest : public ::testing::Test {
 protected:
  AnchorTest() {
    char* r = ::realpath(tmp_.path().c_str(), nullptr);
    root_ = r;
    ::free(r);
  }
  void Mkdir(const std::string& rel) { ASSERT_EQ(::mkdir((root_ + rel).c_str(), 0700), 0) << rel; }
  // A candidate opened by name, links followed as a caller's path would be.
  Fd Open(const std::string& rel) {
    int fd = ::open((root_ + rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << rel;
    return Fd(fd, rel);
  }

  TempDir tmp_;
  std::string root_;
};

TEST_F(AnchorTest, OpensFromNearestExistingAncestor) {
  Mkdir("/a");
  ASSERT_EQ(::symlink("a", (root_ + "/link").c_str()), 0);
  FdCountGuard fds;
  {
    auto a = openProductionPathAnchor(root_ + "/a/b/c");
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_EQ(a->base.name(), root_ + "/a");
    EXPECT_EQ(a->suffix, (std::vector<std::string>{"b", "c"}));
    EXPECT_FALSE(a->initial.valid());
  }
  EXPECT_EQ(openProductionPathAnchor("/").error().Message(), "production scope cannot be filesystem root: \"/\"");
  auto link = openProductionPathAnchor(root_ + "/link");
  ASSERT_FALSE(link.ok());
  std::string want = "open initial production scope \"" + root_ + "/link\": ";
  EXPECT_EQ(link.error().Message().substr(0, want.size()), want);
}

TEST_F(AnchorTest, OverlapsWalksHandles) {
  Mkdir("/p");
  Mkdir("/p/state");
  Mkdir("/p/state/inner");
  Mkdir("/p/half");
  Mkdir("/other");
  ASSERT_EQ(::symlink("p/state/inner", (root_ + "/into").c_str()), 0);
  FdCountGuard fds;
  auto anchors = openProductionPathAnchors({root_ + "/p/state", root_ + "/p/half/missing/x"});
  ASSERT_TRUE(anchors.ok()) << anchors.error().Message();
  struct Case {
    std::string candidate;
    bool want;
  } cases[] = {
      {"", true},                   // an ancestor of both
      {"/p/state", true},           // the directory itself
      {"/p/state/inner", true},     // inside it
      {"/into", true},              // reached through a link
      {"/p/half", true},            // the deepest existing directory of a missing one
      {"/other", false},
  };
  for (const auto& c : cases) {
    Fd fd = Open(c.candidate);
    auto got = anchors->Overlaps(fd);
    ASSERT_TRUE(got.ok()) << c.candidate << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.candidate;
  }
  EXPECT_TRUE(anchors->Close().ok());
}

TEST_F(AnchorTest, RefusesDirectoriesChangedWhileAnchored) {
  Mkdir("/p");
  Mkdir("/p/state");
  Mkdir("/other");
  FdCountGuard fds;
  const std::string changed = "invalid dravik2 paths: production scope changed while lifecycle lease was held";
  struct Case {
    const char* name;
    std::string path;
    void (*change)(const std::string& root);
  } cases[] = {
      {"created", "/p/new", [](const std::string& r) { ASSERT_EQ(::mkdir((r + "/p/new").c_str(), 0700), 0); }},
      {"replaced", "/p/state",
       [](const std::string& r) {
         ASSERT_EQ(::rename((r + "/p/state").c_str(), (r + "/p/old").c_str()), 0);
         ASSERT_EQ(::mkdir((r + "/p/state").c_str(), 0700), 0);
       }},
  };
  for (const auto& c : cases) {
    auto anchors = openProductionPathAnchors({root_ + c.path});
    ASSERT_TRUE(anchors.ok()) << c.name;
    c.change(root_);
    Fd other = Open("/other");
    auto got = anchors->Overlaps(other);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidPaths)) << c.name;
    EXPECT_EQ(got.error().Message(), changed) << c.name;
    EXPECT_TRUE(anchors->Close().ok());
  }
}

}  // namespace
}  // namespace dravik2::config::detail
