#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/format/format.h"
#include "base/net/net.h"

namespace base::net {
namespace {

// A resolved TCP endpoint and its text for error messages.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;
};

Error OpErr(std::string_view op, std::string_view network, std::optional<std::string> address,
            Error cause) {
  return Error(std::make_shared<OpError>(std::string(op), std::string(network), std::move(address),
                                         std::move(cause)));
}

Error AddrErr(std::string why, std::string_view addr) {
  return Error(std::make_shared<AddrError>(std::move(why), std::string(addr)));
}

// A decimal port, optionally signed, in 0..65535. Names of services are not
// looked up.
Result<uint16_t> ParsePort(std::string_view port) {
  if (port.empty()) return uint16_t{0};
  std::string_view digits = port;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return AddrErr("unknown port", port);
    value = std::min(value * 10 + (c - '0'), 1L << 20);  // saturates: any long number is out of range
  }
  if (negative && value != 0) return AddrErr("invalid port", port);
  if (value > 65535) return AddrErr("invalid port", port);
  return static_cast<uint16_t>(value);
}

// Resolves a numeric "host:port". An empty host is the wildcard address when
// `passive` (listening) and loopback otherwise; "localhost" is 127.0.0.1.
Result<Endpoint> ResolveTCP(std::string_view hostport, bool passive) {
  auto split = SplitHostPort(hostport);
  if (!split) return split.error();
  const auto& [host, port_text] = *split;
  auto port = ParsePort(port_text);
  if (!port) return port.error();

  Endpoint ep;
  IP ip;
  bool dual_stack_wildcard = passive && host.empty();
  if (dual_stack_wildcard) {
    ep.text = JoinHostPort("", std::to_string(*port));
  } else {
    if (host.empty() || host == "localhost") {
      ip = IP::V4(127, 0, 0, 1);
    } else {
      auto parsed = ParseIP(host);
      if (!parsed) return Errorf("lookup %s: host names are not resolved, use an IP address", host);
      ip = *parsed;
    }
    ep.text = JoinHostPort(ip.String(), std::to_string(*port));
  }
  if (!dual_stack_wildcard && ip.Is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ep.addr);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(*port);
    auto b = ip.As4();
    std::memcpy(&sa->sin_addr, b.data(), b.size());
    ep.len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ep.addr);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(*port);
    std::memcpy(&sa->sin6_addr, ip.As16().data(), 16);
    ep.len = sizeof(sockaddr_in6);
  }
  return ep;
}

// connect(2) that finishes a connection interrupted by a signal instead of
// reporting it as failed. Returns 0 or an errno.
int ConnectFd(int fd, const sockaddr* addr, socklen_t len) {
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINTR) return errno;
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int err = 0;
  socklen_t err_len = sizeof(err);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0) return errno;
  return err;
}

// Waits for a non-blocking connect to finish, at most `timeout_ms` (-1: no
// limit), or until `cancel_fd` (-1: none) is readable. Returns 0 or an errno
// (ETIMEDOUT, ECANCELED for the cancel descriptor).
int FinishConnect(int fd, int timeout_ms, int cancel_fd) {
  pollfd p[2] = {{fd, POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
  const nfds_t n = cancel_fd >= 0 ? 2 : 1;
  for (;;) {
    int ready = ::poll(p, n, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;  // the remaining time is not tracked: a signal is rare here
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    if (n == 2 && (p[1].revents & POLLIN) != 0) return ECANCELED;
    break;
  }
  int err = 0;
  socklen_t err_len = sizeof(err);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0) return errno;
  return err;
}

// Opens a close-on-exec stream socket and connects it; the failing call is
// named in the error.
Result<int> Connect(int family, const sockaddr* addr, socklen_t len) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SyscallErr("socket", errno);
  if (int err = ConnectFd(fd, addr, len); err != 0) {
    ::close(fd);
    return SyscallErr("connect", err);
  }
  return fd;
}

}  // namespace

Result<int> DialTCP(std::string_view hostport) {
  if (hostport.empty()) return OpErr("dial", "tcp", std::nullopt, New("missing address"));
  auto ep = ResolveTCP(hostport, /*passive=*/false);
  if (!ep) return OpErr("dial", "tcp", std::nullopt, ep.error());
  auto fd = Connect(ep->addr.ss_family, reinterpret_cast<const sockaddr*>(&ep->addr), ep->len);
  if (!fd) return OpErr("dial", "tcp", ep->text, fd.error());
  return fd;
}

Result<int> DialTCPTimeout(std::string_view hostport, Duration timeout, int cancel_fd) {
  if (hostport.empty()) return OpErr("dial", "tcp", std::nullopt, New("missing address"));
  auto ep = ResolveTCP(hostport, /*passive=*/false);
  if (!ep) return OpErr("dial", "tcp", std::nullopt, ep.error());
  int fd = ::socket(ep->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return OpErr("dial", "tcp", ep->text, SyscallErr("socket", errno));
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ep->addr), ep->len) != 0) {
    err = errno;
    if (err == EINPROGRESS || err == EINTR) {
      const int64_t ms = timeout > Duration(0) ? std::max<int64_t>(1, timeout.Milliseconds()) : -1;
      err = FinishConnect(fd, static_cast<int>(std::min<int64_t>(ms, INT32_MAX)), cancel_fd);
    }
  }
  if (err != 0) {
    ::close(fd);
    if (err == ECANCELED) return OpErr("dial", "tcp", ep->text, ErrDialCanceled);
    return OpErr("dial", "tcp", ep->text, SyscallErr("connect", err));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<int> DialUnix(std::string_view path) {
  if (path.empty()) return OpErr("dial", "unix", std::nullopt, New("missing address"));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path that does not fit, or that a NUL byte would cut short, must not
  // reach some other socket.
  if (path.size() >= sizeof(sa.sun_path) || path.find('\0') != std::string_view::npos) {
    return OpErr("dial", "unix", std::string(path), SyscallErr("connect", EINVAL));
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  auto fd = Connect(AF_UNIX, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
  if (!fd) return OpErr("dial", "unix", std::string(path), fd.error());
  return fd;
}

Result<int> ListenTCP(std::string_view hostport) {
  auto ep = ResolveTCP(hostport.empty() ? ":0" : hostport, /*passive=*/true);
  if (!ep) return OpErr("listen", "tcp", std::nullopt, ep.error());
  auto fail = [&](std::string_view syscall, int err, int fd) {
    if (fd >= 0) ::close(fd);
    return OpErr("listen", "tcp", ep->text, SyscallErr(std::string(syscall), err));
  };
  bool wildcard = ep->addr.ss_family == AF_INET6 &&
                  IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&ep->addr)->sin6_addr);
  int fd = ::socket(ep->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && errno == EAFNOSUPPORT && wildcard) {
    // No IPv6 here: the wildcard falls back to all IPv4 addresses.
    auto* sa = reinterpret_cast<sockaddr_in*>(&ep->addr);
    in_port_t port = reinterpret_cast<sockaddr_in6*>(&ep->addr)->sin6_port;
    ep->addr = {};
    sa->sin_family = AF_INET;
    sa->sin_port = port;
    sa->sin_addr.s_addr = htonl(INADDR_ANY);
    ep->len = sizeof(sockaddr_in);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return fail("socket", errno, -1);
  int on = 1, off = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
    return fail("setsockopt", errno, fd);
  }
  if (wildcard && ep->addr.ss_family == AF_INET6 &&
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) < 0) {
    return fail("setsockopt", errno, fd);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ep->addr), ep->len) < 0) {
    return fail("bind", errno, fd);
  }
  if (::listen(fd, SOMAXCONN) < 0) return fail("listen", errno, fd);
  return fd;
}

}  // namespace base::net
