// Finding the outside programs the server runs. One lookup walks a fixed
// sequence of search layers and records every layer it tried, so that a
// failure can be explained to the user.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace corvanta::exefinder {

inline const base::Error ErrBinaryNotFound = base::New("binary_not_found");
inline const base::Error ErrInvalidExplicitConfig = base::New("invalid_explicit_config");

// Layers, in search order.
inline constexpr std::string_view kLayerExplicitConfig = "explicit_config";
inline constexpr std::string_view kLayerProcessPath = "process_path";
inline constexpr std::string_view kLayerUnitBaselinePath = "unit_baseline_path";
inline constexpr std::string_view kLayerLoginShellPath = "login_shell_path";
inline constexpr std::string_view kLayerKnownLocationGlob = "known_location_glob";
inline constexpr std::string_view kLayerStandardSystemDirectory = "standard_system_directory";

// Attempt results.
inline constexpr std::string_view kAttemptHit = "hit";
inline constexpr std::string_view kAttemptMiss = "miss";
inline constexpr std::string_view kAttemptInvalid = "invalid";
inline constexpr std::string_view kAttemptUnavailable = "unavailable";
inline constexpr std::string_view kAttemptError = "error";

// Resolution statuses.
inline constexpr std::string_view kStatusResolved = "resolved";
inline constexpr std::string_view kStatusNotFound = "not_found";
inline constexpr std::string_view kStatusInvalidExplicitConfig = "invalid_explicit_config";

// Cache policies.
inline constexpr std::string_view kCacheMemory = "memory";
inline constexpr std::string_view kCachePersistentConfig = "persistent_config";

// Directories of the last layer, in order.
inline const std::vector<std::string> DefaultStandardPaths = {
    "/usr/local/bin", "/usr/bin", "/usr/sbin", "/usr/local/sbin", "/opt/homebrew/bin", "/opt/homebrew/sbin",
};

// An extra acceptance test of a candidate path: accepted, or a reason code.
struct CandidateVerdict {
  bool accepted = true;
  std::string reason;
};
using CandidateValidator = std::function<CandidateVerdict(const std::string& path)>;

// What to look for.
struct Request {
  std::string Dependency;  // "tmux", "herdr", ... or "agent:<id>"
  std::string Name;        // file name searched for
  std::string FallbackName;
  std::string ExplicitPath;  // configured path; wins over every layer
  std::string ExplicitKey;   // the setting that gave ExplicitPath
  std::vector<std::string> KnownLocations;
  std::optional<std::vector<std::string>> StandardPaths;  // absent: DefaultStandardPaths
  std::optional<std::vector<std::string>> UnitBaselinePaths;
  std::string CachePolicy;
  uint64_t Generation = 0;
  std::string ConfigFingerprint;
  CandidateValidator Validator;
};

// One layer tried.
struct Attempt {
  std::string Layer;
  std::vector<std::string> Locations;
  std::string Result;
  std::string SelectedPath;
  std::string Reason;
};

// Where the program was found, or how the search went.
struct Resolution {
  std::string Dependency;
  std::string CachePolicy;
  std::string Status;
  std::string Path;
  std::string Layer;
  std::vector<Attempt> Attempts;
  uint64_t Generation = 0;
  std::vector<std::string> SearchedDirectories;
};

// Walks the layers. ProcessPath gives a PATH-style list (none: the layer
// has no directories). The login-shell layer counts as unavailable while no
// login-shell source is given.
struct Resolver {
  std::function<std::string()> ProcessPath;
  std::function<std::optional<std::vector<std::string>>()> LoginShellPath;

  // Fills `out` as far as the search went, also on failure.
  base::Error Resolve(const Request& request, Resolution* out) const;
};

namespace detail {
// "" when `path` is an executable regular file; else "not_found",
// "stat_failed", "not_regular_file" or "not_executable".
std::string validateExecutable(const std::string& path);
// Only absolute entries, cleaned, without repeats.
std::vector<std::string> cleanAbsolutePaths(const std::vector<std::string>& dirs);
std::vector<std::string> splitAbsolutePath(std::string_view path_list);
}  // namespace detail

}  // namespace corvanta::exefinder
