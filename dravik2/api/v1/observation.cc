#include "dravik2/api/v1/observation.h"

#include "base/format/format.h"
#include "base/path/path.h"
#include "base/text/text.h"
#include "dravik2/api/v1/limits.h"
#include "dravik2/api/v1/schema.h"
#include "dravik2/internal/domain/identity.h"
#include "dravik2/internal/domain/model.h"

namespace dravik2::api::v1 {

namespace {

base::Error validateBoundedField(std::string_view key, std::string_view value, int limit, bool required) {
  if (value.empty()) {
    if (required) return base::Errorf("missing observation %s", key);
    return {};
  }
  if (value.size() > static_cast<size_t>(limit)) return base::Errorf("observation %s exceeds %d bytes", key, limit);
  if (!detail::validDisplayAPI(value, value.size())) return base::Errorf("invalid observation %s", key);
  return {};
}

bool IsSep(char c) { return c == '/' || c == '\\'; }
bool IsASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool HasDrive(std::string_view p) { return p.size() >= 2 && IsASCIILetter(p[0]) && p[1] == ':'; }

// Drops the Windows namespace prefixes for files and devices (\\?\ and \\.\).
std::string_view stripWindowsNamespacePrefix(std::string_view p) {
  while (p.size() >= 4 && IsSep(p[0]) && IsSep(p[1]) && (p[2] == '?' || p[2] == '.') && IsSep(p[3])) {
    p.remove_prefix(4);
  }
  return p;
}

// A home directory itself: /home/alice, /Users/alice, C:/Users/alice.
bool isHomeRootShape(std::string_view p) {
  if (HasDrive(p)) p.remove_prefix(2);
  if (!p.empty() && p[0] == '/') p.remove_prefix(1);
  size_t slash = p.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view first = p.substr(0, slash);
  std::string_view second = p.substr(slash + 1);
  if (first.empty() || second.empty() || second.find('/') != std::string_view::npos || second == "." ||
      second == "..") {
    return false;
  }
  return base::text::EqualFold(first, "home") || base::text::EqualFold(first, "users");
}

}  // namespace

base::Error Observation::UnmarshalJSON(std::string_view data) { return detail::DecodeRecord(data, *this); }

base::Result<std::string> Observation::MarshalJSON() const { return detail::Marshal(*this); }

base::Error Observation::Validate() const {
  if (SchemaVersion != kObservationSchema) return base::New("invalid observation schema version");
  if (!domain::IsValidAgentKind(AgentKind)) {
    return base::Errorf("invalid observation agent_kind: %w", domain::ErrInvalidAgentKind);
  }
  if (base::Result<domain::AgentSessionID> id = domain::ParseAgentSessionID(AgentSessionID); !id) {
    return base::Errorf("invalid observation agent_session_id: %w", id.error());
  }
  if (!detail::oneOf(EventKind,
                     {kEventSessionStart, kEventUserPrompt, kEventToolUseBegin, kEventToolUseEnd, kEventTurnBoundary,
                      kEventNeedsUser, kEventWorking, kEventIdle, kEventSessionEnd, kEventUnknown}))
    return base::Errorf("invalid observation event_kind %q", EventKind);
  if (!detail::canonicalAPITime(ObservedAt)) return base::New("invalid observation observed_at");
  if (base::Error e = validateBoundedField("source_version", SourceVersion, kObservationSourceVersionLimit, true)) {
    return e;
  }
  if (base::Error e = validateBoundedField("cwd_summary", CwdSummary, kObservationCwdSummaryLimit, false)) return e;
  if (CwdSummary.find_first_of("/\\") != std::string::npos) {
    return base::New("observation cwd_summary must be a directory name, not a path");
  }
  if (base::Error e = validateBoundedField("title", Title, kObservationTitleLimit, false)) return e;
  if (!TitleSource.empty() &&
      (Title.empty() || !detail::oneOf(TitleSource, {domain::kTitleSourceAgent, domain::kTitleSourceFallback,
                                                     domain::kTitleSourceCorvanta}))) {
    return base::Errorf("invalid observation title_source %q", TitleSource);
  }
  if (base::Error e = validateBoundedField("wait_reason", WaitReason, kObservationWaitReasonLimit, false)) return e;
  if (!WaitReason.empty()) {
    if (EventKind != kEventNeedsUser) return base::New("wait_reason is only allowed for needs_user events");
    if (!detail::oneOf(WaitReason, {domain::kWaitReasonQuestion, domain::kWaitReasonPermission,
                                    domain::kWaitReasonElicitation, domain::kWaitReasonOther}))
      return base::Errorf("invalid observation wait_reason %q", WaitReason);
  }
  if (base::Error e = validateBoundedField("tool_name", ToolName, kObservationToolNameLimit, false)) return e;
  return validateBoundedField("runtime_id", RuntimeID, kObservationRuntimeIdLimit, false);
}

std::string CwdDirNameSummary(std::string_view path) {
  std::string_view trimmed = base::text::TrimSpace(path);
  if (trimmed.empty()) return "";
  std::string slashed(stripWindowsNamespacePrefix(trimmed));
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::string p = base::path::Clean(slashed);
  if (p == "." || p == "/") return "";
  std::string_view v(p);
  if (HasDrive(v) && v.find_first_not_of('/', 2) == std::string_view::npos) return "";
  if (isHomeRootShape(v)) return "";
  if (HasDrive(v) && v.size() > 2 && v[2] != '/') {
    std::string_view rest = v.substr(2);
    if (rest == "." || rest == "..") return "";
    v = rest;
  }
  std::string_view name = v.substr(v.rfind('/') == std::string_view::npos ? 0 : v.rfind('/') + 1);
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos) return "";
  return std::string(name);
}

}  // namespace dravik2::api::v1
