// Window style colours: normalising a colour and choosing a readable
// foreground for a background.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvanta::tmuxcontrol {

inline constexpr std::string_view kDarkForeground = "#24292f";
inline constexpr std::string_view kLightForeground = "#d1d5da";

// Foreground and background, each "#" and six lower-case hex digits.
struct WindowStyle {
  std::string Foreground;
  std::string Background;

  bool operator==(const WindowStyle&) const = default;
};

// "#rrggbb" in lower case from six hex digits, with or without one "#".
std::optional<std::string> NormalizeStyleBgColor(std::string_view color);
// An empty foreground becomes the one that contrasts best with the
// background.
std::optional<WindowStyle> NewWindowStyle(std::string_view foreground, std::string_view background);

std::string contrastForeground(std::string_view background);
std::optional<double> relativeLuminance(std::string_view color);
double linearizeSRGB(int v);
struct rgb {
  int r = 0, g = 0, b = 0;
};
std::optional<rgb> parseHexRGB(std::string_view color);

}  // namespace corvanta::tmuxcontrol
