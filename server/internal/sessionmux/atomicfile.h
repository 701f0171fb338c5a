// Atomic replacement of a small state file, shared by the stores of session
// data: each store words the failure of every step in its own texts.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace corvanta::sessionmux {

// The step of WriteFileAtomic that failed.
enum class WriteStep { kCreateTemp, kChmodTemp, kWriteTemp, kSyncTemp, kCloseTemp, kRename, kSyncDir };

struct WriteFailure {
  WriteStep step = WriteStep::kCreateTemp;
  base::Error cause;  // null on success
  explicit operator bool() const { return static_cast<bool>(cause); }
  // The new content replaced the old file (only the directory flush failed).
  bool replaced() const { return cause && step == WriteStep::kSyncDir; }
};

// Writes `data` to an exclusively created temporary file named
// `temp_prefix` + random part + ".tmp" in the directory of `path`, sets mode
// 0600, flushes, closes and renames it over `path`, then flushes the
// directory with `sync_dir`. Before the rename every failure removes the
// temporary file.
WriteFailure WriteFileAtomic(const std::string& path, std::string_view data, std::string_view temp_prefix,
                             const std::function<base::Error(const std::string& dir)>& sync_dir);

// Creates `dir` and its missing parents with mode 0700; an existing
// directory (also through a link) is fine. Failures are "mkdir <dir>: ...".
base::Error MkdirAll(const std::string& dir);

// Opens `dir`, flushes it to stable storage and closes it. Failures are
// "open <dir>: ..." or "sync <dir>: ..." path errors.
base::Error SyncDir(const std::string& dir);

}  // namespace corvanta::sessionmux
