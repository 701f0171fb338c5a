// Notices and state-subscription lines: what each asks the orchestrator to
// refresh, and how subscription values patch the caches.
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/tmuxcli/tmuxcli.h"
#include "server/internal/tmuxcontrol/session.h"
#include "server/internal/tmuxcontrol/text.h"

namespace corvanta::tmuxcontrol {

namespace {

using detail::fields;

Refresh structuralRefresh() {
  Refresh r;
  r.Sessions = r.Windows = r.Panes = r.ControlStateDirty = true;
  return r;
}

Refresh sessionRefresh() {
  Refresh r;
  r.Sessions = r.Windows = r.Panes = r.PanesCacheOnly = r.WindowsCacheOnly = true;
  return r;
}

}  // namespace

std::pair<bool, Refresh> RefreshForNotification(std::string_view line) {
  const std::vector<std::string_view> f = fields(line);
  if (f.empty()) return {false, {}};
  const std::string_view name = f[0];
  Refresh r;
  if (name == "%window-add" || name == "%window-close" || name == "%unlinked-window-add" ||
      name == "%unlinked-window-close") {
    return {true, structuralRefresh()};
  }
  if (name == "%window-renamed" || name == "%unlinked-window-renamed") {
    r.Windows = r.WindowsCacheOnly = true;
    return {true, r};
  }
  if (name == "%session-changed" || name == "%session-renamed" || name == "%client-session-changed") {
    return {true, sessionRefresh()};
  }
  if (name == "%sessions-changed") {
    r.SessionsChanged = true;
    return {true, r};
  }
  if (name == "%window-pane-changed" || name == "%session-window-changed") {
    r.TerminalTargetChanged = true;
    return {true, r};
  }
  if (name == "%layout-change" && (f.size() == 4 || f.size() == 5)) {
    r.TerminalLayout = TerminalLayoutChange{std::string(f[1]), f.size() == 5 && f[4].find('Z') != std::string_view::npos};
    return {true, r};
  }
  return {false, {}};
}

std::optional<SubscriptionLine> ParseSubscriptionChanged(std::string_view line) {
  constexpr std::string_view kPrefix = "%subscription-changed ";
  constexpr std::string_view kSep = " : ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = line.substr(kPrefix.size());
  const size_t sep = rest.find(kSep);
  if (sep == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> header = fields(rest.substr(0, sep));
  if (header.size() < 5) return std::nullopt;
  SubscriptionLine out;
  out.Name = header[0];
  if (header[2].starts_with('@')) out.WindowID = header[2];
  if (header[4].starts_with('%')) out.PaneID = header[4];
  out.Value = rest.substr(sep + kSep.size());
  return out;
}

readLoopLineResult Session::handleNotificationLocked(const std::string& line) {
  readLoopLineResult result;
  result.removedPaneIDs = handleWindowCloseNotificationLocked(line);
  auto [recognised, refresh] = RefreshForNotification(line);
  result.logLine = true;
  result.refresh = std::move(refresh);
  result.deliverRefresh = recognised;
  result.refreshCallback = notify_;
  return result;
}

readLoopLineResult Session::handleSubscriptionChangedLocked(const std::string& line) {
  readLoopLineResult result;
  result.logLine = true;
  const std::optional<SubscriptionLine> sub = ParseSubscriptionChanged(line);
  if (!sub) return result;
  const auto deliver = [&](const Refresh& r) {
    result.refresh = r;
    result.deliverRefresh = true;
    result.refreshCallback = notify_;
  };
  if (sub->Name == "cv_pane") {
    const std::string status_before = paneProgramStatusLocked(sub->PaneID);
    const auto attribution_before = programStatusAttributionLocked(sub->PaneID);
    const auto [changed, window_unknown] = applyPaneSubscriptionLineLocked(sub->WindowID, sub->PaneID, sub->Value);
    if (sub->PaneID.empty() || !changed) return result;
    if (programStatusAttributionLocked(sub->PaneID) != attribution_before) {
      result.programStatusChange = ProgramStatusChange{sessionID_, sub->PaneID};
      result.programStatusCallback = programStatusNotify_;
    }
    const bool status_changed = paneProgramStatusLocked(sub->PaneID) != status_before;
    Refresh r;
    r.Panes = true;
    r.Windows = window_unknown || status_changed;
    r.ControlStateDirty = window_unknown;
    r.PanesCacheOnly = !window_unknown;
    r.WindowsCacheOnly = status_changed && !window_unknown;
    deliver(r);
  } else if (sub->Name == "cv_window") {
    const auto [changed, structural] = applyWindowSubscriptionLineLocked(sub->Value);
    if (!changed) return result;
    Refresh r;
    r.Windows = r.Panes = true;
    r.ControlStateDirty = structural;
    r.PanesCacheOnly = r.WindowsCacheOnly = !structural;
    deliver(r);
  } else if (sub->Name == "cv_session") {
    base::Result<tmuxcli::Session> parsed = tmuxcli::ParseSessionLine(sub->Value);
    if (!parsed) return result;
    Refresh r;
    r.Sessions = true;
    r.SessionSnapshot = std::move(*parsed);
    deliver(r);
  }
  return result;
}

base::Error Session::subscribe(const base::Context& ctx, std::string_view spec, const std::string& format) {
  return runCommand(ctx, "refresh-client -B " + tmuxcli::Quote(std::string(spec) + format)).Err;
}

base::Error Session::SubscribePaneState(const base::Context& ctx) {
  return subscribe(ctx, "cv_pane:%*:", tmuxcli::PaneFormat);
}

base::Error Session::SubscribeWindowState(const base::Context& ctx) {
  return subscribe(ctx, "cv_window:@*:", tmuxcli::WindowFormat);
}

base::Error Session::SubscribeSessionState(const base::Context& ctx) {
  return subscribe(ctx, "cv_session::", tmuxcli::SessionFormat);
}

bool Session::BeginStateSubscriptionAttempt() {
  std::lock_guard lock(mu_);
  if (stateSubscriptionsReady_) return false;
  stateSubscriptionsAttempted_ = true;
  return true;
}

void Session::MarkStateSubscriptionsReady() {
  std::lock_guard lock(mu_);
  stateSubscriptionsReady_ = true;
}

bool Session::StateSubscriptionsReady() const {
  std::lock_guard lock(mu_);
  return stateSubscriptionsReady_;
}

}  // namespace corvanta::tmuxcontrol
