// Terminal colours and the bracketed tags built from them.
#pragma once

#include <string>
#include <string_view>

namespace corvanta::applog::detail {

// One colour mode: the escape sequences (all empty when colours are off) and
// the tags coloured with them.
struct Palette {
  bool on = false;
  std::string_view reset, red, green, yellow, blue, magenta, cyan, grey, white;
  std::string tag_error, tag_warn, tag_info, tag_debug, tag_verbose, tag_fatal;
  std::string tag_tmux, tag_ws, tag_http, tag_pty, tag_control, tag_tmux_noti;
};

const Palette& ColorPalette();
const Palette& PlainPalette();

// Colours are off only when NO_COLOR is non-empty and CORVANTA_FORCE_COLOR is
// unset or empty. Null stands for an unset variable.
bool ColorsWanted(const char* no_color, const char* force_color);

// The process's mode, read from the environment once, on first use.
const Palette& ProcessPalette();

}  // namespace corvanta::applog::detail
