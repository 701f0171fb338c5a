// One tmux control-mode client per tmux session: the child process, its
// one-command-at-a-time channel, the notices and state-subscription lines that
// keep the pane and window caches current, and the scanning of pane output
// for bells, desktop notifications and program status.
//
// Lower-camel members are internal to this package (the window, pane and
// key-input commands build on them).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "base/time/time.h"
#include "server/internal/termstream/programstatus.h"
#include "server/internal/termstream/termstream.h"
#include "server/internal/tmuxcli/format.h"
#include "server/internal/tmuxcli/socket.h"

namespace corvanta::tmuxcontrol {

// The close reason when tmux's output ends (or the client was closed).
inline const base::Error& ErrEndOfInput = base::Sentinel("EOF");
inline const base::Error& ErrStartTimeout = base::Sentinel("timed out waiting for tmux control session");

inline constexpr base::Duration kStartTimeout = 5 * base::Second;
// How long a reply abandoned by its caller may take before the client is
// given up.
inline constexpr base::Duration kLateReplyLimit = 2 * base::Second;
inline constexpr base::Duration kDefaultReadPollInterval = 100 * base::Millisecond;
inline constexpr size_t kMaxScannedPanes = 1024;
inline constexpr size_t kMaxProgramStatusPanes = 1024;

// The group of every task of the control clients; never destroyed, so
// process exit does not wait for it.
base::TaskGroup& Tasks();

struct TerminalLayoutChange {
  std::string WindowID;
  bool Zoomed = false;

  bool operator==(const TerminalLayoutChange&) const = default;
};

// What a handled control-mode line asks the orchestrator to refresh or
// republish. A record with nothing set asks for nothing.
struct Refresh {
  bool Sessions = false;
  bool Windows = false;
  bool Panes = false;
  bool ControlStateDirty = false;
  bool SessionsChanged = false;
  bool TerminalTargetChanged = false;
  std::optional<TerminalLayoutChange> TerminalLayout;
  bool PanesCacheOnly = false;
  bool WindowsCacheOnly = false;
  std::optional<tmuxcli::Session> SessionSnapshot;

  // Folds `o` in; merged panes (windows) stay cache-only only when every
  // side that asks for them asks cache-only.
  void Merge(const Refresh& o);

  bool operator==(const Refresh&) const = default;
};

struct BellEvent {
  std::string SessionID;
  std::string PaneID;
  std::string Source;
  bool Exact = false;
  std::string ServerGeneration;

  bool operator==(const BellEvent&) const = default;
};

struct TerminalNotificationEvent {
  std::string SessionID;
  std::string PaneID;
  std::string Title;
  std::string Body;
  std::string Source;
  bool Exact = false;
  std::string ServerGeneration;

  bool operator==(const TerminalNotificationEvent&) const = default;
};

struct ProgramStatusChange {
  std::string SessionID;
  std::string PaneID;

  bool operator==(const ProgramStatusChange&) const = default;
};

using RefreshFunc = std::function<void(const Refresh&)>;
using BellFunc = std::function<void(const BellEvent&)>;
using TerminalNotificationFunc = std::function<void(const TerminalNotificationEvent&)>;
using ProgramStatusFunc = std::function<void(const ProgramStatusChange&)>;
using CommandLog = std::function<void(std::string_view session, std::string_view command, std::string_view result)>;
using NotificationLog = std::function<void(std::string_view session, std::string_view line)>;
using MalformedLog = std::function<void(std::string_view session, std::string_view kind, std::string_view line)>;

// A command's reply lines (of all its reply blocks) and its failure; the
// lines gathered before a failure come with it.
struct Reply {
  std::vector<std::string> Lines;
  base::Error Err;
};
using CommandFunc = std::function<Reply(const base::Context& ctx, const std::string& command)>;

// The recognised notices and the refresh each asks for; false and an empty
// record for everything else.
std::pair<bool, Refresh> RefreshForNotification(std::string_view line);

// A "%subscription-changed" line taken apart. WindowID and PaneID are empty
// when tmux printed none.
struct SubscriptionLine {
  std::string Name;
  std::string PaneID;
  std::string WindowID;
  std::string Value;
};
std::optional<SubscriptionLine> ParseSubscriptionChanged(std::string_view line);

// Labels a failed control command: "<label>: <class>: <text>" testing as the
// tmux failure class when tmux's text has one, else "<label>: <err>".
base::Error wrapControlActionError(std::string_view label, const base::Error& err);

// A conditional command: `then` runs when `condition` (a format) is true on
// `target`, else `otherwise`.
struct ifShellCommand {
  std::string target, condition, then, otherwise;
  std::string String() const;
  // The text written to tmux: each branch ends by printing `marker`.
  std::string wireCommand(std::string_view marker) const;
};

// The context key under which runIfShell hands its command to the channel.
const base::ContextKey& ifShellContextKey();

// Per-pane scanners of the read loop; belongs to the reader task alone.
struct readLoopOutputState {
  std::unordered_map<std::string, termstream::BellScanner> bell;
  std::unordered_map<std::string, termstream::NotificationScanner> notification;
  std::unordered_map<std::string, termstream::ProgramStatusScanner> programStatus;

  void removePaneScanners(const std::vector<std::string>& pane_ids);
};

// What handling one line asks the read loop to deliver once the session
// lock is released.
struct readLoopLineResult {
  Refresh refresh;
  RefreshFunc refreshCallback;
  bool deliverRefresh = false;
  BellEvent bell;
  BellFunc bellCallback;
  bool deliverBell = false;
  std::vector<TerminalNotificationEvent> terminalNotifications;
  TerminalNotificationFunc terminalNotificationCallback;
  std::vector<std::string> removedPaneIDs;
  bool logLine = false;
  std::optional<ProgramStatusChange> programStatusChange;
  ProgramStatusFunc programStatusCallback;
};

struct StartOptions {
  std::string SessionID;  // "$" and digits
  // Used unchanged when not empty; else the resolved tmux, or "tmux".
  std::string TmuxPath;
  std::string SocketPath;  // blank: tmux's default
  // The inherited environment ("NAME=value"); unset: the process's.
  std::function<std::vector<std::string>()> Environ;
  // Finds the socket for the marker environment when SocketPath is blank;
  // unset: the process environment.
  tmuxcli::Getter Lookup;
  std::string Term;
  std::string Lang;
  // The id written into the marker environment; unset: this process's.
  std::function<pid_t()> ServerPID;
  CommandLog LogCommand;
  NotificationLog LogNotification;
  MalformedLog LogMalformed;
  std::string ServerGeneration;
  // Times the start-up wait, abandoned replies and status reports; unset:
  // the real clock. Must outlive the session.
  const base::Clock* Clock = nullptr;
  // Read poll interval; zero or negative means 100 milliseconds.
  base::Duration ReadPollInterval;
};

struct PaneCurrentPathResult {
  std::string Path;
  int64_t PID = 0;
};

struct AllPanesAndWindows {
  std::vector<tmuxcli::Pane> Panes;
  std::vector<tmuxcli::Window> Windows;
  bool Consistent = false;
};

class Session;

// Starts `tmux -u [-S socket] -C attach-session -t <id>` and returns once
// tmux has sent its start-up reply block (at most 5 seconds).
base::Result<std::shared_ptr<Session>> StartSession(StartOptions opts);

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A session with no child yet: the command channel writes nowhere until a
  // child is attached. StartSession and tests build on it.
  static std::shared_ptr<Session> newSession(std::string session_id, std::string server_generation,
                                             const base::Clock* clock, CommandLog log_command,
                                             NotificationLog log_notification, MalformedLog log_malformed);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Closes the client: stops the reader, ends tmux's input, kills the child
  // and waits for the reader and the child. Safe to repeat.
  void Close();
  // Kills the child without closing; the session then closes as the child
  // goes.
  void KillProcess();
  bool Available() const;
  // Null while open; then the first failure, or ErrEndOfInput.
  base::Error CloseReason() const;
  pid_t ControlPID() const { return pid_; }
  const std::string& ServerGeneration() const { return serverGeneration_; }
  const std::string& SessionID() const { return sessionID_; }
  // Asks tmux for its generation and compares it with the recorded one; a
  // session recorded without one passes.
  base::Error ValidateServerGeneration(const base::Context& ctx);

  void SetNotify(RefreshFunc fn);
  void SetBellNotify(BellFunc fn);
  void SetTerminalNotificationNotify(TerminalNotificationFunc fn);
  void SetProgramStatusNotify(ProgramStatusFunc fn);

  // State subscriptions (tmux 3.3 or later).
  base::Error SubscribePaneState(const base::Context& ctx);
  base::Error SubscribeWindowState(const base::Context& ctx);
  base::Error SubscribeSessionState(const base::Context& ctx);
  // True, marking the attempt, until the subscriptions are ready.
  bool BeginStateSubscriptionAttempt();
  void MarkStateSubscriptionsReady();
  bool StateSubscriptionsReady() const;

  // The pane's status records from its attribution mark on.
  termstream::ProgramStatusSummary ProgramStatusSummary(std::string_view pane_id) const;

  // Full listings: they refresh the caches and return tmux's order.
  base::Result<std::vector<tmuxcli::Window>> ListWindows(const base::Context& ctx);
  base::Result<std::vector<tmuxcli::Pane>> ListPanes(const base::Context& ctx);
  std::optional<tmuxcli::Window> WindowByID(std::string_view window_id) const;
  std::optional<tmuxcli::Pane> PaneByID(std::string_view pane_id) const;
  std::optional<PaneCurrentPathResult> PaneCurrentPath(std::string_view pane_id) const;
  std::optional<tmuxcli::Pane> ActivePane() const;
  // Sorted copies with the agent status filled in.
  std::vector<tmuxcli::Window> SnapshotWindows() const;
  // The active window's panes.
  std::vector<tmuxcli::Pane> SnapshotPanes() const;
  AllPanesAndWindows SnapshotAllPanesAndWindows() const;

  // Sets (or removes) window-style and window-active-style of one window;
  // empty arguments send nothing.
  base::Error SetWindowStyle(const base::Context& ctx, std::string_view target, std::string_view foreground,
                             std::string_view background);
  base::Error UnsetWindowStyleBg(const base::Context& ctx, std::string_view target);

  // ---- package-internal ----

  // Every tmux command goes through here: the generation fence of the
  // context, then the command channel.
  Reply runCommand(const base::Context& ctx, const std::string& command);
  // A conditional command whose reply is complete only at its end marker.
  Reply runIfShell(const base::Context& ctx, std::string target, std::string condition, std::string then,
                   std::string otherwise);
  // The command channel; replaceable by tests before any command runs.
  CommandFunc executeRawCommand;

  // Handles one line as the read loop does, delivering its callbacks.
  void handleReadLoopLineWithOutputState(const std::string& line, readLoopOutputState& state);

  std::optional<tmuxcli::Pane> paneState(const base::Context& ctx, std::string_view pane_id, uint32_t index) const;
  std::optional<tmuxcli::Pane> paneStateForSendKeys(const base::Context& ctx, std::string_view pane_id,
                                                    uint32_t index) const;
  void setPaneModeFor(uint32_t index, std::string_view pane_id, bool in_mode, std::string_view mode);
  void setPaneScrollPositionFor(uint32_t index, std::string_view pane_id, uint32_t scroll);
  tmuxcli::Pane setCachedPaneMode(bool in_mode, std::string_view mode, tmuxcli::Pane pane);
  void setWindowCache(const std::vector<tmuxcli::Window>& windows);
  void setPaneCache(const std::vector<tmuxcli::Pane>& panes);
  std::string paneCommandTarget(const tmuxcli::Pane& pane) const;

 private:
  friend base::Result<std::shared_ptr<Session>> StartSession(StartOptions opts);
  struct controlResponse;
  struct paneProgramStatus {
    termstream::ProgramStatusRecords records;
    base::Time lastReportAt;
    uint64_t attributionAfter = 0;
  };
  class pipeWriter;

  Session(std::string session_id, std::string server_generation, const base::Clock* clock);

  Reply executeCommand(const base::Context& ctx, const std::string& command);
  void releaseCommandSlot();
  void drainTimedOutCommand(std::shared_ptr<controlResponse> response);
  void logCommand(std::string_view command, std::string_view result) const;

  void readLoop(int fd);
  bool readLoopStopping() const;
  void requestReadLoopStop();
  readLoopLineResult handleReadLoopLineLocked(const std::string& line);
  void dispatchReadLoopLineResult(const std::string& line, readLoopLineResult& result);
  void failPending(base::Error err);
  void failLocked(base::Error err);
  void markReadyLocked();
  base::Error closeReasonLocked() const;

  readLoopLineResult handleNotificationLocked(const std::string& line);
  readLoopLineResult handleSubscriptionChangedLocked(const std::string& line);
  base::Error subscribe(const base::Context& ctx, std::string_view spec, const std::string& format);

  readLoopLineResult handleOutputLine(const std::string& line, readLoopOutputState& state);
  base::Time programStatusNow() const { return clock_->Now(); }
  std::string paneProgramStatusLocked(const std::string& pane_id) const;
  std::pair<uint64_t, uint64_t> programStatusAttributionLocked(const std::string& pane_id) const;
  bool applyProgramStatusEventsLocked(const std::string& pane_id,
                                      const std::vector<termstream::ProgramStatusEvent>& events);
  void dropProgramStatusOnCommandChangeLocked(const std::string& pane_id);
  std::string windowProgramStatusLocked(std::string_view window_id) const;
  void annotatePaneProgramStatusLocked(std::vector<tmuxcli::Pane>& panes) const;
  void annotateWindowProgramStatusLocked(std::vector<tmuxcli::Window>& windows) const;

  // A full listing, retried once on unparseable lines, stored in the cache.
  template <class T>
  base::Result<std::vector<T>> listAndCache(const base::Context& ctx, std::string_view name, std::string_view flags,
                                            const std::string& format, std::string_view kind);
  void reportMalformedLines(std::string_view kind, const std::vector<std::string>& lines) const;
  std::pair<bool, bool> applyPaneSubscriptionLineLocked(std::string_view header_window_id,
                                                        std::string_view header_pane_id, const std::string& value);
  std::pair<bool, bool> applyWindowSubscriptionLineLocked(const std::string& value);
  std::vector<std::string> handleWindowCloseNotificationLocked(std::string_view line);
  void recomputeActiveWindowIDLocked();
  std::string activeWindowIDLocked() const;
  void rebuildActivePaneIndexLocked();
  void notePaneSeqLocked(const std::string& pane_id);
  void dropProgramStatusForMissingPanesLocked();
  void storePaneWriteBackLocked(const tmuxcli::Pane& pane);
  // Changes the cached pane named by id, else the active window's pane at
  // `index`; `miss` hears of an id the cache does not hold.
  void writeBackPane(uint32_t index, std::string_view pane_id, const std::function<void(tmuxcli::Pane&)>& change,
                     const std::function<void(const std::string& id)>& miss);
  std::vector<tmuxcli::Window> snapshotWindowsLocked() const;

  // Fixed at construction or start.
  const std::string sessionID_;
  const std::string serverGeneration_;
  const base::Clock* clock_;
  pid_t pid_ = 0;
  base::Duration readLoopPollInterval_;
  CommandLog logCommand_;
  NotificationLog logNotification_;
  MalformedLog logMalformed_;

  base::Signal done_;
  base::Signal ready_;
  base::Chan<int> cmdSem_{1};
  base::Signal readLoopStop_;
  base::Signal readLoopDone_;
  // Fires when the child has been collected (at once without a child).
  base::Signal childDone_;
  base::CancelFunc killChild_;
  std::atomic<uint64_t> ifShellSeq_{0};

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<pipeWriter> stdin_;
  std::shared_ptr<controlResponse> pending_;
  std::shared_ptr<controlResponse> active_;
  base::Error closeErr_;
  bool closed_ = false;
  bool readLoopStarted_ = false;
  std::unordered_map<uint32_t, tmuxcli::Pane> panesByIdx_;
  std::unordered_map<std::string, tmuxcli::Pane> panesByID_;
  std::unordered_map<std::string, uint64_t> paneSeqByID_;
  uint64_t paneSeq_ = 0;
  std::map<uint32_t, tmuxcli::Window> windowsByIdx_;
  std::string activeWindowID_;
  bool stateSubscriptionsAttempted_ = false;
  bool stateSubscriptionsReady_ = false;
  RefreshFunc notify_;
  BellFunc bellNotify_;
  TerminalNotificationFunc terminalNotificationNotify_;
  ProgramStatusFunc programStatusNotify_;
  std::unordered_map<std::string, paneProgramStatus> programStatusByPaneID_;
};

}  // namespace corvanta::tmuxcontrol
