#include "server/internal/applog/colors.h"

#include <cstdlib>

namespace corvanta::applog::detail {
namespace {

Palette Build(bool on) {
  Palette p;
  p.on = on;
  if (on) {
    p.reset = "\x1b[0m";
    p.red = "\x1b[31m";
    p.green = "\x1b[32m";
    p.yellow = "\x1b[33m";
    p.blue = "\x1b[34m";
    p.magenta = "\x1b[35m";
    p.cyan = "\x1b[36m";
    p.grey = "\x1b[90m";
    p.white = "\x1b[97m";
  }
  auto tag = [&](std::string_view color, std::string_view word) {
    std::string t(color);
    t += word;
    t += p.reset;
    return t;
  };
  p.tag_error = tag(p.red, "[ERROR]");
  p.tag_warn = tag(p.yellow, "[WARN]");
  p.tag_info = tag(p.cyan, "[INFO]");
  p.tag_debug = tag(p.grey, "[DEBUG]");
  p.tag_verbose = tag(p.magenta, "[VERBOSE]");
  p.tag_fatal = tag(p.red, "[FATAL]");
  p.tag_tmux = tag(p.magenta, "[TMUX]");
  p.tag_ws = tag(p.cyan, "[WS]");
  p.tag_http = tag(p.blue, "[HTTP]");
  p.tag_pty = tag(p.green, "[PTY]");
  p.tag_control = tag(p.yellow, "[CONTROL]");
  p.tag_tmux_noti = tag(p.magenta, "[TMUX_NOTI]");
  return p;
}

}  // namespace

const Palette& ColorPalette() {
  static const Palette p = Build(true);
  return p;
}

const Palette& PlainPalette() {
  static const Palette p = Build(false);
  return p;
}

bool ColorsWanted(const char* no_color, const char* force_color) {
  const bool no = no_color != nullptr && *no_color != '\0';
  const bool force = force_color != nullptr && *force_color != '\0';
  return !no || force;
}

const Palette& ProcessPalette() {
  static const Palette& p =
      ColorsWanted(std::getenv("NO_COLOR"), std::getenv("CORVANTA_FORCE_COLOR")) ? ColorPalette() : PlainPalette();
  return p;
}

}  // namespace corvanta::applog::detail
