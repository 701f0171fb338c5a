#include "server/internal/exefinder/exefinder.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/format/format.h"
#include "base/path/path.h"
#include "base/text/text.h"

namespace corvanta::exefinder {

const std::map<std::string, std::vector<std::string>> DefaultKnownLocations = {
    {"herdr", {"~/.local/bin/herdr", "~/.cargo/bin/herdr", "/opt/homebrew/bin/herdr", "/usr/local/bin/herdr"}},
    {"hc",
     {"~/.local/bin/herdr-core", "~/.cargo/bin/herdr-core", "/opt/homebrew/bin/herdr-core",
      "/usr/local/bin/herdr-core"}},
    {"luvus", {"~/.local/bin/luvus", "~/.cargo/bin/luvus", "/opt/homebrew/bin/luvus", "/usr/local/bin/luvus"}},
    {"tmux",
     {"/opt/local/bin/tmux", "/sw/bin/tmux", "~/.nix-profile/bin/tmux", "/nix/var/nix/profiles/default/bin/tmux",
      "~/.local/bin/tmux", "~/.local/tmux/tmux", "~/bin/tmux", "~/miniforge3/bin/tmux", "~/miniconda3/bin/tmux",
      "~/anaconda3/bin/tmux"}},
};

namespace {

std::mutex g_setups_mu;
std::shared_ptr<const ProviderSetups> g_setups;  // guarded by g_setups_mu

bool HasGlobMeta(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

void AppendOnce(std::vector<std::string>* list, const std::string& item) {
  if (std::find(list->begin(), list->end(), item) == list->end()) list->push_back(item);
}

// Sorted entry names of a directory; empty when it cannot be read.
std::vector<std::string> ReadDirNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// File-system glob: each directory level matched in lexical order.
base::Result<std::vector<std::string>> Glob(const std::string& pattern) {
  if (base::Result<bool> valid = base::path::Match(pattern, ""); !valid) return valid.error();
  std::vector<std::string> out;
  if (!HasGlobMeta(pattern)) {
    struct stat st {};
    if (::lstat(pattern.c_str(), &st) == 0) out.push_back(pattern);
    return out;
  }
  auto [dir, file] = base::path::Split(pattern);
  dir = dir.empty() ? "." : (dir == "/" ? dir : dir.substr(0, dir.size() - 1));
  std::vector<std::string> dirs;
  if (!HasGlobMeta(dir)) {
    dirs.push_back(dir);
  } else {
    base::Result<std::vector<std::string>> parents = Glob(dir);
    if (!parents) return parents.error();
    dirs = std::move(*parents);
  }
  for (const std::string& d : dirs) {
    if (!IsDir(d)) continue;
    for (const std::string& name : ReadDirNames(d)) {
      if (base::Result<bool> m = base::path::Match(file, name); m && *m) out.push_back(base::path::Join(d, name));
    }
  }
  return out;
}

// The directory a glob starts reading from; "" when that would be "/".
std::string globSearchDirectory(const std::string& pattern) {
  std::string root = "/";
  bool meta = false;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t slash = pattern.find('/', start);
    if (slash == std::string::npos) slash = pattern.size();
    const std::string_view seg = std::string_view(pattern).substr(start, slash - start);
    start = slash + 1;
    if (seg.empty()) continue;
    if (HasGlobMeta(seg)) {
      meta = true;
      break;
    }
    root = base::path::Join(root, seg);
  }
  if (!meta) return base::path::Dir(pattern);
  if (root == "/") return "";
  return base::path::Clean(root);
}

std::string RealPathOf(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return base::path::Clean(buf);
}

// `p` lies strictly inside `dir`.
bool StrictlyInside(const std::string& dir, const std::string& p) {
  base::Result<std::string> rel = base::path::Rel(dir, p);
  if (!rel) return false;
  return *rel != "." && *rel != ".." && rel->rfind("../", 0) != 0;
}

void collectUnitBaselineUserDirs(const std::string& home, const std::string& real_home,
                                 const std::vector<std::string>& patterns, const std::vector<std::string>& system,
                                 std::set<std::string>* out) {
  for (const std::string& pattern : patterns) {
    if (pattern.rfind("~/", 0) != 0) continue;
    const std::string joined = base::path::Join(home, pattern.substr(2));
    std::vector<std::string> candidates;
    if (!HasGlobMeta(joined)) {
      candidates.push_back(joined);
    } else {
      base::Result<std::vector<std::string>> matches = Glob(joined);
      if (!matches) continue;
      candidates = std::move(*matches);
    }
    for (const std::string& candidate : candidates) {
      const std::string parent = base::path::Dir(candidate);
      if (!StrictlyInside(home, parent) || parent.find(':') != std::string::npos || !IsDir(parent)) continue;
      const std::string real = RealPathOf(parent);
      if (real.empty() || !StrictlyInside(real_home, real)) continue;
      if (std::find(system.begin(), system.end(), parent) != system.end()) continue;
      out->insert(parent);
    }
  }
}

std::vector<std::vector<std::string>> agentKnownLocationSets() {
  std::shared_ptr<const ProviderSetups> setups;
  {
    std::lock_guard lock(g_setups_mu);
    setups = g_setups;
  }
  std::vector<std::vector<std::string>> sets;
  if (!setups) return sets;
  for (const std::string& kind : setups->RegisteredProviderKinds()) {
    std::vector<std::string> locations = setups->ExecutableLocations(kind);
    if (!locations.empty()) sets.push_back(std::move(locations));
  }
  return sets;
}

struct SemVer {
  std::string major, minor, patch;  // digits without leading zeros
  std::vector<std::string> pre;
};

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-].
bool SplitIdentifiers(std::string_view s, std::vector<std::string>* out) {
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty() || !std::all_of(id.begin(), id.end(), IdentChar)) return false;
    if (out != nullptr) out->emplace_back(id);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// SemVer 2.0.0 with an optional leading "v"; build metadata is ignored.
std::optional<SemVer> parseSemanticVersion(std::string_view s) {
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  const size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    if (!SplitIdentifiers(s.substr(plus + 1), nullptr)) return std::nullopt;
    s = s.substr(0, plus);
  }
  SemVer v;
  const size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    if (!SplitIdentifiers(s.substr(dash + 1), &v.pre)) return std::nullopt;
    for (const std::string& id : v.pre) {
      if (AllDigits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    }
    s = s.substr(0, dash);
  }
  std::string* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = s.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view num = s.substr(0, dot);
    if (!AllDigits(num) || (num.size() > 1 && num[0] == '0')) return std::nullopt;
    *parts[i] = std::string(num);
    if (i < 2) s.remove_prefix(dot + 1);
  }
  return v;
}

int CompareNumeric(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int CompareBytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

struct globCandidate {
  std::string path;
  std::string version;
  int64_t mtime = 0;
};

// The layer search of one resolution.
class Search {
 public:
  Search(const Resolver& resolver, const Request& request, const std::string& home, Resolution* out)
      : resolver_(resolver), request_(request), home_(home), out_(out) {}

  // Searches `dirs` for `name` as one layer; true on a hit.
  bool Directories(std::string_view layer, const std::vector<std::string>& dirs, const std::string& name) {
    Attempt attempt{std::string(layer), {}, std::string(kAttemptMiss), "", ""};
    for (const std::string& dir : dirs) {
      if (!visited_.insert(dir).second) continue;
      AppendOnce(&out_->SearchedDirectories, dir);
      const std::string candidate = base::path::Join(dir, name);
      attempt.Locations.push_back(candidate);
      const std::string reason = detail::validateRequestCandidate(candidate, request_);
      if (reason.empty()) {
        attempt.Result = kAttemptHit;
        attempt.SelectedPath = candidate;
        attempt.Reason.clear();
        Hit(std::move(attempt), candidate);
        return true;
      }
      if (reason != "not_found") {
        attempt.Result = kAttemptInvalid;
        attempt.Reason = reason;
      }
    }
    out_->Attempts.push_back(std::move(attempt));
    return false;
  }

  void Hit(Attempt attempt, const std::string& path) {
    out_->Layer = attempt.Layer;
    out_->Attempts.push_back(std::move(attempt));
    out_->Status = kStatusResolved;
    out_->Path = path;
  }

  // One pass over the layers for `name`; true on a hit.
  bool Layers(const std::string& name, const std::vector<std::string>& known) {
    visited_.clear();
    if (Directories(kLayerProcessPath,
                    detail::splitAbsolutePath(resolver_.ProcessPath ? resolver_.ProcessPath() : ""), name)) {
      return true;
    }
    const std::vector<std::string> baseline =
        request_.UnitBaselinePaths ? *request_.UnitBaselinePaths : UnitBaselinePaths(home_, {});
    if (Directories(kLayerUnitBaselinePath, detail::cleanAbsolutePaths(baseline), name)) return true;
    const LoginShellSnapshot login = resolver_.LoginShellPath ? resolver_.LoginShellPath() : LoginShellSnapshot{};
    if (!login.Available) {
      out_->Attempts.push_back(Attempt{std::string(kLayerLoginShellPath), {}, std::string(kAttemptUnavailable), "",
                                       "login_shell_unavailable"});
    } else if (Directories(kLayerLoginShellPath, detail::cleanAbsolutePaths(login.Directories), name)) {
      return true;
    }
    Attempt attempt;
    const std::vector<std::string> found =
        detail::knownLocationCandidates(known, home_, request_, &attempt, &out_->SearchedDirectories);
    if (!found.empty()) {
      attempt.Result = kAttemptHit;
      attempt.SelectedPath = found.front();
      Hit(std::move(attempt), found.front());
      return true;
    }
    out_->Attempts.push_back(std::move(attempt));
    return Directories(kLayerStandardSystemDirectory,
                       detail::cleanAbsolutePaths(request_.StandardPaths.value_or(DefaultStandardPaths)), name);
  }

 private:
  const Resolver& resolver_;
  const Request& request_;
  const std::string& home_;
  Resolution* out_;
  std::set<std::string> visited_;
};

// The identity behind a search, with its home checked.
base::Result<Identity> SearchIdentity(const IdentityProvider& provider) {
  base::Result<Identity> id = provider ? provider() : CurrentIdentity();
  if (!id) return base::Errorf("%w: %v", ErrIdentityUnavailable, id.error());
  if (id->Home.empty() || id->Home.front() != '/') {
    return base::Errorf("%w: passwd home is not absolute", ErrIdentityUnavailable);
  }
  return id;
}

std::string copyKey(const std::string& real_path, bool fold_case) {
  if (!fold_case) return real_path;
  std::string key = real_path;
  const std::string ext = base::path::Ext(key);
  key.resize(key.size() - ext.size());
  return base::text::ToLower(key);
}

ExecutableCopy newExecutableCopy(const std::string& path, std::string_view layer) {
  std::string real = RealPathOf(path);
  return ExecutableCopy{path, real.empty() ? base::path::Clean(path) : real, std::string(layer)};
}

}  // namespace

namespace detail {

std::string validateExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? "not_found" : "stat_failed";
  if (!S_ISREG(st.st_mode)) return "not_regular_file";
  if (::eaccess(path.c_str(), X_OK) != 0) return "not_executable";
  return "";
}

std::string validateRequestCandidate(const std::string& path, const Request& request) {
  if (std::string reason = validateExecutable(path); !reason.empty()) return reason;
  if (request.Validator) {
    CandidateVerdict verdict = request.Validator(path);
    if (!verdict.accepted) return verdict.reason.empty() ? "dependency_validation_failed" : verdict.reason;
  }
  return "";
}

std::vector<std::string> cleanAbsolutePaths(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const std::string& dir : dirs) {
    if (dir.empty() || dir.front() != '/') continue;
    AppendOnce(&out, base::path::Clean(dir));
  }
  return out;
}

std::vector<std::string> splitAbsolutePath(std::string_view path_list) {
  std::vector<std::string> parts;
  if (path_list.empty()) return parts;
  while (true) {
    const size_t colon = path_list.find(':');
    parts.emplace_back(path_list.substr(0, colon));
    if (colon == std::string_view::npos) break;
    path_list.remove_prefix(colon + 1);
  }
  return cleanAbsolutePaths(parts);
}

std::vector<std::string> knownLocationCandidates(const std::vector<std::string>& patterns, const std::string& home,
                                                 const Request& request, Attempt* attempt,
                                                 std::vector<std::string>* searched) {
  *attempt = Attempt{std::string(kLayerKnownLocationGlob), {}, std::string(kAttemptMiss), "", ""};
  std::set<std::string> seen;
  std::vector<globCandidate> candidates;
  for (const std::string& raw : patterns) {
    std::string pattern = raw.rfind("~/", 0) == 0 ? base::path::Join(home, raw.substr(2)) : raw;
    if (!base::path::IsAbs(pattern)) {
      attempt->Result = kAttemptInvalid;
      attempt->Reason = "known_location_not_absolute";
      continue;
    }
    pattern = base::path::Clean(pattern);
    attempt->Locations.push_back(pattern);
    if (std::string root = globSearchDirectory(pattern); !root.empty()) AppendOnce(searched, root);
    base::Result<std::vector<std::string>> matches = Glob(pattern);
    if (!matches) {
      attempt->Result = kAttemptError;
      attempt->Reason = "invalid_glob";
      continue;
    }
    for (const std::string& match : *matches) {
      const std::string path = base::path::Clean(match);
      if (!seen.insert(path).second) continue;
      if (!validateExecutable(path).empty()) continue;
      if (std::string reason = validateRequestCandidate(path, request); !reason.empty()) {
        attempt->Result = kAttemptInvalid;
        attempt->Reason = reason;
        continue;
      }
      struct stat st {};
      ::stat(path.c_str(), &st);
      candidates.push_back({path, semanticVersionFromPath(path),
                            static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
    }
  }
  const bool all_versioned = std::all_of(candidates.begin(), candidates.end(),
                                         [](const globCandidate& c) { return !c.version.empty(); });
  std::sort(candidates.begin(), candidates.end(), [&](const globCandidate& a, const globCandidate& b) {
    if (all_versioned) {
      if (int c = compareSemanticVersions(a.version, b.version); c != 0) return c > 0;
    } else if (a.mtime != b.mtime) {
      return a.mtime > b.mtime;
    }
    return a.path < b.path;
  });
  std::vector<std::string> out;
  for (globCandidate& c : candidates) out.push_back(std::move(c.path));
  return out;
}

std::string semanticVersionFromPath(std::string_view path) {
  size_t end = path.size();
  while (end > 0) {
    const size_t slash = path.rfind('/', end - 1);
    const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view seg = path.substr(start, end - start);
    if (!seg.empty()) {
      const std::string form = seg.front() == 'v' ? std::string(seg) : "v" + std::string(seg);
      if (parseSemanticVersion(form)) return form;
    }
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  return "";
}

int compareSemanticVersions(std::string_view a, std::string_view b) {
  const std::optional<SemVer> va = parseSemanticVersion(a), vb = parseSemanticVersion(b);
  if (!va || !vb) return CompareBytes(a, b);
  for (auto part : {&SemVer::major, &SemVer::minor, &SemVer::patch}) {
    if (int c = CompareNumeric((*va).*part, (*vb).*part); c != 0) return c;
  }
  if (va->pre.empty() || vb->pre.empty()) {
    return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
  }
  for (size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
    const std::string &x = va->pre[i], &y = vb->pre[i];
    const bool nx = AllDigits(x), ny = AllDigits(y);
    int c = 0;
    if (nx && ny) {
      c = CompareNumeric(x, y);
    } else if (nx != ny) {
      c = nx ? -1 : 1;
    } else {
      c = CompareBytes(x, y);
    }
    if (c != 0) return c;
  }
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

}  // namespace detail

void SetProviderSetups(std::shared_ptr<const ProviderSetups> setups) {
  std::lock_guard lock(g_setups_mu);
  g_setups = std::move(setups);
}

std::vector<std::string> UnitBaselinePaths(std::string_view home_text,
                                           const std::vector<std::vector<std::string>>& extra_sets) {
  std::vector<std::string> system = detail::cleanAbsolutePaths(UnitBaselineSystemPaths);
  const std::string_view trimmed = base::text::TrimSpace(home_text);
  if (trimmed.empty() || trimmed.front() != '/') return system;
  const std::string home = base::path::Clean(trimmed);
  const std::string real_home = RealPathOf(home);
  if (real_home.empty()) return system;
  std::set<std::string> user;  // sorted by byte order, without repeats
  for (const auto& [dependency, patterns] : DefaultKnownLocations) {
    collectUnitBaselineUserDirs(home, real_home, patterns, system, &user);
  }
  for (const auto& patterns : agentKnownLocationSets()) {
    collectUnitBaselineUserDirs(home, real_home, patterns, system, &user);
  }
  for (const auto& patterns : extra_sets) collectUnitBaselineUserDirs(home, real_home, patterns, system, &user);
  system.insert(system.end(), user.begin(), user.end());
  return system;
}

base::Result<Identity> CurrentIdentity() {
  const uid_t uid = ::geteuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = 0;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0) return base::Errorf("%w: getpwuid(%d): %v", ErrIdentityUnavailable, uid, base::Errno(rc));
  if (found == nullptr) return base::Errorf("%w: getpwuid(%d) returned no matching record", ErrIdentityUnavailable, uid);
  const std::string home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  if (home.empty() || home.front() != '/') {
    return base::Errorf("%w: passwd home for euid %d is not absolute", ErrIdentityUnavailable, uid);
  }
  Identity id;
  id.UID = uid;
  id.Home = base::path::Clean(home);
  id.Shell = std::string(base::text::TrimSpace(pw.pw_shell != nullptr ? pw.pw_shell : ""));
  // Service and system accounts carry a shell that only refuses logins.
  const std::string shell_base = base::path::Base(id.Shell);
  id.NoLoginShell = shell_base == "nologin" || shell_base == "false";
  return id;
}

Resolver NewResolver(LoginShellSource login_shell) {
  Resolver r;
  r.ProcessPath = [] {
    const char* path = std::getenv("PATH");
    return std::string(path != nullptr ? path : "");
  };
  r.LoginShellPath = std::move(login_shell);
  return r;
}

base::Error Resolver::Resolve(const base::Context&, const Request& request, Resolution* out) const {
  return Resolve(request, out);
}

ResolveFunc Resolver::AsFunc() const {
  return [self = *this](const base::Context& ctx, const Request& request, Resolution* out) {
    return self.Resolve(ctx, request, out);
  };
}

base::Error Resolver::Resolve(const Request& request, Resolution* out) const {
  *out = Resolution{};
  out->Dependency = request.Dependency;
  out->CachePolicy = request.CachePolicy;
  out->Generation = request.Generation;
  out->Status = kStatusNotFound;
  if (request.Dependency.empty() || request.Name.empty()) return base::New("invalid executable discovery request");
  if (request.CachePolicy != kCacheMemory && request.CachePolicy != kCachePersistentConfig) {
    return base::Errorf("invalid executable discovery cache policy %q", request.CachePolicy);
  }
  base::Result<struct Identity> id = SearchIdentity(Identity);
  if (!id) return id.error();

  Search search(*this, request, id->Home, out);
  if (request.ExplicitPath.empty()) {
    out->Attempts.push_back(Attempt{std::string(kLayerExplicitConfig), {}, std::string(kAttemptMiss), "", ""});
  } else {
    Attempt attempt{std::string(kLayerExplicitConfig), {request.ExplicitPath}, std::string(kAttemptInvalid), "", ""};
    if (request.ExplicitPath.front() != '/') {
      attempt.Reason = "explicit_config_not_absolute";
    } else {
      const std::string clean = base::path::Clean(request.ExplicitPath);
      attempt.Reason = detail::validateRequestCandidate(clean, request);
      if (attempt.Reason.empty()) {
        attempt.Result = kAttemptHit;
        attempt.SelectedPath = clean;
        search.Hit(std::move(attempt), clean);
        return {};
      }
    }
    if (request.CachePolicy == kCacheMemory) {
      out->Status = kStatusInvalidExplicitConfig;
      if (!request.ExplicitKey.empty()) {
        attempt.Reason = attempt.Reason.empty() ? request.ExplicitKey : attempt.Reason + ":" + request.ExplicitKey;
      }
      out->Attempts.push_back(std::move(attempt));
      return base::Errorf("%w: %s", ErrInvalidExplicitConfig, request.ExplicitKey);
    }
    // A persisted path may be a stale earlier result: search on.
    out->Attempts.push_back(std::move(attempt));
  }

  if (search.Layers(request.Name, request.KnownLocations)) return {};
  if (!request.FallbackName.empty()) {
    if (search.Layers(request.FallbackName, {})) return {};
    return base::Errorf("%w: %s, %s", ErrBinaryNotFound, request.Name, request.FallbackName);
  }
  return base::Errorf("%w: %s", ErrBinaryNotFound, request.Name);
}

base::Result<std::vector<ExecutableCopy>> Resolver::Enumerate(
    const Request& request, const std::function<std::vector<std::string>(const std::string&)>& candidates,
    bool fold_case) const {
  if (request.Dependency.empty() || request.Name.empty()) return base::New("invalid executable discovery request");
  base::Result<struct Identity> id = SearchIdentity(Identity);
  if (!id) return id.error();
  std::vector<ExecutableCopy> copies;
  std::set<std::string> keys, dirs;
  const auto add = [&](const std::string& path, std::string_view layer) {
    ExecutableCopy copy = newExecutableCopy(path, layer);
    if (keys.insert(copyKey(copy.RealPath, fold_case)).second) copies.push_back(std::move(copy));
  };
  const auto search = [&](std::string_view layer, const std::vector<std::string>& list) {
    for (const std::string& dir : detail::cleanAbsolutePaths(list)) {
      if (!dirs.insert(dir).second) continue;
      const std::string joined = base::path::Join(dir, request.Name);
      for (const std::string& c : candidates ? candidates(joined) : std::vector<std::string>{joined}) {
        if (detail::validateRequestCandidate(c, request).empty()) {
          add(c, layer);
          break;
        }
      }
    }
  };
  if (base::path::IsAbs(request.ExplicitPath)) {
    const std::string clean = base::path::Clean(request.ExplicitPath);
    if (detail::validateRequestCandidate(clean, request).empty()) add(clean, kLayerExplicitConfig);
  }
  std::vector<std::string> process;
  if (ProcessPath) process = detail::splitAbsolutePath(ProcessPath());
  search(kLayerProcessPath, process);
  search(kLayerUnitBaselinePath,
         request.UnitBaselinePaths ? *request.UnitBaselinePaths : UnitBaselinePaths(id->Home, {}));
  if (LoginShellPath) {
    if (LoginShellSnapshot login = LoginShellPath(); login.Available) search(kLayerLoginShellPath, login.Directories);
  }
  Attempt scratch;
  std::vector<std::string> searched;
  for (const std::string& path :
       detail::knownLocationCandidates(request.KnownLocations, id->Home, request, &scratch, &searched)) {
    add(path, kLayerKnownLocationGlob);
  }
  search(kLayerStandardSystemDirectory, request.StandardPaths.value_or(DefaultStandardPaths));
  return copies;
}

std::optional<ExecutableCopy> RecordedCopy(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  const std::string clean = base::path::Clean(path);
  if (!detail::validateExecutable(clean).empty()) return std::nullopt;
  return newExecutableCopy(clean, "");
}

bool sameCopy(const ExecutableCopy& a, const ExecutableCopy& b, bool fold_case) {
  return copyKey(a.RealPath, fold_case) == copyKey(b.RealPath, fold_case);
}

}  // namespace corvanta::exefinder
