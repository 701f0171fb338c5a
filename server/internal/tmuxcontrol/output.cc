// Scanning of the pane output that tmux reports to the control client, and
// the program status kept per pane.
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/tmuxcontrol/session.h"
#include "server/internal/tmuxcontrol/text.h"

namespace corvanta::tmuxcontrol {

namespace {

// How long a status report stays attributed to the program that made it
// after the pane's command changes.
constexpr base::Duration kCommandChangeGrace = 2 * base::Second;

struct outputLine {
  std::string paneID;
  std::string_view payload;
};

std::optional<outputLine> splitOutputLine(std::string_view line) {
  constexpr std::string_view kOutput = "%output ";
  constexpr std::string_view kExtended = "%extended-output ";
  if (line.starts_with(kOutput)) {
    const std::string_view rest = line.substr(kOutput.size());
    const size_t sp = rest.find(' ');
    if (sp == std::string_view::npos || !rest.starts_with('%')) return std::nullopt;
    return outputLine{std::string(rest.substr(0, sp)), rest.substr(sp + 1)};
  }
  if (line.starts_with(kExtended)) {
    const std::string_view rest = line.substr(kExtended.size());
    const size_t sep = rest.find(" : ");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::vector<std::string_view> header = detail::fields(rest.substr(0, sep));  // pane id, age, ...
    if (header.size() < 2 || !header[0].starts_with('%')) return std::nullopt;
    return outputLine{std::string(header[0]), rest.substr(sep + 3)};
  }
  return std::nullopt;
}

template <class M>
bool idleOrAbsent(const M& map, const std::string& pane) {
  auto it = map.find(pane);
  return it == map.end() || it->second.Idle();
}

void ensurePaneCapacity(readLoopOutputState& s, const std::string& pane) {
  if (s.bell.contains(pane) || s.notification.contains(pane) || s.programStatus.contains(pane)) return;
  const auto at_capacity = [&] {
    return s.bell.size() >= kMaxScannedPanes || s.notification.size() >= kMaxScannedPanes ||
           s.programStatus.size() >= kMaxScannedPanes;
  };
  if (!at_capacity()) return;
  std::vector<std::string> idle;
  const auto consider = [&](const auto& map) {
    for (const auto& [id, scanner] : map) {
      if (idleOrAbsent(s.bell, id) && idleOrAbsent(s.notification, id) && idleOrAbsent(s.programStatus, id)) {
        idle.push_back(id);
      }
    }
  };
  consider(s.bell);
  consider(s.notification);
  consider(s.programStatus);
  s.removePaneScanners(idle);
  if (at_capacity()) {
    s.bell.clear();
    s.notification.clear();
    s.programStatus.clear();
  }
}

}  // namespace

void readLoopOutputState::removePaneScanners(const std::vector<std::string>& pane_ids) {
  for (const std::string& id : pane_ids) {
    bell.erase(id);
    notification.erase(id);
    programStatus.erase(id);
  }
}

readLoopLineResult Session::handleOutputLine(const std::string& line, readLoopOutputState& state) {
  readLoopLineResult result;
  std::optional<outputLine> out = splitOutputLine(line);
  if (!out) return result;
  ensurePaneCapacity(state, out->paneID);
  const bool bell = termstream::ContainsEscapedBellWithScanner(out->payload, &state.bell[out->paneID]);
  std::vector<termstream::Notification> notes =
      termstream::ScanEscapedNotificationsWithScanner(out->payload, &state.notification[out->paneID]);
  const std::vector<termstream::ProgramStatusEvent> events =
      termstream::ScanEscapedProgramStatus(out->payload, &state.programStatus[out->paneID]);
  if (!bell && notes.empty() && events.empty()) return result;

  std::lock_guard lock(mu_);
  if (!events.empty()) {
    result.programStatusChange = ProgramStatusChange{sessionID_, out->paneID};
    result.programStatusCallback = programStatusNotify_;
    if (applyProgramStatusEventsLocked(out->paneID, events)) {
      result.refresh.Windows = result.refresh.Panes = true;
      result.refresh.PanesCacheOnly = result.refresh.WindowsCacheOnly = true;
      result.deliverRefresh = true;
      result.refreshCallback = notify_;
    }
  }
  if (bell) {
    result.bell = BellEvent{sessionID_, out->paneID, "tmux_output", true, ""};
    result.deliverBell = true;
    result.bellCallback = bellNotify_;
  }
  if (!notes.empty()) {
    for (termstream::Notification& n : notes) {
      result.terminalNotifications.push_back(TerminalNotificationEvent{
          sessionID_, out->paneID, std::move(n.Title), std::move(n.Body), std::move(n.Source), true, ""});
    }
    result.terminalNotificationCallback = terminalNotificationNotify_;
  }
  return result;
}

std::string Session::paneProgramStatusLocked(const std::string& pane_id) const {
  auto it = programStatusByPaneID_.find(pane_id);
  return it == programStatusByPaneID_.end() ? std::string() : it->second.records.Aggregate();
}

std::pair<uint64_t, uint64_t> Session::programStatusAttributionLocked(const std::string& pane_id) const {
  auto it = programStatusByPaneID_.find(pane_id);
  if (it == programStatusByPaneID_.end()) return {0, 0};
  return {it->second.records.Seq(), it->second.attributionAfter};
}

bool Session::applyProgramStatusEventsLocked(const std::string& pane_id,
                                             const std::vector<termstream::ProgramStatusEvent>& events) {
  if (pane_id.empty() || events.empty()) return false;
  const std::string before = paneProgramStatusLocked(pane_id);
  auto it = programStatusByPaneID_.find(pane_id);
  if (it == programStatusByPaneID_.end()) {
    if (programStatusByPaneID_.size() >= kMaxProgramStatusPanes) return false;
    it = programStatusByPaneID_.emplace(pane_id, paneProgramStatus{}).first;
  }
  paneProgramStatus& entry = it->second;
  for (const termstream::ProgramStatusEvent& ev : events) {
    if (ev.PromptStart) {
      // A new prompt: what was reported so far belongs to earlier programs.
      entry.attributionAfter = entry.records.Seq();
      entry.records.DropTransient();
    } else {
      const base::Time now = programStatusNow();
      entry.lastReportAt = now;
      entry.records.Apply(ev.Report, now);
    }
  }
  if (entry.records.Len() == 0) programStatusByPaneID_.erase(it);
  return paneProgramStatusLocked(pane_id) != before;
}

void Session::dropProgramStatusOnCommandChangeLocked(const std::string& pane_id) {
  auto it = programStatusByPaneID_.find(pane_id);
  if (it == programStatusByPaneID_.end()) return;
  paneProgramStatus& entry = it->second;
  const base::Time now = programStatusNow();
  if (now.Sub(entry.lastReportAt) >= kCommandChangeGrace) {
    entry.attributionAfter = entry.records.Seq();
    entry.records.DropTransient();
    if (entry.records.Len() == 0) programStatusByPaneID_.erase(it);
    return;
  }
  // A report that came just before the change may be the new program's own.
  const uint64_t seq = entry.records.SeqReportedBefore(now.Add(-kCommandChangeGrace));
  if (seq > entry.attributionAfter) entry.attributionAfter = seq;
}

std::string Session::windowProgramStatusLocked(std::string_view window_id) const {
  std::string status;
  for (const auto& [id, pane] : panesByID_) {
    if (pane.WindowID != window_id) continue;
    status = termstream::MostUrgentProgramStatus(status, paneProgramStatusLocked(pane.ID));
  }
  return status;
}

void Session::annotatePaneProgramStatusLocked(std::vector<tmuxcli::Pane>& panes) const {
  for (tmuxcli::Pane& p : panes) p.AgentStatus = paneProgramStatusLocked(p.ID);
}

void Session::annotateWindowProgramStatusLocked(std::vector<tmuxcli::Window>& windows) const {
  for (tmuxcli::Window& w : windows) w.AgentStatus = windowProgramStatusLocked(w.ID);
}

termstream::ProgramStatusSummary Session::ProgramStatusSummary(std::string_view pane_id) const {
  std::lock_guard lock(mu_);
  auto it = programStatusByPaneID_.find(std::string(pane_id));
  if (it == programStatusByPaneID_.end()) return {};
  return it->second.records.Summary(it->second.attributionAfter);
}

}  // namespace corvanta::tmuxcontrol
