#include "dravik2/internal/config/fd.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "base/format/format.h"
#include "base/path/path.h"

namespace dravik2::config {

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

int TryFlock(const Fd& fd, FlockMode mode) {
  int op = (mode == FlockMode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(fd.get(), op) != 0) {
    if (errno != EINTR) return errno == EAGAIN ? EWOULDBLOCK : errno;
  }
  return 0;
}

int Unflock(const Fd& fd) {
  while (::flock(fd.get(), LOCK_UN) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

namespace detail {

unsigned long fileLinkCount(const struct stat& st) { return static_cast<unsigned long>(st.st_nlink); }

namespace {
std::atomic<FstatfsFunc> fstatfs_func{nullptr};

bool IsNetworkFilesystem(unsigned long type) {
  constexpr unsigned long kCifs = 0xFF534D42, kSmb2 = 0xFE534D42, kAfs = 0x5346414F, kCoda = 0x73757245,
                          kCeph = 0x00C36400;
  switch (type) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case NCP_SUPER_MAGIC:
    case kCifs:
    case kSmb2:
    case kAfs:
    case kCoda:
    case kCeph:
      return true;
    default:
      return false;
  }
}
}  // namespace

void SetFstatfsForTest(FstatfsFunc f) { fstatfs_func.store(f); }

base::Error validateLocalFilesystem(const Fd& fd) {
  FstatfsFunc f = fstatfs_func.load();
  struct statfs fs {};
  int rc = f != nullptr ? f(fd.get(), &fs) : ::fstatfs(fd.get(), &fs);
  if (rc != 0) return base::PathErr("fstatfs", fd.name(), errno);
  if (IsNetworkFilesystem(static_cast<unsigned long>(fs.f_type))) {
    return base::New("production scope uses a non-local filesystem");
  }
  return {};
}

}  // namespace detail
}  // namespace dravik2::config
