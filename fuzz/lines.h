// Splits fuzz input into lines at line feeds, as line-based readers see it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvanta::fuzz {

inline std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace corvanta::fuzz
