#include "server/internal/app/construction.h"

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/encoding/encoding.h"
#include "base/process/process.h"
#include "base/text/text.h"
#include "server/internal/agentwizard/agentwizard.h"
#include "server/internal/app/auto_updater.h"
#include "server/internal/app/executable_paths.h"
#include "server/internal/app/identity_rotation.h"
#include "server/internal/app/server_process.h"
#include "server/internal/app/state_dir.h"
#include "server/internal/app/tmux_glue.h"
#include "server/internal/app/update_check.h"
#include "server/internal/applog/applog.h"
#include "server/internal/auth/auth.h"
#include "server/internal/deviceauth/deviceauth.h"
#include "server/internal/exefinder/cache.h"
#include "server/internal/exefinder/exefinder.h"
#include "server/internal/exefinder/loginshell.h"
#include "server/internal/pairingauth/pairingauth.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/relayagent/agent.h"
#include "server/internal/relayagent/allowlist.h"
#include "server/internal/relayagent/e2e.h"
#include "server/internal/relayagent/registrationidentity/registrationidentity.h"
#include "server/internal/sessiondefaultcwd/store.h"
#include "server/internal/shellsession/service.h"

namespace corvanta::app {
namespace {

namespace e2eidentity = relayagent::e2eidentity;

constexpr char kSessionDefaultCWDName[] = "session-default-cwd.json";

// The shared pairing lifecycle lease as the shutdown sees it.
class daemonLease final : public pairingLifecycleLease {
 public:
  explicit daemonLease(std::unique_ptr<deviceauth::LifecycleLease> lease) : lease_(std::move(lease)) {}
  base::Error Close() override { return lease_->Close(); }

 private:
  std::unique_ptr<deviceauth::LifecycleLease> lease_;
};

// The relay agent as the shutdown sees it.
class relayAgentRuntime final : public relayRuntime {
 public:
  explicit relayAgentRuntime(std::shared_ptr<relayagent::Agent> agent) : agent_(std::move(agent)) {}
  void Stop() override { agent_->Stop(); }

 private:
  std::shared_ptr<relayagent::Agent> agent_;
};

void warnProcessRecord(const base::Error& err) {
  if (err) applog::Warn("SERVER", "write server process record: %v", err);
}

// Backends whose services this build does not have yet are recorded as
// failed at start-up, so the server runs on the others instead of refusing
// to start.
constexpr std::string_view kMissingBackends[] = {"herdr", "luvus", "hc"};

}  // namespace

ptyorch::TmuxRuntime configuredTmuxRuntime(const RuntimeConfig& cfg, std::shared_ptr<runtimeExecutableFinder> finder) {
  if (!finder) finder = newRuntimeExecutableFinder(cfg.ConfigPath, std::make_shared<runtimeExecutablePaths>(cfg));
  auto shared_cfg = std::make_shared<const RuntimeConfig>(cfg);
  ptyorch::TmuxRuntime runtime;
  runtime.ResolveBinary = [finder]() -> base::Result<std::string> {
    base::Result<std::string> path = finder->resolveTmux(base::Background());
    if (!path) return base::Errorf("tmux backend selected but no usable tmux binary was found: %w", path.error());
    return path;
  };
  runtime.Environ = [shared_cfg] { return buildTmuxChildEnv(base::process::Env::Current().entries(), *shared_cfg); };
  runtime.Getenv = [shared_cfg](std::string_view name) {
    return tmuxChildEnvLookup(base::process::Env::Current().entries(), name, *shared_cfg);
  };
  runtime.ServerPID = [] { return getpid(); };
  runtime.SocketPath = cfg.TmuxSocket;
  return runtime;
}

base::Result<std::unique_ptr<app>> buildApp(const RuntimeConfig& cfg) {
  // Executable paths and the tmux runtime over them.
  auto paths = std::make_shared<runtimeExecutablePaths>(cfg);
  std::shared_ptr<runtimeExecutableFinder> finder = newRuntimeExecutableFinder(cfg.ConfigPath, paths);
  ptyorch::Ports ports = ptyorch::PortsForRuntimeEnv(configuredTmuxRuntime(cfg, finder), cfg.TermEnv, cfg.LangEnv);

  auto a = std::make_unique<app>();
  a->termEnv = cfg.TermEnv;
  a->langEnv = cfg.LangEnv;
  a->tmuxClientRetention = cfg.TmuxClientRetention;
  a->sessionBackendName = cfg.SessionBackend;
  a->tmuxSocket = cfg.TmuxSocket;
  a->sessionBackends = cfg.SessionBackends;
  a->backendInitFailures = cfg.BackendInitFailures;
  a->executableFinder = finder;
  a->ports = std::move(ports);

  if (!base::text::TrimSpace(cfg.TrustedProxies).empty()) {
    base::Result<std::optional<auth::TrustedProxies>> proxies = auth::ParseTrustedProxies(cfg.TrustedProxies);
    if (!proxies) return base::Errorf("invalid CORVANTA_TRUSTED_PROXIES: %w", proxies.error());
    if (proxies->has_value()) a->trustedProxies = std::make_shared<const auth::TrustedProxies>(**proxies);
  }

  if (base::Error err = ensureDefaultStateDirOwnerOnly(cfg.ConfigPath)) return err;
  const std::string state_dir = RuntimeStateDir(cfg);

  // Shared: other servers on this state directory pass; a rotation, which
  // asks for it exclusively, does not.
  auto lease = deviceauth::AcquireDaemonLease(pairingLifecycleLockPath(cfg));
  if (!lease) return lease.error();
  a->pairingLease = std::make_unique<daemonLease>(std::move(*lease));
  app* raw = a.get();
  auto fail = [raw](base::Error err) -> base::Error {
    raw->closePairingLease();
    return err;
  };

  if (base::Error err = recoverIdentityRotation(cfg)) return fail(err);

  a->e2eIdentity = E2EIdentityPath(cfg);
  base::Result<e2eidentity::Identity> identity = e2eidentity::NewStore(a->e2eIdentity).LoadOrCreate();
  if (!identity) return fail(identity.error());
  a->loadServerFingerprint = [](const std::string& path) -> base::Result<std::string> {
    base::Result<e2eidentity::Identity> id = e2eidentity::NewStore(path).Load();
    if (!id) return id.error();
    return id->Fingerprint;
  };

  auto manager = deviceauth::Manager::Open(pairingStorePath(cfg), base::encoding::HexEncode(identity->Fingerprint));
  if (!manager) return fail(manager.error());
  a->pairingManager = *manager;
  a->pairingAuth = pairingauth::New(a->pairingManager);

  base::Result<Services> services = buildServices(&a->lifecycle, cfg.ConfigPath, runtimeGetenvFromRuntimeConfig(cfg));
  if (!services) return fail(services.error());
  a->services = std::move(*services);

  // The auto-updater counts the end-to-end sessions, so the counter comes first.
  a->e2eSessions = std::make_shared<relayagent::E2ESessionCounter>();
  a->autoUpdate = newAppAutoUpdater(*a, cfg.ConfigPath);
  a->updateCheck = newAppServerUpdateCheck(*a, a->autoUpdate);

  auto cwd_store = sessiondefaultcwd::Store::Open(corvantaStatePathForConfig(cfg.ConfigPath, kSessionDefaultCWDName));
  if (!cwd_store) return fail(base::Errorf("open session default cwd store: %w", cwd_store.error()));
  a->defaultCWD = std::move(*cwd_store);

  exefinder::LoginShellCollector* collector = &exefinder::DefaultLoginShellCollector();
  a->executableCollector = collector;

  // Executable resolution for the agent programs, remembered in memory and
  // published in the server process record.
  a->executableCache = std::make_shared<exefinder::MemoryCache>(
      exefinder::NewResolver([collector] { return collector->Snapshot(); }));
  a->processRecorder = std::make_shared<serverProcessRecorder>(state_dir);
  a->executableCache->OnStore = [recorder = a->processRecorder](const exefinder::Resolution& r) {
    warnProcessRecord(recorder->setAgent(r.Dependency, r.Path));
  };
  a->agentBinaryResolver = agentwizard::NewSharedBinaryResolver(a->executableCache, cfg.AgentBins,
                                                                [collector] { return collector->Generation(); });
  a->codexDaemon = agentwizard::NewCodexDaemonAttacher(a->agentBinaryResolver);

  a->executableDiscovery = buildExecutableDiscoveryWithPaths(cfg, collector, paths);
  a->executableDiscovery->OnInvalidate = [finder, cache = a->executableCache, recorder = a->processRecorder] {
    finder->invalidate();
    cache->Invalidate();
    warnProcessRecord(recorder->clearAgents());
  };

  relayagent::AgentOptions relay_options;
  relay_options.ConfigPath = RelayConfigPath(cfg);
  relay_options.IdentityPath = E2EIdentityPath(cfg);
  relay_options.RegistrationIdentityPath =
      corvantaStatePathForConfig(cfg.ConfigPath, relayagent::registrationidentity::kFileName);
  relay_options.Authenticator = a->pairingAuth;
  relay_options.PersistStatus = true;
  relay_options.Sessions = a->e2eSessions;
  relay_options.Allowlist = relayagent::DeviceManagerAllowlist(a->pairingManager);
  a->relay = std::make_shared<relayagent::Agent>(std::move(relay_options));
  a->relayAgent = std::make_shared<relayAgentRuntime>(a->relay);

  if (a->backendEnabled("tmux")) (void)a->ptyHub();

  a->initBackendLaunch(cfg);
  RuntimeConfig current = cfg;
  for (std::string_view backend : kMissingBackends) {
    if (!a->backendEnabled(backend)) continue;
    base::Error err = base::Errorf("%s backend is not available in this build", backend);
    applog::Default().Error("SERVER", "initialize %s backend: %v; %s stays unavailable until the server restarts",
                            backend, err, backend);
    a->backendInitFailures.push_back(backendInitFailure(std::string(backend), err));
    current.BackendInitFailures = a->backendInitFailures;
    a->initBackendLaunch(current);
  }

  if (a->backendEnabled("shell")) a->shellSvc = shellsession::NewService(cfg.TermEnv, cfg.LangEnv);

  if (base::Error err = a->initSessionMux(current)) {
    a->abortSessionStart(base::Background());
    return fail(err);
  }
  a->initBackendInstallation(current);
  return a;
}

}  // namespace corvanta::app
