#include "dravik2/internal/config/scope.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/format/format.h"
#include "base/path/path.h"
#include "base/text/text.h"
#include "dravik2/internal/config/anchor.h"
#include "dravik2/internal/config/private.h"

namespace dravik2::config {

namespace detail {

base::Error validateScopeDirectory(const RootedDir& root, const std::string& path) {
  auto held = root.Lstat(".");
  if (!held.ok()) return held.error();
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || S_ISLNK(now.st_mode) || !SameFile(now, *held)) {
    return base::New("scope directory identity changed");
  }
  auto dir = config::OpenDirectory(path);
  if (!dir.ok()) return dir.error();
  auto st = Fstat(*dir);
  if (!st.ok()) return st.error();
  if (!S_ISDIR(st->st_mode)) return base::New("production path is not a directory");
  if (base::Error e = validateDirectoryNamespace(*dir)) return e;
  if (base::Error e = validateLocalFilesystem(*dir)) return e;
  return dir->Close();
}

base::Error validateScopeFileName(const std::string& name) {
  // A NUL would cut the name short at the system call.
  if (name.empty() || name == "." || name == ".." || !base::text::ValidUTF8(name) ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return base::Errorf("%w: file name must be one portable path component", ErrInvalidPaths);
  }
  return {};
}

base::Error ensureScopeRegularFile(const RootedDir& root, const std::string& name) {
  auto st = root.Lstat(name);
  if (!st.ok()) {
    if (base::ErrnoOf(st.error()) != ENOENT) {
      return base::Errorf("%w: inspect protected file: %v", ErrInvalidPaths, st.error());
    }
    auto created = root.OpenFile(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!created.ok()) return base::Errorf("%w: create protected file: %v", ErrInvalidPaths, created.error());
    if (base::Error e = created->Close()) return base::Errorf("%w: close protected file: %v", ErrInvalidPaths, e);
    auto self = root.OpenFile(".", O_RDONLY | O_DIRECTORY);
    if (!self.ok()) return base::Errorf("%w: open protected parent: %v", ErrInvalidPaths, self.error());
    base::Error sync_err;
    if (::fsync(self->get()) != 0) sync_err = base::PathErr("fsync", self->name(), errno);
    if (base::Error e = base::Join({sync_err, self->Close()})) {
      return base::Errorf("%w: sync protected parent: %v", ErrInvalidPaths, e);
    }
  } else if (S_ISLNK(st->st_mode)) {
    return base::Errorf("%w: protected file must not be a symbolic link", ErrInvalidPaths);
  }
  return validateScopeRegularFile(root, name);
}

base::Error validateScopeRegularFile(const RootedDir& root, const std::string& name) {
  auto st = root.Lstat(name);
  if (!st.ok()) return base::Errorf("%w: inspect protected file: %v", ErrInvalidPaths, st.error());
  if (!S_ISREG(st->st_mode)) return base::Errorf("%w: protected file must be a regular file", ErrInvalidPaths);
  auto file = root.OpenFile(name, O_RDWR);
  if (!file.ok()) return base::Errorf("%w: open protected file: %v", ErrInvalidPaths, file.error());
  auto opened = Fstat(*file);
  if (!opened.ok() || !SameFile(*opened, *st)) {
    return base::Errorf("%w: protected file identity changed", ErrInvalidPaths);
  }
  if (base::Error e = validateUsableRegularFile(&*opened)) return e;
  if (fileLinkCount(*opened) != 1) return base::New("protected file must have one link");
  return {};
}

}  // namespace detail

namespace {

// A directory created while opening: removed again when opening fails.
struct createdProductionDirectory {
  Fd parent;
  std::string name;
};

// Removes the created directories newest first (only empty ones go) and
// closes their parent handles.
void RemoveCreated(std::vector<createdProductionDirectory>& created) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    (void)::unlinkat(it->parent.get(), it->name.c_str(), AT_REMOVEDIR);
    (void)it->parent.Close();
  }
  created.clear();
}

base::Error validateOwnedProductionDirectory(const Fd& dir) {
  auto st = Fstat(dir);
  if (!st.ok()) return st.error();
  if (!S_ISDIR(st->st_mode)) return base::New("production path is not a directory");
  return {};
}

// Opens the canonical path as a rooted handle, creating missing directories
// from its nearest existing ancestor down; each creation is flushed into its
// parent. The created directories are appended to `created`; on failure they
// are removed here.
base::Result<RootedDir> createProductionDirectory(const std::string& path,
                                                  std::vector<createdProductionDirectory>& created) {
  std::vector<createdProductionDirectory> mine;
  auto fail = [&](base::Error e) -> base::Error {
    RemoveCreated(mine);
    return e;
  };
  auto anchor = detail::openProductionPathAnchor(path);
  if (!anchor.ok()) return anchor.error();
  auto cur = detail::DupFd(anchor->base);
  (void)anchor->base.Close();
  (void)anchor->initial.Close();
  if (!cur.ok()) return cur.error();
  for (const std::string& name : anchor->suffix) {
    auto next = detail::OpenDirectoryAt(*cur, name);
    if (!next.ok() && base::ErrnoOf(next.error()) == ENOENT) {
      if (::mkdirat(cur->get(), name.c_str(), 0700) != 0) {
        return fail(base::PathErr("mkdirat", base::path::Join(cur->name(), name), errno));
      }
      if (::fsync(cur->get()) != 0) return fail(base::PathErr("fsync", cur->name(), errno));
      auto parent = detail::DupFd(*cur);
      if (!parent.ok()) return fail(parent.error());
      mine.push_back({std::move(*parent), name});
      next = detail::OpenDirectoryAt(*cur, name);
    }
    if (!next.ok()) return fail(next.error());
    if (base::Error e = validateOwnedProductionDirectory(*next)) return fail(e);
    if (base::Error e = cur->Close()) return fail(e);
    *cur = std::move(*next);
  }
  (void)cur->Close();
  auto root = RootedDir::Open(path);
  if (!root.ok()) return fail(root.error());
  if (base::Error e = detail::validateScopeDirectory(*root, path)) {
    (void)root->Close();
    return fail(e);
  }
  for (auto& c : mine) created.push_back(std::move(c));
  return root;
}

bool IsScopeDirectory(const ScopeDirectory& dir) { return IsValid(dir); }

}  // namespace

base::Result<std::unique_ptr<ProductionScope>> OpenProduction(const Paths& p) {
  auto lease = detail::acquireProductionLease(p);
  if (!lease.ok()) return lease.error();
  std::vector<createdProductionDirectory> created;
  std::map<ScopeDirectory, RootedDir> roots;
  auto fail = [&](base::Error e) -> base::Error {
    for (auto& [name, root] : roots) (void)root.Close();
    RemoveCreated(created);
    (void)(*lease)->Close();
    return e;
  };
  auto canonical = detail::canonicalProductionPaths(p);
  if (!canonical.ok()) return fail(canonical.error());
  std::map<ScopeDirectory, std::string> paths;
  for (size_t i = 0; i < kScopeDirectories.size(); ++i) {
    ScopeDirectory name(kScopeDirectories[i]);
    auto root = createProductionDirectory((*canonical)[i], created);
    if (!root.ok()) {
      return fail(base::Errorf("%w: open production %s directory: %v", ErrInvalidPaths, name, root.error()));
    }
    paths[name] = (*canonical)[i];
    roots[name] = std::move(*root);
  }
  if (base::Error e = (*lease)->Validate()) return fail(e);
  auto scope = std::make_unique<ProductionScope>(std::move(*lease), std::move(paths), std::move(roots));
  // The scope owns the lease and the handles now; closing it releases them.
  {
    base::Error e = scope->Validate();
    if (e) {
      RemoveCreated(created);
      (void)scope->Close();
      return e;
    }
  }
  for (auto& c : created) (void)c.parent.Close();
  return scope;
}

base::Error ProductionScope::validateLocked() {
  if (base::Error e = lease->Validate()) return e;
  for (std::string_view d : kScopeDirectories) {
    ScopeDirectory name(d);
    if (base::Error e = detail::validateScopeDirectory(roots.at(name), paths.at(name))) {
      return base::Errorf("%w: validate production %s directory: %v", ErrInvalidPaths, name, e);
    }
  }
  return {};
}

ScopeMode ProductionScope::Mode() const { return ScopeMode(kScopeModeProduction); }

base::Result<RootedDir> ProductionScope::OpenDirectory(const ScopeDirectory& dir) {
  if (!IsScopeDirectory(dir)) return base::Errorf("%w: unknown production directory", ErrInvalidPaths);
  std::lock_guard<std::mutex> guard(mu_);
  if (closed) return base::ErrClosed;
  if (base::Error e = validateLocked()) return e;
  return roots.at(dir).OpenNested(".");
}

base::Error ProductionScope::Validate() {
  std::lock_guard<std::mutex> guard(mu_);
  if (closed) return base::ErrClosed;
  return validateLocked();
}

base::Error ProductionScope::checkFileLocked(const ScopeDirectory& dir, const std::string& name) {
  if (closed) return base::ErrClosed;
  if (base::Error e = detail::validateScopeFileName(name)) return e;
  if (!IsScopeDirectory(dir)) return base::Errorf("%w: unknown production directory", ErrInvalidPaths);
  return validateLocked();
}

base::Error ProductionScope::WithEndpointPath(const ScopeDirectory& dir, const std::string& name,
                                              const PathCallback& fn) {
  if (!fn) return base::Errorf("%w: nil endpoint-path callback", ErrInvalidPaths);
  std::lock_guard<std::mutex> guard(mu_);
  if (base::Error e = checkFileLocked(dir, name)) return e;
  if (base::Error e = fn(base::path::Join(paths.at(dir), name))) return e;
  return validateLocked();
}

base::Error ProductionScope::WithFilePath(const ScopeDirectory& dir, const std::string& name, const PathCallback& fn) {
  if (!fn) return base::Errorf("%w: nil file-path callback", ErrInvalidPaths);
  std::lock_guard<std::mutex> guard(mu_);
  if (base::Error e = checkFileLocked(dir, name)) return e;
  const RootedDir& root = roots.at(dir);
  if (base::Error e = detail::ensureScopeRegularFile(root, name)) return e;
  if (base::Error e = fn(base::path::Join(paths.at(dir), name))) return e;
  if (base::Error e = detail::validateScopeRegularFile(root, name)) return e;
  return validateLocked();
}

base::Error ProductionScope::Close() {
  std::lock_guard<std::mutex> guard(mu_);
  if (closed) return {};
  closed = true;
  std::vector<base::Error> errs;
  for (auto it = kScopeDirectories.rbegin(); it != kScopeDirectories.rend(); ++it) {
    auto found = roots.find(ScopeDirectory(*it));
    if (found != roots.end()) errs.push_back(found->second.Close());
  }
  if (lease) errs.push_back(lease->Close());
  return base::Join(std::move(errs));
}

base::Result<std::unique_ptr<ExclusiveLock>> AcquireExclusiveLock(DirectoryScope* scope, const ScopeDirectory& dir,
                                                                   const std::string& name) {
  if (scope == nullptr) return base::Errorf("%w: nil directory scope", ErrInvalidPaths);
  std::unique_ptr<ExclusiveLock> held;
  base::Error err = scope->WithFilePath(dir, name, [&](const std::string& path) -> base::Error {
    auto lock = AcquireExclusivePathLock(path);
    if (!lock.ok()) return lock.error();
    held = std::move(*lock);
    return {};
  });
  if (err) {
    if (held) (void)held->Close();
    return err;
  }
  return held;
}

}  // namespace dravik2::config
