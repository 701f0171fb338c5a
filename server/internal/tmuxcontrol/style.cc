#include "server/internal/tmuxcontrol/style.h"

#include <cmath>
#include <string>

#include "base/text/text.h"
#include "server/internal/tmuxcli/tmuxcli.h"
#include "server/internal/tmuxcontrol/session.h"

namespace corvanta::tmuxcontrol {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The contrast ratio of two luminances, as accessibility guidelines define it.
double contrastRatio(double a, double b) {
  const double hi = std::max(a, b), lo = std::min(a, b);
  return (hi + 0.05) / (lo + 0.05);
}

}  // namespace

std::optional<std::string> NormalizeStyleBgColor(std::string_view color) {
  std::string_view s = base::text::TrimSpace(color);
  if (s.starts_with('#')) s.remove_prefix(1);
  if (s.size() != 6) return std::nullopt;
  std::string out = "#";
  for (char c : s) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::optional<WindowStyle> NewWindowStyle(std::string_view foreground, std::string_view background) {
  std::optional<std::string> bg = NormalizeStyleBgColor(background);
  if (!bg) return std::nullopt;
  if (foreground.empty()) return WindowStyle{contrastForeground(*bg), *bg};
  std::optional<std::string> fg = NormalizeStyleBgColor(foreground);
  if (!fg) return std::nullopt;
  return WindowStyle{*fg, *bg};
}

std::string contrastForeground(std::string_view background) {
  const std::optional<double> l = relativeLuminance(background);
  if (!l) return std::string(kLightForeground);
  const double dark = *relativeLuminance(kDarkForeground);
  const double light = *relativeLuminance(kLightForeground);
  return std::string(contrastRatio(*l, dark) > contrastRatio(*l, light) ? kDarkForeground : kLightForeground);
}

std::optional<double> relativeLuminance(std::string_view color) {
  const std::optional<rgb> c = parseHexRGB(color);
  if (!c) return std::nullopt;
  return 0.2126 * linearizeSRGB(c->r) + 0.7152 * linearizeSRGB(c->g) + 0.0722 * linearizeSRGB(c->b);
}

double linearizeSRGB(int v) {
  const double c = v / 255.0;
  if (c <= 0.04045) return c / 12.92;
  return std::pow((c + 0.055) / 1.055, 2.4);
}

std::optional<rgb> parseHexRGB(std::string_view color) {
  if (color.starts_with('#')) color.remove_prefix(1);
  if (color.size() != 6) return std::nullopt;
  int v[6];
  for (size_t i = 0; i < 6; ++i) {
    v[i] = hexValue(color[i]);
    if (v[i] < 0) return std::nullopt;
  }
  return rgb{v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]};
}

base::Error Session::SetWindowStyle(const base::Context& ctx, std::string_view target, std::string_view foreground,
                                    std::string_view background) {
  if (target.empty() || foreground.empty() || background.empty()) return {};
  const std::string style = "fg=" + std::string(foreground) + ",bg=" + std::string(background);
  for (std::string_view option : {"window-style", "window-active-style"}) {
    Reply r = runCommand(ctx, "set-option -w -t " + tmuxcli::Quote(target) + " " + std::string(option) + " " +
                                  tmuxcli::Quote(style));
    if (r.Err) return wrapControlActionError("tmux set-option " + std::string(option) + " failed", r.Err);
  }
  return {};
}

base::Error Session::UnsetWindowStyleBg(const base::Context& ctx, std::string_view target) {
  if (target.empty()) return {};
  for (std::string_view option : {"window-style", "window-active-style"}) {
    Reply r = runCommand(ctx, "set-option -uw -t " + tmuxcli::Quote(target) + " " + std::string(option));
    if (r.Err) return wrapControlActionError("tmux set-option -u " + std::string(option) + " failed", r.Err);
  }
  return {};
}

}  // namespace corvanta::tmuxcontrol
