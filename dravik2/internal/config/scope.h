// Directory scopes: guarded access to what the bridge stores in its six
// directories. A scope owns one rooted handle per directory, re-checks that
// each directory is still the one it opened, and hands out a file's path
// only after making sure the file is a private regular file with one link in
// the right directory. The production scope opens (and creates) the
// production set under the lifecycle lease; the disposable scope is a
// throw-away copy of the layout.
//
// Each scope has one mutex. WithFilePath holds it while its callback runs, so
// a callback must not call the same scope. A scope's mutex is taken before
// its lease's.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "dravik2/internal/config/errors.h"
#include "dravik2/internal/config/lease.h"
#include "dravik2/internal/config/lock.h"
#include "dravik2/internal/config/paths.h"
#include "dravik2/internal/config/rooted.h"

namespace dravik2::config {

// Receives the path of a checked file.
using PathCallback = std::function<base::Error(const std::string& path)>;

// After Close, OpenDirectory, WithFilePath and Validate answer
// base::ErrClosed (after their argument checks); Mode still answers.
class DirectoryScope {
 public:
  virtual ~DirectoryScope() = default;
  // Releases the handles and the lease; a second call does nothing.
  virtual base::Error Close() = 0;
  virtual ScopeMode Mode() const = 0;
  // A new rooted handle on one of the six directories; the caller closes it.
  virtual base::Result<RootedDir> OpenDirectory(const ScopeDirectory& dir) = 0;
  // Whether the lease and every directory are still the ones opened.
  virtual base::Error Validate() = 0;
  // Calls `fn` with the path `name` would have in `dir`, between two checks
  // of the scope, without creating anything: the callback makes the endpoint.
  virtual base::Error WithEndpointPath(const ScopeDirectory& dir, const std::string& name, const PathCallback& fn) = 0;
  // Creates `name` in `dir` as an empty 0600 file when missing, calls `fn`
  // with its path and checks the file and the scope again afterwards.
  virtual base::Error WithFilePath(const ScopeDirectory& dir, const std::string& name, const PathCallback& fn) = 0;
};

class ProductionScope final : public DirectoryScope {
 public:
  ProductionScope(std::unique_ptr<ProductionLease> lease, std::map<ScopeDirectory, std::string> paths,
                  std::map<ScopeDirectory, RootedDir> roots)
      : lease(std::move(lease)), paths(std::move(paths)), roots(std::move(roots)) {}
  ~ProductionScope() override { (void)Close(); }

  base::Error Close() override;
  ScopeMode Mode() const override;
  base::Result<RootedDir> OpenDirectory(const ScopeDirectory& dir) override;
  base::Error Validate() override;
  base::Error WithEndpointPath(const ScopeDirectory& dir, const std::string& name, const PathCallback& fn) override;
  base::Error WithFilePath(const ScopeDirectory& dir, const std::string& name, const PathCallback& fn) override;

 private:
  // The scope check; the mutex is held.
  base::Error validateLocked();
  // The checks before a file path is handed out; the mutex is held.
  base::Error checkFileLocked(const ScopeDirectory& dir, const std::string& name);

  std::mutex mu_;
  std::unique_ptr<ProductionLease> lease;
  std::map<ScopeDirectory, std::string> paths;  // canonical
  std::map<ScopeDirectory, RootedDir> roots;
  bool closed = false;
};

// Takes the lifecycle lease and opens the six production directories,
// creating missing ones (and missing parents) with mode 0700. A failure
// removes the empty directories this call created and releases the lease.
base::Result<std::unique_ptr<ProductionScope>> OpenProduction(const Paths& paths);

// An exclusive lock on the file `name` of `dir`, created 0600 when missing;
// ErrScopeLockBusy when another holder has it.
base::Result<std::unique_ptr<ExclusiveLock>> AcquireExclusiveLock(DirectoryScope* scope, const ScopeDirectory& dir,
                                                                   const std::string& name);

namespace detail {
// The rooted handle still names the directory at `path`, attached to the
// namespace and on a local file system.
base::Error validateScopeDirectory(const RootedDir& root, const std::string& path);
// One portable path component.
base::Error validateScopeFileName(const std::string& name);
// Creates the file 0600 when missing, then validateScopeRegularFile.
base::Error ensureScopeRegularFile(const RootedDir& root, const std::string& name);
// A regular file, not a link, with one link, still the entry of that name.
base::Error validateScopeRegularFile(const RootedDir& root, const std::string& name);
}  // namespace detail

}  // namespace dravik2::config
