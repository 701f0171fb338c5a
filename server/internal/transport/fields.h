// The fields of each record in declared order, walked once by the JSON
// writer and once by the frame size estimate so that both see the same
// fields. Internal to the package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "server/internal/transport/events.h"

namespace corvanta::transport::detail {

// kEmpty: a text left out of JSON when empty. Absent optionals are always
// left out.
enum class Omit { kNever, kEmpty };

// Records without a JSON form pass "" as key.
template <class V>
void VisitFields(const PaneDTO& p, V&& v) {
  v("index", p.Index);
  v("windowIndex", p.WindowIndex);
  v("id", p.ID);
  v("active", p.Active);
  v("zoomed", p.Zoomed);
  v("inMode", p.InMode);
  v("mode", p.Mode);
  v("historySize", p.HistorySize);
  v("scrollPosition", p.ScrollPosition);
  v("title", p.Title);
  v("command", p.Command);
  v("left", p.Left);
  v("top", p.Top);
  v("width", p.Width);
  v("height", p.Height);
  v("alternateOn", p.AlternateOn);
  v("agentStatus", p.AgentStatus);
  v("windowId", p.WindowID);
  v("statusTopLines", p.StatusTopLines);
  v("agentType", p.AgentType);
}

template <class V>
void VisitFields(const WindowDTO& w, V&& v) {
  v("windowId", w.WindowID);
  v("index", w.Index);
  v("name", w.Name);
  v("active", w.Active);
  v("panes", w.Panes);
  v("zoomed", w.Zoomed);
  v("agentStatus", w.AgentStatus);
  v("agentType", w.AgentType);
}

template <class V>
void VisitFields(const SessionCapabilitiesDTO& c, V&& v) {
  v("windows", c.Windows);
  v("panes", c.Panes);
  v("paneCwd", c.PaneCWD);
  v("agentWindows", c.AgentWindows);
  v("tmuxCommands", c.TmuxCommands);
  v("copyMode", c.CopyMode);
  v("agentModelArguments", c.AgentModelArguments);
  v("workspaceManagement", c.WorkspaceManagement);
  v("layoutEditing", c.LayoutEditing);
  v("terminalScroll", c.TerminalScroll);
  v("targetSwitch", c.TargetSwitch);
  v("createWorkspace", c.CreateWorkspace);
  v("renameWorkspace", c.RenameWorkspace);
  v("closeWorkspace", c.CloseWorkspace);
  v("changeWorkspaceCwd", c.ChangeWorkspaceCWD);
  v("defaultCwdStored", c.DefaultCWDStored);
  v("createWindow", c.CreateWindow);
  v("renameWindow", c.RenameWindow);
  v("closeWindow", c.CloseWindow);
  v("createAgentWindow", c.CreateAgentWindow);
  v("zoomPane", c.ZoomPane);
  v("closePane", c.ClosePane);
  v("screenSelect", c.ScreenSelect);
}

template <class V>
void VisitFields(const SessionDTO& s, V&& v) {
  v("sid", s.SID);
  v("name", s.Name);
  v("cwd", s.CWD, Omit::kEmpty);
  v("default_cwd", s.DefaultCWD, Omit::kEmpty);
  v("windows", s.Windows);
  v("created", s.Created);
  v("attached", s.Attached);
  v("backend", s.Backend);
  v("server_id", s.ServerID);
  v("backend_instance_id", s.BackendInstanceID);
  v("capabilities", s.Capabilities);
}

template <class V>
void VisitFields(const TUIHintDTO& h, V&& v) {
  v("", h.Name);
  v("", h.Suggestion);
  v("", h.FAQAnchor);
  v("", h.Kind);
}

// The leading fields that bells and notifications share.
template <class T, class V>
void VisitPaneOrigin(const T& r, V& v) {
  v("", r.SessionSID);
  v("", r.SessionName);
  v("", r.WindowID);
  v("", r.WindowIndex);
  v("", r.WindowName);
  v("", r.PaneID);
  v("", r.PaneIndex);
  v("", r.PaneTitle);
  v("", r.PaneCommand);
}

template <class V>
void VisitFields(const TerminalBellDTO& b, V&& v) {
  VisitPaneOrigin(b, v);
  v("", b.Source);
  v("", b.Exact);
}

template <class V>
void VisitFields(const TerminalNotificationDTO& n, V&& v) {
  VisitPaneOrigin(n, v);
  v("", n.Title);
  v("", n.Body);
  v("", n.Source);
  v("", n.Exact);
}

template <class V>
void VisitFields(const Message& m, V&& v) {
  v("", m.Type);
  v("", m.ID);
  v("", m.OK);
  v("", m.Cols);
  v("", m.Rows);
  v("", m.Error);
  v("", m.IdleWarningMS);
  v("", m.TotalBytes);
  v("", m.Panes);
  v("", m.Windows);
  v("", m.Sessions);
  v("", m.TUIHint);
  v("", m.TerminalBell);
  v("", m.TerminalNotification);
  v("", m.Seq);
  v("", m.TS);
  v("", m.Level);
  v("", m.Category);
  v("", m.Msg);
  v("", m.Dropped);
}

template <class V>
void VisitFields(const TopologySession& s, V&& v) {
  v("", s.SID);
  v("", s.ServerID);
  v("", s.Backend);
  v("", s.BackendInstanceID);
  v("", s.Windows);
  v("", s.Panes);
}

template <class V>
void VisitFields(const TopologyStateData& t, V&& v) {
  v("", t.Revision);
  v("", t.Sessions);
  v("", t.Error);
}

template <class V>
void VisitFields(const SessionBackendFailureDTO& f, V&& v) {
  v("backend", f.Backend);
  v("stage", f.Stage);
  v("command", f.Command, Omit::kEmpty);
  v("exitCode", f.ExitCode);
  v("message", f.Message);
  v("detail", f.Detail, Omit::kEmpty);
  v("at", f.At);
  v("code", f.Code, Omit::kEmpty);
}

template <class V>
void VisitFields(const SessionBackendHealthDTO& h, V&& v) {
  v("healthy", h.Healthy);
  v("usingLKG", h.UsingLKG);
  v("lastError", h.LastError);
}

template <class V>
void VisitFields(const SessionBackendDescriptorDTO& d, V&& v) {
  v("name", d.Name);
  v("health", d.Health);
  v("capabilities", d.Capabilities);
}

template <class V>
void VisitFields(const SessionBackendInstallationDTO& i, V&& v) {
  v("platform", i.Platform);
  v("arch", i.Arch);
  v("installableBackends", i.InstallableBackends);
  v("recommendedBackend", i.RecommendedBackend, Omit::kEmpty);
  v("activeTaskId", i.ActiveTaskID, Omit::kEmpty);
  v("latestTaskId", i.LatestTaskID, Omit::kEmpty);
}

template <class V>
void VisitFields(const SessionBackendsDTO& b, V&& v) {
  v("defaultCreateBackend", b.DefaultCreateBackend);
  v("backends", b.Backends);
  v("installation", b.Installation);
}

template <class V>
void VisitFields(const ServerHealthResponse& r, V&& v) {
  v("status", r.Status);
}

template <class V>
void VisitFields(const ServerVersionResponse& r, V&& v) {
  v("version", r.Version);
}

struct IgnoreFields {
  template <class T>
  void operator()(std::string_view, const T&, Omit = Omit::kNever) const {}
};

// A type whose fields VisitFields walks.
template <class T>
concept Record = requires(const T& t) { VisitFields(t, IgnoreFields{}); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

}  // namespace corvanta::transport::detail
