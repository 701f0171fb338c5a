#include "server/internal/deviceauth/lease.h"

#include "base/format/format.h"
#include "base/path/path.h"
#include "server/internal/deviceauth/store.h"

namespace corvanta::deviceauth {

namespace {

base::Result<std::unique_ptr<LifecycleLease>> acquireLifecycleLease(const std::string& path, bool exclusive,
                                                                    bool not_waiting) {
  if (path.empty()) return ErrEmptyLifecycleLockPath;
  if (base::Error err = detail::ensureStateDir(base::path::Dir(path))) return err;
  base::Result<std::unique_ptr<base::fs::FileLock>> lock = detail::acquireFileLock(path, exclusive, !not_waiting);
  if (!lock) return base::Errorf("acquire lifecycle lock: %w", lock.error());
  return std::make_unique<LifecycleLease>(std::move(*lock));
}

}  // namespace

base::Error LifecycleLease::Close() {
  std::unique_ptr<base::fs::FileLock> file;
  {
    std::lock_guard<std::mutex> lock(mu_);
    file = std::move(file_);
  }
  if (!file) return {};
  return file->Unlock();
}

base::Result<std::unique_ptr<LifecycleLease>> AcquireDaemonLease(const std::string& path) {
  return acquireLifecycleLease(path, false, false);
}

base::Result<std::unique_ptr<LifecycleLease>> AcquireExclusiveLease(const std::string& path) {
  return acquireLifecycleLease(path, true, false);
}

base::Result<std::unique_ptr<LifecycleLease>> AcquireRotationLease(const std::string& path) {
  base::Result<std::unique_ptr<LifecycleLease>> lease = acquireLifecycleLease(path, true, true);
  if (!lease && base::Is(lease.error(), ErrLockUnavailable)) return ErrServerDaemonRunning;
  return lease;
}

}  // namespace corvanta::deviceauth
