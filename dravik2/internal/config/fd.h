// The descriptor layer of the bridge's directory code: an owning descriptor,
// the no-follow directory opener, status reads that never follow a final link
// and non-blocking flock. Everything else in this package reaches the file
// system through these.
#pragma once

#include <sys/stat.h>
#include <sys/vfs.h>

#include <string>
#include <vector>

#include "base/error/error.h"

namespace dravik2::config {

// An open descriptor, closed exactly once. The name is the path it was opened
// by, used in error texts.
class Fd {
 public:
  Fd() = default;
  Fd(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~Fd();
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }
  // Closes the descriptor and reports a failed close; a second call is a no-op.
  base::Error Close();

 private:
  int fd_ = -1;
  std::string name_;
};

// Opens a directory read-only without following a final symbolic link; a link
// or a non-directory fails with the platform error.
base::Result<Fd> OpenDirectory(const std::string& path);
// fstat of an open descriptor.
base::Result<struct stat> Fstat(const Fd& fd);
// fstatat relative to a directory, never following a final link.
base::Result<struct stat> FstatAtNoFollow(const Fd& dir, const std::string& name);

enum class FlockMode { kShared, kExclusive };
// Takes a non-blocking flock. Returns 0, or the errno of the refusal
// (EWOULDBLOCK when another description holds a conflicting lock).
int TryFlock(const Fd& fd, FlockMode mode);
// Releases a flock; 0 or the errno.
int Unflock(const Fd& fd);

// A non-empty path that begins with "/" and is already lexically clean.
bool IsAbsClean(const std::string& path);

// The non-empty elements of a path split at "/" (none for the root).
std::vector<std::string> PathComponents(const std::string& path);

// Same device and inode.
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

namespace detail {
// The hard-link count of a file.
unsigned long fileLinkCount(const struct stat& st);
// Refuses a handle on a network file system.
base::Error validateLocalFilesystem(const Fd& fd);
// The fstatfs used by validateLocalFilesystem; tests replace it.
using FstatfsFunc = int (*)(int fd, struct statfs* out);
void SetFstatfsForTest(FstatfsFunc f);  // nullptr restores the real one
}  // namespace detail

}  // namespace dravik2::config
