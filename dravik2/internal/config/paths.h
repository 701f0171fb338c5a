// The bridge's directory set: six directories in a fixed order, resolved from
// the platform's per-user locations or formed under one production root, and
// validated lexically before anything touches the disk.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "dravik2/internal/config/errors.h"

namespace dravik2::config {

// "production" or "disposable".
using ScopeMode = std::string;
inline constexpr std::string_view kScopeModeProduction = "production";
inline constexpr std::string_view kScopeModeDisposable = "disposable";

// One directory of a set: "config", "state", "ingress", "control", "runtime"
// or "client".
using ScopeDirectory = std::string;
// Whether `d` names one of the six directories (exact comparison).
bool IsValid(const ScopeDirectory& d);
// The six directories in the order every walk uses (closing walks it backwards).
inline constexpr std::array<std::string_view, 6> kScopeDirectories = {"config",  "state",   "ingress",
                                                                      "control", "runtime", "client"};

// The bridge directory set.
struct Paths {
  ScopeMode Mode;
  std::string ConfigDir;
  std::string StateDir;
  std::string IngressDir;
  std::string ControlDir;
  std::string RuntimeDir;
  std::string ClientConfigDir;

  // Lexical checks only: production mode, six absolute clean paths, no two
  // nested, none nested with the lifecycle lock file.
  base::Error Validate() const;
  // The six directories in the fixed order, with their message labels.
  std::array<std::pair<std::string_view, const std::string*>, 6> Labelled() const;
};

// The default set of the running system.
base::Result<Paths> ResolveDefault();
// The standard layout from explicit inputs; `env` supplies XDG_DATA_HOME and
// XDG_STATE_HOME. A pure function of its arguments.
base::Result<Paths> ResolveStandard(const std::string& goos, const std::string& home, const std::string& user_config,
                                    const std::string& stable_runtime, const std::map<std::string, std::string>& env);
// The six directories as children of `root`.
base::Result<Paths> ResolveProductionRoot(const std::string& root);

namespace detail {
base::Error validateAbsolutePath(std::string_view label, const std::string& value);
bool pathsOverlap(const std::string& a, const std::string& b);
// Overlap ignoring letter case (simple folding) and Unicode composition.
bool portablePathsOverlap(const std::string& a, const std::string& b);
// Overlap of the directories (or files) the paths name now, links followed.
base::Result<bool> pathsOverlapByIdentity(const std::string& a, const std::string& b);
base::Result<bool> overlapsAnyByIdentity(const std::string& path, const std::vector<std::string>& others);
// Resolves links of an existing prefix; a missing tail is kept literally.
base::Result<std::string> canonicalizePath(const std::string& path);
// The six directories trusted-canonicalised, refused when any two overlap.
base::Result<std::vector<std::string>> canonicalProductionPaths(const Paths& p);
// <parent of runtime>/<base of runtime>.production.lock
std::string productionLifecycleLockPath(const std::string& runtime_dir);

// The runtime directory and its parent in a per-user temporary directory as
// macOS reports it (a trailing "/" allowed).
struct RuntimeLocation {
  std::string runtime_dir;
  std::string parent;
};
base::Result<RuntimeLocation> stableDarwinRuntimeLocation(std::string temp_dir);
// The stable runtime directory on this system from its environment values.
base::Result<RuntimeLocation> stableLinuxRuntimeLocation(const std::string& xdg_runtime, const std::string& xdg_cache,
                                                         const std::string& home);
// Requires the location's parent to canonicalise to a directory nobody else
// may write; returns the runtime directory.
base::Result<std::string> requireStableRuntimeParent(const RuntimeLocation& loc);
}  // namespace detail

}  // namespace dravik2::config
