// Stream attach of a tmux pane: instead of a captured redraw, the terminal
// channel gets the raw byte stream of a freshly spawned tmux client from its
// first byte, and the phone's terminal answers the queries that client asks.
// The steps that touch the lease's attachment, claim, layout and follower
// are the lease's own; they are reached through tmuxStreamHost.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/chan.h"
#include "base/time/time.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/ptyorch/targets.h"
#include "server/internal/sessionhandle/handle.h"
#include "server/internal/wsapi/backend.h"

namespace corvanta::app {

// Bookkeeping of the current stream attach of a tmux lease.
struct tmuxStreamAttach {
  bool active = false;     // from a successful attach until the attachment closes
  std::string sessionID;   // the tmux session attached to
  int pid = 0;             // the attach client's process id; 0 without one
  base::Time started;      // just before the attachment was opened
  const base::Clock* clock = nullptr;  // the one `started` was read from

  // The closing line of an active stream attach. `detached` tells whether
  // the attach lease finished closing; the client counts as exited when the
  // PTY session has no process or its process is gone.
  void noteClosed(const std::string& terminalID, const ptyorch::AttachPTY& pty, const std::string& reason,
                  bool detached) const;
  // Time since `started`, to the millisecond.
  base::Duration age() const;
};

// What a stream attach needs of the tmux lease it runs in. The lease's
// steps run one at a time on the channel's backend worker, so none of this
// is called concurrently.
class tmuxStreamHost {
 public:
  virtual ~tmuxStreamHost() = default;

  virtual const std::string& terminalID() const = 0;
  virtual const base::Clock& clock() const = 0;
  virtual bool closed() const = 0;
  virtual tmuxStreamAttach& streamRecord() = 0;

  // The catalog identity's tmux server generation of the target; errors
  // already carry their terminal codes.
  virtual base::Result<std::string> resolve(const base::Context& ctx, const wsapi::TerminalTargetV3& target) = 0;
  // The pane exists in the session and window; the tmux error as it is.
  virtual base::Error validate(const base::Context& fenced, const wsapi::TerminalTargetV3& target) = 0;
  // Maps a tmux, PTY-session or capture error to its terminal code.
  virtual base::Error terminalError(const base::Error& err) const = 0;

  // Stops the output follower of the current selection.
  virtual void stopFollower() = 0;
  // Captures the session's layout ownership before the attach and settles
  // it after; `intent` is the channel's layout intent.
  virtual void captureLayout(const base::Context& ctx, const std::string& sessionID,
                             wsapi::TerminalLayoutIntent intent) = 0;
  virtual void settleLayout(const base::Context& ctx, wsapi::TerminalLayoutIntent intent) = 0;

  virtual bool attached() const = 0;
  // Closes the current attachment, logging a stream's closing line; its
  // error carries a terminal code.
  virtual base::Error closeAttachment(const base::Context& ctx, std::string_view reason) = 0;
  // Attaches a tmux client of the session; an empty device id makes the hub
  // spawn a new client that is never retained. The hub's error as it is.
  virtual base::Error openAttachment(const base::Context& ctx, const std::string& sessionID,
                                     const std::string& deviceID, uint16_t cols, uint16_t rows, bool lockTTY) = 0;
  virtual ptyorch::AttachPTY attachedPty() const = 0;
  virtual std::shared_ptr<sessionhandle::Input> attachedInput() const = 0;
  virtual std::shared_ptr<sessionhandle::State> attachedState() const = 0;
  virtual std::shared_ptr<sessionhandle::Events> attachedEvents() const = 0;

  // Writes query replies into the attach client's terminal input, without
  // the colour replies when the PTY session has the phone's palette (the
  // server answers those itself); the write's error as it is.
  virtual base::Error writeClientReplies(const base::Context& ctx, const std::string& replies) = 0;

  // Syncs the PTY session's host palette with the phone's and gives the
  // (foreground, background) style for the requested background.
  virtual std::pair<std::string, std::string> terminalStyle(const base::Context& ctx, const std::string& bg) = 0;
  // Claims the pane on the attach client, switches the client to it, applies
  // the style and the forced resize of a select; no redraw is captured.
  virtual base::Result<ptyorch::TerminalTargetRepaint> prepareTarget(const base::Context& fenced,
                                                                     const wsapi::TerminalTargetV3& target,
                                                                     uint16_t cols, uint16_t rows, bool lockTTY,
                                                                     const std::string& fg,
                                                                     const std::string& bg) = 0;

  // Records the new selection in the lease.
  virtual void select(const wsapi::TerminalTargetV3& target, uint16_t cols, uint16_t rows,
                      const std::string& generation, const ptysession::ClaimPtr& claim) = 0;
  // Starts the output follower under a new follow scope (not derived from
  // any call's context, ended by the lease's next select, repaint or close):
  // every chunk after `after` goes to a queue of capacity 0.
  struct Following {
    base::Context scope;
    base::Chan<wsapi::TerminalOutput> output = nullptr;
  };
  virtual Following startFollower(const ptyorch::AttachPTY& pty, uint64_t after,
                                  const ptysession::ClaimPtr& claim) = 0;
  // Starts a task that ends on its own (it watches the follow scope).
  virtual void startTask(std::string_view name, std::function<void()> fn) = 0;
};

// Selects the target as a live stream: a new tmux client is attached (any
// previous attachment is closed with "reattach"), pointed at the pane and
// followed from its first byte. The screen carries no bytes.
base::Result<wsapi::TerminalScreen> selectTmuxTargetStream(tmuxStreamHost& host, const base::Context& ctx,
                                                           const wsapi::TerminalTargetV3& target, uint16_t cols,
                                                           uint16_t rows, bool lockTTY, const std::string& bg);

// Writes one terminal query reply of the phone into the attached tmux
// client; anything but exactly one run of replies is refused.
base::Error writeTmuxQueryReply(tmuxStreamHost& host, const base::Context& ctx, std::string_view bytes);

// Waits under the follow scope for the first chunk of the new client and
// logs it once; ends silently with the scope or the history.
void logTmuxStreamFirstByte(const base::Context& scope, const ptyorch::AttachPTY& pty, const std::string& terminalID,
                            const tmuxStreamAttach& stream);

}  // namespace corvanta::app
