#include "server/internal/tmuxcli/socket.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include "base/format/format.h"
#include "base/path/path.h"
#include "base/text/text.h"

namespace corvanta::tmuxcli {

namespace detail {
std::function<int64_t()> currentUID = [] { return static_cast<int64_t>(::getuid()); };
std::function<std::pair<int64_t, bool>(const struct stat&)> lookupOwnerUID = [](const struct stat& st) {
  return std::pair<int64_t, bool>(st.st_uid, true);
};
}  // namespace detail

namespace {

using base::text::TrimSpace;

std::string TmuxDirName() { return "tmux-" + std::to_string(detail::currentUID()); }

std::string Getenv(const Getter& getter, const std::string& name) { return getter ? getter(name) : ""; }

std::string OwnerText(const struct stat* info) {
  if (info == nullptr) return "unknown";
  auto [uid, known] = detail::lookupOwnerUID(*info);
  return known ? std::to_string(uid) : "unknown";
}

// Adds who and what the check was about to a socket check error.
base::Error annotate(const base::Error& err, std::string_view socket, std::string_view source,
                     const struct stat* info) {
  if (!err) return err;
  return base::Errorf("%w (expected uid=%d actual owner_uid=%s socket=%s source=%s)", err, detail::currentUID(),
                      OwnerText(info), socket, source);
}

std::string HomeOf(int64_t uid) {
  if (uid < 0) return "";
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return pw.pw_dir != nullptr ? pw.pw_dir : "";
}

base::Error mixedIdentity(int64_t owner, std::string_view path, std::string_view source) {
  const int64_t uid = detail::currentUID();
  return base::Errorf(
      "corvanta: unsupported mixed identity: %s\nexpected euid=%d home=%q\nactual owner_uid=%d path=%s\nsource=%s\n"
      "fix: %s",
      "mixed-socket", uid, HomeOf(uid), owner, path, source,
      "用原属主账号运行; 或删除自己拥有的残留目录后重装; 禁止删他人目录");
}

// The directory's record without following a final link; nullopt when it
// does not exist.
base::Result<std::optional<struct stat>> inspect(const std::string& dir, std::string_view socket,
                                                 std::string_view source) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    const base::Error cause = base::PathErr("lstat", dir, errno);
    return annotate(base::Errorf("stat tmux socket dir %q: %w", dir, cause), socket, source, nullptr);
  }
  return std::optional<struct stat>(st);
}

// Symlink, type and mode checks shared by preparation and the rebake decision.
base::Error checkDirShape(const std::string& dir, const struct stat& st, std::string_view socket,
                          std::string_view source) {
  if (S_ISLNK(st.st_mode)) {
    return annotate(base::Errorf("tmux socket dir %q is a symlink; refusing to use it", dir), socket, source, &st);
  }
  if (!S_ISDIR(st.st_mode)) {
    return annotate(base::Errorf("tmux socket dir %q is not a directory", dir), socket, source, &st);
  }
  const unsigned perm = st.st_mode & 0777;
  if (perm != 0700) {
    return annotate(base::Errorf("tmux socket dir %q has permissions %#o, want 0700 (owner rwx, no group/other)", dir,
                                 perm),
                    socket, source, &st);
  }
  return {};
}

base::Error prepareDir(const std::string& dir, std::string_view socket, std::string_view source) {
  // Each missing level is made private; existing ones are only checked
  // (the last one) below.
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string partial = dir.substr(0, end);
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      const base::Error cause = base::PathErr("mkdir", partial, errno);
      return annotate(base::Errorf("create tmux socket dir %q: %w", dir, cause), socket, source, nullptr);
    }
    if (end == std::string::npos) break;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    const base::Error cause = base::PathErr("lstat", dir, errno);
    return annotate(base::Errorf("stat tmux socket dir %q: %w", dir, cause), socket, source, nullptr);
  }
  if (base::Error err = checkDirShape(dir, st, socket, source)) return err;
  auto [owner, known] = detail::lookupOwnerUID(st);
  const int64_t uid = detail::currentUID();
  if (known && uid >= 0 && owner != uid) {
    return annotate(
        base::Errorf("tmux socket dir %q is owned by uid %d, not current uid %d; refusing to use it", dir, owner, uid),
        socket, source, &st);
  }
  return {};
}

base::Error checkTmuxTmpdir(const Getter& getter) {
  const std::string value(TrimSpace(Getenv(getter, "TMUX_TMPDIR")));
  if (!getter || value.empty()) return {};
  if (value.front() != '/') return base::Errorf("TMUX_TMPDIR must resolve to an absolute path: %q", value);
  base::Result<std::optional<struct stat>> info = inspect(value, value, "TMUX_TMPDIR");
  if (!info) return info.error();
  if (!info->has_value()) return {};
  const struct stat& st = **info;
  if (S_ISLNK(st.st_mode)) {
    return annotate(base::Errorf("TMUX_TMPDIR %q is a symlink; refusing to use it", value), value, "TMUX_TMPDIR", &st);
  }
  if (!S_ISDIR(st.st_mode)) {
    return annotate(base::Errorf("TMUX_TMPDIR %q is not a directory", value), value, "TMUX_TMPDIR", &st);
  }
  auto [owner, known] = detail::lookupOwnerUID(st);
  if (known && owner != detail::currentUID()) return mixedIdentity(owner, value, "TMUX_TMPDIR");
  return {};
}

// Whether the configured socket's directory is gone and the default must be
// used instead; an unusable existing directory is an error.
base::Result<bool> needsRebake(const std::string& socket, std::string_view source) {
  const std::string dir = base::path::Dir(socket);
  if (dir == "." || dir == "/" || dir.empty()) {
    return base::Errorf("tmux socket path %q has no parent directory", socket);
  }
  base::Result<std::optional<struct stat>> info = inspect(dir, socket, source);
  if (!info) return info.error();
  if (!info->has_value()) return true;
  const struct stat& st = **info;
  if (base::Error err = checkDirShape(dir, st, socket, source)) return err;
  auto [owner, known] = detail::lookupOwnerUID(st);
  const int64_t uid = detail::currentUID();
  if (known && owner != uid) return mixedIdentity(owner, socket, source);
  // A directory named for another user's id belongs to that user's tmux.
  const std::string name = base::path::Base(dir);
  if (name.rfind("tmux-", 0) == 0) {
    const std::string_view digits = std::string_view(name).substr(5);
    int64_t named = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), named);
    if (ec == std::errc() && end == digits.data() + digits.size() && named != uid) {
      return mixedIdentity(known ? owner : uid, socket, source);
    }
  }
  return false;
}

}  // namespace

std::string DefaultSocketPath() { return base::path::Join("/tmp", TmuxDirName(), "default"); }

base::Result<std::string> NormalizeSocketPath(std::string_view text) {
  const std::string_view path = TrimSpace(text);
  if (path.empty()) return DefaultSocketPath();
  if (path.front() != '/') return base::Errorf("%s must be an absolute path: %q", "CORVANTA_TMUX_SOCKET", path);
  return base::path::Clean(path);
}

std::string SocketPathForName(const Getter& getter, std::string_view name) {
  std::string base_dir(TrimSpace(Getenv(getter, "TMUX_TMPDIR")));
  if (base_dir.empty()) base_dir = "/tmp";
  const std::string_view file = TrimSpace(name).empty() ? std::string_view("default") : name;
  return base::path::Join(base_dir, TmuxDirName(), file);
}

base::Result<std::string> ResolveSocketPath(std::string_view text, const Getter& getter) {
  if (!TrimSpace(text).empty()) return NormalizeSocketPath(text);
  const std::string path = base::path::Clean(SocketPathForName(getter, "default"));
  if (getter && !TrimSpace(getter("TMUX_TMPDIR")).empty() && !base::path::IsAbs(path)) {
    return base::Errorf("TMUX_TMPDIR must resolve to an absolute path: %q", path);
  }
  return path;
}

std::string SocketPathFromTMUXValue(std::string_view value) {
  const std::string_view trimmed = TrimSpace(value);
  return std::string(TrimSpace(trimmed.substr(0, trimmed.find(','))));
}

std::string SocketPathFromEnv(const Getter& getter) {
  if (getter) {
    if (const std::string tmux = getter("TMUX"); !tmux.empty()) return SocketPathFromTMUXValue(tmux);
  }
  return SocketPathForName(getter, "default");
}

base::Error EnsureSocketDir(std::string_view socket_path) { return EnsureSocketDirWithSource(socket_path, "default"); }

base::Error EnsureSocketDirWithSource(std::string_view socket_path, std::string_view source) {
  const std::string path(TrimSpace(socket_path));
  const std::string dir = base::path::Dir(path);
  if (path.empty() || dir == "." || dir == "/" || dir.empty()) return {};
  return prepareDir(dir, path, source.empty() ? "default" : source);
}

base::Error PreparedSocket::EnsureDir() const {
  if (TrimSpace(Path).empty()) return base::New("tmux socket path is empty");
  return EnsureSocketDirWithSource(Path, Source);
}

base::Result<PreparedSocket> EvaluateStickySocket(std::string_view configured, std::string_view source,
                                                  const Getter& getter) {
  if (base::Error err = checkTmuxTmpdir(getter)) return err;
  const std::string k(TrimSpace(configured));
  PreparedSocket out;
  out.Source = !TrimSpace(source).empty() ? std::string(source) : (k.empty() ? "default" : "CORVANTA_TMUX_SOCKET");
  bool rebake = false;
  if (!k.empty()) {
    base::Result<bool> decision = needsRebake(k, out.Source);
    if (!decision) return decision.error();
    rebake = *decision;
  }
  if (!k.empty() && !rebake) {
    out.Path = k;
    return out;
  }
  base::Result<std::string> derived = ResolveSocketPath("", getter);
  if (!derived) return derived.error();
  out.Path = *derived;
  if (rebake) {
    out.Rebaked = true;
    out.PreviousPath = k;
  }
  return out;
}

}  // namespace corvanta::tmuxcli
