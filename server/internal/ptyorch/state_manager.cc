#include "server/internal/ptyorch/state_manager.h"

#include "base/format/format.h"
#include "server/internal/ptyorch/records.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch::detail {

namespace {

std::optional<SessionGenerations> cloneSessionGenerations(const SessionGenerations& generations) {
  if (generations.empty()) return std::nullopt;
  return generations;
}

bool wellFormedGeneration(const std::string& generation) {
  return tmuxcli::detail::splitServerGeneration(generation).ok;
}

auto paneFields(const transport::PaneDTO& p) {
  return std::tie(p.Index, p.WindowIndex, p.ID, p.Active, p.Zoomed, p.InMode, p.Mode, p.HistorySize,
                  p.ScrollPosition, p.Title, p.Command, p.Left, p.Top, p.Width, p.Height, p.AlternateOn,
                  p.AgentStatus, p.WindowID, p.StatusTopLines, p.AgentType);
}

auto windowFields(const transport::WindowDTO& w) {
  return std::tie(w.WindowID, w.Index, w.Name, w.Active, w.Panes, w.Zoomed, w.AgentStatus, w.AgentType);
}

template <class T, class F>
bool listsEqual(const std::vector<T>& a, const std::vector<T>& b, F fields) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fields(a[i]) != fields(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string formatSessionStateSummary(const std::vector<transport::SessionDTO>& sessions) {
  std::string out = "[";
  for (size_t i = 0; i < sessions.size(); ++i) {
    const transport::SessionDTO& s = sessions[i];
    if (i > 0) out += ", ";
    out += base::Sprintf("%s:%s windows=%d attached=%t%s", s.SID, s.Name, s.Windows, s.Attached,
                         s.CWD.empty() ? std::string() : " cwd=" + s.CWD);
  }
  return out + "]";
}

bool sessionsStateEqual(const std::vector<transport::SessionDTO>& a, const std::vector<transport::SessionDTO>& b) {
  return listsEqual(a, b, [](const transport::SessionDTO& s) {
    return std::tie(s.SID, s.Name, s.CWD, s.Windows, s.Created, s.Attached);
  });
}

bool topologyStateEqual(const transport::TopologyStateData& a, const transport::TopologyStateData& b) {
  if (a.Error != b.Error || a.Sessions.size() != b.Sessions.size()) return false;
  for (size_t i = 0; i < a.Sessions.size(); ++i) {
    const transport::TopologySession& x = a.Sessions[i];
    const transport::TopologySession& y = b.Sessions[i];
    if (std::tie(x.SID, x.ServerID, x.Backend, x.BackendInstanceID) !=
        std::tie(y.SID, y.ServerID, y.Backend, y.BackendInstanceID)) {
      return false;
    }
    if (!listsEqual(x.Windows, y.Windows, windowFields) || !listsEqual(x.Panes, y.Panes, paneFields)) return false;
  }
  return true;
}

appStateManager::appStateManager(applog::detail::runtimeLogger* log) : log_(log != nullptr ? log : &applog::Default()) {}

base::Error appStateManager::markSessionPreparedWithGeneration(const std::string& generation,
                                                               const tmuxcli::Session& session) {
  std::lock_guard lock(preparedMu_);
  if (!preparedSessions_) preparedSessions_.emplace();
  auto& sessions = *preparedSessions_;
  const auto existing = sessions.find(session.ID);
  std::string kept = existing != sessions.end() ? existing->second.generation : generation;
  sessions[session.ID] = detail::preparedSession{session, std::move(kept)};
  return publishPreparedSessionsLocked();
}

appStateManager::ReconcileMark appStateManager::markSessionPreparedFromReconcile(
    const std::string& generation, const tmuxcli::Session& session,
    const std::function<void()>& on_generation_change) {
  std::lock_guard lock(preparedMu_);
  if (!preparedSessions_) preparedSessions_.emplace();
  auto& sessions = *preparedSessions_;
  ReconcileMark mark;
  const auto existing = sessions.find(session.ID);
  if (existing == sessions.end() || existing->second.generation != generation) {
    if (on_generation_change) on_generation_change();
    if (existing != sessions.end()) mark.oldGeneration = existing->second.generation;
  }
  sessions[session.ID] = detail::preparedSession{session, generation};
  mark.err = publishPreparedSessionsLocked();
  return mark;
}

base::Error appStateManager::markSessionPrepared(const tmuxcli::Session& session) {
  return markSessionPreparedWithGeneration("", session);
}

base::Error appStateManager::markSessionPreparedFromControl(const std::string& generation,
                                                            const tmuxcli::Session& session) {
  if (generation.empty()) return markSessionPrepared(session);
  if (!wellFormedGeneration(generation)) return tmuxcli::ErrTmuxServerGenerationMismatch;
  std::lock_guard lock(preparedMu_);
  if (!preparedSessions_) preparedSessions_.emplace();
  auto& sessions = *preparedSessions_;
  const auto existing = sessions.find(session.ID);
  if (existing != sessions.end() && !existing->second.generation.empty() &&
      existing->second.generation != generation) {
    return tmuxcli::ErrTmuxServerGenerationMismatch;
  }
  sessions[session.ID] = detail::preparedSession{session, generation};
  return publishPreparedSessionsLocked();
}

appStateManager::Removed appStateManager::removePreparedSession(const std::string& id) {
  std::lock_guard lock(preparedMu_);
  if (!preparedSessions_) return {};
  Removed out;
  const auto it = preparedSessions_->find(id);
  if (it != preparedSessions_->end()) {
    out.record = std::move(it->second);
    preparedSessions_->erase(it);
  }
  out.err = publishPreparedSessionsLocked();
  return out;
}

std::pair<std::map<std::string, preparedSession>, base::Error> appStateManager::removePreparedSessionsNotIn(
    const std::set<std::string>& keep) {
  std::lock_guard lock(preparedMu_);
  if (!preparedSessions_) {
    preparedSessions_.emplace();
    return {{}, publishPreparedSessionsLocked()};
  }
  std::map<std::string, detail::preparedSession> removed;
  for (auto it = preparedSessions_->begin(); it != preparedSessions_->end();) {
    if (keep.contains(it->first)) {
      ++it;
      continue;
    }
    removed.emplace(it->first, std::move(it->second));
    it = preparedSessions_->erase(it);
  }
  if (removed.empty()) return {};
  base::Error err = publishPreparedSessionsLocked();
  return {std::move(removed), err};
}

bool appStateManager::hasPreparedSession(const std::string& id) {
  std::lock_guard lock(preparedMu_);
  return preparedSessions_ && preparedSessions_->contains(id);
}

std::optional<tmuxcli::Session> appStateManager::preparedSession(const std::string& id) {
  std::lock_guard lock(preparedMu_);
  if (!preparedSessions_) return std::nullopt;
  const auto it = preparedSessions_->find(id);
  if (it == preparedSessions_->end()) return std::nullopt;
  return it->second.session;
}

std::optional<std::string> appStateManager::preparedSessionGeneration(const std::string& id) {
  std::lock_guard lock(preparedMu_);
  if (!preparedSessions_) return std::nullopt;
  const auto it = preparedSessions_->find(id);
  if (it == preparedSessions_->end()) return std::nullopt;
  return it->second.generation;
}

base::Error appStateManager::updatePreparedSessionCWD(const std::string& id, const std::string& expected_generation,
                                                      const std::string& cwd) {
  std::lock_guard lock(preparedMu_);
  if (!preparedSessions_) return tmuxcli::ErrTmuxSessionNotFound;
  const auto it = preparedSessions_->find(id);
  if (it == preparedSessions_->end()) return tmuxcli::ErrTmuxSessionNotFound;
  if (!expected_generation.empty() &&
      (!wellFormedGeneration(expected_generation) || it->second.generation != expected_generation)) {
    return tmuxcli::ErrTmuxServerGenerationMismatch;
  }
  it->second.session.CWD = cwd;
  return publishPreparedSessionsLocked();
}

std::vector<preparedSession> appStateManager::preparedTopologySources() {
  std::lock_guard lock(preparedMu_);
  std::vector<detail::preparedSession> out;
  if (!preparedSessions_) return out;
  // std::map keeps ids in byte order, so $10 comes before $2.
  for (const auto& [id, record] : *preparedSessions_) out.push_back(record);
  return out;
}

base::Error appStateManager::publishPreparedSessionsSnapshot() {
  std::lock_guard lock(preparedMu_);
  return publishPreparedSessionsLocked();
}

std::pair<std::vector<tmuxcli::Session>, SessionGenerations> appStateManager::preparedSessionsSnapshotLocked() {
  std::pair<std::vector<tmuxcli::Session>, SessionGenerations> out;
  if (!preparedSessions_) return out;
  for (const auto& [id, record] : *preparedSessions_) {
    out.first.push_back(record.session);
    if (!record.generation.empty()) out.second[id] = record.generation;
  }
  return out;
}

base::Error appStateManager::publishPreparedSessionsLocked() {
  auto [sessions, generations] = preparedSessionsSnapshotLocked();
  transport::Message message;
  message.Type = "sessions_state";
  message.Sessions = SessionsToDTO(sessions);
  return publishSessionsSnapshot(generations, message);
}

base::Error appStateManager::publishSessionsSnapshot(const SessionGenerations& generations,
                                                     const transport::Message& message) {
  std::unique_lock lock(sessionsSnapshotMu_);
  logSessionsStateChange(message.Sessions);
  sessionsState_.Publish(message);
  sessionGenerations_ = cloneSessionGenerations(generations);
  ensureNotifier().Bump();
  return {};
}

void appStateManager::logSessionsStateChange(const std::vector<transport::SessionDTO>& sessions) {
  const auto [version, current] = sessionsState_.Load();
  if (current && sessionsStateEqual(current->Sessions, sessions)) return;
  log_->Info("CONTROL", "sessions_state updated: %d session(s): %s", sessions.size(),
             formatSessionStateSummary(sessions));
}

appStateManager::SessionsSnapshot appStateManager::loadSessionsSnapshot() {
  std::shared_lock lock(sessionsSnapshotMu_);
  SessionsSnapshot out;
  std::tie(out.version, out.message) = sessionsState_.Load();
  if (sessionGenerations_) out.generations = cloneSessionGenerations(*sessionGenerations_);
  return out;
}

std::pair<uint64_t, std::optional<transport::Message>> appStateManager::loadSessionsState() {
  SessionsSnapshot snap = loadSessionsSnapshot();
  return {snap.version, std::move(snap.message)};
}

std::pair<uint64_t, base::Signal> appStateManager::observeSessionsState() { return ensureNotifier().Observe(); }

uint64_t appStateManager::publishTopologyState(const transport::TopologyStateData& topology) {
  uint64_t revision = 0;
  {
    std::unique_lock lock(topologyMu_);
    if (topologyState_ && topologyStateEqual(*topologyState_, topology)) return topologyRevision_;
    revision = ++topologyRevision_;
    topologyState_ = topology;
    topologyState_->Revision = revision;
  }
  ensureTopologyNotifier().Bump();
  return revision;
}

std::pair<uint64_t, std::optional<transport::TopologyStateData>> appStateManager::loadTopologyState() {
  std::shared_lock lock(topologyMu_);
  if (!topologyState_) return {0, std::nullopt};
  return {topologyRevision_, topologyState_};
}

std::pair<uint64_t, base::Signal> appStateManager::observeTopologyState() {
  return ensureTopologyNotifier().Observe();
}

state::Notifier& appStateManager::ensureNotifier() {
  std::lock_guard lock(notifyMu_);
  if (!notify_) notify_ = std::make_unique<state::Notifier>();
  return *notify_;
}

state::Notifier& appStateManager::ensureTopologyNotifier() {
  std::lock_guard lock(topologyNotifyMu_);
  if (!topologyNotify_) topologyNotify_ = std::make_unique<state::Notifier>();
  return *topologyNotify_;
}

}  // namespace corvanta::ptyorch::detail
