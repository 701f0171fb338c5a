#include "dravik2/api/v1/session.h"

#include "base/format/format.h"
#include "base/text/text.h"
#include "dravik2/api/v1/limits.h"
#include "dravik2/api/v1/schema.h"
#include "dravik2/internal/domain/identity.h"
#include "dravik2/internal/identity/identity.h"

namespace dravik2::api::v1 {
namespace {

// Display text of at most `max` bytes without control characters.
bool plainDisplay(std::string_view text, size_t max) {
  return detail::validDisplayAPI(text, max) && !domain::ContainsControlCharacter(text);
}

bool optionalPlain(std::string_view text, size_t max) { return text.empty() || plainDisplay(text, max); }

bool validName(std::string_view name) {
  return name.empty() || (plainDisplay(name, 256) && name.find_first_of("/\\") == std::string_view::npos);
}

bool validFreshness(std::string_view f) {
  return detail::oneOf(f, {domain::kFreshnessFresh, domain::kFreshnessStale, domain::kFreshnessUnknown});
}

bool validUIStatus(std::string_view s) {
  return detail::oneOf(s, {"", kUIStatusIdle, kUIStatusFailed, kUIStatusRunning, kUIStatusCompleted,
                           kUIStatusAwaitingInput, kUIStatusAwaitingApproval});
}

bool validPreviewStatus(std::string_view s) { return detail::oneOf(s, {"", "ok", "empty", "unknown", "unavailable"}); }

bool canonicalOrAbsent(const std::optional<base::Time>& t) { return !t || detail::canonicalAPITime(*t); }

base::Error firstInstructionRules(std::string_view status, std::string_view text) {
  if (!validPreviewStatus(status)) return base::New("invalid first instruction status");
  if (status.empty()) {
    if (!text.empty()) return base::New("first instruction without status");
  } else if (status == "ok") {
    if (text.empty() || !plainDisplay(text, 512)) return base::New("invalid first instruction preview");
  } else if (!text.empty()) {
    return base::New("first instruction preview present without ok status");
  }
  return {};
}

bool lastMessageOK(const SessionSummary& s) {
  return validPreviewStatus(s.LastMessageStatus) && detail::oneOf(s.LastMessageRole, {"", "user", "assistant"}) &&
         optionalPlain(s.LastMessagePreview, 512) &&
         s.LastMessageRole.empty() == s.LastMessagePreview.empty() &&
         (s.LastMessagePreview.empty() || s.LastMessageStatus == "ok");
}

std::optional<std::vector<std::string>> copyList(const std::vector<std::string>& list) { return list; }

}  // namespace

std::string SanitizeWorkspaceName(std::string_view name) {
  std::string_view trimmed = base::text::TrimSpace(name);
  if (trimmed.empty() || !validName(trimmed)) return "";
  return std::string(trimmed);
}

base::Error SessionSummary::UnmarshalJSON(std::string_view data) { return detail::DecodeRecord(data, *this); }
base::Result<std::string> SessionSummary::MarshalJSON() const { return detail::Marshal(*this); }

base::Error SessionSummary::Validate() const {
  if (base::Error e = Identity.Validate()) return e;
  if (Title.size() > 1024 || CwdSummary.size() > 2048 || !detail::canonicalAPITime(FirstObservedAt) ||
      !detail::canonicalAPITime(LastActivityAt) || LastActivityAt.Before(FirstObservedAt) || IdentityRevision == 0 ||
      StateVersion == 0 || MessageProjectionVersion.empty() || !validFreshness(StateFreshness)) {
    return base::New("invalid session summary");
  }
  if (!TitleSource.empty() && (Title.empty() || !detail::oneOf(TitleSource, {"agent", "fallback", "corvanta"}))) {
    return base::New("invalid session summary title source");
  }
  if (Working.has_value() != NeedsUser.has_value()) {
    return base::New("incomplete session summary state projection");
  }
  if (!validUIStatus(UIStatus)) return base::New("invalid session summary ui status");
  if (!optionalPlain(SpaceName, 256)) return base::New("invalid session summary space name");
  if (!canonicalOrAbsent(ArchivedAt)) return base::New("invalid session summary archived_at");
  if (!canonicalOrAbsent(TerminatedAt)) return base::New("invalid session summary terminated_at");
  if (!validName(WorkspaceName)) return base::New("invalid session summary workspace name");
  if (!validName(WorktreeName)) return base::New("invalid session summary worktree name");
  if (!RepoBranch.empty() &&
      (!plainDisplay(RepoBranch, 256) || RepoBranch.find('\\') != std::string::npos || RepoBranch.front() == '/')) {
    return base::New("invalid session summary repo branch");
  }
  if (base::Error e = firstInstructionRules(FirstInstructionStatus, FirstInstruction)) return e;
  if (!optionalPlain(ActivitySummary, 512)) return base::New("invalid session summary activity summary");
  if (!lastMessageOK(*this)) return base::New("invalid session summary last message");
  return {};
}

base::Error SessionPage::UnmarshalJSON(std::string_view data) { return detail::DecodeRecord(data, *this); }
base::Result<std::string> SessionPage::MarshalJSON() const { return detail::Marshal(*this); }

base::Error SessionPage::Validate() const {
  if (SchemaVersion != kSessionPageSchema || !Sessions || NextCursor.size() > static_cast<size_t>(kMaxCursorBytes) ||
      (CatalogChangeSequence == 0 && !Sessions->empty())) {
    return base::New("invalid session page");
  }
  for (const SessionSummary& s : *Sessions) {
    if (base::Error e = s.Validate()) return e;
  }
  return {};
}

base::Error SessionView::UnmarshalJSON(std::string_view data) { return detail::DecodeRecord(data, *this); }
base::Result<std::string> SessionView::MarshalJSON() const { return detail::Marshal(*this); }

base::Error SessionView::Validate() const {
  if (SchemaVersion != kSessionViewSchema) return base::New("invalid session view schema version");
  return Session.Validate();
}

base::Error SessionState::UnmarshalJSON(std::string_view data) { return detail::DecodeRecord(data, *this); }
base::Result<std::string> SessionState::MarshalJSON() const { return detail::Marshal(*this); }

base::Error SessionState::Validate() const {
  if (SchemaVersion != kSessionStateSchema || StateVersion == 0 || !WaitReasons || !WorkingRuntimeIDs ||
      !WaitingRuntimeIDs || !IdleRuntimeIDs || !SleepingRuntimeIDs || !validFreshness(Freshness) ||
      !detail::oneOf(EvidenceClass, {"direct_current", "direct_boundary", "derived", "unknown"}) ||
      !detail::oneOf(RuntimeCoverage, {"complete", "partial", "unknown"})) {
    return base::New("invalid session state");
  }
  if (base::Result<domain::SessionIdentity> id = identity::ParseGlobalSessionID(GlobalSessionID); !id) {
    return id.error();
  }
  for (const std::string& r : *WaitReasons) {
    if (!detail::oneOf(r, {"other", "question", "permission", "elicitation"})) {
      return base::Errorf("invalid wait reason %q", r);
    }
  }
  for (const auto* list : {&WaitReasons, &WorkingRuntimeIDs, &WaitingRuntimeIDs, &IdleRuntimeIDs, &SleepingRuntimeIDs}) {
    if (!detail::canonicalStrings(*list)) return base::New("session state collections are not canonical");
  }
  if (!detail::oneOf(TerminalStatus, {"", "failed", "completed"})) {
    return base::New("invalid session state terminal status");
  }
  if (!validUIStatus(UIStatus)) return base::New("invalid session state ui status");
  return {};
}

std::pair<SessionSummary, base::Error> NewSessionSummary(const domain::SessionSummary& s) {
  auto [id, err] = NewSessionIdentity(s.Identity.AgentKind, s.Identity.OriginServerID, s.Identity.AgentSessionID,
                                      s.Identity.GlobalSessionID);
  if (err) return {SessionSummary{}, err};
  SessionSummary out;
  out.Identity = std::move(id);
  out.Title = s.Title;
  out.TitleSource = s.TitleSource;
  out.CwdSummary = s.CwdSummary;
  out.FirstObservedAt = s.FirstObservedAt;
  out.LastActivityAt = s.LastActivityAt;
  out.IdentityRevision = s.IdentityRevision;
  out.StateVersion = s.StateVersion;
  out.MessageProjectionVersion = s.MessageProjectionVersion;
  out.StateFreshness = s.StateFreshness;
  out.WorkspaceName = SanitizeWorkspaceName(s.CwdSummary);
  base::Error verr = out.Validate();
  return {std::move(out), std::move(verr)};
}

std::pair<SessionPage, base::Error> NewSessionPage(const domain::SessionPage& p) {
  SessionPage out;
  out.SchemaVersion = std::string(kSessionPageSchema);
  out.CatalogChangeSequence = p.CatalogChangeSequence;
  out.NextCursor = p.NextCursor;
  std::vector<SessionSummary> sessions;
  sessions.reserve(p.Sessions.size());
  for (const domain::SessionSummary& s : p.Sessions) {
    auto [summary, err] = NewSessionSummary(s);
    if (err) return {SessionPage{}, err};
    sessions.push_back(std::move(summary));
  }
  out.Sessions = std::move(sessions);
  base::Error err = out.Validate();
  return {std::move(out), std::move(err)};
}

std::pair<SessionView, base::Error> NewSessionView(const domain::SessionSummary& s) {
  auto [summary, err] = NewSessionSummary(s);
  if (err) return {SessionView{}, err};
  return {SessionView{std::string(kSessionViewSchema), std::move(summary)}, base::Error()};
}

std::pair<SessionState, base::Error> NewSessionState(const domain::SessionState& s) {
  SessionState out;
  out.SchemaVersion = std::string(kSessionStateSchema);
  out.GlobalSessionID = s.GlobalSessionID;
  out.StateVersion = s.StateVersion;
  out.Working = s.Working;
  out.NeedsUser = s.NeedsUser;
  out.Idle = s.Idle;
  out.Sleeping = s.Sleeping;
  out.WaitReasons = copyList(s.WaitReasons);
  out.WorkingRuntimeIDs = copyList(s.WorkingRuntimeIDs);
  out.WaitingRuntimeIDs = copyList(s.WaitingRuntimeIDs);
  out.IdleRuntimeIDs = copyList(s.IdleRuntimeIDs);
  out.SleepingRuntimeIDs = copyList(s.SleepingRuntimeIDs);
  out.Unattributed = s.Unattributed;
  out.Freshness = s.Freshness;
  out.EvidenceClass = s.EvidenceClass;
  out.RuntimeCoverage = s.RuntimeCoverage;
  out.TerminalStatus = s.TerminalStatus;
  out.UIStatus = DeriveUIStatus(out);
  base::Error err = out.Validate();
  return {std::move(out), std::move(err)};
}

}  // namespace dravik2::api::v1
