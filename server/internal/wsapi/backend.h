// The interfaces through which terminal backends plug into the terminal
// protocol: one TerminalBackend for the API, one TerminalTargetProvider per
// backend, one TerminalLease per terminal channel, and the optional
// interfaces a provider or lease may add (found with dynamic_cast; a missing
// one means no support). Also the application state the connection is given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "base/time/time.h"
#include "dravik2/changes.h"
#include "server/internal/sessionmux/catalog.h"
#include "server/internal/transport/events.h"
#include "server/internal/wsapi/decode.h"
#include "server/internal/wsapi/target.h"

namespace corvanta::sessionhandle {
class State;
class Events;
}  // namespace corvanta::sessionhandle

namespace corvanta::wsapi {

class TopologyProjector;

// The condition that ends a terminal session's live output.
inline const base::Error& ErrEndOfInput = base::Sentinel("EOF");

// One element of a screen's live output: data, or a condition in Err (ErrEndOfInput,
// ErrTerminalOutputGap, ErrTerminalOwnerDisplaced, other failures).
struct TerminalOutput {
  std::string Data;
  base::Error Err;
};

// What a lease returns when it selects or repaints a target.
struct TerminalScreen {
  TerminalTargetV3 Target;
  std::string Screen;              // redraws the terminal from scratch
  base::Chan<TerminalOutput> Output = nullptr;  // live output after the screen; closed at its end
  std::shared_ptr<sessionhandle::State> State;
  std::shared_ptr<sessionhandle::Events> Events;
  std::shared_ptr<TopologyProjector> Topology;
  bool RepaintRecovery = false;  // a gap in Output can be healed by a repaint
  bool Stream = false;           // produced by a stream attach
};

struct TerminalEffectiveSize {
  uint16_t Cols = 0;
  uint16_t Rows = 0;
  bool Known = false;
};

// A lease together with the error of opening it; a lease may come with an
// error and must then still be closed.
struct TerminalLeaseResult;

// What the backend's focus is now for a followed terminal.
struct FollowedTarget {
  TerminalTargetV3 Target;
  bool Changed = false;
  base::Error Err;
};

// Picks the session an open without target or session id shows; false when
// there is none.
using ActiveSessionPicker = std::function<std::pair<sessionmux::StringTarget, bool>()>;

// Values the terminal API puts into the scope of lease calls.
// The device id of the connection; "" when absent.
std::string DeviceIDFromContext(const base::Context& ctx);
// The phone's host appearance when the job started; null when none.
const TerminalHostAppearanceDataV3* HostAppearanceFromContext(const base::Context& ctx);
// 1: user entry and switches, 2: auto reconnect, 0: recovery.
using TerminalLayoutIntent = int64_t;
TerminalLayoutIntent TerminalLayoutIntentFromContext(const base::Context& ctx);

class TerminalLease {
 public:
  virtual ~TerminalLease() = default;
  virtual base::Error Close(const base::Context& ctx) = 0;
  virtual base::Error Input(const base::Context& ctx, const TerminalTargetV3& target,
                            const TerminalInputDataV3& input) = 0;
  virtual base::Error Resize(const base::Context& ctx, const TerminalTargetV3& target, uint16_t cols, uint16_t rows,
                             bool lockTTYSize) = 0;
  virtual base::Result<TerminalTargetV3> ResolveOpenTarget(const base::Context& ctx,
                                                           const TerminalOpenRequestV3& open) = 0;
  virtual base::Result<TerminalScreen> SelectTarget(const base::Context& ctx, const TerminalTargetV3& target,
                                                    uint16_t cols, uint16_t rows, bool lockTTYSize) = 0;
  virtual base::Error ValidateTarget(const base::Context& ctx, const TerminalTargetV3& target) = 0;
  virtual base::Error Visibility(const base::Context& ctx, const TerminalTargetV3& target, bool visible) = 0;
};

struct TerminalLeaseResult {
  std::shared_ptr<TerminalLease> lease;
  base::Error err;
};

class TerminalBackend {
 public:
  virtual ~TerminalBackend() = default;
  virtual TerminalLeaseResult OpenTerminal(const base::Context& ctx, const std::string& terminalID) = 0;
};

class TerminalTargetProvider {
 public:
  virtual ~TerminalTargetProvider() = default;
  virtual TerminalLeaseResult OpenTerminal(const base::Context& ctx, const std::string& terminalID) = 0;
  // Picks the terminal to open inside `session`; `requested` is a hint.
  virtual base::Result<TerminalTargetV3> ResolveOpenTargetInSession(
      const base::Context& ctx, const sessionmux::StringTarget& session,
      const std::optional<TerminalTargetV3>& requested) = 0;
  // Checks that the target exists and belongs to the live backend instance.
  virtual base::Error ValidateTarget(const base::Context& ctx, const TerminalTargetV3& target) = 0;
};

// Optional support questions of a backend or provider.
class TerminalBackgroundBackend {
 public:
  virtual ~TerminalBackgroundBackend() = default;
  virtual bool SupportsTerminalBackground() const = 0;
};
class TerminalFollowBackend {
 public:
  virtual ~TerminalFollowBackend() = default;
  virtual bool SupportsTerminalFollow() const = 0;
};
class TerminalHistorySnapshotBackend {
 public:
  virtual ~TerminalHistorySnapshotBackend() = default;
  virtual bool SupportsTerminalHistorySnapshot() const = 0;
};
class TerminalHostColorRepliesBackend {
 public:
  virtual ~TerminalHostColorRepliesBackend() = default;
  virtual bool SupportsTerminalHostColorReplies() const = 0;
};
class TerminalStreamBackend {
 public:
  virtual ~TerminalStreamBackend() = default;
  virtual bool SupportsTerminalStreamAttach() const = 0;
};
// Asked of providers only.
class TerminalSizeReportBackend {
 public:
  virtual ~TerminalSizeReportBackend() = default;
  virtual bool SupportsTerminalSizeReport() const = 0;
};
// Implemented by the router; a provider offers SizePollProvider instead.
class TerminalSizePollBackend {
 public:
  virtual ~TerminalSizePollBackend() = default;
  virtual base::Duration TerminalSizePollInterval(const TerminalTargetV3& target) const = 0;
};
class SizePollProvider {
 public:
  virtual ~SizePollProvider() = default;
  virtual base::Duration SizePollInterval() const = 0;
};
// A provider's backend-wide narrowing of capability names.
class TerminalCapabilityFilter {
 public:
  virtual ~TerminalCapabilityFilter() = default;
  virtual std::vector<std::string> FilterTerminalCapabilities(const std::vector<std::string>& caps) const = 0;
};

namespace detail {
// Per-target narrowing of capability names; implemented by the router.
class terminalTargetCapabilityFilter {
 public:
  virtual ~terminalTargetCapabilityFilter() = default;
  virtual std::vector<std::string> FilterTargetCapabilities(const TerminalTargetV3& target,
                                                            const std::vector<std::string>& caps) const = 0;
};

// The capability names the backend keeps for the target.
std::vector<std::string> terminalTargetCaps(const TerminalBackend* backend, const std::vector<std::string>& caps,
                                            const TerminalTargetV3& target);
// The size the terminal really has, where the lease can tell.
base::Result<TerminalEffectiveSize> queryEffectiveSize(const base::Context& ctx,
                                                       const std::shared_ptr<TerminalLease>& lease,
                                                       const TerminalTargetV3& target);
}  // namespace detail

// Optional lease interfaces.
class TerminalBackgroundLease {
 public:
  virtual ~TerminalBackgroundLease() = default;
  virtual base::Result<TerminalScreen> SelectTargetWithBackground(const base::Context& ctx,
                                                                  const TerminalTargetV3& target, uint16_t cols,
                                                                  uint16_t rows, bool lockTTYSize,
                                                                  const std::string& background) = 0;
  virtual base::Error SetBackground(const base::Context& ctx, const TerminalTargetV3& target,
                                    const std::string& background) = 0;
};
class TerminalStreamLease {
 public:
  virtual ~TerminalStreamLease() = default;
  virtual base::Result<TerminalScreen> SelectTargetStream(const base::Context& ctx, const TerminalTargetV3& target,
                                                          uint16_t cols, uint16_t rows, bool lockTTYSize,
                                                          const std::string& background) = 0;
  virtual base::Error WriteQueryReply(const base::Context& ctx, const std::string& data) = 0;
};
class TerminalTabEntryLease {
 public:
  virtual ~TerminalTabEntryLease() = default;
  virtual base::Error ForceResizeOnTabEnter(const base::Context& ctx, const TerminalTargetV3& target, uint16_t cols,
                                            uint16_t rows, bool lockTTYSize) = 0;
};
class TerminalContinuousSwitchLease : public virtual TerminalTabEntryLease {
 public:
  virtual base::Error FocusTarget(const base::Context& ctx, const TerminalTargetV3& target) = 0;
  virtual base::Result<bool> ProbeContinuousSwitch(const base::Context& ctx, const TerminalTargetV3& target) = 0;
};
class TerminalFollowLease {
 public:
  virtual ~TerminalFollowLease() = default;
  virtual FollowedTarget SyncFollowedTarget(const base::Context& ctx) = 0;
};
class TerminalHistorySnapshotLease {
 public:
  virtual ~TerminalHistorySnapshotLease() = default;
  virtual base::Result<std::string> HistorySnapshot(const base::Context& ctx, const TerminalTargetV3& target) = 0;
};
class TerminalHostAppearanceLease {
 public:
  virtual ~TerminalHostAppearanceLease() = default;
  virtual base::Error UpdateHostAppearance(const base::Context& ctx,
                                           const TerminalHostAppearanceDataV3& appearance) = 0;
};
class TerminalLayoutClaimLease {
 public:
  virtual ~TerminalLayoutClaimLease() = default;
  virtual base::Error ClaimLayout(const base::Context& ctx, const TerminalTargetV3& target) = 0;
};
class TerminalRepaintLease {
 public:
  virtual ~TerminalRepaintLease() = default;
  virtual base::Result<TerminalScreen> RepaintTarget(const base::Context& ctx, const TerminalTargetV3& target) = 0;
};
class TerminalSizeReportLease {
 public:
  virtual ~TerminalSizeReportLease() = default;
  virtual base::Result<TerminalEffectiveSize> EffectiveTerminalSize(const base::Context& ctx,
                                                                    const TerminalTargetV3& target) = 0;
};

// Session and topology state of the application, required by a connection.
class AppState {
 public:
  virtual ~AppState() = default;
  // Version 0 or no message: nothing to deliver.
  virtual std::pair<uint64_t, std::optional<transport::Message>> LoadSessions() = 0;
  virtual std::pair<uint64_t, std::optional<transport::TopologyStateData>> LoadTopology() = 0;
  virtual std::pair<uint64_t, base::Signal> ObserveSessions() = 0;
  virtual std::pair<uint64_t, base::Signal> ObserveTopology() = 0;
};

// Rewrites the topology for one terminal.
class TopologyProjector {
 public:
  virtual ~TopologyProjector() = default;
  virtual transport::TopologyStateData ProjectTopology(const transport::TopologyStateData& data) = 0;
};

// Hands out agent configuration hints, each once.
class AgentConfigHintSource {
 public:
  virtual ~AgentConfigHintSource() = default;
  virtual std::vector<transport::TUIHintDTO> ClaimTUIHints() = 0;
};

// The agent bridge's change source, read by agent change subscriptions.
using AgentChangeSource = ::dravik2::ChangeSource;

// The router over one provider per backend name ("tmux", "shell", "herdr",
// "luvus", "hc"); `serverID` is the id every owned target carries.
std::shared_ptr<TerminalBackend> NewTerminalBackendRouter(
    std::string serverID, std::map<std::string, std::shared_ptr<TerminalTargetProvider>> providers,
    ActiveSessionPicker picker);

}  // namespace corvanta::wsapi
