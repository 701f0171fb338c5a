#include "server/internal/app/layout_ownership.h"

#include <algorithm>

#include "server/internal/app/app.h"
#include "server/internal/applog/applog.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::app {

std::pair<bool, bool> evaluateTerminalLayoutProbe(const base::Context& ctx, const std::string& deviceID,
                                                  const std::string& sessionID, const terminalLayoutProbe& probe) {
  (void)deviceID;
  base::Result<bool> owner = probe(ctx);
  if (!owner) {
    applog::Warn("PTY", "terminal layout owner check for session %q failed: %v", sessionID, owner.error());
    return {false, false};
  }
  return {*owner, true};
}

// ---- tracker ----

uint64_t terminalLayoutOwnership::newConnection() {
  std::lock_guard lock(mu);
  return ++nextID;
}

void terminalLayoutOwnership::attach(const std::string& deviceID, const std::string& sessionID, uint64_t id,
                                     terminalLayoutProbe probe, terminalLayoutClaim claim, terminalLayoutSize size) {
  std::lock_guard lock(mu);
  active[{deviceID, sessionID}][id] = {std::move(probe), std::move(claim), std::move(size)};
}

void terminalLayoutOwnership::detach(const std::string& deviceID, const std::string& sessionID, uint64_t id) {
  std::lock_guard lock(mu);
  removeActiveLocked({deviceID, sessionID}, id);
}

void terminalLayoutOwnership::removeActiveLocked(const terminalLayoutKey& key, uint64_t id) {
  auto it = active.find(key);
  if (it == active.end()) return;
  it->second.erase(id);
  if (it->second.empty()) active.erase(it);
}

terminalLayoutRecord* terminalLayoutOwnership::validRecordLocked(const terminalLayoutKey& key) {
  auto it = records.find(key);
  if (it == records.end()) return nullptr;
  if (!it->second.expires.After(now())) {
    records.erase(it);
    return nullptr;
  }
  return &it->second;
}

bool terminalLayoutOwnership::recordedLocked(const terminalLayoutKey& key, uint64_t id) {
  const terminalLayoutRecord* rec = validRecordLocked(key);
  return rec && rec->sources.contains(id);
}

void terminalLayoutOwnership::closeConnection(const base::Context& ctx, const std::string& deviceID,
                                              const std::string& sessionID, uint64_t id) {
  const terminalLayoutKey key{deviceID, sessionID};
  terminalLayoutProbe probe;
  bool recorded = false;
  {
    std::lock_guard lock(mu);
    if (auto it = active.find(key); it != active.end()) {
      if (auto c = it->second.find(id); c != it->second.end()) probe = c->second.probe;
    }
    recorded = recordedLocked(key, id);
  }
  bool owner = false, ok = false;
  if (probe && !recorded) std::tie(owner, ok) = evaluateTerminalLayoutProbe(ctx, deviceID, sessionID, probe);

  std::lock_guard lock(mu);
  removeActiveLocked(key, id);
  // Another close or reconnect may have accounted for this id meanwhile.
  if (ok && !recordedLocked(key, id)) records[key] = {owner, {id}, now().Add(ttl)};
}

bool terminalLayoutOwnership::reconnectOwner(const base::Context& ctx, const std::string& deviceID,
                                             const std::string& sessionID, uint64_t id) {
  const terminalLayoutKey key{deviceID, sessionID};
  std::vector<peer> others;
  {
    std::lock_guard lock(mu);
    if (auto it = active.find(key); it != active.end()) {
      for (const auto& [cid, conn] : it->second) {
        if (cid != id && !recordedLocked(key, cid)) others.push_back({cid, conn});
      }
    }
  }
  std::vector<std::pair<uint64_t, bool>> answers;
  for (const peer& p : others) {
    auto [owner, ok] = evaluateTerminalLayoutProbe(ctx, deviceID, sessionID, p.conn.probe);
    if (ok) answers.emplace_back(p.id, owner);
  }

  std::lock_guard lock(mu);
  terminalLayoutRecord* valid = validRecordLocked(key);
  if (answers.empty()) return valid && valid->owner;
  terminalLayoutRecord rec = valid ? *valid : terminalLayoutRecord{};
  for (const auto& [cid, owner] : answers) {
    if (rec.sources.insert(cid).second) rec.owner = rec.owner || owner;
  }
  rec.expires = now().Add(ttl);
  records[key] = rec;
  return rec.owner;
}

std::vector<terminalLayoutOwnership::peer> terminalLayoutOwnership::peersOf(
    const std::string& sessionID, uint64_t id, const std::function<bool(const terminalLayoutConnection&)>& keep) {
  std::vector<peer> out;
  std::lock_guard lock(mu);
  for (const auto& [key, conns] : active) {
    if (key.sessionID != sessionID) continue;
    for (const auto& [cid, conn] : conns) {
      if (cid != id && keep(conn)) out.push_back({cid, conn});
    }
  }
  return out;
}

std::vector<terminalLayoutClaim> terminalLayoutOwnership::peerOwnerClaims(const base::Context& ctx,
                                                                          const std::string& sessionID, uint64_t id) {
  std::vector<terminalLayoutClaim> claims;
  for (const peer& p : peersOf(sessionID, id, [](const terminalLayoutConnection& c) { return bool(c.claim); })) {
    base::Result<bool> owner = p.conn.probe(ctx);
    if (owner.ok() && *owner) claims.push_back(p.conn.claim);
  }
  return claims;
}

terminalLayoutOwnership::peerSize terminalLayoutOwnership::peerOwnerSize(const base::Context& ctx,
                                                                          const std::string& sessionID, uint64_t id) {
  for (const peer& p : peersOf(sessionID, id, [](const terminalLayoutConnection& c) { return bool(c.size); })) {
    base::Result<bool> owner = p.conn.probe(ctx);
    if (!owner.ok() || !*owner) continue;
    auto [cols, rows] = p.conn.size();
    if (cols != 0 && rows != 0) return {cols, rows, true};
  }
  return {};
}

// ---- the app's tracker ----

std::shared_ptr<terminalLayoutOwnership> app::tmuxLayoutOwnership() {
  std::lock_guard lock(mu);
  if (!tmuxLayoutRecords) {
    const base::Clock* c = clock;
    tmuxLayoutRecords = std::make_shared<terminalLayoutOwnership>(tmuxClientRetention, [c] { return c->Now(); });
  }
  return tmuxLayoutRecords;
}

// ---- the tmux lease's layout steps ----

ptyorch::SessionService tmuxLeaseLayout::sessions() const { return ptyorch::SessionService(a_->ptyHub().get()); }

uint64_t tmuxLeaseLayout::layoutConnection() {
  if (layoutID == 0) layoutID = a_->tmuxLayoutOwnership()->newConnection();
  return layoutID;
}

void tmuxLeaseLayout::registerLayout(const std::string& sessionID, const ptyorch::AttachPTY& session) {
  // A terminal opened without a device is never tracked.
  if (deviceID_.empty()) return;
  const ptyorch::SessionService svc = sessions();
  terminalLayoutProbe probe = [svc, sessionID, session](const base::Context& ctx) {
    return svc.TerminalLayoutOwned(ctx, sessionID, session);
  };
  a_->tmuxLayoutOwnership()->attach(deviceID_, sessionID, layoutConnection(), std::move(probe), nullptr, nullptr);
  layoutKey = {deviceID_, sessionID};
}

void tmuxLeaseLayout::releaseLayout(const base::Context& ctx, bool closing) {
  if (layoutKey.zero()) return;
  const uint64_t id = layoutConnection();
  std::shared_ptr<terminalLayoutOwnership> tracker = a_->tmuxLayoutOwnership();
  if (closing) {
    tracker->closeConnection(ctx, layoutKey.deviceID, layoutKey.sessionID, id);
  } else {
    tracker->detach(layoutKey.deviceID, layoutKey.sessionID, id);
  }
  layoutKey = {};
}

capturedLayout tmuxLeaseLayout::captureLayout(const base::Context& ctx, const std::string& sessionID,
                                              wsapi::TerminalLayoutIntent intent, const ptyorch::AttachPTY& current,
                                              const std::string& currentSessionID) {
  capturedLayout out;
  // A user's entry takes the layout whoever has it; nothing to look at.
  if (intent == 1) return out;
  base::Result<std::vector<int>> pids = sessions().TerminalLayoutOwnerPIDs(ctx, sessionID);
  if (pids) {
    out.ownerPIDs = std::move(*pids);
  } else {
    applog::Warn("PTY", "tmux layout owner snapshot terminal=%s session=%s failed: %v", terminalID_, sessionID,
                 pids.error());
  }
  if (current && currentSessionID == sessionID) {
    if (std::shared_ptr<ptysession::AttachHandle> handle = current->Attach()) {
      out.wasOwner = std::find(out.ownerPIDs.begin(), out.ownerPIDs.end(), handle->Pid) != out.ownerPIDs.end();
    }
  }
  if (intent == 2 && !deviceID_.empty()) {
    out.reconnectOwner = a_->tmuxLayoutOwnership()->reconnectOwner(ctx, deviceID_, sessionID, layoutConnection());
  }
  return out;
}

void tmuxLeaseLayout::settleLayout(const base::Context& ctx, const std::string& sessionID,
                                   wsapi::TerminalLayoutIntent intent, const capturedLayout& captured,
                                   const ptyorch::AttachPTY& session) {
  const bool claim = intent == 1 || captured.wasOwner || (intent == 2 && captured.reconnectOwner);
  const ptyorch::SessionService svc = sessions();
  base::Error err = claim ? svc.ClaimTerminalLayout(ctx, sessionID, session)
                          : svc.RestoreTerminalLayoutOwner(ctx, sessionID, session, captured.ownerPIDs);
  if (err && !ctx.Done().Fired()) {
    applog::Warn("PTY", "tmux layout settle terminal=%s session=%s claim=%t failed: %v", terminalID_, sessionID,
                 claim, err);
  }
}

namespace {

bool layoutTargetOwned(const tmuxLeaseLayout::leaseView& lease, const wsapi::TerminalTargetV3& target) {
  return !lease.closed && lease.session && target.SessionID == lease.sessionID &&
         target.BackendInstanceID == lease.backendInstanceID;
}

}  // namespace

base::Error tmuxLeaseLayout::ClaimLayout(const base::Context& ctx, const leaseView& lease,
                                         const wsapi::TerminalTargetV3& target, const errorMapper& mapErr) {
  if (!layoutTargetOwned(lease, target)) return wsapi::NewTerminalTargetError(wsapi::kCodeTargetNotOwned);
  const base::Context fenced = tmuxcli::WithExpectedServerGeneration(ctx, lease.generation);
  return mapErr(sessions().ClaimTerminalLayout(fenced, lease.sessionID, lease.session));
}

base::Result<wsapi::TerminalEffectiveSize> tmuxLeaseLayout::EffectiveTerminalSize(
    const base::Context& ctx, const leaseView& lease, const wsapi::TerminalTargetV3& target,
    const errorMapper& mapErr) {
  if (!layoutTargetOwned(lease, target)) return wsapi::NewTerminalTargetError(wsapi::kCodeTargetNotOwned);
  const base::Context fenced = tmuxcli::WithExpectedServerGeneration(ctx, lease.generation);
  base::Result<sessionclient::Size> size = sessions().TerminalEffectiveSize(fenced, lease.sessionID, lease.session);
  if (!size) return mapErr(size.error());
  return wsapi::TerminalEffectiveSize{size->Cols, size->Rows, true};
}

}  // namespace corvanta::app
