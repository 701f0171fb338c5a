// The topology of every prepared session, built from their control clients'
// caches.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "server/internal/ptyorch/control_snapshot.h"
#include "server/internal/ptyorch/state_manager.h"
#include "server/internal/transport/events.h"

namespace corvanta::ptyorch {

// A session's control client as the topology sees it.
struct ControlClientView {
  std::string ServerGeneration;
  ControlCacheView Cache;
};

// The control client of a session read under a lease: an error when it
// cannot be acquired, none when the session has no client.
using ControlViewFunc = std::function<base::Result<std::optional<ControlClientView>>(const std::string& session_id)>;

// Describes every prepared session, in order; one session that cannot be
// described fails the whole build, so no topology silently misses a session.
base::Result<transport::TopologyStateData> buildTopologyState(const std::vector<detail::preparedSession>& sources,
                                                              const ControlViewFunc& control);

}  // namespace corvanta::ptyorch
