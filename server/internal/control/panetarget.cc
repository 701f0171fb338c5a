// Pane targets and client switching.
#include "base/format/format.h"
#include "base/text/text.h"
#include "server/internal/control/commands.h"
#include "server/internal/tmuxcli/failure.h"
#include "server/internal/tmuxcli/tmuxcli.h"

namespace corvanta::control {

const std::string kPaneTargetFormat =
    "#{session_id}\t#{window_id}\t#{pane_id}\t#{window_active}\t#{pane_active}\t#{window_zoomed_flag}\t#{window_panes}";

namespace {

using tmuxcontrol::wrapControlActionError;

constexpr std::string_view kClientFormat = "\"#{client_pid}|#{client_name}|#{client_width}|#{client_height}\"";

using detail::q;

enum class targetKind { pane, session };

base::Result<PaneTarget> queryPaneTarget(const base::Context& ctx, Session& s, std::string_view target,
                                         targetKind kind) {
  tmuxcontrol::Reply r = s.runCommand(ctx, "display-message -p -t " + q(target) + " " + q(kPaneTargetFormat));
  if (r.Err) return wrapControlActionError("tmux inspect pane target failed", r.Err);
  if (r.Lines.empty() || (r.Lines.size() == 1 && base::text::TrimSpace(r.Lines[0]).empty())) {
    return kind == targetKind::pane ? tmuxcli::ErrTmuxPaneNotFound : tmuxcli::ErrTmuxSessionNotFound;
  }
  if (r.Lines.size() > 1) return base::Errorf("tmux inspect pane target returned %d lines", r.Lines.size());
  return parsePaneTarget(r.Lines[0]);
}

bool sameIDs(const PaneTarget& t, std::string_view session_id, std::string_view window_id, std::string_view pane_id) {
  return t.SessionID == session_id && t.WindowID == window_id && t.PaneID == pane_id;
}

base::Result<std::vector<ClientInfo>> listClients(const base::Context& ctx, Session& s, const std::string& cmd) {
  tmuxcontrol::Reply r = s.runCommand(ctx, cmd);
  if (r.Err) return wrapControlActionError("tmux list-clients failed", r.Err);
  return parseClientInfos(r.Lines);
}

}  // namespace

base::Result<PaneTarget> parsePaneTarget(std::string_view line) {
  const std::vector<std::string> f = detail::splitN(line, '\t');
  if (f.size() != 7 || f[0].empty() || f[1].empty() || f[2].empty()) {
    return base::Errorf("tmux inspect pane target returned invalid output %q", line);
  }
  static constexpr std::string_view kFlagNames[] = {"window_active", "pane_active", "window_zoomed_flag"};
  bool flags[3] = {};
  for (int i = 0; i < 3; ++i) {
    const std::string& v = f[3 + i];
    if (v != "0" && v != "1") {
      return base::Errorf("tmux inspect pane target returned invalid %s %q", kFlagNames[i], v);
    }
    flags[i] = v == "1";
  }
  uint64_t panes = 0;
  if (!detail::parseUnsigned(f[6], UINT32_MAX, &panes) || panes == 0) {
    return base::Errorf("tmux inspect pane target returned invalid window_panes %q", f[6]);
  }
  return PaneTarget{f[0], f[1], f[2], flags[0] && flags[1], flags[2], static_cast<uint32_t>(panes)};
}

std::vector<ClientInfo> parseClientInfos(const std::vector<std::string>& lines) {
  std::vector<ClientInfo> out;
  for (const std::string& raw : lines) {
    const std::string_view line = base::text::TrimSpace(raw);
    if (line.empty()) continue;
    const std::vector<std::string> f = detail::splitN(line, '|', 4);
    if (f.size() < 4) continue;
    const std::string_view pid_text = base::text::TrimSpace(f[0]);
    const std::string_view digits = !pid_text.empty() && (pid_text[0] == '-' || pid_text[0] == '+')
                                        ? pid_text.substr(1)
                                        : pid_text;
    uint64_t pid = 0;
    if (!detail::parseUnsigned(digits, INT32_MAX, &pid)) continue;
    const std::string_view name = base::text::TrimSpace(f[1]);
    if (name.empty()) continue;
    ClientInfo c;
    c.Pid = pid_text[0] == '-' ? -static_cast<int>(pid) : static_cast<int>(pid);
    c.Name = std::string(name);
    uint64_t w = 0, h = 0;
    if (detail::parseUnsigned(base::text::TrimSpace(f[2]), 0xFFFF, &w) &&
        detail::parseUnsigned(base::text::TrimSpace(f[3]), 0xFFFF, &h) && w != 0 && h != 0) {
      c.Cols = static_cast<uint16_t>(w);
      c.Rows = static_cast<uint16_t>(h);
    }
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<PaneTarget> InspectPaneTarget(const base::Context& ctx, Session& s, std::string_view pane_id) {
  if (pane_id.empty()) return tmuxcli::ErrTmuxPaneNotFound;
  return queryPaneTarget(ctx, s, pane_id, targetKind::pane);
}

base::Result<PaneTarget> InspectSessionActiveTarget(const base::Context& ctx, Session& s,
                                                    std::string_view session_id) {
  if (session_id.empty()) return tmuxcli::ErrTmuxSessionNotFound;
  return queryPaneTarget(ctx, s, session_id, targetKind::session);
}

base::Result<PaneTarget> FindPaneTarget(const base::Context& ctx, Session& s, std::string_view pane_id) {
  if (pane_id.empty()) return tmuxcli::ErrTmuxPaneNotFound;
  tmuxcontrol::Reply r = s.runCommand(ctx, "list-panes -a -F " + q(kPaneTargetFormat));
  if (r.Err) return wrapControlActionError("tmux find pane target failed", r.Err);
  for (const std::string& line : r.Lines) {
    base::Result<PaneTarget> t = parsePaneTarget(line);
    if (!t.ok()) return t;
    if (t->PaneID == pane_id) return t;
  }
  return tmuxcli::ErrTmuxPaneNotFound;
}

base::Result<std::vector<ClientInfo>> ListClients(const base::Context& ctx, Session& s) {
  return listClients(ctx, s, "list-clients -F " + std::string(kClientFormat));
}

base::Result<std::vector<ClientInfo>> ListClientsForSession(const base::Context& ctx, Session& s,
                                                            std::string_view session) {
  return listClients(ctx, s, "list-clients -t " + q(session) + " -F " + std::string(kClientFormat));
}

base::Error SwitchClient(const base::Context& ctx, Session& s, std::string_view client, std::string_view target) {
  if (client.empty()) return base::New("tmuxcontrol: SwitchClient empty client name");
  if (target.empty()) return base::New("tmuxcontrol: SwitchClient empty target");
  return wrapControlActionError("tmux switch-client failed",
                                s.runCommand(ctx, "switch-client -c " + q(client) + " -t " + q(target)).Err);
}

base::Result<PaneTarget> SwitchClientToPaneTarget(const base::Context& ctx, Session& s, std::string_view client,
                                                  std::string_view session_id, std::string_view window_id,
                                                  std::string_view pane_id) {
  if (client.empty()) return base::New("tmuxcontrol: SwitchClientToPaneTarget empty client name");
  base::Result<PaneTarget> t = InspectPaneTarget(ctx, s, pane_id);
  if (!t.ok()) return t;
  if (!sameIDs(*t, session_id, window_id, pane_id)) return ErrTmuxPaneTargetNotOwned;

  if (base::Error err = s.runCommand(ctx, "switch-client -Z -c " + q(client) + " -t " + q(pane_id)).Err) {
    return wrapControlActionError("tmux switch client to pane target failed", err);
  }
  t = InspectPaneTarget(ctx, s, pane_id);
  if (!t.ok()) return t;
  if (!sameIDs(*t, session_id, window_id, pane_id)) return ErrTmuxPaneTargetNotOwned;
  if (!t->Active) return base::Errorf("tmux selected pane is not active: %w", ErrTmuxPaneTargetNotOwned);
  if (t->PaneCount < 2 || t->Zoomed) return t;

  if (base::Error err = s.runCommand(ctx, "resize-pane -Z -t " + q(pane_id)).Err) {
    return wrapControlActionError("tmux zoom selected pane failed", err);
  }
  t = InspectPaneTarget(ctx, s, pane_id);
  if (!t.ok()) return t;
  if (!sameIDs(*t, session_id, window_id, pane_id) || !t->Active) return ErrTmuxPaneTargetNotOwned;
  if (t->PaneCount < 2 || t->Zoomed) return t;
  return base::Errorf("tmux selected pane is not zoomed: %w", ErrTmuxPaneTargetNotOwned);
}

}  // namespace corvanta::control
