#include "dravik2/internal/config/disposable.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "dravik2/internal/config/fixture_test.h"
#include "dravik2/internal/config/scope_fixture_test.h"
#include "testing/tempdir.h"

namespace dravik2::config {
namespace {

using corvanta::testing::TempDir;

std::set<std::string> Entries(const std::string& path) {
  std::set<std::string> out;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  ::closedir(d);
  return out;
}

TEST(DisposableScopeTest, RefusesParentsNearProduction) {
  TempDir dir;
  Paths paths = SetUnderNew(dir.Join("set"));
  ASSERT_EQ(::mkdir(paths.StateDir.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(paths.StateDir.c_str(), dir.Join("into-state").c_str()), 0);
  FdCountGuard fds;

  for (const char* mode : {"disposable", ""}) {
    Paths other = paths;
    other.Mode = mode;
    EXPECT_EQ(CreateDisposable(dir.path(), other).error().Message(),
              "invalid dravik2 paths: production paths are required");
  }
  for (const std::string& parent : {paths.StateDir, paths.StateDir + "/inner", dir.Join("set"), dir.Join("into-state")}) {
    auto got = CreateDisposable(parent, paths);
    ASSERT_FALSE(got.ok()) << parent;
    EXPECT_EQ(got.error().Message(), "invalid dravik2 paths: disposable parent overlaps production scope") << parent;
  }
  EXPECT_EQ(Entries(paths.StateDir), std::set<std::string>{});
  // Each refusal let the lease go.
  EXPECT_TRUE(detail::acquireProductionLease(paths).ok());
}

TEST(DisposableScopeTest, ExcludedByTheProductionScope) {
  TempDir dir;
  Paths paths = SetUnderNew(dir.Join("set"));
  ASSERT_EQ(::mkdir(dir.Join("scratch").c_str(), 0700), 0);
  FdCountGuard fds;
  auto production = OpenProduction(paths);
  ASSERT_TRUE(production.ok()) << production.error().Message();
  auto got = CreateDisposable(dir.Join("scratch"), paths);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ErrProductionLifecycleBusy);
  EXPECT_EQ(Entries(dir.Join("scratch")), std::set<std::string>{});
}

TEST(DisposableScopeTest, LayoutUseAndRemoval) {
  TempDir dir;
  Paths paths = SetUnderNew(dir.Join("set"));
  std::string scratch = dir.Join("scratch");
  ASSERT_EQ(::mkdir(scratch.c_str(), 0755), 0);
  FdCountGuard fds;
  auto scope = CreateDisposable(scratch, paths);
  ASSERT_TRUE(scope.ok()) << scope.error().Message();
  DisposableScope& s = **scope;
  EXPECT_EQ(s.Mode(), "disposable");

  std::set<std::string> made = Entries(scratch);
  ASSERT_EQ(made.size(), 1u);
  const std::string name = *made.begin();
  ASSERT_EQ(name.size(), kDisposablePrefix.size() + 22) << name;
  EXPECT_TRUE(name.starts_with(kDisposablePrefix));
  EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
                                   kDisposablePrefix.size()),
            std::string::npos);
  const std::string root = scratch + "/" + name;
  EXPECT_EQ(s.Path(), *detail::canonicalizePath(root));
  EXPECT_EQ(ModeOf(root), 0700u);
  EXPECT_EQ(Entries(root), (std::set<std::string>{"config", "state", "ingress", "control", "runtime", "client"}));
  for (std::string_view d : kScopeDirectories) EXPECT_EQ(ModeOf(root + "/" + std::string(d)), 0700u) << d;

  // While it exists the production set stays closed.
  EXPECT_EQ(OpenProduction(paths).error(), ErrProductionLifecycleBusy);
  EXPECT_FALSE(s.Validate());

  std::string seen;
  base::Error err = s.WithFilePath("state", "state.db", [&](const std::string& path) {
    seen = path;
    ExpectEmptyPrivateFile(path);
    return base::Error();
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(seen, s.Path() + "/state/state.db");
  EXPECT_EQ(s.WithFilePath("logs", "f", [](const std::string&) { return base::Error(); }).Message(),
            "invalid dravik2 paths: unknown disposable directory");
  auto state = s.OpenDirectory("state");
  ASSERT_TRUE(state.ok()) << state.error().Message();
  EXPECT_TRUE(state->Lstat("state.db").ok());
  EXPECT_FALSE(state->Close());

  EXPECT_FALSE(s.Close());
  EXPECT_FALSE(Exists(root));
  EXPECT_TRUE(Exists(scratch));
  EXPECT_EQ(s.Mode(), "disposable");
  EXPECT_EQ(s.Validate(), base::ErrClosed);
  EXPECT_EQ(s.OpenDirectory("state").error(), base::ErrClosed);
  EXPECT_FALSE(s.Close());
  auto production = OpenProduction(paths);
  EXPECT_TRUE(production.ok()) << production.error().Message();
}

}  // namespace
}  // namespace dravik2::config
