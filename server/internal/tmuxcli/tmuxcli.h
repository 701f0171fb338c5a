// Which tmux the server runs and where its server socket lies.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace corvanta::tmuxcli {

// Answers an environment name with its value; "" means unset.
using Getter = std::function<std::string(const std::string& name)>;

inline constexpr int kMinMajor = 3;
inline constexpr int kMinMinor = 2;

// CORVANTA_TMUX_BIN, trimmed: "" when unset; otherwise an absolute path of an
// executable file, returned unchanged.
base::Result<std::string> BinaryOverride(const Getter& getter);

// Looks for a tmux of at least 3.2 on the getter's PATH and the standard
// directories.
base::Result<std::string> Discover(const Getter& getter);

// Trimmed and cleaned; "" gives /tmp/tmux-<uid>/default; relative paths are
// refused.
base::Result<std::string> NormalizeSocketPath(std::string_view text);
// NormalizeSocketPath of a non-blank `text`; otherwise the default socket
// under $TMUX_TMPDIR (or /tmp).
base::Result<std::string> ResolveSocketPath(std::string_view text, const Getter& getter);

// Whether tmux -V output names a version of at least 3.2 (or none at all).
bool VersionOutputMeetsMin(std::string_view output);

namespace detail {
// The first "<digits>.<digits>" in the text.
bool parseTmuxVersion(std::string_view text, int* major, int* minor);
}  // namespace detail

}  // namespace corvanta::tmuxcli
