#include "dravik2/internal/config/disposable.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/base64/base64.h"
#include "base/format/format.h"
#include "base/path/path.h"
#include "base/rand/rand.h"
#include "dravik2/internal/config/anchor.h"
#include "dravik2/internal/config/private.h"

namespace dravik2::config {

namespace {

constexpr int kNameAttempts = 10;

// Creates a new uniquely named directory (0700) through `parent`.
base::Result<std::string> createExclusiveDirectory(const RootedDir& parent) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    unsigned char raw[16];
    if (base::Error e = base::rand::Fill(raw, sizeof raw)) {
      return base::Errorf("%w: generate disposable root name: %v", ErrInvalidPaths, e);
    }
    std::string name(kDisposablePrefix);
    base::base64::RawURLEncoding.AppendEncode(name, std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
    base::Error e = parent.Mkdir(name, 0700);
    if (!e) return name;
    if (base::ErrnoOf(e) != EEXIST) return base::Errorf("%w: create disposable root: %v", ErrInvalidPaths, e);
  }
  return base::Errorf("%w: allocate unique disposable root", ErrInvalidPaths);
}

bool OverlapsAny(const std::string& path, const std::vector<std::string>& dirs) {
  for (const std::string& d : dirs) {
    if (detail::pathsOverlap(path, d)) return true;
  }
  return false;
}

}  // namespace

base::Result<std::unique_ptr<DisposableScope>> CreateDisposable(const std::string& parent_path,
                                                                const Paths& production) {
  if (production.Mode != kScopeModeProduction) {
    return base::Errorf("%w: production paths are required", ErrInvalidPaths);
  }
  if (base::Error e = production.Validate()) return e;
  if (base::Error e = detail::validateAbsolutePath("disposable parent", parent_path)) return e;
  auto lease = detail::acquireProductionLease(production);
  if (!lease.ok()) return lease.error();
  // Until the scope takes them over, a failure releases the lease and every
  // handle opened here.
  RootedDir parent;
  auto fail = [&](base::Error e) -> base::Error {
    (void)parent.Close();
    (void)(*lease)->Close();
    return e;
  };

  auto canonical = detail::canonicalProductionPaths(production);
  if (!canonical.ok()) return fail(canonical.error());
  auto anchors = detail::openProductionPathAnchors(*canonical);
  if (!anchors.ok()) return fail(base::Errorf("%w: open production scope anchors: %v", ErrInvalidPaths, anchors.error()));
  struct AnchorCloser {
    detail::productionPathAnchors& a;
    ~AnchorCloser() { (void)a.Close(); }
  } anchor_closer{*anchors};

  auto canonical_parent = detail::canonicalizeTrustedPath(parent_path);
  if (!canonical_parent.ok()) {
    return fail(base::Errorf("%w: resolve disposable parent: %v", ErrInvalidPaths, canonical_parent.error()));
  }
  if (OverlapsAny(*canonical_parent, *canonical)) {
    return fail(base::Errorf("%w: disposable parent overlaps production scope", ErrInvalidPaths));
  }
  auto alias = detail::overlapsAnyByIdentity(*canonical_parent, *canonical);
  if (!alias.ok()) return fail(base::Errorf("%w: compare disposable parent identity: %v", ErrInvalidPaths, alias.error()));
  if (*alias) return fail(base::Errorf("%w: disposable parent aliases production scope", ErrInvalidPaths));

  auto handle = config::OpenDirectory(*canonical_parent);
  if (!handle.ok()) return fail(base::Errorf("%w: open disposable parent handle: %v", ErrInvalidPaths, handle.error()));
  auto handle_st = Fstat(*handle);
  if (!handle_st.ok()) {
    return fail(base::Errorf("%w: inspect disposable parent handle: %v", ErrInvalidPaths, handle_st.error()));
  }
  if (!S_ISDIR(handle_st->st_mode)) return fail(base::Errorf("%w: disposable parent is not a directory", ErrInvalidPaths));
  auto opened_parent = RootedDir::Open(*canonical_parent);
  if (!opened_parent.ok()) {
    return fail(base::Errorf("%w: open disposable parent: %v", ErrInvalidPaths, opened_parent.error()));
  }
  parent = std::move(*opened_parent);
  auto parent_st = parent.Lstat(".");
  if (!parent_st.ok() || !SameFile(*parent_st, *handle_st)) {
    return fail(base::Errorf("%w: disposable parent changed while opening", ErrInvalidPaths));
  }
  auto overlaps = anchors->Overlaps(*handle);
  if (!overlaps.ok()) {
    return fail(base::Errorf("%w: compare opened disposable parent: %v", ErrInvalidPaths, overlaps.error()));
  }
  if (*overlaps) return fail(base::Errorf("%w: opened disposable parent overlaps production scope", ErrInvalidPaths));
  if (base::Error e = (*lease)->Validate()) return fail(e);

  auto name = createExclusiveDirectory(parent);
  if (!name.ok()) return fail(name.error());
  // From here a failure also removes the new tree.
  RootedDir root;
  auto fail_created = [&](base::Error e) -> base::Error {
    (void)root.Close();
    (void)parent.RemoveAll(*name);
    return fail(e);
  };
  auto made = parent.Lstat(*name);
  if (!made.ok() || !S_ISDIR(made->st_mode)) {
    return fail_created(base::Errorf("%w: inspect disposable root", ErrInvalidPaths));
  }
  std::string joined = base::path::Join(*canonical_parent, *name);
  struct stat by_path {};
  if (::stat(joined.c_str(), &by_path) != 0 || !SameFile(by_path, *made)) {
    return fail_created(base::Errorf("%w: disposable parent changed during creation", ErrInvalidPaths));
  }
  auto path = detail::canonicalizePath(joined);
  if (!path.ok()) return fail_created(base::Errorf("%w: resolve disposable root: %v", ErrInvalidPaths, path.error()));
  if (OverlapsAny(*path, *canonical)) {
    return fail_created(base::Errorf("%w: disposable root overlaps production scope", ErrInvalidPaths));
  }
  auto root_alias = detail::overlapsAnyByIdentity(*path, *canonical);
  if (!root_alias.ok()) {
    return fail_created(base::Errorf("%w: compare disposable root identity: %v", ErrInvalidPaths, root_alias.error()));
  }
  if (*root_alias) return fail_created(base::Errorf("%w: disposable root aliases production scope", ErrInvalidPaths));
  auto opened_root = parent.OpenNested(*name);
  if (!opened_root.ok()) {
    return fail_created(base::Errorf("%w: open disposable root: %v", ErrInvalidPaths, opened_root.error()));
  }
  root = std::move(*opened_root);
  for (std::string_view d : kScopeDirectories) {
    std::string dir(d);
    if (base::Error e = root.Mkdir(dir, 0700)) {
      return fail_created(base::Errorf("%w: create disposable %s directory: %v", ErrInvalidPaths, dir, e));
    }
    auto st = root.Lstat(dir);
    if (!st.ok() || !S_ISDIR(st->st_mode)) {
      return fail_created(base::Errorf("%w: verify disposable %s directory", ErrInvalidPaths, dir));
    }
  }
  if (base::Error e = (*lease)->Validate()) return fail_created(e);
  return std::make_unique<DisposableScope>(std::move(root), std::move(parent), std::move(*lease), std::move(*path),
                                           std::move(*name));
}

ScopeMode DisposableScope::Mode() const { return ScopeMode(kScopeModeDisposable); }

base::Result<RootedDir> DisposableScope::OpenDirectory(const ScopeDirectory& dir) {
  if (!IsValid(dir)) return base::Errorf("%w: unknown disposable directory", ErrInvalidPaths);
  std::lock_guard<std::mutex> guard(mu_);
  if (closed) return base::ErrClosed;
  if (base::Error e = lease->Validate()) return e;
  return root.OpenNested(dir);
}

base::Error DisposableScope::Validate() {
  std::lock_guard<std::mutex> guard(mu_);
  if (closed) return base::ErrClosed;
  if (base::Error e = lease->Validate()) return e;
  return detail::validateScopeDirectory(root, path);
}

base::Error DisposableScope::checkFileLocked(const ScopeDirectory& dir, const std::string& file_name) {
  if (closed) return base::ErrClosed;
  if (base::Error e = detail::validateScopeFileName(file_name)) return e;
  if (!IsValid(dir)) return base::Errorf("%w: unknown disposable directory", ErrInvalidPaths);
  if (base::Error e = lease->Validate()) return e;
  if (base::Error e = detail::validateScopeDirectory(root, path)) {
    return base::Errorf("%w: validate disposable root: %v", ErrInvalidPaths, e);
  }
  return {};
}

base::Error DisposableScope::WithEndpointPath(const ScopeDirectory& dir, const std::string& file_name,
                                              const PathCallback& fn) {
  if (!fn) return base::Errorf("%w: nil endpoint-path callback", ErrInvalidPaths);
  std::lock_guard<std::mutex> guard(mu_);
  if (base::Error e = checkFileLocked(dir, file_name)) return e;
  if (base::Error e = fn(base::path::Join(path, dir, file_name))) return e;
  return lease->Validate();
}

base::Error DisposableScope::WithFilePath(const ScopeDirectory& dir, const std::string& file_name,
                                          const PathCallback& fn) {
  if (!fn) return base::Errorf("%w: nil file-path callback", ErrInvalidPaths);
  std::lock_guard<std::mutex> guard(mu_);
  if (base::Error e = checkFileLocked(dir, file_name)) return e;
  auto sub = root.OpenNested(dir);
  if (!sub.ok()) return base::Errorf("%w: open disposable %s directory: %v", ErrInvalidPaths, dir, sub.error());
  if (base::Error e = detail::ensureScopeRegularFile(*sub, file_name)) return e;
  if (base::Error e = fn(base::path::Join(path, dir, file_name))) return e;
  if (base::Error e = detail::validateScopeRegularFile(*sub, file_name)) return e;
  return lease->Validate();
}

base::Error DisposableScope::Close() {
  std::lock_guard<std::mutex> guard(mu_);
  if (closed) return {};
  closed = true;
  base::Error close_root = root.Close();
  base::Error remove = parent.valid() ? parent.RemoveAll(name) : base::Error();
  base::Error close_parent = parent.Close();
  base::Error close_lease = lease ? lease->Close() : base::Error();
  return base::Join({close_root, remove, close_parent, close_lease});
}

}  // namespace dravik2::config
