// Publishing a session's cached windows and panes, as a control client holds
// them, into the window and pane state of an attach client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "server/internal/applog/applog.h"
#include "server/internal/tmuxcli/format.h"
#include "server/internal/transport/events.h"

namespace corvanta::ptyorch {

// What a control client's caches hold at one moment.
struct ControlCacheView {
  std::vector<tmuxcli::Pane> Panes;
  std::vector<tmuxcli::Window> Windows;
  bool Consistent = false;  // panes and windows come from the same listing
  bool Ready = false;       // the state subscriptions are live
  uint16_t StatusTopLines = 0;
};

// Where window and pane state is published: an attach client.
class ControlStateSink {
 public:
  virtual ~ControlStateSink() = default;
  virtual std::string SessionID() const = 0;
  virtual void PublishWindowState(const transport::Message& msg) = 0;
  virtual void PublishPaneState(const transport::Message& msg) = 0;
};

// Publishes "window_state" before "pane_state". Nothing is published from
// inconsistent caches, and an empty list only once subscriptions are live,
// so clients never clear what they show because of a cache still filling.
base::Error publishControlStateSnapshot(ControlStateSink& sink, const ControlCacheView& view, bool windows,
                                        bool panes, applog::detail::runtimeLogger& log = applog::Default());

// Whether `err` only means that the caches are not ready yet or must be
// listed again, which is routine and not worth a log line.
bool isControlCacheNotReady(const base::Error& err);

}  // namespace corvanta::ptyorch
