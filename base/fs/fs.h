// State-file helpers: atomic replacement, strict bounded reads, private
// directories and advisory file locks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace base::fs {

// Why a strict file operation refused a path.
enum class RefusalKind {
  kSymlink,     // the path is a symbolic link
  kNotRegular,  // a directory, pipe, socket or device where a regular file was expected
  kTooLarge,    // the file holds more than the limit
  kChanged,     // the file that was opened is not the one that was checked
  kWrongOwner,  // the directory belongs to another user
};

// "<op> <path>: <reason>" for a refusal; platform failures stay PathErrors.
class RefusalError : public ErrorNode {
 public:
  RefusalError(RefusalKind kind, std::string op, std::string path, int64_t limit = 0)
      : kind_(kind), op_(std::move(op)), path_(std::move(path)), limit_(limit) {}
  RefusalKind kind() const { return kind_; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  std::string Message() const override;

 private:
  RefusalKind kind_;
  std::string op_, path_;
  int64_t limit_;
};

// The step of WriteFileAtomic that failed.
enum class WriteStep {
  kCreateTemp,  // choosing a name for and creating the temporary file
  kChmodTemp,
  kWriteTemp,
  kSyncTemp,
  kCloseTemp,
  kCheck,    // the caller's check of the complete temporary file
  kRename,   // moving the temporary file over the path
  kSyncDir,  // flushing the directory; the new content is already in place
};

// A failure of WriteFileAtomic: which step failed and why. It reads as its
// cause, which stays matchable (PathError, ErrNotExist, a check's error).
class WriteError : public ErrorNode {
 public:
  WriteError(WriteStep step, Error cause) : step_(step), cause_(std::move(cause)) {}
  WriteStep step() const { return step_; }
  const Error& cause() const { return cause_; }
  // The new content replaced the file; only the directory flush failed.
  bool replaced() const { return step_ == WriteStep::kSyncDir; }
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  WriteStep step_;
  Error cause_;
};

struct WriteOptions {
  // Runs on the complete, flushed temporary file before it replaces `path`;
  // an error aborts the write and is returned.
  std::function<Error(const std::string& temp_path)> check;
  // The temporary file's name in the directory of `path`: the last "*" is
  // replaced by random digits (appended when there is none). Empty means
  // "." + base name + ".tmp-*".
  std::string temp_pattern;
  // Flushes the directory of `path` ("." for a bare name) after the rename;
  // by default it is opened and fsync'ed ("open <dir>: ..." or
  // "sync <dir>: ..." on failure).
  std::function<Error(const std::string& dir)> sync_dir;
  // The new content is in place once the rename succeeds; a failed flush of
  // the directory afterwards only risks it on a crash, so by default it is
  // not reported. When reported it is a WriteError of step kSyncDir.
  bool report_directory_sync_error = false;
  // Flushes the temporary file before the rename and the directory after
  // it. Without, a crash may lose the new content: for files that only
  // mirror state held elsewhere.
  bool sync = true;
};

// Replaces `path` with `data` through a temporary file in the same directory
// (named after WriteOptions::temp_pattern), created exclusively with `mode`,
// flushed, renamed over `path`, then the directory flushed. Every failure is
// a WriteError; before the rename `path` is untouched and the temporary file
// is gone.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      const WriteOptions& options = {});

// Reads a regular file of at most `limit` bytes. Symbolic links, non-regular
// files, files over the limit and files swapped between the check and the
// open are refused with a RefusalError (op "read"); a missing file gives
// "open <path>: no such file or directory" matching ErrNotExist.
Result<std::string> ReadRegularFileLimited(const std::string& path, int64_t limit);

// Reads the whole file at `path`, following symbolic links, with no size
// limit: for files whose owner trusts their content. Failures read
// "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// Opens directory `dir`, flushes it to stable storage and closes it: after a
// file was created or renamed in it. The flush error wins over the close
// error.
Error SyncDir(const std::string& dir);

// Creates `path` and missing parents with `perm` (less the umask). An
// existing directory, also one reached through a symbolic link, is fine.
// Failures read "mkdir <dir>: <reason>".
Error MkdirAll(const std::string& path, mode_t perm);

struct PrivateDirOptions {
  // The user that must own the directory; the effective user when unset.
  std::function<uid_t()> expected_owner;
};

// Creates `path` and missing parents with mode 0700. The final directory must
// not be a symbolic link and must belong to the expected owner; group and
// other permissions on it are removed (mode set to 0700).
Error MkdirAllPrivate(const std::string& path, const PrivateDirOptions& options = {});

// How a FileLock holds its file: shared holders coexist, an exclusive holder
// excludes everyone else.
enum class LockMode { kExclusive, kShared };

// An advisory lock on a lock file, held across processes (flock) and across
// threads of this process (a shared mutex per path), exclusive or shared.
// Unlocked on destruction.
class FileLock {
 public:
  explicit FileLock(std::string path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Blocks until the lock is held in `mode`. A held lock stays as it is.
  Error Lock(LockMode mode = LockMode::kExclusive);
  // Takes the lock in `mode` if that needs no waiting; false when another
  // holder is in the way.
  Result<bool> TryLock(LockMode mode = LockMode::kExclusive);
  // Removes the lock, then closes the file; reports the first failure of the
  // two. Does nothing when the lock is not held.
  Error Unlock();
  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  struct PathMutex;  // shared by the FileLocks of one path in this process

 private:
  Error Acquire(LockMode mode, bool wait, bool* taken);

  std::string path_;
  std::shared_ptr<PathMutex> mutex_;
  int fd_ = -1;
  LockMode mode_ = LockMode::kExclusive;
};

namespace detail {
// Runs between the check of a path and its open (tests swap the file there).
extern std::function<void(const std::string& path)> after_check_hook;
}  // namespace detail

}  // namespace base::fs
