// Production directories pinned by open directory handles rather than by
// name, so that a name swapped underneath (a link, a directory moved away and
// replaced) cannot fool later checks. Checks walk real handles and "..".
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/error/error.h"
#include "dravik2/internal/config/errors.h"
#include "dravik2/internal/config/fd.h"

namespace dravik2::config::detail {

// The nearest existing strict ancestor of a directory held open, the names
// leading from it to the directory, and the directory itself when it existed.
struct productionPathAnchor {
  Fd base;
  std::vector<std::string> suffix;  // never empty; ends with the target's name
  Fd initial;                       // invalid when the target was missing

  struct Current {
    Fd fd;
    bool complete = false;  // false: fd is the deepest directory that exists now
  };
  // Walks the target's path as it is now, from base.
  base::Result<Current> openCurrent() const;
};

// Anchors in the order of the paths they were opened for.
struct productionPathAnchors {
  std::vector<productionPathAnchor> paths;

  // Whether the candidate directory contains, is, or lies inside any anchored
  // directory; refuses an anchored directory that appeared, vanished or was
  // replaced since it was anchored.
  base::Result<bool> Overlaps(const Fd& candidate) const;
  // Closes every handle; failures joined.
  base::Error Close();
};

base::Result<productionPathAnchor> openProductionPathAnchor(const std::string& path);
base::Result<productionPathAnchors> openProductionPathAnchors(const std::vector<std::string>& paths);

// Whether the target's current state matches the anchored one.
base::Result<bool> productionSnapshotStable(const Fd& initial, const Fd& current, bool complete);
// Whether either directory is the other or one of its ancestors.
base::Result<bool> directoryDescriptorsOverlap(const Fd& a, const Fd& b);
// Requires the directory to be reachable from the root through directories.
base::Error validateDirectoryNamespace(const Fd& dir);
// Whether `target` is the directory itself or one of its ancestors.
base::Result<bool> descriptorAncestorsContain(const Fd& dir, const struct stat& target);

// A close-on-exec duplicate with the same name.
base::Result<Fd> DupFd(const Fd& fd);
// Opens a directory entry relative to `dir`, never following a link.
base::Result<Fd> OpenDirectoryAt(const Fd& dir, const std::string& name);

}  // namespace dravik2::config::detail
