// Moves a fake clock from a thread of its own, for tests whose code under
// test waits on that clock while the test itself waits on something else
// (tmux, a peer, a task to end).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/clock/clock.h"

namespace corvanta::testing {

class ClockDriver {
 public:
  // Advances `clock` by `step` every `interval` of real time until destroyed.
  // A step equal to the interval keeps the clock at the real pace, so that
  // bounds meant to outlast tmux's replies do so; a zero interval runs it as
  // fast as the machine allows, for loops that only have to notice an end.
  ClockDriver(base::FakeClock& clock, base::Duration step, std::chrono::microseconds interval = {});
  ~ClockDriver();
  ClockDriver(const ClockDriver&) = delete;
  ClockDriver& operator=(const ClockDriver&) = delete;

  // While a Held lives the driver leaves the clock alone, and the test moves
  // it by hand.
  class Held {
   public:
    explicit Held(ClockDriver& d) : d_(&d) {}
    Held(Held&& o) noexcept : d_(o.d_) { o.d_ = nullptr; }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    ClockDriver* d_;
  };
  // Stops the driver; a step in progress has ended when this returns.
  [[nodiscard]] Held Hold();

 private:
  void Run();

  base::FakeClock& clock_;
  const base::Duration step_;
  const std::chrono::microseconds interval_;
  std::mutex mu_;
  std::condition_variable changed_;
  int holds_ = 0;          // guarded by mu_
  bool stepping_ = false;  // guarded by mu_
  bool stop_ = false;      // guarded by mu_
  std::thread thread_;     // last: started once the members above exist
};

}  // namespace corvanta::testing
