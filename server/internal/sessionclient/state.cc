#include "server/internal/sessionclient/state.h"

#include <algorithm>

namespace corvanta::sessionclient {

void State::ensureInitialized(Size fallback) {
  if (lastEffective_ == Size{}) lastEffective_ = fallback;
}

Size State::currentEffectiveLocked() const {
  for (auto it = lockedOrder_.rbegin(); it != lockedOrder_.rend(); ++it) {
    auto c = clients_.find(*it);
    if (c != clients_.end() && c->second.active && c->second.locked) return c->second.size;
  }
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    auto c = clients_.find(*it);
    if (c != clients_.end() && c->second.active) return c->second.size;
  }
  return lastEffective_;
}

Transition State::finishTransitionLocked(Size before) {
  Size now = currentEffectiveLocked();
  lastEffective_ = now;
  return Transition{now, now != before, true};
}

void State::removeOrder(std::vector<int64_t>& list, int64_t id) { std::erase(list, id); }

void State::touchLocked(int64_t id, bool locked) {
  removeOrder(order_, id);
  order_.push_back(id);
  removeOrder(lockedOrder_, id);
  if (locked) lockedOrder_.push_back(id);
}

bool State::hasActiveLockLocked() const {
  return std::any_of(clients_.begin(), clients_.end(),
                     [](const auto& kv) { return kv.second.active && kv.second.locked; });
}

// The size before a report is taken before the reported size becomes the
// fallback, so the first client of a never-sized terminal reports a change.
int64_t State::Attach(Size size, bool locked, Transition* out) {
  std::lock_guard lock(mu_);
  Size before = currentEffectiveLocked();
  ensureInitialized(size);
  int64_t id = ++nextID_;
  clients_[id] = client{size, locked, true};
  touchLocked(id, locked);
  Transition t = finishTransitionLocked(before);
  if (out != nullptr) *out = t;
  return id;
}

Transition State::Update(int64_t id, Size size, bool locked) {
  std::lock_guard lock(mu_);
  Size before = currentEffectiveLocked();
  ensureInitialized(size);
  if (nextID_ < id) nextID_ = id;
  clients_[id] = client{size, locked, true};
  touchLocked(id, locked);
  return finishTransitionLocked(before);
}

Transition State::Suspend(int64_t id) {
  std::lock_guard lock(mu_);
  ensureInitialized(Size{});
  Size before = currentEffectiveLocked();
  auto it = clients_.find(id);
  if (it == clients_.end() || !it->second.active) return Transition{before, false, false};
  it->second.active = false;
  removeOrder(order_, id);
  removeOrder(lockedOrder_, id);
  return finishTransitionLocked(before);
}

Transition State::Detach(int64_t id) {
  std::lock_guard lock(mu_);
  ensureInitialized(Size{});
  Size before = currentEffectiveLocked();
  if (clients_.erase(id) == 0) return Transition{before, false, false};
  removeOrder(order_, id);
  removeOrder(lockedOrder_, id);
  return finishTransitionLocked(before);
}

Size State::Effective() {
  std::lock_guard lock(mu_);
  ensureInitialized(Size{});
  return currentEffectiveLocked();
}

bool State::Latest(int64_t* id) {
  std::lock_guard lock(mu_);
  ensureInitialized(Size{});
  auto pick = [&](const std::vector<int64_t>& list, bool need_lock) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      auto c = clients_.find(*it);
      if (c != clients_.end() && c->second.active && (!need_lock || c->second.locked)) {
        *id = *it;
        return true;
      }
    }
    return false;
  };
  if (pick(lockedOrder_, true) || pick(order_, false)) return true;
  *id = 0;
  return false;
}

Size State::PolicySnapshot(bool* any_active_lock) {
  std::lock_guard lock(mu_);
  ensureInitialized(Size{});
  *any_active_lock = hasActiveLockLocked();
  return currentEffectiveLocked();
}

bool State::HasActiveLock() {
  std::lock_guard lock(mu_);
  return hasActiveLockLocked();
}

int State::Count() {
  std::lock_guard lock(mu_);
  return static_cast<int>(clients_.size());
}

uint64_t State::AttachmentGeneration() {
  std::lock_guard lock(mu_);
  return static_cast<uint64_t>(nextID_);
}

bool State::RestoreIdleEffective(Size size) {
  std::lock_guard lock(mu_);
  ensureInitialized(size);
  if (!clients_.empty()) return false;
  lastEffective_ = size;
  return true;
}

RestoreToken State::captureLocked() const {
  RestoreToken t;
  t.Order = order_;
  t.LockedOrder = lockedOrder_;
  t.LastEffective = lastEffective_;
  t.NextID = nextID_;
  return t;
}

RestoreToken State::CaptureRestoreToken() {
  std::lock_guard lock(mu_);
  ensureInitialized(Size{});
  return captureLocked();
}

RestoreToken State::CaptureClientRestoreToken(int64_t id) {
  RestoreToken t = CaptureRestoreToken();
  t.ClientID = id;
  std::lock_guard lock(mu_);
  auto it = clients_.find(id);
  if (it != clients_.end()) {
    t.Client = it->second;
    t.HasClient = true;
  }
  return t;
}

Transition State::Restore(const RestoreToken& token) {
  std::lock_guard lock(mu_);
  ensureInitialized(Size{});
  Size before = currentEffectiveLocked();
  if (token.HasClient) {
    clients_[token.ClientID] = token.Client;
  } else {
    clients_.erase(token.ClientID);
  }
  order_ = token.Order;
  lockedOrder_ = token.LockedOrder;
  lastEffective_ = token.LastEffective;
  nextID_ = token.NextID;
  Size now = currentEffectiveLocked();
  return Transition{now, now != before, true};
}

}  // namespace corvanta::sessionclient
