// The tmux terminal lease: what one terminal channel holds while it shows a
// tmux pane. It attaches a tmux client in a PTY for the selected session,
// points that client at the selected window and pane, hands the channel a
// redraw and then the client's live output, and carries the phone's input,
// sizes, visibility and focus changes to tmux. The channel's backend worker
// calls it one operation at a time, so it has no lock of its own; the tasks it
// starts get their own copies of what they need.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/chan.h"
#include "base/time/time.h"
#include "server/internal/app/layout_ownership.h"
#include "server/internal/app/tmux_stream.h"
#include "server/internal/app/tmux_terminal.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/ptyorch/windowsizepolicy/policy.h"
#include "server/internal/ptyproc/history.h"
#include "server/internal/ptysession/session.h"
#include "server/internal/sessionattach/lease.h"
#include "server/internal/sessionhandle/handle.h"
#include "server/internal/wsapi/backend.h"

namespace corvanta::app {

// The server's window-size policy for one attached tmux client: every change
// of the client's size goes to the hub's policy for its session.
class wsCommands : public sessionattach::Policy {
 public:
  wsCommands(std::shared_ptr<ptyorch::Hub> hub, ptyorch::AttachPTY pty) : hub_(std::move(hub)), pty_(std::move(pty)) {}

  void WindowSizeAfterAttach(const std::string& session_id, const std::string& generation, uint16_t cols,
                             uint16_t rows, bool lock) override;
  void WindowSizeAfterResize(const std::string& session_id, const std::string& generation, uint16_t cols,
                             uint16_t rows, bool any_lock) override;
  void WindowSizeAfterUnlock(const std::string& session_id, const std::string& generation, uint16_t cols,
                             uint16_t rows, bool any_lock) override;
  // The state is built and completed by the hub at the first call and kept;
  // a mismatch of the tmux server generation counts as done.
  base::Error WindowSizeAfterDetach(const std::string& session_id, const sessionattach::DetachState& s) override;
  std::optional<ptyorch::windowsizepolicy::DetachState> keptDetach();

 private:
  ptyorch::SessionService service() const { return ptyorch::SessionService(hub_.get()); }

  std::shared_ptr<ptyorch::Hub> hub_;
  ptyorch::AttachPTY pty_;
  std::mutex mu_;
  std::optional<ptyorch::windowsizepolicy::DetachState> detach_;  // guarded by mu_
};

class tmuxTerminalLease : public wsapi::TerminalLease,
                          public wsapi::TerminalBackgroundLease,
                          public wsapi::TerminalStreamLease,
                          public wsapi::TerminalContinuousSwitchLease,
                          public wsapi::TerminalFollowLease,
                          public wsapi::TerminalHostAppearanceLease,
                          public wsapi::TerminalLayoutClaimLease,
                          public wsapi::TerminalRepaintLease,
                          public wsapi::TerminalSizeReportLease {
 public:
  tmuxTerminalLease(tmuxTerminalProvider provider, std::string terminalID, std::string deviceID);
  ~tmuxTerminalLease() override;
  tmuxTerminalLease(const tmuxTerminalLease&) = delete;
  tmuxTerminalLease& operator=(const tmuxTerminalLease&) = delete;

  // --- target resolution and host colours (tmux_terminal.cc) ---
  base::Result<wsapi::TerminalTargetV3> ResolveOpenTarget(const base::Context& ctx,
                                                          const wsapi::TerminalOpenRequestV3& open) override;
  base::Error ValidateTarget(const base::Context& ctx, const wsapi::TerminalTargetV3& target) override;
  base::Error UpdateHostAppearance(const base::Context& ctx,
                                   const wsapi::TerminalHostAppearanceDataV3& appearance) override;

  // --- selection, repaint and input (tmux_lease.cc) ---
  base::Result<wsapi::TerminalScreen> SelectTarget(const base::Context& ctx, const wsapi::TerminalTargetV3& target,
                                                   uint16_t cols, uint16_t rows, bool lockTTYSize) override;
  base::Result<wsapi::TerminalScreen> SelectTargetWithBackground(const base::Context& ctx,
                                                                 const wsapi::TerminalTargetV3& target,
                                                                 uint16_t cols, uint16_t rows, bool lockTTYSize,
                                                                 const std::string& background) override;
  base::Result<wsapi::TerminalScreen> RepaintTarget(const base::Context& ctx,
                                                    const wsapi::TerminalTargetV3& target) override;
  base::Error SetBackground(const base::Context& ctx, const wsapi::TerminalTargetV3& target,
                            const std::string& background) override;
  base::Error Input(const base::Context& ctx, const wsapi::TerminalTargetV3& target,
                    const wsapi::TerminalInputDataV3& input) override;
  // Waits until tmux applied the size.
  base::Error Resize(const base::Context& ctx, const wsapi::TerminalTargetV3& target, uint16_t cols, uint16_t rows,
                     bool lockTTYSize) override;

  // --- resize, visibility, focus, follow and close (tmux_lease_output.cc) ---
  base::Error ForceResizeOnTabEnter(const base::Context& ctx, const wsapi::TerminalTargetV3& target, uint16_t cols,
                                    uint16_t rows, bool lockTTYSize) override;
  base::Error Visibility(const base::Context& ctx, const wsapi::TerminalTargetV3& target, bool visible) override;
  base::Result<bool> ProbeContinuousSwitch(const base::Context& ctx, const wsapi::TerminalTargetV3& target) override;
  base::Error FocusTarget(const base::Context& ctx, const wsapi::TerminalTargetV3& target) override;
  wsapi::FollowedTarget SyncFollowedTarget(const base::Context& ctx) override;
  base::Error Close(const base::Context& ctx) override;

  // --- layout ownership (through layout) ---
  base::Error ClaimLayout(const base::Context& ctx, const wsapi::TerminalTargetV3& target) override;
  base::Result<wsapi::TerminalEffectiveSize> EffectiveTerminalSize(const base::Context& ctx,
                                                                   const wsapi::TerminalTargetV3& target) override;

  // Stream attach (tmux_stream_lease.cc).
  base::Result<wsapi::TerminalScreen> SelectTargetStream(const base::Context& ctx,
                                                         const wsapi::TerminalTargetV3& target, uint16_t cols,
                                                         uint16_t rows, bool lockTTYSize,
                                                         const std::string& background) override;
  base::Error WriteQueryReply(const base::Context& ctx, const std::string& data) override;

  // Helpers shared by the lease's operations (and the stream attach).
  // The session service of the provider's hub.
  base::Result<ptyorch::SessionService> sessions() const { return provider.sessions(); }
  // An attachment of a tmux client for `sessionID`, held by this lease.
  // An empty device id makes the hub spawn a client that is never retained.
  base::Error openAttachment(const base::Context& ctx, const std::string& sessionID, const std::string& deviceID,
                             uint16_t cols, uint16_t rows, bool lockTTY);
  // Detaches; "backend_unavailable" when the attach lease did not finish
  // closing in time (its client is then discarded, never retained).
  base::Error closeAttachment(const base::Context& ctx, const std::string& reason);
  // Refuses targets of another session or instance, or without an attachment.
  bool ownsSession(const wsapi::TerminalTargetV3& target) const;
  base::Error requireCurrentFollowing(const base::Context& ctx, const wsapi::TerminalTargetV3& target);
  // Follows the claim, then runs `step` while the claim is current and applied.
  base::Error runClaimFollowing(const base::Context& ctx, const std::function<base::Error()>& step);
  base::Error resize(const base::Context& ctx, const wsapi::TerminalTargetV3& target, uint16_t cols, uint16_t rows,
                     bool lockTTY, bool wait);
  // The PTY session's host palette from the context's appearance, or none.
  void syncHostPalette(const base::Context& ctx);
  base::Error applyTerminalStyle(const base::Context& ctx, const std::string& fg, const std::string& bg);
  // Replies without the colour replies the server answers itself.
  std::string clientQueryReplies(const std::string& bytes) const;
  // Writes query replies (less those colour replies) into the attach
  // client's terminal input; the write's error as it is.
  base::Error writeClientReplies(const base::Context& ctx, const std::string& replies);
  base::Error writeTerminalBytes(const base::Context& ctx, const std::string& bytes,
                                 const wsapi::TerminalTargetV3& target);
  base::Error routeTerminalBytes(const std::string& bytes, const std::function<base::Error(const std::string&)>& reply,
                                 const std::function<base::Error(const std::string&)>& input);
  base::Error sendToPane(const base::Context& ctx, const wsapi::TerminalTargetV3& target, std::string bytes);
  // Hands a text submission to the pane's text submission.
  base::Error submitText(const base::Context& ctx, const wsapi::TerminalTargetV3& target,
                         const wsapi::TerminalInputDataV3& input);
  // Stops the running output follower, if any.
  void stopFollower();
  // Starts a follower over the PTY session's history after `after`; the
  // channel reads the returned queue.
  base::Chan<wsapi::TerminalOutput> startFollower(uint64_t after);
  // The screen that starts with the alternate-screen switch, then the
  // preamble, then the redraw.
  wsapi::TerminalScreen redrawScreen(const wsapi::TerminalTargetV3& target, const std::string& preamble,
                                     const std::string& redraw, base::Chan<wsapi::TerminalOutput> output) const;

  // What layout ownership checks of the lease.
  tmuxLeaseLayout::leaseView layoutView() const;

  // Fields, in the order of the lease's record.
  tmuxTerminalProvider provider;
  std::string terminalID;
  std::string deviceID;
  tmuxStreamAttach stream;
  wsapi::TerminalTargetV3 target;
  ptyorch::AttachPTY session;
  sessionhandle::Opened opened;
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool visible = false;
  std::string generation;
  ptysession::ClaimPtr claim;
  base::CancelFunc cancel;
  bool closed = false;
  // layoutID and layoutKey of the lease's record, with the layout steps.
  tmuxLeaseLayout layout;
};

// The output follower: hands the chunks of `history` after `after` to
// `queue` in pieces of at most 64 KiB until `scope` ends, the claim ends
// (one owner-displaced error), the history closes, or the history lost the
// follower's place (one "terminal output gap" error); then closes `queue`.
// `keep` holds the history's owner alive.
void followTmuxTerminalOutput(const base::Context& scope, ptyorch::AttachPTY keep, ptyproc::OutputHistory* history,
                              uint64_t after, ptysession::ClaimPtr claim, base::Chan<wsapi::TerminalOutput> queue);

// Waits until the PTY session applied cols × rows, or `ctx` ends.
base::Error waitTmuxTerminalResize(const base::Context& ctx, const ptyorch::AttachPTY& session, uint16_t cols,
                                   uint16_t rows);

}  // namespace corvanta::app
