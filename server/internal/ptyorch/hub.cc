#include "server/internal/ptyorch/hub.h"

#include <cstdio>
#include <cstdlib>

#include "server/internal/applog/applog.h"
#include "server/internal/ptyorch/hub_control.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch {

namespace {
[[noreturn]] void fatalProgrammingError(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::abort();
}
}  // namespace

Hub::~Hub() {
  // Background work and control-client handlers refer to the hub: stop
  // them and wait for what runs.
  stopBackground();
  closeHeadlessControls();
  tasks_.Wait();
  closeHeadlessControls();
}

bool Hub::goBackground(std::string_view name, std::function<void()> fn) {
  if (base::Error err = base::Go(tasks_, name, std::move(fn)); !err.ok()) {
    applog::Default().Warn("CONTROL", "start %s failed: %v", name, err);
    return false;
  }
  return true;
}

void Hub::stopBackground() {
  stopping_.Fire();
  tasks_.Close();
  StopSessionsRefreshLoop();
}

void Hub::configure(Deps deps) {
  if (deps.Lifecycle == nullptr) {
    fatalProgrammingError("ptyorch: Deps.Lifecycle is nil; use NewDepsForTest or inject explicitly");
  }
  if (deps.AppEvents == nullptr) {
    fatalProgrammingError("ptyorch: Deps.AppEvents is nil; use NewDepsForTest or inject explicitly");
  }
  if (deps.Clock != nullptr) clock_ = deps.Clock;
  registry = deps.PtyRegistry ? std::move(deps.PtyRegistry) : std::make_shared<detail::ptyRegistry>();
  state = std::make_unique<detail::appStateManager>();
  reconcile.init();
  discovery = std::make_unique<detail::discoveryStatus>(*clock_);
  termEnv = std::move(deps.TermEnv);
  langEnv = std::move(deps.LangEnv);
  ports = std::move(deps.Ports);
  runtime = ports.Runtime;
  lifecycle = deps.Lifecycle;
  if (deps.Background) background = std::move(deps.Background);
  appEvents = deps.AppEvents;
  launchBinder = std::move(deps.LaunchBinder);
  agentBinaryResolver = std::move(deps.AgentBinaryResolver);
  codexDaemon = std::move(deps.CodexDaemon);
  terminalRetention = deps.TerminalRetention;
  if (ports.Control) headlessControls = std::make_unique<control::Registry>(detail::adaptControlStarter(ports.Control));
}

std::pair<uint64_t, std::optional<transport::Message>> Hub::LoadSessions() {
  if (!state) return {0, std::nullopt};
  return state->loadSessionsState();
}

detail::appStateManager::SessionsSnapshot Hub::LoadSessionsSnapshot() {
  if (!state) return {};
  return state->loadSessionsSnapshot();
}

std::pair<uint64_t, base::Signal> Hub::ObserveSessions() {
  if (!state) return {0, base::Signal()};
  return state->observeSessionsState();
}

std::pair<uint64_t, std::optional<transport::TopologyStateData>> Hub::LoadTopology() {
  if (!state) return {0, std::nullopt};
  return state->loadTopologyState();
}

std::pair<uint64_t, base::Signal> Hub::ObserveTopology() {
  if (!state) return {0, base::Signal()};
  return state->observeTopologyState();
}

base::Context Hub::backgroundContext() const {
  if (background) return background();
  return base::Background();
}

base::Result<TmuxPort*> Hub::tmuxPort() const {
  if (!ports.Tmux) return ErrTmuxPortNil;
  return ports.Tmux.get();
}

base::Error Hub::requirePreparedSession(const std::string& session_id) const {
  if (!state || !state->hasPreparedSession(session_id)) return tmuxcli::ErrTmuxSessionNotFound;
  return {};
}

base::Error Hub::runLoggedControlAction(const std::string& session_id, std::string_view action,
                                        std::string_view detail, const std::function<base::Error()>& action_fn) {
  applog::Default().ControlAction(session_id, action, detail, "start", {});
  base::Error err = action_fn();
  applog::Default().ControlAction(session_id, action, "", "done", err);
  return err;
}

base::Result<Hub*> SessionService::requireHub() const {
  if (hub == nullptr) return ErrSessionServiceHubNil;
  return hub;
}

base::Result<std::vector<transport::SessionDTO>> SessionService::ListSessionDTOs(const base::Context&) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  auto [version, message] = (*h)->LoadSessions();
  if (!message) return ErrSessionsCacheUnavailable;
  return message->Sessions;
}

base::Error SessionService::RequireCachedSession(const base::Context&, const std::string& session_id) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  return (*h)->requirePreparedSession(session_id);
}

}  // namespace corvanta::ptyorch
