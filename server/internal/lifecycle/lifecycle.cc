#include "server/internal/lifecycle/lifecycle.h"

namespace corvanta::lifecycle {

std::string_view State::String() const {
  switch (v_) {
    case 0:
      return "idle";
    case 1:
      return "updating";
    case 2:
      return "restarting";
    case 3:
      return "shutting_down";
    default:
      return "unknown";
  }
}

State Lifecycle::Get() const { return State(state_.load(std::memory_order_acquire)); }
bool Lifecycle::UpdateInProgress() const { return Get() == kUpdating; }
bool Lifecycle::RestartInProgress() const {
  const State s = Get();
  return s == kRestarting || s == kShuttingDown;
}
bool Lifecycle::IsShuttingDown() const { return Get() == kShuttingDown; }
bool Lifecycle::AcceptingNewWork() const { return Get() == kIdle; }

base::Result<FinishFunc> Lifecycle::BeginUpdate() { return Begin(kUpdating); }
base::Result<FinishFunc> Lifecycle::BeginRestart() { return Begin(kRestarting); }

base::Result<FinishFunc> Lifecycle::BeginUpdate(Lifecycle* l) {
  if (l == nullptr) return ErrShuttingDown;
  return l->BeginUpdate();
}

base::Result<FinishFunc> Lifecycle::BeginRestart(Lifecycle* l) {
  if (l == nullptr) return ErrShuttingDown;
  return l->BeginRestart();
}

base::Result<FinishFunc> Lifecycle::Begin(State target) {
  uint32_t current = state_.load(std::memory_order_acquire);
  while (current == kIdle.value()) {
    if (state_.compare_exchange_weak(current, target.value(), std::memory_order_acq_rel)) {
      return FinishFunc([this, target] {
        uint32_t expected = target.value();
        state_.compare_exchange_strong(expected, kIdle.value(), std::memory_order_acq_rel);
      });
    }
  }
  if (current == kUpdating.value()) return ErrUpdateInProgress;
  if (current == kRestarting.value()) return ErrRestartInProgress;
  return ErrShuttingDown;
}

void Lifecycle::BeginShutdown() { state_.store(kShuttingDown.value(), std::memory_order_release); }

void Hooks::Register(Hook start, Hook stop) {
  std::lock_guard<std::mutex> lock(mu_);
  if (start) startups_.push_back(std::move(start));
  if (stop) stops_.push_back(std::move(stop));
}

base::Error Hooks::Start(const base::Context& ctx) {
  std::vector<Hook> hooks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hooks = startups_;
  }
  for (const Hook& hook : hooks) {
    if (base::Error err = hook(ctx)) return err;
  }
  return {};
}

base::Error Hooks::Stop(const base::Context& ctx) {
  std::vector<Hook> hooks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hooks.assign(stops_.rbegin(), stops_.rend());
  }
  base::Error first;
  for (const Hook& hook : hooks) {
    base::Error err = hook(ctx);
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace corvanta::lifecycle
