// The in-memory picture of the tmux session: windows by index, panes by id,
// the active window's panes by index, and the order panes were first seen.
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/format/format.h"
#include "base/text/text.h"
#include "server/internal/applog/applog.h"
#include "server/internal/tmuxcli/tmuxcli.h"
#include "server/internal/tmuxcontrol/session.h"
#include "server/internal/tmuxcontrol/text.h"

namespace corvanta::tmuxcontrol {

namespace {

using detail::trimmed;
bool blank(std::string_view s) { return base::text::TrimSpace(s).empty(); }

}  // namespace

void Session::reportMalformedLines(std::string_view kind, const std::vector<std::string>& lines) const {
  if (!logMalformed_) return;
  for (const std::string& line : lines) logMalformed_(sessionID_, kind, line);
}

template <class T>
base::Result<std::vector<T>> Session::listAndCache(const base::Context& ctx, std::string_view name,
                                                   std::string_view flags, const std::string& format,
                                                   std::string_view kind) {
  constexpr bool kWindows = std::is_same_v<T, tmuxcli::Window>;
  const std::string command =
      std::string(name) + std::string(flags) + " -t " + tmuxcli::Quote(sessionID_) + " -F " + tmuxcli::Quote(format);
  std::vector<T> items;
  std::vector<std::string> bad;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A line torn by a concurrent change is usually whole on a second look.
    Reply reply = runCommand(ctx, command);
    if (reply.Err) return reply.Err;
    if constexpr (kWindows) {
      std::tie(items, bad) = tmuxcli::ParseWindowLinesLenient(reply.Lines);
    } else {
      std::tie(items, bad) = tmuxcli::ParsePaneLinesLenient(reply.Lines);
    }
    reportMalformedLines(kind, bad);
    if (bad.empty()) break;
  }
  if (!bad.empty()) {
    std::vector<T> cached;
    if constexpr (kWindows) {
      cached = SnapshotWindows();
    } else {
      cached = SnapshotPanes();
    }
    if (!cached.empty()) return cached;
    return base::Errorf("tmux %s: %d unparseable line(s), no cached state", name, bad.size());
  }
  if constexpr (kWindows) {
    setWindowCache(items);
  } else {
    setPaneCache(items);
  }
  std::lock_guard lock(mu_);
  if constexpr (kWindows) {
    annotateWindowProgramStatusLocked(items);
  } else {
    annotatePaneProgramStatusLocked(items);
  }
  return items;
}

base::Result<std::vector<tmuxcli::Window>> Session::ListWindows(const base::Context& ctx) {
  return listAndCache<tmuxcli::Window>(ctx, "list-windows", "", tmuxcli::WindowFormat, "window");
}

base::Result<std::vector<tmuxcli::Pane>> Session::ListPanes(const base::Context& ctx) {
  return listAndCache<tmuxcli::Pane>(ctx, "list-panes", " -s", tmuxcli::PaneFormat, "pane");
}

// ---- storing ----

void Session::setWindowCache(const std::vector<tmuxcli::Window>& windows) {
  std::lock_guard lock(mu_);
  windowsByIdx_.clear();
  for (const tmuxcli::Window& w : windows) windowsByIdx_[w.Index] = w;
  recomputeActiveWindowIDLocked();
  for (auto& [id, pane] : panesByID_) {
    if (blank(pane.WindowID)) pane.WindowID = activeWindowID_;
  }
  rebuildActivePaneIndexLocked();
}

void Session::setPaneCache(const std::vector<tmuxcli::Pane>& panes) {
  std::lock_guard lock(mu_);
  std::unordered_map<std::string, tmuxcli::Pane> old = std::move(panesByID_);
  panesByID_.clear();
  paneSeqByID_.clear();
  for (tmuxcli::Pane p : panes) {
    if (blank(p.WindowID)) p.WindowID = activeWindowID_;
    if (p.ID.empty()) continue;
    notePaneSeqLocked(p.ID);
    panesByID_[p.ID] = std::move(p);
  }
  panesByIdx_.clear();
  rebuildActivePaneIndexLocked();
  for (const auto& [id, pane] : panesByID_) {
    auto it = old.find(id);
    if (it != old.end() && it->second.Command != pane.Command) dropProgramStatusOnCommandChangeLocked(id);
  }
  dropProgramStatusForMissingPanesLocked();
}

void Session::notePaneSeqLocked(const std::string& pane_id) {
  if (blank(pane_id) || paneSeqByID_.contains(pane_id)) return;
  paneSeqByID_[pane_id] = ++paneSeq_;
}

void Session::dropProgramStatusForMissingPanesLocked() {
  std::erase_if(programStatusByPaneID_, [&](const auto& entry) { return !panesByID_.contains(entry.first); });
}

void Session::recomputeActiveWindowIDLocked() {
  activeWindowID_.clear();
  for (const auto& [index, w] : windowsByIdx_) {
    if (w.Active && !blank(w.ID)) {
      activeWindowID_ = w.ID;
      return;
    }
  }
}

std::string Session::activeWindowIDLocked() const {
  if (!blank(activeWindowID_)) return activeWindowID_;
  for (const auto& [index, w] : windowsByIdx_) {
    if (w.Active && !blank(w.ID)) return w.ID;
  }
  return "";
}

void Session::rebuildActivePaneIndexLocked() {
  if (!activeWindowID_.empty()) {
    std::unordered_map<uint32_t, tmuxcli::Pane> idx;
    for (const auto& [id, pane] : panesByID_) {
      if (pane.WindowID == activeWindowID_) idx[pane.Index] = pane;
    }
    panesByIdx_ = std::move(idx);
    return;
  }
  if (!panesByIdx_.empty()) return;
  // No window known yet: index all panes, unless two share an index.
  std::unordered_map<uint32_t, tmuxcli::Pane> idx;
  for (const auto& [id, pane] : panesByID_) {
    if (!idx.emplace(pane.Index, pane).second) return;
  }
  panesByIdx_ = std::move(idx);
}

// ---- subscription lines and notices ----

std::pair<bool, bool> Session::applyPaneSubscriptionLineLocked(std::string_view header_window_id,
                                                               std::string_view header_pane_id,
                                                               const std::string& value) {
  const std::string pane_id = trimmed(header_pane_id);
  if (pane_id.empty()) return {false, false};
  base::Result<std::vector<tmuxcli::Pane>> parsed = tmuxcli::ParsePaneLines({value});
  if (!parsed || parsed->size() != 1) return {false, false};
  tmuxcli::Pane pane = std::move(parsed->front());
  if (const std::string window_id = trimmed(header_window_id); !window_id.empty()) pane.WindowID = window_id;
  if (blank(pane.WindowID)) pane.WindowID = activeWindowIDLocked();
  pane.ID = pane_id;

  auto old = panesByID_.find(pane_id);
  if (old != panesByID_.end()) {
    if (old->second == pane) return {false, false};
    if (old->second.Command != pane.Command) dropProgramStatusOnCommandChangeLocked(pane_id);
    if (old->second.Index != pane.Index) panesByIdx_.erase(old->second.Index);
  }
  panesByID_[pane_id] = pane;
  notePaneSeqLocked(pane_id);
  const std::string active = activeWindowIDLocked();
  if (pane.WindowID == active || blank(pane.WindowID)) {
    panesByIdx_[pane.Index] = pane;
  } else if (auto at = panesByIdx_.find(pane.Index); at != panesByIdx_.end() && at->second.ID == pane_id) {
    panesByIdx_.erase(at);
  }
  const bool window_known = std::any_of(windowsByIdx_.begin(), windowsByIdx_.end(),
                                        [&](const auto& entry) { return entry.second.ID == pane.WindowID; });
  return {true, !window_known};
}

std::pair<bool, bool> Session::applyWindowSubscriptionLineLocked(const std::string& value) {
  base::Result<std::vector<tmuxcli::Window>> parsed = tmuxcli::ParseWindowLines({value});
  if (!parsed || parsed->size() != 1) return {false, false};
  const tmuxcli::Window& window = parsed->front();
  bool structural = true;
  if (auto old = windowsByIdx_.find(window.Index); old != windowsByIdx_.end()) {
    if (old->second == window) return {false, false};
    structural = old->second.ID != window.ID || old->second.Panes != window.Panes;
  }
  windowsByIdx_[window.Index] = window;
  recomputeActiveWindowIDLocked();
  rebuildActivePaneIndexLocked();
  return {true, structural};
}

std::vector<std::string> Session::handleWindowCloseNotificationLocked(std::string_view line) {
  std::vector<std::string> removed;
  if (!line.starts_with("%window-close ") && !line.starts_with("%unlinked-window-close ")) return removed;
  const std::vector<std::string_view> f = detail::fields(line);
  if (f.size() < 2 || !f[1].starts_with('@')) return removed;
  const std::string window_id(f[1]);
  auto it = std::find_if(windowsByIdx_.begin(), windowsByIdx_.end(),
                         [&](const auto& entry) { return entry.second.ID == window_id; });
  if (it == windowsByIdx_.end()) return removed;
  windowsByIdx_.erase(it);
  for (auto p = panesByID_.begin(); p != panesByID_.end();) {
    if (p->second.WindowID != window_id) {
      ++p;
      continue;
    }
    const tmuxcli::Pane& pane = p->second;
    removed.push_back(pane.ID);
    paneSeqByID_.erase(pane.ID);
    programStatusByPaneID_.erase(pane.ID);
    if (auto at = panesByIdx_.find(pane.Index); at != panesByIdx_.end() && at->second.ID == pane.ID) {
      panesByIdx_.erase(at);
    }
    p = panesByID_.erase(p);
  }
  recomputeActiveWindowIDLocked();
  rebuildActivePaneIndexLocked();
  return removed;
}

// ---- lookups ----

std::optional<tmuxcli::Window> Session::WindowByID(std::string_view window_id) const {
  const std::string id = trimmed(window_id);
  if (id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  for (const auto& [index, w] : windowsByIdx_) {
    if (w.ID == id) return w;
  }
  return std::nullopt;
}

std::optional<tmuxcli::Pane> Session::PaneByID(std::string_view pane_id) const {
  const std::string id = trimmed(pane_id);
  if (id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = panesByID_.find(id);
  if (it == panesByID_.end()) return std::nullopt;
  return it->second;
}

std::optional<PaneCurrentPathResult> Session::PaneCurrentPath(std::string_view pane_id) const {
  std::optional<tmuxcli::Pane> pane = PaneByID(pane_id);
  if (!pane || blank(pane->CurrentPath)) return std::nullopt;
  return PaneCurrentPathResult{pane->CurrentPath, pane->PanePID};
}

std::optional<tmuxcli::Pane> Session::ActivePane() const {
  std::lock_guard lock(mu_);
  const std::string window = activeWindowIDLocked();
  if (window.empty()) return std::nullopt;
  std::optional<tmuxcli::Pane> found;
  for (const auto& [id, pane] : panesByID_) {
    // Lowest index wins should tmux ever flag two.
    if (pane.Active && pane.WindowID == window && (!found || pane.Index < found->Index)) found = pane;
  }
  return found;
}

std::optional<tmuxcli::Pane> Session::paneState(const base::Context&, std::string_view pane_id,
                                                uint32_t index) const {
  const std::string id = trimmed(pane_id);
  std::lock_guard lock(mu_);
  if (!id.empty()) {
    auto it = panesByID_.find(id);
    if (it == panesByID_.end()) return std::nullopt;
    return it->second;
  }
  auto it = panesByIdx_.find(index);
  if (it == panesByIdx_.end()) return std::nullopt;
  return it->second;
}

std::optional<tmuxcli::Pane> Session::paneStateForSendKeys(const base::Context& ctx, std::string_view pane_id,
                                                           uint32_t index) const {
  return paneState(ctx, pane_id, index);
}

// ---- write-backs ----

void Session::storePaneWriteBackLocked(const tmuxcli::Pane& pane) {
  if (!pane.ID.empty()) panesByID_[pane.ID] = pane;
  if (auto at = panesByIdx_.find(pane.Index); at != panesByIdx_.end() && (pane.ID.empty() || at->second.ID == pane.ID)) {
    at->second = pane;
  }
}

namespace {

void applyMode(tmuxcli::Pane& pane, bool in_mode, std::string_view mode) {
  pane.InMode = in_mode;
  pane.Mode = std::string(mode);
  if (!in_mode) pane.ScrollPosition = 0;
}

}  // namespace

void Session::writeBackPane(uint32_t index, std::string_view pane_id,
                            const std::function<void(tmuxcli::Pane&)>& change,
                            const std::function<void(const std::string& id)>& miss) {
  const std::string id = trimmed(pane_id);
  std::lock_guard lock(mu_);
  if (!id.empty()) {
    auto it = panesByID_.find(id);
    if (it == panesByID_.end()) {
      miss(id);
      return;
    }
    change(it->second);
    storePaneWriteBackLocked(it->second);
    return;
  }
  auto it = panesByIdx_.find(index);
  if (it == panesByIdx_.end()) return;
  change(it->second);
  if (!it->second.ID.empty()) panesByID_[it->second.ID] = it->second;
}

void Session::setPaneModeFor(uint32_t index, std::string_view pane_id, bool in_mode, std::string_view mode) {
  writeBackPane(
      index, pane_id, [&](tmuxcli::Pane& p) { applyMode(p, in_mode, mode); },
      [&](const std::string& id) {
        applog::Default().Warn(
            "CONTROL", "cache_writeback_miss session=%s op=set_mode idx=%d want_pane=%s (pane id absent from session cache)",
            sessionID_, index, id);
      });
}

void Session::setPaneScrollPositionFor(uint32_t index, std::string_view pane_id, uint32_t scroll) {
  writeBackPane(
      index, pane_id, [&](tmuxcli::Pane& p) { p.ScrollPosition = scroll; },
      [&](const std::string& id) {
        applog::Default().Warn("CONTROL",
                               "cache_writeback_miss session=%s op=set_scroll idx=%d want_pane=%s scroll=%d (pane id "
                               "absent from session cache)",
                               sessionID_, index, id, scroll);
      });
}

tmuxcli::Pane Session::setCachedPaneMode(bool in_mode, std::string_view mode, tmuxcli::Pane pane) {
  applyMode(pane, in_mode, mode);
  std::lock_guard lock(mu_);
  if (!blank(pane.ID)) panesByID_[pane.ID] = pane;
  if (auto at = panesByIdx_.find(pane.Index);
      at != panesByIdx_.end() && (blank(pane.ID) || at->second.ID == pane.ID)) {
    at->second = pane;
  }
  return pane;
}

// ---- snapshots ----

std::vector<tmuxcli::Window> Session::snapshotWindowsLocked() const {
  std::vector<tmuxcli::Window> out;
  out.reserve(windowsByIdx_.size());
  for (const auto& [index, w] : windowsByIdx_) out.push_back(w);  // the map keeps index order
  annotateWindowProgramStatusLocked(out);
  return out;
}

std::vector<tmuxcli::Window> Session::SnapshotWindows() const {
  std::lock_guard lock(mu_);
  return snapshotWindowsLocked();
}

std::vector<tmuxcli::Pane> Session::SnapshotPanes() const {
  std::vector<std::pair<uint64_t, tmuxcli::Pane>> keyed;
  {
    std::lock_guard lock(mu_);
    keyed.reserve(panesByIdx_.size());
    for (const auto& [index, pane] : panesByIdx_) {
      auto seq = paneSeqByID_.find(pane.ID);
      keyed.emplace_back(seq == paneSeqByID_.end() ? 0 : seq->second, pane);
    }
    for (auto& [seq, pane] : keyed) pane.AgentStatus = paneProgramStatusLocked(pane.ID);
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.Index, a.first) < std::tie(b.second.Index, b.first);
  });
  std::vector<tmuxcli::Pane> out;
  out.reserve(keyed.size());
  for (auto& [seq, pane] : keyed) out.push_back(std::move(pane));
  return out;
}

AllPanesAndWindows Session::SnapshotAllPanesAndWindows() const {
  struct keyedPane {
    bool windowUnknown;
    uint32_t windowIndex;
    uint64_t seq;
    tmuxcli::Pane pane;
  };
  AllPanesAndWindows out;
  std::vector<keyedPane> keyed;
  {
    std::lock_guard lock(mu_);
    out.Windows = snapshotWindowsLocked();
    std::unordered_map<std::string, uint32_t> window_index;
    for (const tmuxcli::Window& w : out.Windows) {
      if (!blank(w.ID)) window_index.emplace(w.ID, w.Index);
    }
    keyed.reserve(panesByID_.size());
    for (const auto& [id, pane] : panesByID_) {
      auto w = window_index.find(pane.WindowID);
      auto seq = paneSeqByID_.find(id);
      keyed.push_back({w == window_index.end(), w == window_index.end() ? 0 : w->second,
                       seq == paneSeqByID_.end() ? 0 : seq->second, pane});
      keyed.back().pane.AgentStatus = paneProgramStatusLocked(id);
    }
    // Consistent: every pane names a cached window and every window's pane
    // count matches the panes that name it.
    std::unordered_map<std::string, uint32_t> counted;
    bool consistent = true;
    for (const keyedPane& k : keyed) {
      if (k.windowUnknown) consistent = false;
      ++counted[k.pane.WindowID];
    }
    for (const tmuxcli::Window& w : out.Windows) {
      if (counted[w.ID] != w.Panes) consistent = false;
    }
    out.Consistent = consistent;
  }
  std::sort(keyed.begin(), keyed.end(), [](const keyedPane& a, const keyedPane& b) {
    return std::tie(a.windowUnknown, a.windowIndex, a.pane.WindowID, a.pane.Index, a.seq) <
           std::tie(b.windowUnknown, b.windowIndex, b.pane.WindowID, b.pane.Index, b.seq);
  });
  out.Panes.reserve(keyed.size());
  for (keyedPane& k : keyed) out.Panes.push_back(std::move(k.pane));
  return out;
}

// ---- targets ----

std::string Session::paneCommandTarget(const tmuxcli::Pane& pane) const {
  if (!blank(pane.ID)) return pane.ID;
  return tmuxcli::PaneTarget(sessionID_, static_cast<int>(pane.Index));
}

}  // namespace corvanta::tmuxcontrol
