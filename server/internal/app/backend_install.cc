// Backend installation as the server sees it: which backends may be
// installed, whether one is already usable, and the activation that ends an
// installation by recording the installed executable and bringing the
// backend live.
#include <cstdlib>

#include "base/format/format.h"
#include "base/path/path.h"
#include "server/internal/app/backend_launch.h"
#include "server/internal/app/executable_paths.h"
#include "server/internal/config/config.h"

namespace corvanta::app {

namespace {

#if defined(__x86_64__)
constexpr std::string_view kGOARCH = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kGOARCH = "arm64";
#else
constexpr std::string_view kGOARCH = "unknown";
#endif
#if defined(__APPLE__)
constexpr std::string_view kGOOS = "darwin";
#else
constexpr std::string_view kGOOS = "linux";
#endif

const base::Error& errNoExecutableDiscovery = base::Sentinel("executable discovery is not configured");

}  // namespace

void app::initBackendInstallation(const RuntimeConfig& cfg) {
  backendinstall::Options o;
  o.StatePath = base::path::Join(corvantaStateDirForConfig(cfg.ConfigPath), "backend_installations.json");
  o.GOOS = std::string(kGOOS);
  o.GOARCH = std::string(kGOARCH);
  o.Eligible = [this](std::string_view backend) { return backendInstallEligible(backend); };
  o.Available = [this](const base::Context& ctx, std::string_view backend) {
    return backendBinaryAvailable(ctx, backend);
  };
  o.Activate = [this, settings = cfg.ConfigPath](const base::Context& ctx, std::string_view backend,
                                                  const std::string& path) {
    return activateInstalledBackend(ctx, settings, backend, path);
  };
  o.Environment.Getenv = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  };
  o.Environment.HomeDir = config::HomeDir;
  o.Log = logBackendLine;
  backendInstallOptions = std::move(o);
  // The installer is not part of this build: the service stays absent, so
  // the backends document offers no installation and nothing is closed.
}

base::Error app::backendInstallEligible(std::string_view backend) const {
  const std::string name(backend);
  if (withoutInitFailures({name}, backendInitFailures).empty()) {
    return base::Error(std::make_shared<backendinstall::StartError>(
        "backend_init_failed", name + " failed to initialize at startup; fix the reported error and restart the server",
        name));
  }
  if (!backendEnabled(backend)) {
    return base::Error(std::make_shared<backendinstall::StartError>(
        "backend_not_enabled", name + " is not enabled in the server configuration", name));
  }
  return {};
}

base::Result<std::string> app::resolveBackendBinary(const base::Context& ctx, std::string_view backend) {
  if (backend != "tmux" && backend != "herdr") return base::Errorf("backend %q has no installable binary", backend);
  if (!executableFinder) return errNoExecutableDiscovery;
  return executableFinder->resolveBackend(ctx, backend);
}

bool app::backendBinaryAvailable(const base::Context& ctx, std::string_view backend) {
  if (!executableFinder) return false;
  auto path = resolveBackendBinary(ctx, backend);
  return path.ok() && !backendinstall::VerifyBinary(ctx, backend, *path);
}

base::Error app::activateInstalledBackend(const base::Context& ctx, const std::string& settingsPath,
                                          std::string_view backend, const std::string& installedPath) {
  if (!executableFinder) return errNoExecutableDiscovery;
  if (!resolveBackendBinary(ctx, backend).ok()) {
    auto key = executableFinder->paths()->persistAuto(ctx, settingsPath, backend, installedPath);
    if (!key.ok()) return base::Errorf("record installed %s path: %w", backend, key.error());
    auto again = resolveBackendBinary(ctx, backend);
    if (!again.ok()) return base::Errorf("installed %s is not discoverable: %w", backend, again.error());
  }
  backendlaunch::Ensurer::Live live = ensureInstalledBackendLive(ctx, backend);
  if (live.Err) {
    if (!live.Failures.empty()) return base::Errorf("%s did not start: %s", backend, live.Failures.back().Message);
    return base::Errorf("%s did not start: %w", backend, live.Err);
  }
  if (live.Backend != backend) return base::Errorf("%s did not start: %s became live instead", backend, live.Backend);
  return {};
}

backendlaunch::Ensurer::Live app::ensureInstalledBackendLive(const base::Context& ctx, std::string_view backend) {
  backendlaunch::Ensurer::Live live;
  // A second attempt at once helps when discovery had not caught up yet or
  // an earlier launch's throttle was still in force.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (backendLaunch) backendLaunch->ResetLaunchThrottle(backend);
    live = ensureLive(ctx, {std::string(backend)});
    if (!live.Err || live.Failures.empty()) return live;
    const std::string& code = live.Failures.back().Code;
    if (code != "binary_not_found" && code != "launch_throttled") return live;
  }
  return live;
}

}  // namespace corvanta::app
