// Where the tmux server socket lies, and the checks that its directory is a
// private directory of the current user. A bad directory is refused, never
// repaired.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"

namespace corvanta::tmuxcli {

// Answers an environment name with its value; "" means unset.
using Getter = std::function<std::string(const std::string& name)>;

// /tmp/tmux-<uid>/default, whatever TMUX_TMPDIR says.
std::string DefaultSocketPath();
// Trimmed and cleaned; "" gives DefaultSocketPath(); relative paths are
// refused.
base::Result<std::string> NormalizeSocketPath(std::string_view text);
// <TMUX_TMPDIR or /tmp>/tmux-<uid>/<name or "default">; without a getter
// the base is always /tmp.
std::string SocketPathForName(const Getter& getter, std::string_view name);
// NormalizeSocketPath of a non-blank `text`; otherwise the default socket
// under $TMUX_TMPDIR (or /tmp).
base::Result<std::string> ResolveSocketPath(std::string_view text, const Getter& getter);
// The socket part of a $TMUX value ("socket,pid,index").
std::string SocketPathFromTMUXValue(std::string_view value);
// The socket of $TMUX, else the default socket for the getter.
std::string SocketPathFromEnv(const Getter& getter);

// Creates the socket's directory (mode 0700) when missing and checks that it
// is a real directory of mode 0700 owned by the current user.
base::Error EnsureSocketDir(std::string_view socket_path);
base::Error EnsureSocketDirWithSource(std::string_view socket_path, std::string_view source);

// The start-up decision on the socket path.
struct PreparedSocket {
  std::string Path;
  std::string Source;
  bool Rebaked = false;  // the configured path's directory was gone: the default is used
  std::string PreviousPath;

  // EnsureSocketDirWithSource of Path and Source.
  base::Error EnsureDir() const;
};
// Inspects (and creates nothing): TMUX_TMPDIR must be a real directory of
// the current user; a configured socket whose directory no longer exists is
// replaced by the default one.
base::Result<PreparedSocket> EvaluateStickySocket(std::string_view configured, std::string_view source,
                                                  const Getter& getter);

namespace detail {
// The process's user id; replaced only by tests.
extern std::function<int64_t()> currentUID;
// The owner of a file, when the record carries one; replaced only by tests.
extern std::function<std::pair<int64_t, bool>(const struct stat&)> lookupOwnerUID;
}  // namespace detail

}  // namespace corvanta::tmuxcli
