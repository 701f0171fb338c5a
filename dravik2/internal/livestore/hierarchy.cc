// A session's hierarchy (parent and catalog visibility) from conflicting
// claims: newer claims replace or confirm the stored row, and a conflicting
// claim of the same millisecond loses to a row that a later identical claim
// confirmed, or resets an unconfirmed one. Confirmations are published with
// the commit that carries them.
#include <algorithm>

#include "base/format/format.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore {

namespace detail {

void hierarchyConfirmations::publishLocked(const hierarchyConfirmationBatch& batch) {
  ++sequence;
  for (const stagedHierarchyConfirmation& c : batch.staged) {
    hierarchyConfirmation next{c.row, c.confirmedAt, sequence};
    auto it = entries.find(c.key);
    if (it != entries.end() && it->second.row == c.row) {
      next.confirmedAt = std::max(next.confirmedAt, it->second.confirmedAt);
    }
    entries[c.key] = next;
  }
}

bool hierarchyConfirmations::confirmedAfter(std::string_view kind, std::string_view session_id,
                                            const hierarchyRowState& row) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = entries.find({std::string(kind), std::string(session_id)});
  return it != entries.end() && it->second.row == row && row.at < it->second.confirmedAt;
}

}  // namespace detail

namespace {

constexpr size_t kConfirmationPruneAt = 10000;

}  // namespace

base::Result<std::pair<bool, bool>> Store::applyHierarchyUpdate(const base::Context& ctx, base::sqlite::Queryer& q,
                                                                detail::hierarchyConfirmationBatch& batch,
                                                                const domain::DetailUpdate& u) {
  const int64_t t = u.ObservedAt.UnixMilliseconds();
  detail::hierarchyRowState stored;
  if (base::Error e = q.QueryRow(ctx,
                                 "SELECT parent_session_id, catalog_visible, hierarchy_at_unix_ms FROM "
                                 "live_session_details WHERE agent_kind = ? AND agent_session_id = ?",
                                 u.AgentKind, u.AgentSessionID)
                          .Scan(&stored.parent, &stored.visible, &stored.at)) {
    return e;
  }
  if (stored.at > t) return std::pair<bool, bool>{false, false};
  std::string parent = !u.ParentSessionID.empty() ? u.ParentSessionID : u.ClearParentSessionID ? "" : stored.parent;
  int64_t visible = u.CatalogVisible ? (*u.CatalogVisible ? 1 : 0) : stored.visible;
  const detail::sessionKey key{u.AgentKind, u.AgentSessionID};
  if (stored.at == t) {
    bool conflict = (!u.ParentSessionID.empty() && u.ParentSessionID != stored.parent) ||
                    (u.ClearParentSessionID && !stored.parent.empty()) ||
                    (u.CatalogVisible && visible != stored.visible);
    if (!conflict) return std::pair<bool, bool>{false, false};
    bool staged = std::any_of(batch.staged.begin(), batch.staged.end(), [&](const auto& c) {
      return c.key == key && c.row == stored && c.confirmedAt > stored.at;
    });
    if (staged || hierarchyConfirmations.confirmedAfter(u.AgentKind, u.AgentSessionID, stored)) {
      return std::pair<bool, bool>{false, false};
    }
    // Neither claim can be preferred: no parent, and hidden where the kind
    // manages its hierarchy.
    parent.clear();
    if (detail::providerTrait(u.AgentKind, &api::v1::Traits::HierarchyManaged)) visible = 0;
    else visible = stored.visible;
  }
  if (parent != stored.parent || visible != stored.visible) {
    auto r = q.Exec(ctx,
                    "UPDATE live_session_details SET parent_session_id = ?, catalog_visible = ?, "
                    "hierarchy_at_unix_ms = ? WHERE agent_kind = ? AND agent_session_id = ?",
                    parent, visible, t, u.AgentKind, u.AgentSessionID);
    if (!r.ok()) return r.error();
    return std::pair<bool, bool>{true, detail::providerTrait(u.AgentKind, &api::v1::Traits::CatalogHidesChildren)};
  }
  if (stored.at == t) return std::pair<bool, bool>{false, false};
  if (stored.at < 0) {
    auto r = q.Exec(ctx,
                    "UPDATE live_session_details SET hierarchy_at_unix_ms = ? WHERE agent_kind = ? AND "
                    "agent_session_id = ?",
                    t, u.AgentKind, u.AgentSessionID);
    if (!r.ok()) return r.error();
    return std::pair<bool, bool>{true, false};
  }
  batch.staged.push_back({key, stored, t});
  return std::pair<bool, bool>{false, false};
}

base::Error Store::commitDetailTx(const base::Context& ctx, base::sqlite::Tx& tx,
                                  const detail::hierarchyConfirmationBatch& batch) {
  if (batch.staged.empty()) return tx.Commit();
  size_t entries = 0;
  {
    // Held across the commit: a confirmation becomes visible exactly with
    // the data it confirms.
    std::lock_guard<std::mutex> lock(hierarchyConfirmations.mu);
    if (base::Error e = tx.Commit()) return e;
    if (hierarchyConfirmations.afterCommit) hierarchyConfirmations.afterCommit();
    hierarchyConfirmations.publishLocked(batch);
    entries = hierarchyConfirmations.entries.size();
  }
  if (entries > kConfirmationPruneAt) pruneHierarchyConfirmations(ctx);
  return {};
}

base::Result<std::map<detail::sessionKey, detail::hierarchyRowState>> Store::hierarchyRowStates(
    const base::Context& ctx) {
  std::map<detail::sessionKey, detail::hierarchyRowState> out;
  auto rows = db->Query(ctx,
                        "SELECT agent_kind, agent_session_id, parent_session_id, catalog_visible, "
                        "hierarchy_at_unix_ms FROM live_session_details WHERE hierarchy_at_unix_ms >= 0");
  if (!rows.ok()) return rows.error();
  while (rows->Next()) {
    detail::sessionKey key;
    detail::hierarchyRowState row;
    if (base::Error e = rows->Scan(&key.first, &key.second, &row.parent, &row.visible, &row.at)) return e;
    out.emplace(std::move(key), std::move(row));
  }
  if (base::Error e = rows->Err()) return e;
  if (base::Error e = rows->Close()) return e;
  return out;
}

void Store::pruneHierarchyConfirmations(const base::Context& ctx) {
  uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(hierarchyConfirmations.mu);
    seen = hierarchyConfirmations.sequence;
  }
  // Read without the lock: entries published meanwhile carry a higher
  // sequence and are not judged against this snapshot.
  auto stored = hierarchyRowStates(ctx);
  if (!stored.ok()) return;
  std::lock_guard<std::mutex> lock(hierarchyConfirmations.mu);
  std::erase_if(hierarchyConfirmations.entries, [&](const auto& entry) {
    if (entry.second.sequence > seen) return false;
    auto it = stored->find(entry.first);
    return it == stored->end() || !(it->second == entry.second.row);
  });
}

}  // namespace dravik2::livestore
