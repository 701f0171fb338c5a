#include "testing/clockdriver.h"

namespace corvanta::testing {

ClockDriver::ClockDriver(base::FakeClock& clock, base::Duration step, std::chrono::microseconds interval)
    : clock_(clock), step_(step), interval_(interval), thread_([this] { Run(); }) {}

ClockDriver::~ClockDriver() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

ClockDriver::Held ClockDriver::Hold() {
  std::unique_lock lock(mu_);
  ++holds_;
  changed_.wait(lock, [this] { return !stepping_; });
  return Held(*this);
}

ClockDriver::Held::~Held() {
  if (d_ == nullptr) return;
  {
    std::lock_guard lock(d_->mu_);
    --d_->holds_;
  }
  d_->changed_.notify_all();
}

void ClockDriver::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || holds_ == 0; });
    if (stop_) return;
    stepping_ = true;
    lock.unlock();
    clock_.Advance(step_);
    lock.lock();
    stepping_ = false;
    changed_.notify_all();
    if (interval_.count() > 0) {
      changed_.wait_for(lock, interval_, [this] { return stop_; });
    } else {
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
  }
}

}  // namespace corvanta::testing
