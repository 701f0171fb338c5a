// The hook observation: one event in the life of an agent session as a hook
// or a live source saw it, sent to the bridge and applied to the live store
// after Validate; and the directory-name summary of a working directory that
// observations and catalogue entries carry.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/time/time.h"
#include "dravik2/api/v1/codec.h"

namespace dravik2::api::v1 {

inline constexpr std::string_view kEventSessionStart = "session_start";
inline constexpr std::string_view kEventUserPrompt = "user_prompt";
inline constexpr std::string_view kEventToolUseBegin = "tool_use_begin";
inline constexpr std::string_view kEventToolUseEnd = "tool_use_end";
inline constexpr std::string_view kEventTurnBoundary = "turn_boundary";
inline constexpr std::string_view kEventNeedsUser = "needs_user";
inline constexpr std::string_view kEventWorking = "working";
inline constexpr std::string_view kEventIdle = "idle";
inline constexpr std::string_view kEventSessionEnd = "session_end";
inline constexpr std::string_view kEventUnknown = "unknown";

struct Observation {
  std::string SchemaVersion;
  std::string AgentKind;
  std::string AgentSessionID;
  std::string EventKind;
  base::Time ObservedAt;
  std::string SourceVersion;
  std::string CwdSummary;  // a directory name, never a path
  std::string Title;
  std::string WaitReason;  // only with "needs_user"
  std::string ToolName;
  std::string RuntimeID;
  std::string TitleSource;  // "agent", "fallback" or "corvanta", only with a title

  static constexpr detail::DecodeSpec kDecode{"decode observation", detail::Form::kPlain};
  template <class V, class R>
  static void Fields(V& v, R& r) {
    using detail::kOmitEmpty;
    using detail::kRequired;
    v.Text("schema_version", r.SchemaVersion, kRequired);
    v.Text("agent_kind", r.AgentKind, kRequired);
    v.Text("agent_session_id", r.AgentSessionID, kRequired);
    v.Text("event_kind", r.EventKind, kRequired);
    v.Time("observed_at", r.ObservedAt, kRequired);
    v.Text("source_version", r.SourceVersion, kRequired);
    v.Text("cwd_summary", r.CwdSummary, kRequired);
    v.Text("title", r.Title, kRequired);
    v.Text("wait_reason", r.WaitReason, kRequired);
    v.Text("tool_name", r.ToolName, kRequired);
    v.Text("runtime_id", r.RuntimeID, kRequired);
    v.Text("title_source", r.TitleSource, kOmitEmpty);
  }

  // Decodes without validating; the record changes only on success.
  base::Error UnmarshalJSON(std::string_view data);
  base::Result<std::string> MarshalJSON() const;
  // The first failing rule, in the record's order.
  base::Error Validate() const;
};

// The last directory name of a POSIX or Windows working directory, or "" for
// a root, a drive, a home directory itself or anything without a name.
// Lexical: no file system is consulted.
std::string CwdDirNameSummary(std::string_view path);

}  // namespace dravik2::api::v1
