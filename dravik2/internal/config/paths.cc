#include "dravik2/internal/config/paths.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/format/format.h"
#include "base/path/path.h"
#include "base/text/text.h"
#include "dravik2/internal/config/fd.h"
#include "dravik2/internal/config/private.h"

namespace dravik2::config {

namespace {

constexpr int kMaxSymlinkDepth = 255;

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string Lookup(const std::map<std::string, std::string>& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? "" : it->second;
}

bool PathContains(const std::string& a, const std::string& b) {
  auto rel = base::path::Rel(a, b);
  if (!rel.ok()) return false;
  if (*rel == ".") return true;
  return !(*rel == ".." || rel->starts_with("../"));
}

std::string Nfc(const std::string& s) {
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> out(
      utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(s.c_str())), &std::free);
  return out ? std::string(reinterpret_cast<const char*>(out.get())) : s;
}

bool PortablePathContains(const std::string& a, const std::string& b) {
  auto ca = PathComponents(Nfc(base::path::Clean(a)));
  auto cb = PathComponents(Nfc(base::path::Clean(b)));
  if (cb.size() < ca.size()) return false;
  for (size_t i = 0; i < ca.size(); ++i) {
    if (!base::text::EqualFold(ca[i], cb[i])) return false;
  }
  return true;
}

bool AnyOverlap(const std::string& a, const std::string& b) {
  return detail::pathsOverlap(a, b) || detail::portablePathsOverlap(a, b);
}

// Reads the status of `path` following links; false when it is missing.
base::Result<bool> StatIfExists(const std::string& path, struct stat* st) {
  if (::stat(path.c_str(), st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return base::PathErr("stat", path, errno);
}

// Whether `path` or one of its lexical ancestors is the file `target`.
base::Result<bool> AncestorIs(const std::string& path, const struct stat& target) {
  std::string cur = base::path::Clean(path);
  for (;;) {
    struct stat st {};
    auto exists = StatIfExists(cur, &st);
    if (!exists.ok()) return exists.error();
    if (*exists && SameFile(st, target)) return true;
    std::string parent = base::path::Dir(cur);
    if (parent == cur) return false;
    cur = std::move(parent);
  }
}

std::string OsName() {
  struct utsname u {};
  if (::uname(&u) != 0) return "linux";
  std::string name = base::text::ToLower(u.sysname);
  return name;
}

// A production set whose directories other than the runtime one are
// children of `b`.
Paths UnderOneBase(const std::string& b, const std::string& runtime) {
  Paths p;
  p.Mode = std::string(kScopeModeProduction);
  p.ConfigDir = base::path::Join(b, "config");
  p.StateDir = base::path::Join(b, "state");
  p.IngressDir = base::path::Join(b, "ingress");
  p.ControlDir = base::path::Join(b, "control");
  p.RuntimeDir = runtime;
  p.ClientConfigDir = base::path::Join(b, "client");
  return p;
}

base::Error Labelled(std::string_view label, const base::Error& cause) {
  return base::Errorf("%w: %s: %w", ErrInvalidPaths, std::string(label), cause);
}

}  // namespace

bool IsValid(const ScopeDirectory& d) {
  for (auto name : kScopeDirectories) {
    if (d == name) return true;
  }
  return false;
}

std::array<std::pair<std::string_view, const std::string*>, 6> Paths::Labelled() const {
  return {{{"config_dir", &ConfigDir},
           {"state_dir", &StateDir},
           {"ingress_dir", &IngressDir},
           {"control_dir", &ControlDir},
           {"runtime_dir", &RuntimeDir},
           {"client_config_dir", &ClientConfigDir}}};
}

base::Error Paths::Validate() const {
  if (Mode != kScopeModeProduction) return base::Errorf("%w: production scope mode is required", ErrInvalidPaths);
  auto dirs = Labelled();
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (auto err = detail::validateAbsolutePath(dirs[i].first, *dirs[i].second)) return err;
    for (size_t j = 0; j < i; ++j) {
      if (AnyOverlap(*dirs[j].second, *dirs[i].second)) {
        return base::Errorf("%w: %s and %s overlap", ErrInvalidPaths, std::string(dirs[j].first),
                            std::string(dirs[i].first));
      }
    }
  }
  std::string lock = detail::productionLifecycleLockPath(RuntimeDir);
  for (const auto& [label, dir] : dirs) {
    if (AnyOverlap(*dir, lock)) {
      return base::Errorf("%w: %s overlaps production lifecycle lock", ErrInvalidPaths, std::string(label));
    }
  }
  return {};
}

base::Result<Paths> ResolveStandard(const std::string& goos, const std::string& home, const std::string& user_config,
                                    const std::string& stable_runtime, const std::map<std::string, std::string>& env) {
  if (goos.empty()) return base::Errorf("%w: GOOS is required", ErrInvalidPaths);
  if (auto err = detail::validateAbsolutePath("home", home)) return err;
  if (auto err = detail::validateAbsolutePath("user config", user_config)) return err;
  if (auto err = detail::validateAbsolutePath("stable runtime", stable_runtime)) return err;
  Paths p;
  p.Mode = std::string(kScopeModeProduction);
  p.RuntimeDir = stable_runtime;
  if (goos == "linux") {
    auto base_of = [&](const char* key, const char* fallback) -> base::Result<std::string> {
      std::string v = Lookup(env, key);
      if (v.empty()) return base::path::Join(home, fallback);
      if (auto err = detail::validateAbsolutePath(key, v)) return err;
      return base::path::Clean(v);
    };
    auto state = base_of("XDG_STATE_HOME", ".local/state");
    if (!state.ok()) return state.error();
    auto data = base_of("XDG_DATA_HOME", ".local/share");
    if (!data.ok()) return data.error();
    p.ConfigDir = base::path::Join(user_config, "dravik2");
    p.StateDir = base::path::Join(*state, "dravik2");
    p.IngressDir = base::path::Join(*data, "dravik2", "ingress");
    p.ControlDir = base::path::Join(*data, "dravik2", "control");
    p.ClientConfigDir = base::path::Join(user_config, "dravik2-client");
  } else {
    p = UnderOneBase(base::path::Join(user_config, "dravik2"), stable_runtime);
  }
  if (auto err = p.Validate()) return err;
  return p;
}

base::Result<Paths> ResolveProductionRoot(const std::string& root) {
  if (auto err = detail::validateAbsolutePath("production root", root)) return err;
  Paths p = UnderOneBase(root, base::path::Join(root, "runtime"));
  if (auto err = p.Validate()) return err;
  return p;
}

base::Result<Paths> ResolveDefault() {
  std::string home = Getenv("HOME");
  auto loc = detail::stableLinuxRuntimeLocation(Getenv("XDG_RUNTIME_DIR"), Getenv("XDG_CACHE_HOME"), home);
  if (!loc.ok()) return Labelled("stable user runtime", loc.error());
  auto runtime = detail::requireStableRuntimeParent(*loc);
  if (!runtime.ok()) return Labelled("stable user runtime", runtime.error());
  if (home.empty()) return Labelled("user home", base::New("$HOME is not defined"));
  std::string user_config = Getenv("XDG_CONFIG_HOME");
  if (!base::path::IsAbs(user_config)) user_config = base::path::Join(home, ".config");
  std::map<std::string, std::string> env = {{"XDG_DATA_HOME", Getenv("XDG_DATA_HOME")},
                                            {"XDG_STATE_HOME", Getenv("XDG_STATE_HOME")}};
  return ResolveStandard(OsName(), home, user_config, *runtime, env);
}

namespace detail {

base::Error validateAbsolutePath(std::string_view label, const std::string& value) {
  std::string l(label);
  if (value.empty()) return base::Errorf("%w: %s is empty", ErrInvalidPaths, l);
  if (!base::text::ValidUTF8(value) || value.find('\0') != std::string::npos) {
    return base::Errorf("%w: %s must be valid UTF-8 without NUL", ErrInvalidPaths, l);
  }
  if (value[0] != '/') return base::Errorf("%w: %s must be absolute", ErrInvalidPaths, l);
  if (base::path::Clean(value) != value) return base::Errorf("%w: %s must be clean", ErrInvalidPaths, l);
  return {};
}

bool pathsOverlap(const std::string& a, const std::string& b) { return PathContains(a, b) || PathContains(b, a); }

bool portablePathsOverlap(const std::string& a, const std::string& b) {
  return PortablePathContains(a, b) || PortablePathContains(b, a);
}

base::Result<bool> pathsOverlapByIdentity(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  auto a_exists = StatIfExists(a, &sa);
  if (!a_exists.ok()) return a_exists.error();
  auto b_exists = StatIfExists(b, &sb);
  if (!b_exists.ok()) return b_exists.error();
  if (*a_exists) {
    auto found = AncestorIs(b, sa);
    if (!found.ok() || *found) return found;
  }
  if (*b_exists) return AncestorIs(a, sb);
  return false;
}

base::Result<bool> overlapsAnyByIdentity(const std::string& path, const std::vector<std::string>& others) {
  for (const auto& other : others) {
    auto got = pathsOverlapByIdentity(path, other);
    if (!got.ok() || *got) return got;
  }
  return false;
}

base::Result<std::string> canonicalizePath(const std::string& input) {
  std::string path = base::path::Clean(input);
  for (int depth = 0;; ++depth) {
    if (depth > kMaxSymlinkDepth) return base::New("too many symbolic links");
    std::vector<std::string> missing;  // nearest to the existing entry last
    std::string cur = path;
    struct stat st {};
    for (;;) {
      if (::lstat(cur.c_str(), &st) == 0) break;
      if (errno != ENOENT) return base::PathErr("lstat", cur, errno);
      std::string parent = base::path::Dir(cur);
      if (parent == cur) return base::PathErr("lstat", cur, ENOENT);
      missing.push_back(base::path::Base(cur));
      cur = std::move(parent);
    }
    auto append_missing = [&](std::string base) {
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) base += "/" + *it;
      return base::path::Clean(base);
    };
    if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      for (;;) {
        ssize_t n = ::readlink(cur.c_str(), target.data(), target.size());
        if (n < 0) return base::PathErr("readlink", cur, errno);
        if (static_cast<size_t>(n) < target.size()) {
          target.resize(static_cast<size_t>(n));
          break;
        }
        target.resize(target.size() * 2);
      }
      if (!target.starts_with("/")) target = base::path::Join(base::path::Dir(cur), target);
      path = append_missing(target);
      continue;
    }
    char* real = ::realpath(cur.c_str(), nullptr);
    if (real == nullptr) return base::PathErr("realpath", cur, errno);
    std::string resolved = real;
    std::free(real);
    return append_missing(resolved);
  }
}

base::Result<std::vector<std::string>> canonicalProductionPaths(const Paths& p) {
  std::vector<std::string> out;
  for (const auto& [label, dir] : p.Labelled()) {
    auto canonical = canonicalizeTrustedPath(*dir);
    if (!canonical.ok()) {
      return base::Errorf("%w: resolve production scope: %v", ErrInvalidPaths, canonical.error());
    }
    for (const auto& earlier : out) {
      if (AnyOverlap(earlier, *canonical)) {
        return base::Errorf("%w: canonical production scopes overlap", ErrInvalidPaths);
      }
      auto alias = pathsOverlapByIdentity(earlier, *canonical);
      if (!alias.ok()) return base::Errorf("%w: compare production scope identity: %v", ErrInvalidPaths, alias.error());
      if (*alias) return base::Errorf("%w: canonical production scopes alias", ErrInvalidPaths);
    }
    out.push_back(std::move(*canonical));
  }
  return out;
}

std::string productionLifecycleLockPath(const std::string& runtime_dir) {
  std::string clean = base::path::Clean(runtime_dir);
  return base::path::Join(base::path::Dir(clean), base::path::Base(clean) + ".production.lock");
}

base::Result<RuntimeLocation> stableDarwinRuntimeLocation(std::string temp_dir) {
  if (temp_dir.ends_with("/")) temp_dir.pop_back();
  if (temp_dir.empty() || temp_dir[0] != '/' || base::path::Clean(temp_dir) != temp_dir) {
    return base::Errorf("%w: invalid DARWIN_USER_TEMP_DIR", ErrInvalidPaths);
  }
  return RuntimeLocation{base::path::Join(temp_dir, "dravik2"), temp_dir};
}

base::Result<RuntimeLocation> stableLinuxRuntimeLocation(const std::string& xdg_runtime, const std::string& xdg_cache,
                                                         const std::string& home) {
  std::string parent;
  if (!xdg_runtime.empty() && xdg_runtime[0] == '/' && base::path::Clean(xdg_runtime) == xdg_runtime) {
    parent = xdg_runtime;
  } else if (base::path::IsAbs(xdg_cache)) {
    parent = base::path::Clean(xdg_cache);
  } else if (base::path::IsAbs(home)) {
    parent = base::path::Join(home, ".cache");
  } else {
    return base::New("$HOME is not defined");
  }
  return RuntimeLocation{base::path::Join(parent, "dravik2"), parent};
}

base::Result<std::string> requireStableRuntimeParent(const RuntimeLocation& loc) {
  auto canonical = canonicalizeTrustedPath(loc.parent);
  if (!canonical.ok()) return base::Errorf("stable runtime parent %s: %w", loc.parent, canonical.error());
  auto dir = OpenDirectory(*canonical);
  if (!dir.ok()) return base::Errorf("stable runtime parent %s: %w", loc.parent, dir.error());
  auto st = Fstat(*dir);
  if (!st.ok()) return base::Errorf("stable runtime parent %s: %w", loc.parent, st.error());
  if (!S_ISDIR(st->st_mode)) return base::Errorf("stable runtime parent %s is not a directory", loc.parent);
  // The production lifecycle lock file lives here: another user who can
  // write the directory could plant or replace it.
  if ((st->st_mode & S_IWOTH) != 0) return base::Errorf("stable runtime parent %s is world-writable", loc.parent);
  if (auto err = dir->Close()) return err;
  return loc.runtime_dir;
}

}  // namespace detail
}  // namespace dravik2::config
