#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/net/net.h"
#include "server/internal/netadapter/fdconn.h"

namespace corvanta::netadapter {
namespace detail {

std::string SockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    port = ntohs(a.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    port = ntohs(a.sin6_port);
  } else {
    return "";
  }
  return base::net::JoinHostPort(host, std::to_string(port));
}

namespace {
std::string NameText(int fd, int (*name)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (name(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(ss);
}
}  // namespace

std::string LocalText(int fd) { return NameText(fd, ::getsockname); }
std::string PeerText(int fd) { return NameText(fd, ::getpeername); }

FdConn::FdConn(int fd, std::string local, std::string remote)
    : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

FdConn::~FdConn() {
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void FdConn::SetReadDeadline(base::Time t) {
  std::lock_guard lock(mu_);
  read_deadline_ = t;
}

void FdConn::SetWriteDeadline(base::Time t) {
  std::lock_guard lock(mu_);
  write_deadline_ = t;
}

base::Error FdConn::WaitReady(short events, const base::Time& deadline) {
  // Deadlines are checked in slices so that a deadline moved while waiting
  // is noticed; Close wakes the poll through shutdown.
  int timeout_ms = 100;
  if (!deadline.IsZero()) {
    base::Duration left = deadline.Sub(base::Time::Now());
    if (left <= base::Duration(0)) return ErrTimeout;
    timeout_ms = static_cast<int>(std::min<int64_t>(left.Milliseconds() + 1, 100));
  }
  pollfd p{fd_.load(), events, 0};
  if (p.fd < 0 || closed_) return ErrClosedConn;
  if (::poll(&p, 1, timeout_ms) < 0 && errno != EINTR) return base::SyscallErr("poll", errno);
  return {};
}

base::Result<size_t> FdConn::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (closed_) return ErrClosedConn;
    base::Time deadline;
    {
      std::lock_guard lock(mu_);
      deadline = read_deadline_;
    }
    if (!deadline.IsZero() && !base::Time::Now().Before(deadline)) return ErrTimeout;
    ssize_t n = ::read(fd_.load(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return closed_ ? ErrClosedConn : ErrEOF;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::SyscallErr("read", errno);
    if (auto err = WaitReady(POLLIN, deadline)) return err;
  }
}

base::Error FdConn::Write(std::span<const char> data) {
  while (!data.empty()) {
    if (closed_) return ErrClosedConn;
    base::Time deadline;
    {
      std::lock_guard lock(mu_);
      deadline = write_deadline_;
    }
    if (!deadline.IsZero() && !base::Time::Now().Before(deadline)) return ErrTimeout;
    ssize_t n = ::send(fd_.load(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::SyscallErr("write", errno);
    if (auto err = WaitReady(POLLOUT, deadline)) return err;
  }
  return {};
}

base::Error FdConn::Close() {
  if (closed_.exchange(true)) return {};
  // shutdown wakes blocked calls; the descriptor itself is closed by the
  // destructor so that it cannot be reused under a poll in progress.
  int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  return {};
}

base::Error FdConn::CloseWrite() {
  int fd = fd_.load();
  if (fd < 0 || closed_) return ErrClosedConn;
  if (::shutdown(fd, SHUT_WR) != 0) return base::SyscallErr("shutdown", errno);
  return {};
}

int FdConn::ReleaseFd() {
  if (closed_) return -1;
  int fd = fd_.exchange(-1);
  if (fd >= 0) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
}

}  // namespace detail

base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, std::string_view address,
                                            base::Duration timeout) {
  if (base::Error err = ctx.Err()) return err;
  // The context's end makes the descriptor readable, which stops the connect.
  // The callback shares the descriptor: it may still run after the dial.
  struct wakeFd {
    explicit wakeFd(int f) : fd(f) {}
    wakeFd(const wakeFd&) = delete;
    wakeFd& operator=(const wakeFd&) = delete;
    ~wakeFd() { ::close(fd); }
    const int fd;
  };
  int made = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made < 0) return base::SyscallErr("eventfd", errno);
  auto wake = std::make_shared<wakeFd>(made);
  std::function<bool()> stop = base::AfterFunc(ctx, [wake] {
    uint64_t one = 1;
    (void)!::write(wake->fd, &one, sizeof one);
  });
  base::Result<int> fd = base::net::DialTCPTimeout(address, timeout, wake->fd);
  stop();
  if (!fd) {
    if (base::Is(fd.error(), base::net::ErrDialCanceled) && ctx.Err()) return ctx.Err();
    return fd.error();
  }
  return std::unique_ptr<Conn>(std::make_unique<detail::FdConn>(*fd, detail::LocalText(*fd), detail::PeerText(*fd)));
}

base::Result<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>> NewConnPair(std::string first_addr,
                                                                                 std::string second_addr) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::SyscallErr("socketpair", errno);
  std::unique_ptr<Conn> a = std::make_unique<detail::FdConn>(fds[0], first_addr, second_addr);
  std::unique_ptr<Conn> b = std::make_unique<detail::FdConn>(fds[1], second_addr, first_addr);
  return std::make_pair(std::move(a), std::move(b));
}

}  // namespace corvanta::netadapter
