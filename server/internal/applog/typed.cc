// Typed traffic entries and the redaction applied before they are written.
#include <re2/re2.h>

#include <string>

#include "base/text/text.h"
#include "server/internal/applog/applog.h"
#include "server/internal/applog/colors.h"
#include "server/internal/applog/redact.h"
#include "server/internal/applog/writer.h"

namespace corvanta::applog {
namespace detail {

std::string truncateString(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string out(s.substr(0, cut));
  out += "...";
  return out;
}

std::string redactPayload(std::string_view payload) {
  std::string out(payload);
  if (payload.find('"') == std::string_view::npos) return out;
  // The key in quotes, the colon, and a string value whose escapes are kept
  // inside the match; only the value's content is replaced.
  static const RE2 secret_member(
      R"re((?i)("(?:token|password|secret|authorization|auth|bearer|text)"\s*:\s*")(?:[^"\\]|\\.)*")re");
  RE2::GlobalReplace(&out, secret_member, R"(\1***")");
  return out;
}

std::string redactLaunchBinding(std::string_view text) {
  static constexpr std::string_view kName = "CORVANTA_DV2_LAUNCH_BINDING=";
  std::string out(text);
  if (text.find(kName) == std::string_view::npos) return out;
  static const RE2 binding(R"(CORVANTA_DV2_LAUNCH_BINDING=(?:'[^']*'|\S*))");
  RE2::GlobalReplace(&out, binding, "CORVANTA_DV2_LAUNCH_BINDING='[redacted]'");
  return out;
}

namespace {

inline constexpr size_t kTmuxOutputCut = 200;
inline constexpr size_t kActionDetailCut = 200;
inline constexpr size_t kReplyCut = 150;
inline constexpr size_t kPayloadCut = 500;

}  // namespace

void runtimeLogger::TmuxCommand(std::string_view command, std::span<const std::string> args,
                                std::string_view output, const base::Error& err) {
  if (!DebugEnabled("TMUX")) return;
  std::string cmdline(command);
  for (const std::string& arg : args) {
    cmdline += ' ';
    cmdline += arg;
  }
  cmdline = redactLaunchBinding(cmdline);
  std::string line = palette_.tag_tmux;
  if (err) {
    std::string text = "(error: ";
    text += err.Message();
    text += ')';
    AppendParts(line, {{palette_.white, cmdline}, {palette_.red, text}});
  } else if (std::string_view out = base::text::TrimSpace(output); !out.empty()) {
    AppendParts(line, {{palette_.white, cmdline}, {palette_.grey, "→"},
                       {palette_.yellow, truncateString(out, kTmuxOutputCut)}});
  } else {
    AppendParts(line, {{palette_.white, cmdline}});
  }
  out_.Print(line);
}

void runtimeLogger::WSMessage(std::string_view direction, std::string_view client, std::string_view type,
                              std::string_view payload) {
  if (!DebugEnabled("WS")) return;
  std::string line = BeginLine(palette_.tag_ws, client);
  const bool recv = direction == "recv";
  AppendParts(line, {{recv ? palette_.cyan : palette_.green, recv ? "←" : "→"}, {palette_.white, type}});
  line += ':';
  AppendParts(line, {{palette_.yellow, truncateString(redactPayload(payload), kPayloadCut)}});
  out_.Print(line);
}

void runtimeLogger::HTTPRequest(std::string_view method, std::string_view path, int status, int64_t length,
                                base::Duration elapsed) {
  if (!DebugEnabled("HTTP")) return;
  const std::string_view status_color = status < 300 ? palette_.green : status < 400 ? palette_.yellow : palette_.red;
  std::string len = "len=";
  len += length >= 0 ? std::to_string(length) + "B" : "unknown";
  std::string took = "(";
  took += elapsed.String();
  took += ')';
  std::string line = palette_.tag_http;
  AppendParts(line, {{palette_.white, method},
                     {palette_.cyan, path},
                     {status_color, std::to_string(status)},
                     {palette_.yellow, len},
                     {palette_.grey, took}});
  out_.Print(line);
}

void runtimeLogger::PTYActivity(std::string_view id, std::string_view event, std::string_view detail) {
  if (!DebugEnabled("PTY")) return;
  std::string line = BeginLine(palette_.tag_pty, id);
  AppendParts(line, {{palette_.white, event}});
  line += ':';
  AppendParts(line, {{palette_.yellow, detail}});
  out_.Print(line);
}

void runtimeLogger::ControlNotification(std::string_view session, std::string_view text) {
  // Subscription changes arrive constantly; they need verbose output.
  const bool written = text.starts_with("%subscription-changed ") ? VerboseEnabled("TMUX_NOTI")
                                                                   : DebugEnabled("TMUX_NOTI");
  if (!written) return;
  std::string line = BeginLine(palette_.tag_tmux_noti, session);
  AppendParts(line, {{palette_.yellow, text}});
  out_.Print(line);
}

void runtimeLogger::ControlCommand(std::string_view session, std::string_view command, std::string_view reply) {
  if (!DebugEnabled("CONTROL")) return;
  std::string line = BeginLine(palette_.tag_control, session);
  AppendParts(line, {{palette_.green, ">"},
                     {palette_.white, command},
                     {palette_.cyan, "<"},
                     {palette_.yellow, truncateString(reply, kReplyCut)}});
  out_.Print(line);
}

void runtimeLogger::ControlAction(std::string_view session, std::string_view action, std::string_view detail,
                                  std::string_view phase, const base::Error& err) {
  if (!DebugEnabled("CONTROL")) return;
  std::string line = BeginLine(palette_.tag_control, session);
  if (phase == "done") {
    std::string outcome = err ? "ERROR: " : "OK";
    if (err) outcome += err.Message();
    AppendParts(line, {{palette_.cyan, "<"}, {palette_.white, action}, {err ? palette_.red : palette_.green, outcome}});
  } else {
    const std::string cut = truncateString(detail, kActionDetailCut);
    AppendParts(line, {{palette_.green, ">"}, {palette_.white, action}});
    if (!base::text::TrimSpace(cut).empty()) AppendParts(line, {{palette_.yellow, cut}});
  }
  out_.Print(line);
}

}  // namespace detail
}  // namespace corvanta::applog
