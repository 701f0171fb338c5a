// The bridge daemon's lifecycle: its mode, its state ("new" through "ready"
// or "degraded" to "stopped"), three restore gates and the active reason
// codes, with a revision that counts every change; and the ordered shutdown.
// Shared by the bootstrap, the loopback API and the query paths: changes take
// the write lock for their whole check-and-change, snapshots the read lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "dravik2/api/v1/health.h"

namespace dravik2::daemon {

// Every error of this file wraps one of these.
inline const base::Error& ErrInvalidTransition = base::Sentinel("invalid daemon lifecycle transition");
inline const base::Error& ErrRestoreGateClosed = base::Sentinel("daemon restore gate is closed");
inline const base::Error& ErrInvalidHealthState = base::Sentinel("invalid daemon health state");

using Mode = std::string;
inline constexpr std::string_view kModeProduction = "production";
inline constexpr std::string_view kModeDisposable = "disposable";

using State = std::string;
inline constexpr std::string_view kStateNew = "new";
inline constexpr std::string_view kStateLocked = "locked";
inline constexpr std::string_view kStateSealed = "sealed";
inline constexpr std::string_view kStateRecovered = "recovered";
inline constexpr std::string_view kStateReconciling = "reconciling";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateDegraded = "degraded";
inline constexpr std::string_view kStateDraining = "draining";
inline constexpr std::string_view kStateStopped = "stopped";

using Gate = std::string;
inline constexpr std::string_view kGateStorage = "storage";
inline constexpr std::string_view kGateSecurity = "security";
inline constexpr std::string_view kGatePrivacy = "privacy";

using ReasonCode = std::string;

// True where a gate is open.
struct GateSnapshot {
  bool Storage = false;
  bool Security = false;
  bool Privacy = false;

  bool AllOpen() const { return Storage && Security && Privacy; }
};

struct HealthSnapshot {
  uint64_t Revision = 0;
  daemon::Mode Mode;
  daemon::State State;
  bool Ready = false;   // "ready" or "degraded" with all gates open
  bool Sealed = false;  // not Ready
  GateSnapshot Gates;
  std::vector<ReasonCode> ReasonCodes;  // ascending byte order

  // The health record that publishes this snapshot field for field.
  api::v1::Health Record() const;
};

class Lifecycle {
 public:
  // Revision 1, state "new", all gates closed, no reasons; fails for a mode
  // other than "production" and "disposable".
  static base::Result<std::unique_ptr<Lifecycle>> New(std::string_view mode);

  // Moves to `target` when the pair is allowed and its guards hold; a failed
  // call changes nothing.
  base::Error Transition(std::string_view target);
  // Opens (true) or closes a gate, in any state.
  base::Error SetGate(std::string_view gate, bool open);
  // Adds (true) or removes a reason code; the revision moves either way.
  base::Error SetReason(std::string_view code, bool active);
  HealthSnapshot Snapshot() const;

 private:
  explicit Lifecycle(Mode mode) : mode_(std::move(mode)) {}

  mutable std::shared_mutex mu_;
  uint64_t revision_ = 1;
  const Mode mode_;
  State state_{kStateNew};
  GateSnapshot gates_;
  std::set<ReasonCode> reasons_;
};

// The snapshot of `lifecycle`; the zero snapshot for none.
HealthSnapshot SnapshotOf(const Lifecycle* lifecycle);

// One step of the shutdown; an empty function is skipped.
using ShutdownStep = std::function<base::Error(const base::Context&)>;

struct ShutdownSteps {
  ShutdownStep StopScheduling;
  ShutdownStep InvalidateIngress;
  ShutdownStep DrainCommittedWork;
  ShutdownStep Checkpoint;
  ShutdownStep CloseDatabase;
  ShutdownStep ReleaseStateLock;
  ShutdownStep ReleaseLifecycleLease;
};

// Moves to "draining" (else runs nothing), runs every present step in order
// whatever the earlier ones returned, then moves to "stopped". All failures
// come back joined, one per line, each named after its step. Holds no lock
// while a step runs; a second concurrent shutdown fails at its first
// transition.
base::Error RunShutdown(const base::Context& ctx, Lifecycle* lifecycle, const ShutdownSteps& steps);

}  // namespace dravik2::daemon
