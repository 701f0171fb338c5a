#include "server/internal/ptyorch/terminal_bell.h"

#include <algorithm>

#include "base/text/text.h"
#include "server/internal/applog/applog.h"
#include "server/internal/transport/events.h"

namespace corvanta::ptyorch::detail {

namespace {

std::string joinKey(std::initializer_list<std::string_view> parts) {
  std::string key;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) key += '|';
    first = false;
    key += p;
  }
  return key;
}

std::string trimmed(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

// The cooldown rule shared by bells and notifications; the caller holds the
// table's lock.
bool admitCooldownLocked(std::map<std::string, terminalBellCooldownEntry, std::less<>>& table, base::Duration now,
                         std::string key, bool exact) {
  pruneTerminalEventCooldownLocked(table, now);
  if (auto it = table.find(key); it != table.end() && now - it->second.at < kTerminalEventCooldown) {
    // An exact report still gets through after a byte-stream one.
    if (!exact || it->second.exact) return false;
  }
  table[std::move(key)] = terminalBellCooldownEntry{now, exact};
  return true;
}

// The pane an event is about: the named one when cached, else the active pane
// (and then the event is no longer exact).
struct resolvedPane {
  tmuxcli::Pane pane;
  bool exact = false;
  bool fellBack = false;
};
std::optional<resolvedPane> resolveEventPane(const tmuxcontrol::Session& control, std::string_view pane_id,
                                             bool exact) {
  const std::string id = trimmed(pane_id);
  if (!id.empty()) {
    if (auto pane = control.PaneByID(id)) return resolvedPane{*pane, exact, false};
  }
  auto active = control.ActivePane();
  if (!active) return std::nullopt;
  return resolvedPane{*active, false, true};
}

// The first nine fields shared by bell and notification records.
template <class DTO>
void fillPaneFields(DTO& dto, const terminalEventTarget& target, const tmuxcli::Pane& pane) {
  dto.SessionSID = target.sessionID;
  dto.SessionName = target.sessionName;
  dto.WindowID = pane.WindowID;
  if (auto window = target.control->WindowByID(pane.WindowID)) {
    dto.WindowIndex = window->Index;
    dto.WindowName = window->Name;
  }
  dto.PaneID = pane.ID;
  dto.PaneIndex = pane.Index;
  dto.PaneTitle = pane.Title;
  dto.PaneCommand = pane.Command;
}

}  // namespace

std::string terminalPaneKey(const tmuxcli::Pane& pane) {
  if (!pane.ID.empty()) return pane.ID;
  return "idx-" + std::to_string(pane.Index);
}

void pruneTerminalEventCooldownLocked(std::map<std::string, terminalBellCooldownEntry, std::less<>>& table,
                                      base::Duration now) {
  std::erase_if(table, [&](const auto& kv) { return now - kv.second.at >= kTerminalEventCooldown; });
  if (table.size() < kTerminalEventCooldownMaxEntries) return;
  auto oldest = std::min_element(table.begin(), table.end(),
                                 [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
  table.erase(oldest);
}

terminalBells::~terminalBells() {
  std::map<uint64_t, base::Timer> timers;
  {
    std::lock_guard lock(timersMu_);
    timers.swap(timers_);
  }
  for (auto& [id, timer] : timers) timer.Stop();
}

bool terminalBells::shouldPublishTerminalBell(const base::Clock& clock, std::string_view session_id,
                                              std::string_view generation, std::string_view pane_key, bool exact) {
  if (pane_key.empty()) return false;
  std::lock_guard lock(terminalBellMu);
  return admitCooldownLocked(terminalBellLastByPane, clock.SteadyNow(), joinKey({session_id, generation, pane_key}),
                             exact);
}

bool terminalBells::shouldPublishTerminalNotification(const base::Clock& clock, std::string_view session_id,
                                                      std::string_view generation, std::string_view pane_key,
                                                      std::string_view title, std::string_view body,
                                                      std::string_view source, bool exact) {
  if (pane_key.empty() || base::text::TrimSpace(title).empty()) return false;
  std::lock_guard lock(terminalNotificationMu);
  return admitCooldownLocked(terminalNotificationLastByKey, clock.SteadyNow(),
                             joinKey({session_id, generation, pane_key, source, title, body}), exact);
}

std::pair<uint64_t, bool> terminalBells::beginTerminalBellFallback(std::string_view session_id,
                                                                   std::string_view generation) {
  if (base::text::TrimSpace(session_id).empty()) return {0, false};
  std::string key = joinKey({session_id, generation});
  std::lock_guard lock(terminalBellMu);
  if (terminalBellFallbackPending.contains(key)) return {0, false};
  const uint64_t token = ++terminalBellFallbackNext;
  terminalBellFallbackPending.emplace(std::move(key), token);
  return {token, true};
}

bool terminalBells::consumeTerminalBellFallback(std::string_view session_id, std::string_view generation,
                                                uint64_t token) {
  const std::string key = joinKey({session_id, generation});
  std::lock_guard lock(terminalBellMu);
  auto it = terminalBellFallbackPending.find(key);
  if (it == terminalBellFallbackPending.end() || it->second != token) return false;
  terminalBellFallbackPending.erase(it);
  return true;
}

void terminalBells::cancelTerminalBellFallback(std::string_view session_id, std::string_view generation) {
  if (base::text::TrimSpace(session_id).empty()) return;
  const std::string key = joinKey({session_id, generation});
  std::lock_guard lock(terminalBellMu);
  terminalBellFallbackPending.erase(key);
}

std::pair<uint64_t, bool> terminalBells::beginTerminalNotificationFallback(std::string_view session_id,
                                                                           std::string_view generation,
                                                                           std::string_view title,
                                                                           std::string_view body,
                                                                           std::string_view source) {
  const std::string_view t = base::text::TrimSpace(title);
  if (base::text::TrimSpace(session_id).empty() || t.empty()) return {0, false};
  std::string key = joinKey({session_id, generation, source, t, body});
  std::lock_guard lock(terminalNotificationMu);
  if (terminalNotificationFallbackPending.contains(key)) return {0, false};
  if (terminalNotificationFallbackInFlight >= kTerminalNotificationFallbackLimit ||
      std::ssize(terminalNotificationFallbackPending) >= kTerminalNotificationFallbackLimit) {
    return {0, false};
  }
  const uint64_t token = ++terminalNotificationFallbackNext;
  ++terminalNotificationFallbackInFlight;
  terminalNotificationFallbackPending.emplace(
      std::move(key), terminalNotificationFallbackEntry{token, std::string(title), std::string(body),
                                                        std::string(source)});
  return {token, true};
}

bool terminalBells::consumeTerminalNotificationFallback(std::string_view session_id, std::string_view generation,
                                                        std::string_view title, std::string_view body,
                                                        std::string_view source, uint64_t token) {
  const std::string key = joinKey({session_id, generation, source, base::text::TrimSpace(title), body});
  std::lock_guard lock(terminalNotificationMu);
  auto it = terminalNotificationFallbackPending.find(key);
  if (it == terminalNotificationFallbackPending.end() || it->second.token != token) return false;
  terminalNotificationFallbackPending.erase(it);
  return true;
}

void terminalBells::cancelTerminalNotificationFallback(std::string_view session_id, std::string_view generation,
                                                       std::string_view title, std::string_view body,
                                                       std::string_view source) {
  const std::string_view t = base::text::TrimSpace(title);
  if (base::text::TrimSpace(session_id).empty() || t.empty()) return;
  const std::string key = joinKey({session_id, generation, source, t, body});
  std::lock_guard lock(terminalNotificationMu);
  terminalNotificationFallbackPending.erase(key);
}

void terminalBells::finishTerminalNotificationFallback() {
  std::lock_guard lock(terminalNotificationMu);
  if (terminalNotificationFallbackInFlight > 0) --terminalNotificationFallbackInFlight;
}

void terminalBells::untrackTimer(uint64_t id) {
  std::lock_guard lock(timersMu_);
  timers_.erase(id);
}

void terminalBells::startTerminalBellFallback(const base::Clock& clock, std::string_view session_id,
                                              std::string_view generation, std::function<void()> publish) {
  auto [token, started] = beginTerminalBellFallback(session_id, generation);
  if (!started) return;
  // The timer is tracked under timersMu_ before its callback can untrack it.
  std::lock_guard lock(timersMu_);
  const uint64_t id = ++nextTimerID_;
  timers_.emplace(id, base::AfterFunc(clock, kTerminalEventFallbackDelay,
                                      [this, id, token, sid = std::string(session_id),
                                       gen = std::string(generation), publish = std::move(publish)] {
                                        untrackTimer(id);
                                        if (consumeTerminalBellFallback(sid, gen, token)) publish();
                                      }));
}

void terminalBells::startTerminalNotificationFallback(const base::Clock& clock, std::string_view session_id,
                                                      std::string_view generation, std::string_view title,
                                                      std::string_view body, std::string_view source,
                                                      std::function<void()> publish) {
  auto [token, started] = beginTerminalNotificationFallback(session_id, generation, title, body, source);
  if (!started) return;
  std::lock_guard lock(timersMu_);
  const uint64_t id = ++nextTimerID_;
  timers_.emplace(id, base::AfterFunc(clock, kTerminalEventFallbackDelay,
                                      [this, id, token, sid = std::string(session_id),
                                       gen = std::string(generation), t = std::string(title),
                                       b = std::string(body), src = std::string(source),
                                       publish = std::move(publish)] {
                                        untrackTimer(id);
                                        if (consumeTerminalNotificationFallback(sid, gen, t, b, src, token)) {
                                          publish();
                                        }
                                        finishTerminalNotificationFallback();
                                      }));
}

bool terminalBells::publishBell(const base::Clock& clock, const terminalEventTarget& target,
                                std::string_view generation, std::string_view pane_id, std::string source,
                                bool exact) {
  if (target.control == nullptr || target.ptys.empty()) return false;
  // An exact report supersedes the byte-stream one still waiting.
  if (exact) cancelTerminalBellFallback(target.sessionID, generation);
  auto resolved = resolveEventPane(*target.control, pane_id, exact);
  if (!resolved) return false;
  if (resolved->fellBack && (source.empty() || source == kBellSourceTmuxOutput)) {
    source = std::string(kBellSourcePTYFallback);
  }
  const tmuxcli::Pane& pane = resolved->pane;
  if (!shouldPublishTerminalBell(clock, target.sessionID, generation, terminalPaneKey(pane), resolved->exact)) {
    return false;
  }
  transport::TerminalBellDTO bell;
  fillPaneFields(bell, target, pane);
  bell.Source = source;
  bell.Exact = resolved->exact;
  applog::Default().Info("CONTROL", "terminal BEL from session %q window %s pane %s source=%s exact=%t",
                         target.sessionID, pane.WindowID, pane.ID, source, resolved->exact);
  const transport::Message msg = transport::TerminalBellMessage(bell);
  for (const auto& pty : target.ptys) pty->PublishEventsText(msg);
  return true;
}

bool terminalBells::publishNotification(const base::Clock& clock, const terminalEventTarget& target,
                                        std::string_view generation, std::string_view pane_id,
                                        std::string_view title, std::string_view body, std::string_view source,
                                        bool exact) {
  if (!terminalNotificationsEnabled.load()) return false;
  const std::string t = trimmed(title);
  if (t.empty() || target.control == nullptr || target.ptys.empty()) return false;
  if (source.empty()) source = kNotificationSourceOSC9;
  if (exact) cancelTerminalNotificationFallback(target.sessionID, generation, t, body, source);
  auto resolved = resolveEventPane(*target.control, pane_id, exact);
  if (!resolved) return false;
  const tmuxcli::Pane& pane = resolved->pane;
  if (!shouldPublishTerminalNotification(clock, target.sessionID, generation, terminalPaneKey(pane), t, body, source,
                                         resolved->exact)) {
    return false;
  }
  transport::TerminalNotificationDTO note;
  fillPaneFields(note, target, pane);
  note.Title = t;
  note.Body = trimmed(body);
  note.Source = std::string(source);
  note.Exact = resolved->exact;
  applog::Default().Info("CONTROL",
                         "terminal notification from session %q window %s pane %s title=%q source=%s exact=%t",
                         target.sessionID, pane.WindowID, pane.ID, t, source, resolved->exact);
  const transport::Message msg = transport::TerminalNotificationMessage(note);
  for (const auto& pty : target.ptys) pty->PublishEventsText(msg);
  return true;
}

size_t terminalBells::bellCooldownSizeForTest() {
  std::lock_guard lock(terminalBellMu);
  return terminalBellLastByPane.size();
}

int64_t terminalBells::notificationFallbacksInFlightForTest() {
  std::lock_guard lock(terminalNotificationMu);
  return terminalNotificationFallbackInFlight;
}

}  // namespace corvanta::ptyorch::detail
