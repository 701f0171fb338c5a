#include "server/internal/app/notsent_lowat.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "server/internal/applog/applog.h"

namespace corvanta::app {

base::Error setTCPNotsentLowatOn(int fd) {
  if (fd < 0) return base::SyscallErr("setsockopt", EINVAL);
  const int value = kTCPNotsentLowat;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value) != 0) {
    return base::SyscallErr("setsockopt", errno);
  }
  return {};
}

std::atomic<notsentLowatFunc> setTCPNotsentLowat{&setTCPNotsentLowatOn};

void applyNotsentLowat(int fd, std::string_view remote) {
  if (base::Error err = setTCPNotsentLowat.load()(fd)) {
    applog::Warn("SERVER", "TCP_NOTSENT_LOWAT on %s failed: %v", remote, err);
  }
}

}  // namespace corvanta::app
