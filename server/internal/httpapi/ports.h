// The ports through which the HTTP API reaches the session backends and the
// other services of the server. A backend that cannot offer a whole control
// set offers the single operations it has; each control set is also every
// single operation it holds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "server/internal/agentwizard/agentwizard.h"
#include "server/internal/backendinstall/task.h"
#include "server/internal/exefinder/cache.h"
#include "server/internal/filesvc/filesvc.h"
#include "server/internal/gitops/gitops.h"
#include "server/internal/lifecycle/lifecycle.h"
#include "server/internal/ptyorch/palette.h"
#include "server/internal/relayagent/enable_request.h"
#include "server/internal/relayagent/relay_state.h"
#include "server/internal/sessionmux/catalog.h"
#include "server/internal/transport/events.h"
#include "server/internal/update/update.h"

namespace corvanta::wire {
class RelaySignedHostBind;
}

namespace corvanta::httpapi {

// Answered as a missing session ("session_not_found").
inline const base::Error& ErrSessionNotFound = base::Sentinel("session not found");

// Sessions of one backend: list, create, rename and kill. A session id is
// always the backend's own id of the session.
class SessionService {
 public:
  virtual ~SessionService() = default;
  virtual base::Result<std::string> CmdCreateSession(const base::Context& ctx, const std::string& name,
                                                     const std::string& cwd) const = 0;
  // (session id, the name the backend chose).
  virtual base::Result<std::pair<std::string, std::string>> CmdCreateSessionAuto(const base::Context& ctx,
                                                                                 const std::string& cwd) const = 0;
  virtual base::Error CmdKillSession(const base::Context& ctx, const std::string& sid) const = 0;
  virtual base::Error CmdRenameSession(const base::Context& ctx, const std::string& sid,
                                       const std::string& name) const = 0;
  virtual base::Result<std::vector<transport::SessionDTO>> ListSessionDTOs(const base::Context& ctx) const = 0;
  // The list for a caller that only reads it. A service that keeps its list
  // as one immutable value hands that out, which spares copying every
  // record on each request; by default, ListSessionDTOs' answer.
  virtual base::Result<std::shared_ptr<const std::vector<transport::SessionDTO>>> SessionList(
      const base::Context& ctx) const {
    auto sessions = ListSessionDTOs(ctx);
    if (!sessions.ok()) return sessions.error();
    return std::make_shared<const std::vector<transport::SessionDTO>>(std::move(*sessions));
  }
  // None when the session exists; the backend's session-not-found error otherwise.
  virtual base::Error RequireSession(const base::Context& ctx, const std::string& sid) const = 0;
};

using PaletteArguments = std::map<std::string, ptyorch::PaletteArgument>;

// Changes a session's working directory.
class SessionCWDSetter {
 public:
  virtual ~SessionCWDSetter() = default;
  virtual base::Error CmdSetSessionCWD(const base::Context& ctx, const std::string& sid,
                                       const std::string& cwd) const = 0;
};

// Palette commands and the working directory of a tmux-like session.
class TmuxSessionControls : public SessionCWDSetter {
 public:
  virtual base::Error CmdExecuteSessionCommand(const base::Context& ctx, const std::string& sid,
                                               const std::string& command, const std::string& pane_id,
                                               uint32_t pane_index, const PaletteArguments& args) const = 0;
};

// ---- single window operations ----

class WindowQuery {
 public:
  virtual ~WindowQuery() = default;
  virtual base::Result<std::vector<transport::WindowDTO>> ListWindowDTOs(const base::Context& ctx,
                                                                         const std::string& sid) const = 0;
};
class WindowFocus {
 public:
  virtual ~WindowFocus() = default;
  virtual base::Error CmdSelectWindow(const base::Context& ctx, const std::string& sid, uint32_t index) const = 0;
};
class WindowCreate {
 public:
  virtual ~WindowCreate() = default;
  virtual base::Error CmdCreateWindow(const base::Context& ctx, const std::string& sid,
                                      const std::string& cwd) const = 0;
};
class WindowRename {
 public:
  virtual ~WindowRename() = default;
  // Renames only while the window at `index` still has `expected_window_id`
  // (when it is not blank).
  virtual base::Error CmdRenameWindow(const base::Context& ctx, const std::string& sid, uint32_t index,
                                      const std::string& expected_window_id, const std::string& name) const = 0;
};
class WindowClose {
 public:
  virtual ~WindowClose() = default;
  virtual base::Error CmdKillWindow(const base::Context& ctx, const std::string& sid, uint32_t index) const = 0;
};
class WindowSelectZoom {
 public:
  virtual ~WindowSelectZoom() = default;
  virtual base::Error CmdSelectZoomWindow(const base::Context& ctx, const std::string& sid,
                                          uint32_t index) const = 0;
};
class AgentWindowCreate {
 public:
  virtual ~AgentWindowCreate() = default;
  virtual base::Result<agentwizard::WindowResponse> CmdCreateAgentWindow(
      const base::Context& ctx, const std::string& sid, const agentwizard::WindowRequest& request) const = 0;
};

// Every window operation.
class TmuxWindowControls : public WindowQuery,
                           public WindowFocus,
                           public WindowCreate,
                           public WindowRename,
                           public WindowClose,
                           public WindowSelectZoom,
                           public AgentWindowCreate {};

// ---- single pane operations ----

class PaneQuery {
 public:
  virtual ~PaneQuery() = default;
  // (working directory, process id) of the pane.
  virtual base::Result<std::pair<std::string, uint32_t>> CurrentPanePath(const base::Context& ctx,
                                                                        const std::string& pane_id) const = 0;
  virtual base::Result<std::vector<transport::PaneDTO>> ListPaneDTOs(const base::Context& ctx,
                                                                     const std::string& sid) const = 0;
};
class PaneFocus {
 public:
  virtual ~PaneFocus() = default;
  virtual base::Error CmdSelectPane(const base::Context& ctx, const std::string& sid, const std::string& pane_id,
                                    uint32_t pane_index) const = 0;
};
class PaneZoomOp {
 public:
  virtual ~PaneZoomOp() = default;
  virtual base::Error CmdZoomPane(const base::Context& ctx, const std::string& sid, const std::string& pane_id,
                                  uint32_t pane_index) const = 0;
};
class PaneSelectZoom {
 public:
  virtual ~PaneSelectZoom() = default;
  virtual base::Error CmdSelectZoomPane(const base::Context& ctx, const std::string& sid,
                                        const std::string& pane_id, uint32_t pane_index, bool force_zoom) const = 0;
};
class PaneClose {
 public:
  virtual ~PaneClose() = default;
  virtual base::Error CmdKillPane(const base::Context& ctx, const std::string& sid, const std::string& pane_id,
                                  uint32_t pane_index) const = 0;
};

// Every pane operation.
class TmuxPaneControls : public PaneQuery, public PaneFocus, public PaneZoomOp, public PaneSelectZoom, public PaneClose {};

// ---- the session catalog ----

// Resolution of a catalog number.
class SessionResolver {
 public:
  virtual ~SessionResolver() = default;
  virtual base::Result<sessionmux::Target> Resolve(uint64_t public_sid) const = 0;
};
// Resolution of a session as clients name it; routing needs it of the
// resolver.
class StringSessionResolver {
 public:
  virtual ~StringSessionResolver() = default;
  virtual base::Result<sessionmux::Target> ResolveString(const sessionmux::StringTarget& target) const = 0;
};

// ---- ports of the agent, file, git, maintenance and relay routes ----
// Their operations are added with the routes that call them.

// The public part of the end-to-end identity (the relay agent's identity
// less its private key, which never leaves the agent).
struct RelayE2EIdentity {
  std::string PublicKey;    // 32 bytes
  std::string Fingerprint;  // 32 bytes
};

// Declared in agent_ports.h.
class Dravik2Reader;
class Dravik2SessionOverlay;
class AgentSessionManager;
class AgentPaneRouter;
class AgentControl;
class AgentNotifications;
// The file service's own interface (its records live with it).
using FileService = filesvc::Service;
// The git operations service's own interface.
using GitService = gitops::Service;
// The server's maintenance state as the update and restart routes drive
// it: an update, a restart and a shutdown never overlap.
class LifecycleGate {
 public:
  virtual ~LifecycleGate() = default;
  // Idle -> restarting; the release function goes back to idle. Fails with
  // "upgrade already in progress", "server restart already in progress" or
  // "server is shutting down".
  virtual base::Result<std::function<void()>> BeginRestart() = 0;
  // Idle -> updating; the release function goes back to idle. The same failures.
  virtual base::Result<std::function<void()>> BeginUpdate() = 0;
  // Restarting or shutting down.
  virtual bool RestartInProgress() const = 0;
  virtual bool UpdateInProgress() const = 0;
};
// The gate over the server's lifecycle.
std::shared_ptr<LifecycleGate> NewLifecycleGate(std::shared_ptr<lifecycle::Lifecycle> lifecycle);

// The self-update service's own interface.
using Updater = update::Service;

// The automatic-update switch.
class AutoUpdate {
 public:
  virtual ~AutoUpdate() = default;
  // The status after the change; on failure nothing changed.
  virtual base::Result<update::AutoUpdateStatus> SetEnabled(bool enabled) = 0;
  virtual update::AutoUpdateStatus Status() = 0;
};

class Restarter {
 public:
  virtual ~Restarter() = default;
  // Schedules the restart and returns at once.
  virtual base::Error Restart() = 0;
};

// Searches again for every outside program the server runs.
class ExecutableDiscoveryRefresher {
 public:
  virtual ~ExecutableDiscoveryRefresher() = default;
  virtual base::Result<exefinder::RefreshResult> Refresh(const base::Context& ctx) = 0;
};

// Installation of a terminal backend while the server runs.
class BackendInstallationService {
 public:
  virtual ~BackendInstallationService() = default;
  // The stored task, none when unknown.
  virtual std::optional<backendinstall::Task> Get(const std::string& id) = 0;
  // A refusal is a backendinstall::StartError; any other failure is an
  // internal fault.
  virtual base::Result<backendinstall::StartResponse> Start(const base::Context& ctx, const std::string& backend) = 0;
};

// The relay agent: the host's binding to the cloud relay.
class RelayAgent {
 public:
  virtual ~RelayAgent() = default;
  // Removes the binding and stops the relay link.
  virtual base::Error Disable(const base::Context& ctx) = 0;
  // The end-to-end identity the relay path presents, created on first use.
  virtual base::Result<RelayE2EIdentity> E2EIdentity(const base::Context& ctx) = 0;
  // Checks the request, binds the host and stores the relay settings; the
  // signed host binding. Refusals wrap relayagent::ErrInvalidEnableRequest
  // or are relayagent::ErrNoKnownBindKey.
  virtual base::Result<wire::RelaySignedHostBind> Enable(const base::Context& ctx, const relayagent::EnableRequest& req) = 0;
  // A snapshot; never fails.
  virtual relayagent::Status Status() = 0;
};

}  // namespace corvanta::httpapi
