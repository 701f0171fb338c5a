// Where the source tree is, for tests that read fixtures or run the Node peers.
#pragma once

#include <string>
#include <string_view>

namespace corvanta::testing {

// The source root, without a trailing slash.
std::string SourceDir();

// `relative` under the source root.
std::string SourcePath(std::string_view relative);

}  // namespace corvanta::testing
