// The production lifecycle lease: one holder at a time owns a bridge
// directory set. Two exclusive flocks are held together, one on the parent of
// the set's runtime directory and one on "<runtime leaf>.production.lock" in
// it, so sets whose runtime directories share a parent exclude each other.
// Both the production scope and the disposable scope hold it for their whole
// life, so neither can exist while the other does.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "dravik2/internal/config/errors.h"
#include "dravik2/internal/config/fd.h"
#include "dravik2/internal/config/paths.h"

namespace dravik2::config {

class ProductionLease {
 public:
  ProductionLease(std::string lock_parent_path, std::string lock_name, Fd lock_parent, Fd lock)
      : lockParentPath(std::move(lock_parent_path)),
        lockName(std::move(lock_name)),
        lockParent(std::move(lock_parent)),
        lock(std::move(lock)) {}
  ~ProductionLease() { (void)Close(); }
  ProductionLease(const ProductionLease&) = delete;
  ProductionLease& operator=(const ProductionLease&) = delete;

  // Whether the lease still holds the parent and lock file it took; the
  // already-closed error after Close.
  base::Error Validate();
  // Releases both locks; a second call does nothing.
  base::Error Close();

 private:
  base::Error validateLocked();

  std::mutex mu_;
  std::string lockParentPath;
  std::string lockName;
  Fd lockParent;
  Fd lock;
  bool closed = false;
};

namespace detail {
// Takes the lease of a directory set: the bare ErrProductionLifecycleBusy
// when another holder (in this process or another) has it.
base::Result<std::unique_ptr<ProductionLease>> acquireProductionLease(const Paths& paths);
base::Error validateProductionRuntimeLeaf(const Fd& parent, const std::string& leaf);
base::Error validateProductionLockParent(const Fd& parent);
base::Error validateProductionLockFile(const Fd& lock);
base::Error validateLifecycleLockDisjoint(const std::string& lock_path, const std::vector<std::string>& canonical);
}  // namespace detail

}  // namespace dravik2::config
