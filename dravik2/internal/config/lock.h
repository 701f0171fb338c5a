// Advisory whole-file locks on existing lock files. A lock belongs to one open
// file description, so two opens of one file conflict even in one process.
// Nothing here creates a lock file: callers create them beforehand.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error/error.h"
#include "dravik2/internal/config/errors.h"
#include "dravik2/internal/config/fd.h"

namespace dravik2::config {

// An exclusive flock held through an open handle of the lock file.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(Fd fd) : fd_(std::move(fd)) {}
  ~ExclusiveLock() { (void)Close(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  // Whether the file now at `path` is still the one this lock holds.
  bool HoldsPath(const std::string& path);
  // Unlocks and closes the handle; a second call does nothing.
  base::Error Close();

 private:
  std::mutex mu_;
  Fd fd_;
  bool closed_ = false;
};

// Takes an exclusive lock on an existing file without waiting: the bare
// ErrScopeLockBusy when another holder has it, the bare base::ErrNotExist when
// the file is missing.
base::Result<std::unique_ptr<ExclusiveLock>> AcquireExclusivePathLock(const std::string& path);
// Whether anyone holds an exclusive lock on the file; leaves no lock behind.
base::Result<bool> ProbeExclusivePathLock(const std::string& path);

namespace detail {
// Opens an absolute, clean path read-write without following a final link,
// never creating it, and proves it is a regular file still at that path.
base::Result<Fd> openLockablePath(const std::string& path);
}  // namespace detail

}  // namespace dravik2::config
