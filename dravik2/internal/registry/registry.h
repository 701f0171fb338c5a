// The registries that provider packages fill by explicit calls when the
// program starts (live sources, content probe sources, compatibility
// commands). Filled before any task starts and only read afterwards; a
// duplicate or incomplete registration is a program error.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/panic.h"
#include "base/format/format.h"

namespace dravik2::registry {

template <class V>
class ByName {
 public:
  // Adds `v` under `name`; stops the program with `refusal` (a format whose
  // one verb takes the name) when `complete` is false or the name is taken.
  void Add(const std::string& name, V v, bool complete, std::string_view refusal) {
    std::lock_guard lock(mu_);
    if (!complete || !items_.emplace(name, std::move(v)).second) base::Panic(base::Sprintf(refusal, name));
  }
  // The entry of `name`; null when none. Entries never move.
  const V* Lookup(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(name);
    return it == items_.end() ? nullptr : &it->second;
  }
  // The names, in byte order.
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (const auto& kv : items_) out.push_back(kv.first);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, V> items_;
};

}  // namespace dravik2::registry
