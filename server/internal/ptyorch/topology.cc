#include "server/internal/ptyorch/topology.h"

#include "base/format/format.h"
#include "server/internal/ptyorch/records.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch {

base::Result<transport::TopologyStateData> buildTopologyState(const std::vector<detail::preparedSession>& sources,
                                                              const ControlViewFunc& control) {
  transport::TopologyStateData topology;
  for (const detail::preparedSession& source : sources) {
    const std::string& id = source.session.ID;
    auto client = control(id);
    if (!client.ok()) return base::Errorf("topology session %s: %w", id, client.error());
    if (!client->has_value()) return base::Errorf("topology session %s: control unavailable", id);
    const ControlClientView& view = **client;
    if (!source.generation.empty() && source.generation != view.ServerGeneration) {
      return base::Errorf("topology session %s: %w", id, tmuxcli::ErrTmuxServerGenerationMismatch);
    }
    if (!view.Cache.Ready) return base::Errorf("topology session %s: control state subscriptions not ready", id);
    if (!view.Cache.Consistent) return base::Errorf("topology session %s: %w", id, ErrControlCacheInconsistent);
    auto panes = PanesToDTO(view.Cache.Panes, view.Cache.Windows, view.Cache.StatusTopLines);
    if (!panes.ok()) return base::Errorf("topology session %s: %w", id, panes.error());
    transport::TopologySession session;
    session.SID = id;
    session.Backend = "tmux";
    session.Windows = WindowsToDTO(view.Cache.Windows);
    session.Panes = std::move(*panes);
    topology.Sessions.push_back(std::move(session));
  }
  return topology;
}

}  // namespace corvanta::ptyorch
