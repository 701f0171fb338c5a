#include "server/internal/sessionmux/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path/path.h"
#include "base/rand/rand.h"

namespace corvanta::sessionmux {

base::Error MkdirAll(const std::string& dir) {
  struct ::stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? base::Error() : base::PathErr("mkdir", dir, ENOTDIR);
  }
  const std::string parent = base::path::Dir(dir);
  if (parent != dir) {
    if (base::Error err = MkdirAll(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::PathErr("mkdir", dir, e);
  }
  return {};
}

base::Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::PathErr("open", dir, errno);
  base::Error err;
  if (::fsync(fd) != 0) err = base::PathErr("sync", dir, errno);
  ::close(fd);
  return err;
}

WriteFailure WriteFileAtomic(const std::string& path, std::string_view data, std::string_view temp_prefix,
                             const std::function<base::Error(const std::string& dir)>& sync_dir) {
  const std::string dir = base::path::Dir(path);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    auto suffix = base::rand::Digits(10);
    if (!suffix.ok()) return {WriteStep::kCreateTemp, suffix.error()};
    temp = base::path::Join(dir, std::string(temp_prefix) + *suffix + ".tmp");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return {WriteStep::kCreateTemp, base::PathErr("open", temp, errno)};
  }
  if (fd < 0) return {WriteStep::kCreateTemp, base::PathErr("open", temp, EEXIST)};

  auto fail = [&](WriteStep step, base::Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return WriteFailure{step, std::move(err)};
  };
  if (::fchmod(fd, 0600) != 0) return fail(WriteStep::kChmodTemp, base::PathErr("chmod", temp, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(WriteStep::kWriteTemp, base::PathErr("write", temp, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(WriteStep::kSyncTemp, base::PathErr("sync", temp, errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(WriteStep::kCloseTemp, base::PathErr("close", temp, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail(WriteStep::kRename, base::LinkErr("rename", temp, path, errno));
  }
  if (base::Error err = sync_dir(dir)) return {WriteStep::kSyncDir, err};
  return {};
}

}  // namespace corvanta::sessionmux
