// Lifecycle leases: an advisory lock on a lock file held for as long as its
// holder runs. Every running server (and every open desktop identity runtime)
// holds the pairing lifecycle lock shared; an identity rotation asks for it
// exclusively and gives up at once when anyone holds it. The same lease is
// also a plain exclusive, waiting lock on other files.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error/error.h"
#include "base/fs/fs.h"

namespace corvanta::deviceauth {

inline const base::Error& ErrEmptyLifecycleLockPath = base::Sentinel("deviceauth: empty lifecycle lock path");
inline const base::Error& ErrServerDaemonRunning = base::Sentinel("deviceauth: server daemon is running");

class LifecycleLease {
 public:
  explicit LifecycleLease(std::unique_ptr<base::fs::FileLock> file) : file_(std::move(file)) {}
  // Releases the lock if Close has not.
  ~LifecycleLease() { (void)Close(); }
  LifecycleLease(const LifecycleLease&) = delete;
  LifecycleLease& operator=(const LifecycleLease&) = delete;

  // Removes the lock and closes the file, reporting the first failure; a
  // second Close does nothing and reports nothing.
  base::Error Close();

 private:
  std::mutex mu_;  // guards only the handover of file_
  std::unique_ptr<base::fs::FileLock> file_;
};

// Shared, waiting: the server's and the desktop window's hold on the
// pairing lifecycle lock.
base::Result<std::unique_ptr<LifecycleLease>> AcquireDaemonLease(const std::string& path);
// Exclusive, waiting.
base::Result<std::unique_ptr<LifecycleLease>> AcquireExclusiveLease(const std::string& path);
// Exclusive, not waiting: ErrServerDaemonRunning while anyone holds the lock.
base::Result<std::unique_ptr<LifecycleLease>> AcquireRotationLease(const std::string& path);

}  // namespace corvanta::deviceauth
