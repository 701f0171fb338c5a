// Finding the outside programs the server runs. One lookup walks a fixed
// sequence of search layers and records every layer it tried, so that a
// failure can be explained to the user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"

namespace corvanta::exefinder {

inline const base::Error& ErrBinaryNotFound = base::Sentinel("binary_not_found");
inline const base::Error& ErrIdentityUnavailable = base::Sentinel("identity_unavailable");
inline const base::Error& ErrInvalidExplicitConfig = base::Sentinel("invalid_explicit_config");
inline const base::Error& ErrLoginShellUnavailable = base::Sentinel("login_shell_unavailable");
inline const base::Error& ErrUnsupportedLoginShell = base::Sentinel("unsupported_login_shell");
inline const base::Error& ErrLoginShellTimeout = base::Sentinel("login_shell_timeout");
inline const base::Error& ErrOutputLimitExceeded = base::Sentinel("output_limit_exceeded");
inline const base::Error& ErrLoginShellMalformedOutput = base::Sentinel("login_shell_malformed_output");
inline const base::Error& ErrVersionTimeout = base::Sentinel("version_timeout");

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

// System directories that lead the PATH of a service unit.
inline const std::vector<std::string> UnitBaselineSystemPaths = {
    "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin",
};

// Where the backends are commonly installed outside any PATH; "~/" is the
// user's home. Callers copy a row into Request::KnownLocations.
extern const std::map<std::string, std::vector<std::string>> DefaultKnownLocations;

// An extra acceptance test of a candidate path: accepted, or a reason code.
struct CandidateVerdict {
  bool accepted = true;
  std::string reason;
};
using CandidateValidator = std::function<CandidateVerdict(const std::string& path)>;

// What to look for.
struct Request {
  std::string Dependency;  // "tmux", "herdr", ... or "agent:<id>"; the cache key
  std::string Name;        // file name searched for
  std::string FallbackName;
  std::string ExplicitPath;  // configured path; wins over every layer
  std::string ExplicitKey;   // the setting that gave ExplicitPath
  std::vector<std::string> KnownLocations;
  std::optional<std::vector<std::string>> StandardPaths;      // absent: DefaultStandardPaths
  std::optional<std::vector<std::string>> UnitBaselinePaths;  // absent: computed for the home
  std::string CachePolicy;
  uint64_t Generation = 0;  // login-shell generation the request was made for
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

  bool operator==(const Attempt&) const = default;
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

  bool operator==(const Resolution&) const = default;
};

// The account the server runs as.
struct Identity {
  int64_t UID = -1;
  std::string Home;
  std::string Shell;
  bool NoLoginShell = false;  // nothing to run for the login-shell PATH
};
using IdentityProvider = std::function<base::Result<Identity>()>;

// The login-shell PATH as last collected.
struct LoginShellSnapshot {
  std::vector<std::string> Directories;
  base::Time CollectedAt;
  uint64_t Generation = 0;
  bool Available = false;
};

// A resolve operation as the caches and callers hand it around.
using ResolveFunc = std::function<base::Error(const base::Context&, const Request&, Resolution*)>;

// One copy of a program found by Resolver::Enumerate.
struct ExecutableCopy {
  std::string Path;
  std::string RealPath;  // links resolved, or Path when that fails
  std::string Layer;     // empty for a recorded copy

  bool operator==(const ExecutableCopy&) const = default;
};

// Walks the layers. Unset functions: the current user's identity, no
// process-path directories, and an unavailable login-shell layer. Keeps no
// state between calls.
struct Resolver {
  IdentityProvider Identity;
  std::function<std::string()> ProcessPath;
  std::function<LoginShellSnapshot()> LoginShellPath;

  // Fills `out` as far as the search went, also on failure.
  base::Error Resolve(const Request& request, Resolution* out) const;
  // The context is accepted for the callers' sake; the search does not watch it.
  base::Error Resolve(const base::Context& ctx, const Request& request, Resolution* out) const;
  ResolveFunc AsFunc() const;

  // Every distinct copy of the program along the layers, without stopping at
  // the first. `candidates` turns a joined path into the paths to try (one:
  // the path itself when unset); `fold_case` compares copies ignoring case
  // and extension.
  base::Result<std::vector<ExecutableCopy>> Enumerate(
      const Request& request, const std::function<std::vector<std::string>(const std::string&)>& candidates = {},
      bool fold_case = false) const;
};

// The login-shell source of `NewResolver`.
using LoginShellSource = std::function<LoginShellSnapshot()>;

// A resolver for the current user whose process path is this process's PATH,
// read at each call.
Resolver NewResolver(LoginShellSource login_shell);

base::Result<Identity> CurrentIdentity();

// The PATH directories of a service unit: the system list, then directories
// under the home that hold (or will hold) the known programs, sorted.
std::vector<std::string> UnitBaselinePaths(std::string_view home,
                                           const std::vector<std::vector<std::string>>& extra_sets);

// The agent bridge's provider registry as the resolver sees it: registered
// kinds in order, and each kind's executable location patterns.
class ProviderSetups {
 public:
  virtual ~ProviderSetups() = default;
  virtual std::vector<std::string> RegisteredProviderKinds() const = 0;
  virtual std::vector<std::string> ExecutableLocations(const std::string& kind) const = 0;
};
// Installed by the composition root once the bridge exists; until then the
// agents add no locations.
void SetProviderSetups(std::shared_ptr<const ProviderSetups> setups);

// Output and outcome of a bounded run.
struct CommandOutput {
  std::string Output;
  base::Error Err;
};

// Runs "<path> --version" in its own process group for at most `timeout`,
// keeping the first 64 KiB of its combined output. The group is killed when
// the limit or the context ends the run.
CommandOutput RunVersionCommand(const base::Context& ctx, const std::string& path, base::Duration timeout);

// A copy for a recorded absolute executable path.
std::optional<ExecutableCopy> RecordedCopy(std::string_view path);
bool sameCopy(const ExecutableCopy& a, const ExecutableCopy& b, bool fold_case);

namespace detail {
// "" when `path` is an executable regular file; else "not_found",
// "stat_failed", "not_regular_file" or "not_executable".
std::string validateExecutable(const std::string& path);
// "" when accepted, else the reason code.
std::string validateRequestCandidate(const std::string& path, const Request& request);
// Only absolute entries, cleaned, without repeats.
std::vector<std::string> cleanAbsolutePaths(const std::vector<std::string>& dirs);
std::vector<std::string> splitAbsolutePath(std::string_view path_list);

// Known-location matches, best first; `attempt` and `searched` record the scan.
std::vector<std::string> knownLocationCandidates(const std::vector<std::string>& patterns, const std::string& home,
                                                 const Request& request, Attempt* attempt,
                                                 std::vector<std::string>* searched);
// "v<version>" of the last path segment that reads as one; "" when none does.
std::string semanticVersionFromPath(std::string_view path);
int compareSemanticVersions(std::string_view a, std::string_view b);

// A child run in its own process group with standard output and error in one
// pipe. Output beyond `limit` is dropped, or ends the run when
// `kill_on_exceed`. After the child exits its pipe is drained for at most
// `drain` more.
struct GroupedRun {
  std::string output;
  bool exceeded = false;
  base::Error err;  // start failure or the wait's result
};
GroupedRun runGrouped(const base::Context& ctx, std::vector<std::string> argv, std::vector<std::string> env,
                      size_t limit, bool kill_on_exceed, base::Duration drain);
}  // namespace detail

}  // namespace corvanta::exefinder
