// Who owns a session's layout (the client whose size tmux follows), handing
// it between the phone's attach client and the computer's own terminals, and
// pane zoom on behalf of a terminal target.
#include <algorithm>
#include <chrono>
#include <thread>

#include "base/format/format.h"
#include "server/internal/control/commands.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/ptyorch/hub_control.h"
#include "server/internal/ptyorch/layout.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch {

namespace {

using tmuxcontrol::Session;

sessionclient::Size ptySize(const AttachPTY& pty) { return pty ? pty->CurrentSize() : sessionclient::Size{}; }

int attachPID(const AttachPTY& pty) {
  std::shared_ptr<ptysession::AttachHandle> handle = pty ? pty->Attach() : nullptr;
  return handle ? handle->Pid : 0;
}

}  // namespace

namespace detail {

bool fitsLayout(uint16_t cols, uint16_t rows, const control::LayoutSizeResult& layout) {
  const int content = layout.StatusLines < rows ? rows - layout.StatusLines : rows;
  return cols == layout.Width && content == layout.Height;
}

sessionclient::Size effectiveLayoutSize(const control::LayoutSizeResult& layout, const sessionclient::Size* pty) {
  if (pty != nullptr && fitsLayout(pty->Cols, pty->Rows, layout)) return *pty;
  const int rows = std::min(65535, layout.Height + layout.StatusLines);
  return {layout.Width, static_cast<uint16_t>(rows)};
}

std::vector<int> layoutOwnerPIDs(const std::vector<control::ClientInfo>& clients,
                                 const control::LayoutSizeResult& layout, int control_pid) {
  std::vector<int> out;
  for (const control::ClientInfo& c : clients) {
    if (c.Pid != control_pid && fitsLayout(c.Cols, c.Rows, layout)) out.push_back(c.Pid);
  }
  return out;
}

}  // namespace detail

base::Error SessionService::terminalLayoutLockError(const base::Context& ctx, const std::string& session_id) const {
  if (base::Error err = ctx.Err()) return err;
  return base::Errorf("ptyorch: window-size policy lock for %q not acquired", session_id);
}

base::Result<bool> SessionService::TerminalLayoutOwned(const base::Context& ctx, const std::string& session_id,
                                                       const AttachPTY& pty) const {
  if (base::Result<Hub*> h = requireHub(); !h) return h.error();
  if (!pty) return false;
  const sessionclient::Size size = ptySize(pty);
  bool owned = false;
  base::Error err = withControl(ctx, session_id, [&](Session& s) -> base::Error {
    base::Result<control::LayoutSizeResult> layout = control::LayoutSize(ctx, s);
    if (!layout) return layout.error();
    owned = detail::fitsLayout(size.Cols, size.Rows, *layout);
    return {};
  });
  if (err) return err;
  return owned;
}

base::Result<sessionclient::Size> SessionService::TerminalEffectiveSize(const base::Context& ctx,
                                                                        const std::string& session_id,
                                                                        const AttachPTY& pty) const {
  if (base::Result<Hub*> h = requireHub(); !h) return h.error();
  sessionclient::Size out;
  base::Error err = withControl(ctx, session_id, [&](Session& s) -> base::Error {
    base::Result<control::LayoutSizeResult> layout = control::LayoutSize(ctx, s);
    if (!layout) return layout.error();
    const sessionclient::Size size = ptySize(pty);
    out = detail::effectiveLayoutSize(*layout, pty ? &size : nullptr);
    return {};
  });
  if (err) return err;
  return out;
}

base::Result<std::vector<int>> SessionService::TerminalLayoutOwnerPIDs(const base::Context& ctx,
                                                                       const std::string& session_id) const {
  if (base::Result<Hub*> h = requireHub(); !h) return h.error();
  std::vector<int> out;
  base::Error err = withControl(ctx, session_id, [&](Session& s) -> base::Error {
    base::Result<control::LayoutSizeResult> layout = control::LayoutSize(ctx, s);
    if (!layout) return layout.error();
    base::Result<std::vector<control::ClientInfo>> clients = control::ListClientsForSession(ctx, s, session_id);
    if (!clients) return clients.error();
    out = detail::layoutOwnerPIDs(*clients, *layout, s.ControlPID());
    return {};
  });
  if (err) return err;
  return out;
}

base::Error SessionService::ClaimTerminalLayout(const base::Context& ctx, const std::string& session_id,
                                                const AttachPTY& pty) const {
  base::Result<Hub*> h = requireHub();
  if (!h) return h.error();
  if (!pty || pty->Exited()) return {};
  base::Error result;
  const bool locked = (*h)->registry->withWindowSizePolicyLocksContext(ctx, {session_id}, [&] {
    if ((*h)->registry->sessionSizePolicy(session_id).hasSizeLock) return;
    base::Result<bool> owned = TerminalLayoutOwned(ctx, session_id, pty);
    if (!owned) {
      result = owned.error();
      return;
    }
    if (*owned) return;
    if ((result = BringServerPTYClientToLatest(ctx, session_id, pty))) return;
    (*h)->registry->updateLeaseSize(session_id, pty, ptySize(pty), false);
  });
  if (!locked) return terminalLayoutLockError(ctx, session_id);
  return result;
}

namespace {

// How long a restore waits for its terminal's client to reach tmux.
constexpr std::chrono::milliseconds kRestoreClientPoll{20};
constexpr int kRestoreClientPolls = 150;

}  // namespace

base::Error SessionService::RestoreTerminalLayoutOwner(const base::Context& ctx, const std::string& session_id,
                                                       const AttachPTY& pty,
                                                       const std::vector<int>& owner_pids) const {
  base::Result<Hub*> h = requireHub();
  if (!h) return h.error();
  const int attach_pid = attachPID(pty);
  if (!pty || owner_pids.empty() || attach_pid == 0) return {};
  const sessionclient::Size size = ptySize(pty);
  base::Error result;
  const bool locked = (*h)->registry->withWindowSizePolicyLocksContext(ctx, {session_id}, [&] {
    if ((*h)->registry->sessionSizePolicy(session_id).hasSizeLock) return;
    result = withControl(ctx, session_id, [&](Session& s) -> base::Error {
      // Until tmux has attached this terminal's own client, the layout still
      // shows its previous owner, and the client would take it on arrival,
      // after this check: wait for it first (briefly; a slow machine takes
      // a moment).
      base::Result<std::vector<control::ClientInfo>> clients = control::ListClientsForSession(ctx, s, session_id);
      for (int wait = 0; clients && wait < kRestoreClientPolls; ++wait) {
        if (std::any_of(clients->begin(), clients->end(), [&](const auto& c) { return c.Pid == attach_pid; })) break;
        if (base::Error err = ctx.Err()) return err;
        std::this_thread::sleep_for(kRestoreClientPoll);
        clients = control::ListClientsForSession(ctx, s, session_id);
      }
      if (!clients) return clients.error();
      base::Result<control::LayoutSizeResult> layout = control::LayoutSize(ctx, s);
      if (!layout) return layout.error();
      // Someone else took the layout meanwhile: theirs to keep.
      if (!detail::fitsLayout(size.Cols, size.Rows, *layout)) return {};
      for (int pid : owner_pids) {
        if (pid == attach_pid) continue;
        for (const control::ClientInfo& c : *clients) {
          if (c.Pid == pid) return control::SwitchClient(ctx, s, c.Name, session_id);
        }
      }
      return {};
    });
  });
  if (!locked) return terminalLayoutLockError(ctx, session_id);
  return result;
}

AttachPTY SessionService::terminalZoomOwner(const std::string& session_id, const std::string& pane_id) const {
  AttachPTY any;
  for (const AttachPTY& pty : hub->activePtys(session_id)) {
    auto [has_claim, shown] = pty->TerminalTargetClaimTarget();
    if (!has_claim) continue;
    if (shown == pane_id) return pty;
    if (!any) any = pty;
  }
  return any;
}

base::Error SessionService::zoomPane(const base::Context& ctx, const std::string& session_id,
                                     const std::string& pane_id_in, uint32_t pane_index) const {
  base::Result<Hub*> h = requireHub();
  if (!h) return h.error();
  std::string pane_id = pane_id_in;
  if (pane_id.empty()) {
    if (base::Error err = withControl(ctx, session_id, [&](Session& s) -> base::Error {
          for (const tmuxcli::Pane& p : s.SnapshotPanes()) {
            if (p.Index == pane_index) {
              pane_id = p.ID;
              return {};
            }
          }
          return tmuxcli::ErrTmuxPaneNotFound;
        })) {
      return err;
    }
  }
  if (AttachPTY owner = terminalZoomOwner(session_id, pane_id)) {
    auto [handled, err] = owner->RunTerminalZoom(pane_id, [&](const ptysession::ClaimPtr& claim) {
      return withControl(ctx, session_id, [&](Session& s) { return zoomUnderClaim(ctx, s, owner, claim, pane_id, pane_index); });
    });
    if (handled) return err;
  }
  return withControl(ctx, session_id, [&](Session& s) { return control::ZoomPane(ctx, s, pane_id, pane_index); });
}

base::Error SessionService::zoomUnderClaim(const base::Context& ctx, Session& s, const AttachPTY& owner,
                                           const ptysession::ClaimPtr& claim, const std::string& pane_id,
                                           uint32_t pane_index) const {
  if (s.ServerGeneration() != owner->BackendGeneration()) return tmuxcli::ErrTmuxServerGenerationMismatch;
  if (pane_id.empty()) return tmuxcli::ErrTmuxPaneNotFound;
  base::Result<control::PaneTarget> before = control::InspectPaneTarget(ctx, s, pane_id);
  if (!before) return before.error();
  if (before->SessionID != s.SessionID() || !before->Active ||
      !claim->MatchesDisplay(before->SessionID, before->WindowID, before->PaneID, before->Zoomed)) {
    return control::ErrTmuxPaneTargetNotOwned;
  }
  return claim->ToggleDisplay([&]() -> base::Result<bool> {
    if (base::Error err = control::ZoomPane(ctx, s, pane_id, pane_index)) return err;
    base::Result<control::PaneTarget> after = control::InspectPaneTarget(ctx, s, pane_id);
    if (!after) return after.error();
    const bool same = after->SessionID == before->SessionID && after->WindowID == before->WindowID &&
                      after->PaneID == before->PaneID && after->Active;
    // A lone pane cannot zoom; tmux leaves its flag as it was.
    if (!same || (after->PaneCount > 1 && after->Zoomed == before->Zoomed)) return control::ErrTmuxPaneTargetNotOwned;
    if (base::Error err = detail::refreshControlStateCache(ctx, &s)) return err;
    return after->Zoomed;
  });
}

}  // namespace corvanta::ptyorch
