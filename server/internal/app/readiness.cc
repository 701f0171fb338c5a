#include "server/internal/app/readiness.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/format/format.h"
#include "base/process/process.h"

namespace corvanta::app {

const base::Error& ErrStartupAborted = base::Sentinel("startup aborted before systemd ready");

namespace {

constexpr char kNotifySocketEnv[] = "NOTIFY_SOCKET";
constexpr time_t kNotifySendLimitSeconds = 1;

base::Error notifyErr(const std::string& syscall, int errnum) {
  return base::Errorf("systemd notify: %w", base::SyscallErr(syscall, errnum));
}

}  // namespace

base::Error signalHTTPReady(const base::Context& signalCtx, const base::Context& shutdownCtx,
                            const std::function<base::Error()>& notify) {
  if (signalCtx.Err() || shutdownCtx.Err()) return ErrStartupAborted;
  if (!notify) return {};
  return notify();
}

base::Error notifySystemdReady() {
  std::string socket = base::process::Env::Current().Get(kNotifySocketEnv).value_or("");
  return notifySystemdState(socket, "READY=1", [](const std::string& name) { (void)base::process::Unsetenv(name); });
}

base::Error notifySystemdState(std::string_view socket, std::string_view state,
                               const std::function<void(const std::string& name)>& unset) {
  if (socket.empty()) return {};
  // No program started later may think it is the service.
  if (unset) unset(kNotifySocketEnv);
  if (state.empty()) return base::New("systemd notify: empty state");
  return writeSystemdNotify(socket, state);
}

base::Result<unixDatagramAddr> systemdNotifyUnixAddr(std::string_view socket) {
  if (socket.empty()) return base::New("systemd notify: empty NOTIFY_SOCKET");
  unixDatagramAddr out;
  out.addr.sun_family = AF_UNIX;
  if (socket.size() > sizeof(out.addr.sun_path)) return notifyErr("connect", EINVAL);
  std::memcpy(out.addr.sun_path, socket.data(), socket.size());
  size_t name_len = socket.size();
  if (socket.front() == '@') {
    out.addr.sun_path[0] = '\0';
  } else if (name_len < sizeof(out.addr.sun_path)) {
    ++name_len;  // a path keeps its terminating zero
  }
  out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_len);
  return out;
}

base::Error writeSystemdNotify(std::string_view socket, std::string_view state) {
  auto addr = systemdNotifyUnixAddr(socket);
  if (!addr.ok()) return addr.error();
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return notifyErr("socket", errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr->addr), addr->len) != 0) return notifyErr("connect", errno);
  timeval limit{kNotifySendLimitSeconds, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) return notifyErr("setsockopt", errno);
  ssize_t n;
  do {
    n = ::send(fd, state.data(), state.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return notifyErr("write", errno);
  return {};
}

}  // namespace corvanta::app
