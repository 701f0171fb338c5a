#include "dravik2/internal/config/lease.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/format/format.h"
#include "base/path/path.h"
#include "dravik2/internal/config/private.h"

namespace dravik2::config {

namespace detail {

base::Error validateProductionRuntimeLeaf(const Fd& parent, const std::string& leaf) {
  auto st = FstatAtNoFollow(parent, leaf);
  if (!st.ok()) {
    if (base::ErrnoOf(st.error()) == ENOENT) return {};
    return base::Errorf("%w: inspect production runtime leaf: %v", ErrInvalidPaths, st.error());
  }
  if (!S_ISDIR(st->st_mode)) {
    return base::Errorf("%w: production runtime leaf must be a directory when present", ErrInvalidPaths);
  }
  return {};
}

base::Error validateProductionLockParent(const Fd& parent) {
  auto st = Fstat(parent);
  if (!st.ok()) return base::Errorf("%w: inspect production lifecycle parent: %v", ErrInvalidPaths, st.error());
  if (!S_ISDIR(st->st_mode)) return base::Errorf("%w: production lifecycle parent is not a directory", ErrInvalidPaths);
  return {};
}

base::Error validateProductionLockFile(const Fd& lock) {
  auto st = Fstat(lock);
  if (!st.ok()) return base::Errorf("%w: inspect production lifecycle lock: %v", ErrInvalidPaths, st.error());
  if (!S_ISREG(st->st_mode)) {
    return base::Errorf("%w: production lifecycle lock must be a regular file", ErrInvalidPaths);
  }
  if (fileLinkCount(*st) != 1) return base::Errorf("%w: production lifecycle lock must have one link", ErrInvalidPaths);
  return {};
}

base::Error validateLifecycleLockDisjoint(const std::string& lock_path, const std::vector<std::string>& canonical) {
  for (const std::string& dir : canonical) {
    if (pathsOverlap(lock_path, dir) || portablePathsOverlap(lock_path, dir)) {
      return base::Errorf("%w: production scope overlaps lifecycle lock", ErrInvalidPaths);
    }
    auto alias = pathsOverlapByIdentity(lock_path, dir);
    if (!alias.ok()) {
      return base::Errorf("%w: compare production lifecycle lock identity: %v", ErrInvalidPaths, alias.error());
    }
    if (*alias) return base::Errorf("%w: production scope aliases lifecycle lock", ErrInvalidPaths);
  }
  return {};
}

}  // namespace detail

namespace {

// Unlocks a held flock before its descriptor closes, so a failed acquisition
// leaves nothing held.
void Release(Fd& fd, bool locked) {
  if (locked) (void)Unflock(fd);
  (void)fd.Close();
}

base::Result<Fd> OpenLockAt(const Fd& parent, const std::string& name, bool create) {
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
  int raw = ::openat(parent.get(), name.c_str(), flags, 0600);
  if (raw < 0) return base::PathErr("openat", base::path::Join(parent.name(), name), errno);
  return Fd(raw, base::path::Join(parent.name(), name));
}

}  // namespace

base::Result<std::unique_ptr<ProductionLease>> detail::acquireProductionLease(const Paths& paths) {
  if (base::Error e = paths.Validate()) return e;
  auto parent_path = detail::canonicalizeTrustedPath(base::path::Dir(paths.RuntimeDir));
  if (!parent_path.ok()) {
    return base::Errorf("%w: resolve production lifecycle parent: %v", ErrInvalidPaths, parent_path.error());
  }
  std::string leaf = base::path::Base(paths.RuntimeDir);
  std::string lock_name = leaf + ".production.lock";
  std::string lock_path = base::path::Join(*parent_path, lock_name);

  auto parent = OpenDirectory(*parent_path);
  if (!parent.ok()) return base::Errorf("%w: open production lifecycle parent: %v", ErrInvalidPaths, parent.error());
  bool parent_locked = false;
  auto fail = [&](base::Error e) -> base::Error {
    Release(*parent, parent_locked);
    return e;
  };
  if (base::Error e = detail::validateProductionLockParent(*parent)) return fail(e);
  if (int e = TryFlock(*parent, FlockMode::kExclusive); e != 0) {
    if (e == EWOULDBLOCK) return fail(ErrProductionLifecycleBusy);
    return fail(base::Errorf("%w: acquire production parent lease: %v", ErrInvalidPaths,
                             base::PathErr("flock", *parent_path, e)));
  }
  parent_locked = true;
  if (base::Error e = detail::validateProductionLockParent(*parent)) return fail(e);
  if (base::Error e = detail::validateProductionRuntimeLeaf(*parent, leaf)) return fail(e);
  auto canonical = detail::canonicalProductionPaths(paths);
  if (!canonical.ok()) return fail(canonical.error());
  if ((*canonical)[4] != base::path::Join(*parent_path, leaf)) {
    return fail(base::Errorf("%w: production runtime moved outside lifecycle parent", ErrInvalidPaths));
  }
  if (base::Error e = detail::validateLifecycleLockDisjoint(lock_path, *canonical)) return fail(e);

  auto lock = OpenLockAt(*parent, lock_name, true);
  if (!lock.ok()) return fail(base::Errorf("%w: open production lifecycle lock: %v", ErrInvalidPaths, lock.error()));
  if (base::Error e = detail::validateProductionLockFile(*lock)) {
    Release(*lock, false);
    return fail(e);
  }
  if (int e = TryFlock(*lock, FlockMode::kExclusive); e != 0) {
    Release(*lock, false);
    if (e == EWOULDBLOCK) return fail(ErrProductionLifecycleBusy);
    return fail(base::Errorf("%w: acquire production lifecycle lock: %v", ErrInvalidPaths,
                             base::PathErr("flock", lock_path, e)));
  }
  auto lease = std::make_unique<ProductionLease>(*parent_path, lock_name, std::move(*parent), std::move(*lock));
  // From here the lease owns both handles; its Close releases them.
  if (base::Error e = lease->Validate()) {
    (void)lease->Close();
    return e;
  }
  return lease;
}

base::Error ProductionLease::validateLocked() {
  auto reopened = OpenDirectory(lockParentPath);
  if (!reopened.ok()) {
    return base::Errorf("%w: reopen production lifecycle parent: %v", ErrInvalidPaths, reopened.error());
  }
  auto held = Fstat(lockParent);
  if (!held.ok()) return base::Errorf("%w: inspect held production lifecycle parent: %v", ErrInvalidPaths, held.error());
  auto now = Fstat(*reopened);
  if (!now.ok() || !SameFile(*now, *held)) {
    return base::Errorf("%w: production lifecycle parent identity changed", ErrInvalidPaths);
  }
  if (base::Error e = detail::validateProductionLockParent(*reopened)) return e;
  auto lock_now = OpenLockAt(lockParent, lockName, false);
  if (!lock_now.ok()) {
    return base::Errorf("%w: reopen production lifecycle lock: %v", ErrInvalidPaths, lock_now.error());
  }
  auto held_lock = Fstat(lock);
  if (!held_lock.ok()) {
    return base::Errorf("%w: inspect held production lifecycle lock: %v", ErrInvalidPaths, held_lock.error());
  }
  auto lock_st = Fstat(*lock_now);
  if (!lock_st.ok() || !SameFile(*lock_st, *held_lock)) {
    return base::Errorf("%w: production lifecycle lock identity changed", ErrInvalidPaths);
  }
  return detail::validateProductionLockFile(*lock_now);
}

base::Error ProductionLease::Validate() {
  std::lock_guard<std::mutex> guard(mu_);
  if (closed) return base::ErrClosed;
  return validateLocked();
}

base::Error ProductionLease::Close() {
  std::lock_guard<std::mutex> guard(mu_);
  if (closed) return {};
  closed = true;
  base::Error unlock_lock, unlock_parent;
  if (lock.valid()) {
    if (int e = Unflock(lock); e != 0) unlock_lock = base::PathErr("flock", lock.name(), e);
  }
  base::Error close_lock = lock.Close();
  if (lockParent.valid()) {
    if (int e = Unflock(lockParent); e != 0) unlock_parent = base::PathErr("flock", lockParent.name(), e);
  }
  base::Error close_parent = lockParent.Close();
  return base::Join({unlock_lock, close_lock, unlock_parent, close_parent});
}

}  // namespace dravik2::config
