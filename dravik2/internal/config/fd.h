// The descriptor layer of the bridge's directory code: base/fs's owning
// descriptor, no-follow directory opener and status reads, with non-blocking
// flock and the checks of protected files. Everything else in this package
// reaches the file system through these.
#pragma once

#include <sys/stat.h>
#include <sys/vfs.h>

#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/fs/rooted.h"

namespace dravik2::config {

// The descriptor and the no-follow opens live in base/fs with the rooted
// directory handle.
using Fd = base::fs::Fd;
using base::fs::Fstat;
using base::fs::FstatAtNoFollow;
using base::fs::IsAbsClean;
using base::fs::OpenDirectory;
using base::fs::PathComponents;
using base::fs::SameFile;

enum class FlockMode { kShared, kExclusive };
// Takes a non-blocking flock. Returns 0, or the errno of the refusal
// (EWOULDBLOCK when another description holds a conflicting lock).
int TryFlock(const Fd& fd, FlockMode mode);
// Releases a flock; 0 or the errno.
int Unflock(const Fd& fd);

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
