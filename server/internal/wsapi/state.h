// Session and topology state around a terminal: the optional interfaces an
// application state or projector may add, and a channel's state
// subscription with its own bounded event queue, the wake signals that
// refill it and the versions that keep stale state out.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/sync/signal.h"
#include "server/internal/transport/events.h"
#include "server/internal/transport/queue.h"
#include "server/internal/wsapi/backend.h"
#include "server/internal/wsapi/target.h"

namespace corvanta::wire {
class ServerFrame;
}  // namespace corvanta::wire

namespace corvanta::wsapi {

// Optional on an AppState: adds the change signals of further sources the
// topology depends on to `signals` and returns the list.
class TopologySourcesObserver {
 public:
  virtual ~TopologySourcesObserver() = default;
  virtual std::vector<base::Signal> ObserveTopologySources(std::vector<base::Signal> signals) = 0;
};

// Optional on a TopologyProjector: (projection version, signal of its next
// change).
class TopologyProjectionObserver {
 public:
  virtual ~TopologyProjectionObserver() = default;
  virtual std::pair<uint64_t, base::Signal> ObserveTopologyProjection() = 0;
};

// Appends the sessions and then the topology signal of `app` to `signals`,
// then the signals of its further topology sources when it has any.
std::vector<base::Signal> ObserveAppWakes(AppState& app, std::vector<base::Signal> signals);

namespace detail {

// The application state of one subscription may wake it through this many
// signals at most.
inline constexpr int kAppWakeSlots = 8;

// State slots of the subscription's queue.
inline constexpr transport::StateSlot kPaneStateSlot{2};
inline constexpr transport::StateSlot kWindowStateSlot{3};
inline constexpr transport::StateSlot kSessionsStateSlot{4};

// The state subscription of one terminal channel. Everything runs on the
// channel's command loop; only the queue is shared with the session's
// publisher.
struct terminalStateSubscription {
  bool catalogOnly = false;
  TerminalTargetV3 target;
  std::shared_ptr<sessionhandle::State> source;
  std::shared_ptr<TopologyProjector> projector;
  base::Signal projectionWake = nullptr;
  uint64_t projectionVersion = 0;
  uint64_t sentProjectionVersion = 0;
  std::shared_ptr<sessionhandle::Events> events;
  std::shared_ptr<AppState> app;
  std::shared_ptr<transport::EventQueue> queue;
  int64_t subID = 0;
  base::Signal sessionWake = nullptr;
  std::array<base::Signal, kAppWakeSlots> appWakes{nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr};
  uint64_t paneVersion = 0;
  uint64_t windowVersion = 0;
  uint64_t sessionsVersion = 0;
  uint64_t topologyVersion = 0;

  void observeSession();
  void observeApp();
  void loadSession();
  void loadApp();
  // Queues the state of `slot` when it is newer than `last`; a refusal
  // queues the close that fails the connection.
  void load(transport::StateSlot slot, uint64_t version, const std::optional<transport::Message>& message,
            uint64_t& last);
  void enqueueAgentConfigHints(AgentConfigHintSource* hints);
  // The projector of this terminal: the screen's, else its session state
  // when that projects, else none.
  TopologyProjector* topologyProjector() const;
};

// The frame of a queued state or text message; false when the message has
// no frame (unknown type, or a hint, bell or notification without its
// record).
bool newStateOutboundFrame(const std::string& sid, const transport::Message& msg, wire::ServerFrame* out);
void newTopologyStateOutboundFrame(const std::string& sid, uint64_t revision,
                                   const std::vector<transport::TopologySession>& sessions, const std::string& error,
                                   wire::ServerFrame* out);

}  // namespace detail
}  // namespace corvanta::wsapi
