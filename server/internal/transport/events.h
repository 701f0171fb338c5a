// Records of what a client is shown about terminals (sessions, windows,
// panes, backend health, topology snapshots) and the events queued for one
// client connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace corvanta::transport {

// One pane.
struct PaneDTO {
  uint32_t Index = 0;
  uint32_t WindowIndex = 0;
  std::string ID;
  bool Active = false;
  bool Zoomed = false;
  bool InMode = false;
  std::string Mode;
  uint32_t HistorySize = 0;
  uint32_t ScrollPosition = 0;
  std::string Title;
  std::string Command;
  uint32_t Left = 0;
  uint32_t Top = 0;
  uint32_t Width = 0;
  uint32_t Height = 0;
  bool AlternateOn = false;
  // "idle", "working", "blocked", "done", "error" or "unknown".
  std::optional<std::string> AgentStatus;
  std::string WindowID;
  uint32_t StatusTopLines = 0;
  std::optional<std::string> AgentType;
};

// One window.
struct WindowDTO {
  std::string WindowID;
  uint32_t Index = 0;
  std::string Name;
  bool Active = false;
  uint32_t Panes = 0;
  bool Zoomed = false;
  std::optional<std::string> AgentStatus;
  std::optional<std::string> AgentType;
};

// What a backend lets a client do. An absent optional flag means the backend
// does not state the capability.
struct SessionCapabilitiesDTO {
  bool Windows = false;
  bool Panes = false;
  bool PaneCWD = false;
  bool AgentWindows = false;
  bool TmuxCommands = false;
  bool CopyMode = false;
  bool AgentModelArguments = false;
  bool WorkspaceManagement = false;
  bool LayoutEditing = false;
  bool TerminalScroll = false;
  std::optional<bool> TargetSwitch;
  std::optional<bool> CreateWorkspace;
  std::optional<bool> RenameWorkspace;
  std::optional<bool> CloseWorkspace;
  std::optional<bool> ChangeWorkspaceCWD;
  std::optional<bool> DefaultCWDStored;
  std::optional<bool> CreateWindow;
  std::optional<bool> RenameWindow;
  std::optional<bool> CloseWindow;
  std::optional<bool> CreateAgentWindow;
  std::optional<bool> ZoomPane;
  std::optional<bool> ClosePane;
  std::optional<bool> ScreenSelect;
};

// One session.
struct SessionDTO {
  std::string SID;  // public session id
  std::string Name;
  std::string CWD;         // omitted from JSON when empty
  std::string DefaultCWD;  // omitted from JSON when empty
  uint32_t Windows = 0;
  std::string Created;  // as the backend reports it
  bool Attached = false;
  std::string Backend;  // "tmux", "herdr", "luvus", "hc" or "shell"
  std::string ServerID;
  std::string BackendInstanceID;
  std::optional<SessionCapabilitiesDTO> Capabilities;
};

// A hint for the client's terminal view.
struct TUIHintDTO {
  std::string Name;
  std::string Suggestion;
  std::string FAQAnchor;
  std::string Kind;  // "osc_leak" or "agent_config"
};

// A bell rang in a pane.
struct TerminalBellDTO {
  std::string SessionSID;
  std::string SessionName;
  std::string WindowID;
  uint32_t WindowIndex = 0;
  std::string WindowName;
  std::string PaneID;
  uint32_t PaneIndex = 0;
  std::string PaneTitle;
  std::string PaneCommand;
  std::string Source;  // how the bell was detected
  bool Exact = false;  // the pane is known exactly
};

// A program in a pane asked for a desktop notification.
struct TerminalNotificationDTO {
  std::string SessionSID;
  std::string SessionName;
  std::string WindowID;
  uint32_t WindowIndex = 0;
  std::string WindowName;
  std::string PaneID;
  uint32_t PaneIndex = 0;
  std::string PaneTitle;
  std::string PaneCommand;
  std::string Title;
  std::string Body;
  std::string Source;
  bool Exact = false;
};

// One event for a client connection.
struct Message {
  std::string Type;
  std::string ID;
  std::optional<bool> OK;
  uint16_t Cols = 0;
  uint16_t Rows = 0;
  std::string Error;
  uint32_t IdleWarningMS = 0;
  uint64_t TotalBytes = 0;
  std::vector<PaneDTO> Panes;
  std::vector<WindowDTO> Windows;
  std::vector<SessionDTO> Sessions;
  std::optional<TUIHintDTO> TUIHint;
  std::optional<TerminalBellDTO> TerminalBell;
  std::optional<TerminalNotificationDTO> TerminalNotification;
  // Log entry fields.
  uint64_t Seq = 0;
  std::string TS;
  std::string Level;
  std::string Category;
  std::string Msg;
  uint64_t Dropped = 0;
};

// One session inside a topology snapshot.
struct TopologySession {
  std::string SID;
  std::string ServerID;
  std::string Backend;
  std::string BackendInstanceID;
  std::vector<WindowDTO> Windows;
  std::vector<PaneDTO> Panes;  // the panes of all its windows
};

// A revisioned snapshot of every session with its windows and panes.
struct TopologyStateData {
  uint64_t Revision = 0;  // larger is newer; 0 is never valid
  std::vector<TopologySession> Sessions;
  std::string Error;  // a problem met while building the snapshot
};

// One failure of a session backend.
struct SessionBackendFailureDTO {
  std::string Backend;
  std::string Stage;  // "probe", "launch" or "ready"
  std::string Command;
  std::optional<int64_t> ExitCode;
  std::string Message;
  std::string Detail;
  std::string At;    // RFC 3339, UTC, whole seconds
  std::string Code;  // machine code
};

struct SessionBackendHealthDTO {
  bool Healthy = false;
  // The catalog shows the last known good list because the latest refresh failed.
  bool UsingLKG = false;
  std::optional<SessionBackendFailureDTO> LastError;
};

struct SessionBackendDescriptorDTO {
  std::string Name;
  SessionBackendHealthDTO Health;
  SessionCapabilitiesDTO Capabilities;
};

struct SessionBackendInstallationDTO {
  std::string Platform;
  std::string Arch;
  std::vector<std::string> InstallableBackends;
  std::string RecommendedBackend;
  std::string ActiveTaskID;
  std::string LatestTaskID;
};

struct SessionBackendsDTO {
  std::string DefaultCreateBackend;
  std::vector<SessionBackendDescriptorDTO> Backends;
  std::optional<SessionBackendInstallationDTO> Installation;
};

// Body of the health endpoint.
struct ServerHealthResponse {
  std::string Status;
};

// Body of the version endpoint.
struct ServerVersionResponse {
  std::string Version;
};

// Message builders: each sets the type and the named field only.
Message PaneStateMessage(std::vector<PaneDTO> panes);
Message WindowStateMessage(std::vector<WindowDTO> windows);
Message SessionsStateMessage(std::vector<SessionDTO> sessions);
Message TUIHintMessage(const TUIHintDTO& hint);
Message TerminalBellMessage(const TerminalBellDTO& bell);
Message TerminalNotificationMessage(const TerminalNotificationDTO& notification);
Message ErrorMessage(const base::Error& err);

// The text of `err`, or "" for none.
std::string ErrorText(const base::Error& err);

// "$" followed by the decimal digits of `sid`.
std::string SessionIDFromSID(uint64_t sid);
// The number of a tmux session id such as "$12" (white space around and the
// "$" are optional); nothing when the rest is not an unsigned 64-bit decimal.
std::optional<uint64_t> SIDFromSessionID(std::string_view session_id);

// JSON forms, members in declared order; empty texts marked above and absent
// optionals are left out.
void WriteJSON(base::json::Writer& w, const PaneDTO& v);
void WriteJSON(base::json::Writer& w, const WindowDTO& v);
void WriteJSON(base::json::Writer& w, const SessionCapabilitiesDTO& v);
void WriteJSON(base::json::Writer& w, const SessionDTO& v);
void WriteJSON(base::json::Writer& w, const SessionBackendFailureDTO& v);
void WriteJSON(base::json::Writer& w, const SessionBackendHealthDTO& v);
void WriteJSON(base::json::Writer& w, const SessionBackendDescriptorDTO& v);
void WriteJSON(base::json::Writer& w, const SessionBackendInstallationDTO& v);
void WriteJSON(base::json::Writer& w, const SessionBackendsDTO& v);
void WriteJSON(base::json::Writer& w, const ServerHealthResponse& v);
void WriteJSON(base::json::Writer& w, const ServerVersionResponse& v);

// One record as a compact JSON document.
template <class T>
  requires requires(base::json::Writer& w, const T& v) { WriteJSON(w, v); }
base::Result<std::string> MarshalJSON(const T& v) {
  base::json::Writer w;
  WriteJSON(w, v);
  return std::move(w).Finish();
}

}  // namespace corvanta::transport
