// Terminal bells and desktop notifications raised by tmux panes: the
// cooldown tables that keep one event per pane (and text) within two
// seconds, the fallback tables through which byte-stream reports of the
// attach PTYs wait for an exact report of the control client, and the
// building and fan-out of the events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/sync/timer.h"
#include "base/time/time.h"
#include "server/internal/ptysession/session.h"
#include "server/internal/tmuxcontrol/session.h"

namespace corvanta::ptyorch::detail {

inline constexpr base::Duration kTerminalEventCooldown = 2 * base::Second;
inline constexpr base::Duration kTerminalEventFallbackDelay = 80 * base::Millisecond;
inline constexpr size_t kTerminalEventCooldownMaxEntries = 1024;
inline constexpr int64_t kTerminalNotificationFallbackLimit = 256;

inline constexpr std::string_view kBellSourceTmuxOutput = "tmux_output";
inline constexpr std::string_view kBellSourcePTYFallback = "pty_active_fallback";
inline constexpr std::string_view kNotificationSourceOSC9 = "osc9";

// Desktop notifications stay unpublished while this is off; nothing in the
// server turns it on.
inline std::atomic<bool> terminalNotificationsEnabled{false};

struct terminalBellCooldownEntry {
  base::Duration at;  // steady reading of the last publication
  bool exact = false;
};
using terminalNotificationCooldownEntry = terminalBellCooldownEntry;

struct terminalNotificationFallbackEntry {
  uint64_t token = 0;
  std::string title;
  std::string body;
  std::string source;
};

// The terminals one bell or notification reaches: the attach PTYs of the
// session that run under the control client's server generation, and the
// control client whose caches name the pane.
struct terminalEventTarget {
  std::string sessionID;
  std::string sessionName;
  const tmuxcontrol::Session* control = nullptr;
  std::vector<std::shared_ptr<ptysession::Session>> ptys;
};

// "idx-<index>" for a pane without an id.
std::string terminalPaneKey(const tmuxcli::Pane& pane);

class terminalBells {
 public:
  terminalBells() = default;
  terminalBells(const terminalBells&) = delete;
  terminalBells& operator=(const terminalBells&) = delete;
  // Pending fallbacks are dropped unpublished.
  ~terminalBells();

  // Cooldowns: whether an event for the key may go out now; records it when so.
  bool shouldPublishTerminalBell(const base::Clock& clock, std::string_view session_id, std::string_view generation,
                                 std::string_view pane_key, bool exact);
  bool shouldPublishTerminalNotification(const base::Clock& clock, std::string_view session_id,
                                         std::string_view generation, std::string_view pane_key,
                                         std::string_view title, std::string_view body, std::string_view source,
                                         bool exact);

  // Bell fallback table.
  std::pair<uint64_t, bool> beginTerminalBellFallback(std::string_view session_id, std::string_view generation);
  bool consumeTerminalBellFallback(std::string_view session_id, std::string_view generation, uint64_t token);
  void cancelTerminalBellFallback(std::string_view session_id, std::string_view generation);

  // Notification fallback table.
  std::pair<uint64_t, bool> beginTerminalNotificationFallback(std::string_view session_id,
                                                              std::string_view generation, std::string_view title,
                                                              std::string_view body, std::string_view source);
  bool consumeTerminalNotificationFallback(std::string_view session_id, std::string_view generation,
                                           std::string_view title, std::string_view body, std::string_view source,
                                           uint64_t token);
  void cancelTerminalNotificationFallback(std::string_view session_id, std::string_view generation,
                                          std::string_view title, std::string_view body, std::string_view source);
  void finishTerminalNotificationFallback();

  // A byte-stream bell: after the fallback delay, and only when no exact
  // bell of the session and generation cancelled it meanwhile, `publish`
  // runs. A second one while the first waits is dropped.
  void startTerminalBellFallback(const base::Clock& clock, std::string_view session_id, std::string_view generation,
                                 std::function<void()> publish);
  // The same for a desktop notification (title already trimmed, source not empty).
  void startTerminalNotificationFallback(const base::Clock& clock, std::string_view session_id,
                                         std::string_view generation, std::string_view title, std::string_view body,
                                         std::string_view source, std::function<void()> publish);

  // For the terminals of `target` (already matched to the generation): an
  // exact report cancels the waiting fallback; then builds the record for
  // the pane (the active pane when `pane_id` is not cached), applies the
  // cooldown, logs and fans it out to every PTY. False when nothing went out.
  bool publishBell(const base::Clock& clock, const terminalEventTarget& target, std::string_view generation,
                   std::string_view pane_id, std::string source, bool exact);
  bool publishNotification(const base::Clock& clock, const terminalEventTarget& target, std::string_view generation,
                           std::string_view pane_id, std::string_view title, std::string_view body,
                           std::string_view source, bool exact);

  size_t bellCooldownSizeForTest();
  int64_t notificationFallbacksInFlightForTest();

  std::mutex terminalBellMu;
  std::map<std::string, terminalBellCooldownEntry, std::less<>> terminalBellLastByPane;
  std::map<std::string, uint64_t, std::less<>> terminalBellFallbackPending;
  uint64_t terminalBellFallbackNext = 0;

  std::mutex terminalNotificationMu;
  std::map<std::string, terminalNotificationCooldownEntry, std::less<>> terminalNotificationLastByKey;
  std::map<std::string, terminalNotificationFallbackEntry, std::less<>> terminalNotificationFallbackPending;
  uint64_t terminalNotificationFallbackNext = 0;
  int64_t terminalNotificationFallbackInFlight = 0;

 private:
  void untrackTimer(uint64_t id);

  // The fallback timers, kept so that none fires after the tables are gone.
  std::mutex timersMu_;
  uint64_t nextTimerID_ = 0;
  std::map<uint64_t, base::Timer> timers_;
};

// Called with the table's lock held: drops entries two seconds old, then
// the oldest one while the table is at its limit.
void pruneTerminalEventCooldownLocked(std::map<std::string, terminalBellCooldownEntry, std::less<>>& table,
                                      base::Duration now);

}  // namespace corvanta::ptyorch::detail
