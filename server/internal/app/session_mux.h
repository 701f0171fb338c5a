// The catalog providers built in the server and what they share: the watch
// loop over a backend's published state and the capability mapping between
// the wire record and the catalog's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/sessionmux/aggregator.h"
#include "server/internal/transport/events.h"

namespace corvanta::app {

// A one-shot signal of the next change of a backend's published state.
using MuxObserveFunc = std::function<std::pair<uint64_t, base::Signal>()>;
using MuxSnapshotFunc = std::function<sessionmux::ProviderEvent()>;

// Emits a snapshot at once, then again after every change signal, until
// `ctx` ends; returns the cause of that end. Each pass takes the change
// signal before its snapshot, so no change is missed. A missing `observe`
// waits for the end of `ctx` alone.
base::Error watchMuxProvider(const base::Context& ctx, const sessionmux::EmitFunc& emit, const MuxObserveFunc& observe,
                             const MuxSnapshotFunc& snapshot);

// The catalog record of wire capabilities (all off when absent), and back;
// the wire-only DefaultCWDStored does not survive.
sessionmux::Capabilities muxCapsFromDTO(const std::optional<transport::SessionCapabilitiesDTO>& caps);
transport::SessionCapabilitiesDTO muxCapsToDTO(const sessionmux::Capabilities& caps);

// The tmux sessions the hub publishes, as the catalog sees them.
class tmuxMuxProvider : public sessionmux::Provider {
 public:
  // `socket` is the run's tmux socket path; its trimmed form names the instance.
  tmuxMuxProvider(std::shared_ptr<ptyorch::Hub> hub, std::string_view socket);

  std::string Backend() const override { return "tmux"; }
  base::Error Watch(const base::Context& ctx, const sessionmux::EmitFunc& emit) override;
  // Built from the hub's published state only; never runs tmux.
  sessionmux::ProviderEvent snapshot() const;

  std::shared_ptr<ptyorch::Hub> hub;
  std::string instance;
};

inline const base::Error& ErrTmuxSnapshotUninitialized = base::Sentinel("tmux sessions snapshot is not initialized");

}  // namespace corvanta::app
