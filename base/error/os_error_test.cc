// OS failures produced by real system calls read exactly like the reference.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/error/error.h"
#include "testing/tempdir.h"
#include "testing/textrules.h"

namespace base {
namespace {

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

Error OpenErr(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return PathErr("open", path, errno);
  ::close(fd);
  return Error();
}

// Removes a file or an empty directory; when both ways fail, the directory
// error explains more unless the path was no directory at all.
Error RemoveErr(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Error();
  const int unlink_errno = errno;
  if (::rmdir(path.c_str()) == 0) return Error();
  return PathErr("remove", path, errno == ENOTDIR ? unlink_errno : errno);
}

// Renaming onto an existing directory is refused rather than left to the
// kernel, which would replace an empty one.
Error RenameErr(const std::string& from, const std::string& to) {
  struct stat to_st {};
  struct stat from_st {};
  if (::lstat(to.c_str(), &to_st) == 0 && S_ISDIR(to_st.st_mode)) {
    if (::lstat(from.c_str(), &from_st) != 0) return LinkErr("rename", from, to, errno);
    if (from == to || from_st.st_dev != to_st.st_dev || from_st.st_ino != to_st.st_ino) {
      return LinkErr("rename", from, to, EEXIST);
    }
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return LinkErr("rename", from, to, errno);
  return Error();
}

Error ReadFileErr(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathErr("open", path, errno);
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  const int read_errno = errno;
  ::close(fd);
  return n < 0 ? PathErr("read", path, read_errno) : Error();
}

Error ReadDirErr(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathErr("open", path, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(fd);
    return PathErr("readdirent", path, e);
  }
  ::closedir(dir);
  return Error();
}

// Runs one operation; an empty optional for operations owned elsewhere.
std::optional<Error> RunOp(const std::string& op, const std::string& path, const std::string& path2) {
  struct stat st {};
  char buf[256];
  if (op == "open") return OpenErr(path, O_RDONLY);
  if (op == "open_write") return OpenErr(path, O_WRONLY);
  if (op == "open_nofollow") return OpenErr(path, O_RDONLY | O_NOFOLLOW);
  if (op == "create_excl") return OpenErr(path, O_WRONLY | O_CREAT | O_EXCL);
  if (op == "mkdir") return ::mkdir(path.c_str(), 0700) == 0 ? Error() : PathErr("mkdir", path, errno);
  if (op == "remove") return RemoveErr(path);
  if (op == "rename") return RenameErr(path, path2);
  if (op == "symlink") {
    return ::symlink(path2.c_str(), path.c_str()) == 0 ? Error() : LinkErr("symlink", path2, path, errno);
  }
  if (op == "readlink") {
    return ::readlink(path.c_str(), buf, sizeof buf) >= 0 ? Error() : PathErr("readlink", path, errno);
  }
  if (op == "stat") return ::stat(path.c_str(), &st) == 0 ? Error() : PathErr("stat", path, errno);
  if (op == "lstat") return ::lstat(path.c_str(), &st) == 0 ? Error() : PathErr("lstat", path, errno);
  if (op == "read_file") return ReadFileErr(path);
  if (op == "read_dir") return ReadDirErr(path);
  // Every chdir case fails, so the process's directory never changes.
  if (op == "chdir") return ::chdir(path.c_str()) == 0 ? Error() : PathErr("chdir", path, errno);
  if (op == "chmod") return ::chmod(path.c_str(), 0600) == 0 ? Error() : PathErr("chmod", path, errno);
  // exec_lookpath and exec_start are checked by base/process; dial and
  // listen_in_use by base/net.
  return std::nullopt;
}

TEST(OsError, MessagesOfRealFailures) {
  corvanta::testing::TempDir tmp;
  const std::string dir = tmp.path();
  ASSERT_EQ(::close(::open(tmp.Join("file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)), 0);
  ASSERT_EQ(::mkdir(tmp.Join("dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.Join("full").c_str(), 0700), 0);
  ASSERT_EQ(::close(::open(tmp.Join("full/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)), 0);
  ASSERT_EQ(::symlink(tmp.Join("file").c_str(), tmp.Join("link").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Join("loop").c_str(), tmp.Join("loop").c_str()), 0);

  int ran = 0;
  for (const auto& c : corvanta::testing::LoadTextRules("os_error.jsonl", "os_error")) {
    const auto sub = [&](const char* key) {
      return c.data.contains(key) ? Replace(c.data.at(key).get<std::string>(), "$DIR", dir) : std::string();
    };
    const std::optional<Error> err = RunOp(c.data.at("op"), sub("path"), sub("path2"));
    if (!err) continue;
    ++ran;
    ASSERT_TRUE(*err) << "os_error.jsonl:" << c.line << " did not fail";
    EXPECT_EQ(err->Message(), sub("err")) << "os_error.jsonl:" << c.line;
  }
  EXPECT_GT(ran, 25);
}

}  // namespace
}  // namespace base
