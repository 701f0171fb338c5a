// The terminal background style applied to tmux sessions: a phone's colours
// set on every window of a session through window options, remembered per
// session with the tmux server generation they were set for, topped up on
// windows that appear later and cleared again. Every step is fenced on the
// generation, and a newer request or a server change interrupts an
// application in progress.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/task.h"
#include "base/time/time.h"
#include "server/internal/ptysession/session.h"
#include "server/internal/tmuxcontrol/session.h"
#include "server/internal/tmuxcontrol/style.h"

namespace corvanta::ptyorch::detail {

// The budget of one top-up run.
inline constexpr base::Duration kTerminalBgTopUpTimeout = 3 * base::Second;

struct terminalBgState {
  tmuxcontrol::WindowStyle style;
  std::string generation;
  std::set<std::string> styledWindows;
};

// Serialises applications and clearings of one session; an interruption
// bumps the counter and cancels the application in flight.
class terminalBgApplySlot {
 public:
  void interrupt();
  // A context cancelled by interrupt, and the function that ends tracking it.
  std::pair<base::Context, std::function<void()>> trackApply(const base::Context& ctx);

  std::mutex mu;
  std::atomic<uint64_t> generation{0};
  std::mutex applyCancelMu;
  base::CancelFunc applyCancel;
};

struct terminalBgScheduler {
  std::set<std::string> pending;
  std::set<std::string> running;
  std::map<std::string, std::shared_ptr<terminalBgApplySlot>> slots;
};

// What the background style needs of the hub.
class terminalBgHost {
 public:
  struct ControlLease {
    std::shared_ptr<tmuxcontrol::Session> control;
    std::function<void()> release;
  };

  virtual ~terminalBgHost() = default;
  // Runs `step` with the session's leased, generation-checked control client.
  virtual base::Error withControlContext(const base::Context& ctx, const std::string& session_id,
                                         const std::function<base::Error(tmuxcontrol::Session&)>& step) = 0;
  virtual base::Result<ControlLease> AcquireControl(const base::Context& ctx, const std::string& session_id) = 0;
  // The session's current attach PTY, or null.
  virtual std::shared_ptr<ptysession::Session> activePty(const std::string& session_id) = 0;
  virtual bool sourceGenerationMatchesControlAndSession(const std::string& generation,
                                                        const tmuxcontrol::Session* control,
                                                        const ptysession::Session* pty) = 0;
  virtual bool shuttingDown() = 0;
  virtual base::Context backgroundContext() = 0;
};

// Lock order: a slot's mu, then terminalBgMu, then a slot's applyCancelMu.
// Under terminalBgMu a slot's mu is only ever tried.
class terminalBackground {
 public:
  terminalBackground() = default;
  terminalBackground(const terminalBackground&) = delete;
  terminalBackground& operator=(const terminalBackground&) = delete;
  // Waits for running top-up tasks.
  ~terminalBackground();

  // Normalises the colours (invalid ones change nothing and are no error),
  // records the style for the generation of `ctx` and applies it.
  base::Error SetTerminalStyle(terminalBgHost& host, const base::Context& ctx, const std::string& session_id,
                               std::string_view foreground, std::string_view background);
  // Forgets the style, interrupting an application, and unsets it on every
  // window when one was recorded for the generation of `ctx`.
  base::Error ClearTerminalBackground(terminalBgHost& host, const base::Context& ctx, const std::string& session_id);

  base::Error applyTerminalBg(terminalBgHost& host, const base::Context& ctx, const std::string& session_id);
  // Control notifications of changed windows: styles new windows in the background.
  // The task it starts keeps `host`.
  void scheduleTerminalBgTopUpGeneration(std::shared_ptr<terminalBgHost> host, const std::string& session_id,
                                         const std::string& generation);
  void drainTerminalBgTopUp(terminalBgHost& host, const std::string& session_id);

  struct Source {
    std::string generation;
    std::function<void()> release;
  };
  base::Result<Source> acquireTerminalBgSource(terminalBgHost& host, const base::Context& ctx,
                                               const std::string& session_id);

  // Reconcile saw the session under `generation`.
  void advanceTerminalBgServerGeneration(const std::string& session_id, const std::string& generation);
  // The session was killed under `generation`.
  void clearTerminalBgGeneration(const std::string& session_id, const std::string& generation);
  // The hub closes its control clients.
  void closeTerminalBg();

  std::shared_ptr<terminalBgApplySlot> terminalBgSlot(const std::string& session_id);
  // The session's registered slot, locked.
  std::shared_ptr<terminalBgApplySlot> lockTerminalBgApply(const std::string& session_id);
  void dropTerminalBgSlotIfIdle(const std::string& session_id);

  // Blocks until no top-up task runs.
  void waitTopUpsForTest() { tasks_.Wait(); }

  std::mutex terminalBgMu;
  std::map<std::string, terminalBgState> terminalBgBySession;
  std::map<std::string, std::string> terminalBgGeneration;
  terminalBgScheduler terminalBgSched;
  // Runs before each window of an application is examined; unset normally.
  std::function<void(const std::string& window_id)> terminalBgBeforeWindowLock;

 private:
  std::shared_ptr<terminalBgApplySlot> terminalBgSlotLocked(const std::string& session_id);
  base::Error applyWindowsLocked(terminalBgHost& host, const base::Context& ctx, const std::string& session_id,
                                 terminalBgApplySlot& slot);

  // Last: destroyed first, so top-up tasks end while the tables still exist.
  base::TaskGroup tasks_;
};

}  // namespace corvanta::ptyorch::detail
