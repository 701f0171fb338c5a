#include "server/internal/state/state.h"

namespace corvanta::state {

// Message is a value record (its lists and optional parts are held by value),
// so copying it is the deep copy that keeps readers and the store apart.
uint64_t Store::Publish(const transport::Message& message) {
  std::lock_guard lock(publishMu_);
  std::shared_ptr<const versioned> prev = current_.load();
  uint64_t version = (prev ? prev->version : 0) + 1;
  current_.store(std::make_shared<const versioned>(versioned{version, message}));
  return version;
}

std::pair<uint64_t, std::optional<transport::Message>> Store::Load() const {
  std::shared_ptr<const versioned> cur = current_.load();
  if (!cur) return {0, std::nullopt};
  return {cur->version, cur->value};
}

void Notifier::Bump() {
  std::lock_guard lock(mu_);
  if (!notify_) notify_ = base::Signal();
  ++bumps_;
  base::Signal fired = notify_;
  notify_ = base::Signal();
  fired.Fire();
}

std::pair<uint64_t, base::Signal> Notifier::Observe() {
  std::lock_guard lock(mu_);
  if (!notify_) notify_ = base::Signal();
  return {bumps_, notify_};
}

}  // namespace corvanta::state
