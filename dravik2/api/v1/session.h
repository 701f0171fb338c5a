// The session catalogue and live state across every boundary: one catalogue
// entry (SessionSummary), a page of them, the view of one session, and the
// working/waiting/idle state of a session; each built from the bridge's model
// and checked, with a strict decoder that does not check. Also the display
// fields derived for the phone (status word, activity line, first
// instruction, last message preview).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/time/time.h"
#include "dravik2/api/v1/codec.h"
#include "dravik2/api/v1/pending.h"
#include "dravik2/api/v1/session_detail.h"
#include "dravik2/api/v1/session_identity.h"
#include "dravik2/api/v1/transcript.h"
#include "dravik2/internal/domain/model.h"

namespace dravik2::api::v1 {

inline constexpr std::string_view kUIStatusIdle = "idle";
inline constexpr std::string_view kUIStatusFailed = "failed";
inline constexpr std::string_view kUIStatusRunning = "running";
inline constexpr std::string_view kUIStatusCompleted = "completed";
inline constexpr std::string_view kUIStatusAwaitingInput = "awaiting_input";
inline constexpr std::string_view kUIStatusAwaitingApproval = "awaiting_approval";

struct SessionSummary {
  SessionIdentity Identity;  // its keys stand at the top level
  std::string Title;
  std::string CwdSummary;
  base::Time FirstObservedAt;
  base::Time LastActivityAt;
  uint64_t IdentityRevision = 0;
  uint64_t StateVersion = 0;
  std::string MessageProjectionVersion;
  std::string StateFreshness;
  std::optional<bool> Working;    // present exactly with NeedsUser
  std::optional<bool> NeedsUser;  // present exactly with Working
  std::string UIStatus;
  std::string LastMessagePreview;
  std::string LastMessageRole;
  std::string LastMessageStatus;
  std::string FirstInstruction;
  std::string FirstInstructionStatus;
  std::string WorkspaceName;
  std::string RepoBranch;
  std::string WorktreeName;
  std::string SpaceName;
  std::string ActivitySummary;
  std::optional<base::Time> ArchivedAt;
  std::optional<base::Time> TerminatedAt;
  std::string TitleSource;

  static constexpr detail::DecodeSpec kDecode{"decode session summary", detail::Form::kPlain};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kOmitEmpty;
    using detail::kRequired;
    v.Text("agent_kind", r.Identity.AgentKind, kRequired);
    v.Text("origin_server_id", r.Identity.OriginServerID, kRequired);
    v.Text("agent_session_id", r.Identity.AgentSessionID, kRequired);
    v.Text("global_session_id", r.Identity.GlobalSessionID, kRequired);
    v.Text("session_ref", r.Identity.SessionRef, kRequired);
    v.Text("title", r.Title, kRequired);
    v.Text("cwd_summary", r.CwdSummary, kRequired);
    v.Time("first_observed_at", r.FirstObservedAt, kRequired);
    v.Time("last_activity_at", r.LastActivityAt, kRequired);
    v.Uint64("identity_revision", r.IdentityRevision, kRequired);
    v.Uint64("state_version", r.StateVersion, kRequired);
    v.Text("message_projection_version", r.MessageProjectionVersion, kRequired);
    v.Text("state_freshness", r.StateFreshness, kRequired);
    v.Bool("working", r.Working, kOmitEmpty);
    v.Bool("needs_user", r.NeedsUser, kOmitEmpty);
    v.Text("ui_status", r.UIStatus, kOmitEmpty);
    v.Text("last_message_preview", r.LastMessagePreview, kOmitEmpty);
    v.Text("last_message_role", r.LastMessageRole, kOmitEmpty);
    v.Text("last_message_status", r.LastMessageStatus, kOmitEmpty);
    v.Text("first_instruction", r.FirstInstruction, kOmitEmpty);
    v.Text("first_instruction_status", r.FirstInstructionStatus, kOmitEmpty);
    v.Text("workspace_name", r.WorkspaceName, kOmitEmpty);
    v.Text("repo_branch", r.RepoBranch, kOmitEmpty);
    v.Text("worktree_name", r.WorktreeName, kOmitEmpty);
    v.Text("space_name", r.SpaceName, kOmitEmpty);
    v.Text("activity_summary", r.ActivitySummary, kOmitEmpty);
    v.Time("archived_at", r.ArchivedAt, kOmitEmpty);
    v.Time("terminated_at", r.TerminatedAt, kOmitEmpty);
    v.Text("title_source", r.TitleSource, kOmitEmpty);
  }
  // Decodes strictly; does not validate.
  base::Error UnmarshalJSON(std::string_view data);
  base::Result<std::string> MarshalJSON() const;
  base::Error Validate() const;
};

struct SessionPage {
  std::string SchemaVersion;
  uint64_t CatalogChangeSequence = 0;
  std::optional<std::vector<SessionSummary>> Sessions;
  std::string NextCursor;

  static constexpr detail::DecodeSpec kDecode{"decode session page", detail::Form::kPlain};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("schema_version", r.SchemaVersion, kRequired);
    v.Uint64("catalog_change_seq", r.CatalogChangeSequence, kRequired);
    v.Records("sessions", r.Sessions, kRequired);
    v.Text("next_cursor", r.NextCursor, kRequired);
  }
  base::Error UnmarshalJSON(std::string_view data);
  base::Result<std::string> MarshalJSON() const;
  base::Error Validate() const;
};

struct SessionView {
  std::string SchemaVersion;
  SessionSummary Session;

  static constexpr detail::DecodeSpec kDecode{"decode session view", detail::Form::kPlain};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kRequired;
    v.Text("schema_version", r.SchemaVersion, kRequired);
    v.Record("session", r.Session, kRequired);
  }
  base::Error UnmarshalJSON(std::string_view data);
  base::Result<std::string> MarshalJSON() const;
  base::Error Validate() const;
};

struct SessionState {
  std::string SchemaVersion;
  std::string GlobalSessionID;
  uint64_t StateVersion = 0;
  bool Working = false;
  bool NeedsUser = false;
  bool Idle = false;
  bool Sleeping = false;
  std::optional<std::vector<std::string>> WaitReasons;
  std::optional<std::vector<std::string>> WorkingRuntimeIDs;
  std::optional<std::vector<std::string>> WaitingRuntimeIDs;
  std::optional<std::vector<std::string>> IdleRuntimeIDs;
  std::optional<std::vector<std::string>> SleepingRuntimeIDs;
  bool Unattributed = false;
  std::string Freshness;
  std::string EvidenceClass;
  std::string RuntimeCoverage;
  std::string TerminalStatus;
  std::string UIStatus;

  static constexpr detail::DecodeSpec kDecode{"decode session state", detail::Form::kPlain};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kOmitEmpty;
    using detail::kRequired;
    v.Text("schema_version", r.SchemaVersion, kRequired);
    v.Text("global_session_id", r.GlobalSessionID, kRequired);
    v.Uint64("state_version", r.StateVersion, kRequired);
    v.Bool("working", r.Working, kRequired);
    v.Bool("needs_user", r.NeedsUser, kRequired);
    v.Bool("idle", r.Idle, kRequired);
    v.Bool("sleeping", r.Sleeping, kRequired);
    v.Strings("wait_reasons", r.WaitReasons, kRequired);
    v.Strings("working_runtime_ids", r.WorkingRuntimeIDs, kRequired);
    v.Strings("waiting_runtime_ids", r.WaitingRuntimeIDs, kRequired);
    v.Strings("idle_runtime_ids", r.IdleRuntimeIDs, kRequired);
    v.Strings("sleeping_runtime_ids", r.SleepingRuntimeIDs, kRequired);
    v.Bool("unattributed", r.Unattributed, kRequired);
    v.Text("freshness", r.Freshness, kRequired);
    v.Text("evidence_class", r.EvidenceClass, kRequired);
    v.Text("runtime_coverage", r.RuntimeCoverage, kRequired);
    v.Text("terminal_status", r.TerminalStatus, kOmitEmpty);
    v.Text("ui_status", r.UIStatus, kOmitEmpty);
  }
  base::Error UnmarshalJSON(std::string_view data);
  base::Result<std::string> MarshalJSON() const;
  base::Error Validate() const;
};

std::pair<SessionSummary, base::Error> NewSessionSummary(const domain::SessionSummary& s);
std::pair<SessionPage, base::Error> NewSessionPage(const domain::SessionPage& p);
std::pair<SessionView, base::Error> NewSessionView(const domain::SessionSummary& s);
std::pair<SessionState, base::Error> NewSessionState(const domain::SessionState& s);
// The trimmed name, or "" when it is not a plain display name of at most
// 256 bytes (no slash, backslash or control character).
std::string SanitizeWorkspaceName(std::string_view name);

// The status word of a session ("" when none).
std::string DeriveUIStatus(const SessionState& s);

struct ActivityInput {
  std::string UIStatus;
  std::vector<PendingInteractionItem> Pending;
  std::vector<ToolCall> ActiveTools;
  std::vector<TranscriptItem> Items;  // the newest items, oldest first
};
// The one-line activity text for the status ("" when none).
std::string DeriveActivityFields(const ActivityInput& in);
// The newest error's text, folded to one line of at most 512 bytes.
std::string DeriveErrorTitle(const std::vector<TranscriptItem>& items);
// The first conversational user message, folded.
std::string DeriveFirstInstructionPreview(const std::vector<TranscriptItem>& items);
// The newest conversational message, folded, and its role; both "" when none.
std::pair<std::string, std::string> DeriveLastMessagePreview(const std::vector<TranscriptItem>& items);

namespace detail {
std::string foldActivityPlain(std::string_view text);
std::string foldErrorText(const std::vector<TranscriptContentBlock>& blocks);
std::string foldPreviewText(const std::vector<TranscriptContentBlock>& blocks);
}  // namespace detail

}  // namespace dravik2::api::v1
