// Timers and tickers on a Clock, delivering to channels or callbacks.
#pragma once

#include <functional>
#include <memory>

#include "base/clock/clock.h"
#include "base/sync/chan.h"
#include "base/time/time.h"

namespace base {

// A one-shot timer. Copies share the timer; the default timer is null.
class Timer {
 public:
  Timer() = default;
  // Stops the timer; true when it was pending. No expiry is received after
  // Stop returns.
  bool Stop() const;
  // Re-arms the timer to expire `d` from now, discarding a pending or
  // undelivered expiry; true when it was pending.
  bool Reset(Duration d) const;
  // Receives the clock's time at expiry (capacity 1); null for callback timers.
  const Chan<Time>& C() const;

 private:
  struct State;
  friend Timer NewTimer(const Clock& clock, Duration d);
  friend Timer AfterFunc(const Clock& clock, Duration d, std::function<void()> fn);
  explicit Timer(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static Timer Start(std::shared_ptr<State> st, Duration d);
  std::shared_ptr<State> state_;
};

// A timer whose channel receives once, `d` from now.
Timer NewTimer(const Clock& clock, Duration d);
// A timer that runs `fn` `d` from now, on the clock's timer thread (inside
// Advance for a FakeClock), so `fn` must be short. Expiries at or before now
// happen at the clock's next opportunity.
Timer AfterFunc(const Clock& clock, Duration d, std::function<void()> fn);

// Delivers the time every period to a channel of capacity 1; ticks that find
// it full are dropped. Copies share the ticker.
class Ticker {
 public:
  Ticker() = default;
  // Stops ticking; no tick is received after Stop returns.
  void Stop() const;
  // Stops, discards an undelivered tick and ticks every `period` from now.
  void Reset(Duration period) const;
  const Chan<Time>& C() const;

 private:
  struct State;
  friend Ticker NewTicker(const Clock& clock, Duration period);
  explicit Ticker(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// A ticker with period `period`; one that is not positive never ticks.
Ticker NewTicker(const Clock& clock, Duration period);

}  // namespace base
