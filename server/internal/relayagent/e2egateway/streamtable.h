// The entries of a session's streams by stream id, for the registries of
// request bodies and WebSocket bridges, which lock around it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace corvanta::relayagent::e2egateway::detail {

template <class T>
class streamTable {
 public:
  // The entry replaced (if any), and whether `v` was accepted: not once closing.
  std::pair<std::shared_ptr<T>, bool> add(uint64_t id, std::shared_ptr<T> v) {
    if (closing_) return {nullptr, false};
    return {std::exchange(entries_[id], std::move(v)), true};
  }
  std::shared_ptr<T> get(uint64_t id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second;
  }
  // Removes the entry when it is `expected` (or any when null).
  std::shared_ptr<T> remove(uint64_t id, const T* expected) {
    auto it = entries_.find(id);
    if (it == entries_.end() || (expected != nullptr && it->second.get() != expected)) return nullptr;
    std::shared_ptr<T> out = std::move(it->second);
    entries_.erase(it);
    return out;
  }
  // Refuses later additions; every entry, which the table lets go.
  std::vector<std::pair<uint64_t, std::shared_ptr<T>>> closeAndSnapshot() {
    closing_ = true;
    std::vector<std::pair<uint64_t, std::shared_ptr<T>>> out(entries_.begin(), entries_.end());
    entries_.clear();
    return out;
  }
  bool closing() const { return closing_; }

 private:
  bool closing_ = false;
  std::map<uint64_t, std::shared_ptr<T>> entries_;
};

}  // namespace corvanta::relayagent::e2egateway::detail
