#include "dravik2/internal/config/scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "dravik2/internal/config/fixture_test.h"
#include "dravik2/internal/config/scope_fixture_test.h"
#include "testing/tempdir.h"

namespace dravik2::config {
namespace {

using corvanta::testing::TempDir;

std::map<std::string, ino_t> Inodes(const Paths& p) {
  std::map<std::string, ino_t> out;
  for (const auto& [label, dir] : p.Labelled()) {
    struct stat st {};
    if (::lstat(dir->c_str(), &st) == 0) out[*dir] = st.st_ino;
  }
  return out;
}

TEST(ProductionScopeTest, CreatesTheDirectoriesOnceAndClosesCleanly) {
  TempDir dir;
  Paths paths = SetUnder(dir.Join("a/b/set"));
  // The runtime directory's parent is the lifecycle parent, which must exist.
  paths.RuntimeDir = dir.Join("runtime");
  FdCountGuard fds;
  std::map<std::string, ino_t> first;
  {
    auto scope = OpenProduction(paths);
    ASSERT_TRUE(scope.ok()) << scope.error().Message();
    for (const char* made : {"a", "a/b", "a/b/set"}) EXPECT_EQ(ModeOf(dir.Join(made)), 0700u) << made;
    for (const auto& [label, d] : paths.Labelled()) EXPECT_EQ(ModeOf(*d), 0700u) << *d;
    first = Inodes(paths);
    EXPECT_EQ(first.size(), 6u);
    EXPECT_FALSE((*scope)->Validate());
    EXPECT_EQ((*scope)->Mode(), "production");

    // The set is held while the scope is open.
    EXPECT_EQ(OpenProduction(paths).error(), ErrProductionLifecycleBusy);
    EXPECT_TRUE(ChildFindsLeaseBusy(paths));

    auto state = (*scope)->OpenDirectory("state");
    ASSERT_TRUE(state.ok()) << state.error().Message();
    EXPECT_TRUE(SameFile(*Fstat(state->fd()), *FstatAtNoFollow(*OpenDirectory(paths.ConfigDir + "/.."), "state")));
    EXPECT_FALSE(state->Close());
    EXPECT_EQ((*scope)->OpenDirectory("logs").error().Message(), "invalid dravik2 paths: unknown production directory");

    EXPECT_FALSE((*scope)->Close());
    EXPECT_EQ((*scope)->Mode(), "production");
    EXPECT_EQ((*scope)->Validate(), base::ErrClosed);
    EXPECT_EQ((*scope)->OpenDirectory("state").error(), base::ErrClosed);
    EXPECT_EQ((*scope)->WithFilePath("state", "x", [](const std::string&) { return base::Error(); }),
              base::ErrClosed);
    EXPECT_FALSE((*scope)->Close());
  }
  auto again = OpenProduction(paths);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(Inodes(paths), first);
}

// Reports a network file system for any directory named "runtime", so the
// fifth directory fails after the first four were opened.
int RuntimeOnNfs(int fd, struct statfs* out) {
  char link[PATH_MAX] = {};
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  if (n > 0 && std::string(link, static_cast<size_t>(n)).ends_with("/runtime")) {
    out->f_type = 0x6969;  // NFS
    return 0;
  }
  return ::fstatfs(fd, out);
}

TEST(ProductionScopeTest, FailedOpenUndoesItsWork) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("set").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.Join("set/config").c_str(), 0700), 0);  // existed before: stays
  Paths paths = SetUnder(dir.Join("set/sub"));
  paths.ConfigDir = dir.Join("set/config");
  paths.RuntimeDir = dir.Join("set/runtime");
  ASSERT_FALSE(paths.Validate());
  FdCountGuard fds;
  detail::SetFstatfsForTest(&RuntimeOnNfs);
  auto scope = OpenProduction(paths);
  detail::SetFstatfsForTest(nullptr);
  ASSERT_FALSE(scope.ok());
  EXPECT_EQ(scope.error().Message(),
            "invalid dravik2 paths: open production runtime directory: production scope uses a non-local filesystem");
  EXPECT_TRUE(base::Is(scope.error(), ErrInvalidPaths));
  EXPECT_TRUE(Exists(paths.ConfigDir));
  for (const std::string* made : {&paths.StateDir, &paths.IngressDir, &paths.ControlDir, &paths.RuntimeDir}) {
    EXPECT_FALSE(Exists(*made)) << *made;
  }
  EXPECT_FALSE(Exists(dir.Join("set/sub")));
  EXPECT_TRUE(Exists(dir.Join("set/runtime.production.lock")));
  // The lease went with the failure.
  auto lease = detail::acquireProductionLease(paths);
  EXPECT_TRUE(lease.ok()) << lease.error().Message();
}

TEST(ProductionScopeTest, ReplacedDirectoryIsNoticed) {
  TempDir dir;
  Paths paths = SetUnderNew(dir.Join("set"));
  FdCountGuard fds;
  auto scope = OpenProduction(paths);
  ASSERT_TRUE(scope.ok()) << scope.error().Message();
  ASSERT_EQ(::rename(paths.StateDir.c_str(), dir.Join("old-state").c_str()), 0);
  ASSERT_EQ(::mkdir(paths.StateDir.c_str(), 0700), 0);
  const std::string want =
      "invalid dravik2 paths: validate production state directory: scope directory identity changed";
  EXPECT_EQ((*scope)->Validate().Message(), want);
  EXPECT_EQ((*scope)->OpenDirectory("config").error().Message(), want);
  bool called = false;
  base::Error err = (*scope)->WithFilePath("config", "f", [&](const std::string&) {
    called = true;
    return base::Error();
  });
  EXPECT_EQ(err.Message(), want);
  EXPECT_FALSE(called);
}

TEST(ProductionScopeTest, WithFilePathChecksTheFile) {
  TempDir dir;
  Paths paths = SetUnderNew(dir.Join("set"));
  FdCountGuard fds;
  auto opened = OpenProduction(paths);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  DirectoryScope& scope = **opened;
  auto noop = [](const std::string&) { return base::Error(); };

  const std::string bad_names[] = {"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3), "\xff"};
  for (const std::string& name : bad_names) {
    EXPECT_EQ(scope.WithFilePath("state", name, noop).Message(),
              "invalid dravik2 paths: file name must be one portable path component")
        << name;
  }
  EXPECT_EQ(scope.WithFilePath("logs", "f", noop).Message(), "invalid dravik2 paths: unknown production directory");
  EXPECT_EQ(scope.WithFilePath("state", "f", nullptr).Message(), "invalid dravik2 paths: nil file-path callback");

  // The callback sees an existing, empty, private regular file.
  std::string seen;
  base::Error err = scope.WithFilePath("state", "state.db", [&](const std::string& path) {
    seen = path;
    ExpectEmptyPrivateFile(path);
    return base::Error();
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(seen, *detail::canonicalizePath(paths.StateDir) + "/state.db");
  base::Error failed = base::New("callback failed");
  EXPECT_EQ(scope.WithFilePath("state", "state.db", [&](const std::string&) { return failed; }), failed);

  // What the callback does to the file is checked afterwards.
  err = scope.WithFilePath("state", "linked.db", [&](const std::string& path) {
    EXPECT_EQ(::link(path.c_str(), dir.Join("second").c_str()), 0);
    return base::Error();
  });
  EXPECT_EQ(err.Message(), "protected file must have one link");
  err = scope.WithFilePath("state", "swapped.db", [&](const std::string& path) {
    EXPECT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(::symlink(dir.Join("second").c_str(), path.c_str()), 0);
    return base::Error();
  });
  EXPECT_EQ(err.Message(), "invalid dravik2 paths: protected file must be a regular file");
  // A link already there is refused before the callback.
  err = scope.WithFilePath("state", "swapped.db", noop);
  EXPECT_EQ(err.Message(), "invalid dravik2 paths: protected file must not be a symbolic link");
}

TEST(ProductionScopeTest, ExclusiveLockOfAScopeFile) {
  TempDir dir;
  Paths paths = SetUnderNew(dir.Join("set"));
  FdCountGuard fds;
  auto scope = OpenProduction(paths);
  ASSERT_TRUE(scope.ok()) << scope.error().Message();
  EXPECT_EQ(AcquireExclusiveLock(nullptr, "state", "daemon.lock").error().Message(),
            "invalid dravik2 paths: nil directory scope");
  auto first = AcquireExclusiveLock(scope->get(), "state", "daemon.lock");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(ModeOf(paths.StateDir + "/daemon.lock"), 0600u);
  auto second = AcquireExclusiveLock(scope->get(), "state", "daemon.lock");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), ErrScopeLockBusy);
  EXPECT_FALSE((*first)->Close());
  auto third = AcquireExclusiveLock(scope->get(), "state", "daemon.lock");
  ASSERT_TRUE(third.ok()) << third.error().Message();
  EXPECT_FALSE((*third)->Close());
}

TEST(RootedDirTest, NamesStayBeneathTheDirectory) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("root").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.Join("root/sub").c_str(), 0700), 0);
  Touch(dir.Join("outside"));
  ASSERT_EQ(::symlink(dir.Join("outside").c_str(), dir.Join("root/abs").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", dir.Join("root/rel").c_str()), 0);
  FdCountGuard fds;
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "component walk" : "openat2");
    detail::SetOpenat2MissingForTest(fallback);
    auto root = RootedDir::Open(dir.Join("root"));
    ASSERT_TRUE(root.ok());
    for (const char* name : {"abs", "rel", "../outside", "/etc/passwd", "sub/../../outside"}) {
      EXPECT_FALSE(root->OpenFile(name, O_RDONLY).ok()) << name;
    }
    auto sub = root->OpenNested("sub");
    ASSERT_TRUE(sub.ok()) << sub.error().Message();
    EXPECT_FALSE(root->OpenNested("..").ok());
    auto made = sub->OpenFile("f", O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    EXPECT_FALSE(made->Close());
    EXPECT_TRUE(Exists(dir.Join("root/sub/f")));
    ASSERT_EQ(::unlink(dir.Join("root/sub/f").c_str()), 0);
  }
  detail::SetOpenat2MissingForTest(false);

  // RemoveAll takes a tree away without following the links inside it.
  auto root = RootedDir::Open(dir.Join("root"));
  ASSERT_TRUE(root.ok());
  ASSERT_EQ(::mkdir(dir.Join("root/sub/deep").c_str(), 0700), 0);
  Touch(dir.Join("root/sub/deep/file"));
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.Join("root/sub/up").c_str()), 0);
  EXPECT_FALSE(root->RemoveAll("sub"));
  EXPECT_FALSE(Exists(dir.Join("root/sub")));
  EXPECT_TRUE(Exists(dir.Join("outside")));
  EXPECT_FALSE(root->RemoveAll("sub"));  // already gone
  EXPECT_TRUE(root->RemoveAll(".."));
}

}  // namespace
}  // namespace dravik2::config
