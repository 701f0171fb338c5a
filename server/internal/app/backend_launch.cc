// Backend launching inside the server: the launcher built from the
// configuration, the start-up attempt and the retry loop, the backend of a
// new session, the backends request that waits briefly for a launch, and the
// herdr refresh after a start.
#include <algorithm>
#include <cstdlib>

#include "base/path/path.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "base/sync/timer.h"
#include "base/text/text.h"
#include "server/internal/app/backend_launch.h"
#include "server/internal/app/executable_paths.h"
#include "server/internal/applog/applog.h"
#include "server/internal/sessionbackend/sessionbackend.h"
#include "server/internal/tmuxcli/socket.h"

namespace corvanta::app {

namespace {

constexpr base::Duration kBackendRetryFirst = 15 * base::Second;
constexpr base::Duration kBackendRetryMax = 5 * base::Minute;
constexpr base::Duration kBackendSnapshotWait = 8 * base::Second;
constexpr base::Duration kSnapshotReserveMax = 2 * base::Second;
constexpr base::Duration kHerdrReadyWait = 10 * base::Second;
constexpr base::Duration kHerdrReadyReserve = 2 * base::Second;

const base::Error& errHerdrDiscoverAbsent = base::Sentinel("herdr discover is not configured");
const base::Error& errHcAbsent = base::Sentinel("hc provider is not configured");

std::string trim(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

std::string processGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

base::Duration orDefault(base::Duration d, base::Duration fallback) { return d > base::Duration() ? d : fallback; }

// Calls a port when its service exists, else reports the absence.
template <typename R>
R callPort(const std::function<R(const base::Context&)>& port, const base::Context& ctx, const base::Error& absent) {
  if (!port) return absent;
  return port(ctx);
}

}  // namespace

void logBackendLine(std::string_view level, const std::string& line) {
  if (level == "warn") {
    applog::Warn("BACKEND", "%s", line);
  } else {
    applog::Info("BACKEND", "%s", line);
  }
}

void app::initBackendLaunch(const RuntimeConfig& cfg) {
  backendlaunch::Config c;
  c.Enabled = enabledBackends();
  c.StateDir = corvantaStateDirForConfig(cfg.ConfigPath);
  c.TmuxBin = trim(cfg.TmuxBin);
  c.TmuxSocket = trim(cfg.TmuxSocket);
  if (c.TmuxSocket.empty()) {
    auto socket = tmuxcli::ResolveSocketPath("", processGetenv);
    if (socket.ok()) c.TmuxSocket = *socket;
  }
  c.HerdrBin = trim(cfg.HerdrBin);
  c.HerdrSocket = backendlaunch::DefaultHerdrSocket();
  if (executableFinder) {
    c.ResolveTmuxBin = [this](const base::Context& ctx) { return executableFinder->resolveTmux(ctx); };
    c.ResolveHerdrBin = [this](const base::Context& ctx) { return executableFinder->resolveBackend(ctx, "herdr"); };
  }
  c.Discover = [this](const base::Context& ctx) {
    return callPort(outsideBackends.herdrDiscover, ctx, errHerdrDiscoverAbsent);
  };
  c.DialHerdr = [](const base::Context& ctx, const std::string& socket) -> base::Error {
    // Only an absolute path is dialled: a relative one would depend on the
    // server's working directory.
    if (!base::path::IsAbs(socket)) return base::Errorf("herdr dial: socket_path must be absolute: %q", socket);
    return backendlaunch::detail::defaultDialUnix(ctx, socket);
  };
  c.WaitReady = [this](const base::Context& ctx) { return refreshHerdrIfNeeded(ctx, "herdr"); };
  c.ReadyNow = [this] { return outsideBackends.herdrDefaultReady && outsideBackends.herdrDefaultReady(); };
  c.ProbeShell = [this](const base::Context& ctx) { return probeShell(ctx); };
  c.ProbeLuvus = [this](const base::Context& ctx) {
    return callPort(outsideBackends.luvusProbe, ctx, errLuvusNotInstalled);
  };
  c.LuvusLive = [this](const base::Context& ctx) -> base::Error {
    base::Error err = callPort(outsideBackends.luvusRunningSession, ctx, errLuvusNotInstalled);
    // Installed and answering, but no session: a launch would help.
    if (base::Is(err, errNoLuvusSession)) return base::Errorf("%w: %v", backendlaunch::ErrNoRunningSession, err);
    return err;
  };
  c.LaunchLuvus = [this](const base::Context& ctx) -> base::Result<std::string> {
    if (!outsideBackends.luvusStart) return errLuvusNotInstalled;
    return outsideBackends.luvusStart(ctx);
  };
  c.SyncLuvus = [this](const base::Context& ctx) {
    return callPort(outsideBackends.luvusRefresh, ctx, errLuvusNotInstalled);
  };
  c.ProbeHc = [this](const base::Context& ctx) {
    return callPort(outsideBackends.hcProbe, ctx, errHcAbsent);
  };
  c.LaunchHc = [this](const base::Context& ctx) -> base::Result<std::string> {
    if (!outsideBackends.hcLaunch) return errHcAbsent;
    return outsideBackends.hcLaunch(ctx);
  };
  c.SyncHc = [this](const base::Context& ctx) {
    return callPort(outsideBackends.hcWaitSnapshot, ctx, errHcAbsent);
  };
  c.Clock = clock;
  c.Log = logBackendLine;
  backendLaunch = backendlaunch::New(std::move(c));
}

backendlaunch::Ensurer::Live app::ensureLive(const base::Context& ctx, const std::vector<std::string>& requested) {
  if (ensureLiveHook) return ensureLiveHook(ctx, requested);
  if (backendLaunch) return backendLaunch->EnsureLive(ctx, requested);
  // Without a launcher the backends are taken as they are named.
  backendlaunch::Ensurer::Live out;
  if (requested.size() == 1 && !trim(requested[0]).empty()) {
    out.Backend = trim(requested[0]);
  } else {
    out.Backend = sessionBackend();
  }
  return out;
}

void app::startBackendLaunch(const base::Context& ctx) {
  if (!backendLaunch) return;
  goBackground("backend-launch", [this, ctx] {
    if (ensureLive(ctx, {}).Err) startBackendRetry();
  });
}

void app::startBackendRetry() {
  bool idle = false;
  if (!backendRetryActive.compare_exchange_strong(idle, true)) return;
  const base::Duration first = orDefault(backendRetryFirst, kBackendRetryFirst);
  const base::Duration longest = orDefault(backendRetryMax, kBackendRetryMax);
  // Refused once shutdown has begun; the flag then stays set, and no loop
  // is wanted any more.
  goBackground("backend-retry", [this, first, longest] {
    struct clearFlag {
      std::atomic<bool>& flag;
      ~clearFlag() { flag.store(false); }
    } clear{backendRetryActive};
    const base::Context ctx = backgroundContext();
    base::Duration delay = first;
    for (;;) {
      base::Timer pause = base::NewTimer(*clock, delay);
      if (base::Select({pause.C().RecvCase(), base::SignalCase(ctx.Done())}) == 1) {
        pause.Stop();
        return;
      }
      if (!ensureLive(ctx, {}).Err || ctx.Err()) return;
      delay = std::min(delay * 2, longest);
    }
  });
}

base::Result<std::string> app::ensureCreateBackend(const base::Context& ctx, const std::string& requested) {
  auto name = sessionbackend::ParseRequested(requested);
  if (!name.ok()) return name.error();
  backendlaunch::Ensurer::Live live;
  if (!name->empty()) {
    if (!backendEnabled(*name)) return sessionbackend::NotEnabledError(*name);
    live = ensureLive(ctx, {*name});
  } else {
    live = ensureLive(ctx, {});
  }
  if (live.Err) return live.Err;
  return live.Backend;
}

transport::SessionBackendsDTO app::sessionBackendsForRequest(const base::Context& ctx) {
  const base::Duration wait = orDefault(backendSnapshotWait, kBackendSnapshotWait);
  auto [request, cancel] = base::WithTimeout(base::WithClock(ctx, *clock), wait);
  if (backendLaunch && awaitingLaunch(request)) {
    base::Signal done;
    // Not cancelled when the request stops waiting: a later request sees
    // its outcome.
    goBackground("backend-ensure", [this, done] {
      if (ensureLive(backgroundContext(), {}).Err) startBackendRetry();
      done.Fire();
    });
    auto [sync, sync_cancel] = syncWaitContext(request, wait, std::min(wait / 4, kSnapshotReserveMax));
    base::Select({base::SignalCase(done), base::SignalCase(sync.Done())});
    sync_cancel();
  }
  transport::SessionBackendsDTO doc = sessionBackendsDTOContext(request);
  cancel();
  return doc;
}

bool app::awaitingLaunch(const base::Context& ctx) {
  const backendHealthMap health = backendHealthMapContext(ctx);
  for (const auto& [name, entry] : health) {
    if (entry.Healthy) return false;
  }
  if (!backendLaunch) return false;
  for (const std::string& backend : enabledBackends()) {
    if (backendLaunch->NeedsLaunch(ctx, backend)) return true;
  }
  return false;
}

void app::maybeKickBackendLaunch(const transport::SessionBackendsDTO& doc) {
  if (!backendLaunch && !ensureLiveHook) return;
  const bool unhealthy = std::any_of(doc.Backends.begin(), doc.Backends.end(),
                                     [](const transport::SessionBackendDescriptorDTO& d) { return !d.Health.Healthy; });
  if (!unhealthy) return;
  goBackground("backend-kick", [this] {
    if (ensureLive(backgroundContext(), {}).Err) startBackendRetry();
  });
}

base::Error app::refreshHerdrIfNeeded(const base::Context& ctx, std::string_view backend) {
  if (backend != "herdr" || !outsideBackends.herdrReconcile) return {};
  outsideBackends.herdrReconcile(ctx);
  if (!outsideBackends.herdrWaitDefaultReady) return {};
  auto [wait, cancel] = syncWaitContext(ctx, kHerdrReadyWait, kHerdrReadyReserve);
  base::Error err = outsideBackends.herdrWaitDefaultReady(wait);
  cancel();
  return err;
}

std::pair<base::Context, base::CancelFunc> app::syncWaitContext(const base::Context& ctx, base::Duration longest,
                                                                base::Duration reserve) {
  base::Duration wait = longest;
  if (std::optional<base::Time> deadline = ctx.Deadline()) {
    const base::Duration left = std::max(deadline->Sub(ctx.clock().Now()) - reserve, base::Duration());
    wait = std::min(wait, left);
  }
  return base::WithTimeout(ctx, wait);
}

base::Result<std::string> app::resolveRuntimeHcBin(const base::Context& ctx) {
  if (!executableFinder) return base::New("hc binary resolution is not configured");
  return executableFinder->resolveBackend(ctx, "hc");
}

}  // namespace corvanta::app
