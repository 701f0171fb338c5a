// Rooted directory handles: an open directory through which names resolve
// only beneath it. A name, ".." or a symbolic link that would lead outside is
// refused, so what is planted inside a directory cannot redirect its files
// elsewhere. Names resolve through openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS; where the kernel or a seccomp policy refuses
// openat2, through a walk of no-follow opens. With the owning descriptor, the
// no-follow status reads and positional reads they are built on.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"

namespace base::fs {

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

// Reads up to `n` bytes at `offset` of the open file `fd` into `buf`,
// stopping early only at the end of the file: a count below `n` reports the
// end. A failure is the bare errno error, for the caller to name.
base::Result<size_t> ReadAt(int fd, int64_t offset, char* buf, size_t n);

// A non-empty path that begins with "/" and is already lexically clean.
bool IsAbsClean(const std::string& path);

// The non-empty elements of a path split at "/" (none for the root).
std::vector<std::string> PathComponents(const std::string& path);

// Same device and inode.
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class RootedDir {
 public:
  RootedDir() = default;
  explicit RootedDir(Fd fd) : fd_(std::move(fd)) {}

  // A rooted handle on the directory at `path` (absolute; a final symbolic
  // link is refused).
  static base::Result<RootedDir> Open(const std::string& path);

  // A rooted handle on the directory `name` beneath this one ("." for this
  // directory again).
  base::Result<RootedDir> OpenNested(const std::string& name) const;
  // Creates the directory `name` with `mode`.
  base::Error Mkdir(const std::string& name, mode_t mode) const;
  // The status of `name` ("." for the directory itself), not following a
  // final symbolic link.
  base::Result<struct stat> Lstat(const std::string& name) const;
  // Opens the file `name` with `flags` (close-on-exec and no-follow are
  // added) and `mode` when created.
  base::Result<Fd> OpenFile(const std::string& name, int flags, mode_t mode = 0) const;
  // Opens the regular file or other entry `name` for reading: read-only,
  // non-blocking, close-on-exec, a final symbolic link refused.
  base::Result<Fd> OpenRead(const std::string& name) const;
  // Removes `name` and, for a directory, everything in it, never following a
  // symbolic link; a missing name is not an error.
  base::Error RemoveAll(const std::string& name) const;

  bool valid() const { return fd_.valid(); }
  const Fd& fd() const { return fd_; }
  // Closes the handle; a second call does nothing.
  base::Error Close() { return fd_.Close(); }

 private:
  base::Result<int> OpenBeneath(const std::string& name, int flags, mode_t mode) const;

  Fd fd_;
};

namespace detail {
// Makes the rooted opener behave as on a kernel without openat2, so tests
// cover the component walk. false restores the real call.
void SetOpenat2MissingForTest(bool missing);
}  // namespace detail

}  // namespace base::fs
