// Published state: a versioned store of the latest state message, read
// without locks, and a change counter whose signal fires at the next bump.
// A producer usually publishes into its stores and then bumps one notifier.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/sync/signal.h"
#include "server/internal/transport/events.h"

namespace corvanta::state {

// The latest published message with its version (1 for the first
// publication, one more for each later one). Ready for use when constructed;
// not copyable.
class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores a copy of `message` as the newest state; returns its version. It
  // notifies nobody: the producer bumps its notifier itself.
  uint64_t Publish(const transport::Message& message);
  // The newest version and a private copy of its message; (0, nullopt)
  // before the first publication. Takes no lock.
  std::pair<uint64_t, std::optional<transport::Message>> Load() const;

 private:
  struct versioned {
    uint64_t version;
    transport::Message value;
  };
  std::atomic<std::shared_ptr<const versioned>> current_;
  std::mutex publishMu_;
};

// A change counter. Consumers observe (count, signal), compare the count
// with what they acted on and otherwise wait for the signal, which the next
// Bump fires, so no bump between Observe and the wait is missed.
class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Bump();
  std::pair<uint64_t, base::Signal> Observe();

 private:
  std::mutex mu_;
  base::Signal notify_ = nullptr;  // made on first use
  uint64_t bumps_ = 0;
};

}  // namespace corvanta::state
