#include "server/internal/ptyorch/pty_registry.h"

#include <algorithm>
#include <set>

#include "base/clock/clock.h"
#include "base/format/format.h"
#include "base/sync/select.h"
#include "base/sync/timer.h"

namespace corvanta::ptyorch::detail {

bool ptyLive(const attachPty& pty) { return pty && pty->PtyCore() && !pty->PtyCore()->Exited.load(); }

int ptyAttachPid(const attachPty& pty) {
  if (!pty) return 0;
  auto handle = pty->Attach();
  return handle ? handle->Pid : 0;
}

std::shared_ptr<ptyRegistry> newPtyRegistry() { return std::make_shared<ptyRegistry>(); }

// ---- attach PTYs ----

attachPty ptyRegistry::active(const std::string& session_id) {
  std::lock_guard lock(mu);
  return activeLocked(session_id);
}

attachPty ptyRegistry::activeLocked(const std::string& session_id) {
  std::vector<attachPty> list = pruneLocked(session_id);
  return list.empty() ? nullptr : list.front();
}

std::vector<attachPty> ptyRegistry::activeAll(const std::string& session_id) {
  std::lock_guard lock(mu);
  return pruneLocked(session_id);
}

std::vector<attachPty> ptyRegistry::pruneLocked(const std::string& session_id) {
  auto it = ptys.find(session_id);
  if (it == ptys.end()) return {};
  const std::vector<attachPty> list = it->second;
  for (const attachPty& pty : list) {
    // A PTY without a core has nothing that could exit; it stays.
    if (!pty || (pty->PtyCore() && pty->PtyCore()->Exited.load())) removeLocked(session_id, pty);
  }
  it = ptys.find(session_id);
  return it == ptys.end() ? std::vector<attachPty>{} : it->second;
}

bool ptyRegistry::containsLocked(const std::string& session_id, const attachPty& pty) const {
  auto it = ptys.find(session_id);
  return it != ptys.end() && std::find(it->second.begin(), it->second.end(), pty) != it->second.end();
}

bool ptyRegistry::removeLocked(const std::string& session_id, const attachPty& pty) {
  auto it = ptys.find(session_id);
  if (it == ptys.end()) return false;
  auto pos = std::find(it->second.begin(), it->second.end(), pty);
  if (pos == it->second.end()) return false;
  it->second.erase(pos);
  if (it->second.empty()) ptys.erase(it);
  if (auto arbiter = sizeArbiters.find(session_id); arbiter != sizeArbiters.end() && arbiter->second && pty) {
    arbiter->second->Detach(static_cast<int64_t>(pty->AttachmentIncarnation()));
  }
  forgetLocked(pty);
  return true;
}

void ptyRegistry::forgetLocked(const attachPty& pty) {
  owners.erase(pty);
  auto key = retainedKeys.find(pty);
  if (key == retainedKeys.end()) return;
  if (auto r = retained.find(key->second); r != retained.end() && r->second == pty) retained.erase(r);
  retainedKeys.erase(key);
}

void ptyRegistry::registerLocked(const std::string& session_id, const attachPty& pty) {
  bindWindowSizePolicyLockLocked(session_id, pty);
  if (!containsLocked(session_id, pty)) ptys[session_id].push_back(pty);
}

bool ptyRegistry::removeIfMatch(const std::string& session_id, const attachPty& pty) {
  if (!pty) return false;
  std::lock_guard lock(mu);
  return removeLocked(session_id, pty);
}

std::vector<attachPty> ptyRegistry::removeWhere(const std::string& session_id,
                                                const std::function<bool(const attachPty&)>& pred) {
  std::lock_guard lock(mu);
  std::vector<attachPty> removed;
  auto it = ptys.find(session_id);
  if (it == ptys.end()) return removed;
  const std::vector<attachPty> list = it->second;
  for (const attachPty& pty : list) {
    if (pty && pred(pty) && removeLocked(session_id, pty)) removed.push_back(pty);
  }
  return removed;
}

std::vector<attachPty> ptyRegistry::removeIfGeneration(const std::string& session_id, const std::string& generation) {
  return removeWhere(session_id, [&](const attachPty& pty) {
    return generation.empty() || pty->BackendGeneration() == generation;
  });
}

std::vector<attachPty> ptyRegistry::removeIfGenerationMismatch(const std::string& session_id,
                                                               const std::string& generation) {
  return removeWhere(session_id, [&](const attachPty& pty) { return pty->BackendGeneration() != generation; });
}

std::vector<attachPty> ptyRegistry::drain() {
  std::lock_guard lock(mu);
  std::vector<attachPty> all;
  for (auto& [id, list] : ptys) all.insert(all.end(), list.begin(), list.end());
  ptys.clear();
  owners.clear();
  retained.clear();
  retainedKeys.clear();
  return all;
}

std::map<std::string, std::vector<attachPty>> ptyRegistry::snapshotAll() {
  std::lock_guard lock(mu);
  return ptys;
}

void ptyRegistry::CloseAllPtys() {
  for (const attachPty& pty : drain()) {
    if (pty) pty->FinishWithSource(ptysession::FinishExplicit, nullptr);
  }
}

base::Result<sessionMove> ptyRegistry::beginSessionMove(const std::string& from, const std::string& to,
                                                        const attachPty& pty) {
  if (!pty || from.empty() || to.empty() || from == to) {
    return base::Errorf("ptyorch: invalid PTY session move %q -> %q", from, to);
  }
  {
    std::lock_guard lock(mu);
    std::vector<attachPty> list = pruneLocked(from);
    if (std::find(list.begin(), list.end(), pty) == list.end() || !ptyLive(pty)) {
      return base::Errorf("ptyorch: PTY session %q is not the active move source", from);
    }
  }
  sessionMove move;
  move.abort = [] {};
  move.commit = [this, from, to, pty]() -> attachPty {
    std::lock_guard lock(mu);
    bindWindowSizePolicyLockLocked(to, pty);
    pty->SetSessionIDForTargetMove(to);
    if (containsLocked(from, pty)) {
      auto owner = owners.find(pty);
      std::optional<std::string> device;
      if (owner != owners.end()) device = owner->second;
      removeLocked(from, pty);
      if (device) owners[pty] = *device;
      ptys[to].push_back(pty);
    }
    return takeRetainedForMoveLocked(pty, to);
  };
  return move;
}

std::pair<attachPty, attachPty> ptyRegistry::takeRetainedLocked(const std::string& device_id,
                                                                const std::string& session_id,
                                                                const std::string& generation) {
  if (device_id.empty()) return {};
  auto it = retained.find(ptyRetentionKey{device_id, session_id});
  if (it == retained.end()) return {};
  attachPty pty = it->second;
  retained.erase(it);
  retainedKeys.erase(pty);
  const bool reusable = containsLocked(session_id, pty) && pty->ID() == session_id &&
                        (generation.empty() || pty->BackendGeneration() == generation);
  if (reusable) {
    owners[pty] = device_id;
    return {pty, nullptr};
  }
  removeLocked(session_id, pty);
  return {nullptr, pty};
}

attachPty ptyRegistry::takeRetainedForMoveLocked(const attachPty& pty, const std::string& to) {
  auto owner = owners.find(pty);
  if (owner == owners.end() || owner->second.empty()) return nullptr;
  auto it = retained.find(ptyRetentionKey{owner->second, to});
  if (it == retained.end() || it->second == pty) return nullptr;
  attachPty other = it->second;
  removeLocked(to, other);
  return other;
}

std::pair<attachPty, bool> ptyRegistry::retainLocked(const attachPty& pty, base::Duration retention) {
  auto owner = owners.find(pty);
  const bool had_owner = owner != owners.end();
  const std::string device = had_owner ? owner->second : std::string();
  if (had_owner) owners.erase(owner);
  const std::string session_id = pty->ID();
  if (!had_owner || device.empty() || retention <= base::Duration(0) || !containsLocked(session_id, pty) ||
      !ptyLive(pty)) {
    return {nullptr, false};
  }
  // The device still shows this session through another stream: keep only that one.
  for (const auto& [other, other_device] : owners) {
    if (other != pty && other_device == device && other && other->ID() == session_id) return {nullptr, false};
  }
  const ptyRetentionKey key{device, session_id};
  attachPty displaced;
  if (auto it = retained.find(key); it != retained.end() && it->second != pty) {
    displaced = it->second;
    removeLocked(session_id, displaced);
  }
  retained[key] = pty;
  retainedKeys[pty] = key;
  return {displaced, true};
}

// ---- window-size policy locks ----

std::shared_ptr<std::mutex> ptyRegistry::windowSizePolicyLockLocked(const std::string& session_id) {
  std::shared_ptr<std::mutex>& lock = windowSizePolicyLocks[session_id];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

std::shared_ptr<std::mutex> ptyRegistry::windowSizePolicyLock(const std::string& session_id) {
  if (session_id.empty()) return nullptr;
  std::lock_guard lock(mu);
  return windowSizePolicyLockLocked(session_id);
}

void ptyRegistry::bindWindowSizePolicyLockLocked(const std::string& session_id, const attachPty& pty) {
  if (!pty) return;
  pty->BindWindowSizePolicyLock(windowSizePolicyLockLocked(session_id));
}

bool ptyRegistry::withWindowSizePolicyLocksContext(const base::Context& ctx,
                                                   const std::vector<std::string>& session_ids,
                                                   const std::function<void()>& action) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const std::string& id : session_ids) {
    if (!id.empty() && seen.insert(id).second) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<std::shared_ptr<std::mutex>> locks;
  locks.reserve(ids.size());
  for (const std::string& id : ids) locks.push_back(windowSizePolicyLock(id));

  // The locks have no wait signal: poll them, never waiting while holding some.
  base::Duration delay(0);
  for (;;) {
    size_t taken = 0;
    while (taken < locks.size() && locks[taken]->try_lock()) ++taken;
    if (taken == locks.size()) {
      struct unlockAll {
        std::vector<std::shared_ptr<std::mutex>>& locks;
        ~unlockAll() {
          for (auto it = locks.rbegin(); it != locks.rend(); ++it) (*it)->unlock();
        }
      } release{locks};
      if (ctx.Err()) return false;
      if (action) action();
      return true;
    }
    for (size_t i = taken; i > 0; --i) locks[i - 1]->unlock();
    base::Timer poll = base::NewTimer(base::RealClock(), delay);
    const int which = base::Select({base::SignalCase(ctx.Done()), poll.C().RecvCase()});
    poll.Stop();
    if (which == 0) return false;
    delay = base::Millisecond;
  }
}

// ---- size arbiters ----

std::shared_ptr<sessionclient::State> ptyRegistry::sizeArbiterLocked(const std::string& session_id) {
  std::shared_ptr<sessionclient::State>& arbiter = sizeArbiters[session_id];
  if (!arbiter) arbiter = std::make_shared<sessionclient::State>();
  return arbiter;
}

std::shared_ptr<sessionclient::State> ptyRegistry::sizeArbiter(const std::string& session_id) {
  std::lock_guard lock(mu);
  return sizeArbiterLocked(session_id);
}

windowsizepolicy::LeaseState ptyRegistry::leaseStateAfter(sessionclient::State& arbiter, bool changed,
                                                         int64_t client_id) {
  windowsizepolicy::LeaseState s;
  s.Effective = arbiter.PolicySnapshot(&s.HasSizeLock);
  s.SizeChanged = changed;
  int64_t latest = 0;
  s.IsLatest = client_id != 0 && arbiter.Latest(&latest) && latest == client_id;
  s.ClientCount = arbiter.Count();
  s.AttachmentGeneration = arbiter.AttachmentGeneration();
  return s;
}

windowsizepolicy::LeaseState ptyRegistry::updateLeaseSize(const std::string& session_id, const attachPty& pty,
                                                         sessionclient::Size size, bool locked) {
  auto arbiter = sizeArbiter(session_id);
  const int64_t id = pty ? static_cast<int64_t>(pty->AttachmentIncarnation()) : 0;
  sessionclient::Transition t = arbiter->Update(id, size, locked);
  return leaseStateAfter(*arbiter, t.changed, id);
}

windowsizepolicy::LeaseState ptyRegistry::detachLeaseSize(const std::string& session_id, const attachPty& pty) {
  auto arbiter = sizeArbiter(session_id);
  const int64_t id = pty ? static_cast<int64_t>(pty->AttachmentIncarnation()) : 0;
  sessionclient::Transition t = arbiter->Detach(id);
  return leaseStateAfter(*arbiter, t.changed, 0);
}

ptyRegistry::SizePolicy ptyRegistry::sessionSizePolicy(const std::string& session_id) {
  auto arbiter = sizeArbiter(session_id);
  SizePolicy p;
  p.effective = arbiter->PolicySnapshot(&p.hasSizeLock);
  p.clientCount = arbiter->Count();
  return p;
}

attachPty ptyRegistry::latestLeaseLocked(const std::string& session_id,
                                         const std::shared_ptr<sessionclient::State>& arbiter) {
  int64_t latest = 0;
  if (!arbiter || !arbiter->Latest(&latest)) return nullptr;
  for (const attachPty& pty : pruneLocked(session_id)) {
    if (static_cast<int64_t>(pty->AttachmentIncarnation()) == latest) return pty;
  }
  return nullptr;
}

attachPty ptyRegistry::latestLease(const std::string& session_id) {
  std::lock_guard lock(mu);
  auto it = sizeArbiters.find(session_id);
  if (it == sizeArbiters.end()) return nullptr;
  return latestLeaseLocked(session_id, it->second);
}

sessionclient::Size ptyRegistry::sessionAppliedSize(const std::string& session_id) {
  std::shared_ptr<sessionclient::State> arbiter;
  attachPty latest, active_pty;
  {
    std::lock_guard lock(mu);
    arbiter = sizeArbiterLocked(session_id);
    latest = latestLeaseLocked(session_id, arbiter);
    if (!latest) active_pty = activeLocked(session_id);
  }
  if (latest) return latest->CurrentSize();
  const sessionclient::Size effective = arbiter->Effective();
  if (effective.Cols != 0 && effective.Rows != 0) return effective;
  if (active_pty) return active_pty->CurrentSize();
  return {};
}

// ---- window-size clean-up records ----

std::pair<windowsizepolicy::DetachState, bool> ptyRegistry::registerWindowSizeCleanup(
    const std::string& session_id, const windowsizepolicy::DetachState& state) {
  if (state.CleanupID == 0) return {state, true};
  std::lock_guard lock(mu);
  auto it = windowSizeCleanups.find(session_id);
  if (it == windowSizeCleanups.end()) {
    windowSizeCleanups[session_id] = windowSizeCleanup{state.CleanupID, state, {}};
    return {state, true};
  }
  // The owner retrying gets the newest state other detaches left meanwhile.
  if (it->second.ownerID == state.CleanupID) return {it->second.state, true};
  it->second.state = state;
  return {state, false};
}

void ptyRegistry::updateWindowSizeCleanup(const std::string& session_id, const windowsizepolicy::DetachState& state) {
  if (state.CleanupID == 0) return;
  std::lock_guard lock(mu);
  auto it = windowSizeCleanups.find(session_id);
  if (it != windowSizeCleanups.end() && it->second.ownerID != state.CleanupID) it->second.state = state;
}

void ptyRegistry::finishWindowSizeCleanup(const std::string& session_id, uint64_t cleanup_id) {
  if (cleanup_id == 0) return;
  std::lock_guard lock(mu);
  auto it = windowSizeCleanups.find(session_id);
  if (it != windowSizeCleanups.end() && it->second.ownerID == cleanup_id) windowSizeCleanups.erase(it);
}

bool ptyRegistry::shouldWarnWindowSizeCleanup(const std::string& session_id, uint64_t cleanup_id, base::Time now) {
  if (cleanup_id == 0) return true;
  std::lock_guard lock(mu);
  auto it = windowSizeCleanups.find(session_id);
  if (it == windowSizeCleanups.end() || it->second.ownerID != cleanup_id) return false;
  if (!it->second.lastWarned.IsZero() && now.Sub(it->second.lastWarned) < 60 * base::Second) return false;
  it->second.lastWarned = now;
  return true;
}

}  // namespace corvanta::ptyorch::detail
