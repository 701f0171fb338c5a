#include "server/internal/app/boot.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "base/net/net.h"
#include "base/sync/select.h"
#include "server/internal/app/app.h"
#include "server/internal/app/auto_updater.h"
#include "server/internal/app/construction.h"
#include "server/internal/app/notsent_lowat.h"
#include "server/internal/app/readiness.h"
#include "server/internal/app/restarter.h"
#include "server/internal/app/routes.h"
#include "server/internal/app/server_process.h"
#include "server/internal/app/server_version.h"
#include "server/internal/app/shutdown.h"
#include "server/internal/app/startup_diagnostics.h"
#include "server/internal/app/tmux_prep.h"
#include "server/internal/app/tray_host.h"
#include "server/internal/app/update_check.h"
#include "server/internal/applog/applog.h"
#include "server/internal/deviceauth/deviceauth.h"
#include "server/internal/httpapi/v2/v2.h"
#include "server/internal/netadapter/client.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/relayagent/agent.h"

namespace corvanta::app {
namespace {

constexpr base::Duration kServeProbeTimeout = 2 * base::Second;
constexpr base::Duration kReadHeaderTimeout = 5 * base::Second;
constexpr base::Duration kReadTimeout = 10 * base::Second;
constexpr base::Duration kWriteTimeout = 30 * base::Second;
constexpr base::Duration kIdleTimeout = 120 * base::Second;

// The write end of the running signal context's pipe; -1 when none runs.
// Read by the handler, so a plain lock-free atomic.
std::atomic<int> signalPipe{-1};
constexpr char kSignalByte = 1;
constexpr char kStopByte = 2;

extern "C" void onShutdownSignal(int) {
  const int saved = errno;
  const int fd = signalPipe.load();
  if (fd >= 0) {
    const char b = kSignalByte;
    (void)!write(fd, &b, 1);
  }
  errno = saved;
}

void setSignalAction(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Waits for the serve result; serving always ends with one.
base::Error recvServeResult(const base::Chan<base::Error>& serveResult) {
  std::optional<base::Error> r = serveResult.Recv();
  return r ? *r : base::Error();
}

// Everything one run holds. It lives until the process ends: tasks that the
// shutdown leaves behind (close tasks, watchers) may still use it, and the
// process entry ends the process right after the run without destroying it.
struct serverRun {
  RuntimeConfig cfg;
  std::unique_ptr<app> a;
  std::shared_ptr<serverHandler> handler = std::make_shared<serverHandler>();
  std::unique_ptr<netadapter::Server> server;
  std::shared_ptr<processRestarter> restarter;
  std::shared_ptr<netadapter::Handler> internal;
  std::unique_ptr<signalContext> signals;
  std::optional<base::Context> shutdownCtx;
  std::string addr;
  base::Chan<base::Error> serveResult{1};
  base::Signal shutdownDone;
  std::shared_ptr<trayHost> tray;
  base::TaskGroup tasks;

  serverShutdownSteps shutdownSteps() {
    serverShutdownSteps s;
    app* ap = a.get();
    netadapter::Server* srv = server.get();
    signalContext* sig = signals.get();
    s.prepareShutdown = [ap] { ap->beginShutdown(); };
    s.stopSignals = [sig] { sig->Stop(); };
    s.broadcastClose = [ap](const base::Context& ctx) { ap->broadcastWSServerShutdown(ctx); };
    s.cleanup = [ap] { ap->shutdownRuntime(); };
    s.shutdownServer = [srv, ap](const base::Context& ctx) {
      return srv->Shutdown(ctx.Deadline().value_or(ap->clock->Now().Add(kShutdownCloseBudget)));
    };
    s.forceClose = [srv] {
      srv->Close();
      return base::Error();
    };
    return s;
  }

  void startShutdownSignalLoop() {
    shutdownDone = base::Signal();
    auto loop = [this] {
      struct Done {
        base::Signal s;
        ~Done() { s.Fire(); }
      } done{shutdownDone};
      signals->ctx().Done().Wait();
      applog::Info("SERVER", "shutting down...");
      if (base::Error err = runServerShutdown(shutdownSteps(), a->shutdownTasks(), *a->clock)) {
        applog::Default().Error("SERVER", "shutdown error: %v", err);
      }
    };
    if (base::Go(tasks, "shutdown-signals", loop)) shutdownDone.Fire();
  }

  void serveHTTPServerAsync() {
    auto serve = [srv = server.get(), ch = serveResult] { (void)ch.TrySend(srv->Serve()); };
    if (base::Error err = base::Go(tasks, "http-serve", serve)) (void)serveResult.TrySend(err);
  }

  base::Error waitForHTTPServeStart() {
    auto [probe_ctx, cancel] = base::WithTimeout(signals->ctx(), kServeProbeTimeout);
    base::Chan<base::Error> probe(1);
    base::TaskGroup probes;
    auto run = [ctx = probe_ctx, probe, addr = addr] { (void)probe.TrySend(probeHTTPServeListener(ctx, addr)); };
    if (base::Error err = base::Go(probes, "serve-probe", run)) (void)probe.TrySend(err);
    base::Error result = waitForHTTPServeStartResult(signals->ctx(), probe_ctx, serveResult, probe);
    cancel();
    probes.Wait();
    return result;
  }

  [[noreturn]] void handleFatalServeError(const base::Error& err) {
    (void)runServerShutdown(shutdownSteps(), a->shutdownTasks(), *a->clock);
    a->closePairingLease();
    applog::CloseAsync();
    applog::Default().Fatal("SERVER", "%v", err);
  }

  // Ends the run: once per run, with the serving result or a start-up failure.
  void serveEnded(const base::Error& result) {
    if (tray) tray->stop();
    if (result && !base::Is(result, netadapter::ErrServerClosed)) handleFatalServeError(result);
    if (!restarter->requestedRestart()) shutdownDone.Wait();
    if (restarter->requestedRestart()) {
      base::Error err = restarter->relaunchIfRequested([this] {
        a->closePairingLease();
        applog::FlushAsync();
      });
      if (err) applog::Default().Fatal("SERVER", "restart failed: %v", err);
      return;
    }
    a->closePairingLease();
    applog::CloseAsync();
  }

  // What the tray shows of the application. No menu-bar component exists in
  // this build, so the host only logs that the icon is unavailable.
  trayHostDeps trayDeps() {
    trayHostDeps deps = appTrayHostDeps(*a);
    if (a->relay) deps.relayState = [relay = a->relay] { return relay->Status().State; };
    if (a->pairingManager) {
      deps.countPairedDevices = [devices = a->pairingManager]() -> base::Result<int64_t> {
        auto listed = devices->List(base::Background());
        if (!listed) return listed.error();
        return static_cast<int64_t>(listed->size());
      };
    }
    return deps;
  }

  bool aborted() const { return startupAborted(signals->ctx(), *shutdownCtx); }

  void startBackgroundLoops(const base::Signal& bootstrapped) {
    const base::Context& ctx = *shutdownCtx;
    if (a->updateCheck) startServerUpdateCheckLoop(*a, a->updateCheck, ctx);
    // Not in the end-to-end-safe maintenance mode (checked inside).
    startAutoUpdateLoop(*a, a->autoUpdate, ctx);
    if (a->backendLaunch) a->startBackendLaunch(ctx);
    if (a->backendEnabled("tmux")) a->startTmuxStateReconcileLoop(ctx, bootstrapped);
    startStaleTmuxClientSweep(a.get(), ctx, bootstrapped);
    if (a->executableCollector) {
      a->goBackground("login-shell-path", [collector = a->executableCollector, ctx] {
        (void)collectLoginShellPathAtStartup(ctx, collector, [&ctx](const base::Error& err) {
          if (!ctx.Err()) applog::Warn("EXEC", "login-shell PATH collection unavailable: %v", err);
        });
      });
    }
  }

  void run() {
    applog::Default().Configure(cfg.LogLevel, cfg.DebugCategories);
    httpapi::v2::RouteProtobufLog();
    ensureTmuxSocketDirForBackend(cfg);
    reapInheritedZombiesForBackend(cfg);

    base::Result<std::unique_ptr<app>> built = buildApp(cfg);
    if (!built) applog::Default().Fatal("SERVER", "initialize pairing authentication: %v", built.error());
    a = std::move(*built);

    server = std::make_unique<netadapter::Server>(handler, serveListenerOptions());

    base::Result<processRelaunchSpec> spec = captureProcessRelaunchSpec(cfg.ConfigPath);
    if (!spec) applog::Default().Fatal("SERVER", "capture relaunch spec: %v", spec.error());
    base::Result<attachedRoutes> attached = attachRestarterAndRoutes(*a, *server, *handler, std::move(*spec));
    if (!attached) applog::Default().Fatal("SERVER", "%v", attached.error());
    restarter = attached->restarter;
    internal = attached->internal;

    signals = std::make_unique<signalContext>(base::Background());
    shutdownCtx = a->backgroundContext();

    base::Result<std::string> bound = server->Listen(cfg.Addr);
    if (!bound) applog::Default().Fatal("SERVER", "%v", bound.error());
    addr = *bound;
    if (base::Error err = a->processRecorder ? a->processRecorder->publish() : base::Error()) {
      applog::Warn("SERVER", "write server process record: %v", err);
    }
    startShutdownSignalLoop();
    applog::Info("SERVER", "corvanta %s listening on %s", serverVersion(), addr);
    serveHTTPServerAsync();
    tray = startTray(trayDeps(), nullptr, addr, [sig = signals.get()] { sig->Stop(); }, cfg);

    if (base::Error err = waitForHTTPServeStart()) return serveEnded(err);
    if (base::Error err = signalHTTPReady(signals->ctx(), *shutdownCtx, notifySystemdReady)) {
      if (base::Is(err, ErrStartupAborted)) return serveEnded(recvServeResult(serveResult));
      return serveEnded(base::Errorf("systemd notify ready: %w", err));
    }
    if (tray) tray->markReady();
    startStartupDoctor(*a, *shutdownCtx, cfg);
    cleanupOrphanTmuxAttachesForBackend(*shutdownCtx, cfg);
    if (aborted()) return serveEnded(recvServeResult(serveResult));
    base::Signal bootstrapped = bootstrapTmuxStateForBackend(a.get(), *shutdownCtx, cfg);
    if (aborted()) return serveEnded(recvServeResult(serveResult));
    startBackgroundLoops(bootstrapped);
    if (aborted()) return serveEnded(recvServeResult(serveResult));

    if (a->relay) {
      if (base::Error err = a->relay->Start(*shutdownCtx, internal)) {
        applog::Warn("RELAY", "relay agent start: %v", err);
      }
    }
    if (base::Error err = a->runtimeHooks.Start(*shutdownCtx)) applog::Warn("AGENT", "runtime hooks start: %v", err);
    serveEnded(recvServeResult(serveResult));
  }
};

}  // namespace

signalContext::signalContext(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = std::move(cancel);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    // Without a pipe no signal can be caught; the default action stays.
    return;
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  // The handler must never block.
  fcntl(write_fd_, F_SETFL, fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
  signalPipe.store(write_fd_);
  setSignalAction(onShutdownSignal);
  auto watch = [fd = read_fd_, cancel = cancel_] {
    for (;;) {
      char b = 0;
      const ssize_t n = read(fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == kStopByte) return;
      cancel();
    }
  };
  if (base::Go(tasks_, "signal-watch", watch)) Stop();
}

signalContext::~signalContext() {
  Stop();
  tasks_.Wait();
  // Closed only once no handler can write to it any more.
  if (read_fd_ >= 0) close(read_fd_);
  if (write_fd_ >= 0) close(write_fd_);
}

void signalContext::Stop() {
  std::call_once(stopped_, [this] {
    if (write_fd_ >= 0) {
      setSignalAction(SIG_DFL);
      signalPipe.store(-1);
      const char b = kStopByte;
      (void)!write(write_fd_, &b, 1);
    }
    cancel_();
  });
}

std::vector<std::string> httpServeProbeAddrs(const std::string& addr) {
  base::Result<std::pair<std::string, std::string>> split = base::net::SplitHostPort(addr);
  if (!split) return {addr};
  const auto& [host, port] = *split;
  base::Result<base::net::IP> ip = base::net::ParseIP(host);
  if (!ip) return {base::net::JoinHostPort("127.0.0.1", port), base::net::JoinHostPort("::1", port)};
  if (ip->IsUnspecified() && !ip->Is4()) {
    return {base::net::JoinHostPort("::1", port), base::net::JoinHostPort("127.0.0.1", port)};
  }
  if (ip->IsUnspecified()) return {base::net::JoinHostPort("127.0.0.1", port)};
  return {base::net::JoinHostPort(ip->String(), port)};
}

base::Error probeHTTPHealth(const base::Context& ctx, const std::string& hostport) {
  // A client of its own, nothing shared with other requests, straight to
  // the address whatever the proxy variables say.
  netadapter::ClientOptions options;
  options.dial.proxy = netadapter::ProxyConfig::None();
  netadapter::HttpClient client(std::move(options));
  netadapter::ClientRequest req;
  req.url = "http://" + hostport + "/v3/healthz";
  req.ctx = ctx;
  base::Result<netadapter::ClientResponse> resp = client.Do(req);
  if (!resp) return resp.error();
  if (resp->status != 200) return base::Errorf("health probe status %d", resp->status);
  return {};
}

base::Error probeHTTPServeListener(const base::Context& ctx, const std::string& addr) {
  const std::vector<std::string> addrs = httpServeProbeAddrs(addr);
  if (addrs.empty()) return base::Errorf("no probe address for listener %q", addr);
  auto [probe_ctx, cancel] = base::WithCancel(ctx);
  // Room for every result, so no probe blocks after this returns.
  base::Chan<base::Error> results(addrs.size());
  base::TaskGroup probes;
  for (const std::string& a : addrs) {
    auto run = [ctx = probe_ctx, results, a] { (void)results.TrySend(probeHTTPHealth(ctx, a)); };
    if (base::Error err = base::Go(probes, "health-probe", run)) (void)results.TrySend(err);
  }
  base::Error last;
  size_t failed = 0;
  base::Error outcome;
  for (;;) {
    std::optional<base::Error> got;
    if (base::Select({results.RecvCase(&got), base::SignalCase(ctx.Done())}) == 1) {
      outcome = last ? last : ctx.Err();
      break;
    }
    if (got && !*got) {
      outcome = base::Error();
      break;
    }
    last = got ? *got : base::New("health probe ended without a result");
    if (++failed == addrs.size()) {
      outcome = last;
      break;
    }
  }
  cancel();
  probes.Wait();
  return outcome;
}

base::Error waitForHTTPServeStartResult(const base::Context& signalCtx, const base::Context& probeCtx,
                                        const base::Chan<base::Error>& serveResult,
                                        const base::Chan<base::Error>& probeResult) {
  if (std::optional<base::Error> served = serveResult.TryRecv()) return *served;
  std::optional<base::Error> probed;
  std::optional<base::Error> served;
  const int which = base::Select(
      {base::SignalCase(probeCtx.Done()), probeResult.RecvCase(&probed), serveResult.RecvCase(&served)});
  if (which == 2) return served ? *served : base::Error();
  const bool probe_ok = which == 1 && probed && !*probed;
  if (probe_ok) {
    if (std::optional<base::Error> s = serveResult.TryRecv()) return *s;
    if (signalCtx.Err()) return recvServeResult(serveResult);
    return {};
  }
  if (signalCtx.Err()) return recvServeResult(serveResult);
  if (std::optional<base::Error> s = serveResult.TryRecv()) return *s;
  const base::Error cause = which == 0 ? probeCtx.Err() : (probed ? *probed : base::Error());
  return base::Errorf("probe http serve start: %w", cause);
}

bool startupAborted(const base::Context& signalCtx, const base::Context& shutdownCtx) {
  return signalCtx.Err() || shutdownCtx.Err();
}

netadapter::ServerOptions serveListenerOptions() {
  netadapter::ServerOptions options;
  options.read_header_timeout = kReadHeaderTimeout;
  options.read_timeout = kReadTimeout;
  options.write_timeout = kWriteTimeout;
  options.idle_timeout = kIdleTimeout;
  options.on_accept = applyNotsentLowat;
  return options;
}

void BootServer(RuntimeConfig cfg) {
  // Never destroyed: see serverRun.
  auto* run = new serverRun();
  run->cfg = std::move(cfg);
  run->run();
  // Catching stops here; a signal from now on gets its default action.
  run->signals->Stop();
}

}  // namespace corvanta::app
