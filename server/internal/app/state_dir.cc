#include "server/internal/app/state_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "base/format/format.h"
#include "base/path/path.h"
#include "base/text/text.h"

namespace corvanta::app {
namespace {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

base::Result<std::string> absPath(const std::string& path) {
  if (base::path::IsAbs(path)) return base::path::Clean(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return base::Error(std::make_shared<base::SyscallError>("getwd", base::Errno(errno)));
    buf.resize(buf.size() * 2);
  }
  return base::path::Join(buf.data(), path);
}

// The current account's home directory from the user database.
base::Result<std::string> accountHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0) return base::Errorf("resolve current user home: %w", base::Errno(rc));
  if (found == nullptr) return base::Errorf("resolve current user home: %w",
                                            base::New(base::Sprintf("user: unknown userid %d", int64_t(::getuid()))));
  std::string home = pw.pw_dir == nullptr ? "" : pw.pw_dir;
  if (base::text::TrimSpace(home).empty()) return base::New("resolve current user home: empty home directory");
  return home;
}

base::Error chmodFd(const base::fs::Fd& fd, mode_t mode) {
  if (::fchmod(fd.get(), mode) != 0) return base::PathErr("chmod", fd.name(), errno);
  return {};
}

}  // namespace

std::string corvantaStateDirForConfig(const std::string& config_path) {
  if (!base::text::TrimSpace(config_path).empty()) return base::path::Dir(config_path);
  const std::string home = envValue("HOME");
  if (!home.empty()) return base::path::Join(home, ".config", kStateDirName);
  const std::string tmp = envValue("TMPDIR");
  return base::path::Join(tmp.empty() ? "/tmp" : tmp, kStateDirName);
}

std::string corvantaStatePathForConfig(const std::string& config_path, const std::string& name) {
  return base::path::Join(corvantaStateDirForConfig(config_path), name);
}

std::string RuntimeStateDir(const RuntimeConfig& cfg) { return corvantaStateDirForConfig(cfg.ConfigPath); }

std::string RelayConfigPath(const RuntimeConfig& cfg) {
  return corvantaStatePathForConfig(cfg.ConfigPath, kRelayConfigName);
}

std::string E2EIdentityPath(const RuntimeConfig& cfg) {
  return corvantaStatePathForConfig(cfg.ConfigPath, kE2EIdentityName);
}

std::string favoritesPathForConfig(const std::string& config_path) {
  std::string joined = corvantaStatePathForConfig(config_path, kFileFavoritesName);
  auto abs = absPath(joined);
  return abs ? *abs : joined;
}

base::Result<bool> IsDefaultStateDir(const std::string& config_path) {
  const std::string dir = base::path::Clean(corvantaStateDirForConfig(config_path));
  if (base::path::Base(base::path::Clean(config_path)) != "config.toml" || base::path::Base(dir) != kStateDirName) {
    return false;
  }
  if (base::path::Base(base::path::Dir(dir)) != ".config") return false;
  auto home = accountHome();
  if (!home) return home.error();
  return dir == base::path::Clean(base::path::Join(*home, ".config", kStateDirName));
}

base::Error ensureDefaultStateDirOwnerOnly(const std::string& config_path) {
  auto is_default = IsDefaultStateDir(config_path);
  if (!is_default) return is_default.error();
  if (!*is_default) return {};
  return TightenStateDirOwnerOnly(corvantaStateDirForConfig(config_path));
}

base::Result<base::fs::Fd> openDirNoFollow(const std::string& path) {
  auto abs = absPath(path);
  if (!abs) return base::Errorf("resolve state dir: %w", abs.error());
  int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return base::Errorf("open state dir root: %w", base::PathErr("open", "/", errno));
  base::fs::Fd cur(root, "/");
  for (const std::string& name : base::fs::PathComponents(base::path::Clean(*abs))) {
    // Each step replaces the handle; the old one closes whatever the outcome.
    int next = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    (void)cur.Close();
    if (next < 0) return base::Errorf("open state dir without symlinks: %w", base::PathErr("openat", name, err));
    cur = base::fs::Fd(next, name);
  }
  return cur;
}

base::Error TightenStateDirOwnerOnly(const std::string& dir) {
  auto fd = openDirNoFollow(dir);
  if (!fd) return fd.error();
  if (base::Error err = chmodFd(*fd, 0700)) return base::Errorf("tighten state dir permissions: %w", err);
  return {};
}

base::Error TightenConfigFileOwnerOnly(const std::string& config_path) {
  auto dir = openDirNoFollow(base::path::Dir(config_path));
  if (!dir) return dir.error();
  const std::string name = base::path::Base(config_path);
  // Non-blocking: a FIFO planted in the file's place must not hang the open.
  int f = ::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f < 0) return base::Errorf("open config without symlinks: %w", base::PathErr("openat", name, errno));
  base::fs::Fd file(f, name);
  if (base::Error err = chmodFd(file, 0600)) return base::Errorf("tighten config permissions: %w", err);
  return {};
}

}  // namespace corvanta::app
