// The running executable and the version a built executable reports: what
// the restarter needs before it replaces the process image with a new build.
#pragma once

#include <string>

#include "base/context/context.h"
#include "base/error/error.h"

namespace corvanta::update {

// The system could not name the running executable.
inline const base::Error& ErrExecutablePathUnknown = base::Sentinel("cannot find executable path");

// The absolute path of the running executable with symbolic links resolved.
base::Result<std::string> ResolveExecutablePath();

// Runs `path version` under `ctx` (bounded to 10 s when `ctx` has no
// deadline) and returns its combined output, trimmed. A start failure or a
// non-zero exit is the run's error followed by ": " and the trimmed output.
base::Result<std::string> BinaryVersionAtPath(const base::Context& ctx, const std::string& path);

namespace detail {
// ResolveExecutablePath over a path as the system reported it and the
// directory the process started in.
base::Result<std::string> resolveExecutable(const std::string& reported, const std::string& start_dir);
}  // namespace detail

}  // namespace corvanta::update
