// The disposable scope: a throw-away copy of the bridge's directory layout,
// a freshly named directory under a caller's parent holding the six scope
// directories, removed whole at Close. It holds the production lifecycle
// lease of the set it was made for, so the production daemon of that set
// cannot run meanwhile, and it refuses a parent that overlaps or aliases the
// production directories, so nothing done in it reaches production data.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error/error.h"
#include "dravik2/internal/config/lease.h"
#include "dravik2/internal/config/paths.h"
#include "dravik2/internal/config/rooted.h"
#include "dravik2/internal/config/scope.h"

namespace dravik2::config {

// "dravik2-disposable-" and 22 characters of unpadded URL-safe base64.
inline constexpr std::string_view kDisposablePrefix = "dravik2-disposable-";

class DisposableScope final : public DirectoryScope {
 public:
  DisposableScope(RootedDir root, RootedDir parent, std::unique_ptr<ProductionLease> lease, std::string path,
                  std::string name)
      : root(std::move(root)),
        parent(std::move(parent)),
        lease(std::move(lease)),
        path(std::move(path)),
        name(std::move(name)) {}
  ~DisposableScope() override { (void)Close(); }

  // Removes the directory with everything in it and releases the lease.
  base::Error Close() override;
  ScopeMode Mode() const override;
  base::Result<RootedDir> OpenDirectory(const ScopeDirectory& dir) override;
  base::Error Validate() override;
  base::Error WithEndpointPath(const ScopeDirectory& dir, const std::string& name, const PathCallback& fn) override;
  base::Error WithFilePath(const ScopeDirectory& dir, const std::string& name, const PathCallback& fn) override;

  // The canonical path of the disposable directory.
  const std::string& Path() const { return path; }

 private:
  // The checks before a file path is handed out; the mutex is held.
  base::Error checkFileLocked(const ScopeDirectory& dir, const std::string& file_name);

  std::mutex mu_;
  RootedDir root;
  RootedDir parent;
  std::unique_ptr<ProductionLease> lease;
  std::string path;
  std::string name;
  bool closed = false;
};

// A new disposable scope under `parent` for the production set `production`;
// ErrProductionLifecycleBusy while that set is open.
base::Result<std::unique_ptr<DisposableScope>> CreateDisposable(const std::string& parent, const Paths& production);

}  // namespace dravik2::config
