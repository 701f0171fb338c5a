#include "server/internal/ptyorch/windowsizepolicy/policy.h"

#include <algorithm>

namespace corvanta::ptyorch::windowsizepolicy {

Plan::Plan(std::initializer_list<Step> steps) {
  for (const Step& s : steps) {
    if (n_ == steps_.size()) break;
    steps_[n_++] = s;
  }
}

bool Plan::Contains(Kind kind) const {
  return std::any_of(begin(), end(), [kind](const Step& s) { return s.Kind == kind; });
}

bool operator==(const Plan& a, const Plan& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

namespace {
Plan restoreLatestSteps(Kind then) { return Plan{{RestoreLatest, {}}, {then, {}}}; }
Plan lockTo(Size size) { return Plan{{LockSize, size}}; }
}  // namespace

Plan PlanAfterAttach(const LeaseState& state) { return state.HasSizeLock ? lockTo(state.Effective) : Plan{}; }

Plan PlanAfterResize(const LeaseState& state) { return PlanAfterAttach(state); }

Plan PlanAfterUnlock(const LeaseState& state) {
  // Another lease may still hold a lock; it keeps the window.
  if (state.HasSizeLock) return lockTo(state.Effective);
  return restoreLatestSteps(BringServerClient);
}

Plan PlanAfterDetach(const DetachState& state) {
  if (state.RemainingClients == 0) return restoreLatestSteps(RestoreNonServerClient);
  if (state.HasClientSizeLock) return lockTo(state.Effective);
  if (state.DetachedClientSizeLocked) return restoreLatestSteps(BringLatestLease);
  if (state.DetachedNotLayoutOwner) return Plan{};
  return Plan{{BringLatestLease, {}}};
}

}  // namespace corvanta::ptyorch::windowsizepolicy
