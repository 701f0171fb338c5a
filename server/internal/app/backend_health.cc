// The session backends document: each enabled backend's health (the
// launcher's probe and stored failure, the catalog provider's health, tmux's
// discovery status) and capabilities, the backends that failed at start-up,
// the default backend of new sessions and the installation offer.
#include <algorithm>

#include "server/internal/app/backend_launch.h"
#include "server/internal/app/tmux_glue.h"
#include "server/internal/ptyorch/records.h"
#include "server/internal/ptyorch/state_manager.h"

namespace corvanta::app {

namespace {

const base::Error& errShellAbsent = base::Sentinel("shell provider is not configured");

transport::SessionCapabilitiesDTO plainCapabilities(bool windows, bool panes, bool pane_cwd, bool agent_windows,
                                                    bool tmux_commands, bool copy_mode, bool agent_model,
                                                    bool workspaces, bool layout, bool scroll) {
  transport::SessionCapabilitiesDTO c;
  c.Windows = windows;
  c.Panes = panes;
  c.PaneCWD = pane_cwd;
  c.AgentWindows = agent_windows;
  c.TmuxCommands = tmux_commands;
  c.CopyMode = copy_mode;
  c.AgentModelArguments = agent_model;
  c.WorkspaceManagement = workspaces;
  c.LayoutEditing = layout;
  c.TerminalScroll = scroll;
  return c;
}

// herdr's capabilities as its protocol version 0 offers them: no copy mode.
transport::SessionCapabilitiesDTO herdrCapabilities() {
  auto c = plainCapabilities(true, true, true, true, false, false, true, false, false, true);
  c.CreateWorkspace = c.RenameWorkspace = c.ChangeWorkspaceCWD = c.DefaultCWDStored = true;
  c.CreateWindow = c.RenameWindow = c.CloseWindow = c.CreateAgentWindow = c.ZoomPane = c.ClosePane = true;
  c.CloseWorkspace = false;
  return c;
}

transport::SessionCapabilitiesDTO luvusCapabilities() {
  auto c = plainCapabilities(true, true, true, true, false, false, false, true, false, true);
  c.TargetSwitch = c.CreateWorkspace = c.RenameWorkspace = c.CloseWorkspace = true;
  c.CreateWindow = c.RenameWindow = c.CloseWindow = c.CreateAgentWindow = c.ZoomPane = c.ClosePane = true;
  c.ScreenSelect = true;
  c.ChangeWorkspaceCWD = c.DefaultCWDStored = false;
  return c;
}

// hc's capabilities for its "space" sessions.
transport::SessionCapabilitiesDTO hcCapabilities() {
  auto c = plainCapabilities(true, false, false, true, false, false, false, false, false, false);
  c.TargetSwitch = c.CreateWorkspace = c.RenameWorkspace = c.ChangeWorkspaceCWD = c.DefaultCWDStored = true;
  c.CreateWindow = c.RenameWindow = c.CloseWindow = c.CreateAgentWindow = c.ScreenSelect = true;
  c.CloseWorkspace = c.ZoomPane = c.ClosePane = false;
  return c;
}

}  // namespace

transport::SessionBackendsDTO app::sessionBackendsDTOContext(const base::Context& ctx) {
  const backendHealthMap health = backendHealthMapContext(ctx);
  transport::SessionBackendsDTO doc;
  for (const std::string& backend : enabledBackends()) {
    auto it = health.find(backend);
    doc.Backends.push_back({backend, it != health.end() ? it->second : transport::SessionBackendHealthDTO{},
                            backendCapabilitiesDTO(backend)});
  }
  for (const transport::SessionBackendFailureDTO& failure : backendInitFailures) {
    doc.Backends.push_back({failure.Backend, {false, false, failure}, backendCapabilitiesDTO(failure.Backend)});
  }
  doc.DefaultCreateBackend = defaultCreateBackend(health);
  if (backendInstall) doc.Installation = backendInstall->Capability();
  maybeKickBackendLaunch(doc);
  return doc;
}

transport::SessionBackendsDTO app::sessionBackendsDTO() { return sessionBackendsDTOContext(base::Background()); }

backendHealthMap app::backendHealthMapContext(const base::Context& ctx) {
  backendHealthMap health;
  for (const std::string& backend : enabledBackends()) {
    auto [healthy, failure] = backendHealth(ctx, backend);
    health[backend] = {healthy, false, std::move(failure)};
  }
  if (sessionAgg) {
    for (const sessionmux::ProviderHealth& provider : sessionAgg->Snapshot().Health) {
      auto it = health.find(provider.Backend);
      if (it == health.end()) continue;
      it->second.Healthy = it->second.Healthy && provider.Healthy;
      it->second.UsingLKG = provider.UsingLKG;
    }
  }
  if (auto it = health.find("tmux"); it != health.end() && backendEnabled("tmux") && pty) {
    auto [list_problem, prepare_problems] = pty->TmuxDiscoveryStatus();
    const bool published = pty->state->loadSessionsState().second.has_value();
    it->second = withTmuxDiscoveryStatus(it->second, list_problem, prepare_problems, published);
  }
  return withUnhealthyReasons(std::move(health));
}

std::pair<bool, std::optional<transport::SessionBackendFailureDTO>> app::backendHealth(const base::Context& ctx,
                                                                                     std::string_view backend) {
  if (backendLaunch) return backendLaunch->Healthy(ctx, backend);
  if (backend == "herdr") return {outsideBackends.herdrDefaultReady && outsideBackends.herdrDefaultReady(), std::nullopt};
  if (backend == "shell") return {!probeShell(ctx), std::nullopt};
  return {false, std::nullopt};
}

backendHealthMap app::withUnhealthyReasons(backendHealthMap health) const {
  for (auto& [name, entry] : health) {
    if (entry.Healthy || entry.LastError) continue;
    transport::SessionBackendFailureDTO reason;
    reason.Backend = name;
    reason.Stage = "probe";
    reason.Code = "probe_failed";
    reason.Message = "session backend provider is unhealthy";
    reason.At = clock->Now().UTC().FormatRFC3339();
    entry.LastError = std::move(reason);
  }
  return health;
}

std::string app::defaultCreateBackend(const backendHealthMap& health) const {
  auto healthy = [&](const std::string& backend) {
    auto it = health.find(backend);
    return it != health.end() && it->second.Healthy;
  };
  const std::vector<std::string> enabled = enabledBackends();
  if (backendEnabled("herdr") && healthy("herdr")) return "herdr";
  for (const std::string& backend : enabled) {
    if (healthy(backend)) return backend;
  }
  const std::string fallback = sessionBackend();
  if (!backendInitFailures.empty() && !enabled.empty() && !backendEnabled(fallback)) return enabled.front();
  return fallback;
}

transport::SessionCapabilitiesDTO app::backendCapabilitiesDTO(std::string_view backend) const {
  if (backend == "herdr") return herdrCapabilities();
  if (backend == "luvus") return luvusCapabilities();
  if (backend == "hc") return hcCapabilities();
  if (backend == "shell") return shellsession::SessionCapabilitiesDTO();
  transport::SessionCapabilitiesDTO c = ptyorch::SessionCapabilities();
  if (usesSessionMux() && sessionCatalog) c.TargetSwitch = true;
  return c;
}

base::Error app::probeShell(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  if (!shellSvc) return errShellAbsent;
  return shellSvc->Snapshot().Err;
}

}  // namespace corvanta::app
