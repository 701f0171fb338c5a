// Copy mode, scrolling and key input.
#include <algorithm>

#include "base/format/format.h"
#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "base/text/text.h"
#include "server/internal/applog/applog.h"
#include "server/internal/applog/content.h"
#include "server/internal/control/commands.h"
#include "server/internal/tmuxcli/failure.h"
#include "server/internal/tmuxcli/tmuxcli.h"

namespace corvanta::control {

namespace {

using tmuxcontrol::wrapControlActionError;

using detail::q;

using detail::runAction;

std::string lowerTrimmed(std::string_view v) { return base::text::ToLower(base::text::TrimSpace(v)); }

base::Error enterCopyMode(const base::Context& ctx, Session& s, const tmuxcli::Pane& pane) {
  if (base::Error err = runAction(ctx, s, "tmux copy-mode failed", "copy-mode -t " + q(s.paneCommandTarget(pane)))) {
    return err;
  }
  s.setPaneModeFor(pane.Index, pane.ID, true, "copy-mode");
  return {};
}

base::Error leaveCopyMode(const base::Context& ctx, Session& s, const tmuxcli::Pane& pane) {
  if (base::Error err = runAction(ctx, s, "tmux copy-mode -q failed", "copy-mode -q -t " + q(s.paneCommandTarget(pane)))) {
    return err;
  }
  s.setPaneModeFor(pane.Index, pane.ID, false, "");
  return {};
}

base::Error copyModeKey(const base::Context& ctx, Session& s, const tmuxcli::Pane& pane, std::string_view key,
                        uint32_t count) {
  std::string cmd = "send-keys -X -t " + q(s.paneCommandTarget(pane));
  if (count > 0) cmd += " -N " + std::to_string(count);
  cmd += " " + std::string(key);
  return runAction(ctx, s, "tmux " + std::string(key) + " failed", cmd);
}

std::string hexBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char b : bytes) {
    out += ' ';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

struct resolvedPane {
  std::string target;
  std::optional<tmuxcli::Pane> pane;  // absent for a raw "%N" target
};

bool rawPaneID(std::string_view id) {
  if (id.size() < 2 || id[0] != '%') return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<resolvedPane> resolvePaneTarget(const base::Context& ctx, Session& s, std::string_view pane_id,
                                             uint32_t index) {
  if (std::optional<tmuxcli::Pane> pane = s.paneStateForSendKeys(ctx, pane_id, index)) {
    return resolvedPane{s.paneCommandTarget(*pane), pane};
  }
  const std::string_view id = base::text::TrimSpace(pane_id);
  if (rawPaneID(id)) return resolvedPane{std::string(id), std::nullopt};
  return tmuxcli::ErrTmuxPaneNotFound;
}

bool paneIsCopyMode(const tmuxcli::Pane& pane) {
  if (!pane.InMode) return false;
  const std::string mode = lowerTrimmed(pane.Mode);
  return mode.empty() || mode.find("copy-mode") != std::string::npos;
}

base::Error waitForSendKeysCopyModeExitSettle(const base::Context& ctx) {
  if (kSendKeysCopyModeExitSettle <= base::Duration(0)) return {};
  base::Timer timer = base::NewTimer(ctx.clock(), kSendKeysCopyModeExitSettle);
  const int which = base::Select({timer.C().RecvCase(), base::SignalCase(ctx.Done())});
  timer.Stop();
  return which == 1 ? ctx.Err() : base::Error();
}

base::Result<resolvedPane> preparePaneForSendKeys(const base::Context& ctx, Session& s, std::string_view pane_id,
                                                  uint32_t index) {
  base::Result<resolvedPane> r = resolvePaneTarget(ctx, s, pane_id, index);
  if (!r.ok() || !r->pane || !paneIsCopyMode(*r->pane)) return r;
  if (base::Error err = runAction(ctx, s, "tmux copy-mode -q failed", "copy-mode -q -t " + q(r->target))) return err;
  r->pane = s.setCachedPaneMode(false, "", *r->pane);
  if (base::Error err = waitForSendKeysCopyModeExitSettle(ctx)) return err;
  return r;
}

base::Error sendLiteralKeys(const base::Context& ctx, Session& s, const std::string& target,
                            const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    for (const literalSendKeyPart& part : splitLiteralSendKey(text, kLiteralSendKeyChunk)) {
      const std::string cmd = part.literal ? "send-keys -t " + q(target) + " -l -- " + q(part.text)
                                           : "send-keys -t " + q(target) + " " + part.text;
      if (base::Error err = runAction(ctx, s, "tmux send-keys failed", cmd)) return err;
    }
  }
  return {};
}

base::Result<std::string> capture(const base::Context& ctx, Session& s, const std::string& target) {
  tmuxcontrol::Reply r = s.runCommand(ctx, "capture-pane -p -t " + q(target));
  if (r.Err) return wrapControlActionError("tmux capture-pane failed", r.Err);
  std::string out;
  for (size_t i = 0; i < r.Lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += r.Lines[i];
  }
  return out;
}

}  // namespace

bool validTmuxKeyName(std::string_view key) {
  if (key.empty() || key[0] == '-') return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
           c == '-';
  });
}

std::vector<literalSendKeyPart> splitLiteralSendKey(std::string_view text, int chunk_size) {
  const size_t chunk = chunk_size <= 0 ? kLiteralSendKeyChunk : static_cast<size_t>(chunk_size);
  std::vector<literalSendKeyPart> parts;
  std::string cur;
  const auto close = [&] {
    if (!cur.empty()) parts.push_back({true, std::move(cur)});
    cur.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    const base::text::Decoded d = base::text::DecodeRune(text.substr(i));
    const size_t width = d.size == 0 ? 1 : d.size;
    i += width;
    if (d.rune == '\n' || d.rune == '\r') {
      close();
      parts.push_back({false, "Enter"});
      continue;
    }
    const std::string ch = base::text::EncodeRune(d.rune);
    if (!cur.empty() && cur.size() + ch.size() > chunk) close();
    cur += ch;
  }
  close();
  return parts;
}

base::Error ScrollPane(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index,
                       std::string_view direction, uint32_t lines) {
  if (lines == 0) return {};
  const std::string dir = lowerTrimmed(direction);
  if (dir != "up" && dir != "down") return base::Errorf("unsupported scroll direction %q", direction);
  std::optional<tmuxcli::Pane> pane = s.paneState(ctx, pane_id, index);
  if (!pane) {
    applog::Default().Warn("SCROLL-DIAG", "pane_not_found_or_inactive_window session=%s paneIndex=%d has_paneId=%v",
                           s.SessionID(), index, !base::text::TrimSpace(pane_id).empty());
    return tmuxcli::ErrTmuxPaneNotFound;
  }
  if (dir == "up") {
    if (!pane->InMode) {
      if (base::Error err = enterCopyMode(ctx, s, *pane)) return err;
    }
    if (pane->HistorySize > 0 && pane->ScrollPosition < pane->HistorySize) {
      if (base::Error err = copyModeKey(ctx, s, *pane, "scroll-up", lines)) return err;
      const uint64_t next = std::min<uint64_t>(pane->HistorySize, uint64_t{pane->ScrollPosition} + lines);
      s.setPaneScrollPositionFor(pane->Index, pane->ID, static_cast<uint32_t>(next));
    }
    return {};
  }
  if (!pane->InMode) return {};
  if (pane->ScrollPosition == 0) return ExitCopyMode(ctx, s, pane_id, index);
  if (base::Error err = copyModeKey(ctx, s, *pane, "scroll-down", lines)) return err;
  if (lines >= pane->ScrollPosition) return leaveCopyMode(ctx, s, *pane);
  s.setPaneScrollPositionFor(pane->Index, pane->ID, pane->ScrollPosition - lines);
  return {};
}

base::Error EnterCopyMode(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index) {
  std::optional<tmuxcli::Pane> pane = s.paneState(ctx, pane_id, index);
  if (!pane) return tmuxcli::ErrTmuxPaneNotFound;
  if (pane->InMode) return {};
  return enterCopyMode(ctx, s, *pane);
}

base::Error ExitCopyMode(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index) {
  std::optional<tmuxcli::Pane> pane = s.paneState(ctx, pane_id, index);
  if (!pane) return tmuxcli::ErrTmuxPaneNotFound;
  return leaveCopyMode(ctx, s, *pane);
}

base::Error CopyModeAction(const base::Context& ctx, Session& s, std::string_view pane_id, uint32_t index,
                           std::string_view action) {
  const std::string act = lowerTrimmed(action);
  if (act == "enter") return EnterCopyMode(ctx, s, pane_id, index);
  std::optional<tmuxcli::Pane> pane = s.paneState(ctx, pane_id, index);
  if (!pane) return tmuxcli::ErrTmuxPaneNotFound;
  if (!pane->InMode) return {};
  const uint32_t step = std::max<uint32_t>(1, pane->Height / 2);
  if (act == "halfpage-up") {
    if (base::Error err = copyModeKey(ctx, s, *pane, "halfpage-up", 0)) return err;
    uint64_t next = uint64_t{pane->ScrollPosition} + step;
    if (pane->HistorySize > 0) next = std::min<uint64_t>(next, pane->HistorySize);
    s.setPaneScrollPositionFor(pane->Index, pane->ID, static_cast<uint32_t>(std::min<uint64_t>(next, UINT32_MAX)));
    return {};
  }
  if (act == "halfpage-down") {
    if (pane->ScrollPosition == 0) return leaveCopyMode(ctx, s, *pane);
    if (base::Error err = copyModeKey(ctx, s, *pane, "halfpage-down", 0)) return err;
    if (step >= pane->ScrollPosition) return leaveCopyMode(ctx, s, *pane);
    s.setPaneScrollPositionFor(pane->Index, pane->ID, pane->ScrollPosition - step);
    return {};
  }
  return base::Errorf("unsupported copy mode action %q", action);
}

// Keystrokes and screen text below run under the redaction mark, so neither
// reaches a log line at any level.

base::Error SendKeys(const base::Context& ctx_in, Session& s, std::string_view pane_id, uint32_t index, bool literal,
                     const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  if (!literal) {
    for (const std::string& k : keys) {
      if (!validTmuxKeyName(k)) return base::Errorf("invalid tmux key name %q", k);
    }
  }
  const base::Context ctx = applog::WithContentRedaction(ctx_in);
  base::Result<resolvedPane> p = preparePaneForSendKeys(ctx, s, pane_id, index);
  if (!p.ok()) return p.error();
  if (literal) return sendLiteralKeys(ctx, s, p->target, keys);
  std::string cmd = "send-keys -t " + q(p->target);
  for (const std::string& k : keys) cmd += " " + k;
  return runAction(ctx, s, "tmux send-keys failed", cmd);
}

base::Error SendHexKeys(const base::Context& ctx_in, Session& s, std::string_view pane_id, uint32_t index,
                        std::string_view bytes) {
  if (bytes.empty()) return {};
  const base::Context ctx = applog::WithContentRedaction(ctx_in);
  base::Result<resolvedPane> p = preparePaneForSendKeys(ctx, s, pane_id, index);
  if (!p.ok()) return p.error();
  return runAction(ctx, s, "tmux send-keys failed", "send-keys -t " + q(p->target) + " -H" + hexBytes(bytes));
}

base::Error SendPaneInput(const base::Context& ctx_in, Session& s, std::string_view target, std::string_view input) {
  if (base::text::TrimSpace(target).empty()) return tmuxcli::ErrTmuxPaneNotFound;
  if (input.empty()) return {};
  const base::Context ctx = applog::WithContentRedaction(ctx_in);
  const std::string prefix = "send-keys -t " + q(target) + " -H";
  for (size_t at = 0; at < input.size(); at += kPaneInputChunk) {
    if (base::Error err =
            runAction(ctx, s, "tmux send target input failed", prefix + hexBytes(input.substr(at, kPaneInputChunk)))) {
      return err;
    }
  }
  return {};
}

base::Result<std::string> CapturePaneText(const base::Context& ctx_in, Session& s, std::string_view pane_id,
                                          uint32_t index) {
  const base::Context ctx = applog::WithContentRedaction(ctx_in);
  base::Result<resolvedPane> p = preparePaneForSendKeys(ctx, s, pane_id, index);
  if (!p.ok()) return p.error();
  return capture(ctx, s, p->target);
}

base::Result<std::string> ReadPaneText(const base::Context& ctx_in, Session& s, std::string_view pane_id,
                                       uint32_t index) {
  const base::Context ctx = applog::WithContentRedaction(ctx_in);
  base::Result<resolvedPane> p = resolvePaneTarget(ctx, s, pane_id, index);
  if (!p.ok()) return p.error();
  return capture(ctx, s, p->target);
}

}  // namespace corvanta::control
