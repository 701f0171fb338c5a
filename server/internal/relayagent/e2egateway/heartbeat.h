// When a session's writer owes the phone a pong and when it must send a
// ping: interval pings while a device is authenticated, pongs for the phone's
// pings, and, once the terminal service enables them, probe pings shortly
// after data went out, whose answer time it reads as the link's delay.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/clock/clock.h"
#include "base/sync/chan.h"
#include "base/sync/timer.h"
#include "base/time/time.h"
#include "server/internal/linkdelay/linkdelay.h"

namespace corvanta::relayagent::e2egateway::detail {

inline constexpr base::Duration kHeartbeatInterval = 10 * base::Second;
inline constexpr base::Duration kHeartbeatProbeInterval = 500 * base::Millisecond;

// Made with std::make_shared: the interval timer holds a weak reference.
class writerHeartbeat final : public linkdelay::Probe, public std::enable_shared_from_this<writerHeartbeat> {
 public:
  // A null `allowed` always allows pings.
  writerHeartbeat(const base::Clock& clock, base::Duration interval, base::Duration probe_interval,
                  std::function<bool()> allowed);

  // Activates it and arms the interval timer; nothing when already active.
  void start();
  // Deactivates it: nothing owed, no ping awaiting its pong, no timer.
  void stop();
  // The phone pinged: a pong is owed (only while active).
  void markPongOwed();
  void notePong();
  // Whether the writer must send a pong now; clears the debt.
  bool takePong();
  // Whether the writer must send a ping now; records it as sent.
  bool takePing();
  // A data frame went out: may make a probe ping due.
  void noteDataSent();
  // Receives a value whenever the writer should look again; room for one.
  const base::Chan<bool>& wakeChan() const { return wake_; }

  void EnableProbes() override;
  base::Time OutstandingSince() override;

 private:
  void onInterval(uint64_t gen);
  void armLocked();
  void disarmLocked();
  void wakeWriter() { (void)wake_.TrySend(true); }

  const base::Clock& clock_;
  const base::Duration interval_;
  const base::Duration probeInterval_;
  const std::function<bool()> allowed_;
  const base::Chan<bool> wake_{1};

  std::mutex mu_;
  bool active_ = false;
  bool pingDue_ = false;
  bool pongOwed_ = false;
  base::Timer timer_;
  bool timerPending_ = false;
  uint64_t timerGen_ = 0;  // a fire of an older arming is stale
  base::Time lastPing_;
  base::Time probeSince_;
  bool probing_ = false;
};

}  // namespace corvanta::relayagent::e2egateway::detail
