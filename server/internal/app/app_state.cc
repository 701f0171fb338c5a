#include "server/internal/app/app_state.h"

#include <utility>

#include "server/internal/app/aggregated_sessions.h"
#include "server/internal/app/app.h"

namespace corvanta::app {

std::pair<uint64_t, std::optional<transport::TopologyStateData>> loadMuxTopology(
    const std::vector<muxTopologySource>& sources, const std::function<sessionmux::Snapshot()>& snapshot) {
  std::vector<loadedTopology> loaded;
  bool published = false;
  for (const auto& source : sources) {
    auto [revision, state] = source.publisher->LoadTopology();
    if (!state) continue;
    published = published || revision != 0;
    loaded.push_back({source.backend, revision, *std::move(state)});
  }
  if (!published) return {0, std::nullopt};
  const sessionmux::Snapshot catalog = snapshot();
  transport::TopologyStateData merged;
  merged.Revision = catalog.Version;
  for (const auto& l : loaded) {
    merged.Revision += l.revision;
    appendMuxTopologySource(merged, l.state, l.backend, catalog);
  }
  return {merged.Revision, std::move(merged)};
}

void appendMuxTopologySource(transport::TopologyStateData& merged, const transport::TopologyStateData& source,
                             const std::string& backend, const sessionmux::Snapshot& snapshot) {
  if (merged.Error.empty()) merged.Error = source.Error;
  for (const auto& ts : source.Sessions) {
    const sessionmux::Session* match = nullptr;
    int matches = 0;
    for (const auto& s : snapshot.Sessions) {
      if (s.Backend != backend || s.SID != ts.SID || !s.capabilities.Windows) continue;
      if (!ts.BackendInstanceID.empty() && s.identity.BackendInstanceID() != ts.BackendInstanceID) continue;
      match = &s;
      ++matches;
    }
    // A session id that two backend instances share cannot be placed
    // without the instance; leaving it out beats showing it under the
    // wrong one.
    if (matches != 1) continue;
    transport::TopologySession out = ts;
    out.Backend = backend;
    out.BackendInstanceID = match->identity.BackendInstanceID();
    merged.Sessions.push_back(std::move(out));
  }
}

std::vector<muxTopologySource> muxWSAppState::muxTopologySources() const {
  std::vector<muxTopologySource> sources;
  // The hub exists from start-up whenever tmux is enabled; it is only read
  // here, never made.
  if (application->backendEnabled("tmux") && application->pty) {
    sources.push_back({"tmux", std::make_shared<hubTopologyPublisher>(application->pty)});
  }
  if (application->herdrTopology) sources.push_back({"herdr", application->herdrTopology});
  if (application->luvusTopology) sources.push_back({"luvus", application->luvusTopology});
  if (application->hcTopology) sources.push_back({"hc", application->hcTopology});
  return sources;
}

std::pair<uint64_t, std::optional<transport::Message>> muxWSAppState::LoadSessions() {
  if (!application->sessionAgg) return {0, std::nullopt};
  sessionmux::Snapshot snap = application->sessionAgg->Snapshot();
  return {snap.Version, transport::SessionsStateMessage(
                            muxSessionDTOs(*application, application->terminalServerID, snap.Sessions))};
}

std::pair<uint64_t, std::optional<transport::TopologyStateData>> muxWSAppState::LoadTopology() {
  sessionmux::Aggregator* agg = application->sessionAgg.get();
  if (!agg) return {0, std::nullopt};
  auto [revision, state] = loadMuxTopology(muxTopologySources(), [agg] { return agg->Snapshot(); });
  if (!state) return {0, std::nullopt};
  for (auto& s : state->Sessions) s.ServerID = application->terminalServerID;
  return {revision, std::move(state)};
}

std::pair<uint64_t, base::Signal> muxWSAppState::ObserveSessions() {
  if (!application->sessionAgg) return {0, base::FiredSignal()};
  return application->sessionAgg->Observe();
}

std::pair<uint64_t, base::Signal> muxWSAppState::ObserveTopology() {
  if (!application->sessionAgg) return {0, nullptr};
  return application->sessionAgg->Observe();
}

std::vector<base::Signal> muxWSAppState::ObserveTopologySources(std::vector<base::Signal> signals) {
  for (const auto& source : muxTopologySources()) signals.push_back(source.publisher->ObserveTopology().second);
  return signals;
}

}  // namespace corvanta::app
