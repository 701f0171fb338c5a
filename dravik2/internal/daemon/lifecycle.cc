#include "dravik2/internal/daemon/lifecycle.h"

#include <mutex>
#include <utility>

#include "base/format/format.h"
#include "dravik2/api/v1/schema.h"

namespace dravik2::daemon {

namespace {

struct Edge {
  std::string_view from;
  std::string_view to;
};

// "draining" can be entered from every state after "new" but itself and
// "stopped", so a shutdown can start anywhere in the start-up.
constexpr Edge kTransitions[] = {
    {kStateNew, kStateLocked},           {kStateLocked, kStateSealed},     {kStateLocked, kStateDraining},
    {kStateSealed, kStateRecovered},     {kStateSealed, kStateDraining},   {kStateRecovered, kStateReconciling},
    {kStateRecovered, kStateDraining},   {kStateReconciling, kStateReady}, {kStateReconciling, kStateDegraded},
    {kStateReconciling, kStateDraining}, {kStateReady, kStateDraining},    {kStateDegraded, kStateDraining},
    {kStateDraining, kStateStopped},
};

bool Allowed(std::string_view from, std::string_view to) {
  for (const Edge& e : kTransitions) {
    if (e.from == from && e.to == to) return true;
  }
  return false;
}

}  // namespace

base::Result<std::unique_ptr<Lifecycle>> Lifecycle::New(std::string_view mode) {
  if (mode != kModeProduction && mode != kModeDisposable) {
    return base::Errorf("%w: unknown mode %q", ErrInvalidHealthState, mode);
  }
  return std::unique_ptr<Lifecycle>(new Lifecycle(Mode(mode)));
}

base::Error Lifecycle::Transition(std::string_view target) {
  std::unique_lock lock(mu_);
  if (!Allowed(state_, target)) return base::Errorf("%w: %s -> %s", ErrInvalidTransition, state_, target);
  if (target == kStateRecovered && !gates_.AllOpen()) {
    return base::Errorf("%w: storage=%t security=%t privacy=%t", ErrRestoreGateClosed, gates_.Storage, gates_.Security,
                        gates_.Privacy);
  }
  if (target == kStateReady && !reasons_.empty()) {
    return base::Errorf("%w: ready state has active reason codes", ErrInvalidHealthState);
  }
  if (target == kStateDegraded && reasons_.empty()) {
    return base::Errorf("%w: degraded state requires a reason code", ErrInvalidHealthState);
  }
  state_ = State(target);
  ++revision_;
  return {};
}

base::Error Lifecycle::SetGate(std::string_view gate, bool open) {
  std::unique_lock lock(mu_);
  bool* flag = gate == kGateStorage    ? &gates_.Storage
               : gate == kGateSecurity ? &gates_.Security
               : gate == kGatePrivacy  ? &gates_.Privacy
                                       : nullptr;
  if (flag == nullptr) return base::Errorf("%w: unknown gate %q", ErrInvalidHealthState, gate);
  *flag = open;
  ++revision_;
  return {};
}

base::Error Lifecycle::SetReason(std::string_view code, bool active) {
  if (code.empty()) return base::Errorf("%w: empty reason code", ErrInvalidHealthState);
  std::unique_lock lock(mu_);
  if (active) {
    reasons_.emplace(code);
  } else {
    reasons_.erase(std::string(code));
  }
  ++revision_;
  return {};
}

HealthSnapshot Lifecycle::Snapshot() const {
  HealthSnapshot s;
  {
    std::shared_lock lock(mu_);
    s.Revision = revision_;
    s.Mode = mode_;
    s.State = state_;
    s.Gates = gates_;
    s.ReasonCodes.assign(reasons_.begin(), reasons_.end());  // a set of std::string is in byte order
  }
  s.Ready = (s.State == kStateReady || s.State == kStateDegraded) && s.Gates.AllOpen();
  s.Sealed = !s.Ready;
  return s;
}

HealthSnapshot SnapshotOf(const Lifecycle* lifecycle) { return lifecycle ? lifecycle->Snapshot() : HealthSnapshot{}; }

api::v1::Health HealthSnapshot::Record() const {
  api::v1::Health h;
  h.SchemaVersion = std::string(api::v1::kHealthSchema);
  h.Revision = Revision;
  h.Mode = Mode;
  h.LifecycleState = State;
  h.Ready = Ready;
  h.Sealed = Sealed;
  h.Gates = {Gates.Storage, Gates.Security, Gates.Privacy};
  h.ReasonCodes = ReasonCodes;
  return h;
}

base::Error RunShutdown(const base::Context& ctx, Lifecycle* lifecycle, const ShutdownSteps& steps) {
  if (lifecycle == nullptr) return base::Errorf("shutdown daemon: %w: nil lifecycle", ErrInvalidTransition);
  if (base::Error e = lifecycle->Transition(kStateDraining)) return base::Errorf("shutdown daemon: %w", e);
  const std::pair<const char*, const ShutdownStep*> ordered[] = {
      {"stop scheduling", &steps.StopScheduling},
      {"invalidate ingress", &steps.InvalidateIngress},
      {"drain committed work", &steps.DrainCommittedWork},
      {"checkpoint", &steps.Checkpoint},
      {"close database", &steps.CloseDatabase},
      {"release state lock", &steps.ReleaseStateLock},
      {"release lifecycle lease", &steps.ReleaseLifecycleLease},
  };
  std::vector<base::Error> failures;
  for (const auto& [name, step] : ordered) {
    if (!*step) continue;
    if (base::Error e = (*step)(ctx)) failures.push_back(base::Errorf("%s: %w", name, e));
  }
  if (base::Error e = lifecycle->Transition(kStateStopped)) failures.push_back(base::Errorf("mark stopped: %w", e));
  return base::Join(std::move(failures));
}

}  // namespace dravik2::daemon
