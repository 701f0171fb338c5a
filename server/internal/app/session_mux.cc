#include "server/internal/app/session_mux.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/format/format.h"
#include "base/path/path.h"
#include "base/sync/select.h"
#include "base/text/text.h"
#include "server/internal/app/app.h"
#include "server/internal/applog/applog.h"
#include "server/internal/sessionbackend/sessionbackend.h"

namespace corvanta::app {
namespace {

const base::Error& ErrNoIdentityLoader = base::Sentinel("end-to-end identity store is not available");

std::string lowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The configured list, or the one normalised default when there is none.
std::vector<std::string> configuredBackends(const std::optional<std::vector<std::string>>& list,
                                            std::string_view default_backend) {
  if (list) return *list;
  return {sessionbackend::Normalize(default_backend).value_or("tmux")};
}

bool hasInitFailure(const std::vector<transport::SessionBackendFailureDTO>& failures, std::string_view backend) {
  return std::any_of(failures.begin(), failures.end(),
                     [&](const transport::SessionBackendFailureDTO& f) { return f.Backend == backend; });
}

}  // namespace

std::vector<std::string> withoutInitFailures(const std::vector<std::string>& names,
                                             const std::vector<transport::SessionBackendFailureDTO>& failures) {
  if (failures.empty()) return names;
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (!hasInitFailure(failures, name)) out.push_back(name);
  }
  return out;
}

std::vector<std::string> enabledBackends(const RuntimeConfig& cfg) {
  return withoutInitFailures(configuredBackends(cfg.SessionBackends, cfg.SessionBackend), cfg.BackendInitFailures);
}

bool backendEnabled(const RuntimeConfig& cfg, std::string_view name) { return contains(enabledBackends(cfg), name); }

transport::SessionBackendFailureDTO backendInitFailure(const std::string& backend, const base::Error& err,
                                                       const base::Clock& clock) {
  transport::SessionBackendFailureDTO f;
  f.Backend = backend;
  f.Stage = "init";
  f.Message = err.Message();
  f.At = clock.Now().Local().FormatRFC3339();
  f.Code = "init_failed";
  return f;
}

std::string app::configuredSessionBackend() const {
  if (sessionBackends && sessionBackends->empty()) return "";
  return sessionbackend::Normalize(sessionBackendName).value_or("tmux");
}

std::string app::sessionBackend() const {
  std::string configured = configuredSessionBackend();
  if (configured != "hc" || !hasInitFailure(backendInitFailures, "hc")) return configured;
  std::vector<std::string> remaining =
      withoutInitFailures(sessionBackends.value_or(std::vector<std::string>{"hc"}), backendInitFailures);
  if (remaining.empty()) return "";
  std::string joined;
  for (const std::string& name : remaining) joined += (joined.empty() ? "" : ",") + name;
  auto selection = sessionbackend::Resolve("", joined);
  return selection ? selection->Default : remaining.front();
}

std::vector<std::string> app::enabledBackends() const {
  return withoutInitFailures(configuredBackends(sessionBackends, configuredSessionBackend()), backendInitFailures);
}

bool app::backendEnabled(std::string_view name) const { return contains(enabledBackends(), name); }

bool app::usesSessionMux() const {
  return sessionCatalog != nullptr || (backendEnabled("tmux") && backendEnabled("herdr"));
}

std::shared_ptr<ptyorch::Hub> app::ptyHub() {
  if (!backendEnabled("tmux")) return nullptr;
  if (pty) return pty;
  // Made during start-up before any task asks for it, so no lock is needed.
  auto hub = std::make_shared<ptyorch::Hub>();
  ptyorch::Deps deps;
  deps.TermEnv = termEnv;
  deps.LangEnv = langEnv;
  deps.Ports = ports;
  deps.Lifecycle = &lifecycle;
  deps.Background = [this] { return backgroundContext(); };
  deps.AppEvents = appEvents.get();
  deps.LaunchBinder = agentControl;
  deps.AgentBinaryResolver = agentBinaryResolver;
  deps.CodexDaemon = codexDaemon;
  deps.TerminalRetention = tmuxClientRetention;
  deps.Clock = clock;
  hub->configure(std::move(deps));
  pty = hub;
  return pty;
}

base::Result<std::vector<std::shared_ptr<sessionmux::Provider>>> app::muxProviders() {
  std::vector<std::shared_ptr<sessionmux::Provider>> providers;
  providers.reserve(2);
  if (backendEnabled("tmux")) {
    std::shared_ptr<ptyorch::Hub> hub = ptyHub();
    if (!hub) return base::New("session mux: tmux hub is required");
    providers.push_back(std::make_shared<tmuxMuxProvider>(hub, tmuxSocket));
  }
  if (backendEnabled("herdr")) {
    if (!herdrMux) return base::New("session mux: herdr service is required");
    providers.push_back(herdrMux);
  }
  if (backendEnabled("luvus")) {
    if (!luvusMux) return base::New("session mux: luvus service is required");
    providers.push_back(luvusMux);
  }
  if (backendEnabled("shell")) {
    if (!shellSvc) return base::New("session mux: shell service is required");
    providers.push_back(std::make_shared<shellsession::Provider>(shellSvc));
  }
  if (backendEnabled("hc")) {
    if (!hcMux) return base::New("session mux: hc runtime is required");
    providers.push_back(hcMux);
  }
  return providers;
}

base::Error app::initSessionMux(const RuntimeConfig& cfg) {
  base::Result<std::string> fingerprint = loadServerFingerprint ? loadServerFingerprint(e2eIdentityStore())
                                                                : base::Result<std::string>(ErrNoIdentityLoader);
  if (!fingerprint) return base::Errorf("session mux: server identity: %w", fingerprint.error());
  terminalServerID = lowerHex(*fingerprint);

  auto catalog =
      sessionmux::Catalog::Open(base::path::Join(corvantaStateDirForConfig(cfg.ConfigPath), "session-sids.json"), clock,
                                sessionBackend(), backendEnabled("tmux"));
  if (!catalog) return catalog.error();
  sessionCatalog = std::move(*catalog);

  auto fail = [this](base::Error err) {
    (void)sessionCatalog->Close();
    sessionCatalog.reset();
    return err;
  };
  auto providers = muxProviders();
  if (!providers) return fail(providers.error());
  auto agg = sessionmux::StartAggregator(backgroundContext(), sessionCatalog.get(), std::move(*providers));
  if (!agg) return fail(agg.error());
  sessionAgg = std::move(*agg);
  return {};
}

void app::closeSessionMux(const base::Context& ctx) {
  if (sessionAgg) {
    if (base::Error err = sessionAgg->CloseContext(ctx)) applog::Warn("SESSIONMUX", "aggregator close: %v", err);
  }
  if (sessionCatalog) {
    if (base::Error err = sessionCatalog->Close()) applog::Warn("SESSIONMUX", "catalog close: %v", err);
  }
}

void app::closePtyHub() {
  if (!pty) return;
  pty->closeHeadlessControls();
  pty->CloseAllPtys();
  pty->StopSessionsRefreshLoop();
}

void app::abortSessionStart(const std::optional<base::Context>& ctx) {
  closePtyHub();
  closeSessionMux(ctx.value_or(base::Background()));
  if (closeHerdr) closeHerdr(ctx.value_or(base::Background()));
  if (closeLuvus) closeLuvus();
  if (shellSvc) shellSvc->Close();
  if (closeAgentControl) closeAgentControl();
  if (closeAgentPaneRouter) closeAgentPaneRouter();
  pty.reset();
  sessionAgg.reset();
  sessionCatalog.reset();
  herdrMux.reset();
  luvusMux.reset();
  shellSvc.reset();
}

base::Error watchMuxProvider(const base::Context& ctx, const sessionmux::EmitFunc& emit, const MuxObserveFunc& observe,
                             const MuxSnapshotFunc& snapshot) {
  emit(snapshot());
  for (;;) {
    base::Signal changed = observe ? observe().second : base::Signal(nullptr);
    emit(snapshot());
    base::Select({base::SignalCase(changed), base::SignalCase(ctx.Done())});
    if (ctx.Err()) break;
  }
  return base::Cause(ctx);
}

sessionmux::Capabilities muxCapsFromDTO(const std::optional<transport::SessionCapabilitiesDTO>& dto) {
  sessionmux::Capabilities c;
  if (!dto) return c;
  c.Windows = dto->Windows;
  c.Panes = dto->Panes;
  c.PaneCWD = dto->PaneCWD;
  c.AgentWindows = dto->AgentWindows;
  c.TmuxCommands = dto->TmuxCommands;
  c.CopyMode = dto->CopyMode;
  c.AgentModelArguments = dto->AgentModelArguments;
  c.WorkspaceManagement = dto->WorkspaceManagement;
  c.LayoutEditing = dto->LayoutEditing;
  c.TerminalScroll = dto->TerminalScroll;
  c.TargetSwitch = dto->TargetSwitch;
  c.CreateWorkspace = dto->CreateWorkspace;
  c.RenameWorkspace = dto->RenameWorkspace;
  c.CloseWorkspace = dto->CloseWorkspace;
  c.ChangeWorkspaceCWD = dto->ChangeWorkspaceCWD;
  c.CreateWindow = dto->CreateWindow;
  c.RenameWindow = dto->RenameWindow;
  c.CloseWindow = dto->CloseWindow;
  c.CreateAgentWindow = dto->CreateAgentWindow;
  c.ZoomPane = dto->ZoomPane;
  c.ClosePane = dto->ClosePane;
  c.ScreenSelect = dto->ScreenSelect;
  return c;
}

transport::SessionCapabilitiesDTO muxCapsToDTO(const sessionmux::Capabilities& c) {
  transport::SessionCapabilitiesDTO dto;
  dto.Windows = c.Windows;
  dto.Panes = c.Panes;
  dto.PaneCWD = c.PaneCWD;
  dto.AgentWindows = c.AgentWindows;
  dto.TmuxCommands = c.TmuxCommands;
  dto.CopyMode = c.CopyMode;
  dto.AgentModelArguments = c.AgentModelArguments;
  dto.WorkspaceManagement = c.WorkspaceManagement;
  dto.LayoutEditing = c.LayoutEditing;
  dto.TerminalScroll = c.TerminalScroll;
  dto.TargetSwitch = c.TargetSwitch;
  dto.CreateWorkspace = c.CreateWorkspace;
  dto.RenameWorkspace = c.RenameWorkspace;
  dto.CloseWorkspace = c.CloseWorkspace;
  dto.ChangeWorkspaceCWD = c.ChangeWorkspaceCWD;
  dto.CreateWindow = c.CreateWindow;
  dto.RenameWindow = c.RenameWindow;
  dto.CloseWindow = c.CloseWindow;
  dto.CreateAgentWindow = c.CreateAgentWindow;
  dto.ZoomPane = c.ZoomPane;
  dto.ClosePane = c.ClosePane;
  dto.ScreenSelect = c.ScreenSelect;
  return dto;
}

tmuxMuxProvider::tmuxMuxProvider(std::shared_ptr<ptyorch::Hub> hub, std::string_view socket)
    : hub(std::move(hub)), instance(base::text::TrimSpace(socket)) {
  if (instance.empty()) instance = "tmux";
}

base::Error tmuxMuxProvider::Watch(const base::Context& ctx, const sessionmux::EmitFunc& emit) {
  return watchMuxProvider(
      ctx, emit, [this] { return hub->ObserveSessions(); }, [this] { return snapshot(); });
}

sessionmux::ProviderEvent tmuxMuxProvider::snapshot() const {
  sessionmux::ProviderEvent event;
  auto published = hub->LoadSessionsSnapshot();
  if (!published.message) {
    event.Err = ErrTmuxSnapshotUninitialized;
    return event;
  }
  for (const transport::SessionDTO& record : published.message->Sessions) {
    sessionmux::ProviderSession s;
    s.identity.Backend = "tmux";
    s.identity.Instance = instance;
    if (published.generations) {
      auto it = published.generations->find(record.SID);
      if (it != published.generations->end()) s.identity.Generation = it->second;
    }
    s.identity.NativeID = record.SID;
    std::string created(base::text::TrimSpace(record.Created));
    s.identity.Created = created.empty() ? record.SID : created;
    s.Name = record.Name;
    s.CWD = record.CWD;
    std::string cwd(base::text::TrimSpace(record.CWD));
    if (!cwd.empty()) s.DefaultCWD = cwd;
    s.Windows = record.Windows;
    s.Created = s.identity.Created;
    s.Attached = record.Attached;
    s.capabilities = muxCapsFromDTO(record.Capabilities);
    s.capabilities.TargetSwitch = true;
    event.Sessions.push_back(std::move(s));
  }
  return event;
}

}  // namespace corvanta::app
