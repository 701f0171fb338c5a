#include "base/fs/rooted.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/path/path.h"

namespace base::fs {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

base::Error Fd::Close() {
  if (fd_ < 0) return {};
  // The descriptor is gone after close even when it reports a failure (Linux
  // never retries), so it is forgotten first.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return base::PathErr("close", name_, errno);
  return {};
}

bool IsAbsClean(const std::string& path) {
  return !path.empty() && path[0] == '/' && base::path::Clean(path) == path;
}

std::vector<std::string> PathComponents(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

base::Result<Fd> OpenDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::PathErr("open", path, errno);
  return Fd(fd, path);
}

base::Result<struct stat> Fstat(const Fd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::PathErr("stat", fd.name(), errno);
  return st;
}

base::Result<struct stat> FstatAtNoFollow(const Fd& dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    std::string full = dir.name() == "/" ? "/" + name : dir.name() + "/" + name;
    return base::PathErr("lstat", full, errno);
  }
  return st;
}

base::Result<size_t> ReadAt(int fd, int64_t offset, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, offset + static_cast<int64_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Errno(errno);
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

namespace {

std::atomic<bool> openat2_missing{false};

std::string Joined(const Fd& dir, const std::string& name) {
  return name == "." ? dir.name() : base::path::Join(dir.name(), name);
}

// Opens `name` beneath `dir` by walking its components one by one, each
// without following a symbolic link; ".." and absolute names are refused.
int WalkBeneath(int dir, const std::string& name, int flags, mode_t mode) {
  if (name.empty() || name[0] == '/') {
    errno = EXDEV;
    return -1;
  }
  std::vector<std::string> comps = PathComponents(name);
  if (comps.empty()) comps.push_back(".");
  int cur = dir;
  int owned = -1;
  for (size_t i = 0; i < comps.size(); ++i) {
    if (comps[i] == "..") {
      if (owned >= 0) ::close(owned);
      errno = EXDEV;
      return -1;
    }
    bool last = i + 1 == comps.size();
    int f = last ? flags | O_NOFOLLOW | O_CLOEXEC : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(cur, comps[i].c_str(), f, mode);
    int e = errno;
    if (owned >= 0) ::close(owned);
    if (next < 0) {
      errno = e;
      return -1;
    }
    cur = owned = next;
  }
  return owned;
}

base::Error RemoveAllAt(int dir, const std::string& dir_name, const std::string& name, int depth) {
  std::string full = base::path::Join(dir_name, name);
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return base::PathErr("unlinkat", full, errno);
  if (depth > 512) return base::PathErr("unlinkat", full, ELOOP);
  int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (child < 0) return base::PathErr("openat", full, errno);
  // Names are read first and removed afterwards, so the listing is not
  // changed under the reader.
  std::vector<std::string> names;
  {
    int list_fd = ::fcntl(child, F_DUPFD_CLOEXEC, 0);
    DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
    if (d == nullptr) {
      int e = errno;
      if (list_fd >= 0) ::close(list_fd);
      ::close(child);
      return base::PathErr("readdir", full, e);
    }
    while (struct dirent* ent = ::readdir(d)) {
      std::string n = ent->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
  }
  base::Error first;
  for (const std::string& n : names) {
    base::Error e = RemoveAllAt(child, full, n, depth + 1);
    if (e && !first) first = e;
  }
  ::close(child);
  if (first) return first;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::PathErr("unlinkat", full, errno);
  }
  return {};
}

}  // namespace

namespace detail {
void SetOpenat2MissingForTest(bool missing) { openat2_missing.store(missing); }
}  // namespace detail

base::Result<RootedDir> RootedDir::Open(const std::string& path) {
  auto fd = OpenDirectory(path);
  if (!fd.ok()) return fd.error();
  return RootedDir(std::move(*fd));
}

base::Result<int> RootedDir::OpenBeneath(const std::string& name, int flags, mode_t mode) const {
  if (!fd_.valid()) return base::PathErr("openat", name, EBADF);
  if (!openat2_missing.load()) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      long raw = ::syscall(SYS_openat2, fd_.get(), name.c_str(), &how, sizeof how);
      if (raw >= 0) return static_cast<int>(raw);
      if (errno == EINTR || errno == EAGAIN) continue;
      // A kernel without openat2 says ENOSYS; a seccomp policy that refuses
      // it often says EPERM, which an open can also mean for the file
      // itself: the walk then tells the two apart.
      if (errno == EPERM) {
        int walked = WalkBeneath(fd_.get(), name, flags, mode);
        if (walked < 0) return base::PathErr("openat", Joined(fd_, name), errno);
        openat2_missing.store(true);
        return walked;
      }
      if (errno != ENOSYS) return base::PathErr("openat", Joined(fd_, name), errno);
      openat2_missing.store(true);
      break;
    }
  }
  int raw = WalkBeneath(fd_.get(), name, flags, mode);
  if (raw < 0) return base::PathErr("openat", Joined(fd_, name), errno);
  return raw;
}

base::Result<RootedDir> RootedDir::OpenNested(const std::string& name) const {
  auto raw = OpenBeneath(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (!raw.ok()) return raw.error();
  return RootedDir(Fd(*raw, Joined(fd_, name)));
}

base::Error RootedDir::Mkdir(const std::string& name, mode_t mode) const {
  if (::mkdirat(fd_.get(), name.c_str(), mode) != 0) return base::PathErr("mkdirat", Joined(fd_, name), errno);
  return {};
}

base::Result<struct stat> RootedDir::Lstat(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::PathErr("fstatat", Joined(fd_, name), errno);
  }
  return st;
}

base::Result<Fd> RootedDir::OpenFile(const std::string& name, int flags, mode_t mode) const {
  auto raw = OpenBeneath(name, flags | O_NOFOLLOW, mode);
  if (!raw.ok()) return raw.error();
  return Fd(*raw, Joined(fd_, name));
}

base::Result<Fd> RootedDir::OpenRead(const std::string& name) const {
  return OpenFile(name, O_RDONLY | O_NONBLOCK);
}

base::Error RootedDir::RemoveAll(const std::string& name) const {
  if (!fd_.valid()) return base::PathErr("unlinkat", name, EBADF);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return base::PathErr("unlinkat", Joined(fd_, name), EINVAL);
  }
  return RemoveAllAt(fd_.get(), fd_.name(), name, 0);
}

}  // namespace base::fs
