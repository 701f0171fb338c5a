// The records of the window-size policy: one client's detach, a lease's view
// of its session's size arbiter, and the plans of steps that follow from them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/internal/sessionclient/state.h"

namespace corvanta::ptyorch::windowsizepolicy {

using Size = sessionclient::Size;

// What one step does to a session's window sizing.
enum Kind : int {
  BringServerClient = 0,       // make the event's attach client the latest client
  LockSize = 1,                // lock the current window to Step::Size
  RestoreLatest = 2,           // current window back to latest sizing
  RestoreNonServerClient = 3,  // make a client we did not start the latest
  BringLatestLease = 4,        // make the latest lease's client the latest, else as RestoreNonServerClient
};

struct Step {
  windowsizepolicy::Kind Kind = BringServerClient;
  windowsizepolicy::Size Size;  // LockSize only
  friend bool operator==(const Step&, const Step&) = default;
};

// At most two steps, run in order.
class Plan {
 public:
  Plan() = default;
  Plan(std::initializer_list<Step> steps);
  const Step* begin() const { return steps_.data(); }
  const Step* end() const { return steps_.data() + n_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  bool Contains(Kind kind) const;
  friend bool operator==(const Plan& a, const Plan& b);

 private:
  std::array<Step, 2> steps_{};
  size_t n_ = 0;
};

// A session's size arbiter after one lease changed it.
struct LeaseState {
  Size Effective;
  bool HasSizeLock = false;
  bool SizeChanged = false;
  bool IsLatest = false;
  int ClientCount = 0;
  uint64_t AttachmentGeneration = 0;
};

// One client's detach from a session.
struct DetachState {
  uint64_t CleanupID = 0;  // unique per lease close; 0 is none
  Size Effective;
  int RemainingClients = 0;
  bool HasClientSizeLock = false;
  bool DetachedClientSizeLocked = false;
  bool DetachedNotLayoutOwner = false;
  uint64_t AttachmentGeneration = 0;
  uint64_t AttachmentIncarnation = 0;
  std::string BackendGeneration;
  friend bool operator==(const DetachState&, const DetachState&) = default;
};

Plan PlanAfterAttach(const LeaseState& state);
Plan PlanAfterResize(const LeaseState& state);
Plan PlanAfterUnlock(const LeaseState& state);
Plan PlanAfterDetach(const DetachState& state);

}  // namespace corvanta::ptyorch::windowsizepolicy
