#include "dravik2/internal/config/private.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "base/format/format.h"
#include "base/fs/fs.h"
#include "base/path/path.h"
#include "dravik2/internal/config/lock.h"

namespace dravik2::config {

namespace {

std::atomic<detail::TrustedPathHook> trusted_path_hook{nullptr};

constexpr int kMaxPrivateSymlinkDepth = 255;
constexpr size_t kFirstLinkBuffer = 256;
constexpr size_t kMaxLinkBuffer = 65536;

// A handle that only this user can reach. A mode change can fail silently in
// effect (another owner, a file system without modes), so the result is read
// back rather than trusted.
bool PrivateTo(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string JoinRest(std::string base, const std::vector<std::string>& comps, size_t from) {
  for (size_t i = from; i < comps.size(); ++i) base += "/" + comps[i];
  return base::path::Clean(base);
}

}  // namespace

namespace detail {

void SetTrustedPathHookForTest(TrustedPathHook hook) { trusted_path_hook.store(hook); }

base::Error validateTrustedPathParent(const Fd& dir) {
  auto st = Fstat(dir);
  if (!st.ok()) return st.error();
  if (!S_ISDIR(st->st_mode)) return base::Errorf("trusted path parent %q is not a directory", dir.name());
  return {};
}

base::Result<std::string> readTrustedSymlink(const Fd& dir, const std::string& name, const struct stat& seen) {
  std::string link_path = base::path::Join(dir.name(), name);
  // O_PATH|O_NOFOLLOW opens the link itself, not what it points to.
  int raw = ::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return base::PathErr("open", link_path, errno);
  Fd link(raw, link_path);
  auto st = Fstat(link);
  if (!st.ok()) return st.error();
  // Linux has no generation number; the change time stands in for it, so a
  // link recreated with a recycled inode is still noticed.
  if (!S_ISLNK(st->st_mode) || !SameFile(*st, seen) || st->st_uid != seen.st_uid ||
      st->st_ctim.tv_sec != seen.st_ctim.tv_sec || st->st_ctim.tv_nsec != seen.st_ctim.tv_nsec) {
    return base::New("symbolic link changed during trusted path traversal");
  }
  for (size_t size = kFirstLinkBuffer; size <= kMaxLinkBuffer; size *= 2) {
    std::string buf(size, '\0');
    ssize_t n = ::readlinkat(link.get(), "", buf.data(), buf.size());
    if (n < 0) return base::Errorf("read symbolic link descriptor: %w", base::Errno(errno));
    if (static_cast<size_t>(n) < size) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
  }
  return base::New("symbolic link target is too long");
}

base::Result<std::string> canonicalizeTrustedPath(const std::string& input) {
  std::string path = base::path::Clean(input);
  for (int depth = 0;; ++depth) {
    if (depth > kMaxPrivateSymlinkDepth) return base::New("too many symbolic links");
    if (path.empty() || path[0] != '/') return base::New("trusted path must be absolute");
    std::vector<std::string> comps = PathComponents(path);
    if (comps.empty()) return std::string("/");
    std::string current = "/";
    std::string next;  // set when a link restarts the walk
    for (size_t i = 0; i < comps.size() && next.empty(); ++i) {
      const std::string& c = comps[i];
      auto dir = OpenDirectory(current);
      if (!dir.ok()) return dir.error();
      if (auto err = validateTrustedPathParent(*dir)) return err;
      std::string candidate = base::path::Join(current, c);
      auto st = FstatAtNoFollow(*dir, c);
      if (!st.ok()) {
        if (base::ErrnoOf(st.error()) != ENOENT) return st.error();
        if (auto err = dir->Close()) return err;
        return JoinRest(current, comps, i);
      }
      if (S_ISLNK(st->st_mode)) {
        if (TrustedPathHook hook = trusted_path_hook.load()) hook(candidate);
        auto target = readTrustedSymlink(*dir, c, *st);
        auto close_err = dir->Close();
        if (!target.ok()) return target.error();
        if (close_err) return close_err;
        std::string resolved = target->starts_with("/") ? *target : current + "/" + *target;
        next = JoinRest(resolved, comps, i + 1);
        continue;
      }
      if (auto err = dir->Close()) return err;
      if (i + 1 < comps.size() && !S_ISDIR(st->st_mode)) {
        return base::Errorf("path component %q is not a directory", candidate);
      }
      current = candidate;
    }
    if (next.empty()) return base::path::Clean(current);
    path = std::move(next);
  }
}

base::Error validateUsableRegularFile(const struct stat* st) {
  if (st == nullptr || !S_ISREG(st->st_mode)) {
    return base::Errorf("%w: file is not a usable regular file", ErrInvalidPaths);
  }
  return {};
}

}  // namespace detail

base::Error EnsurePrivateDirectory(const std::string& path) {
  if (!IsAbsClean(path)) return ErrInvalidPaths;
  if (auto err = base::fs::MkdirAll(path, 0700)) return err;
  // The mode is set through the no-follow handle, so a final link cannot
  // redirect the change to another directory.
  auto dir = OpenDirectory(path);
  if (!dir.ok()) return dir.error();
  bool chmod_ok = ::fchmod(dir->get(), 0700) == 0;
  auto st = Fstat(*dir);
  if (!chmod_ok || !st.ok() || !S_ISDIR(st->st_mode) || !PrivateTo(*st)) {
    return base::Errorf("%w: private directory is not usable", ErrInvalidPaths);
  }
  return dir->Close();
}

base::Error ProtectPrivateFile(int fd) {
  if (fd < 0) return base::New("nil private file");
  struct stat st {};
  if (::fchmod(fd, 0600) != 0 || ::fstat(fd, &st) != 0 || !PrivateTo(st)) {
    return base::Errorf("%w: file is not a usable regular file", ErrInvalidPaths);
  }
  return ValidatePrivateFile(fd);
}

base::Error ValidatePrivateFile(int fd) {
  if (fd < 0) return base::New("nil private file");
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return base::Errorf("%w: inspect private file: %v", ErrInvalidPaths, base::SyscallErr("fstat", errno));
  }
  return detail::validateUsableRegularFile(&st);
}

base::Error ValidatePrivatePath(const std::string& path) {
  auto fd = detail::openLockablePath(path);
  if (!fd.ok()) return fd.error();
  return ValidatePrivateFile(fd->get());
}

}  // namespace dravik2::config
