// The hub's record of prepared tmux sessions and of what has been published
// about them: the "sessions_state" snapshot with its server generations, and
// the revisioned topology of windows and panes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/sync/signal.h"
#include "server/internal/applog/applog.h"
#include "server/internal/state/state.h"
#include "server/internal/tmuxcli/format.h"
#include "server/internal/transport/events.h"

namespace corvanta::ptyorch::detail {

struct preparedSession {
  tmuxcli::Session session;
  // "pid:start_time" of the tmux server the session was prepared under;
  // empty when it was recorded without one.
  std::string generation;
};

using SessionGenerations = std::map<std::string, std::string>;

// Lock order: preparedMu, sessionsSnapshotMu, the store, the notifiers.
// topologyMu is never held with any of them.
class appStateManager {
 public:
  // Log entries go to `log` (the process log by default).
  explicit appStateManager(applog::detail::runtimeLogger* log = nullptr);
  appStateManager(const appStateManager&) = delete;
  appStateManager& operator=(const appStateManager&) = delete;

  // Records or updates a prepared session; an existing record keeps its generation.
  base::Error markSessionPreparedWithGeneration(const std::string& generation, const tmuxcli::Session& session);
  base::Error markSessionPrepared(const tmuxcli::Session& session);
  // Records a session a control client reported; a generation that is
  // malformed or differs from the recorded one changes nothing.
  base::Error markSessionPreparedFromControl(const std::string& generation, const tmuxcli::Session& session);
  struct ReconcileMark {
    std::optional<std::string> oldGeneration;  // set when a prepared session changed generation
    base::Error err;
  };
  // Records a session a reconcile prepared under `generation`.
  // `on_generation_change` runs under the prepared-sessions lock when the
  // session was not prepared yet or was prepared under another generation.
  ReconcileMark markSessionPreparedFromReconcile(const std::string& generation, const tmuxcli::Session& session,
                                                 const std::function<void()>& on_generation_change);
  struct Removed {
    std::optional<detail::preparedSession> record;
    base::Error err;
  };
  Removed removePreparedSession(const std::string& id);
  std::pair<std::map<std::string, detail::preparedSession>, base::Error> removePreparedSessionsNotIn(
      const std::set<std::string>& keep);
  bool hasPreparedSession(const std::string& id);
  std::optional<tmuxcli::Session> preparedSession(const std::string& id);
  std::optional<std::string> preparedSessionGeneration(const std::string& id);
  base::Error updatePreparedSessionCWD(const std::string& id, const std::string& expected_generation,
                                       const std::string& cwd);
  // All prepared sessions, ordered by session id.
  std::vector<detail::preparedSession> preparedTopologySources();

  base::Error publishPreparedSessionsSnapshot();
  base::Error publishSessionsSnapshot(const SessionGenerations& generations, const transport::Message& message);

  struct SessionsSnapshot {
    uint64_t version = 0;
    std::optional<transport::Message> message;
    std::optional<SessionGenerations> generations;
  };
  // The message and generations of one publication.
  SessionsSnapshot loadSessionsSnapshot();
  std::pair<uint64_t, std::optional<transport::Message>> loadSessionsState();
  std::pair<uint64_t, base::Signal> observeSessionsState();

  // Stores the topology under a new revision unless it equals the stored one;
  // returns the revision now current.
  uint64_t publishTopologyState(const transport::TopologyStateData& topology);
  std::pair<uint64_t, std::optional<transport::TopologyStateData>> loadTopologyState();
  std::pair<uint64_t, base::Signal> observeTopologyState();

  state::Notifier& ensureNotifier();
  state::Notifier& ensureTopologyNotifier();

 private:
  base::Error publishPreparedSessionsLocked();
  std::pair<std::vector<tmuxcli::Session>, SessionGenerations> preparedSessionsSnapshotLocked();
  void logSessionsStateChange(const std::vector<transport::SessionDTO>& sessions);

  applog::detail::runtimeLogger* log_;

  state::Store sessionsState_;
  std::shared_mutex sessionsSnapshotMu_;
  std::optional<SessionGenerations> sessionGenerations_;

  std::shared_mutex topologyMu_;
  uint64_t topologyRevision_ = 0;
  std::optional<transport::TopologyStateData> topologyState_;

  std::mutex notifyMu_;
  std::unique_ptr<state::Notifier> notify_;
  std::mutex topologyNotifyMu_;
  std::unique_ptr<state::Notifier> topologyNotify_;

  std::mutex preparedMu_;
  std::optional<std::map<std::string, detail::preparedSession>> preparedSessions_;
};

std::string formatSessionStateSummary(const std::vector<transport::SessionDTO>& sessions);
bool sessionsStateEqual(const std::vector<transport::SessionDTO>& a, const std::vector<transport::SessionDTO>& b);
bool topologyStateEqual(const transport::TopologyStateData& a, const transport::TopologyStateData& b);

}  // namespace corvanta::ptyorch::detail
