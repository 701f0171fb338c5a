// Catalog bookkeeping of every write: the change sequence with its deferral
// for sessions the same transaction inserted, the session capacity and its
// eviction order, and the catalog page cursor.
#include <algorithm>

#include "base/base64/base64.h"
#include "base/format/format.h"
#include "base/json/json.h"
#include "dravik2/internal/identity/identity.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore {

using base::Errorf;

namespace detail {

namespace {

int64_t SessionCapacity() { return liveSessionCapacity > 0 ? liveSessionCapacity : 5000; }
int64_t PendingCapacity() { return contentPendingCapacity > 0 ? contentPendingCapacity : 500; }

// Numbers the pending sessions by keep position (bound ?1 is now). Within
// each kind and probed-empty group the kind rank orders probed-empty sessions
// by probe order, then every group newest first; the keep position puts the
// sessions not proven empty first, then interleaves the kinds by rank. The
// highest positions go first, in the capacity pass and in the pending bound.
std::string PendingKeepCTE() {
  return "pending_probe AS (\n"
         "  SELECT s.rowid AS rid, s.agent_kind AS agent_kind, s.last_activity_at_unix_ms AS last_activity,\n"
         "    s.global_session_id AS gsid, pr.probe_seq AS probe_seq,\n"
         "    CASE WHEN pr.last_activity_at_unix_ms = s.last_activity_at_unix_ms AND NOT " +
         interactiveSQL("?1") +
         " THEN 1 ELSE 0 END AS probed_empty\n"
         "  FROM live_content_pending p\n"
         "  CROSS JOIN live_sessions s ON s.agent_kind = p.agent_kind AND s.agent_session_id = p.agent_session_id\n"
         "  LEFT JOIN live_session_details d ON d.agent_kind = s.agent_kind AND d.agent_session_id = "
         "s.agent_session_id\n"
         "  LEFT JOIN live_content_probes pr ON pr.agent_kind = s.agent_kind AND pr.agent_session_id = "
         "s.agent_session_id\n"
         "),\n"
         "pending_rank AS (\n"
         "  SELECT rid, agent_kind, probed_empty, row_number() OVER (PARTITION BY agent_kind, probed_empty\n"
         "    ORDER BY CASE WHEN probed_empty = 1 THEN probe_seq END ASC, last_activity DESC, gsid ASC) AS kind_rank\n"
         "  FROM pending_probe\n"
         "),\n"
         "pending_keep AS (\n"
         "  SELECT rid, probed_empty,\n"
         "    row_number() OVER (ORDER BY probed_empty ASC, kind_rank ASC, agent_kind ASC) AS keep_pos\n"
         "  FROM pending_rank\n"
         ")\n";
}

std::string LiveRuntimeSQL(std::string_view now) {
  return base::Sprintf(
      "EXISTS (SELECT 1 FROM live_runtimes r WHERE r.agent_kind = s.agent_kind AND r.agent_session_id = "
      "s.agent_session_id AND r.evidence_expires_at_unix_ms > %s)",
      now);
}

std::optional<provider::Descriptor> LookupDescriptor(std::string_view kind) { return provider::Lookup(kind); }

// The first session of the eviction order, found by look-ups that stop at
// their first match instead of ordering every session (bound ?1 is now).
//
// Probed-empty pending sessions go first: taking the highest keep
// position first is the same as taking, from the kind with the most of them
// (the later kind on a tie), the one probed last. Each kind's probe records
// bound its count from above, so only kinds that can still win are counted,
// and when all records are of one kind nothing is counted at all.
std::string ProbedEmptyFrom() {
  return "FROM live_content_probes pr\n"
         "CROSS JOIN live_content_pending p ON p.agent_kind = pr.agent_kind AND p.agent_session_id = "
         "pr.agent_session_id\n"
         "CROSS JOIN live_sessions s ON s.agent_kind = pr.agent_kind AND s.agent_session_id = pr.agent_session_id\n"
         "  AND s.last_activity_at_unix_ms = pr.last_activity_at_unix_ms\n"
         "LEFT JOIN live_session_details d ON d.agent_kind = s.agent_kind AND d.agent_session_id = "
         "s.agent_session_id\n"
         "WHERE NOT " +
         interactiveSQL("?1") + "\n";
}

// Two index look-ups: whether probe records exist, and whether of one kind.
const std::string& ProbeKindRangeSQL() {
  static const std::string& sql =
      *new std::string("SELECT COALESCE((SELECT min(agent_kind) FROM live_content_probes), ''), "
                       "COALESCE((SELECT max(agent_kind) FROM live_content_probes), '')");
  return sql;
}

const std::string& ProbeKindsSQL() {
  static const std::string& sql =
      *new std::string("SELECT agent_kind, count(*) FROM live_content_probes GROUP BY agent_kind");
  return sql;
}

const std::string& ProbedEmptyCountSQL() {
  static const std::string& sql = *new std::string("SELECT count(*) " + ProbedEmptyFrom() + "  AND pr.agent_kind = ?2");
  return sql;
}

// The unary + keeps the kind from choosing the index, so the walk follows
// probe_seq downwards and stops at the first probed-empty session.
const std::string& LastProbedEmptySQL() {
  static const std::string& sql = *new std::string("SELECT s.rowid " + ProbedEmptyFrom() +
                                                   "  AND +pr.agent_kind = ?2\nORDER BY pr.probe_seq DESC LIMIT 1");
  return sql;
}

// Next, hidden children and invisible sessions outside the content gate.
const std::string& FirstHiddenChildSQL() {
  static const std::string& sql = *new std::string(
      "SELECT s.rowid FROM live_session_details d\n"
      "CROSS JOIN live_sessions s ON s.agent_kind = d.agent_kind AND s.agent_session_id = d.agent_session_id\n"
      "WHERE (d.parent_session_id <> '' OR d.catalog_visible = 0) AND d.agent_kind IN (" +
      evictionPrefersHiddenChildrenKindsSQL() +
      ")\n"
      "  AND NOT EXISTS (SELECT 1 FROM live_content_pending p WHERE p.agent_kind = s.agent_kind AND "
      "p.agent_session_id = s.agent_session_id)\n"
      "ORDER BY " +
      LiveRuntimeSQL("?1") + " ASC, s.last_activity_at_unix_ms ASC, s.global_session_id ASC LIMIT 1");
  return sql;
}

// When every session is an ordinary one: the oldest without an unexpired
// runtime, walking the activity index from its start; else the oldest.
const std::string& OldestWithoutRuntimeSQL() {
  static const std::string& sql = *new std::string(
      "SELECT s.rowid FROM live_sessions s WHERE NOT " + LiveRuntimeSQL("?1") +
      "\nORDER BY s.last_activity_at_unix_ms ASC, s.global_session_id ASC LIMIT 1");
  return sql;
}

constexpr const char* kOldestSQL =
    "SELECT rowid FROM live_sessions ORDER BY last_activity_at_unix_ms ASC, global_session_id ASC LIMIT 1";

// Runs a one-column row query; no row is nullopt.
base::Result<std::optional<int64_t>> OptionalRowID(const base::Context& ctx, queryer& q, const std::string& sql,
                                                   int64_t now_ms, const std::string& kind = "") {
  int64_t rowid = 0;
  base::Error e = kind.empty() ? q.QueryRow(ctx, sql, now_ms).Scan(&rowid)
                               : q.QueryRow(ctx, sql, now_ms, kind).Scan(&rowid);
  if (base::Is(e, base::sqlite::ErrNoRows)) return std::optional<int64_t>();
  if (e) return e;
  return std::optional<int64_t>(rowid);
}

base::Result<std::optional<int64_t>> LastProbedEmpty(const base::Context& ctx, queryer& q, int64_t now_ms) {
  std::string lowest, highest;
  if (base::Error e = q.QueryRow(ctx, ProbeKindRangeSQL()).Scan(&lowest, &highest)) return e;
  if (lowest.empty()) return std::optional<int64_t>();
  if (lowest == highest) return OptionalRowID(ctx, q, LastProbedEmptySQL(), now_ms, lowest);
  std::vector<std::pair<std::string, int64_t>> kinds;
  {
    auto rows = q.Query(ctx, ProbeKindsSQL());
    if (!rows.ok()) return rows.error();
    while (rows->Next()) {
      std::pair<std::string, int64_t> k;
      if (base::Error e = rows->Scan(&k.first, &k.second)) return e;
      kinds.push_back(std::move(k));
    }
    if (base::Error e = rows->Err()) return e;
    if (base::Error e = rows->Close()) return e;
  }
  std::sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first > b.first;
  });
  std::string best_kind;
  int64_t best = 0;
  for (const auto& [kind, bound] : kinds) {
    if (bound < best || (bound == best && kind < best_kind)) break;
    int64_t n = 0;
    if (base::Error e = q.QueryRow(ctx, ProbedEmptyCountSQL(), now_ms, kind).Scan(&n)) return e;
    if (n > best || (n > 0 && n == best && kind > best_kind)) {
      best = n;
      best_kind = kind;
    }
  }
  if (best_kind.empty()) return std::optional<int64_t>();
  return OptionalRowID(ctx, q, LastProbedEmptySQL(), now_ms, best_kind);
}

// Runs a statement returning session keys and collects them.
base::Error ReadKeys(const base::Context& ctx, queryer& q, const std::string& sql,
                     const std::vector<base::sqlite::Arg>& args, std::vector<sessionKey>* keys) {
  auto rows = q.QueryArgs(ctx, sql, args);
  if (!rows.ok()) return rows.error();
  while (rows->Next()) {
    sessionKey key;
    if (base::Error e = rows->Scan(&key.first, &key.second)) return e;
    keys->push_back(std::move(key));
  }
  if (base::Error e = rows->Err()) return e;
  return rows->Close();
}

// Probe records have no foreign key: an evicted session's record would
// otherwise outlive it, and a session coming back with the same activity
// time would count as probed empty before any probe saw it.
base::Error forgetProbes(const base::Context& ctx, queryer& q, const std::vector<sessionKey>& evicted) {
  for (const sessionKey& key : evicted) {
    if (base::Error e = forgetContentProbeTx(ctx, q, key.first, key.second)) return e;
  }
  return {};
}

base::Error EvictPendingSurplus(const base::Context& ctx, queryer& q, int64_t now_ms) {
  std::vector<sessionKey> evicted;
  if (base::Error e = ReadKeys(ctx, q, evictPendingSQL(), {now_ms, PendingCapacity()}, &evicted)) {
    return Errorf("evict pending content sessions: %w", e);
  }
  return forgetProbes(ctx, q, evicted);
}

// The first session of the eviction order as one expression, for probe
// records of at most one kind (the usual case): the walk then needs no kind,
// and the first look-up that finds a session decides. NULL when the records
// are of several kinds, which FirstToEvict settles.
std::string FirstToEvictExpr() {
  return "CASE WHEN (SELECT min(agent_kind) FROM live_content_probes) IS "
         "(SELECT max(agent_kind) FROM live_content_probes) THEN COALESCE(\n"
         "  (SELECT s.rowid " +
         ProbedEmptyFrom() + "  ORDER BY pr.probe_seq DESC LIMIT 1),\n  (" + FirstHiddenChildSQL() + "),\n  (" +
         OldestWithoutRuntimeSQL() + "),\n  (" + kOldestSQL + ")) END";
}

struct Victim {
  int64_t rowid = 0;
  sessionKey key;
};

base::Result<std::optional<int64_t>> FirstToEvict(const base::Context& ctx, queryer& q, int64_t now_ms) {
  auto probed = LastProbedEmpty(ctx, q, now_ms);
  if (!probed.ok() || probed->has_value()) return probed;
  auto hidden = OptionalRowID(ctx, q, FirstHiddenChildSQL(), now_ms);
  if (!hidden.ok() || hidden->has_value()) return hidden;
  auto plain = OptionalRowID(ctx, q, OldestWithoutRuntimeSQL(), now_ms);
  if (!plain.ok() || plain->has_value()) return plain;
  return OptionalRowID(ctx, q, kOldestSQL, now_ms);
}

// The next session to evict: by one statement, or, with probe records of
// several kinds, by FirstToEvict's look-ups.
base::Result<std::optional<Victim>> NextVictim(const base::Context& ctx, queryer& q, int64_t now_ms) {
  Victim v;
  base::Error e = q.QueryRow(ctx, nextToEvictSQL(), now_ms).Scan(&v.rowid, &v.key.first, &v.key.second);
  if (!e) return std::optional<Victim>(std::move(v));
  if (!base::Is(e, base::sqlite::ErrNoRows)) return e;
  auto rowid = FirstToEvict(ctx, q, now_ms);
  if (!rowid.ok()) return rowid.error();
  if (!rowid->has_value()) return std::optional<Victim>();
  v.rowid = **rowid;
  if (base::Error e = q.QueryRow(ctx, "SELECT agent_kind, agent_session_id FROM live_sessions WHERE rowid = ?", v.rowid)
                          .Scan(&v.key.first, &v.key.second)) {
    return e;
  }
  return std::optional<Victim>(std::move(v));
}

base::Result<std::vector<sessionKey>> EvictSurplus(const base::Context& ctx, queryer& q, int64_t now_ms,
                                                   int64_t surplus) {
  std::vector<sessionKey> evicted;
  if (surplus <= evictOneByOneLimit) {
    // A write adds a session or a few: finding each victim by look-ups is far
    // cheaper than ordering all sessions. Taking the first of the order one
    // at a time gives the same sessions, since a session's place in the
    // order depends on nothing but itself and the probed-empty sessions
    // ahead of it, which leave in the same order.
    for (int64_t i = 0; i < surplus; ++i) {
      auto victim = NextVictim(ctx, q, now_ms);
      if (!victim.ok()) return Errorf("evict live sessions: %w", victim.error());
      if (!victim->has_value()) break;
      Victim& v = **victim;
      auto r = q.Exec(ctx, "DELETE FROM live_sessions WHERE rowid = ?", v.rowid);
      if (!r.ok()) return Errorf("evict live sessions: %w", r.error());
      if (base::Error e = forgetContentProbeTx(ctx, q, v.key.first, v.key.second)) return e;
      evicted.push_back(std::move(v.key));
    }
    return evicted;
  }
  auto rows = q.Query(ctx, evictOverflowSQL(), now_ms, surplus);
  if (!rows.ok()) return Errorf("evict live sessions: %w", rows.error());
  while (rows->Next()) {
    sessionKey key;
    if (base::Error e = rows->Scan(&key.first, &key.second)) return Errorf("scan evicted live session: %w", e);
    evicted.push_back(std::move(key));
  }
  if (base::Error e = rows->Err()) return Errorf("evict live sessions: %w", e);
  if (base::Error e = rows->Close()) return Errorf("evict live sessions: %w", e);
  if (base::Error e = forgetProbes(ctx, q, evicted)) return e;
  return evicted;
}

}  // namespace

// Leaked on purpose: read by any thread until exit.
const std::string& nextToEvictSQL() {
  static const std::string& sql = *new std::string(
      "SELECT rowid, agent_kind, agent_session_id FROM live_sessions WHERE rowid = " + FirstToEvictExpr());
  return sql;
}

const std::string& evictOverflowSQL() {
  static const std::string& sql = *new std::string(
      "WITH " + PendingKeepCTE() +
      "DELETE FROM live_sessions WHERE rowid IN (\n"
      "  SELECT s.rowid FROM live_sessions s\n"
      "  LEFT JOIN live_session_details d ON d.agent_kind = s.agent_kind AND d.agent_session_id = "
      "s.agent_session_id\n"
      "  LEFT JOIN pending_keep k ON k.rid = s.rowid\n"
      "  ORDER BY\n"
      "    CASE WHEN k.probed_empty = 1 THEN 0\n"
      "      WHEN k.rid IS NULL AND s.agent_kind IN (" +
      evictionPrefersHiddenChildrenKindsSQL() +
      ")\n"
      "        AND (COALESCE(d.parent_session_id, '') <> '' OR COALESCE(d.catalog_visible, 1) = 0) THEN 1\n"
      "      ELSE 2 END ASC,\n"
      "    CASE WHEN k.probed_empty = 1 THEN k.keep_pos ELSE 0 END DESC,\n"
      "    " +
      LiveRuntimeSQL("?1") +
      " ASC,\n"
      "    s.last_activity_at_unix_ms ASC, s.global_session_id ASC\n"
      "  LIMIT ?2)\n"
      "RETURNING agent_kind, agent_session_id");
  return sql;
}

const std::string& evictPendingSQL() {
  static const std::string& sql = *new std::string(
      "WITH " + PendingKeepCTE() +
      "DELETE FROM live_sessions WHERE rowid IN (SELECT rid FROM pending_keep WHERE keep_pos > ?2)\n"
      "RETURNING agent_kind, agent_session_id");
  return sql;
}

std::optional<provider::Descriptor> (*lookupDescriptor)(std::string_view kind) = LookupDescriptor;

bool providerTrait(std::string_view kind, bool api::v1::Traits::*trait) {
  std::optional<provider::Descriptor> d = lookupDescriptor(kind);
  return d.has_value() && (*d).*trait;
}

std::string interactiveSQL(std::string_view now) {
  return base::Sprintf(
      "(((s.working = 1 OR s.needs_user = 1) AND s.evidence_expires_at_unix_ms > %s)\n"
      "    OR COALESCE(d.pending_interaction_json, '') <> ''\n"
      "    OR EXISTS (SELECT 1 FROM live_runtimes r WHERE r.agent_kind = s.agent_kind AND r.agent_session_id = "
      "s.agent_session_id AND r.activity <> 'idle' AND r.evidence_expires_at_unix_ms > %s)\n"
      "    OR EXISTS (SELECT 1 FROM live_tools t WHERE t.agent_kind = s.agent_kind AND t.agent_session_id = "
      "s.agent_session_id AND t.active = 1))",
      now, now);
}

std::string liveRuntimeSQL(std::string_view now) { return LiveRuntimeSQL(now); }

base::Error keepNewest(const base::Context& ctx, queryer& q, std::string_view table, std::string_view seq,
                       int64_t keep) {
  // Counting walks the table's pages, far cheaper than stepping over the
  // rows to keep, and most writes find nothing to delete.
  int64_t count = 0;
  if (base::Error e = q.QueryRow(ctx, base::Sprintf("SELECT count(*) FROM %s", table)).Scan(&count)) return e;
  if (count <= keep) return {};
  // The oldest surplus rows end at the (count - keep)-th lowest sequence.
  auto r = q.Exec(ctx,
                  base::Sprintf("DELETE FROM %s WHERE %s <= (SELECT %s FROM %s ORDER BY %s ASC LIMIT 1 OFFSET ?)",
                                table, seq, seq, table, seq),
                  count - keep - 1);
  return r.ok() ? base::Error() : r.error();
}

void enterInserted(insertedSessions& inserted, std::string_view kind, std::string_view session_id) {
  if (!inserted) inserted.emplace();
  (*inserted)[{std::string(kind), std::string(session_id)}] = 0;
}

base::Error bumpCatalog(const base::Context& ctx, queryer& q) {
  auto r = q.Exec(ctx, "UPDATE live_meta SET catalog_change_seq = catalog_change_seq + 1 WHERE singleton = 1");
  if (!r.ok()) return Errorf("bump live catalog: %w", r.error());
  return {};
}

base::Error bumpCatalog(const base::Context& ctx, queryer& q, insertedSessions& inserted, std::string_view kind,
                        std::string_view session_id) {
  if (inserted) {
    auto it = inserted->find({std::string(kind), std::string(session_id)});
    if (it != inserted->end()) {
      ++it->second;
      return {};
    }
  }
  return bumpCatalog(ctx, q);
}

void hierarchyConfirmationBatch::dropSessions(const std::vector<sessionKey>& sessions) {
  if (sessions.empty()) return;
  std::erase_if(staged, [&](const stagedHierarchyConfirmation& c) {
    return std::find(sessions.begin(), sessions.end(), c.key) != sessions.end();
  });
}

base::Error enforceContentPendingCapacity(const base::Context& ctx, queryer& q, int64_t now_ms) {
  // Most passes find the bound far from reached: a count is much cheaper
  // than numbering the pending sessions.
  int64_t pending = 0;
  if (base::Error e = q.QueryRow(ctx, "SELECT count(*) FROM live_content_pending").Scan(&pending)) {
    return Errorf("evict pending content sessions: %w", e);
  }
  if (pending <= PendingCapacity()) return {};
  return EvictPendingSurplus(ctx, q, now_ms);
}

base::Result<std::vector<sessionKey>> evictOverflowSessions(const base::Context& ctx, queryer& q, int64_t now_ms) {
  int64_t count = 0;
  if (base::Error e = q.QueryRow(ctx, "SELECT count(*) FROM live_sessions").Scan(&count)) {
    return Errorf("count live sessions: %w", e);
  }
  if (count <= SessionCapacity()) return std::vector<sessionKey>();
  return EvictSurplus(ctx, q, now_ms, count - SessionCapacity());
}

base::Error settleCatalog(const base::Context& ctx, queryer& q, insertedSessions& inserted,
                          const std::vector<sessionKey>& evicted) {
  std::map<sessionKey, int64_t> pending;
  if (inserted) pending = std::move(*inserted);
  inserted.reset();
  bool older_evicted = false;
  for (const sessionKey& key : evicted) {
    if (pending.erase(key) == 0) older_evicted = true;
  }
  int64_t total = 0;
  bool inserted_survived = false;
  // Whether an inserted session survived decides the evictions' change only
  // when every evicted session was one the transaction inserted.
  const bool survival_counts = !evicted.empty() && !older_evicted;
  for (const auto& [key, count] : pending) {
    if (count == 0 && !survival_counts) continue;
    int64_t rows = 0;
    if (base::Error e = q.QueryRow(ctx,
                                   "SELECT count(*) FROM live_sessions WHERE agent_kind = ? AND agent_session_id = ?",
                                   key.first, key.second)
                            .Scan(&rows)) {
      return Errorf("check inserted live session: %w", e);
    }
    if (rows == 1) {
      total += count;
      inserted_survived = true;
    }
  }
  // The evictions change the catalog once, unless all they removed were
  // sessions the catalog never saw.
  if (!evicted.empty() && (older_evicted || inserted_survived)) ++total;
  if (total > 0) {
    auto r = q.Exec(ctx, "UPDATE live_meta SET catalog_change_seq = catalog_change_seq + ? WHERE singleton = 1",
                    total);
    if (!r.ok()) return Errorf("bump live catalog: %w", r.error());
  }
  return {};
}

base::Error enforceCapacity(const base::Context& ctx, queryer& q, int64_t now_ms, insertedSessions& inserted,
                            hierarchyConfirmationBatch* batch) {
  // Both bounds in one statement; each count walks its smallest index.
  int64_t pending = 0, sessions = 0;
  if (base::Error e = q.QueryRow(ctx,
                                 "SELECT (SELECT count(*) FROM live_content_pending), "
                                 "(SELECT count(*) FROM live_sessions)")
                          .Scan(&pending, &sessions)) {
    return Errorf("count live sessions: %w", e);
  }
  base::Result<std::vector<sessionKey>> evicted = std::vector<sessionKey>();
  if (pending > PendingCapacity()) {
    // Evicting pending sessions changes the session count: counted again.
    if (base::Error e = EvictPendingSurplus(ctx, q, now_ms)) return e;
    evicted = evictOverflowSessions(ctx, q, now_ms);
  } else if (sessions > SessionCapacity()) {
    evicted = EvictSurplus(ctx, q, now_ms, sessions - SessionCapacity());
  }
  if (!evicted.ok()) return evicted.error();
  if (batch != nullptr) batch->dropSessions(*evicted);
  return settleCatalog(ctx, q, inserted, *evicted);
}

}  // namespace detail

base::Result<std::string> EncodeCatalogCursor(std::string_view kind, int64_t last_activity_unix_ms,
                                              std::string_view last_global_session_id) {
  if (last_activity_unix_ms < 0 || last_global_session_id.empty() ||
      (!kind.empty() && !domain::IsValidAgentKind(kind)) ||
      !identity::ParseGlobalSessionID(last_global_session_id).ok()) {
    return ErrInvalidCatalogCursor;
  }
  base::json::Writer w;
  w.BeginObject().Key("v").Uint(2);
  if (!kind.empty()) w.Key("agent_kind").String(kind);
  w.Key("last_activity_unix_ms").Int(last_activity_unix_ms);
  w.Key("last_global_session_id").String(last_global_session_id);
  w.EndObject();
  base::Result<std::string> json = std::move(w).Finish();
  if (!json.ok()) return ErrInvalidCatalogCursor;
  return base::base64::RawURLEncoding.Encode(*json);
}

base::Result<CatalogCursor> DecodeCatalogCursor(std::string_view text) {
  if (text.empty()) return CatalogCursor{};
  if (text.size() > 8192) return ErrInvalidCatalogCursor;
  base::Result<std::string> bytes = base::base64::RawURLEncoding.Strict().Decode(text);
  if (!bytes.ok() || base::base64::RawURLEncoding.Encode(*bytes) != text) return ErrInvalidCatalogCursor;
  base::Result<base::json::Value> parsed = base::json::Parse(*bytes);
  if (!parsed.ok() || !parsed->IsObject()) return ErrInvalidCatalogCursor;
  uint64_t version = 0;
  CatalogCursor c;
  base::json::ObjectReader r(*parsed, *bytes, {.disallow_unknown = true, .fold_case = false});
  r.Uint64("v", &version)
      .String("agent_kind", &c.AgentKind)
      .Int64("last_activity_unix_ms", &c.LastActivityUnixMS)
      .String("last_global_session_id", &c.LastGlobalSessionID);
  if (r.Finish() || version != 2) return ErrInvalidCatalogCursor;
  // Only the canonical text of a valid cursor is accepted: this also refuses
  // other member orders, white space and duplicate members.
  base::Result<std::string> again = EncodeCatalogCursor(c.AgentKind, c.LastActivityUnixMS, c.LastGlobalSessionID);
  if (!again.ok() || *again != text) return ErrInvalidCatalogCursor;
  return c;
}

base::Result<uint64_t> Store::CatalogChangeSequence(const base::Context& ctx) {
  if (!db) return base::New("invalid live catalog revision request");
  uint64_t seq = 0;
  if (base::Error e = db->QueryRow(ctx, "SELECT catalog_change_seq FROM live_meta WHERE singleton = 1").Scan(&seq)) {
    return Errorf("read live catalog snapshot: %w", e);
  }
  return seq;
}

}  // namespace dravik2::livestore
