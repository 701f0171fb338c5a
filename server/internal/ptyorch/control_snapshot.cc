#include "server/internal/ptyorch/control_snapshot.h"

#include "server/internal/ptyorch/records.h"

namespace corvanta::ptyorch {

base::Error publishControlStateSnapshot(ControlStateSink& sink, const ControlCacheView& view, bool windows,
                                        bool panes, applog::detail::runtimeLogger& log) {
  if (windows || panes) {
    if (!view.Consistent) return ErrControlCacheInconsistent;
    if (panes && view.Panes.empty() && !view.Ready) return ErrPaneCacheNotAvailable;
  }
  if (windows && view.Windows.empty() && !view.Ready) return ErrWindowCacheNotAvailable;

  std::vector<transport::PaneDTO> pane_dtos;
  if (panes) {
    auto converted = PanesToDTO(view.Panes, view.Windows, view.StatusTopLines);
    if (!converted.ok()) return converted.error();
    pane_dtos = std::move(*converted);
  }
  if (windows) {
    transport::Message msg;
    msg.Type = "window_state";
    msg.Windows = WindowsToDTO(view.Windows);
    sink.PublishWindowState(msg);
  }
  if (panes) {
    if (pane_dtos.empty()) {
      log.Warn("SCROLL-DIAG", "publish_pane_state EMPTY session=%s ready=true (client panes will clear)",
               sink.SessionID());
    }
    transport::Message msg;
    msg.Type = "pane_state";
    msg.Panes = std::move(pane_dtos);
    sink.PublishPaneState(msg);
  }
  return {};
}

bool isControlCacheNotReady(const base::Error& err) {
  return base::Is(err, ErrPaneCacheNotAvailable) || base::Is(err, ErrWindowCacheNotAvailable) ||
         base::Is(err, ErrPaneOwnerMissing) || base::Is(err, ErrControlCacheInconsistent);
}

}  // namespace corvanta::ptyorch
