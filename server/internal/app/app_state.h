// The terminal WebSocket's application state in catalog mode: the sessions
// list from the aggregator's merged snapshot, and the topology merged from
// what every backend publishes, matched against the catalog so that each
// topology session carries the same backend instance and server id as its
// session record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/sync/signal.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/sessionmux/aggregator.h"
#include "server/internal/transport/events.h"
#include "server/internal/wsapi/state.h"

namespace corvanta::app {

class app;

// A backend's published topology: (revision, state or none), and a one-shot
// signal of its next change.
class muxTopologyPublisher {
 public:
  virtual ~muxTopologyPublisher() = default;
  virtual std::pair<uint64_t, std::optional<transport::TopologyStateData>> LoadTopology() = 0;
  virtual std::pair<uint64_t, base::Signal> ObserveTopology() = 0;
};

// The tmux hub as a topology publisher.
class hubTopologyPublisher final : public muxTopologyPublisher {
 public:
  explicit hubTopologyPublisher(std::shared_ptr<ptyorch::Hub> hub) : hub_(std::move(hub)) {}
  std::pair<uint64_t, std::optional<transport::TopologyStateData>> LoadTopology() override {
    return hub_->LoadTopology();
  }
  std::pair<uint64_t, base::Signal> ObserveTopology() override { return hub_->ObserveTopology(); }

 private:
  std::shared_ptr<ptyorch::Hub> hub_;
};

struct muxTopologySource {
  std::string backend;
  std::shared_ptr<muxTopologyPublisher> publisher;
};

struct loadedTopology {
  std::string backend;
  uint64_t revision = 0;
  transport::TopologyStateData state;
};

// Merges the sources' topologies over the catalog snapshot `snapshot`
// gives: the revision is the catalog version plus every source's revision;
// (0, none) when no source has published a revision yet.
std::pair<uint64_t, std::optional<transport::TopologyStateData>> loadMuxTopology(
    const std::vector<muxTopologySource>& sources, const std::function<sessionmux::Snapshot()>& snapshot);

// Appends to `merged` the sessions of one source that match exactly one
// catalog session of `backend` that has windows; the first source error
// wins.
void appendMuxTopologySource(transport::TopologyStateData& merged, const transport::TopologyStateData& source,
                             const std::string& backend, const sessionmux::Snapshot& snapshot);

// The application state of the terminal WebSocket in catalog mode. Holds
// nothing of its own: every call reads the application's current
// aggregator and sources.
class muxWSAppState final : public wsapi::AppState, public wsapi::TopologySourcesObserver {
 public:
  explicit muxWSAppState(app* application) : application(application) {}

  std::pair<uint64_t, std::optional<transport::Message>> LoadSessions() override;
  std::pair<uint64_t, std::optional<transport::TopologyStateData>> LoadTopology() override;
  // Without an aggregator: a signal that has already fired.
  std::pair<uint64_t, base::Signal> ObserveSessions() override;
  // Without an aggregator: no signal.
  std::pair<uint64_t, base::Signal> ObserveTopology() override;
  // Appends each topology source's change signal, in source order, so that
  // window and pane changes that leave the catalog as it is still wake.
  std::vector<base::Signal> ObserveTopologySources(std::vector<base::Signal> signals) override;

  // tmux, herdr, luvus, hc: each whose service exists.
  std::vector<muxTopologySource> muxTopologySources() const;

  app* application;
};

}  // namespace corvanta::app
