// Where the server finds the executables of its terminal backends: the
// settings that hold each path with its automatic mark, the paths of one
// run, the finder that saves newly found paths into the settings file, and
// the discovery sets (backends and agent programs) that the HTTP API and the
// diagnostics inspect.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "server/internal/app/runtime_config.h"
#include "server/internal/config/config.h"
#include "server/internal/exefinder/cache.h"
#include "server/internal/exefinder/exefinder.h"
#include "server/internal/tmuxcli/socket.h"

namespace corvanta::exefinder {
class LoginShellCollector;
}  // namespace corvanta::exefinder

namespace corvanta::app {

// A backend's path setting and the setting that marks a path the server saved
// itself. The mark holds a copy of the path: a path counts as saved
// automatically exactly while both agree, so editing the path makes it the
// user's choice.
struct BackendExecutableSetting {
  std::string_view Backend;
  std::string_view Key;
  std::string_view MarkerKey;
};
inline constexpr std::array<BackendExecutableSetting, 4> BackendExecutableSettings = {{
    {"tmux", "CORVANTA_TMUX_BIN", "CORVANTA_TMUX_BIN_AUTO"},
    {"herdr", "CORVANTA_HERDR_BIN", "CORVANTA_HERDR_BIN_AUTO"},
    {"hc", "CORVANTA_HC_BIN", "CORVANTA_HC_BIN_AUTO"},
    {"luvus", "CORVANTA_LUVUS_BIN", "CORVANTA_LUVUS_BIN_AUTO"},
}};
// The row of `backend`, or null.
const BackendExecutableSetting* backendExecutableSetting(std::string_view backend);

// The discovery request of a backend from the settings file's values
// (environment-form names) and an environment lookup.
exefinder::Request BackendExecutableRequest(std::string_view backend, const config::SettingsMap& settings,
                                            const tmuxcli::Getter& getenv);
// The discovery request of a backend from its configured path and mark. Only
// tmux is told whether the path was saved automatically.
exefinder::Request backendExecutableRequest(std::string_view backend, std::string_view configured, bool automatic,
                                            const tmuxcli::Getter& getenv);

// The four backend paths of one run.
class runtimeExecutablePaths {
 public:
  // Writes the given settings in one replacement of the file.
  using settingsWriter = std::function<base::Error(const std::string& path, const std::map<std::string, std::string>&)>;

  explicit runtimeExecutablePaths(const RuntimeConfig& cfg, settingsWriter writer = config::WriteKeys);

  // (path, saved automatically); with `ignoreAuto` an automatic path reads as
  // none, so that a refresh searches again.
  std::pair<std::string, bool> current(std::string_view backend, bool ignoreAuto) const;
  exefinder::Request request(std::string_view backend, bool ignoreAuto) const;
  // Saves a found path and its mark in one settings write, then records it
  // as automatic; returns the path setting's name. A failed write changes
  // nothing, in the file or here.
  base::Result<std::string> persistAuto(const base::Context& ctx, const std::string& settingsPath,
                                        std::string_view backend, const std::string& found);
  const tmuxcli::Getter& getenv() const { return getenv_; }

 private:
  struct persistedExecutable {
    std::string path;
    bool automatic = false;
  };
  tmuxcli::Getter getenv_;
  settingsWriter write_;
  mutable std::shared_mutex mu_;  // held across the settings write, so saves never interleave
  std::map<std::string, persistedExecutable, std::less<>> values_;  // guarded by mu_
};

// Resolves backend executables through a persistent cache whose found paths
// are saved into the settings file.
class runtimeExecutableFinder {
 public:
  // `paths` absent: empty paths over the process environment.
  runtimeExecutableFinder(std::string settingsPath, exefinder::Resolver resolver,
                          std::shared_ptr<runtimeExecutablePaths> paths = nullptr);
  void invalidate() { cache_.Invalidate(); }
  base::Result<std::string> resolveTmux(const base::Context& ctx);
  // herdr, hc or luvus, from the backend's discovery request.
  base::Result<std::string> resolveBackend(const base::Context& ctx, std::string_view backend);
  const std::shared_ptr<runtimeExecutablePaths>& paths() const { return paths_; }

 private:
  const std::string settingsPath_;
  std::shared_ptr<runtimeExecutablePaths> paths_;
  exefinder::PersistentCache cache_;
};
// With the default resolver (the user, this PATH, the login-shell PATH).
std::unique_ptr<runtimeExecutableFinder> newRuntimeExecutableFinder(
    const std::string& settingsPath, std::shared_ptr<runtimeExecutablePaths> paths = nullptr);

// The discovery set over the backends and the agent registry in force.
// Requests count automatically saved paths as configured; refresh requests
// ignore them so a refresh searches again.
std::unique_ptr<exefinder::Discovery> newExecutableDiscovery(exefinder::LoginShellCollector* collector,
                                                             const exefinder::Resolver& resolver,
                                                             std::shared_ptr<runtimeExecutablePaths> paths,
                                                             exefinder::PersistentWriter writer,
                                                             const RuntimeConfig& cfg);
// The server's: found paths are saved into the settings file.
std::unique_ptr<exefinder::Discovery> buildExecutableDiscoveryWithPaths(
    const RuntimeConfig& cfg, exefinder::LoginShellCollector* collector,
    std::shared_ptr<runtimeExecutablePaths> paths = nullptr);
std::unique_ptr<exefinder::Discovery> buildExecutableDiscoveryWithResolver(
    const RuntimeConfig& cfg, const exefinder::Resolver& resolver,
    std::shared_ptr<runtimeExecutablePaths> paths = nullptr);
// The diagnostics': nothing is ever written.
std::unique_ptr<exefinder::Discovery> newDiagnosticExecutableDiscovery(const RuntimeConfig& cfg,
                                                                       const exefinder::Resolver& resolver);
std::unique_ptr<exefinder::Discovery> BuildDiagnosticExecutableDiscovery(const RuntimeConfig& cfg);

}  // namespace corvanta::app
