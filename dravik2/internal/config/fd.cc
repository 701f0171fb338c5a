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
