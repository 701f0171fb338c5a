// One tmux client attached in a PTY of our own, whose output is the byte
// stream a phone watches: the read loop that feeds the output history and
// the stream scanners, finishing, the published size, pane and window
// states, the refresh worker, resize synchronisation, colour-query replies,
// hint cooldowns, terminal target claims and full-redraw capture. Plain
// login-shell sessions use the same record.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/process/process.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "base/sync/timer.h"
#include "base/time/time.h"
#include "server/internal/hostcolors/hostcolors.h"
#include "server/internal/ptyproc/session.h"
#include "server/internal/repaintcapture/router.h"
#include "server/internal/sessionattach/lease.h"
#include "server/internal/state/state.h"
#include "server/internal/tmuxcontrol/session.h"
#include "server/internal/transport/events.h"
#include "server/internal/transport/subscribers.h"

namespace corvanta::ptysession {

using Size = sessionclient::Size;

inline const base::Error& ErrTargetNotOwned = base::Sentinel("ptysession: terminal target is no longer owned");
inline const base::Error& ErrTargetChangedExternally = base::Sentinel("ptysession: tmux terminal target changed externally");
inline const base::Error& ErrAttachExitedDuringGrace = base::Sentinel("tmux attach-session exited during startup grace");

// Where a finish came from.
enum FinishSource : int { FinishExplicit = 0, FinishIdle = 1, FinishReadLoop = 2 };

// The group of every task this package starts; never destroyed.
base::TaskGroup& Tasks();

// ---- attach process plumbing ----

// The tmux client as tmux lists it.
struct TmuxClient {
  std::string Name;
  int64_t Discarded = 0;  // output bytes tmux threw away for it
};

// What the orchestrator offers for the tmux client of an attach process.
class TmuxClientPort {
 public:
  virtual ~TmuxClientPort() = default;
  virtual base::Result<TmuxClient> LookupClient(const base::Context& ctx, int pid) = 0;
  virtual base::Error SuspendClient(const base::Context& ctx, const std::string& name) = 0;
};

// Waits for a process on a task of its own.
class ProcessWaiter {
 public:
  // Null without a wait operation.
  static std::shared_ptr<ProcessWaiter> NewProcessWaiter(std::function<base::Error()> wait);
  base::Error Wait() const;
  base::Signal DoneChan() const { return done_; }

 private:
  ProcessWaiter() = default;
  base::Signal done_;
  mutable std::mutex mu_;
  base::Error err_;
};

struct AttachHandle {
  int Pid = 0;
  std::function<base::Error()> Kill;
  std::shared_ptr<ProcessWaiter> Waiter;
  std::function<base::Error()> SignalWindowChange;
  std::function<base::Error()> SignalContinue;
  std::shared_ptr<TmuxClientPort> TmuxClient;

  // Kills the process unless it already exited, and returns once it is reaped.
  void Terminate();
};

// A handle over a started process, which the handle's waiter reaps.
std::shared_ptr<AttachHandle> NewAttachHandle(base::process::Process process);

// A standard-error sink written and read at the same time.
class LockedBuffer {
 public:
  void Write(std::string_view data);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

base::Error NormalizeTmuxAttachError(const base::Error& err, std::string_view stderr_text);

// ---- published state ----

class State {
 public:
  void PublishSize(const transport::Message& msg);
  void PublishPane(const transport::Message& msg);
  void PublishWindow(const transport::Message& msg);
  std::pair<uint64_t, std::optional<transport::Message>> LoadPane() const { return paneState_.Load(); }
  std::pair<uint64_t, std::optional<transport::Message>> LoadWindow() const { return windowState_.Load(); }
  std::pair<uint64_t, std::optional<transport::Message>> LoadSize() const { return sizeState_.Load(); }
  state::Notifier& Notifier() { return notify_; }
  void bump() { notify_.Bump(); }

 private:
  state::Store sizeState_, paneState_, windowState_;
  state::Notifier notify_;
  std::mutex paneDedupMu_;
  std::vector<transport::PaneDTO> lastPanes_;
  bool lastPanesSet_ = false;
};

// The mailbox between refresh producers and the orchestrator's worker.
class Refresh {
 public:
  using Worker = std::function<void(base::Chan<int> signal, base::Signal stop)>;
  bool Start(Worker worker);
  void Enqueue(const tmuxcontrol::Refresh& request);
  tmuxcontrol::Refresh TakePending();
  void StopAndWait();

 private:
  std::mutex mu_;
  tmuxcontrol::Refresh pending_;
  bool hasPending_ = false;
  base::Chan<int> signal_ = nullptr;
  base::Signal stop_ = nullptr;
  base::Signal done_ = nullptr;
  std::once_flag stopOnce_;
};

// ---- resize synchronisation ----

enum class ResizeTimerKind : uint8_t { Idle = 0, NoOutput = 1, Max = 2 };
std::string_view String(ResizeTimerKind kind);

struct ResizeTimerEvent {
  uint64_t Epoch = 0;
  uint64_t Generation = 0;
  ResizeTimerKind Kind = ResizeTimerKind::Idle;
};

// One slot holding at most one armed resize timer.
struct ResizeTimerSlot {
  base::Timer timer;
};
void ScheduleResizeTimer(const base::Clock& clock, ResizeTimerSlot& slot, const base::Chan<ResizeTimerEvent>& events,
                         uint64_t epoch, uint64_t generation, ResizeTimerKind kind, base::Duration delay);
void StopResizeTimer(ResizeTimerSlot& slot);

inline constexpr base::Duration kResizeIdleDelay = 750 * base::Millisecond;
inline constexpr base::Duration kResizeNoOutputDelay = 3 * base::Second;
inline constexpr base::Duration kResizeMaxDelay = 10 * base::Second;
inline constexpr int64_t kResizeHistoryBudget = 1024 * 1024;

struct resizeCompletion;
struct resizeRequest;
struct resizeSyncLoop;

struct sessionResizeSync {
  std::once_flag startOnce;
  bool ready = false;  // set inside startOnce
  std::atomic<uint64_t> nextSeq{0};
  std::atomic<uint64_t> entryRetrySeq{0};
  base::Chan<std::shared_ptr<resizeRequest>> requests = nullptr;
  std::mutex syncPublishMu;
  base::Chan<std::shared_ptr<resizeRequest>> syncRequests = nullptr;
  std::shared_ptr<resizeRequest> inFlightSync;
  base::Registration exitWatch;
};

// ---- terminal target claims ----

struct terminalTargetDisplay {
  std::string sessionID;
  std::string windowID;
  std::string paneID;
  bool zoomed = false;
  bool transition = false;
};

class Session;

class TerminalTargetClaim : public std::enable_shared_from_this<TerminalTargetClaim> {
 public:
  base::Error RunApplied(const std::function<base::Error()>& fn);
  // Marks a zoom toggle of the owner around `fn`, which returns the new zoomed state.
  base::Error ToggleDisplay(const std::function<base::Result<bool>()>& fn);
  base::Signal Done() const;
  void Release();
  std::string SessionID() const;
  std::pair<std::string, std::string> Target() const;
  bool MatchesDisplay(std::string_view session_id, std::string_view window_id, std::string_view pane_id,
                      bool zoomed) const;

 private:
  friend class Session;
  std::shared_ptr<const terminalTargetDisplay> display() const { return display_.load(); }
  void setDisplay(terminalTargetDisplay d) {
    display_.store(std::make_shared<const terminalTargetDisplay>(std::move(d)));
  }

  std::weak_ptr<Session> session_;
  uint64_t epoch_ = 0;
  std::atomic<std::shared_ptr<const terminalTargetDisplay>> display_;
  base::Signal done_ = nullptr;
  std::atomic<uint64_t> changeEpoch_{0};
  std::once_flag once_;
};
using ClaimPtr = std::shared_ptr<TerminalTargetClaim>;

// ---- the session ----

class Session : public std::enable_shared_from_this<Session>,
                public sessionattach::Backend,
                public sessionattach::ResizeApplyWaiter,
                public sessionattach::ForceResizer,
                public sessionattach::AttachmentGenerationReporter,
                public sessionattach::AttachmentIncarnationReporter {
 public:
  using BellNotify = std::function<void(const std::string& session_id)>;
  using NotificationNotify = std::function<void(const std::string& session_id, const std::string& title,
                                                const std::string& body, const std::string& source)>;
  // Replaceable report of a failed close of the PTY master.
  static std::function<void(const std::string& session_id, const base::Error& err)>& CloseErrorHook();

  // `clock` times the resize windows, hint cooldowns and flood recovery.
  static std::shared_ptr<Session> NewSession(std::string id, std::shared_ptr<ptyproc::Session> core,
                                             const base::Clock& clock = base::RealClock());
  ~Session() override;

  void SetBackendGeneration(std::string generation);
  void SetAttach(std::shared_ptr<AttachHandle> handle);
  void SetIdleTimeout(base::Duration d);
  // Binds the window-size policy lock shared by every attach of one tmux session.
  void BindWindowSizePolicyLock(std::shared_ptr<std::mutex> lock);

  std::string ID() const;
  const std::string& BackendGeneration() const { return backendGeneration_; }
  uint64_t AttachmentIncarnation() override { return incarnation_; }
  std::shared_ptr<AttachHandle> Attach() const { return attach_; }
  const std::shared_ptr<ptyproc::Session>& PtyCore() const { return ptyCore_; }
  ptyproc::OutputHistory* History() const;
  base::Signal ExitReceiver() const;
  Size CurrentSize() const;
  uint64_t AttachmentGeneration() override;
  bool Exited() const;
  uint64_t PushChunk(std::string_view data);
  void SetSessionIDForTargetMove(std::string id);

  // Clients.
  sessionattach::BackendAttach AttachClientWithSizeLock(uint16_t cols, uint16_t rows, bool lock) override;
  sessionattach::SizeChange DetachClient(int64_t client_id) override;
  base::Result<sessionattach::SizeChange> UpdateClientSizeWithLock(int64_t client_id, uint16_t cols, uint16_t rows,
                                                                   bool lock);
  bool HasClientSizeLock() override;
  Size ClientSizePolicySnapshot(bool* any_active_lock);
  int ClientCount() override;
  void CancelIdleTimer();
  bool WithWindowSizePolicyLockContext(const base::Context& ctx, const std::function<void()>& op) override;
  void FinishIfIdleWithTimer(uint64_t generation, const std::shared_ptr<ptyproc::Timer>& timer);

  // Input and output.
  base::Error WriteInputContext(const base::Context& ctx, std::string_view data);
  void ReadLoop();
  void SetTerminalBellNotify(BellNotify fn);
  void SetTerminalNotificationNotify(NotificationNotify fn);
  void SetOSCLeakNotify(BellNotify fn);

  // Finishing.
  void Finish() { FinishWithSource(FinishExplicit, nullptr); }
  void FinishWithSource(int source, const std::shared_ptr<ptyproc::Timer>& timer);

  // State and events.
  State& StateStore() { return state_; }
  state::Notifier& StateNotifier() { return state_.Notifier(); }
  void PublishSizeState(uint16_t cols, uint16_t rows);
  void PublishPaneState(const transport::Message& msg) { state_.PublishPane(msg); }
  void PublishWindowState(const transport::Message& msg) { state_.PublishWindow(msg); }
  std::pair<uint64_t, std::optional<transport::Message>> LoadPaneState() const { return state_.LoadPane(); }
  std::pair<uint64_t, std::optional<transport::Message>> LoadWindowState() const { return state_.LoadWindow(); }
  int64_t SubscribeEvents(std::shared_ptr<transport::EventQueue> queue) { return events_.Subscribe(std::move(queue)); }
  void UnsubscribeEvents(int64_t id) { events_.Unsubscribe(id); }
  void PublishEventsText(const transport::Message& msg) { events_.PublishText(msg); }

  // Refresh worker.
  Refresh& RefreshComponent() { return refresh_; }
  tmuxcontrol::Refresh TakePendingRefresh() { return refresh_.TakePending(); }
  void StopRefreshLoop() { refresh_.StopAndWait(); }
  void enqueuePaneRefresh();

  // Resize synchronisation.
  bool RequestResize(uint16_t cols, uint16_t rows);
  std::pair<base::Chan<base::Error>, bool> RequestResizeAppliedCh(uint16_t cols, uint16_t rows) override;
  base::Error RequestResizeApplied(uint16_t cols, uint16_t rows);
  base::Error RequestResizeOnTabEnter(const base::Context& ctx, uint16_t cols, uint16_t rows);
  base::Error AttachClientResize(uint16_t cols, uint16_t rows, bool changed) override;
  base::Error DetachClientResize(uint16_t cols, uint16_t rows) override;
  base::Result<sessionattach::SizeChange> ClientResizeWithSizeLock(int64_t client_id, uint16_t cols, uint16_t rows,
                                                                   bool lock) override;
  base::Result<sessionattach::SizeChange> ForceClientResizeWithSizeLock(const base::Context& ctx, int64_t client_id,
                                                                        uint16_t cols, uint16_t rows,
                                                                        bool lock) override;
  base::Result<bool> RestoreIdleSize(uint16_t cols, uint16_t rows);
  base::Error Resize(uint16_t cols, uint16_t rows);
  void RunResizeSyncLoop();

  // Host colours and hint cooldowns.
  void SetHostPalette(std::shared_ptr<const hostcolors::Palette> palette);
  std::shared_ptr<const hostcolors::Palette> HostPalette() const;
  bool ShouldSendTUIHint(const std::string& key);
  bool shouldSendTUIHintCooldownAt(const std::string& key, base::Duration cooldown, base::Time now);

  // Terminal target claims.
  using ApplyFunc = std::function<base::Result<bool>()>;
  struct Resolved {
    std::string WindowID;
    std::string PaneID;
    bool Zoomed = false;
  };
  base::Result<ClaimPtr> ReplaceTerminalTarget(const base::Context& ctx, std::string_view window_id,
                                               std::string_view pane_id, const ApplyFunc& apply);
  base::Result<ClaimPtr> MoveTerminalTarget(const base::Context& ctx, const ClaimPtr& claim,
                                            std::string_view window_id, std::string_view pane_id,
                                            const ApplyFunc& apply);
  base::Result<ClaimPtr> MoveTerminalTargetToSession(const base::Context& ctx, const ClaimPtr& claim,
                                                     std::string_view session_id, std::string_view window_id,
                                                     std::string_view pane_id, const ApplyFunc& apply,
                                                     const std::function<void()>& commit);
  base::Result<bool> FollowTerminalTarget(const base::Context& ctx, const ClaimPtr& claim,
                                          const std::function<base::Result<Resolved>()>& resolve);
  void NoteTerminalTargetChange();
  void NoteTerminalLayoutChange(std::string_view window_id, bool zoomed);
  // Whether the claim handled the zoom, and its error.
  std::pair<bool, base::Error> RunTerminalZoom(std::string_view pane_id,
                                               const std::function<base::Error(const ClaimPtr&)>& toggle);
  std::pair<bool, std::string> TerminalTargetClaimTarget() const;

  // Full-redraw capture.
  base::Result<repaintcapture::Snapshot> CaptureRepaint(const base::Context& ctx);

 private:
  friend class TerminalTargetClaim;
  friend struct resizeSyncLoop;
  Session(std::string id, std::shared_ptr<ptyproc::Session> core, const base::Clock& clock);

  repaintcapture::Router& outputRouter();
  void notifyTerminalBell();
  void notifyTerminalNotification(const std::string& title, const std::string& body, const std::string& source);
  void notifyOSCLeak();

  bool ensureResizeRequests();
  base::Chan<base::Error> requestResizeAppliedCh(uint16_t cols, uint16_t rows, const base::Context* ctx);
  bool beginSyncResizeApply(const std::shared_ptr<resizeRequest>& req);
  void finishSyncResizeApply(uint64_t seq);
  void failAcceptedSyncResizes(const base::Error& err);
  void clearEntryResizeRetry(uint64_t seq);
  base::Error requestAndRefresh(uint16_t cols, uint16_t rows);

  void answerHostColorQueries(std::string_view chunk);
  void queueHostColorReply(std::string reply);
  void writeHostColorReplies(base::Chan<std::string> replies, base::Signal exit);

  void invalidateTerminalTargetLocked();
  bool claimValidLocked(const TerminalTargetClaim& claim) const;
  base::Error runLocked(TerminalTargetClaim& claim, const std::function<base::Error()>& fn);

  mutable std::shared_mutex idMu_;
  std::string id_;
  const std::shared_ptr<ptyproc::Session> ptyCore_;
  const uint64_t incarnation_;
  const base::Clock& clock_;
  std::string backendGeneration_;
  std::shared_ptr<AttachHandle> attach_;
  State state_;

  std::mutex bellMu_;
  BellNotify terminalBellNotify_;
  NotificationNotify terminalNotificationNotify_;
  BellNotify oscLeakNotify_;

  std::mutex windowSizePolicyMu_;
  std::atomic<std::shared_ptr<std::mutex>> sharedWindowSizePolicyMu_;

  transport::Subscribers events_;
  Refresh refresh_;
  sessionResizeSync resizeSync_;

  std::mutex terminalTargetMu_;
  uint64_t terminalTargetEpoch_ = 0;
  std::string terminalTargetPaneID_;
  base::Signal terminalTargetDone_ = nullptr;
  std::atomic<std::shared_ptr<TerminalTargetClaim>> terminalTargetClaim_;
  std::atomic<uint64_t> terminalTargetChangeEpoch_{0};
  std::atomic<bool> suppressTerminalTargetChange_{false};

  std::once_flag routerOnce_;
  std::unique_ptr<repaintcapture::Router> router_;

  std::mutex tuiHintMu_;
  std::map<std::string, base::Time> tuiHintCooldowns_;

  struct hostColorReplies {
    hostcolors::Scanner scanner;  // read loop only
    mutable std::mutex mu;
    std::shared_ptr<const hostcolors::Palette> palette;
    bool settled = false;
    std::vector<hostcolors::Query> held;
    std::once_flag writerOnce;
    base::Chan<std::string> replies = nullptr;
  } hostColors_;
};

}  // namespace corvanta::ptysession
