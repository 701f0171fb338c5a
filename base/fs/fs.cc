#include "base/fs/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/rand/rand.h"

namespace base::fs {

namespace detail {
std::function<void(const std::string& path)> after_check_hook;
}  // namespace detail

std::string RefusalError::Message() const {
  std::string reason;
  switch (kind_) {
    case RefusalKind::kSymlink:
      reason = "is a symbolic link";
      break;
    case RefusalKind::kNotRegular:
      reason = "not a regular file";
      break;
    case RefusalKind::kTooLarge:
      reason = "file is larger than " + std::to_string(limit_) + " bytes";
      break;
    case RefusalKind::kChanged:
      reason = "file changed while being opened";
      break;
    case RefusalKind::kWrongOwner:
      reason = "not owned by the current user";
      break;
  }
  return op_ + " " + path_ + ": " + reason;
}

namespace {

Error Refuse(RefusalKind kind, const char* op, const std::string& path, int64_t limit = 0) {
  return Error(std::make_shared<RefusalError>(kind, op, path, limit));
}

// Closes a descriptor when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() { Reset(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports close's own failure (a lost write shows up here on some file systems).
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error StepErr(WriteStep step, Error cause) { return Error(std::make_shared<WriteError>(step, std::move(cause))); }

// Writes, flushes and closes the temporary file and runs the caller's check;
// the caller removes the file when this fails.
Error FillTemp(ScopedFd& fd, const std::string& temp, std::string_view data, mode_t mode, const WriteOptions& options) {
  if (::fchmod(fd.get(), mode & 07777) != 0) return StepErr(WriteStep::kChmodTemp, PathErr("chmod", temp, errno));
  if (Error err = WriteAll(fd.get(), data, temp)) return StepErr(WriteStep::kWriteTemp, err);
  if (options.sync && ::fsync(fd.get()) != 0) return StepErr(WriteStep::kSyncTemp, PathErr("sync", temp, errno));
  if (fd.Close() != 0) return StepErr(WriteStep::kCloseTemp, PathErr("close", temp, errno));
  if (options.check) {
    if (Error err = options.check(temp)) return StepErr(WriteStep::kCheck, err);
  }
  return {};
}

}  // namespace

Error SyncDir(const std::string& dir) {
  ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return PathErr("open", dir, errno);
  if (::fsync(fd.get()) != 0) return PathErr("sync", dir, errno);
  if (fd.Close() != 0) return PathErr("close", dir, errno);
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, const WriteOptions& options) {
  const size_t slash = path.rfind('/');
  // The temporary file goes beside `path` as written, so that the rename
  // stays within one directory even when the path runs through links.
  const std::string dir_prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string pattern = options.temp_pattern;
  if (pattern.empty()) {
    // Appended piecewise: prepending a literal trips a false -Wrestrict in GCC 12 at -O3.
    pattern += '.';
    pattern.append(path, slash + 1);
    pattern += ".tmp-*";
  }
  const size_t star = pattern.rfind('*');

  std::string temp;
  ScopedFd fd;
  // A name clash is only possible with a leftover of an earlier crash or a
  // concurrent writer; a few fresh names settle it.
  for (int attempt = 0; attempt < 8 && fd.get() < 0; ++attempt) {
    Result<std::string> digits = rand::Digits(12);
    if (!digits) return StepErr(WriteStep::kCreateTemp, digits.error());
    temp = dir_prefix + (star == std::string::npos
                             ? pattern + *digits
                             : pattern.substr(0, star) + *digits + pattern.substr(star + 1));
    int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (raw < 0 && errno != EEXIST) return StepErr(WriteStep::kCreateTemp, PathErr("open", temp, errno));
    fd.Reset(raw);
  }
  if (fd.get() < 0) return StepErr(WriteStep::kCreateTemp, PathErr("open", temp, EEXIST));

  Error err = FillTemp(fd, temp, data, mode, options);
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) {
    err = StepErr(WriteStep::kRename, LinkErr("rename", temp, path, errno));
  }
  if (err) {
    fd.Reset();
    ::unlink(temp.c_str());
    return err;
  }

  if (!options.sync) return {};
  Error sync_err = options.sync_dir ? options.sync_dir(dir) : SyncDir(dir);
  if (sync_err && options.report_directory_sync_error) return StepErr(WriteStep::kSyncDir, sync_err);
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return PathErr("open", path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("read", path, errno);
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadRegularFileLimited(const std::string& path, int64_t limit) {
  limit = std::max<int64_t>(limit, 0);
  struct stat seen {};
  // Reported as "open" so callers see the usual missing-file text.
  if (::lstat(path.c_str(), &seen) != 0) return PathErr("open", path, errno);
  if (S_ISLNK(seen.st_mode)) return Refuse(RefusalKind::kSymlink, "read", path);
  if (!S_ISREG(seen.st_mode)) return Refuse(RefusalKind::kNotRegular, "read", path);
  if (seen.st_size > limit) return Refuse(RefusalKind::kTooLarge, "read", path, limit);

  if (detail::after_check_hook) detail::after_check_hook(path);

  // O_NONBLOCK: a FIFO swapped in after the check must not block the open.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ELOOP) return Refuse(RefusalKind::kChanged, "read", path);
    return PathErr("open", path, errno);
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return PathErr("stat", path, errno);
  // The type is compared too: a freed inode number can come back at once as a FIFO.
  if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino || !S_ISREG(opened.st_mode)) {
    return Refuse(RefusalKind::kChanged, "read", path);
  }

  // Read one byte past the limit so that a file that grew since the check is caught.
  const size_t cap = static_cast<size_t>(limit) + 1;
  std::string out;
  out.resize(std::min<size_t>(cap, static_cast<size_t>(std::max<off_t>(opened.st_size, 0)) + 1));
  size_t used = 0;
  while (used < cap) {
    if (used == out.size()) out.resize(std::min(cap, out.size() * 2));
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("read", path, errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > static_cast<size_t>(limit)) return Refuse(RefusalKind::kTooLarge, "read", path, limit);
  out.resize(used);
  return out;
}

Error MkdirAll(const std::string& path, mode_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathErr("mkdir", path, ENOTDIR);
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (Error err = MkdirAll(path.substr(0, j - 1), perm)) return err;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    const int mkdir_errno = errno;
    // Someone else may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathErr("mkdir", path, mkdir_errno);
  }
  return {};
}

Error MkdirAllPrivate(const std::string& path, const PrivateDirOptions& options) {
  if (Error err = MkdirAll(path, 0700)) return err;
  // Checked and tightened through one descriptor, so a directory swapped
  // for a link in between cannot redirect the chmod.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int open_errno = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Refuse(RefusalKind::kSymlink, "mkdir", path);
    return PathErr("open", path, open_errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return PathErr("stat", path, errno);
  const uid_t owner = options.expected_owner ? options.expected_owner() : ::geteuid();
  if (st.st_uid != owner) return Refuse(RefusalKind::kWrongOwner, "mkdir", path);
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return PathErr("chmod", path, errno);
  return {};
}

// One per lock path in this process: flock alone would also serialise the
// threads (each FileLock has its own open file description), but waiting
// here keeps a blocked thread out of the kernel and lets TryLock answer
// without touching the file. Unlike std::shared_mutex it may be released by
// another thread than the one that took it.
struct FileLock::PathMutex {
  std::mutex mu;
  std::condition_variable freed;
  int shared = 0;  // holders in shared mode; guarded by mu
  bool exclusive = false;

  bool FreeFor(LockMode mode) const { return !exclusive && (mode == LockMode::kShared || shared == 0); }
  void Take(LockMode mode) {
    if (mode == LockMode::kShared) {
      ++shared;
    } else {
      exclusive = true;
    }
  }
  void Release(LockMode mode) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (mode == LockMode::kShared) {
        --shared;
      } else {
        exclusive = false;
      }
    }
    freed.notify_all();
  }
};

namespace {

std::mutex registry_mu;
std::map<std::string, std::weak_ptr<FileLock::PathMutex>>& Registry() {
  static auto* registry = new std::map<std::string, std::weak_ptr<FileLock::PathMutex>>();
  return *registry;
}

}  // namespace

FileLock::FileLock(std::string path) : path_(std::move(path)) {
  std::lock_guard<std::mutex> lock(registry_mu);
  std::weak_ptr<PathMutex>& slot = Registry()[path_];
  mutex_ = slot.lock();
  if (!mutex_) {
    mutex_ = std::make_shared<PathMutex>();
    slot = mutex_;
  }
}

FileLock::~FileLock() {
  Unlock();
  std::lock_guard<std::mutex> lock(registry_mu);
  mutex_.reset();
  auto it = Registry().find(path_);
  if (it != Registry().end() && it->second.expired()) Registry().erase(it);
}

Error FileLock::Lock(LockMode mode) {
  bool taken = false;
  return Acquire(mode, true, &taken);
}

Result<bool> FileLock::TryLock(LockMode mode) {
  bool taken = false;
  if (Error err = Acquire(mode, false, &taken)) return err;
  return taken;
}

Error FileLock::Acquire(LockMode mode, bool wait, bool* taken) {
  if (fd_ >= 0) {
    *taken = true;
    return {};
  }
  {
    std::unique_lock<std::mutex> lock(mutex_->mu);
    if (wait) {
      mutex_->freed.wait(lock, [&] { return mutex_->FreeFor(mode); });
    } else if (!mutex_->FreeFor(mode)) {
      return {};
    }
    mutex_->Take(mode);
  }
  ScopedFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) {
    const int open_errno = errno;
    mutex_->Release(mode);
    return PathErr("open", path_, open_errno);
  }
  const int op = (mode == LockMode::kShared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  int rc;
  do {
    rc = ::flock(fd.get(), op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int flock_errno = errno;
    mutex_->Release(mode);
    if (flock_errno == EWOULDBLOCK && !wait) return {};
    return PathErr("flock", path_, flock_errno);
  }
  fd_ = fd.Release();
  mode_ = mode;
  *taken = true;
  return {};
}

Error FileLock::Unlock() {
  if (fd_ < 0) return {};
  Error err;
  if (::flock(fd_, LOCK_UN) != 0) err = PathErr("flock", path_, errno);
  if (::close(fd_) != 0 && !err) err = PathErr("close", path_, errno);
  fd_ = -1;
  mutex_->Release(mode_);
  return err;
}

}  // namespace base::fs
