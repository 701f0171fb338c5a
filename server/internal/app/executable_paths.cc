#include "server/internal/app/executable_paths.h"

#include <mutex>
#include <utility>

#include "base/format/format.h"
#include "base/process/process.h"
#include "base/text/text.h"
#include "server/internal/agentwizard/agentwizard.h"
#include "server/internal/applog/applog.h"
#include "server/internal/exefinder/loginshell.h"
#include "server/internal/tmuxcli/tmuxcli.h"

namespace corvanta::app {
namespace {

std::string trimmed(std::string_view s) { return std::string(base::text::TrimSpace(s)); }


// A configuration that has only the settings path: no paths, the process environment.
RuntimeConfig configAt(const std::string& settingsPath) {
  RuntimeConfig cfg;
  cfg.ConfigPath = settingsPath;
  return cfg;
}

exefinder::Resolver defaultResolver(exefinder::LoginShellCollector* collector) {
  if (collector == nullptr) collector = &exefinder::DefaultLoginShellCollector();
  return exefinder::NewResolver([collector] { return collector->Snapshot(); });
}

// The backends of the discovery set in their order.
constexpr std::string_view kDiscoveryBackends[] = {"tmux", "herdr", "hc", "luvus"};

std::vector<exefinder::Request> discoveryRequests(const runtimeExecutablePaths& paths,
                                                  const std::map<std::string, std::string>& agentBins,
                                                  bool ignoreAuto) {
  std::vector<exefinder::Request> out;
  for (std::string_view backend : kDiscoveryBackends) {
    exefinder::Request r = paths.request(backend, ignoreAuto);
    // A backend whose client cannot describe its executable yet has nothing to find.
    if (!r.Dependency.empty()) out.push_back(std::move(r));
  }
  std::shared_ptr<const agentwizard::Snapshot> snap = agentwizard::Current();
  if (!snap) return out;
  for (const agentwizard::AgentDef& def : snap->Agents) {
    exefinder::Request r;
    r.Dependency = "agent:" + def.ID;
    r.Name = def.Executable;
    auto bin = agentBins.find(def.ID);
    r.ExplicitPath = bin == agentBins.end() ? "" : trimmed(bin->second);
    r.ExplicitKey = "agent_bins." + def.ID;
    r.KnownLocations = def.KnownPaths;
    r.StandardPaths = snap->StandardPaths;
    r.CachePolicy = "memory";
    r.ConfigFingerprint = base::Sprintf("registry:%d:%s", snap->Version, r.ExplicitPath);
    out.push_back(std::move(r));
  }
  return out;
}

// The server's writer: found paths go into the settings file.
exefinder::PersistentWriter settingsWriterFor(std::shared_ptr<runtimeExecutablePaths> paths, std::string settingsPath) {
  return [paths = std::move(paths), settingsPath = std::move(settingsPath)](
             const base::Context& ctx, const std::string& dependency, const std::string& path) {
    return paths->persistAuto(ctx, settingsPath, dependency, path).error();
  };
}

}  // namespace

const BackendExecutableSetting* backendExecutableSetting(std::string_view backend) {
  for (const BackendExecutableSetting& s : BackendExecutableSettings) {
    if (s.Backend == backend) return &s;
  }
  return {};
}

exefinder::Request backendExecutableRequest(std::string_view backend, std::string_view configured, bool automatic,
                                            const tmuxcli::Getter& getenv) {
  if (backend == "tmux") {
    tmuxcli::ExplicitPath ep = tmuxcli::RuntimeExplicitPathWithProvenance(configured, automatic, getenv);
    return tmuxcli::ExecutableDiscoveryRequest(ep.path, ep.operator_set);
  }
  // herdr, hc and luvus describe their executables in their own clients,
  // which are not part of this build yet.
  return {};
}

exefinder::Request BackendExecutableRequest(std::string_view backend, const config::SettingsMap& settings,
                                            const tmuxcli::Getter& getenv) {
  const BackendExecutableSetting* row = backendExecutableSetting(backend);
  auto value = [&](std::string_view key) -> std::string {
    if (key.empty()) return "";
    auto it = settings.find(std::string(key));
    return it == settings.end() ? "" : trimmed(it->second);
  };
  const std::string path = value(row ? row->Key : "");
  const bool automatic = !path.empty() && path == value(row ? row->MarkerKey : "");
  return backendExecutableRequest(backend, path, automatic, getenv);
}

runtimeExecutablePaths::runtimeExecutablePaths(const RuntimeConfig& cfg, settingsWriter writer)
    : getenv_(processLookup(cfg)), write_(std::move(writer)) {
  values_["tmux"] = {trimmed(cfg.TmuxBin), cfg.TmuxBinAuto};
  values_["herdr"] = {trimmed(cfg.HerdrBin), cfg.HerdrBinAuto};
  values_["hc"] = {trimmed(cfg.HcBin), cfg.HcBinAuto};
  values_["luvus"] = {trimmed(cfg.LuvusBin), cfg.LuvusBinAuto};
}

std::pair<std::string, bool> runtimeExecutablePaths::current(std::string_view backend, bool ignoreAuto) const {
  std::shared_lock lock(mu_);
  auto it = values_.find(backend);
  if (it == values_.end()) return {"", false};
  if (ignoreAuto && it->second.automatic) return {"", false};
  return {it->second.path, it->second.automatic};
}

exefinder::Request runtimeExecutablePaths::request(std::string_view backend, bool ignoreAuto) const {
  auto [path, automatic] = current(backend, ignoreAuto);
  return backendExecutableRequest(backend, path, automatic, getenv_);
}

base::Result<std::string> runtimeExecutablePaths::persistAuto(const base::Context& ctx, const std::string& settingsPath,
                                                              std::string_view backend, const std::string& found) {
  if (base::Error err = ctx.Err()) return err;
  const BackendExecutableSetting* row = backendExecutableSetting(backend);
  if (!row) return base::Errorf("unsupported persistent executable dependency %q", backend);
  std::unique_lock lock(mu_);
  const std::string key(row->Key);
  if (base::Error err = write_(settingsPath, {{key, found}, {std::string(row->MarkerKey), found}})) return err;
  values_[std::string(backend)] = {found, true};
  return key;
}

runtimeExecutableFinder::runtimeExecutableFinder(std::string settingsPath, exefinder::Resolver resolver,
                                                 std::shared_ptr<runtimeExecutablePaths> paths)
    : settingsPath_(std::move(settingsPath)),
      paths_(paths ? std::move(paths) : std::make_shared<runtimeExecutablePaths>(configAt(settingsPath_))),
      cache_(std::move(resolver),
             [paths = paths_, settingsPath = settingsPath_](const base::Context& ctx, const std::string& dependency,
                                                            const std::string& path) -> base::Error {
               auto key = paths->persistAuto(ctx, settingsPath, dependency, path);
               if (!key.ok()) return key.error();
               applog::Info("CONFIG", "Updated %s in %s", *key, settingsPath);
               return {};
             }) {}

base::Result<std::string> runtimeExecutableFinder::resolveTmux(const base::Context& ctx) {
  auto [path, automatic] = paths_->current("tmux", false);
  tmuxcli::ExplicitPath ep = tmuxcli::RuntimeExplicitPathWithProvenance(path, automatic, paths_->getenv());
  exefinder::Resolution res;
  if (base::Error err = tmuxcli::ResolveExecutable(ctx, cache_.AsFunc(), ep.path, ep.operator_set, &res)) return err;
  return res.Path;
}

base::Result<std::string> runtimeExecutableFinder::resolveBackend(const base::Context& ctx, std::string_view backend) {
  if (backend == "tmux") return resolveTmux(ctx);
  exefinder::Request request = paths_->request(backend, false);
  if (request.Name.empty()) {
    // Until the backend's client describes its executable: the configured
    // path, else the program named like the backend on the search layers.
    const BackendExecutableSetting* row = backendExecutableSetting(backend);
    if (row == nullptr) return base::Errorf("unknown backend %q", backend);
    request.Dependency = request.Name = std::string(backend);
    request.ExplicitPath = paths_->current(backend, false).first;
    if (!request.ExplicitPath.empty()) request.ExplicitKey = std::string(row->Key);
  }
  exefinder::Resolution res;
  if (base::Error err = cache_.Resolve(ctx, std::move(request), &res)) return err;
  return res.Path;
}

std::unique_ptr<runtimeExecutableFinder> newRuntimeExecutableFinder(const std::string& settingsPath,
                                                                    std::shared_ptr<runtimeExecutablePaths> paths) {
  return std::make_unique<runtimeExecutableFinder>(settingsPath, defaultResolver(nullptr), std::move(paths));
}

std::unique_ptr<exefinder::Discovery> newExecutableDiscovery(exefinder::LoginShellCollector* collector,
                                                             const exefinder::Resolver& resolver,
                                                             std::shared_ptr<runtimeExecutablePaths> paths,
                                                             exefinder::PersistentWriter writer,
                                                             const RuntimeConfig& cfg) {
  if (!paths) paths = std::make_shared<runtimeExecutablePaths>(cfg);
  auto discovery = exefinder::NewDiscovery(collector, resolver, std::move(writer));
  discovery->Requests = [paths, bins = cfg.AgentBins] { return discoveryRequests(*paths, bins, false); };
  discovery->RefreshRequests = [paths, bins = cfg.AgentBins] { return discoveryRequests(*paths, bins, true); };
  return discovery;
}

std::unique_ptr<exefinder::Discovery> buildExecutableDiscoveryWithPaths(const RuntimeConfig& cfg,
                                                                        exefinder::LoginShellCollector* collector,
                                                                        std::shared_ptr<runtimeExecutablePaths> paths) {
  if (!paths) paths = std::make_shared<runtimeExecutablePaths>(cfg);
  return newExecutableDiscovery(collector, defaultResolver(collector), paths, settingsWriterFor(paths, cfg.ConfigPath),
                                cfg);
}

std::unique_ptr<exefinder::Discovery> buildExecutableDiscoveryWithResolver(
    const RuntimeConfig& cfg, const exefinder::Resolver& resolver, std::shared_ptr<runtimeExecutablePaths> paths) {
  if (!paths) paths = std::make_shared<runtimeExecutablePaths>(cfg);
  return newExecutableDiscovery(nullptr, resolver, paths, settingsWriterFor(paths, cfg.ConfigPath), cfg);
}

std::unique_ptr<exefinder::Discovery> newDiagnosticExecutableDiscovery(const RuntimeConfig& cfg,
                                                                       const exefinder::Resolver& resolver) {
  exefinder::PersistentWriter none = [](const base::Context&, const std::string&, const std::string&) {
    return base::Error();
  };
  return newExecutableDiscovery(nullptr, resolver, nullptr, std::move(none), cfg);
}

std::unique_ptr<exefinder::Discovery> BuildDiagnosticExecutableDiscovery(const RuntimeConfig& cfg) {
  return newDiagnosticExecutableDiscovery(cfg, defaultResolver(nullptr));
}

}  // namespace corvanta::app
