// Live modes of a connection: safe credit, where every credited frame waits
// for the client's window, and unacked live, where output streams without
// waiting and overloads are healed by repainting every terminal; two
// overloads close together give up unacked live for good.
#include <utility>

#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "server/internal/applog/applog.h"
#include "server/internal/wirepb/multiplex.pb.h"
#include "server/internal/wsapi/channel.h"
#include "server/internal/wsapi/connection.h"

namespace corvanta::wsapi::detail {
namespace {

constexpr int kSafe = wire::LIVE_MODE_SAFE_CREDIT;
constexpr int kUnacked = wire::LIVE_MODE_UNACKED_LIVE_V1;
constexpr base::Duration kLinkDelayThreshold = base::Second;
constexpr base::Duration kLinkDelayTick = 250 * base::Millisecond;

std::string reasonName(int reason) { return wire::LiveModeReason_Name(static_cast<wire::LiveModeReason>(reason)); }

wire::ServerFrame liveModeState(int mode, int64_t generation, int reason) {
  wire::ServerFrame f;
  auto* s = f.mutable_live_mode_state();
  s->set_mode(static_cast<wire::LiveMode>(mode));
  s->set_generation(generation);
  s->set_reason(static_cast<wire::LiveModeReason>(reason));
  return f;
}

// Whether a link probe has waited long enough to call for a server-side
// recovery; one outstanding probe calls for at most one.
struct linkDelayMonitor {
  std::shared_ptr<linkdelay::Probe> probe;
  base::Duration threshold = kLinkDelayThreshold;
  base::Time lastRecovery;

  std::pair<bool, base::Duration> due(base::Time now) const {
    const base::Time since = probe->OutstandingSince();
    if (since.IsZero()) return {false, {}};
    const base::Duration waited = now.Sub(since);
    return {waited >= threshold && (lastRecovery.IsZero() || since.After(lastRecovery)), waited};
  }
};

}  // namespace

// ---- the controller, on the writer ----

unackedLiveController& multiplexWriter::live() {
  std::call_once(unackedOnce_, [this] { unacked_ = std::make_unique<unackedLiveController>(); });
  return *unacked_;
}

bool multiplexWriter::unackedLiveActive() {
  auto& c = live();
  std::lock_guard lock(c.mu);
  return c.actual == kUnacked && !c.tripped;
}

int64_t multiplexWriter::currentLiveGeneration() {
  auto& c = live();
  std::lock_guard lock(c.mu);
  return c.generation;
}

liveModeAnswer multiplexWriter::prepareRequestedLiveMode(int requested) {
  auto& c = live();
  std::lock_guard lock(c.mu);
  if (requested == kSafe) {
    if (c.actual == kUnacked) return {kUnacked, c.generation, wire::LIVE_MODE_REASON_RECONNECT_REQUIRED, false};
    if (c.generation == 0) c.generation = 1;
    c.requested = c.actual = kSafe;
    return {kSafe, c.generation, wire::LIVE_MODE_REASON_ACCEPTED, false};
  }
  if (requested == kUnacked) {
    // The live-mode lock is taken before the flow lock, never the reverse.
    if (flow_->Enabled()) return {kSafe, c.generation, wire::LIVE_MODE_REASON_CREDIT_ALREADY_ENABLED, false};
    if (c.actual == kUnacked) return {kUnacked, c.generation, wire::LIVE_MODE_REASON_ACCEPTED, false};
    int64_t next = c.generation + 1;
    if (next == 0) next = 1;
    return {kUnacked, next, wire::LIVE_MODE_REASON_ACCEPTED, true};
  }
  return {c.actual != 0 ? c.actual : kSafe, c.generation, wire::LIVE_MODE_REASON_UNSUPPORTED_MODE, false};
}

void multiplexWriter::commitUnackedActivation(int64_t generation) {
  auto& c = live();
  std::lock_guard lock(c.mu);
  if (c.actual == kUnacked) return;
  c.requested = c.actual = kUnacked;
  c.generation = generation != 0 ? generation : 1;
  c.tripped = c.recovering = false;
  c.overloadsInWindow = 0;
  c.lastOverload = base::Time();
}

unackedOverloadDecision multiplexWriter::beginUnackedOverload(int reason, int64_t generation) {
  auto& c = live();
  std::lock_guard lock(c.mu);
  if (c.actual != kUnacked || c.recovering || (generation != 0 && generation != c.generation)) return {};
  const base::Time now = clock_.Now();
  if (c.lastOverload.IsZero() || now.Sub(c.lastOverload) > kOverloadWindow) c.overloadsInWindow = 0;
  ++c.overloadsInWindow;
  c.lastOverload = now;
  c.tripped = c.recovering = true;
  applog::Warn("WS", "unacked live overload reason=%s generation=%d count=%d", reasonName(reason), c.generation,
               c.overloadsInWindow);
  return {c.overloadsInWindow > 1, c.generation, true};
}

std::pair<int64_t, bool> multiplexWriter::beginServerQueueRecovery() {
  auto& c = live();
  std::lock_guard lock(c.mu);
  if (c.actual != kUnacked || c.recovering) return {c.generation, false};
  c.tripped = c.recovering = true;
  return {c.generation, true};
}

void multiplexWriter::finishUnackedRecovery(int64_t generation) {
  auto& c = live();
  std::lock_guard lock(c.mu);
  if (generation != 0 && generation != c.generation) return;
  c.recovering = false;
  if (c.actual == kUnacked) c.tripped = false;
}

std::pair<int, int64_t> multiplexWriter::markUnackedDowngraded() {
  auto& c = live();
  std::lock_guard lock(c.mu);
  c.requested = c.actual = kSafe;
  c.tripped = true;
  c.recovering = false;
  return {c.actual, c.generation};
}

// ---- control frames and recoveries, on the connection ----

void MultiplexConnection::handleControlSetLiveMode(const wire::SetLiveMode& msg) {
  const liveModeAnswer a = writer_->prepareRequestedLiveMode(msg.mode());
  if (!writer_->trySendServerFrame(liveModeState(a.mode, a.generation, a.reason))) {
    applog::Debug("WS", "live_mode_state dropped (outbound full)");
    return;
  }
  if (!a.activate) return;
  writer_->commitUnackedActivation(a.generation);
  if (linkProbe_) linkProbe_->EnableProbes();
  applog::Info("WS", "unacked live activated generation=%d", a.generation);
}

void MultiplexConnection::handleControlLiveOverload(const wire::LiveOverload& msg) {
  if (writer_->unackedLiveActive()) noteUnackedLiveOverload(msg);
}

void MultiplexConnection::noteUnackedLiveOverload(const wire::LiveOverload& report) {
  const int reason = report.reason() != wire::LIVE_MODE_REASON_UNSPECIFIED ? static_cast<int>(report.reason())
                                                                            : wire::LIVE_MODE_REASON_NATIVE_QUEUE;
  const unackedOverloadDecision d = writer_->beginUnackedOverload(reason, report.generation());
  if (!d.started) return;
  wire::ServerFrame echo;
  auto* o = echo.mutable_live_overload();
  o->set_generation(writer_->currentLiveGeneration());
  o->set_reason(static_cast<wire::LiveModeReason>(reason));
  if (report.has_sid()) o->set_sid(report.sid());
  if (report.has_pending_frames()) o->set_pending_frames(report.pending_frames());
  if (report.has_pending_bytes()) o->set_pending_bytes(report.pending_bytes());
  (void)writer_->trySendServerFrame(echo);
  if (d.downgrade) {
    downgradeUnackedLive(d.generation, reason);
    return;
  }
  const int64_t gen = d.generation;
  runtime_->StartTask("ws-live-recovery", [this, gen] { recoverUnackedLive(gen, true); });
}

void MultiplexConnection::downgradeUnackedLive(int64_t generation, int reason) {
  (void)writer_->markUnackedDowngraded();
  (void)writer_->trySendServerFrame(liveModeState(kSafe, generation, reason));
  applog::Warn("WS", "unacked live downgraded reason=%s generation=%d; closing connection", reasonName(reason),
               generation);
  writer_->sendQueuedClose(kCloseTryAgainLater, "unacked live downgrade");
  signalStop();
}

void MultiplexConnection::recoverUnackedLive(int64_t generation, bool capRepaint) {
  struct finisher {
    multiplexWriter* w;
    int64_t gen;
    ~finisher() { w->finishUnackedRecovery(gen); }
  } finish{writer_.get(), generation};
  const base::Signal stop = runtime_->stopCh;
  // One channel after the other, so that the repaints do not all land at once.
  for (const auto& ch : terminals_.snapshot()) {
    base::Signal done;
    terminalCommand cmd{{"live_recovery", ch->id, 0}, terminalLiveRecovery{done, capRepaint}};
    const int sent = base::Select({ch->commands.SendCase(std::move(cmd)), base::SignalCase(ch->ctx.Done()),
                                   base::SignalCase(stop)});
    if (sent == 2) return;
    if (sent == 1) continue;
    const int handled =
        base::Select({base::SignalCase(done), base::SignalCase(ch->ctx.Done()), base::SignalCase(stop)});
    if (handled == 2) return;
  }
}

void MultiplexConnection::watchLinkDelay(std::shared_ptr<linkdelay::Probe> probe) {
  if (!probe) return;
  base::Ticker ticker = base::NewTicker(clock_, kLinkDelayTick);
  runtime_->StartTask("ws-link-delay", [this, ticker, probe] {
    linkDelayMonitor m;
    m.probe = probe;
    const base::Signal stop = runtime_->stopCh;
    for (;;) {
      std::optional<base::Time> tick;
      if (base::Select({ticker.C().RecvCase(&tick), base::SignalCase(stop)}) != 0 || !tick) break;
      auto [due, waited] = m.due(*tick);
      if (!due) continue;
      auto [gen, started] = writer_->beginServerQueueRecovery();
      if (!started) continue;
      m.lastRecovery = *tick;
      applog::Warn("WS", "unacked live server recovery reason=%s generation=%d waited_ms=%d",
                   reasonName(wire::LIVE_MODE_REASON_SERVER_QUEUE), gen, waited.count() / 1000000);
      recoverUnackedLive(gen, false);
    }
    ticker.Stop();
  });
}

}  // namespace corvanta::wsapi::detail
