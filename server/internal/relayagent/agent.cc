#include "server/internal/relayagent/agent.h"

#include "base/format/format.h"
#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "server/internal/httpcommon/httpcommon.h"

namespace corvanta::relayagent {

namespace {

using base::Error;

constexpr base::Duration kWatchInterval = 2 * base::Second;

}  // namespace

namespace detail {

// One daemon's stop, begun at most once however often it is triggered: by
// the end of the request that asked for it, or by the agent's Stop.
struct scheduledDaemonStop {
  std::once_flag once;
  std::function<void()> start;
  void run() { std::call_once(once, start); }
};

}  // namespace detail

Agent::Agent(AgentOptions options, detail::agentSeams seams)
    : configPath_(options.ConfigPath),
      identity_(e2eidentity::NewStore(options.IdentityPath)),
      registrationIdentity_{options.RegistrationIdentityPath.empty() ? registrationidentity::DefaultIdentityPath()
                                                                      : options.RegistrationIdentityPath},
      authenticator_(options.Authenticator ? options.Authenticator
                                           : std::make_shared<pairingauth::Service>(nullptr)),
      sessions_(options.Sessions),
      allowlist_(options.Allowlist),
      log_(options.Logger ? options.Logger : applog::DefaultStructured()),
      clock_(seams.clock != nullptr ? *seams.clock : base::RealClock()),
      hostBindKeys_(seams.hostBindKeys != nullptr ? *seams.hostBindKeys : BuiltinHostBindKeys()),
      state_(detail::newAgentStateBox(options.ConfigPath, options.PersistStatus, clock_)),
      newDaemon_(seams.newDaemon ? seams.newDaemon : detail::newDaemonWithAuthenticator) {}

Agent::~Agent() { Stop(); }

Error Agent::Start(const base::Context& ctx, std::shared_ptr<netadapter::Handler> mux) {
  if (!mux) return ErrMuxRequired;
  std::lock_guard life(lifecycleMu_);
  std::lock_guard lock(mu_);
  if (started_) return {};
  started_ = true;
  mux_ = std::move(mux);
  auto [parent, cancel] = base::WithCancel(ctx);
  parent_ = parent;
  cancel_ = cancel;
  runTasks_ = std::make_shared<base::TaskGroup>();
  // Made here, not in the task: the first tick counts from Start.
  base::Ticker ticker = base::NewTicker(clock_, kWatchInterval);
  if (Error err = base::Go(*runTasks_, "relay-watch", [this, parent = parent, ticker] { watchConfig(parent, ticker); })) {
    ticker.Stop();
    log_->Warn("relay agent config watcher failed to start", {{"err", err}});
  }

  base::Result<std::optional<Config>> loaded = detail::loadConfig(configPath_);
  if (!loaded) {
    state_->set(kStateInternalError, loaded.error().Message());
    log_->Warn("relay agent config load failed", {{"err", loaded.error()}});
  } else if (*loaded) {
    state_->setConfigured(true, "");
    startDaemonLocked(**loaded);
  } else {
    log_->Info("relay agent disabled; no config on disk");
  }
  return {};
}

void Agent::watchConfig(const base::Context& ctx, const base::Ticker& ticker) {
  for (;;) {
    const int chosen = base::Select({ticker.C().RecvCase(), base::SignalCase(ctx.Done())});
    if (chosen != 0 || ctx.Err()) break;
    reloadFromDisk(ctx);
  }
  ticker.Stop();
}

void Agent::reloadFromDisk(const base::Context& ctx) {
  std::lock_guard life(lifecycleMu_);
  std::unique_lock lock(mu_);
  if (!started_) return;
  base::Result<std::optional<Config>> loaded = detail::loadConfig(configPath_);
  if (!loaded) {
    // The running daemon and the state stay as they are until the file reads again.
    lock.unlock();
    log_->Warn("relay agent config reload failed", {{"err", loaded.error()}});
    return;
  }
  if (!*loaded) {
    if (!daemon_) {
      const relayagent::Status s = state_->snapshot();
      if (s.Configured || s.State != kStateDisabled) state_->setConfigured(false, "");
      return;
    }
    daemonRef old = detachLocked();
    state_->setConfigured(false, "");
    lock.unlock();
    log_->Info("relay config removed; stopping relay daemon");
    scheduleDaemonStop(ctx, std::move(old));
    return;
  }
  if (daemon_ && daemon_->cfg().sameBinding(**loaded) && !daemon_->stopped().Fired()) return;
  daemonRef old = detachLocked();
  state_->setConfigured(true, "");
  startDaemonLocked(**loaded);
  lock.unlock();
  log_->Info("relay config reloaded from disk", {{"site", (*loaded)->Site}});
  scheduleDaemonStop(ctx, std::move(old));
}

Error Agent::Configure(const base::Context& ctx, Config binding) {
  if (Error err = binding.Validate()) return err;
  std::lock_guard life(lifecycleMu_);
  std::unique_lock lock(mu_);
  if (!started_) return ErrAgentNotStarted;
  base::Result<std::optional<Config>> current = detail::loadConfig(configPath_);
  const relayagent::Status s = state_->snapshot();
  if (current.ok() && *current && (*current)->sameTarget(binding) && s.State == kStateRegistered) return {};

  binding.ConfiguredAt = nowUTC();
  if (Error err = detail::saveConfig(configPath_, binding)) {
    state_->set(kStateInternalError, err.Message());
    return base::Errorf("save config: %w", err);
  }
  daemonRef old = detachLocked();
  state_->setConfigured(true, "");
  startDaemonLocked(binding);
  lock.unlock();
  scheduleDaemonStop(ctx, std::move(old));
  return {};
}

Error Agent::Disable(const base::Context& ctx) {
  std::lock_guard life(lifecycleMu_);
  daemonRef old;
  {
    std::lock_guard lock(mu_);
    if (!started_) return ErrAgentNotStarted;
    if (Error err = detail::deleteConfig(configPath_)) return base::Errorf("delete config: %w", err);
    old = detachLocked();
    state_->setConfigured(false, "");
  }
  scheduleDaemonStop(ctx, std::move(old));
  log_->Info("relay agent disabled by request");
  return {};
}

void Agent::Stop() {
  std::shared_ptr<base::TaskGroup> run_tasks;
  {
    std::lock_guard life(lifecycleMu_);
    daemonRef current;
    base::CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      if (!started_) return;
      started_ = false;
      current = detachLocked();
      cancel = std::move(cancel_);
      cancel_ = nullptr;
      run_tasks = std::move(runTasks_);
    }
    cancel();  // ends the watcher and the context of every daemon
    startPendingDaemonStops();
    if (current) (void)current->stop(base::Background());
    stopTasks_.Wait();
  }
  // The watcher and reloads take lifecycleMu_ and find the agent stopped;
  // none may start after this.
  run_tasks->Close();
  run_tasks->Wait();
}

relayagent::Status Agent::Status() const { return state_->snapshot(); }

base::Result<e2eidentity::Identity> Agent::E2EIdentity(const base::Context&) {
  base::Result<e2eidentity::Identity> id = identity_.LoadOrCreate();
  if (!id) {
    state_->setIdentity("", id.error().Message());
    return id.error();
  }
  state_->setIdentity(id->Fingerprint, "");
  return id;
}

void Agent::startDaemonLocked(const Config& binding) {
  detail::daemonParams params{configPath_,
                              mux_,
                              state_,
                              identity_,
                              registrationIdentity_,
                              binding,
                              authenticator_,
                              log_->With({{"component", "relayagent.daemon"}}),
                              &clock_};
  daemonRef d = newDaemon_(std::move(params));
  d->sessions = sessions_;
  d->allowlist = allowlist_;
  // Weak: a daemon that outlives this Start's tasks must not keep them.
  std::weak_ptr<base::TaskGroup> tasks = runTasks_;
  d->configChanged = [this, tasks, parent = parent_] {
    std::shared_ptr<base::TaskGroup> group = tasks.lock();
    if (!group) return;
    // Refused once Stop closed the group: there is nothing left to reload.
    (void)base::Go(*group, "relay-reload", [this, parent] { reloadFromDisk(parent); });
  };
  daemon_ = d;
  d->start(parent_);
}

Agent::daemonRef Agent::detachLocked() {
  daemonRef d = std::move(daemon_);
  daemon_ = nullptr;
  if (d) d->detach();
  return d;
}

void Agent::scheduleDaemonStop(const base::Context& ctx, daemonRef daemon) {
  if (!daemon) return;
  auto stop = std::make_shared<detail::scheduledDaemonStop>();
  std::weak_ptr<detail::scheduledDaemonStop> self = stop;
  stop->start = [this, self, daemon] {
    auto stop_daemon = [this, daemon] {
      if (Error err = daemon->stop(base::Background())) log_->Warn("relay daemon stop failed", {{"err", err}});
    };
    if (Error err = base::Go(stopTasks_, "relay-daemon-stop", stop_daemon)) stop_daemon();
    // Left in the pending set until its task exists, so that Stop, which
    // runs every pending stop, waits for this one.
    std::lock_guard lock(stopMu_);
    if (auto me = self.lock()) pendingStop_.erase(me);
  };
  {
    std::lock_guard lock(stopMu_);
    pendingStop_.insert(stop);
  }
  // A request that came through the end-to-end channel keeps the old link
  // until its response is on its way to the phone.
  if (httpcommon::DeferUntilE2EResponseWritten(ctx, [stop] { stop->run(); })) return;
  stop->run();
}

void Agent::startPendingDaemonStops() {
  std::set<std::shared_ptr<detail::scheduledDaemonStop>> pending;
  {
    std::lock_guard lock(stopMu_);
    pending = pendingStop_;
  }
  for (const auto& stop : pending) stop->run();
}

e2eidentity::Store E2EIdentityStoreOf(const Agent* agent) {
  if (agent == nullptr) return e2eidentity::NewStore("");
  return agent->E2EIdentityStore();
}

}  // namespace corvanta::relayagent
