// The session reducer: folds one observation into a session row (pure), and
// keeps the per-runtime state of sessions that run several agent processes
// at once (inside the caller's transaction).
#include <optional>

#include "base/format/format.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore {

using base::Errorf;
namespace v1 = api::v1;

namespace {

base::Time Instant(const v1::Observation& obs) { return obs.ObservedAt.UTC(); }

bool AnswersQuestion(std::string_view tool) {
  return tool == "AskUserQuestion" || tool == "request_user_input" || tool == "RequestUserInput";
}

bool Revives(std::string_view event) {
  return event == v1::kEventSessionStart || event == v1::kEventIdle || event == v1::kEventWorking ||
         event == v1::kEventNeedsUser || event == v1::kEventUserPrompt || event == v1::kEventToolUseEnd ||
         event == v1::kEventToolUseBegin;
}

void ClearWait(Row& row) {
  row.WaitReason.clear();
  row.WaitToolName.clear();
}

bool SameInstant(const std::optional<base::Time>& a, const std::optional<base::Time>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || a->Equal(*b);
}

// The runtime activity and wait reason an event stands for; none for events
// that say nothing about a runtime's state.
std::optional<std::pair<std::string, std::string>> RuntimeState(const v1::Observation& obs) {
  const std::string& e = obs.EventKind;
  if (e == v1::kEventIdle) return std::pair<std::string, std::string>{"idle", ""};
  if (e == v1::kEventWorking || e == v1::kEventUserPrompt || e == v1::kEventToolUseEnd ||
      e == v1::kEventToolUseBegin) {
    return std::pair<std::string, std::string>{"working", ""};
  }
  if (e == v1::kEventNeedsUser) return std::pair<std::string, std::string>{"waiting", obs.WaitReason};
  return std::nullopt;
}

}  // namespace

namespace detail {

void applyEvent(Row& row, const v1::Observation& obs) {
  const std::string& e = obs.EventKind;
  if (row.EndedAt.has_value()) {
    if (!Instant(obs).After(*row.EndedAt)) return;
    if (Revives(e)) row.EndedAt.reset();
  }
  if (e == v1::kEventIdle) {
    row.Working = false;
    row.NeedsUser = false;
    row.Idle = true;
    ClearWait(row);
  } else if (e == v1::kEventWorking || e == v1::kEventUserPrompt) {
    row.Working = true;
    row.NeedsUser = false;
    row.Idle = false;
    ClearWait(row);
  } else if (e == v1::kEventNeedsUser) {
    // A permission prompt for the tool that asked an open question belongs
    // to that question.
    bool keep_question = row.NeedsUser && row.WaitReason == domain::kWaitReasonQuestion &&
                         obs.WaitReason == domain::kWaitReasonPermission &&
                         (obs.ToolName.empty() || obs.ToolName == row.WaitToolName);
    row.Working = false;
    row.Idle = false;
    if (!keep_question) {
      row.NeedsUser = true;
      row.WaitReason = obs.WaitReason;
      row.WaitToolName = obs.ToolName;
    }
  } else if (e == v1::kEventToolUseBegin) {
    row.Working = true;
    row.Idle = false;
    if (row.WaitReason == domain::kWaitReasonPermission) {
      row.NeedsUser = false;
      ClearWait(row);
    }
  } else if (e == v1::kEventToolUseEnd) {
    row.Working = true;
    row.Idle = false;
    const std::string& wait = row.WaitReason;
    bool answered = wait == domain::kWaitReasonPermission ||
                    (wait == domain::kWaitReasonQuestion &&
                     ((!row.WaitToolName.empty() && obs.ToolName == row.WaitToolName) || AnswersQuestion(obs.ToolName))) ||
                    (wait == domain::kWaitReasonElicitation && obs.ToolName == "ElicitationResult");
    if (answered) {
      row.NeedsUser = false;
      ClearWait(row);
    }
  } else if (e == v1::kEventTurnBoundary) {
    if (row.WaitReason == domain::kWaitReasonQuestion) {
      row.NeedsUser = false;
      ClearWait(row);
    }
  }
}

bool rowsEqual(const Row& a, const Row& b) {
  return a.AgentKind == b.AgentKind && a.AgentSessionID == b.AgentSessionID && a.GlobalSessionID == b.GlobalSessionID &&
         a.OriginServerID == b.OriginServerID && a.Title == b.Title && a.TitleSource == b.TitleSource &&
         a.CwdSummary == b.CwdSummary && a.FirstObservedAt.Equal(b.FirstObservedAt) &&
         a.LastActivityAt.Equal(b.LastActivityAt) && SameInstant(a.EndedAt, b.EndedAt) &&
         a.IdentityRevision == b.IdentityRevision && a.StateVersion == b.StateVersion && a.Working == b.Working &&
         a.NeedsUser == b.NeedsUser && a.Idle == b.Idle && a.WaitReason == b.WaitReason &&
         a.WaitToolName == b.WaitToolName && a.EvidenceClass == b.EvidenceClass &&
         a.EvidenceObservedAt.Equal(b.EvidenceObservedAt) && a.EvidenceExpiresAt.Equal(b.EvidenceExpiresAt);
}

std::pair<Row, bool> reduceAttributedSession(const std::optional<Row>& prev, std::string_view origin,
                                             const v1::Observation& obs) {
  auto [row, changed] = Reduce(prev, origin, obs);
  if (!changed) return {row, false};
  if (!prev) {
    row.Working = row.NeedsUser = row.Idle = false;
    ClearWait(row);
    return {row, true};
  }
  // A runtime's events never drive the session's own flags.
  row.Working = prev->Working;
  row.NeedsUser = prev->NeedsUser;
  row.Idle = prev->Idle;
  row.WaitReason = prev->WaitReason;
  row.WaitToolName = prev->WaitToolName;
  row.StateVersion = prev->StateVersion;
  if (row.EndedAt.has_value() != prev->EndedAt.has_value()) ++row.StateVersion;
  return {row, !rowsEqual(row, *prev)};
}

namespace {

// Reads the observed runtime's row, or takes it from `read` when this
// observation read it already.
base::Result<std::optional<storedRuntime>> ReadRuntime(const base::Context& ctx, queryer& q,
                                                       const v1::Observation& obs, runtimeRead* read,
                                                       const char* what) {
  if (read != nullptr && read->done) return read->row;
  storedRuntime r;
  base::Error err = q.QueryRow(ctx,
                               "SELECT activity, wait_reason, observed_at_unix_ms, evidence_class, "
                               "evidence_expires_at_unix_ms FROM live_runtimes WHERE agent_kind = ? AND "
                               "agent_session_id = ? AND runtime_id = ?",
                               obs.AgentKind, obs.AgentSessionID, obs.RuntimeID)
                        .Scan(&r.activity, &r.wait, &r.observed, &r.evidence_class, &r.expires);
  std::optional<storedRuntime> found;
  if (!err) {
    found = std::move(r);
  } else if (!base::Is(err, base::sqlite::ErrNoRows)) {
    return Errorf("%s: %w", what, err);
  }
  if (read != nullptr) *read = {true, found};
  return found;
}

}  // namespace

base::Result<bool> runtimeHeartbeat(const base::Context& ctx, queryer& q, const v1::Observation& obs,
                                    runtimeRead* read) {
  std::optional<std::pair<std::string, std::string>> state = RuntimeState(obs);
  if (!state) return false;
  base::Result<std::optional<storedRuntime>> stored = ReadRuntime(ctx, q, obs, read, "read live runtime heartbeat");
  if (!stored.ok()) return stored.error();
  if (!*stored) return false;
  return (*stored)->activity == state->first && (*stored)->wait == state->second;
}

base::Result<std::pair<Row, bool>> keepActivityOnHeartbeat(const base::Context& ctx, queryer& q,
                                                           const v1::Observation& obs, const Row& prev, Row next,
                                                           runtimeRead* read) {
  base::Result<bool> heartbeat = runtimeHeartbeat(ctx, q, obs, read);
  if (!heartbeat.ok()) return heartbeat.error();
  if (!*heartbeat) return std::pair<Row, bool>{std::move(next), true};
  // A runtime restating its state does not move the session up the catalog.
  next.LastActivityAt = prev.LastActivityAt;
  bool changed = !rowsEqual(next, prev);
  return std::pair<Row, bool>{std::move(next), changed};
}

base::Result<bool> applyRuntimeObservation(const base::Context& ctx, queryer& q, std::string_view evidence_class,
                                           const base::Time& expires, const v1::Observation& obs,
                                           runtimeRead* read) {
  std::optional<std::pair<std::string, std::string>> state = RuntimeState(obs);
  if (!state) return false;
  const int64_t observed_ms = Instant(obs).UnixMilliseconds();
  int64_t expires_ms = expires.UnixMilliseconds();
  base::Result<std::optional<storedRuntime>> stored = ReadRuntime(ctx, q, obs, read, "read live runtime");
  if (!stored.ok()) return stored.error();
  if (!*stored) {
    auto r = q.Exec(ctx,
                    "INSERT INTO live_runtimes(agent_kind, agent_session_id, runtime_id, activity, wait_reason, "
                    "observed_at_unix_ms, evidence_class, evidence_expires_at_unix_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                    obs.AgentKind, obs.AgentSessionID, obs.RuntimeID, state->first, state->second, observed_ms,
                    evidence_class, expires_ms);
    if (!r.ok()) return Errorf("insert live runtime: %w", r.error());
    return true;
  }
  const std::string& activity = (*stored)->activity;
  const std::string& wait = (*stored)->wait;
  const std::string& stored_class = (*stored)->evidence_class;
  const int64_t stored_observed = (*stored)->observed;
  const int64_t stored_expires = (*stored)->expires;
  if (observed_ms < stored_observed) return false;
  bool same = activity == state->first && wait == state->second;
  std::string cls(evidence_class);
  // Current evidence of the same state outlives a boundary report of it.
  if (same && stored_class == domain::kEvidenceDirectCurrent && cls == domain::kEvidenceDirectBoundary &&
      stored_expires >= expires_ms) {
    cls = stored_class;
    expires_ms = stored_expires;
  }
  bool changed = !same || cls != stored_class;
  if (!changed && observed_ms == stored_observed && cls != domain::kEvidenceDirectCurrent) return false;
  auto r = q.Exec(ctx,
                  "UPDATE live_runtimes SET activity = ?, wait_reason = ?, observed_at_unix_ms = ?, evidence_class = "
                  "?, evidence_expires_at_unix_ms = ? WHERE agent_kind = ? AND agent_session_id = ? AND runtime_id = ?",
                  state->first, state->second, observed_ms, cls, expires_ms, obs.AgentKind, obs.AgentSessionID,
                  obs.RuntimeID);
  if (!r.ok()) return Errorf("update live runtime: %w", r.error());
  return changed;
}

base::Result<bool> endRuntimeQuestionWaits(const base::Context& ctx, queryer& q, const v1::Observation& obs) {
  const int64_t at = Instant(obs).UnixMilliseconds();
  // The expiry may not fall before the new observed time (the table checks
  // it); an expiry already past stays past.
  auto r = q.Exec(ctx,
                  "UPDATE live_runtimes SET activity = 'working', wait_reason = '', observed_at_unix_ms = ?1, "
                  "evidence_expires_at_unix_ms = MAX(evidence_expires_at_unix_ms, ?1) WHERE agent_kind = ?2 AND "
                  "agent_session_id = ?3 AND activity = 'waiting' AND wait_reason = 'question' AND "
                  "observed_at_unix_ms <= ?1",
                  at, obs.AgentKind, obs.AgentSessionID);
  if (!r.ok()) return Errorf("end runtime question waits: %w", r.error());
  return r->rows_affected > 0;
}

base::Result<bool> applyRuntimeEvidence(const base::Context& ctx, queryer& q, bool attributed, bool existed,
                                        std::string_view evidence_class, const v1::Observation& obs,
                                        const base::Time& expires, runtimeRead* read, bool* bump) {
  base::Result<bool> changed = false;
  if (attributed) {
    changed = applyRuntimeObservation(ctx, q, evidence_class, expires, obs, read);
  } else if (existed && obs.EventKind == v1::kEventToolUseEnd && AnswersQuestion(obs.ToolName)) {
    changed = endRuntimeQuestionWaits(ctx, q, obs);
  }
  if (!changed.ok() || !*changed || !existed) return changed;
  if (bump != nullptr) {
    *bump = true;
    return true;
  }
  auto r = q.Exec(ctx,
                  "UPDATE live_sessions SET state_version = state_version + 1 WHERE agent_kind = ? AND "
                  "agent_session_id = ?",
                  obs.AgentKind, obs.AgentSessionID);
  if (!r.ok()) return Errorf("advance live runtime state: %w", r.error());
  return true;
}

}  // namespace detail

std::pair<Row, bool> Reduce(const std::optional<Row>& prev, std::string_view origin, const v1::Observation& obs) {
  const base::Time at = Instant(obs);
  if (prev && prev->LastActivityAt.After(at)) return {*prev, false};
  if (!prev) {
    Row row;
    row.IdentityRevision = 1;
    row.StateVersion = 1;
    row.EvidenceClass = domain::kEvidenceUnknown;
    if (domain::IsValidAgentKind(obs.AgentKind)) row.AgentKind = obs.AgentKind;
    if (auto id = domain::ParseAgentSessionID(obs.AgentSessionID); id.ok()) row.AgentSessionID = *id;
    row.OriginServerID = origin;
    row.Title = obs.Title;
    row.TitleSource = obs.TitleSource;
    row.CwdSummary = obs.CwdSummary;
    row.FirstObservedAt = row.LastActivityAt = row.EvidenceObservedAt = row.EvidenceExpiresAt = at;
    detail::applyEvent(row, obs);
    return {row, true};
  }
  Row row = *prev;
  row.LastActivityAt = at;
  bool identity = false;
  if (!obs.Title.empty() && obs.Title != row.Title) {
    row.Title = obs.Title;
    row.TitleSource = obs.TitleSource;
    identity = true;
  } else if (!obs.Title.empty() && !obs.TitleSource.empty() && obs.TitleSource != row.TitleSource) {
    row.TitleSource = obs.TitleSource;
    identity = true;
  }
  if (!obs.CwdSummary.empty() && obs.CwdSummary != row.CwdSummary) {
    row.CwdSummary = obs.CwdSummary;
    identity = true;
  }
  if (identity) ++row.IdentityRevision;
  detail::applyEvent(row, obs);
  if (row.Working != prev->Working || row.NeedsUser != prev->NeedsUser || row.Idle != prev->Idle ||
      row.WaitReason != prev->WaitReason || row.EndedAt.has_value() != prev->EndedAt.has_value()) {
    ++row.StateVersion;
  }
  if (detail::rowsEqual(row, *prev)) return {*prev, false};
  return {row, true};
}

domain::Freshness FreshnessOf(const base::Time& evidence, const base::Time& now) {
  if (evidence.IsZero() || now.IsZero()) return std::string(domain::kFreshnessUnknown);
  if (now.Sub(evidence) <= 900 * base::Second) return std::string(domain::kFreshnessFresh);
  return std::string(domain::kFreshnessStale);
}

}  // namespace dravik2::livestore
