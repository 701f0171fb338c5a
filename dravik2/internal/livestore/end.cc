// Ending a session or one run of it, inside the caller's transaction: shared
// by the observation path and the process path.
#include "base/format/format.h"
#include "dravik2/internal/livestore/store.h"

namespace dravik2::livestore::detail {

using base::Errorf;

bool endRow(Row& row, const base::Time& at) {
  const Row before = row;
  if (!row.EndedAt) row.EndedAt = at;
  row.Working = row.NeedsUser = row.Idle = false;
  row.WaitReason.clear();
  row.WaitToolName.clear();
  row.EvidenceClass = domain::kEvidenceUnknown;
  row.EvidenceObservedAt = row.EvidenceExpiresAt = at;
  if (before.Working || before.NeedsUser || before.Idle || !before.WaitReason.empty() || !before.EndedAt) {
    ++row.StateVersion;
  }
  return !rowsEqual(row, before);
}

base::Result<bool> deleteSessionRuntimes(const base::Context& ctx, queryer& q, std::string_view kind,
                                         std::string_view session_id) {
  auto r = q.Exec(ctx, "DELETE FROM live_runtimes WHERE agent_kind = ? AND agent_session_id = ?", kind, session_id);
  if (!r.ok()) return Errorf("delete ended session runtimes: %w", r.error());
  return r->rows_affected > 0;
}

base::Error forgetSessionProcess(const base::Context& ctx, queryer& q, std::string_view kind,
                                 std::string_view session_id) {
  auto r = q.Exec(ctx, "DELETE FROM live_session_processes WHERE agent_kind = ? AND agent_session_id = ?", kind,
                  session_id);
  if (!r.ok()) return Errorf("forget session process: %w", r.error());
  return {};
}

base::Result<bool> endRunEvidenceTx(const base::Context& ctx, queryer& q, std::string_view kind,
                                    std::string_view session_id, const base::Time& at) {
  const int64_t at_ms = at.UnixMilliseconds();
  auto recorded = q.Exec(ctx,
                         "INSERT INTO live_session_run_ends (agent_kind, agent_session_id, ended_at_unix_ms) "
                         "SELECT ?, ?, ? WHERE EXISTS (SELECT 1 FROM live_sessions WHERE agent_kind = ? AND "
                         "agent_session_id = ?) ON CONFLICT(agent_kind, agent_session_id) DO UPDATE SET "
                         "ended_at_unix_ms = excluded.ended_at_unix_ms WHERE excluded.ended_at_unix_ms > "
                         "live_session_run_ends.ended_at_unix_ms",
                         kind, session_id, at_ms, kind, session_id);
  if (!recorded.ok()) return Errorf("record run end: %w", recorded.error());
  auto tools = q.Exec(ctx,
                      "UPDATE live_tools SET active = 0 WHERE agent_kind = ? AND agent_session_id = ? AND active = 1 "
                      "AND started_at_unix_ms <= ?",
                      kind, session_id, at_ms);
  if (!tools.ok()) return Errorf("end run tool calls: %w", tools.error());
  auto dialog = q.Exec(ctx,
                       "UPDATE live_session_details SET pending_interaction_json = '', pending_call_id = '', "
                       "pending_interaction_at_unix_ms = ? WHERE agent_kind = ? AND agent_session_id = ? AND "
                       "pending_interaction_json != '' AND pending_interaction_at_unix_ms <= ?",
                       at_ms, kind, session_id, at_ms);
  if (!dialog.ok()) return Errorf("end run pending dialog: %w", dialog.error());
  if (recorded->rows_affected + tools->rows_affected + dialog->rows_affected == 0) return false;
  auto version = q.Exec(ctx,
                        "UPDATE live_session_details SET detail_version = detail_version + 1 WHERE agent_kind = ? AND "
                        "agent_session_id = ?",
                        kind, session_id);
  if (!version.ok()) return Errorf("advance ended run detail: %w", version.error());
  return true;
}

}  // namespace dravik2::livestore::detail
