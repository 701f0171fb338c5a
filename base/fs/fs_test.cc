#include "base/fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/tempdir.h"

namespace base::fs {
namespace {

using corvanta::testing::TempDir;

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out.good()) << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(d);
  return names;
}

std::optional<RefusalKind> KindOf(const Error& err) {
  if (const auto* refusal = As<RefusalError>(err)) return refusal->kind();
  return std::nullopt;
}

TEST(WriteFileAtomicTest, ReplacesContentWithModeAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.Join("state.json");
  WriteFile(path, "old");
  std::string seen_by_check;
  WriteOptions options;
  options.check = [&](const std::string& temp) {
    EXPECT_EQ(temp.rfind(dir.Join(".state.json.tmp-"), 0), 0u) << temp;
    seen_by_check = ReadFile(temp);
    return Error();
  };
  ASSERT_FALSE(WriteFileAtomic(path, "new content", 0640, options));
  EXPECT_EQ(seen_by_check, "new content");
  EXPECT_EQ(ReadFile(path), "new content");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ListDir(dir.path()), std::set<std::string>{"state.json"});
}

TEST(WriteFileAtomicTest, FailureKeepsOldFileAndRemovesTemporary) {
  const Error check_failed = New("check failed");
  struct Case {
    const char* name;
    bool target_is_dir;  // a non-empty directory at the target makes the rename fail
    bool check_fails;
    std::string want_message_prefix;
    WriteStep want_step;
  };
  const Case cases[] = {
      {"check fails", false, true, "check failed", WriteStep::kCheck},
      {"rename fails", true, false, "rename ", WriteStep::kRename},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("state.json");
    if (c.target_is_dir) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      WriteFile(path + "/inner", "old");
    } else {
      WriteFile(path, "old");
    }
    WriteOptions options;
    if (c.check_fails) options.check = [&](const std::string&) { return check_failed; };

    Error err = WriteFileAtomic(path, "new", 0600, options);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.want_message_prefix, 0), 0u) << err.Message();
    const auto* failed = As<WriteError>(err);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->step(), c.want_step);
    EXPECT_FALSE(failed->replaced());
    if (c.check_fails) {
      EXPECT_TRUE(Is(err, check_failed));
    }
    EXPECT_EQ(ReadFile(c.target_is_dir ? path + "/inner" : path), "old");
    EXPECT_EQ(ListDir(dir.path()), std::set<std::string>{"state.json"});
  }
}

TEST(WriteFileAtomicTest, MissingDirectoryFailsWithPlatformError) {
  TempDir dir;
  Error err = WriteFileAtomic(dir.Join("missing/state.json"), "x", 0600);
  EXPECT_TRUE(Is(err, ErrNotExist)) << err.Message();
  EXPECT_EQ(err.Message().rfind("open " + dir.Join("missing/.state.json.tmp-"), 0), 0u) << err.Message();
  const auto* failed = As<WriteError>(err);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->step(), WriteStep::kCreateTemp);
  EXPECT_NE(As<PathError>(failed->cause()), nullptr);
}

TEST(WriteFileAtomicTest, TempPatternAndDirectoryFlush) {
  TempDir dir;
  const std::string path = dir.Join("state.json");
  const Error flush_failed = New("flush refused");
  std::vector<std::string> flushed;
  WriteOptions options;
  options.temp_pattern = ".store-*.tmp";
  options.check = [&](const std::string& temp) {
    const std::string name = temp.substr(dir.path().size() + 1);
    EXPECT_TRUE(name.starts_with(".store-") && name.ends_with(".tmp") && name.size() > 11) << temp;
    return Error();
  };
  options.sync_dir = [&](const std::string& d) {
    flushed.push_back(d);
    return flush_failed;
  };

  // Not reported by default: the content is in place either way.
  ASSERT_FALSE(WriteFileAtomic(path, "one", 0600, options));
  EXPECT_EQ(ReadFile(path), "one");

  options.report_directory_sync_error = true;
  Error err = WriteFileAtomic(path, "two", 0600, options);
  const auto* failed = As<WriteError>(err);
  ASSERT_NE(failed, nullptr) << err.Message();
  EXPECT_EQ(failed->step(), WriteStep::kSyncDir);
  EXPECT_TRUE(failed->replaced());
  EXPECT_TRUE(Is(err, flush_failed));
  EXPECT_EQ(err.Message(), "flush refused");
  EXPECT_EQ(ReadFile(path), "two");
  EXPECT_EQ(flushed, (std::vector<std::string>{dir.path(), dir.path()}));
  EXPECT_EQ(ListDir(dir.path()), std::set<std::string>{"state.json"});

  // The built-in flush of a real directory succeeds.
  options.sync_dir = nullptr;
  ASSERT_FALSE(WriteFileAtomic(path, "three", 0600, options));
  EXPECT_EQ(ReadFile(path), "three");

  // Without sync the directory is left alone, and a failing flush cannot be reported.
  options.sync = false;
  options.sync_dir = [&](const std::string& d) {
    flushed.push_back(d);
    return flush_failed;
  };
  ASSERT_FALSE(WriteFileAtomic(path, "four", 0600, options));
  EXPECT_EQ(ReadFile(path), "four");
  EXPECT_EQ(flushed.size(), 2u);
}

TEST(ReadFileTest, FollowsLinksWithoutLimitAndKeepsPlatformErrors) {
  TempDir dir;
  const std::string big(100000, 'x');
  WriteFile(dir.Join("big"), big);
  ASSERT_EQ(symlink(dir.Join("big").c_str(), dir.Join("link").c_str()), 0);
  ASSERT_EQ(mkdir(dir.Join("dir").c_str(), 0700), 0);

  Result<std::string> got = base::fs::ReadFile(dir.Join("link"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, big);

  Result<std::string> missing = base::fs::ReadFile(dir.Join("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Message(), "open " + dir.Join("missing") + ": no such file or directory");
  Result<std::string> directory = base::fs::ReadFile(dir.Join("dir"));
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().Message(), "read " + dir.Join("dir") + ": is a directory");
}

TEST(ReadRegularFileLimitedTest, ReadsWithinLimitAndRefusesEverythingElse) {
  TempDir dir;
  WriteFile(dir.Join("exact"), "12345");
  WriteFile(dir.Join("over"), "123456");
  ASSERT_EQ(symlink(dir.Join("exact").c_str(), dir.Join("link").c_str()), 0);
  ASSERT_EQ(mkdir(dir.Join("dir").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);

  Result<std::string> exact = ReadRegularFileLimited(dir.Join("exact"), 5);
  ASSERT_TRUE(exact.ok()) << exact.error().Message();
  EXPECT_EQ(*exact, "12345");

  struct Case {
    const char* name;
    RefusalKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"link", RefusalKind::kSymlink, "read $/link: is a symbolic link"},
      {"over", RefusalKind::kTooLarge, "read $/over: file is larger than 5 bytes"},
      {"dir", RefusalKind::kNotRegular, "read $/dir: not a regular file"},
      {"fifo", RefusalKind::kNotRegular, "read $/fifo: not a regular file"},
      {"/dev/null", RefusalKind::kNotRegular, "read /dev/null: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.name[0] == '/' ? c.name : dir.Join(c.name);
    Result<std::string> got = ReadRegularFileLimited(path, 5);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(KindOf(got.error()), c.kind);
    std::string want = c.message;
    if (want.find('$') != std::string::npos) want.replace(want.find('$'), 1, dir.path());
    EXPECT_EQ(got.error().Message(), want);
  }

  Result<std::string> missing = ReadRegularFileLimited(dir.Join("missing"), 5);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_FALSE(KindOf(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + dir.Join("missing") + ": no such file or directory");
}

TEST(ReadRegularFileLimitedTest, RefusesFileChangedAfterCheck) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    RefusalKind kind;
  };
  const Case cases[] = {
      {"replaced by another file",
       [](const std::string& path) {
         WriteFile(path + ".new", "evil");
         ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
       },
       RefusalKind::kChanged},
      {"replaced by a symbolic link",
       [](const std::string& path) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(symlink("/etc/hostname", path.c_str()), 0);
       },
       RefusalKind::kChanged},
      {"replaced by a fifo",
       [](const std::string& path) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
       },
       RefusalKind::kChanged},
      {"grew past the limit", [](const std::string& path) { WriteFile(path, "0123456789"); },
       RefusalKind::kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("state.json");
    WriteFile(path, "ok");
    detail::after_check_hook = c.change;
    Result<std::string> got = ReadRegularFileLimited(path, 5);
    detail::after_check_hook = nullptr;
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(KindOf(got.error()), c.kind) << got.error().Message();
  }
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(MkdirAllTest, CreatesParentsAndAcceptsExistingDirectoriesThroughLinks) {
  TempDir dir;
  ASSERT_FALSE(MkdirAll(dir.Join("a/b/c"), 0700));
  EXPECT_EQ(ModeOf(dir.Join("a")), 0700u);
  EXPECT_EQ(ModeOf(dir.Join("a/b/c")), 0700u);
  ASSERT_EQ(chmod(dir.Join("a/b").c_str(), 0755), 0);
  ASSERT_FALSE(MkdirAll(dir.Join("a/b"), 0700));
  EXPECT_EQ(ModeOf(dir.Join("a/b")), 0755u) << "an existing directory keeps its mode";

  ASSERT_EQ(symlink(dir.Join("a").c_str(), dir.Join("link").c_str()), 0);
  EXPECT_FALSE(MkdirAll(dir.Join("link"), 0700));
  EXPECT_FALSE(MkdirAll(dir.Join("link/d"), 0700));
  EXPECT_EQ(ModeOf(dir.Join("a/d")), 0700u);

  WriteFile(dir.Join("file"), "");
  EXPECT_EQ(MkdirAll(dir.Join("file/x"), 0700).Message(), "mkdir " + dir.Join("file") + ": not a directory");
}

TEST(MkdirAllPrivateTest, CreatesParentsAndTightensMode) {
  TempDir dir;
  const std::string path = dir.Join("a/b/c");
  ASSERT_FALSE(MkdirAllPrivate(path));
  EXPECT_EQ(ModeOf(dir.Join("a")), 0700u);
  EXPECT_EQ(ModeOf(path), 0700u);
  ASSERT_FALSE(MkdirAllPrivate(path));  // existing is fine

  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  ASSERT_FALSE(MkdirAllPrivate(path));
  EXPECT_EQ(ModeOf(path), 0700u);
}

TEST(MkdirAllPrivateTest, RefusesLinksFilesAndForeignOwners) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Join("real").c_str(), 0755), 0);
  ASSERT_EQ(symlink(dir.Join("real").c_str(), dir.Join("link").c_str()), 0);
  WriteFile(dir.Join("file"), "");

  Error link = MkdirAllPrivate(dir.Join("link"));
  EXPECT_EQ(KindOf(link), RefusalKind::kSymlink) << link.Message();
  EXPECT_EQ(ModeOf(dir.Join("real")), 0755u);  // the link's target was not touched

  Error file = MkdirAllPrivate(dir.Join("file"));
  EXPECT_EQ(file.Message(), "mkdir " + dir.Join("file") + ": not a directory");

  PrivateDirOptions other_user;
  other_user.expected_owner = [] { return static_cast<uid_t>(geteuid() + 1000); };
  Error foreign = MkdirAllPrivate(dir.Join("real"), other_user);
  EXPECT_EQ(KindOf(foreign), RefusalKind::kWrongOwner) << foreign.Message();
  EXPECT_EQ(ModeOf(dir.Join("real")), 0755u);
}

// Whether another open file description could take the lock (exclusive, or
// shared with LOCK_SH) right now.
bool FreeForOthers(const std::string& path, int op = LOCK_EX) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  bool free = flock(fd, op | LOCK_NB) == 0;
  close(fd);
  return free;
}

TEST(FileLockTest, ExcludesThreadsAndOtherOpenFiles) {
  TempDir dir;
  const std::string path = dir.Join("lock");
  FileLock a(path);
  FileLock b(path);
  ASSERT_EQ(a.TryLock().value_or(false), true);
  EXPECT_EQ(b.TryLock().value_or(true), false);
  EXPECT_FALSE(FreeForOthers(path));

  std::thread waiter([&] { EXPECT_FALSE(b.Lock()); });
  a.Unlock();
  waiter.join();
  EXPECT_TRUE(b.held());
  EXPECT_EQ(a.TryLock().value_or(true), false);
  {
    FileLock scoped(path);
    b.Unlock();
    ASSERT_EQ(scoped.TryLock().value_or(false), true);
  }
  EXPECT_TRUE(FreeForOthers(path));
  EXPECT_EQ(a.TryLock().value_or(false), true);
}

TEST(FileLockTest, SharedHoldersCoexistAndExcludeExclusiveOnes) {
  TempDir dir;
  const std::string path = dir.Join("lock");
  FileLock a(path), b(path), w(path);
  ASSERT_EQ(a.TryLock(LockMode::kShared).value_or(false), true);
  ASSERT_EQ(b.TryLock(LockMode::kShared).value_or(false), true);
  EXPECT_EQ(w.TryLock().value_or(true), false);
  EXPECT_FALSE(FreeForOthers(path));
  EXPECT_TRUE(FreeForOthers(path, LOCK_SH));

  // An exclusive waiter gets the lock only when the last shared holder goes,
  // whichever thread releases it.
  std::thread waiter([&] { EXPECT_FALSE(w.Lock()); });
  EXPECT_FALSE(a.Unlock());
  std::thread([&] { EXPECT_FALSE(b.Unlock()); }).join();
  waiter.join();
  EXPECT_TRUE(w.held());
  EXPECT_EQ(a.TryLock(LockMode::kShared).value_or(true), false);
  EXPECT_FALSE(FreeForOthers(path, LOCK_SH));
  EXPECT_FALSE(w.Unlock());
  EXPECT_FALSE(w.Unlock());  // a second release does nothing

  // Another process's exclusive lock keeps a shared try out too.
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  EXPECT_EQ(a.TryLock(LockMode::kShared).value_or(true), false);
  close(fd);
  EXPECT_EQ(a.TryLock(LockMode::kShared).value_or(false), true);
}

}  // namespace
}  // namespace base::fs
