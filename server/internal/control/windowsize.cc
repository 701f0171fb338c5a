// Window-size locking and restore.
#include <map>
#include <memory>
#include <mutex>

#include "base/format/format.h"
#include "base/text/text.h"
#include "server/internal/control/commands.h"
#include "server/internal/tmuxcli/tmuxcli.h"

namespace corvanta::control {

namespace detail {

bool parseUnsigned(std::string_view text, uint64_t max, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

std::vector<std::string> splitN(std::string_view s, char sep, int n) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos || (n > 0 && static_cast<int>(out.size()) == n - 1)) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
  out.emplace_back(s.substr(start));
  return out;
}

base::Error runAction(const base::Context& ctx, Session& s, std::string_view label, const std::string& command) {
  return tmuxcontrol::wrapControlActionError(label, s.runCommand(ctx, command).Err);
}

std::string q(std::string_view v) { return tmuxcli::Quote(v); }

}  // namespace detail

namespace {

using tmuxcontrol::wrapControlActionError;

std::string currentWindowTarget(const Session& s) { return tmuxcli::Quote(s.SessionID() + ":"); }

std::string indexTarget(const Session& s, uint32_t index) { return s.SessionID() + ":" + std::to_string(index); }

uint16_t statusLineHeight(const base::Context& ctx, Session& s) {
  tmuxcontrol::Reply r =
      s.runCommand(ctx, "display-message -p -t " + currentWindowTarget(s) + " " + tmuxcli::Quote("#{status}"));
  if (r.Err || r.Lines.empty()) return 0;
  return parseStatusLineHeight(r.Lines[0]);
}

uint16_t contentRows(uint16_t rows, uint16_t status) { return status > 0 && status < rows ? rows - status : rows; }

std::string resizeWindowCommand(const std::string& quoted_target, uint16_t cols, uint16_t rows) {
  return base::Sprintf("resize-window -t %s -x %d -y %d", quoted_target, cols, rows);
}

bool onlyMarker(const std::vector<std::string>& lines, std::string_view marker) {
  return lines.size() == 1 && base::text::TrimSpace(lines[0]) == marker;
}

// Status lines at the top, per control client, until moved into the client.
struct topLinesEntry {
  uint16_t top = 0;
  tmuxcontrol::RefreshFunc notify;
};
std::mutex topLinesMu;
std::map<std::weak_ptr<const Session>, topLinesEntry, std::owner_less<>>& topLines() {
  static auto* m = new std::map<std::weak_ptr<const Session>, topLinesEntry, std::owner_less<>>();
  return *m;
}

topLinesEntry& topLinesEntryLocked(const Session& s) {
  auto& m = topLines();
  std::erase_if(m, [](const auto& e) { return e.first.expired(); });
  return m[s.weak_from_this()];
}

void recordStatusTopLines(const Session& s, uint16_t top) {
  tmuxcontrol::RefreshFunc notify;
  {
    std::lock_guard lock(topLinesMu);
    topLinesEntry& e = topLinesEntryLocked(s);
    if (e.top == top) return;
    e.top = top;
    notify = e.notify;
  }
  if (notify) {
    tmuxcontrol::Refresh r;
    r.Panes = true;
    r.PanesCacheOnly = true;
    notify(r);
  }
}

struct restoreCommand {
  std::string target, condition, then, otherwise;
};

restoreCommand windowSizeRestoreCommand(const Session& s, const tmuxcli::Window& w) {
  const std::string t = indexTarget(s, w.Index);
  return {t, "#{&&:#{==:#{window_id}," + w.ID + "},#{==:#{window_linked_sessions},1}}",
          "set-window-option -t " + tmuxcli::Quote(t) + " window-size latest",
          "display-message -p " + tmuxcli::Quote(kWindowMembershipChangedMarker)};
}

}  // namespace

uint16_t parseStatusLineHeight(std::string_view text) {
  const std::string_view t = base::text::TrimSpace(text);
  if (t == "on") return 1;
  if (t == "off") return 0;
  uint64_t n = 0;
  if (!detail::parseUnsigned(t, 0xFFFF, &n)) return 0;
  return static_cast<uint16_t>(n);
}

bool isCanonicalWindowID(std::string_view id) {
  if (id.size() < 2 || id[0] != '@') return false;
  const std::string_view digits = id.substr(1);
  uint64_t n = 0;
  if (!detail::parseUnsigned(digits, UINT64_MAX, &n)) return false;
  return std::to_string(n) == digits;
}

base::Result<LayoutSizeResult> parseLayoutSize(std::string_view line) {
  const base::Error malformed = base::Errorf("tmux layout size %q is malformed", line);
  std::vector<std::string_view> f;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !space(line[j])) ++j;
    if (j > i) f.push_back(line.substr(i, j - i));
    i = j;
  }
  if (f.size() != 4) return malformed;
  uint64_t w = 0, h = 0;
  if (!detail::parseUnsigned(f[0], 0xFFFF, &w) || w == 0) return malformed;
  if (!detail::parseUnsigned(f[1], 0xFFFF, &h) || h == 0) return malformed;
  LayoutSizeResult out;
  out.Width = static_cast<uint16_t>(w);
  out.Height = static_cast<uint16_t>(h);
  out.StatusLines = parseStatusLineHeight(f[2]);
  out.StatusTopLines = base::text::TrimSpace(f[3]) == "top" ? out.StatusLines : 0;
  return out;
}

base::Error refreshClient(const base::Context& ctx, Session& s, uint16_t cols, uint16_t rows) {
  const std::string cmd = cols != 0 && rows != 0 ? base::Sprintf("refresh-client -C %dx%d", cols, rows)
                                                 : std::string("refresh-client");
  return wrapControlActionError("tmux refresh-client failed", s.runCommand(ctx, cmd).Err);
}

base::Error refreshClientContentSize(const base::Context& ctx, Session& s, uint16_t cols, uint16_t rows) {
  if (cols == 0 || rows == 0) return refreshClient(ctx, s, 0, 0);
  return refreshClient(ctx, s, cols, contentRows(rows, statusLineHeight(ctx, s)));
}

base::Error LockWindowSizeToClient(const base::Context& ctx, Session& s, uint16_t cols, uint16_t rows) {
  if (cols == 0 || rows == 0) return {};
  const std::string target = currentWindowTarget(s);
  if (base::Error err = s.runCommand(ctx, "set-window-option -t " + target + " window-size manual").Err) {
    return wrapControlActionError("tmux set-window-option window-size manual failed", err);
  }
  const uint16_t content = contentRows(rows, statusLineHeight(ctx, s));
  if (base::Error err = s.runCommand(ctx, resizeWindowCommand(target, cols, content)).Err) {
    return wrapControlActionError("tmux resize-window failed", err);
  }
  return refreshClient(ctx, s, cols, content);
}

base::Error LockWindowSizeToClientForWindow(const base::Context& ctx, Session& s, uint16_t cols, uint16_t rows,
                                            const tmuxcli::Window& window) {
  if (cols == 0 || rows == 0) return base::New("tmux conditional window-size lock received zero size");
  if (!isCanonicalWindowID(window.ID)) {
    return base::Errorf("tmux conditional window-size lock received invalid window ID %q", window.ID);
  }
  const std::string t = indexTarget(s, window.Index);
  const uint16_t content = contentRows(rows, statusLineHeight(ctx, s));
  const std::string condition = "#{&&:#{==:#{window_id}," + window.ID +
                                "},#{&&:#{==:#{window_linked_sessions},1},#{==:#{window_active},1}}}";
  const std::string then = "set-window-option -t " + tmuxcli::Quote(t) + " window-size manual ; " +
                           resizeWindowCommand(tmuxcli::Quote(t), cols, content);
  tmuxcontrol::Reply r =
      s.runIfShell(ctx, t, condition, then, "display-message -p " + tmuxcli::Quote(kWindowMembershipChangedMarker));
  if (r.Err) return wrapControlActionError("tmux conditional window-size lock failed", r.Err);
  if (onlyMarker(r.Lines, kWindowMembershipChangedMarker)) {
    return base::New("tmux active window membership changed before conditional size lock");
  }
  if (!r.Lines.empty()) {
    return base::Errorf("tmux conditional window-size lock returned unexpected output %q", r.Lines);
  }
  return refreshClient(ctx, s, cols, content);
}

base::Error RestoreWindowSizeLatest(const base::Context& ctx, Session& s) {
  if (base::Error err =
          s.runCommand(ctx, "set-window-option -t " + currentWindowTarget(s) + " window-size latest").Err) {
    return wrapControlActionError("tmux set-window-option window-size latest failed", err);
  }
  return refreshClient(ctx, s, 0, 0);
}

base::Result<std::vector<tmuxcli::Window>> ListWindowsForWindowSizeRestore(const base::Context& ctx, Session& s) {
  static const std::string format =
      "#{window_index}\t#{window_id}\t#{window_active}\t#{window_panes}\t#{window_zoomed_flag}\t"
      "#{window_linked_sessions}\t" +
      tmuxcli::escapedFormatVariable("window_name");
  constexpr std::string_view label = "tmux list-windows for window-size restore failed";
  tmuxcontrol::Reply r =
      s.runCommand(ctx, "list-windows -t " + tmuxcli::Quote(s.SessionID()) + " -F " + tmuxcli::Quote(format));
  if (r.Err) return wrapControlActionError(label, r.Err);
  std::vector<std::string> kept;
  for (const std::string& line : r.Lines) {
    const std::vector<std::string> f = detail::splitN(line, '\t', 7);
    if (base::text::TrimSpace(line).empty() || f.size() != 7) {
      return base::Errorf("tmux list-windows for window-size restore returned invalid output %q", line);
    }
    uint64_t linked = 0;
    if (!detail::parseUnsigned(f[5], UINT32_MAX, &linked) || linked == 0) {
      return base::Errorf("tmux list-windows for window-size restore returned invalid linked-session count %q", f[5]);
    }
    if (linked != 1) {
      return base::Errorf("tmux window-size restore refuses linked window %q with %d sessions", f[1], linked);
    }
    kept.push_back(f[0] + "\t" + f[1] + "\t" + f[2] + "\t" + f[3] + "\t" + f[4] + "\t" + f[6]);
  }
  base::Result<std::vector<tmuxcli::Window>> windows = tmuxcli::ParseWindowLines(kept);
  if (!windows.ok()) return wrapControlActionError(label, windows.error());
  if (windows->empty()) return base::New("tmux list-windows for window-size restore returned no windows");
  for (const tmuxcli::Window& w : *windows) {
    if (!isCanonicalWindowID(w.ID)) {
      return base::Errorf("tmux list-windows for window-size restore returned invalid window ID %q", w.ID);
    }
  }
  return windows;
}

base::Error RestoreWindowSizeLatestForWindow(const base::Context& ctx, Session& s, const tmuxcli::Window& window) {
  if (!isCanonicalWindowID(window.ID)) {
    return base::Errorf("tmux window-size restore received invalid window ID %q", window.ID);
  }
  restoreCommand c = windowSizeRestoreCommand(s, window);
  tmuxcontrol::Reply r = s.runIfShell(ctx, c.target, c.condition, c.then, c.otherwise);
  if (r.Err) return wrapControlActionError("tmux set-window-option window-size latest failed", r.Err);
  if (onlyMarker(r.Lines, kWindowMembershipChangedMarker)) {
    return base::Errorf("tmux window membership changed before window-size restore: session %q index %d expected %q",
                        s.SessionID(), window.Index, window.ID);
  }
  if (!r.Lines.empty()) return base::Errorf("tmux window-size restore returned unexpected output %q", r.Lines);
  return {};
}

base::Result<tmuxcli::Window> CurrentWindowForSizePolicy(const base::Context& ctx, Session& s) {
  tmuxcontrol::Reply r =
      s.runCommand(ctx, "display-message -p -t " + currentWindowTarget(s) + " " +
                            tmuxcli::Quote("#{window_index}\t#{window_id}\t#{window_linked_sessions}"));
  if (r.Err) return wrapControlActionError("tmux current window for size policy failed", r.Err);
  if (r.Lines.size() != 1) {
    return base::Errorf("tmux current window for size policy returned %d lines", r.Lines.size());
  }
  const std::string& line = r.Lines[0];
  const std::vector<std::string> f = detail::splitN(line, '\t');
  if (f.size() != 3 || !isCanonicalWindowID(f[1])) {
    return base::Errorf("tmux current window for size policy returned invalid output %q", line);
  }
  uint64_t index = 0, linked = 0;
  if (!detail::parseUnsigned(f[0], UINT32_MAX, &index) || !detail::parseUnsigned(f[2], UINT32_MAX, &linked) ||
      linked != 1) {
    return base::Errorf("tmux current window for size policy returned unsafe output %q", line);
  }
  tmuxcli::Window w;
  w.Index = static_cast<uint32_t>(index);
  w.ID = f[1];
  w.Active = true;
  return w;
}

base::Result<LayoutSizeResult> LayoutSize(const base::Context& ctx, Session& s) {
  tmuxcontrol::Reply r = s.runCommand(ctx, "display-message -p -t " + currentWindowTarget(s) + " " +
                                               tmuxcli::Quote("#{window_width} #{window_height} #{status} "
                                                              "#{status-position}"));
  if (r.Err) return wrapControlActionError("tmux display-message layout size failed", r.Err);
  if (r.Lines.empty()) return base::New("tmux layout size returned no output");
  base::Result<LayoutSizeResult> got = parseLayoutSize(r.Lines[0]);
  if (!got.ok()) return got;
  recordStatusTopLines(s, got->StatusTopLines);
  return got;
}

uint16_t StatusTopLines(const Session* s) {
  if (s == nullptr) return 0;
  std::lock_guard lock(topLinesMu);
  auto it = topLines().find(s->weak_from_this());
  return it == topLines().end() ? 0 : it->second.top;
}

void SetStatusTopLinesNotify(const Session& s, tmuxcontrol::RefreshFunc fn) {
  std::lock_guard lock(topLinesMu);
  topLinesEntryLocked(s).notify = std::move(fn);
}

}  // namespace corvanta::control
