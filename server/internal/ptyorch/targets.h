// Terminal targets: what a terminal lease gets when it points the server's
// attached tmux client at a pane, the port through which an attach PTY finds
// and suspends its own tmux client, and the small helpers the target
// operations of SessionService share.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/ptyorch/runtime.h"
#include "server/internal/ptyproc/history.h"
#include "server/internal/ptysession/session.h"
#include "server/internal/repaintcapture/router.h"
#include "server/internal/tmuxcli/format.h"

namespace corvanta::ptyorch {

// A selected terminal target: the output history to stream from, the
// captured full redraw (empty when none was asked for), the mouse-mode
// switches to replay before it, and the claim that now owns the target.
struct TerminalTargetRepaint {
  ptyproc::OutputHistory* History = nullptr;
  repaintcapture::Snapshot Snapshot;
  std::string Preamble;
  ptysession::ClaimPtr Claim;
};

namespace detail {

inline const base::Error& ErrSuspendClientEmptyName = base::Sentinel("tmux suspend-client: empty client name");

// How long a repaint capture may wait for the redraw.
inline constexpr base::Duration kCaptureRepaintTimeout = 5 * base::Second;

// Looks up and suspends the tmux client of one attach PTY with one-shot tmux
// commands fenced on the server generation the client was started under.
class tmuxAttachClientPort : public ptysession::TmuxClientPort {
 public:
  tmuxAttachClientPort(TmuxRuntime runtime, std::string generation)
      : runtime(std::move(runtime)), generation(std::move(generation)) {}

  base::Result<ptysession::TmuxClient> LookupClient(const base::Context& ctx, int pid) override;
  base::Error SuspendClient(const base::Context& ctx, const std::string& name) override;

  TmuxRuntime runtime;
  std::string generation;

 private:
  tmuxcli::CommandResult exec(const base::Context& ctx, const std::vector<std::string>& args) const;
};

// The client of "list-clients -F #{client_pid}|#{client_name}|#{client_discarded}"
// output whose process id is `pid`.
base::Result<ptysession::TmuxClient> parseTmuxAttachClient(std::string_view output, int pid);

// Input for a pane: mouse reports are dropped for a cached pane that tracks
// no mouse (they would arrive as garbage); otherwise the bytes go unchanged.
std::string paneTargetInput(bool found, std::string input, const tmuxcli::Pane& pane);

// The process id of the attach PTY's tmux client; `label` names the caller
// in the error.
base::Result<int> leaseAttachPID(const std::shared_ptr<ptysession::Session>& pty, std::string_view label);

// The attach PTY of every claim a target preparation made, since a claim
// does not hand out its PTY. Process-wide; expired entries are dropped as
// new ones come.
class terminalClaimOwners {
 public:
  void remember(const ptysession::ClaimPtr& claim, const std::shared_ptr<ptysession::Session>& pty);
  // Null for an unknown claim or a PTY that is gone.
  std::shared_ptr<ptysession::Session> owner(const ptysession::ClaimPtr& claim);

 private:
  struct entry {
    std::weak_ptr<ptysession::TerminalTargetClaim> claim;
    std::weak_ptr<ptysession::Session> pty;
  };
  std::mutex mu_;
  std::map<const ptysession::TerminalTargetClaim*, entry> owners_;
};
terminalClaimOwners& claimOwners();

}  // namespace detail
}  // namespace corvanta::ptyorch
