#include "server/internal/exefinder/exefinder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/format/format.h"
#include "base/path/path.h"

namespace corvanta::exefinder {

namespace {

// "" when accepted, else the reason code.
std::string validateRequestCandidate(const std::string& path, const Request& request) {
  if (std::string reason = detail::validateExecutable(path); !reason.empty()) return reason;
  if (request.Validator) {
    CandidateVerdict verdict = request.Validator(path);
    if (!verdict.accepted) return verdict.reason.empty() ? "dependency_validation_failed" : verdict.reason;
  }
  return "";
}

class Search {
 public:
  Search(const Request& request, Resolution* out) : request_(request), out_(out) {}

  // Searches `dirs` for `name` as one layer; true on a hit.
  bool Directories(std::string_view layer, const std::vector<std::string>& dirs, const std::string& name) {
    Attempt attempt{std::string(layer), {}, std::string(kAttemptMiss), "", ""};
    for (const std::string& dir : dirs) {
      if (!visited_.insert(dir).second) continue;
      if (std::find(out_->SearchedDirectories.begin(), out_->SearchedDirectories.end(), dir) ==
          out_->SearchedDirectories.end()) {
        out_->SearchedDirectories.push_back(dir);
      }
      const std::string candidate = base::path::Join(dir, name);
      attempt.Locations.push_back(candidate);
      const std::string reason = validateRequestCandidate(candidate, request_);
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

  void Unavailable(std::string_view layer, std::string_view reason) {
    out_->Attempts.push_back(Attempt{std::string(layer), {}, std::string(kAttemptUnavailable), "", std::string(reason)});
  }

  void Hit(Attempt attempt, const std::string& path) {
    out_->Layer = attempt.Layer;
    out_->Attempts.push_back(std::move(attempt));
    out_->Status = kStatusResolved;
    out_->Path = path;
  }

  void NewPass() { visited_.clear(); }

 private:
  const Request& request_;
  Resolution* out_;
  std::set<std::string> visited_;
};

}  // namespace

namespace detail {

std::string validateExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? "not_found" : "stat_failed";
  if (!S_ISREG(st.st_mode)) return "not_regular_file";
  if (::eaccess(path.c_str(), X_OK) != 0) return "not_executable";
  return "";
}

std::vector<std::string> cleanAbsolutePaths(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const std::string& dir : dirs) {
    if (dir.empty() || dir.front() != '/') continue;
    std::string clean = base::path::Clean(dir);
    if (std::find(out.begin(), out.end(), clean) == out.end()) out.push_back(std::move(clean));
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

}  // namespace detail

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

  Search search(request, out);
  if (request.ExplicitPath.empty()) {
    out->Attempts.push_back(Attempt{std::string(kLayerExplicitConfig), {}, std::string(kAttemptMiss), "", ""});
  } else {
    Attempt attempt{std::string(kLayerExplicitConfig), {request.ExplicitPath}, std::string(kAttemptInvalid), "", ""};
    if (request.ExplicitPath.front() != '/') {
      attempt.Reason = "explicit_config_not_absolute";
    } else {
      const std::string clean = base::path::Clean(request.ExplicitPath);
      attempt.Reason = validateRequestCandidate(clean, request);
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

  const auto pass = [&](const std::string& name) {
    search.NewPass();
    if (search.Directories(kLayerProcessPath, detail::splitAbsolutePath(ProcessPath ? ProcessPath() : ""), name)) {
      return true;
    }
    std::optional<std::vector<std::string>> login = LoginShellPath ? LoginShellPath() : std::nullopt;
    if (!login) {
      search.Unavailable(kLayerLoginShellPath, "login_shell_unavailable");
    } else if (search.Directories(kLayerLoginShellPath, detail::cleanAbsolutePaths(*login), name)) {
      return true;
    }
    return search.Directories(kLayerStandardSystemDirectory,
                              detail::cleanAbsolutePaths(request.StandardPaths.value_or(DefaultStandardPaths)), name);
  };
  if (pass(request.Name)) return {};
  if (!request.FallbackName.empty()) {
    if (pass(request.FallbackName)) return {};
    return base::Errorf("%w: %s, %s", ErrBinaryNotFound, request.Name, request.FallbackName);
  }
  return base::Errorf("%w: %s", ErrBinaryNotFound, request.Name);
}

}  // namespace corvanta::exefinder
