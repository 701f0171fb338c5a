// The dependency records of the HTTP API and of the terminal WebSocket API,
// filled from the application, and the small adapters they need of it: the
// one limit of open connections shared by terminal WebSockets and tunnels,
// and the application state served to WebSocket clients outside catalog
// mode.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/sync/signal.h"
#include "base/time/time.h"
#include "server/internal/httpapi/deps.h"
#include "server/internal/transport/events.h"
#include "server/internal/tunnel/tunnel.h"
#include "server/internal/wsapi/wsapi.h"

namespace corvanta::app {

class app;

// Terminal WebSocket connections and tunnels together.
inline constexpr int64_t kMaxActiveConns = 100;
inline constexpr base::Duration kDefaultWSReadTimeout = 15 * base::Second;

// The capability record of tmux sessions: the ten flags on, no optional one.
transport::SessionCapabilitiesDTO defaultTmuxCapabilities();

// Every field of the HTTP API's record. Ports whose owners are not part of
// the server yet stay absent, and the API gives its answers for an absent
// port.
httpapi::Deps buildHTTPAPIDeps(app& a);

// The terminal WebSocket API's record: in catalog mode a terminal backend
// router over each enabled backend's provider and the catalog's state;
// otherwise no terminal backend and the state of the default backend.
wsapi::Deps buildWSAPIDeps(app& a);

class wsLimits final : public wsapi::ConnLimits {
 public:
  explicit wsLimits(app* application) : application(application) {}
  bool AcquireSlot() override;
  void RegisterActive(std::shared_ptr<wsapi::Connection> conn) override;
  void ReleaseSlot() override;
  void UnregisterActive(std::shared_ptr<wsapi::Connection> conn) override;

  app* application;
};

class tunnelLimiter final : public tunnel::Limiter {
 public:
  explicit tunnelLimiter(app* application) : application(application) {}
  bool AcquireSlot() override;
  void RegisterActive(const std::shared_ptr<tunnel::ShutdownCloser>& c) override;
  void ReleaseSlot() override;
  void UnregisterActive(const std::shared_ptr<tunnel::ShutdownCloser>& c) override;

  app* application;
};

// The tmux hub's state; without a hub, version 0 and nothing, and change
// signals that never fire.
class wsAppState final : public wsapi::AppState {
 public:
  explicit wsAppState(app* application) : application(application) {}
  std::pair<uint64_t, std::optional<transport::Message>> LoadSessions() override;
  std::pair<uint64_t, std::optional<transport::TopologyStateData>> LoadTopology() override;
  std::pair<uint64_t, base::Signal> ObserveSessions() override;
  std::pair<uint64_t, base::Signal> ObserveTopology() override;

  app* application;
};

// The state of a herdr-only server. The application has no herdr service
// yet, so this answers as without one: version 0 and nothing, and change
// signals that have already fired.
class herdrWSAppState final : public wsapi::AppState {
 public:
  explicit herdrWSAppState(app* application) : application(application) {}
  std::pair<uint64_t, std::optional<transport::Message>> LoadSessions() override;
  std::pair<uint64_t, std::optional<transport::TopologyStateData>> LoadTopology() override;
  std::pair<uint64_t, base::Signal> ObserveSessions() override;
  std::pair<uint64_t, base::Signal> ObserveTopology() override;

  app* application;
};

}  // namespace corvanta::app
