#include "server/internal/ptyproc/file.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace corvanta::ptyproc {

namespace {

void CloseQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

void Poke(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void Drain(int fd) {
  uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(fd, &v, sizeof v);
}

}  // namespace

File::File(int fd, std::string name, const base::Clock& clock)
    : name_(std::move(name)),
      clock_(clock),
      fd_(fd),
      closeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      deadlineFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

File::~File() {
  // Nobody else holds the file any more, so no operation is in flight. No
  // error values here: a task may drop the last holder during process exit.
  if (!closed_) CloseQuietly(fd_);
  CloseQuietly(closeFd_);
  CloseQuietly(deadlineFd_);
}

int File::Fd() const {
  std::lock_guard lock(mu_);
  return closed_ ? -1 : fd_;
}

bool File::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++inFlight_;
  return true;
}

void File::leave() {
  std::lock_guard lock(mu_);
  if (--inFlight_ == 0) idle_.notify_all();
}

base::Error File::WithFd(const std::function<base::Error(int fd)>& fn) {
  if (!enter()) return base::ErrClosed;
  base::Error err = fn(fd_);
  leave();
  return err;
}

ssize_t File::readStep(char* buf, size_t len, bool wait, base::Error* err) {
  // A reader that just drained the descriptor waits before it reads again:
  // the read would only say what the last one said.
  bool poll_first = wait && drained_.exchange(false, std::memory_order_relaxed);
  for (;;) {
    if (poll_first) {
      poll_first = false;
      if (!pollReadable(err)) return -1;
    }
    ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) return n;
    if (errno == EIO) return 0;  // the other side is gone: end of output
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      *err = base::PathErr("read", name_, errno);
      return -1;
    }
    if (!wait) {
      drained_.store(true, std::memory_order_relaxed);
      return kNotReady;
    }
    if (!pollReadable(err)) return -1;
  }
}

bool File::pollReadable(base::Error* err) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {closeFd_, POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
    *err = base::PathErr("read", name_, errno);
    return false;
  }
  if (fds[1].revents != 0) {
    *err = base::ErrClosed;
    return false;
  }
  return true;
}

base::Result<size_t> File::Read(char* buf, size_t len) {
  if (!enter()) return base::ErrClosed;
  base::Error err;
  const ssize_t n = readStep(buf, len, true, &err);
  leave();
  if (n < 0) return err;
  return static_cast<size_t>(n);
}

base::Result<size_t> File::ReadAvailable(char* buf, size_t len) {
  if (!enter()) return base::ErrClosed;
  base::Error err;
  ssize_t n = readStep(buf, len, true, &err);
  if (n > 0) {
    size_t got = static_cast<size_t>(n);
    // Nothing ready, the end or a failure: deliver what was read. The end
    // and failures last, so the next call meets them again.
    base::Error later;
    while (got < len && (n = readStep(buf + got, len - got, false, &later)) > 0) got += static_cast<size_t>(n);
    n = static_cast<ssize_t>(got);
  }
  leave();
  if (n < 0) return err;
  return static_cast<size_t>(n);
}

void File::pokeWriter() { Poke(deadlineFd_); }

void File::SetWriteDeadline(std::optional<base::Time> deadline) {
  {
    std::lock_guard lock(mu_);
    writeDeadline_ = deadline;
  }
  pokeWriter();
}

base::Error File::Write(std::string_view data, size_t* written) {
  std::lock_guard write_lock(writeMu_);
  size_t done = 0;
  if (written != nullptr) *written = 0;
  if (!enter()) return base::ErrClosed;
  base::Error err;
  while (done < data.size()) {
    std::optional<base::Time> deadline;
    {
      std::lock_guard lock(mu_);
      deadline = writeDeadline_;
    }
    int timeout_ms = -1;
    if (deadline) {
      base::Duration left = deadline->Sub(clock_.Now());
      if (left <= base::Duration(0)) {
        err = base::PathErr("write", name_, ErrDeadlineExceeded);
        break;
      }
      const int64_t ms = (left.Nanoseconds() + 999'999) / 1'000'000;
      timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      err = base::PathErr("write", name_, errno);
      break;
    }
    pollfd fds[3] = {{fd_, POLLOUT, 0}, {closeFd_, POLLIN, 0}, {deadlineFd_, POLLIN, 0}};
    if (::poll(fds, 3, timeout_ms) < 0 && errno != EINTR) {
      err = base::PathErr("write", name_, errno);
      break;
    }
    if (fds[1].revents != 0) {
      err = base::ErrClosed;
      break;
    }
    if (fds[2].revents != 0) Drain(deadlineFd_);
  }
  leave();
  if (written != nullptr) *written = done;
  return err;
}

base::Error File::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return base::ErrClosed;
  closed_ = true;
  Poke(closeFd_);
  idle_.wait(lock, [this] { return inFlight_ == 0; });
  if (::close(fd_) != 0) return base::PathErr("close", name_, errno);
  return {};
}

base::Result<std::shared_ptr<File>> PreparePollableMaster(int fd, std::string name, const base::Clock& clock) {
  if (fd < 0) return base::Errno(EINVAL);
  std::vector<base::Error> errs;
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    errs.push_back(base::SyscallErr("dup", errno));
  } else {
    int flags = ::fcntl(dup, F_GETFL);
    if (flags < 0 || ::fcntl(dup, F_SETFL, flags | O_NONBLOCK) < 0) {
      errs.push_back(base::SyscallErr("setnonblock", errno));
    }
  }
  if (!errs.empty()) {
    CloseQuietly(dup);
    return base::Join(errs);
  }
  if (::close(fd) != 0) {
    const int close_errno = errno;
    ::close(dup);
    return base::PathErr("close", name, close_errno);
  }
  return std::make_shared<File>(dup, std::move(name), clock);
}

}  // namespace corvanta::ptyproc
