#include "dravik2/internal/config/anchor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/format/format.h"
#include "base/path/path.h"

namespace dravik2::config::detail {

namespace {

constexpr int kMaxWalk = 4096;

bool IsMissing(const base::Error& err) { return base::ErrnoOf(err) == ENOENT; }

// One step up: opens ".." of `cur` and reports whether it is `cur` itself
// (the root). On a failure nothing new is left open.
struct Up {
  Fd parent;
  bool at_root = false;
};
base::Result<Up> StepUp(const Fd& cur, const struct stat& cur_st) {
  auto parent = OpenDirectoryAt(cur, "..");
  if (!parent.ok()) return parent.error();
  auto pst = Fstat(*parent);
  if (!pst.ok()) return pst.error();  // the parent closes with its Fd
  return Up{std::move(*parent), SameFile(*pst, cur_st)};
}

}  // namespace

base::Result<Fd> DupFd(const Fd& fd) {
  int raw = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (raw < 0) return base::PathErr("dup", fd.name(), errno);
  return Fd(raw, fd.name());
}

base::Result<Fd> OpenDirectoryAt(const Fd& dir, const std::string& name) {
  int raw = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return base::PathErr("openat", name, errno);
  return Fd(raw, name);
}

base::Error validateDirectoryNamespace(const Fd& dir) {
  auto cur = DupFd(dir);
  if (!cur.ok()) return cur.error();
  for (int i = 0; i < kMaxWalk; ++i) {
    auto st = Fstat(*cur);
    if (!st.ok()) return st.error();
    if (!S_ISDIR(st->st_mode)) return base::Errorf("namespace entry %q is not a directory", cur->name());
    auto up = StepUp(*cur, *st);
    if (!up.ok()) return up.error();
    if (up->at_root) return up->parent.Close();
    if (auto err = cur->Close()) return err;
    *cur = std::move(up->parent);
  }
  return base::Errorf("directory namespace exceeds %d entries", kMaxWalk);
}

base::Result<bool> descriptorAncestorsContain(const Fd& dir, const struct stat& target) {
  auto cur = DupFd(dir);
  if (!cur.ok()) return cur.error();
  for (int i = 0; i < kMaxWalk; ++i) {
    auto st = Fstat(*cur);
    if (!st.ok()) return st.error();
    if (SameFile(*st, target)) return true;
    auto up = StepUp(*cur, *st);
    if (!up.ok()) return up.error();
    if (up->at_root) return false;
    if (auto err = cur->Close()) return err;
    *cur = std::move(up->parent);
  }
  return base::Errorf("directory ancestry exceeds %d entries", kMaxWalk);
}

base::Result<bool> directoryDescriptorsOverlap(const Fd& a, const Fd& b) {
  auto sa = Fstat(a);
  if (!sa.ok()) return sa.error();
  auto sb = Fstat(b);
  if (!sb.ok()) return sb.error();
  auto a_under_b = descriptorAncestorsContain(a, *sb);
  if (!a_under_b.ok() || *a_under_b) return a_under_b;
  return descriptorAncestorsContain(b, *sa);
}

base::Result<bool> productionSnapshotStable(const Fd& initial, const Fd& current, bool complete) {
  if (complete != initial.valid()) return false;
  if (!initial.valid()) return true;
  auto si = Fstat(initial);
  if (!si.ok()) return si.error();
  auto sc = Fstat(current);
  if (!sc.ok()) return sc.error();
  return SameFile(*si, *sc);
}

base::Result<productionPathAnchor::Current> productionPathAnchor::openCurrent() const {
  auto cur = DupFd(base);
  if (!cur.ok()) return cur.error();
  for (const auto& name : suffix) {
    auto next = OpenDirectoryAt(*cur, name);
    if (!next.ok()) {
      if (IsMissing(next.error())) return Current{std::move(*cur), false};
      return next.error();
    }
    if (auto err = cur->Close()) return err;
    *cur = std::move(*next);
  }
  return Current{std::move(*cur), true};
}

base::Result<productionPathAnchor> openProductionPathAnchor(const std::string& input) {
  std::string path = base::path::Clean(input);
  productionPathAnchor a;
  auto initial = OpenDirectory(path);
  if (initial.ok()) {
    a.initial = std::move(*initial);
  } else if (!IsMissing(initial.error())) {
    return base::Errorf("open initial production scope %q: %w", path, initial.error());
  }
  std::string parent = base::path::Dir(path);
  if (parent == path) return base::Errorf("production scope cannot be filesystem root: %q", path);
  a.suffix.push_back(base::path::Base(path));
  for (;;) {
    auto dir = OpenDirectory(parent);
    if (dir.ok()) {
      a.base = std::move(*dir);
      break;
    }
    if (!IsMissing(dir.error())) return base::Errorf("open %q: %w", parent, dir.error());
    std::string up = base::path::Dir(parent);
    if (up == parent) return base::Errorf("find existing ancestor for %q", path);
    a.suffix.insert(a.suffix.begin(), base::path::Base(parent));
    parent = std::move(up);
  }
  if (auto err = validateDirectoryNamespace(a.base)) return err;
  if (a.initial.valid()) {
    if (auto err = validateDirectoryNamespace(a.initial)) return err;
  }
  return a;
}

base::Result<productionPathAnchors> openProductionPathAnchors(const std::vector<std::string>& paths) {
  productionPathAnchors out;
  for (const auto& p : paths) {
    auto a = openProductionPathAnchor(p);
    if (!a.ok()) {
      (void)out.Close();
      return a.error();
    }
    out.paths.push_back(std::move(*a));
  }
  return out;
}

base::Result<bool> productionPathAnchors::Overlaps(const Fd& candidate) const {
  auto cst = Fstat(candidate);
  if (!cst.ok()) return cst.error();
  for (const auto& a : paths) {
    if (a.initial.valid()) {
      auto hit = directoryDescriptorsOverlap(candidate, a.initial);
      if (!hit.ok() || *hit) return hit;
    }
    auto cur = a.openCurrent();
    if (!cur.ok()) return cur.error();
    if (auto err = validateDirectoryNamespace(cur->fd)) return err;
    auto stable = productionSnapshotStable(a.initial, cur->fd, cur->complete);
    if (!stable.ok()) return stable.error();
    if (!*stable) return base::Errorf("%w: production scope changed while lifecycle lease was held", ErrInvalidPaths);
    auto hit = cur->complete ? directoryDescriptorsOverlap(candidate, cur->fd)
                             : descriptorAncestorsContain(cur->fd, *cst);
    auto close_err = cur->fd.Close();
    if (!hit.ok()) return hit.error();
    if (close_err) return close_err;
    if (*hit) return true;
  }
  return false;
}

base::Error productionPathAnchors::Close() {
  std::vector<base::Error> errs;
  for (auto& a : paths) {
    errs.push_back(a.base.Close());
    errs.push_back(a.initial.Close());
  }
  paths.clear();
  return base::Join(std::move(errs));
}

}  // namespace dravik2::config::detail
