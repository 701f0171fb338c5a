// What the benchmarks' terminal WebSocket servers run with besides their
// terminal backend: no connection limits and no application state.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "server/internal/wsapi/wsapi.h"

namespace corvanta::bench {

class NoLimits final : public wsapi::ConnLimits {
 public:
  bool AcquireSlot() override { return true; }
  void RegisterActive(std::shared_ptr<wsapi::Connection>) override {}
  void ReleaseSlot() override {}
  void UnregisterActive(std::shared_ptr<wsapi::Connection>) override {}
};

class NoState final : public wsapi::AppState {
 public:
  std::pair<uint64_t, std::optional<transport::Message>> LoadSessions() override { return {0, std::nullopt}; }
  std::pair<uint64_t, std::optional<transport::TopologyStateData>> LoadTopology() override {
    return {0, std::nullopt};
  }
  std::pair<uint64_t, base::Signal> ObserveSessions() override { return {0, base::Signal()}; }
  std::pair<uint64_t, base::Signal> ObserveTopology() override { return {0, base::Signal()}; }
};

}  // namespace corvanta::bench
