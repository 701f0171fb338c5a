#include "server/internal/relayagent/e2egateway/heartbeat.h"

namespace corvanta::relayagent::e2egateway::detail {

writerHeartbeat::writerHeartbeat(const base::Clock& clock, base::Duration interval, base::Duration probe_interval,
                                 std::function<bool()> allowed)
    : clock_(clock),
      interval_(interval),
      probeInterval_(probe_interval),
      allowed_(allowed ? std::move(allowed) : std::function<bool()>([] { return true; })) {}

void writerHeartbeat::armLocked() {
  if (!active_ || timerPending_) return;
  timerPending_ = true;
  const uint64_t gen = ++timerGen_;
  std::weak_ptr<writerHeartbeat> weak = weak_from_this();
  timer_ = base::AfterFunc(clock_, interval_, [weak, gen] {
    if (auto self = weak.lock()) self->onInterval(gen);
  });
}

void writerHeartbeat::disarmLocked() {
  ++timerGen_;
  timerPending_ = false;
  (void)timer_.Stop();
  timer_ = base::Timer();
}

void writerHeartbeat::start() {
  std::lock_guard lock(mu_);
  if (active_) return;
  active_ = true;
  armLocked();
}

void writerHeartbeat::stop() {
  std::lock_guard lock(mu_);
  active_ = false;
  pingDue_ = false;
  pongOwed_ = false;
  probeSince_ = base::Time();
  disarmLocked();
}

void writerHeartbeat::onInterval(uint64_t gen) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (gen != timerGen_ || !active_) return;
    timerPending_ = false;
    timer_ = base::Timer();
    // The test takes the security record's lock, which is never held while
    // the heartbeat is called.
    if (!allowed_() || (probing_ && !probeSince_.IsZero())) {
      armLocked();
    } else {
      pingDue_ = true;
      wake = true;
    }
  }
  if (wake) wakeWriter();
}

void writerHeartbeat::markPongOwed() {
  {
    std::lock_guard lock(mu_);
    if (!active_) return;
    pongOwed_ = true;
  }
  wakeWriter();
}

void writerHeartbeat::notePong() {
  std::lock_guard lock(mu_);
  probeSince_ = base::Time();
}

bool writerHeartbeat::takePong() {
  std::lock_guard lock(mu_);
  return std::exchange(pongOwed_, false);
}

bool writerHeartbeat::takePing() {
  std::lock_guard lock(mu_);
  if (!pingDue_) return false;
  pingDue_ = false;
  lastPing_ = clock_.Now();
  if (probeSince_.IsZero()) probeSince_ = lastPing_;
  armLocked();
  return true;
}

void writerHeartbeat::noteDataSent() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (!probing_ || !active_ || pingDue_ || !probeSince_.IsZero()) return;
    if (clock_.Now().Sub(lastPing_) < probeInterval_) return;
    if (!allowed_()) return;
    pingDue_ = true;
    wake = true;
  }
  if (wake) wakeWriter();
}

void writerHeartbeat::EnableProbes() {
  std::lock_guard lock(mu_);
  probing_ = true;
}

base::Time writerHeartbeat::OutstandingSince() {
  std::lock_guard lock(mu_);
  return probeSince_;
}

}  // namespace corvanta::relayagent::e2egateway::detail
