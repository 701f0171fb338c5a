// Re-listing a session's windows and panes after the active window moved,
// and a diagnostic of an empty pane cache.
#include "base/format/format.h"
#include "server/internal/applog/applog.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/ptyorch/hub_control.h"

namespace corvanta::ptyorch {

base::Error SessionService::refreshControlWindowAndPaneCache(const base::Context& ctx,
                                                             const std::string& session_id) const {
  base::Result<Hub*> h = requireHub();
  if (!h) return h.error();
  std::string preamble;
  if (base::Error err = (*h)->withControlContext(ctx, session_id, [&](tmuxcontrol::Session& s) -> base::Error {
        if (base::Error e = detail::refreshControlStateCache(ctx, &s)) return e;
        if (std::optional<tmuxcli::Pane> active = s.ActivePane()) preamble = active->MouseModePreamble();
        return {};
      })) {
    logControlCacheSnapshotIfEmpty(ctx, session_id, "after_refresh_control_cache fail");
    return err;
  }
  // Terminals reading the stream turn mouse reporting back on.
  if (!preamble.empty()) {
    for (const AttachPTY& pty : (*h)->activePtys(session_id)) {
      if (ptyproc::OutputHistory* history = pty->History()) history->Push(preamble);
    }
  }
  (*h)->publishCachedControlState(session_id, true, true);
  logControlCacheSnapshotIfEmpty(ctx, session_id, "after_refresh_control_cache");
  return {};
}

void SessionService::logControlCacheSnapshotIfEmpty(const base::Context& ctx, const std::string& session_id,
                                                    const std::string& reason) const {
  if (hub == nullptr) return;
  (void)hub->withControlContext(ctx, session_id, [&](tmuxcontrol::Session& s) -> base::Error {
    if (!s.SnapshotPanes().empty()) return {};
    const std::vector<tmuxcli::Window> windows = s.SnapshotWindows();
    int active_index = -1;
    std::string active_id, list;
    for (const tmuxcli::Window& w : windows) {
      if (w.Active) {
        active_index = static_cast<int>(w.Index);
        active_id = w.ID;
      }
      if (!list.empty()) list += "; ";
      list += base::Sprintf("%s%d:%s panes=%d zoom=%v", w.Active ? "*" : " ", w.Index, w.ID, w.Panes, w.Zoomed);
    }
    applog::Warn("SCROLL-DIAG",
                 "cache_snapshot session=%s reason=%s active_win_index=%d active_win_id=%q windows_n=%d panes_n=0 "
                 "panes_empty=true windows=[%s] panes=[]",
                 session_id, reason, active_index, active_id, windows.size(), list);
    return {};
  });
}

}  // namespace corvanta::ptyorch
