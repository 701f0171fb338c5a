#include "server/internal/relayagent/link_daemon.h"

#include <algorithm>

#include "base/format/format.h"
#include "base/sync/chan.h"
#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "server/internal/relayagent/e2e.h"
#include "server/internal/wirepb/relay_admission.pb.h"

namespace corvanta::relayagent::detail {

namespace {

using base::Error;

base::Duration NextLinkBackoff(base::Duration d, base::Duration cap) { return std::min(d * 2, cap); }

}  // namespace

std::string lengthPrefixed(std::string_view body) {
  std::string frame(4, '\0');
  const auto n = static_cast<uint32_t>(body.size());
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  frame += body;
  return frame;
}

Error readFull(netadapter::Conn& r, std::span<char> buf) {
  size_t have = 0;
  while (have < buf.size()) {
    base::Result<size_t> n = r.Read(buf.subspan(have));
    if (!n) {
      if (have > 0 && base::Is(n.error(), base::ErrEOF)) return base::ErrUnexpectedEOF;
      return n.error();
    }
    have += *n;
  }
  return {};
}

Error writeStreamHeader(netadapter::Conn& w, int32_t kind) {
  wire::RelayServerStreamHeader h;
  h.set_kind(static_cast<wire::RelayServerStreamKind>(kind));
  return w.Write(lengthPrefixed(h.SerializeAsString()));
}

void linkReadiness::report(const std::function<void()>& action) {
  std::lock_guard lock(mu_);
  if (ended_ || reported_) return;
  action();
  reported_ = true;
}

void linkReadiness::end() {
  std::lock_guard lock(mu_);
  ended_ = true;
}

base::Result<std::unique_ptr<yamux::Stream>> yamuxListener::Accept() {
  base::Result<std::unique_ptr<yamux::Stream>> s = session_->AcceptStream();
  if (!s && session_->IsClosed()) return netadapter::ErrClosedConn;
  return s;
}

leaseFailure leaseFailureState(const Error& err) {
  if (base::Is(err, ErrNoCloudAccountAPI)) return {kStateRejected, kReasonCloudUnconfigured};
  if (const auto* api = base::As<leaseAPIError>(err); api != nullptr && api->Status < 500 && api->Status != 429) {
    if (api->Code == "host_not_bound") return {kStateRejected, kReasonHostNotBound};
    if (api->Code == "account_unavailable") return {kStateRejected, kReasonAccountUnavailable};
    return {kStateRejected, kReasonLeaseRejected};
  }
  return {kStateReconnecting, kReasonAccountAPIUnreachable};
}

daemonInstance::daemonInstance(daemonParams params)
    : linkDaemon(params.cfg),
      configPath(std::move(params.configPath)),
      mux(std::move(params.mux)),
      state(std::move(params.state)),
      log(params.log ? std::move(params.log) : applog::DefaultStructured()),
      identity(std::move(params.identity)),
      regID(std::move(params.registrationIdentity)),
      auth(params.auth ? std::move(params.auth) : std::make_shared<pairingauth::Service>(nullptr)),
      clock(params.clock != nullptr ? *params.clock : base::RealClock()),
      writeConfig(saveConfigUnlocked),
      leases(clock) {
  sleep = [this](const base::Context& ctx, base::Duration d) { return sleepWithCtx(ctx, d); };
  renewSleep = sleep;
}

daemonInstance::~daemonInstance() {
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
  }
  tasks_.Close();
  tasks_.Wait();
}

void daemonInstance::start(const base::Context& parent) {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  auto [ctx, cancel] = base::WithCancel(parent);
  cancel_ = cancel;
  if (Error err = base::Go(tasks_, "relay-daemon", [this, ctx = ctx] {
        runLoop(ctx);
        stopped_.Fire();
      })) {
    log->Warn("relay daemon failed to start", {{"err", err}});
    stopped_.Fire();
  }
}

void daemonInstance::runLoop(const base::Context& ctx) {
  if (cfg().leaseMode()) {
    runLeaseLoop(ctx);
  } else {
    runMigrationLoop(ctx);
  }
}

bool daemonInstance::sleepWithCtx(const base::Context& ctx, base::Duration d) const {
  if (ctx.Err()) return false;
  if (d <= base::Duration(0)) return true;
  base::Timer t = base::NewTimer(clock, d);
  const int chosen = base::Select({t.C().RecvCase(), base::SignalCase(ctx.Done())});
  t.Stop();
  return chosen == 0;
}

void daemonInstance::setStateReason(std::string_view state_text, std::string_view last_error,
                                    std::string_view reason) {
  if (detached()) return;
  state->setWithReason(state_text, last_error, reason);
}

base::Result<daemonInstance::identities> daemonInstance::leaseIdentities() {
  base::Result<registrationidentity::Identity> reg = regID.LoadOrCreate();
  if (!reg) return reg.error();
  base::Result<e2eidentity::Identity> e2e = identity.LoadOrCreate();
  if (!e2e) {
    if (!detached()) state->setIdentity("", e2e.error().Message());
    return e2e.error();
  }
  if (!detached()) state->setIdentity(e2e->Fingerprint, "");
  return identities{std::move(*reg), e2e->Fingerprint};
}

base::Result<relayLease> daemonInstance::requestLease(const base::Context& ctx, const identities& ids) {
  auto [call, cancel] = base::WithTimeout(ctx, kLeaseCallTimeout);
  base::Result<std::string> url = cfg().accountAPIURL();
  if (!url) {
    cancel();
    return url.error();
  }
  base::Result<relayLease> lease = leases.fetchLease(call, *url, cfg().Site, ids.registration, ids.hostID);
  cancel();
  if (!lease) return lease.error();
  {
    std::lock_guard lock(mu_);
    lease_ = *lease;
  }
  if (!detached()) state->setLease(lease->relay_id, cfg().Site, lease->relayURL, lease->expiresAt);
  return lease;
}

std::optional<relayLease> daemonInstance::currentLease() const {
  std::lock_guard lock(mu_);
  return lease_;
}

void daemonInstance::dropLease() {
  std::lock_guard lock(mu_);
  lease_.reset();
}

bool daemonInstance::awaitingAppBinding() const {
  if (cfg().ConfiguredAt.IsZero()) return false;
  return nowUTC().Sub(cfg().ConfiguredAt) < kAppBindingWindow;
}

std::shared_ptr<yamux::Session> daemonInstance::currentSession() const {
  std::lock_guard lock(mu_);
  return currentSession_;
}

std::optional<uint32_t> daemonInstance::relayFeatureLevel() const {
  std::lock_guard lock(mu_);
  if (!featureSession_) return std::nullopt;
  return featureLevel_;
}

void daemonInstance::runLeaseLoop(const base::Context& ctx) {
  base::Duration d = initialBackoff;
  base::Duration q = quotaInitialBackoff;
  for (;;) {
    if (ctx.Err()) return;
    base::Result<identities> ids = leaseIdentities();
    if (!ids) {
      setStateReason(kStateInternalError, ids.error().Message(), kReasonIdentityError);
      if (!sleep(ctx, rejectedBackoff)) return;
      continue;
    }

    std::optional<relayLease> lease = currentLease();
    if (!lease || !nowUTC().Before(lease->renewAt())) {
      setStateReason(kStateConnecting, "", "");
      base::Result<relayLease> fresh = requestLease(ctx, *ids);
      if (fresh) {
        lease = std::move(*fresh);
      } else if (lease && nowUTC().Before(lease->expiresAt)) {
        log->Warn("relay lease renewal failed; using the current lease", {{"err", fresh.error()}});
      } else {
        const leaseFailure f = leaseFailureState(fresh.error());
        setStateReason(f.state, fresh.error().Message(), f.reason);
        const bool pending_bind = std::string_view(f.reason) == kReasonHostNotBound && awaitingAppBinding();
        const bool final_refusal = (std::string_view(f.reason) == kReasonHostNotBound && !pending_bind) ||
                                   std::string_view(f.reason) == kReasonCloudUnconfigured;
        if (final_refusal) {
          log->Warn("relay lease rejected; not retrying until relay is turned on again or the server restarts",
                    {{"reason", f.reason}, {"site", cfg().Site}, {"err", fresh.error()}});
          ctx.Done().Wait();
          return;
        }
        base::Duration wait = d;
        if (pending_bind) {
          wait = pendingBindRetry;
        } else if (std::string_view(f.state) == kStateRejected) {
          wait = std::max(d, rejectedBackoff);
        }
        if (!sleep(ctx, wait)) return;
        d = NextLinkBackoff(d, maxBackoff);
        continue;
      }
    }

    setStateReason(kStateConnecting, "", "");
    base::Result<relayLink> link = [&] {
      auto [call, cancel] = base::WithTimeout(ctx, kLeaseCallTimeout);
      base::Result<relayLink> l = leases.registerHost(call, *lease, ids->registration);
      cancel();
      return l;
    }();
    if (!link) {
      const Error& err = link.error();
      const auto* rr = base::As<relayRejectedError>(err);
      base::Duration wait = d;
      if (rr != nullptr && rr->Reason == wire::RELAY_ADMISSION_REASON_QUOTA_EXCEEDED) {
        setStateReason(kStateRejected, err.Message(), kReasonQuotaExceeded);
        wait = q;
        q = NextLinkBackoff(q, quotaMaxBackoff);
      } else if (rr != nullptr && rr->Reason == wire::RELAY_ADMISSION_REASON_HOST_SUSPENDED) {
        dropLease();
        setStateReason(kStateRejected, err.Message(), kReasonHostSuspended);
        wait = q;
        q = NextLinkBackoff(q, quotaMaxBackoff);
      } else if (rr != nullptr && (rr->Reason == wire::RELAY_ADMISSION_REASON_RATE_LIMITED || rr->Status == 429)) {
        setStateReason(kStateReconnecting, err.Message(), kReasonRateLimited);
        wait = std::max(rr->RetryAfter, d);
      } else if (rr != nullptr && rr->Status < 500) {
        dropLease();
        setStateReason(kStateRejected, err.Message(), kReasonUnauthorized);
      } else {
        setStateReason(kStateReconnecting, err.Message(), kReasonRelayUnreachable);
      }
      if (!sleep(ctx, wait)) return;
      d = NextLinkBackoff(d, maxBackoff);
      continue;
    }

    // The link is up.
    std::shared_ptr<yamux::Session> session = std::move(link->session);
    const uint32_t feature_level = link->feature_level;
    {
      std::lock_guard lock(mu_);
      featureSession_ = session;
      featureLevel_ = feature_level;
    }
    q = quotaInitialBackoff;
    const base::Duration started = now();
    auto [link_ctx, link_cancel] = base::WithCancel(ctx);
    auto readiness = std::make_shared<linkReadiness>();
    const relayLease link_lease = *lease;
    auto on_ack = [this, readiness, link_lease, feature_level] {
      readiness->report([&] {
        if (detached()) return;
        state->setWithReason(kStateRegistered, "", kReasonRegistered);
        log->Info("relay agent registered", {{"relay_id", link_lease.relay_id},
                                             {"endpoint", link_lease.relayURL},
                                             {"lease_expires_at", link_lease.expiresAt.UTC().FormatRFC3339()},
                                             {"relay_feature_level", feature_level}});
      });
    };
    {
      base::TaskGroup link_tasks;
      const identities link_ids = *ids;
      const std::string relay_url = lease->relayURL;
      (void)base::Go(link_tasks, "relay-renew", [this, c = link_ctx, link_ids] { renewWhileRegistered(c, link_ids); });
      (void)base::Go(link_tasks, "relay-probe",
                     [this, c = link_ctx, relay_url, session] { probeNotifyCapability(c, relay_url, session); });
      (void)base::Go(link_tasks, "relay-allowlist", [this, c = link_ctx, session, on_ack] {
        runAllowlist(c, session, on_ack);
      });
      if (Error err = serve(ctx, session)) log->Debug("agent session ended", {{"err", err}});
      readiness->end();
      link_cancel();
      (void)session->Close();
      link_tasks.Wait();
    }
    if (ctx.Err()) return;
    if (now() - started >= stableResetDuration) d = initialBackoff;
    setStateReason(kStateReconnecting, "", kReasonRelayUnreachable);
    if (!sleep(ctx, d)) return;
    d = NextLinkBackoff(d, maxBackoff);
  }
}

void daemonInstance::renewWhileRegistered(const base::Context& ctx, const identities& ids) {
  base::Duration r = initialBackoff;
  for (;;) {
    std::optional<relayLease> lease = currentLease();
    if (!lease || ctx.Err()) return;
    const base::Duration until = lease->renewAt().Sub(nowUTC());
    if (until > base::Duration(0) && !renewSleep(ctx, until)) return;
    if (ctx.Err()) return;
    base::Result<relayLease> fresh = requestLease(ctx, ids);
    if (fresh) {
      r = initialBackoff;
      continue;
    }
    if (ctx.Err()) return;
    log->Warn("relay lease renewal failed", {{"err", fresh.error()}, {"retry_in", r}});
    if (!renewSleep(ctx, r)) return;
    r = NextLinkBackoff(r, renewMaxBackoff);
  }
}

Error daemonInstance::serve(const base::Context& ctx, const std::shared_ptr<yamux::Session>& session) {
  yamuxListener listener(session);
  std::shared_ptr<e2eGatewayHandler> handler = newE2EGatewayHandlerWithAuthenticator(mux, identity, auth, log, clock);
  handler->sessions = sessions;
  handler->relayEntry = true;
  netadapter::ServerOptions opts;
  opts.read_header_timeout = kLinkReadHeaderTimeout;
  opts.base_context = ctx;
  auto server = std::make_shared<netadapter::Server>(handler, opts);
  {
    std::lock_guard lock(mu_);
    current_ = server;
    currentSession_ = session;
  }

  const base::Signal serving_over;
  const base::Duration stop_timeout = stopTimeout > base::Duration(0) ? stopTimeout : 3 * base::Second;
  base::TaskGroup watcher;
  auto watch = [server, session, serving_over, ctx, stop_timeout] {
    const int chosen = base::Select(
        {base::SignalCase(serving_over), base::SignalCase(session->CloseChan()), base::SignalCase(ctx.Done())});
    if (chosen == 0) return;
    if (server->Shutdown(base::RealClock().Now().Add(stop_timeout))) forceClose(server, session);
    (void)session->Close();
  };
  if (base::Go(watcher, "relay-serve-watch", watch)) {
    // Without a watcher the link ends with the daemon's context only through stop.
    (void)session->Close();
  }

  Error result;
  for (;;) {
    base::Result<std::unique_ptr<yamux::Stream>> stream = listener.Accept();
    if (!stream) {
      result = stream.error();
      break;
    }
    const std::string remote = (*stream)->RemoteAddr();
    if (Error err = server->ServeConn(std::move(*stream), ctx, remote)) {
      if (!base::Is(err, netadapter::ErrServerClosed)) result = err;
      break;
    }
  }
  serving_over.Fire();
  watcher.Wait();
  {
    std::lock_guard lock(mu_);
    if (current_ == server) {
      current_.reset();
      currentSession_.reset();
    }
  }
  // The handlers of the link's streams end with the session.
  (void)session->Close();
  server->Close();
  return result;
}

void daemonInstance::forceClose(const std::shared_ptr<netadapter::Server>& server,
                                const std::shared_ptr<yamux::Session>& session) {
  if (server) server->Close();
  if (session) (void)session->Close();
}

void daemonInstance::goOrRun(std::string_view name, std::function<void()> fn) {
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  if (base::Go(tasks_, name, [shared] { (*shared)(); })) (*shared)();
}

Error daemonInstance::stop(const base::Context& ctx) {
  std::shared_ptr<netadapter::Server> server;
  std::shared_ptr<yamux::Session> session;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    if (!started_) stopped_.Fire();  // never started: nothing will run
    server = current_;
    session = currentSession_;
  }
  const base::Duration stop_timeout = stopTimeout > base::Duration(0) ? stopTimeout : 3 * base::Second;
  const base::Timer deadline = base::NewTimer(clock, stop_timeout);
  auto done = [&] {
    deadline.Stop();
    return ctx.Err();
  };

  if (server) {
    base::Chan<Error> shut(1);
    goOrRun("relay-daemon-stop", [server, session, shut, stop_timeout] {
      Error err = server->Shutdown(base::RealClock().Now().Add(stop_timeout));
      if (err) forceClose(server, session);
      (void)shut.TrySend(err);
    });
    bool shut_down = false;
    bool ended = false;
    while (!shut_down || !ended) {
      std::optional<Error> result;
      const int chosen = base::Select({shut_down ? base::SelectCase() : shut.RecvCase(&result),
                                       ended ? base::SelectCase() : base::SignalCase(stopped_),
                                       deadline.C().RecvCase(), base::SignalCase(ctx.Done())});
      if (chosen == 0) {
        shut_down = true;
        if (result && *result) forceClose(server, session);
      } else if (chosen == 1) {
        ended = true;
      } else {
        forceClose(server, session);
        deadline.Stop();
        return waitAfterForceClose(ctx);
      }
    }
    return done();
  }

  if (session) (void)session->Close();
  const int chosen =
      base::Select({base::SignalCase(stopped_), deadline.C().RecvCase(), base::SignalCase(ctx.Done())});
  if (chosen == 0) return done();
  forceClose(nullptr, session);
  deadline.Stop();
  return waitAfterForceClose(ctx);
}

Error daemonInstance::waitAfterForceClose(const base::Context& ctx) {
  if (stopped_.Fired()) return ctx.Err();
  const base::Duration wait = forceCloseWait > base::Duration(0) ? forceCloseWait : 1 * base::Second;
  const base::Timer t = base::NewTimer(clock, wait);
  (void)base::Select({base::SignalCase(stopped_), t.C().RecvCase()});
  t.Stop();
  if (stopped_.Fired()) return ctx.Err();
  return ErrDaemonStopTimedOut;
}

}  // namespace corvanta::relayagent::detail
