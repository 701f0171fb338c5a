// Rooted directory handles: an open directory through which names resolve
// only beneath it. A name, ".." or a symbolic link that would lead outside is
// refused, so a scope's files cannot be redirected elsewhere by what is
// planted inside its directories.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/error/error.h"
#include "dravik2/internal/config/fd.h"

namespace dravik2::config {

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

}  // namespace dravik2::config
