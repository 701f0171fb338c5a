#include "server/internal/sessionwire/sessionwire.h"

#include <google/protobuf/descriptor.h>

#include <unordered_map>
#include <unordered_set>

#include "base/text/text.h"

namespace corvanta::sessionwire {

namespace {

const std::unordered_map<std::string, wire::AgentStatus>& agentStatusTable() {
  static const auto* table = new std::unordered_map<std::string, wire::AgentStatus>{
      {"idle", wire::AGENT_STATUS_IDLE},   {"working", wire::AGENT_STATUS_WORKING},
      {"blocked", wire::AGENT_STATUS_BLOCKED}, {"done", wire::AGENT_STATUS_DONE},
      {"error", wire::AGENT_STATUS_ERROR}, {"unknown", wire::AGENT_STATUS_UNKNOWN},
  };
  return *table;
}

// Sets agent_state and agent_status of a window or pane message.
template <class M>
void setAgentStatus(M& msg, const std::optional<std::string>& status) {
  if (!status) {
    msg.set_agent_state(wire::AGENT_STATUS_UNSPECIFIED);
    return;
  }
  auto it = agentStatusTable().find(*status);
  if (it == agentStatusTable().end()) {
    msg.set_agent_state(wire::AGENT_STATUS_UNKNOWN);
    msg.set_agent_status("unknown");
    return;
  }
  msg.set_agent_state(it->second);
  msg.set_agent_status(it->first);
}

}  // namespace

std::string Text(std::string_view text) {
  if (base::text::ValidUTF8(text)) return std::string(text);
  return base::text::ToValidUTF8(text);
}

bool IsIdentifierField(const google::protobuf::FieldDescriptor* field) {
  static const auto* names = new std::unordered_set<std::string>{
      "corvanta.wire.SessionSummary.sid",         "corvanta.wire.SessionSummary.server_id",
      "corvanta.wire.SessionSummary.backend_instance_id", "corvanta.wire.WindowSummary.window_id",
      "corvanta.wire.PaneSummary.pane_id",        "corvanta.wire.PaneSummary.window_id",
      "corvanta.wire.SessionBackendFailure.code",
  };
  return field && names->count(std::string(field->full_name())) > 0;
}

namespace {

void fillCapabilities(wire::SessionCapabilities& m, const transport::SessionCapabilitiesDTO& c) {
  m.set_windows(c.Windows);
  m.set_panes(c.Panes);
  m.set_pane_cwd(c.PaneCWD);
  m.set_agent_windows(c.AgentWindows);
  m.set_tmux_commands(c.TmuxCommands);
  m.set_copy_mode(c.CopyMode);
  m.set_agent_model_arguments(c.AgentModelArguments);
  m.set_workspace_management(c.WorkspaceManagement);
  m.set_layout_editing(c.LayoutEditing);
  m.set_terminal_scroll(c.TerminalScroll);
  if (c.TargetSwitch) m.set_target_switch(*c.TargetSwitch);
  if (c.CreateWorkspace) m.set_create_workspace(*c.CreateWorkspace);
  if (c.RenameWorkspace) m.set_rename_workspace(*c.RenameWorkspace);
  if (c.CloseWorkspace) m.set_close_workspace(*c.CloseWorkspace);
  if (c.ChangeWorkspaceCWD) m.set_change_workspace_cwd(*c.ChangeWorkspaceCWD);
  if (c.DefaultCWDStored) m.set_default_cwd_stored(*c.DefaultCWDStored);
  if (c.CreateWindow) m.set_create_window(*c.CreateWindow);
  if (c.RenameWindow) m.set_rename_window(*c.RenameWindow);
  if (c.CloseWindow) m.set_close_window(*c.CloseWindow);
  if (c.CreateAgentWindow) m.set_create_agent_window(*c.CreateAgentWindow);
  if (c.ZoomPane) m.set_zoom_pane(*c.ZoomPane);
  if (c.ClosePane) m.set_close_pane(*c.ClosePane);
  if (c.ScreenSelect) m.set_screen_select(*c.ScreenSelect);
}

}  // namespace

std::optional<wire::SessionCapabilities> Capabilities(const std::optional<transport::SessionCapabilitiesDTO>& caps) {
  if (!caps) return std::nullopt;
  wire::SessionCapabilities m;
  fillCapabilities(m, *caps);
  return m;
}

wire::SessionSummary SessionSummary(const transport::SessionDTO& s) {
  wire::SessionSummary m;
  m.set_sid(s.SID);
  m.set_name(Text(s.Name));
  if (!s.CWD.empty()) m.set_cwd(Text(s.CWD));
  if (!s.DefaultCWD.empty()) m.set_default_cwd(Text(s.DefaultCWD));
  m.set_windows(s.Windows);
  m.set_created(s.Created);
  m.set_attached(s.Attached);
  m.set_backend(s.Backend);
  m.set_server_id(s.ServerID);
  m.set_backend_instance_id(s.BackendInstanceID);
  if (s.Capabilities) fillCapabilities(*m.mutable_capabilities(), *s.Capabilities);
  return m;
}

wire::WindowSummary WindowSummary(const transport::WindowDTO& w) {
  wire::WindowSummary m;
  m.set_window_id(w.WindowID);
  m.set_index(w.Index);
  m.set_name(Text(w.Name));
  m.set_active(w.Active);
  m.set_panes(w.Panes);
  m.set_zoomed(w.Zoomed);
  setAgentStatus(m, w.AgentStatus);
  if (w.AgentType) m.set_agent_type(Text(*w.AgentType));
  return m;
}

wire::PaneSummary PaneSummary(const transport::PaneDTO& p) {
  wire::PaneSummary m;
  m.set_index(p.Index);
  m.set_window_index(p.WindowIndex);
  m.set_pane_id(p.ID);
  m.set_active(p.Active);
  m.set_zoomed(p.Zoomed);
  m.set_in_mode(p.InMode);
  m.set_mode(p.Mode);
  m.set_history_size(p.HistorySize);
  m.set_scroll_position(p.ScrollPosition);
  m.set_title(Text(p.Title));
  m.set_command(Text(p.Command));
  m.set_left(p.Left);
  m.set_top(p.Top);
  m.set_width(p.Width);
  m.set_height(p.Height);
  m.set_alternate_on(p.AlternateOn);
  setAgentStatus(m, p.AgentStatus);
  m.set_window_id(p.WindowID);
  m.set_status_top_lines(p.StatusTopLines);
  if (p.AgentType) m.set_agent_type(Text(*p.AgentType));
  return m;
}

std::optional<wire::SessionBackendFailure> BackendFailure(
    const std::optional<transport::SessionBackendFailureDTO>& failure) {
  if (!failure) return std::nullopt;
  const transport::SessionBackendFailureDTO& f = *failure;
  wire::SessionBackendFailure m;
  m.set_backend(f.Backend);
  m.set_stage(f.Stage);
  if (!f.Command.empty()) m.set_command(Text(f.Command));
  // Keeps the low 32 bits, as a narrowing conversion does.
  if (f.ExitCode) m.set_exit_code(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*f.ExitCode))));
  m.set_message(Text(f.Message));
  if (!f.Detail.empty()) m.set_detail(Text(f.Detail));
  m.set_at(f.At);
  if (!f.Code.empty()) m.set_code(f.Code);
  return m;
}

std::vector<wire::SessionBackendFailure> BackendFailures(
    const std::vector<transport::SessionBackendFailureDTO>& failures) {
  std::vector<wire::SessionBackendFailure> out;
  out.reserve(failures.size());
  for (const auto& f : failures) out.push_back(*BackendFailure(f));
  return out;
}

}  // namespace corvanta::sessionwire
