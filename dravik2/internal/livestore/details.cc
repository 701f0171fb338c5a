// Detail updates of live sessions: titles, turns, pending interactions,
// hierarchy, tool calls and metadata, each delivery applied at most once.
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/format/format.h"
#include "base/text/text.h"
#include "dravik2/api/v1/codec.h"
#include "dravik2/api/v1/pending.h"
#include "dravik2/api/v1/session_detail.h"
#include "dravik2/internal/detailutil/detailutil.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore {

using base::Errorf;

namespace {

base::Error InvalidUpdate() { return base::New("invalid detail update"); }

api::v1::MetadataValue ToRecord(const domain::MetadataValue& v) {
  return {v.Value, v.Provenance, v.Freshness, v.Capability, v.Privacy, v.ObservedAt};
}

// The anonymous call id of a begin: "anon_" and 24 hex digits of SHA-256
// over the delivery id, or over the session, time and tool name.
std::string AnonymousCallID(const domain::DetailUpdate& u, int64_t t) {
  std::string seed = !u.DeliveryID.empty()
                         ? u.DeliveryID
                         : u.AgentSessionID + std::string(1, '\0') + std::to_string(t) + std::string(1, '\0') + u.ToolName;
  std::string digest = base::crypto::Sha256(seed);
  return "anon_" + base::encoding::HexEncode(std::string_view(digest).substr(0, 12));
}

// How many tool calls the session has, and how many of them are active.
// Both counts run on covering indexes (the primary key and the active-call
// index); the flag is a literal so that the partial index stays usable
// without the statement being planned again for each value.
struct ToolCounts {
  int64_t all = 0, active = 0;
  int64_t ended() const { return all - active; }
};

base::Result<ToolCounts> CountTools(const base::Context& ctx, detail::queryer& q, const domain::DetailUpdate& u) {
  ToolCounts n;
  if (base::Error e = q.QueryRow(ctx,
                                 "SELECT (SELECT count(*) FROM live_tools WHERE agent_kind = ?1 AND agent_session_id = "
                                 "?2), (SELECT count(*) FROM live_tools WHERE agent_kind = ?1 AND agent_session_id = ?2 "
                                 "AND active = 1)",
                                 u.AgentKind, u.AgentSessionID)
                          .Scan(&n.all, &n.active)) {
    return e;
  }
  return n;
}

base::Error TrimEndedTools(const base::Context& ctx, detail::queryer& q, const domain::DetailUpdate& u,
                           const ToolCounts& n) {
  // The trimming statement needs a temporary table, worth building only
  // when there is something to trim.
  if (n.ended() <= detail::kEndedToolsKept) return {};
  auto r = q.Exec(ctx,
                  "DELETE FROM live_tools WHERE agent_kind = ?1 AND agent_session_id = ?2 AND active = 0 AND call_id "
                  "NOT IN (SELECT call_id FROM live_tools WHERE agent_kind = ?1 AND agent_session_id = ?2 AND active "
                  "= 0 ORDER BY last_event_at_unix_ms DESC, call_id DESC LIMIT ?3)",
                  u.AgentKind, u.AgentSessionID, detail::kEndedToolsKept);
  return r.ok() ? base::Error() : r.error();
}

base::Error TrimEndedTools(const base::Context& ctx, detail::queryer& q, const domain::DetailUpdate& u) {
  base::Result<ToolCounts> n = CountTools(ctx, q, u);
  if (!n.ok()) return n.error();
  return TrimEndedTools(ctx, q, u, *n);
}

}  // namespace

namespace detail {

base::Result<bool> receiptTrimmedTx(const base::Context& ctx, queryer& q, const deferredReceiptTrim& trim,
                                    std::string_view delivery_id) {
  // Before the first receipt of the run nothing was trimmed; after it, every
  // trim kept the newest receipts, and since then receipts were only added.
  if (trim.added == 0) return false;
  int64_t newer = 0;
  if (base::Error e = q.QueryRow(ctx,
                                 "SELECT count(*) FROM (SELECT 1 FROM live_detail_deliveries WHERE receipt_seq > "
                                 "(SELECT receipt_seq FROM live_detail_deliveries WHERE delivery_id = ?) LIMIT ?)",
                                 delivery_id, kDetailReceiptLimit)
                          .Scan(&newer)) {
    return e;
  }
  return newer >= kDetailReceiptLimit;
}

base::Error finishReceiptTrimTx(const base::Context& ctx, queryer& q, const deferredReceiptTrim& trim) {
  if (trim.added == 0) return {};
  return keepNewest(ctx, q, "live_detail_deliveries", "receipt_seq", kDetailReceiptLimit);
}

base::Result<bool> applyTitleUpdate(const base::Context& ctx, queryer& q, const domain::DetailUpdate& u) {
  auto r = q.Exec(ctx,
                  "UPDATE live_sessions SET title = ?1, title_source = ?2, identity_revision = identity_revision + 1 "
                  "WHERE agent_kind = ?3 AND agent_session_id = ?4 AND (title != ?1 OR title_source != ?2)",
                  u.Title, u.TitleSource, u.AgentKind, u.AgentSessionID);
  if (!r.ok()) return r.error();
  if (r->rows_affected == 0) return false;
  // A session held by the content gate is not in the catalog.
  base::Result<bool> pending = contentPendingTx(ctx, q, u.AgentKind, u.AgentSessionID);
  if (!pending.ok()) return pending.error();
  return !*pending;
}

base::Result<bool> applyToolUpdate(const base::Context& ctx, queryer& q, const domain::DetailUpdate& u) {
  if (u.ToolEvent != domain::kToolEventBegin && u.ToolEvent != domain::kToolEventEnd) {
    return base::New("invalid tool event");
  }
  const int64_t t = u.ObservedAt.UnixMilliseconds();
  const bool exact = !u.ToolCallID.empty();
  const std::string quality(exact ? domain::kCorrelationExact : domain::kCorrelationAnonymous);
  if (u.ToolEvent == domain::kToolEventEnd) {
    if (!exact) {
      auto r = q.Exec(ctx,
                      "DELETE FROM live_tools WHERE rowid = (SELECT rowid FROM live_tools WHERE agent_kind = ?1 AND "
                      "agent_session_id = ?2 AND active = 1 AND correlation_quality = 'anonymous' AND (?3 = '' OR "
                      "name = ?3) ORDER BY started_at_unix_ms ASC, call_id ASC LIMIT 1)",
                      u.AgentKind, u.AgentSessionID, u.ToolName);
      if (!r.ok()) return r.error();
      return r->rows_affected > 0;
    }
    if (base::Error e = TrimEndedTools(ctx, q, u)) return e;
    auto r = q.Exec(ctx,
                    "INSERT INTO live_tools(agent_kind, agent_session_id, call_id, name, started_at_unix_ms, "
                    "last_event_at_unix_ms, active, correlation_quality) VALUES (?1, ?2, ?3, ?4, ?5, ?5, 0, 'exact')\n"
                    "ON CONFLICT(agent_kind, agent_session_id, call_id) DO UPDATE SET active = 0, "
                    "last_event_at_unix_ms = excluded.last_event_at_unix_ms WHERE live_tools.last_event_at_unix_ms < "
                    "excluded.last_event_at_unix_ms OR (live_tools.last_event_at_unix_ms = "
                    "excluded.last_event_at_unix_ms AND live_tools.active = 1)",
                    u.AgentKind, u.AgentSessionID, u.ToolCallID, u.ToolName, t);
    if (!r.ok()) return r.error();
    return r->rows_affected > 0;
  }

  std::string call_id = u.ToolCallID;
  if (!exact) {
    call_id = AnonymousCallID(u, t);
    if (base::Error e = TrimEndedTools(ctx, q, u)) return e;
    if (u.DeliveryID.empty()) {
      // Without a delivery id two begins of one instant and tool are two
      // calls.
      const std::string base_id = call_id;
      for (int n = 1;; ++n) {
        int64_t taken = 0;
        if (base::Error e = q.QueryRow(ctx,
                                       "SELECT count(*) FROM live_tools WHERE agent_kind = ? AND agent_session_id = ? "
                                       "AND call_id = ?",
                                       u.AgentKind, u.AgentSessionID, call_id)
                                .Scan(&taken)) {
          return e;
        }
        if (taken == 0) break;
        call_id = base_id + "_" + std::to_string(n);
      }
    }
  }
  std::optional<bool> stored_active;
  int64_t stored_last = 0;
  bool active = false;
  base::Error err = q.QueryRow(ctx,
                               "SELECT active, last_event_at_unix_ms FROM live_tools WHERE agent_kind = ? AND "
                               "agent_session_id = ? AND call_id = ?",
                               u.AgentKind, u.AgentSessionID, call_id)
                        .Scan(&active, &stored_last);
  if (!err) {
    stored_active = active;
    if (stored_last >= t) return false;
  } else if (!base::Is(err, base::sqlite::ErrNoRows)) {
    return err;
  }
  base::Result<ToolCounts> counts = CountTools(ctx, q, u);
  if (!counts.ok()) return counts.error();
  if (!stored_active.value_or(false) && counts->active >= kActiveToolLimit) {
    return base::New("active tool limit exceeded");
  }
  if (exact) {
    if (base::Error e = TrimEndedTools(ctx, q, u, *counts)) return e;
  }
  auto r = q.Exec(ctx,
                  "INSERT INTO live_tools(agent_kind, agent_session_id, call_id, name, started_at_unix_ms, "
                  "last_event_at_unix_ms, active, correlation_quality) VALUES (?1, ?2, ?3, ?4, ?5, ?5, 1, ?6)\n"
                  "ON CONFLICT(agent_kind, agent_session_id, call_id) DO UPDATE SET name = excluded.name, "
                  "started_at_unix_ms = excluded.started_at_unix_ms, last_event_at_unix_ms = "
                  "excluded.last_event_at_unix_ms, active = 1, correlation_quality = excluded.correlation_quality "
                  "WHERE live_tools.last_event_at_unix_ms < excluded.last_event_at_unix_ms",
                  u.AgentKind, u.AgentSessionID, call_id, u.ToolName, t, quality);
  if (!r.ok()) return r.error();
  return r->rows_affected > 0;
}

base::Result<bool> applyMetadataUpdate(const base::Context& ctx, queryer& q, const domain::DetailUpdate& u) {
  std::string stored_json;
  if (base::Error e = q.QueryRow(ctx,
                                 "SELECT metadata_json FROM live_session_details WHERE agent_kind = ? AND "
                                 "agent_session_id = ?",
                                 u.AgentKind, u.AgentSessionID)
                          .Scan(&stored_json)) {
    return e;
  }
  api::v1::SessionMetadata stored;
  if (stored_json != "{}") {
    if (base::Error e = api::v1::detail::DecodeRecord(stored_json, stored)) return e;
  }
  auto take = [](api::v1::MetadataValue& have, const domain::MetadataValue& next) {
    if (!next.Value.empty() && !next.ObservedAt.Before(have.ObservedAt)) have = ToRecord(next);
  };
  take(stored.Model, u.Metadata.Model);
  take(stored.Repository, u.Metadata.Repository);
  take(stored.Branch, u.Metadata.Branch);
  take(stored.Worktree, u.Metadata.Worktree);
  if (u.ClearProviderVersion && !u.ObservedAt.Before(stored.ProviderVersion.ObservedAt)) {
    domain::MetadataValue unknown = detailutil::UnknownMetadata();
    unknown.ObservedAt = u.ObservedAt;
    stored.ProviderVersion = ToRecord(unknown);
  } else {
    take(stored.ProviderVersion, u.Metadata.ProviderVersion);
  }
  base::Result<std::string> encoded = api::v1::detail::Marshal(stored);
  if (!encoded.ok()) return encoded.error();
  if (*encoded == stored_json) return false;
  auto r = q.Exec(ctx, "UPDATE live_session_details SET metadata_json = ? WHERE agent_kind = ? AND agent_session_id = ?",
                  *encoded, u.AgentKind, u.AgentSessionID);
  if (!r.ok()) return r.error();
  return true;
}

}  // namespace detail

base::Error Store::validateDetailUpdate(const base::Context&, const domain::DetailUpdate& u) const {
  if (!db || !domain::IsValidAgentKind(u.AgentKind) || u.AgentSessionID.empty() || u.ObservedAt.IsZero() ||
      u.ObservedAt.UnixMilliseconds() < 0) {
    return InvalidUpdate();
  }
  if (u.DeliveryID.size() > 128) return InvalidUpdate();
  if (u.ClearParentSessionID && !u.ParentSessionID.empty()) return InvalidUpdate();
  if (u.ClearPendingInteraction && !u.PendingInteractionJSON.empty()) return InvalidUpdate();
  if (!u.PendingInteractionJSON.empty() &&
      !detail::providerTrait(u.AgentKind, &api::v1::Traits::LivePendingProjection)) {
    return InvalidUpdate();
  }
  if (u.CatalogVisible && !detail::providerTrait(u.AgentKind, &api::v1::Traits::HierarchyManaged)) {
    return InvalidUpdate();
  }
  if (u.Title.size() > 1024 || !base::text::ValidUTF8(u.Title) || u.Title.find('\0') != std::string::npos) {
    return InvalidUpdate();
  }
  if (!u.TitleSource.empty() &&
      (u.Title.empty() || (u.TitleSource != domain::kTitleSourceAgent && u.TitleSource != domain::kTitleSourceFallback &&
                           u.TitleSource != domain::kTitleSourceCorvanta))) {
    return InvalidUpdate();
  }
  if (!u.PendingInteractionJSON.empty()) {
    api::v1::PendingInteraction p;
    if (p.UnmarshalJSON(u.PendingInteractionJSON) || p.Provider != u.AgentKind || p.NativeCallID != u.ToolCallID) {
      return base::New("invalid pending interaction update");
    }
    base::Result<std::string> again = api::v1::detail::Marshal(p);
    if (!again.ok() || *again != u.PendingInteractionJSON) {
      return base::New("non-canonical pending interaction update");
    }
  }
  return {};
}

base::Error Store::applyDetailUpdateTx(const base::Context& ctx, base::sqlite::Queryer& q,
                                       detail::hierarchyConfirmationBatch& batch, detail::insertedSessions* inserted,
                                       const domain::DetailUpdate& u, detail::deferredReceiptTrim* trim) {
  const int64_t t = u.ObservedAt.UnixMilliseconds();
  int64_t sessions = 0;
  if (base::Error e = q.QueryRow(ctx,
                                 "SELECT count(*) FROM live_sessions WHERE agent_kind = ? AND agent_session_id = ?",
                                 u.AgentKind, u.AgentSessionID)
                          .Scan(&sessions)) {
    return e;
  }
  if (sessions == 0) return ErrSessionNotFound;
  base::Result<bool> tombstoned = detail::deliveryTombstoned(ctx, q, u.DeliveryID);
  if (!tombstoned.ok()) return tombstoned.error();
  if (*tombstoned) return {};
  if (!u.DeliveryID.empty()) {
    auto receipt = q.Exec(ctx,
                          "INSERT INTO live_detail_deliveries(delivery_id, agent_kind, agent_session_id, "
                          "applied_at_unix_ms) VALUES (?, ?, ?, ?) ON CONFLICT(delivery_id) DO NOTHING",
                          u.DeliveryID, u.AgentKind, u.AgentSessionID, t);
    if (!receipt.ok()) return receipt.error();
    if (receipt->rows_affected == 0) {
      // Applied before, unless trimming after each receipt would have
      // dropped that receipt by now: then it is written afresh.
      base::Result<bool> gone = trim != nullptr ? detail::receiptTrimmedTx(ctx, q, *trim, u.DeliveryID) : false;
      if (!gone.ok()) return gone.error();
      if (!*gone) return {};
      auto dropped = q.Exec(ctx, "DELETE FROM live_detail_deliveries WHERE delivery_id = ?", u.DeliveryID);
      if (!dropped.ok()) return dropped.error();
      auto again = q.Exec(ctx,
                          "INSERT INTO live_detail_deliveries(delivery_id, agent_kind, agent_session_id, "
                          "applied_at_unix_ms) VALUES (?, ?, ?, ?)",
                          u.DeliveryID, u.AgentKind, u.AgentSessionID, t);
      if (!again.ok()) return again.error();
    }
    if (trim != nullptr) {
      ++trim->added;
    } else if (base::Error e = detail::keepNewest(ctx, q, "live_detail_deliveries", "receipt_seq",
                                                  detail::kDetailReceiptLimit)) {
      return e;
    }
  }
  auto made = q.Exec(ctx,
                     "INSERT INTO live_session_details(agent_kind, agent_session_id) VALUES (?, ?) "
                     "ON CONFLICT(agent_kind, agent_session_id) DO NOTHING",
                     u.AgentKind, u.AgentSessionID);
  if (!made.ok()) return made.error();

  bool catalog = false, changed = false;
  if (!u.Title.empty()) {
    base::Result<bool> r = detail::applyTitleUpdate(ctx, q, u);
    if (!r.ok()) return r.error();
    catalog = *r;
  }
  auto exec = [&](std::string_view sql, auto... args) -> base::Error {
    auto r = q.Exec(ctx, sql, args...);
    if (!r.ok()) return r.error();
    if (r->rows_affected > 0) changed = true;
    return {};
  };
  if (!u.TurnID.empty() && !u.ClearCurrentTurn) {
    if (base::Error e = exec("UPDATE live_session_details SET current_turn_id = ?1, current_turn_at_unix_ms = ?2 "
                             "WHERE agent_kind = ?3 AND agent_session_id = ?4 AND current_turn_at_unix_ms <= ?2",
                             u.TurnID, t, u.AgentKind, u.AgentSessionID)) {
      return e;
    }
  }
  if (u.ClearCurrentTurn) {
    if (base::Error e = exec("UPDATE live_session_details SET current_turn_id = '', current_turn_at_unix_ms = ?1 "
                             "WHERE agent_kind = ?2 AND agent_session_id = ?3 AND current_turn_at_unix_ms <= ?1 AND "
                             "current_turn_id != '' AND (?4 = '' OR current_turn_id = ?4)",
                             t, u.AgentKind, u.AgentSessionID, u.TurnID)) {
      return e;
    }
  }
  if (!u.PendingInteractionJSON.empty()) {
    // A second interaction of the same millisecond replaces the first; a
    // withdrawal of that millisecond is not overturned.
    if (base::Error e = exec("UPDATE live_session_details SET pending_interaction_json = ?1, pending_call_id = ?2, "
                             "pending_interaction_at_unix_ms = ?3 WHERE agent_kind = ?4 AND agent_session_id = ?5 AND "
                             "(pending_interaction_at_unix_ms < ?3 OR (pending_interaction_at_unix_ms = ?3 AND "
                             "pending_interaction_json != ''))",
                             u.PendingInteractionJSON, u.ToolCallID, t, u.AgentKind, u.AgentSessionID)) {
      return e;
    }
  }
  if (u.ClearPendingInteraction) {
    if (base::Error e = exec("UPDATE live_session_details SET pending_interaction_json = '', pending_call_id = '', "
                             "pending_interaction_at_unix_ms = ?1 WHERE agent_kind = ?2 AND agent_session_id = ?3 AND "
                             "pending_interaction_at_unix_ms <= ?1 AND ((?4 != '' AND pending_call_id = ?4) OR (?4 = '' "
                             "AND (?5 = '' OR current_turn_id = ?5 OR current_turn_id = '')))",
                             t, u.AgentKind, u.AgentSessionID, u.ToolCallID, u.TurnID)) {
      return e;
    }
  }
  if (!u.ParentSessionID.empty() || u.ClearParentSessionID || u.CatalogVisible) {
    base::Result<std::pair<bool, bool>> h = applyHierarchyUpdate(ctx, q, batch, u);
    if (!h.ok()) return h.error();
    changed = changed || h->first;
    catalog = catalog || h->second;
  }
  if (!u.ToolEvent.empty()) {
    base::Result<bool> r = detail::applyToolUpdate(ctx, q, u);
    if (!r.ok()) return r.error();
    changed = changed || *r;
  }
  const domain::SessionMetadata& m = u.Metadata;
  if (!m.Model.Value.empty() || !m.ProviderVersion.Value.empty() || !m.Repository.Value.empty() ||
      !m.Branch.Value.empty() || !m.Worktree.Value.empty() || u.ClearProviderVersion) {
    base::Result<bool> r = detail::applyMetadataUpdate(ctx, q, u);
    if (!r.ok()) return r.error();
    changed = changed || *r;
  }
  if (changed) {
    auto r = q.Exec(ctx,
                    "UPDATE live_session_details SET detail_version = detail_version + 1 WHERE agent_kind = ? AND "
                    "agent_session_id = ?",
                    u.AgentKind, u.AgentSessionID);
    if (!r.ok()) return r.error();
  }
  if (catalog) {
    base::Error e = inserted != nullptr ? detail::bumpCatalog(ctx, q, *inserted, u.AgentKind, u.AgentSessionID)
                                        : detail::bumpCatalog(ctx, q);
    if (e) return e;
  }
  return {};
}

base::Error Store::ApplyDetailUpdate(const base::Context& ctx, const domain::DetailUpdate& update) {
  if (base::Error e = validateDetailUpdate(ctx, update)) return e;
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return tx.error();
  detail::hierarchyConfirmationBatch batch;
  if (base::Error e = applyDetailUpdateTx(ctx, **tx, batch, nullptr, update)) return e;
  return commitDetailTx(ctx, **tx, batch);
}

}  // namespace dravik2::livestore
