#include "dravik2/internal/config/lock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/format/format.h"

namespace dravik2::config {

namespace detail {

base::Result<Fd> openLockablePath(const std::string& path) {
  if (!IsAbsClean(path)) {
    return base::Errorf("%w: absolute lock path required", ErrInvalidPaths);
  }
  int raw = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    int e = errno;
    // Bare, so that callers can tell a missing file from a damaged one.
    if (e == ENOENT) return base::ErrNotExist;
    return base::Errorf("%w: open path lock: %v", ErrInvalidPaths, base::PathErr("open", path, e));
  }
  Fd fd(raw, path);
  auto st = Fstat(fd);
  if (!st.ok()) return base::Errorf("%w: inspect path lock: %v", ErrInvalidPaths, st.error());
  if (!S_ISREG(st->st_mode)) return base::Errorf("%w: path lock must be a regular file", ErrInvalidPaths);
  struct stat at {};
  if (::lstat(path.c_str(), &at) != 0 || !SameFile(at, *st)) {
    return base::Errorf("%w: path lock identity changed", ErrInvalidPaths);
  }
  return fd;
}

}  // namespace detail

base::Result<std::unique_ptr<ExclusiveLock>> AcquireExclusivePathLock(const std::string& path) {
  auto fd = detail::openLockablePath(path);
  if (!fd.ok()) return fd.error();
  int e = TryFlock(*fd, FlockMode::kExclusive);
  if (e == EWOULDBLOCK) return ErrScopeLockBusy;
  if (e != 0) {
    return base::Errorf("%w: acquire path lock: %v", ErrInvalidPaths, base::PathErr("flock", path, e));
  }
  return std::make_unique<ExclusiveLock>(std::move(*fd));
}

base::Result<bool> ProbeExclusivePathLock(const std::string& path) {
  auto fd = detail::openLockablePath(path);
  if (!fd.ok()) return fd.error();
  int e = TryFlock(*fd, FlockMode::kShared);
  if (e == EWOULDBLOCK) return true;
  if (e != 0) return base::Errorf("%w: probe path lock: %v", ErrInvalidPaths, base::PathErr("flock", path, e));
  if (int u = Unflock(*fd); u != 0) {
    return base::Errorf("%w: release probe lock: %v", ErrInvalidPaths, base::PathErr("flock", path, u));
  }
  return false;
}

bool ExclusiveLock::HoldsPath(const std::string& path) {
  if (path.empty()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || !fd_.valid()) return false;
  auto held = Fstat(fd_);
  struct stat at {};
  if (!held.ok() || ::lstat(path.c_str(), &at) != 0) return false;
  return SameFile(*held, at);
}

base::Error ExclusiveLock::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return {};
  closed_ = true;
  if (!fd_.valid()) return {};
  base::Error unlock_err;
  if (int e = Unflock(fd_); e != 0) unlock_err = base::PathErr("flock", fd_.name(), e);
  return base::Join({unlock_err, fd_.Close()});
}

}  // namespace dravik2::config
