// The tmux session orchestrator: one hub per server process that knows every
// tmux session, keeps a control client per session, publishes session and
// topology state and carries out what phones ask of tmux.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "base/time/time.h"
#include "server/internal/control/registry.h"
#include "server/internal/agentwizard/agentwizard.h"
#include "server/internal/lifecycle/lifecycle.h"
#include "server/internal/ptyorch/discovery.h"
#include "server/internal/ptyorch/discovery_status.h"
#include "server/internal/ptyorch/palette.h"
#include "server/internal/ptyorch/hub_refresh.h"
#include "server/internal/ptyorch/pty_registry.h"
#include "server/internal/ptyorch/runtime.h"
#include "server/internal/ptyorch/state_manager.h"
#include "server/internal/ptyorch/targets.h"
#include "server/internal/ptyorch/terminal_bell.h"
#include "server/internal/ptyorch/terminal_bg.h"
#include "server/internal/ptysession/session.h"
#include "server/internal/sessionclient/state.h"
#include "server/internal/termstream/programstatus.h"
#include "server/internal/tmuxcontrol/session.h"
#include "server/internal/transport/subscribers.h"

namespace corvanta::agentwizard {
class BinaryResolver;
class CodexDaemonAttacher;
}  // namespace corvanta::agentwizard

namespace corvanta::ptyorch {

inline const base::Error& ErrSessionServiceHubNil = base::Sentinel("ptyorch: session service hub is nil");
inline const base::Error& ErrSessionsCacheUnavailable = base::Sentinel("ptyorch: sessions cache not yet available");
inline const base::Error& ErrPaneCacheUnavailable = base::Sentinel("ptyorch: pane cache not yet available");
inline const base::Error& ErrWindowCacheUnavailable = base::Sentinel("ptyorch: window cache not yet available");

// Binds agent windows to the agent-control service. Every method is safe to
// call from any task.
class AgentLaunchBinder {
 public:
  struct Prepared {
    std::string EnvName;
    std::string LaunchValue;
  };

  virtual ~AgentLaunchBinder() = default;
  virtual void CancelLaunch(const std::string& launch_value) = 0;
  virtual base::Error ConfirmLaunch(const std::string& launch_value, const std::string& pane_id) = 0;
  virtual void FencePaneGeneration(const std::string& session_id, const std::string& pane_id,
                                   const std::string& generation) = 0;
  virtual void FenceSessionGeneration(const std::string& session_id, const std::string& generation) = 0;
  virtual base::Result<Prepared> PrepareLaunchGeneration(const std::string& agent_id, const std::string& session_id,
                                                         const std::string& generation) = 0;
  virtual bool SupportsLaunchBinding(const std::string& agent_id) = 0;
};

// Offered by binders that can bind launches of any backend.
class AgentLaunchTargetBinder {
 public:
  virtual ~AgentLaunchTargetBinder() = default;
  virtual base::Result<AgentLaunchBinder::Prepared> PrepareLaunchTarget(const std::string& agent_id,
                                                                        const std::string& backend,
                                                                        const std::string& session_id,
                                                                        const std::string& generation) = 0;
};

using AttachPTY = std::shared_ptr<ptysession::Session>;

// Starts a control-mode client of a session, fenced on the expected server generation.
using ControlStarter = std::function<base::Result<std::shared_ptr<tmuxcontrol::Session>>(
    const std::string& session_id, const std::string& expected_generation)>;

// Starts a tmux attach client of a session in a new PTY.
using SessionSpawner = std::function<base::Result<AttachPTY>(
    const std::string& session_id, const std::string& expected_generation, sessionclient::Size size,
    const std::string& term_env, const std::string& lang_env, TmuxPort* port, const TmuxRuntime& runtime)>;

struct Ports {
  std::shared_ptr<TmuxPort> Tmux;
  TmuxRuntime Runtime;
  ControlStarter Control;
  SessionSpawner Spawn;
};

// The ports over the tmux command line, control clients and attach clients
// of `runtime`.
Ports PortsForRuntimeEnv(const TmuxRuntime& runtime, const std::string& term_env, const std::string& lang_env);

struct Deps {
  std::string TermEnv;
  std::string LangEnv;
  ptyorch::Ports Ports;
  lifecycle::Lifecycle* Lifecycle = nullptr;  // required
  std::function<base::Context()> Background;
  transport::Subscribers* AppEvents = nullptr;  // required
  std::shared_ptr<detail::ptyRegistry> PtyRegistry;
  std::shared_ptr<AgentLaunchBinder> LaunchBinder;
  std::shared_ptr<agentwizard::BinaryResolver> AgentBinaryResolver;
  std::shared_ptr<agentwizard::CodexDaemonAttacher> CodexDaemon;
  base::Duration TerminalRetention;
  // Timers of the hub's loops, cooldowns and retention; the real clock when null.
  const base::Clock* Clock = nullptr;
};

class Hub {
 public:
  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub();

  // Called once, before the hub is shared. Missing required dependencies end
  // the process.
  void configure(Deps deps);

  // --- read accessors of published state ---
  std::pair<uint64_t, std::optional<transport::Message>> LoadSessions();
  detail::appStateManager::SessionsSnapshot LoadSessionsSnapshot();
  std::pair<uint64_t, base::Signal> ObserveSessions();
  std::pair<uint64_t, std::optional<transport::TopologyStateData>> LoadTopology();
  std::pair<uint64_t, base::Signal> ObserveTopology();

  // --- helpers shared by the hub's operations ---
  base::Context backgroundContext() const;
  base::Result<TmuxPort*> tmuxPort() const;
  const TmuxRuntime& tmuxRuntime() const { return runtime; }
  base::Error requirePreparedSession(const std::string& session_id) const;
  const base::Clock& clock() const { return *clock_; }
  // Logs the start and end of a session control action around `action`.
  base::Error runLoggedControlAction(const std::string& session_id, std::string_view action, std::string_view detail,
                                     const std::function<base::Error()>& action_fn);

  // --- bootstrap, discovery and reconcile; headless control clients; refresh loops ---
  // (hub_bootstrap.cc, hub_control.cc, hub_refresh.cc, hub_publish.cc)

  // Lists and records the sessions now, then prepares them in the
  // background; the signal fires when that preparation has ended.
  base::Result<base::Signal> BootstrapTmuxState(const base::Context& ctx);
  // Lists the sessions, prepares the new ones, forgets the vanished ones and
  // publishes the topology; one reconcile at a time.
  base::Error ReconcileTmuxState(const base::Context& ctx);
  void ReconcileTmuxStateAndLog(const base::Context& ctx);
  // The last listing failure and the prepare failures ordered by session id.
  std::pair<std::optional<TmuxDiscoveryFailure>, std::vector<TmuxDiscoveryFailure>> TmuxDiscoveryStatus();
  // Prepares a session just created under `generation`.
  base::Error prepareNewTmuxSession(const base::Context& ctx, const std::string& session_id,
                                    const std::string& generation);
  // Requires the session prepared; a blank `*cwd` takes the session's directory.
  base::Error requirePreparedSessionWithAgentCWD(const std::string& session_id, std::string* cwd);
  base::Error markSessionPreparedFromControl(const tmuxcli::Session& session);
  void discardSessionState(const std::string& session_id);
  base::Error removePreparedSession(const std::string& session_id);
  base::Error removePreparedSessionsNotIn(const std::set<std::string>& keep);
  base::Error publishCachedSessionState(const std::string& session_id, const control::Control& client);
  void publishPrepareSessionError(const std::string& session_id, const base::Error& failure);
  void clearPrepareSessionError(const std::string& session_id);
  void retainPrepareSessionErrors(const std::set<std::string>& seen);
  void recordListSessionsResult(const base::Context& ctx, const base::Error& err);

  // Headless control clients. A lease's Release must be called once done.
  base::Result<control::Lease> AcquireControl(const base::Context& ctx, const std::string& session_id);
  // Leases a prepared session's running client without the readiness and
  // generation checks.
  base::Result<control::Lease> acquireControl(const std::string& session_id);
  base::Error withControlContext(const base::Context& ctx, const std::string& session_id,
                                 const std::function<base::Error(tmuxcontrol::Session&)>& step);
  // Obtains and validates the client of a session being prepared.
  base::Result<control::Lease> acquireHeadlessControl(const base::Context& ctx, const std::string& session_id,
                                                      const std::string& expected_generation);
  base::Error refreshControlStateCacheForSession(const base::Context& ctx, const std::string& session_id);
  bool hasCompleteHeadlessCache(const std::string& session_id, const std::string& expected_generation);
  void closeHeadlessControlGenerationMismatch(const std::string& session_id, const std::string& expected_generation);
  void bindControlNotify(const std::string& session_id, const control::Control& client);
  void bindPreparedControlToSession(const std::string& session_id, const AttachPTY& pty);
  void unbindPreparedControlFromSession(const std::string& session_id, const AttachPTY& pty);
  // Closes every control client; called once at shutdown.
  void closeHeadlessControls();

  // Publication of control caches, sessions and topology.
  std::pair<bool, base::Error> publishCachedControlStateWithError(const std::string& session_id, bool windows,
                                                                  bool panes);
  bool publishCachedControlState(const std::string& session_id, bool windows, bool panes);
  void RefreshSessionsState();
  void RefreshTopologyState();
  base::Result<transport::TopologyStateData> buildTopologyState();
  void publishAppError(const base::Error& err);
  void publishOSCLeakHint(const std::string& session_id);
  void publishProgramStatusChange(const std::string& session_id, const std::string& pane_id);
  // The pane's program status as the session's client recorded it; false
  // when there is no usable client. Takes no lease.
  std::pair<termstream::ProgramStatusSummary, bool> ProgramStatusSummary(const std::string& session_id,
                                                                         const std::string& pane_id);

  // Refresh loops. The enqueue operations never block.
  void enqueueReconcile();
  void enqueueSessionsRefresh();
  void enqueueTopologyRefresh();
  void StopSessionsRefreshLoop();
  // Refuses new background work, then stops the sessions refresh loop: a
  // control notice that comes later starts nothing the hub would wait for.
  void stopBackground();
  void enqueueSessionRefresh(const std::string& session_id, const tmuxcontrol::Refresh& r);
  void startSessionRefreshLoop(const AttachPTY& pty);
  tmuxcontrol::Refresh flushControlRefresh(const std::string& session_id, const tmuxcontrol::Refresh& r);
  bool canRetryControlRefresh(const std::string& session_id);
  void enqueueHeadlessControlStateRefresh(const std::string& session_id);
  void refreshHeadlessControlState(const std::string& session_id);

  // Starts a background task that the hub waits for when it is destroyed;
  // false when it was not started.
  bool goBackground(std::string_view name, std::function<void()> fn);

  // --- end of bootstrap, discovery, reconcile, control clients and refresh loops ---

  // --- attach PTYs, retention, stale clients and the window-size policy ---
  // (pty_registry.cc, attach_pty.cc, stale_clients.cc, window_size.cc)
  // The oldest live attach PTY of the session, and all of them.
  AttachPTY activePty(const std::string& session_id);
  std::vector<AttachPTY> activePtys(const std::string& session_id);
  // Finishes every attach PTY; at shutdown.
  void CloseAllPtys();
  // An attach PTY showing the session for one terminal stream of a device:
  // the device's retained one when it has one, else a new tmux client. An
  // empty device id is never retained.
  base::Result<AttachPTY> AcquireTerminalPty(const base::Context& ctx, const std::string& session_id,
                                             const std::string& device_id, sessionclient::Size size);
  // Gives a stream's attach PTY back: kept for its device for the retention
  // time after a clean close, finished when discarded.
  void ReleaseTerminalPty(const AttachPTY& pty, bool discard);
  AttachPTY takeRetainedPty(const std::string& session_id, const std::string& device_id,
                            const std::string& generation);
  base::Result<AttachPTY> createTerminalPty(const base::Context& ctx, const std::string& session_id,
                                            const std::string& device_id, const std::string& generation,
                                            sessionclient::Size size);
  base::Error registerPtyForPreparedGeneration(const std::string& session_id, const std::string& generation,
                                               const std::string& device_id, const AttachPTY& pty);
  // Called by an attach PTY's refresh loop when its client exited.
  void handleSessionExit(const std::string& session_id, const AttachPTY& pty);
  // Runs `action` holding the session's window-size policy lock; false when
  // `ctx` ended first.
  bool withSessionWindowSizePolicyLock(const base::Context& ctx, const std::string& session_id,
                                       const std::function<void()>& action);
  // Detaches and kills marked tmux clients of earlier server runs.
  void SweepStaleTmuxClients(const base::Context& ctx);
  // The process ids of this run's control and attach clients.
  std::set<int> currentTmuxChildPIDs();
  // SIGKILL to every tmux client of this run, before the server replaces itself.
  void KillTmuxChildProcesses();

  // --- end of attach PTYs and the window-size policy ---

  // --- session, window and pane commands, palette, layout, session creation ---
  // (commands.cc, palette.cc, layout.cc, session_create.cc)

  // --- end of commands and session creation ---

  // --- terminal targets, bells and notifications, background style ---
  // (targets.cc, terminal_bell.cc, terminal_bg.cc, terminal_events.cc)

  // Bells and desktop notifications reach the attach PTYs of the session
  // that run under the control client's server generation. The control
  // client's reports are exact (they know the pane); an attach PTY's are
  // published after a short wait unless an exact report of the session and
  // generation came meanwhile.
  void publishTerminalBellFromControl(const std::string& session_id, const std::string& pane_id,
                                      const std::string& source, bool exact, const std::string& generation);
  void publishTerminalBellFromPTYGeneration(const std::string& session_id, const std::string& generation);
  void publishTerminalBellWithGeneration(const std::string& session_id, const std::string& generation,
                                         const std::string& pane_id, const std::string& source, bool exact);
  void publishTerminalNotificationFromControl(const std::string& session_id, const std::string& pane_id,
                                              const std::string& title, const std::string& body,
                                              const std::string& source, bool exact, const std::string& generation);
  void publishTerminalNotificationFromPTYGeneration(const std::string& session_id, const std::string& generation,
                                                    const std::string& title, const std::string& body,
                                                    const std::string& source);
  void publishTerminalNotificationWithGeneration(const std::string& session_id, const std::string& generation,
                                                 const std::string& pane_id, const std::string& title,
                                                 const std::string& body, const std::string& source, bool exact);

  // Background style of a session's windows. Top-ups follow window notices
  // of the control client; reconcile advances the generation, a kill clears
  // it, and closing the control clients forgets every style.
  base::Error applyTerminalBg(const base::Context& ctx, const std::string& session_id);
  void scheduleTerminalBgTopUpGeneration(const std::string& session_id, const std::string& generation);
  void advanceTerminalBgServerGeneration(const std::string& session_id, const std::string& generation);
  void clearTerminalBgGeneration(const std::string& session_id, const std::string& generation);
  void closeTerminalBg();

  // --- end of terminal targets, bells and background ---

  // Fields, in the order of the hub's record; each group with its own lock
  // belongs to the operations that use it.
  std::string termEnv;
  std::string langEnv;
  Ports ports;
  TmuxRuntime runtime;
  lifecycle::Lifecycle* lifecycle = nullptr;
  std::function<base::Context()> background;
  transport::Subscribers* appEvents = nullptr;
  std::shared_ptr<detail::ptyRegistry> registry;
  std::unique_ptr<detail::appStateManager> state;
  detail::refreshOrchestrator refresh;
  // Held across building and publishing a topology, so that the last one
  // published is the last one built: a build that saw fewer prepared
  // sessions never replaces a later one.
  std::mutex topologyRefreshMu;
  std::unique_ptr<control::Registry> headlessControls;
  std::shared_ptr<AgentLaunchBinder> launchBinder;
  std::shared_ptr<agentwizard::BinaryResolver> agentBinaryResolver;
  std::shared_ptr<agentwizard::CodexDaemonAttacher> codexDaemon;
  std::atomic<std::shared_ptr<const tmuxcontrol::ProgramStatusFunc>> programStatusObserver;
  detail::reconcileCoordinator reconcile;
  detail::globalSyncPurge globalSync;  // globalSyncPurgeMu, globalSyncPurged
  base::Duration terminalRetention;
  // The bound on preparing one session during a reconcile; tests on a busy
  // machine raise it rather than reconcile again.
  base::Duration prepareTimeout = 10 * base::Second;
  detail::headlessRefreshCoordinator headlessRefresh;
  detail::terminalBackground terminalBg;  // terminalBgMu and the fields it guards
  std::unique_ptr<detail::discoveryStatus> discovery;  // prepareErrorMu and the fields it guards
  detail::terminalBells terminalBells;  // terminalBellMu, terminalNotificationMu and their fields

 private:
  bool shuttingDown() const;
  base::Result<ListedSessions> listSessions(const base::Context& ctx);
  void purgeGlobalSyncFeature(const base::Context& ctx);
  void prepareTmuxSessionsSerial(const base::Context& ctx, const base::Signal& done);
  base::Error reconcileTmuxSessions(const base::Context& ctx, const ListedSessions& listed);
  base::Error prepareTmuxSession(const base::Context& ctx, const std::string& generation,
                                 const tmuxcli::Session& session);
  base::Error markSessionPreparedFromReconcile(const std::string& generation, const tmuxcli::Session& session);
  void fenceRemovedSessions(const std::map<std::string, detail::preparedSession>& removed);
  void runReconcileAsyncLoop();
  base::Chan<int> ensureSessionsRefreshLoop();
  void sessionsRefreshLoop(base::Chan<int> signal, base::Chan<int> stop);
  void controlRefreshLoop(const AttachPTY& pty, base::Chan<int> signal, base::Signal stop);
  void runHeadlessControlStateRefreshLoop(const std::string& session_id);

  const base::Clock* clock_ = &base::RealClock();
  base::TaskGroup tasks_;
  base::Signal stopping_;  // fired when background work is told to stop
};

// The tmux side of the session, window and pane ports and of the terminal
// targets. A plain value; copy freely.
class SessionService {
 public:
  SessionService() = default;
  explicit SessionService(Hub* hub) : hub(hub) {}

  base::Result<Hub*> requireHub() const;
  base::Result<std::vector<transport::SessionDTO>> ListSessionDTOs(const base::Context& ctx) const;
  base::Error RequireCachedSession(const base::Context& ctx, const std::string& session_id) const;
  base::Result<std::vector<transport::PaneDTO>> ListPaneDTOs(const base::Context& ctx,
                                                             const std::string& session_id) const;
  base::Result<std::vector<transport::WindowDTO>> ListWindowDTOs(const base::Context& ctx,
                                                                 const std::string& session_id) const;
  struct PanesAndWindows {
    std::vector<tmuxcli::Pane> panes;
    std::vector<tmuxcli::Window> windows;
    uint16_t statusTopLines = 0;
  };
  // The control client's consistent cache of a prepared session.
  base::Result<PanesAndWindows> cachedAllPanesAndWindows(const base::Context& ctx,
                                                         const std::string& session_id) const;
  // The cached windows; re-listed once when the request's window is missing.
  base::Result<std::vector<tmuxcli::Window>> cachedWindows(const base::Context& ctx,
                                                          const std::string& session_id) const;

  // --- session commands and creation (commands.cc, session_create.cc) ---
  // Session commands; each logs a start and a done control-action entry.
  base::Error CmdRenameSession(const base::Context& ctx, const std::string& session_id,
                               const std::string& name) const;
  base::Error CmdKillSession(const base::Context& ctx, const std::string& session_id) const;
  base::Error CmdSetSessionCWD(const base::Context& ctx, const std::string& session_id, const std::string& cwd) const;

  // Window commands. A window is named by index; a window identity in the
  // context (control::WithWindowIdentity) names it by id instead.
  base::Error CmdCreateWindow(const base::Context& ctx, const std::string& session_id, const std::string& cwd) const;
  base::Error CmdSelectWindow(const base::Context& ctx, const std::string& session_id, uint32_t index) const;
  base::Error CmdSelectZoomWindow(const base::Context& ctx, const std::string& session_id, uint32_t index) const;
  base::Error CmdKillWindow(const base::Context& ctx, const std::string& session_id, uint32_t index) const;
  // With `expected_window_id`, renames only while that window still sits at
  // `index` ("stale window target" otherwise).
  base::Error CmdRenameWindow(const base::Context& ctx, const std::string& session_id, uint32_t index,
                              const std::string& expected_window_id, const std::string& name) const;

  // Pane commands: a pane by id, or by index in the active window when the id is blank.
  base::Error CmdSelectPane(const base::Context& ctx, const std::string& session_id, const std::string& pane_id,
                            uint32_t pane_index) const;
  base::Error CmdZoomPane(const base::Context& ctx, const std::string& session_id, const std::string& pane_id,
                          uint32_t pane_index) const;
  base::Error CmdSelectZoomPane(const base::Context& ctx, const std::string& session_id, const std::string& pane_id,
                                uint32_t pane_index, bool force_zoom) const;
  base::Error CmdKillPane(const base::Context& ctx, const std::string& session_id, const std::string& pane_id,
                          uint32_t pane_index) const;

  // Terminal input helpers of the terminal lease.
  base::Error ScrollPane(const base::Context& ctx, const std::string& session_id, const std::string& pane_id,
                         uint32_t pane_index, const std::string& direction, uint32_t steps) const;
  base::Error ExitCopyMode(const base::Context& ctx, const std::string& session_id, const std::string& pane_id,
                           uint32_t pane_index) const;
  base::Error CopyModeAction(const base::Context& ctx, const std::string& session_id, const std::string& pane_id,
                             uint32_t pane_index, const std::string& action) const;
  void CmdRefreshPaneAfterScroll(const std::string& session_id) const;

  // The pane's current directory and process id, from the control caches.
  base::Result<std::pair<std::string, int64_t>> CurrentPanePath(const base::Context& ctx,
                                                                const std::string& pane_id) const;
  base::Result<std::pair<std::string, int64_t>> CurrentPanePathInSession(const base::Context& ctx,
                                                                         const std::string& session_id,
                                                                         const std::string& pane_id) const;

  // Runs the palette command `palette_id` with typed arguments.
  base::Error CmdExecuteSessionCommand(const base::Context& ctx, const std::string& session_id,
                                       const std::string& palette_id, const std::string& pane_id,
                                       uint32_t pane_index, const std::map<std::string, PaletteArgument>& args) const;

  // Session creation; the session is reported only once it is prepared.
  struct CreatedSession {
    std::string SessionID;
    std::string Generation;
    std::string Name;  // the chosen name of an automatic session
  };
  base::Result<CreatedSession> CmdCreateSessionWithGeneration(const base::Context& ctx, const std::string& name,
                                                              const std::string& cwd) const;
  base::Result<CreatedSession> CmdCreateSessionAutoWithGeneration(const base::Context& ctx,
                                                                  const std::string& cwd) const;
  // A new window running an agent, bound to the agent-control service.
  base::Result<agentwizard::WindowResponse> CmdCreateAgentWindow(const base::Context& ctx,
                                                                 const std::string& session_id,
                                                                 agentwizard::WindowRequest* request) const;

  // Layout ownership of an attach PTY's client, and its effective size.
  base::Result<bool> TerminalLayoutOwned(const base::Context& ctx, const std::string& session_id,
                                         const AttachPTY& pty) const;
  base::Result<sessionclient::Size> TerminalEffectiveSize(const base::Context& ctx, const std::string& session_id,
                                                          const AttachPTY& pty) const;
  base::Result<std::vector<int>> TerminalLayoutOwnerPIDs(const base::Context& ctx,
                                                         const std::string& session_id) const;
  base::Error ClaimTerminalLayout(const base::Context& ctx, const std::string& session_id,
                                  const AttachPTY& pty) const;
  base::Error RestoreTerminalLayoutOwner(const base::Context& ctx, const std::string& session_id,
                                         const AttachPTY& pty, const std::vector<int>& owner_pids) const;

  // Shared with the palette.
  base::Error withControl(const base::Context& ctx, const std::string& session_id,
                          const std::function<base::Error(tmuxcontrol::Session&)>& step) const;
  base::Error createWindow(const base::Context& ctx, const std::string& session_id, const std::string& cwd) const;
  base::Error renameWindowForPane(const base::Context& ctx, const std::string& session_id,
                                  const std::string& pane_id, const std::string& name) const;
  base::Error nextWindow(const base::Context& ctx, const std::string& session_id) const;
  base::Error prevWindow(const base::Context& ctx, const std::string& session_id) const;
  base::Error zoomPane(const base::Context& ctx, const std::string& session_id, const std::string& pane_id,
                       uint32_t pane_index) const;
  base::Error selectWindow(const base::Context& ctx, const std::string& session_id, uint32_t index) const;
  base::Error selectAndZoomWindow(const base::Context& ctx, const std::string& session_id, uint32_t index) const;
  base::Error ensureActiveWindowPaneCached(const base::Context& ctx, const std::string& session_id,
                                           uint32_t index) const;
  base::Error finishKillWindow(const base::Context& ctx, const std::string& session_id,
                               const std::function<base::Error(const base::Context&, tmuxcontrol::Session&)>& kill)
      const;
  // Re-lists the control client's windows and panes and republishes them.
  base::Error refreshControlWindowAndPaneCache(const base::Context& ctx, const std::string& session_id) const;
  void logControlCacheSnapshotIfEmpty(const base::Context& ctx, const std::string& session_id,
                                      const std::string& reason) const;
  base::Error terminalLayoutLockError(const base::Context& ctx, const std::string& session_id) const;
  AttachPTY terminalZoomOwner(const std::string& session_id, const std::string& pane_id) const;
  base::Error zoomUnderClaim(const base::Context& ctx, tmuxcontrol::Session& s, const AttachPTY& owner,
                             const ptysession::ClaimPtr& claim, const std::string& pane_id, uint32_t pane_index) const;

  // --- end of session commands and creation ---

  // --- terminal targets (targets.cc) ---
  // Every call may carry the lease's tmux server generation in `ctx`; control
  // client calls are then refused on another server.

  // The pane exists in the prepared session and window (active or not).
  base::Error ValidateTerminalTarget(const base::Context& ctx, const std::string& session_id,
                                     const std::string& window_id, const std::string& pane_id) const;
  // False without error when the pane exists nowhere; an error when it lives
  // in another window or session.
  base::Result<bool> HasTerminalTarget(const base::Context& ctx, const std::string& session_id,
                                       const std::string& window_id, const std::string& pane_id) const;
  struct ActiveTerminalTarget {
    std::string WindowID;
    std::string PaneID;
  };
  base::Result<ActiveTerminalTarget> ResolveActiveTerminalTarget(const base::Context& ctx,
                                                                 const std::string& session_id) const;
  // Points the PTY's tmux client at the pane, applies the background
  // ("default" clears it, empty leaves it), runs `resize` when given, and
  // claims the target; the first form also captures a full repaint.
  base::Result<TerminalTargetRepaint> PrepareTerminalTargetWithBackground(
      const base::Context& ctx, const AttachPTY& pty, const std::string& window_id, const std::string& pane_id,
      const std::function<base::Error()>& resize, const std::string& foreground,
      const std::string& background) const;
  base::Result<TerminalTargetRepaint> PrepareTerminalTargetStream(
      const base::Context& ctx, const AttachPTY& pty, const std::string& window_id, const std::string& pane_id,
      const std::function<base::Error()>& resize, const std::string& foreground,
      const std::string& background) const;
  // Moves the claim's display to another pane, in the same session or, with
  // its attach PTY, in another one; returns the same claim.
  base::Result<ptysession::ClaimPtr> FocusTerminalTarget(const base::Context& ctx, const ptysession::ClaimPtr& claim,
                                                         const std::string& current_session_id,
                                                         const std::string& target_session_id,
                                                         const std::string& window_id,
                                                         const std::string& pane_id) const;
  struct FollowedTerminalTarget {
    std::string WindowID;
    std::string PaneID;
    bool Changed = false;
  };
  // Catches the claim up with where a tmux user moved the client.
  base::Result<FollowedTerminalTarget> FollowTerminalTarget(const base::Context& ctx,
                                                            const ptysession::ClaimPtr& claim) const;
  base::Error CheckActiveTerminalTarget(const base::Context& ctx, const std::string& session_id,
                                        const std::string& window_id, const std::string& pane_id,
                                        const ptysession::ClaimPtr& claim) const;
  base::Error CheckTerminalPaneTarget(const base::Context& ctx, const std::string& session_id,
                                      const std::string& pane_id) const;
  base::Error SendTerminalTargetInput(const base::Context& ctx, const ptysession::ClaimPtr& claim,
                                      const std::string& session_id, const std::string& pane_id,
                                      std::string input) const;
  struct CapturedRepaint {
    std::string Preamble;
    repaintcapture::Snapshot Snapshot;
  };
  base::Result<CapturedRepaint> CaptureRepaint(const base::Context& ctx, const AttachPTY& pty) const;
  // The phone's colours on every window of the session; invalid colours are ignored.
  base::Error SetTerminalStyle(const base::Context& ctx, const std::string& session_id,
                               const std::string& foreground, const std::string& background) const;
  base::Error ClearTerminalBackground(const base::Context& ctx, const std::string& session_id) const;

  base::Result<TerminalTargetRepaint> prepareTerminalTarget(const base::Context& ctx, const AttachPTY& pty,
                                                            const std::string& window_id, const std::string& pane_id,
                                                            const std::function<base::Error()>& resize,
                                                            const std::string& foreground,
                                                            const std::string& background,
                                                            bool capture_repaint) const;
  base::Error runTerminalClaimFollowing(const base::Context& ctx, const ptysession::ClaimPtr& claim,
                                        const std::function<base::Error()>& action) const;

  // --- end of terminal targets ---

  // --- attach PTYs and the window-size policy (pty_registry.cc, window_size.cc) ---
  // Called by a terminal's size lease, which holds the session's policy lock,
  // after its client attached, resized, released its size lock or detached.
  // Step failures are logged; only a detach's clean-up reports one, so that
  // the lease retries it.
  void WindowSizeAfterAttach(const AttachPTY& pty, const std::string& session_id, const std::string& generation,
                             sessionclient::Size size, bool locked) const;
  void WindowSizeAfterResize(const AttachPTY& pty, const std::string& session_id, const std::string& generation,
                             sessionclient::Size size, bool locked) const;
  void WindowSizeAfterUnlock(const AttachPTY& pty, const std::string& session_id, const std::string& generation,
                             sessionclient::Size size, bool locked) const;
  // Completes a lease's detach state, once per lease close.
  windowsizepolicy::DetachState LeaseDetachState(const AttachPTY& pty, const std::string& session_id,
                                                 windowsizepolicy::DetachState state) const;
  base::Error WindowSizeAfterDetach(const AttachPTY& pty, const std::string& session_id,
                                    const windowsizepolicy::DetachState& state) const;

  // Steps and restores, also used by the terminal-target operations.
  void runWindowSizeSteps(const std::string& session_id, const std::string& generation, const AttachPTY& pty,
                          const windowsizepolicy::Plan& plan) const;
  void runWindowSizeStep(const std::string& session_id, const std::string& generation, const AttachPTY& pty,
                         const windowsizepolicy::Step& step) const;
  base::Error BringServerPTYClientToLatest(const base::Context& ctx, const std::string& session_id,
                                           const AttachPTY& pty) const;
  base::Error bringLatestLeaseToLatest(const base::Context& ctx, const std::string& session_id) const;
  struct AdoptedSize {
    sessionclient::Size size;
    bool adopted = false;
  };
  base::Result<AdoptedSize> restoreNonServerClientToLatest(const base::Context& ctx, const std::string& session_id,
                                                           bool adopt) const;
  base::Error LockWindowSizeToClient(const base::Context& ctx, const std::string& session_id,
                                     sessionclient::Size size) const;
  base::Error RestoreWindowSizeLatest(const base::Context& ctx, const std::string& session_id) const;
  base::Error restoreSessionWindowSizesLatest(const std::string& session_id, const std::string& generation) const;
  base::Error lockCurrentWindowSizeToClient(const std::string& session_id, const std::string& generation,
                                            sessionclient::Size size) const;
  base::Error normalizeCurrentWindowSizePolicy(const std::string& session_id, const std::string& generation,
                                               bool has_lock, sessionclient::Size size) const;
  base::Error windowSizeAfterDetachOwned(const AttachPTY& pty, const std::string& session_id,
                                         const windowsizepolicy::Plan& plan, bool superseded,
                                         const windowsizepolicy::DetachState& state) const;
  bool leaseOwnsLayoutAtDetach(const std::string& session_id, const std::string& generation,
                               const AttachPTY& pty) const;

  // Active-window changes that keep a size lock on the newly active window.
  using ControlAction = std::function<base::Error(const base::Context&, tmuxcontrol::Session&)>;
  sessionclient::Size activeEffectiveSize(const std::string& session_id) const;
  base::Error switchActiveWindow(const base::Context& ctx, const std::string& session_id, bool restore_latest,
                                 const ControlAction& action) const;
  base::Error switchActiveWindowWithLatestClaim(const base::Context& ctx, const std::string& session_id,
                                                bool restore_latest, bool create, const ControlAction& action) const;
  base::Error createActiveWindowWithSizePolicy(const base::Context& ctx, const std::string& session_id,
                                               const std::function<base::Error(const base::Context&)>& create) const;
  base::Error lockedActiveWindowSwitch(const base::Context& ctx, const std::string& session_id, bool restore_latest,
                                       const ControlAction& action) const;
  void compensateActiveWindowSizeLock(const base::Context& ctx, const std::string& session_id) const;
  void refreshControlContentSizeBeforeWindowCreate(const base::Context& ctx, const std::string& session_id) const;
  void claimServerPTYLatestAfterCreate(const base::Context& ctx, const std::string& session_id) const;

  // --- end of attach PTYs and the window-size policy ---

  Hub* hub = nullptr;
};

}  // namespace corvanta::ptyorch
