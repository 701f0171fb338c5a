#include "server/internal/ptyorch/records.h"

#include <map>

#include "base/error/error.h"
#include "base/format/format.h"

namespace corvanta::ptyorch {

transport::SessionCapabilitiesDTO SessionCapabilities() {
  transport::SessionCapabilitiesDTO caps;
  caps.Windows = true;
  caps.Panes = true;
  caps.PaneCWD = true;
  caps.AgentWindows = true;
  caps.TmuxCommands = true;
  caps.CopyMode = true;
  caps.AgentModelArguments = true;
  caps.WorkspaceManagement = true;
  caps.LayoutEditing = true;
  caps.TerminalScroll = true;
  return caps;
}

std::vector<transport::SessionDTO> SessionsToDTO(const std::vector<tmuxcli::Session>& sessions) {
  std::vector<transport::SessionDTO> out;
  out.reserve(sessions.size());
  for (const tmuxcli::Session& s : sessions) {
    transport::SessionDTO dto;
    dto.SID = s.ID;
    dto.Name = s.Name;
    dto.CWD = s.CWD;
    dto.DefaultCWD = s.CWD;
    dto.Windows = s.Windows;
    dto.Created = s.Created;
    dto.Attached = s.Attached;
    dto.Backend = "tmux";
    dto.Capabilities = SessionCapabilities();
    out.push_back(std::move(dto));
  }
  return out;
}

namespace detail {
std::optional<std::string> normalizeAgentStatus(std::string_view status) {
  if (status.empty()) return std::nullopt;
  if (status == "done" || status == "idle" || status == "error" || status == "blocked" || status == "working") {
    return std::string(status);
  }
  return std::string("unknown");
}
}  // namespace detail

base::Result<std::vector<transport::PaneDTO>> PanesToDTO(const std::vector<tmuxcli::Pane>& panes,
                                                         const std::vector<tmuxcli::Window>& windows,
                                                         uint16_t status_top_lines) {
  std::map<std::string, uint32_t, std::less<>> window_index;
  for (const tmuxcli::Window& w : windows) window_index[w.ID] = w.Index;
  std::map<std::string, size_t, std::less<>> panes_per_window;
  for (const tmuxcli::Pane& p : panes) ++panes_per_window[p.WindowID];

  std::vector<transport::PaneDTO> out;
  out.reserve(panes.size());
  for (const tmuxcli::Pane& p : panes) {
    const auto owner = window_index.find(p.WindowID);
    if (owner == window_index.end()) {
      return base::Errorf("%w: pane=%s window=%s", ErrPaneOwnerMissing, p.ID, p.WindowID);
    }
    transport::PaneDTO dto;
    dto.Index = p.Index;
    dto.WindowIndex = owner->second;
    dto.ID = p.ID;
    dto.Active = p.Active;
    // tmux keeps the zoom flag on a window with one pane; nothing is hidden there.
    dto.Zoomed = p.Zoomed && panes_per_window[p.WindowID] > 1;
    dto.InMode = p.InMode;
    dto.Mode = p.Mode;
    dto.HistorySize = p.HistorySize;
    dto.ScrollPosition = p.ScrollPosition;
    dto.Title = p.Title;
    dto.Command = p.Command;
    dto.Left = p.Left;
    dto.Top = p.Top;
    dto.Width = p.Width;
    dto.Height = p.Height;
    dto.AlternateOn = p.AlternateOn;
    dto.AgentStatus = detail::normalizeAgentStatus(p.AgentStatus);
    dto.WindowID = p.WindowID;
    dto.StatusTopLines = status_top_lines;
    out.push_back(std::move(dto));
  }
  return out;
}

std::vector<transport::WindowDTO> WindowsToDTO(const std::vector<tmuxcli::Window>& windows) {
  std::vector<transport::WindowDTO> out;
  out.reserve(windows.size());
  for (const tmuxcli::Window& w : windows) {
    transport::WindowDTO dto;
    dto.WindowID = w.ID;
    dto.Index = w.Index;
    dto.Name = w.Name;
    dto.Active = w.Active;
    dto.Panes = w.Panes;
    dto.Zoomed = w.Zoomed;
    dto.AgentStatus = detail::normalizeAgentStatus(w.AgentStatus);
    out.push_back(std::move(dto));
  }
  return out;
}

}  // namespace corvanta::ptyorch
