// Small text helpers shared by the files of this package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvanta::tmuxcontrol::detail {

// `s` without leading and trailing white space.
std::string trimmed(std::string_view s);
// The fields of `s` between runs of ASCII white space.
std::vector<std::string_view> fields(std::string_view s);

}  // namespace corvanta::tmuxcontrol::detail
