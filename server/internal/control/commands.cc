// Window and pane commands.
#include "server/internal/control/commands.h"

#include <algorithm>

#include "base/format/format.h"
#include "base/text/text.h"
#include "server/internal/sessionbackend/sessionbackend.h"
#include "server/internal/tmuxcli/failure.h"
#include "server/internal/tmuxcli/tmuxcli.h"

namespace corvanta::control {

namespace {

using tmuxcontrol::wrapControlActionError;

constexpr std::string_view kZoomCondition = "#{&&:#{!=:#{window_panes},1},#{!=:#{window_zoomed_flag},1}}";

using detail::q;

// tmux expands formats in names and directories; "#" is doubled so they stay literal.
std::string qLiteral(std::string_view v) { return tmuxcli::Quote(tmuxcli::EscapeFormatValue(v)); }

std::string windowActionTarget(const base::Context& ctx, const Session& s, uint32_t index) {
  const std::string id = WindowIdentity(ctx);
  return s.SessionID() + ":" + (id.empty() ? std::to_string(index) : id);
}

using detail::runAction;

// Looks the pane up and runs `fn` with its command target; nothing is sent
// for a pane the caches do not hold.
base::Error withPane(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index,
                     const std::function<base::Error(const std::string& target)>& fn) {
  std::optional<tmuxcli::Pane> pane = s.paneState(ctx, pane_id, index);
  if (!pane) return tmuxcli::ErrTmuxPaneNotFound;
  return fn(s.paneCommandTarget(*pane));
}

// Drops a killed pane from the caches at once; tmux's notices would only
// arrive later. Other panes keep their entries, also at the same index.
void forgetPane(Session& s, const std::string& pane_id) {
  if (pane_id.empty()) return;
  std::vector<tmuxcli::Pane> panes = s.SnapshotAllPanesAndWindows().Panes;
  const size_t before = panes.size();
  std::erase_if(panes, [&](const tmuxcli::Pane& p) { return p.ID == pane_id; });
  if (panes.size() != before) s.setPaneCache(panes);
}

}  // namespace

// The identity lives with the session backends, which every backend's
// window commands share.
base::Context WithWindowIdentity(const base::Context& ctx, std::string window_id) {
  return sessionbackend::WithWindowIdentity(ctx, std::move(window_id));
}

std::string WindowIdentity(const base::Context& ctx) { return sessionbackend::WindowIdentity(ctx); }

// ---- windows ----

base::Error CreateWindow(const base::Context& ctx, Session& s, std::string_view cwd) {
  std::string cmd = "new-window -t " + q(s.SessionID() + ":");
  if (!cwd.empty()) cmd += " -c " + qLiteral(cwd);
  return runAction(ctx, s, "tmux new-window failed", cmd);
}

base::Error SetSessionCWD(const base::Context& ctx, Session& s, std::string_view dir) {
  const std::string target = q(s.SessionID());
  if (base::Error err = runAction(ctx, s, "tmux attach-session -c failed", "attach-session -t " + target + " -c " + qLiteral(dir))) {
    return err;
  }
  tmuxcontrol::Reply r =
      s.runCommand(ctx, "display-message -p -t " + target + " " + q(tmuxcli::escapedFormatVariable("session_path")));
  if (r.Err) return wrapControlActionError("tmux display session_path failed", r.Err);
  if (r.Lines.size() != 1) {
    return base::Errorf("tmux session cwd verification failed: got %d output lines, want 1", r.Lines.size());
  }
  base::Result<std::string> got = tmuxcli::DecodeFormatText(r.Lines[0]);
  if (!got.ok()) return base::Errorf("tmux session cwd verification failed: %w", got.error());
  if (*got != dir) return base::Errorf("tmux session cwd verification failed: got %q, want %q", *got, dir);
  return {};
}

base::Error SelectWindow(const base::Context& ctx, Session& s, uint32_t index, uint16_t cols, uint16_t rows) {
  if (base::Error err =
          runAction(ctx, s, "tmux select-window failed", "select-window -t " + q(windowActionTarget(ctx, s, index)))) {
    return err;
  }
  return refreshClientContentSize(ctx, s, cols, rows);
}

base::Error SelectAndZoomWindow(const base::Context& ctx, Session& s, uint32_t index, uint16_t cols, uint16_t rows) {
  const std::string w = windowActionTarget(ctx, s, index);
  if (base::Error err = runAction(ctx, s, "tmux select-window failed", "select-window -t " + q(w))) return err;
  if (base::Error err = s.runIfShell(ctx, w, std::string(kZoomCondition), "resize-pane -Z -t " + q(w), "").Err) {
    return wrapControlActionError("tmux select-and-zoom condition failed", err);
  }
  return refreshClientContentSize(ctx, s, cols, rows);
}

base::Error KillWindow(const base::Context& ctx, Session& s, uint32_t index) {
  return runAction(ctx, s, "tmux kill-window failed", "kill-window -t " + q(windowActionTarget(ctx, s, index)));
}

base::Error RenameWindow(const base::Context& ctx, Session& s, uint32_t index, std::string_view name) {
  return runAction(ctx, s, "tmux rename-window failed",
             "rename-window -t " + q(windowActionTarget(ctx, s, index)) + " " + qLiteral(name));
}

base::Result<bool> RenameWindowIfID(const base::Context& ctx, Session& s, uint32_t index, std::string_view window_id,
                                    std::string_view name) {
  if (const std::string identity = WindowIdentity(ctx); !identity.empty()) {
    if (identity != window_id) return false;
    if (base::Error err = RenameWindow(ctx, s, index, name)) return err;
    return true;
  }
  if (!isCanonicalWindowID(window_id)) return false;
  const std::string t = s.SessionID() + ":" + std::to_string(index);
  tmuxcontrol::Reply r = s.runIfShell(ctx, t, "#{==:#{window_id}," + std::string(window_id) + "}",
                                      "rename-window -t " + q(t) + " " + qLiteral(name),
                                      "display-message -p " + q(kWindowTargetChangedMarker));
  if (r.Err) return wrapControlActionError("tmux conditional rename-window failed", r.Err);
  if (r.Lines.size() == 1 && base::text::TrimSpace(r.Lines[0]) == kWindowTargetChangedMarker) return false;
  if (r.Lines.empty()) return true;
  return base::Errorf("tmux conditional rename-window returned unexpected output %q", r.Lines);
}

base::Error NextWindow(const base::Context& ctx, Session& s) {
  return runAction(ctx, s, "tmux next-window failed", "next-window -t " + q(s.SessionID()));
}

base::Error PrevWindow(const base::Context& ctx, Session& s) {
  return runAction(ctx, s, "tmux previous-window failed", "previous-window -t " + q(s.SessionID()));
}

base::Error MoveWindow(const base::Context& ctx, Session& s, int direction) {
  return runAction(ctx, s, "tmux move-window failed",
             std::string(direction == 1 ? "move-window -a -t " : "move-window -b -t ") + q(s.SessionID() + ":"));
}

// ---- panes ----

base::Error SelectPane(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index) {
  return withPane(ctx, s, pane_id, index, [&](const std::string& p) {
    return runAction(ctx, s, "tmux select-pane failed", "select-pane -t " + q(p));
  });
}

base::Error ZoomPane(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index) {
  return withPane(ctx, s, pane_id, index, [&](const std::string& p) {
    return runAction(ctx, s, "tmux resize-pane -Z failed", "resize-pane -Z -t " + q(p));
  });
}

base::Error SelectAndZoomPane(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index,
                              bool zoom) {
  return withPane(ctx, s, pane_id, index, [&](const std::string& p) -> base::Error {
    if (base::Error err = runAction(ctx, s, "tmux select-pane failed", "select-pane -Z -t " + q(p))) return err;
    if (!zoom) return {};
    return wrapControlActionError("tmux select-and-zoom condition failed",
                                  s.runIfShell(ctx, p, std::string(kZoomCondition), "resize-pane -Z -t " + q(p), "").Err);
  });
}

base::Error SplitPane(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index,
                      bool horizontal) {
  return withPane(ctx, s, pane_id, index, [&](const std::string& p) {
    return runAction(ctx, s, "tmux split-window failed",
               std::string(horizontal ? "split-window -h -t " : "split-window -v -t ") + q(p));
  });
}

base::Error MovePane(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index, int direction) {
  return withPane(ctx, s, pane_id, index, [&](const std::string& p) {
    return runAction(ctx, s, "tmux swap-pane failed",
               std::string(direction == 1 ? "swap-pane -D -t " : "swap-pane -U -t ") + q(p));
  });
}

base::Error JoinPane(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index, int direction) {
  return withPane(ctx, s, pane_id, index, [&](const std::string& p) {
    return runAction(ctx, s, "tmux join-pane failed",
               "join-pane -s " + q(p) + " -t " + q(s.SessionID() + (direction == 1 ? ":+" : ":-")));
  });
}

base::Error BreakPane(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index) {
  return withPane(ctx, s, pane_id, index, [&](const std::string& p) {
    return runAction(ctx, s, "tmux break-pane failed", "break-pane -s " + q(p));
  });
}

base::Error ClearHistory(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index) {
  return withPane(ctx, s, pane_id, index, [&](const std::string& p) {
    return runAction(ctx, s, "tmux clear-history failed", "clear-history -t " + q(p));
  });
}

base::Error KillPane(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index) {
  std::optional<tmuxcli::Pane> pane = s.paneState(ctx, pane_id, index);
  if (!pane) return tmuxcli::ErrTmuxPaneNotFound;
  if (base::Error err = runAction(ctx, s, "tmux kill-pane failed", "kill-pane -t " + q(s.paneCommandTarget(*pane)))) {
    return err;
  }
  forgetPane(s, pane->ID);
  return {};
}

}  // namespace corvanta::control
