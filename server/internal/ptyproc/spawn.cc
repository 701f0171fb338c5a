#include "server/internal/ptyproc/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <utility>

namespace corvanta::ptyproc {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

base::Result<Spawned> Spawn(const SpawnOptions& options) {
  // posix_openpt rather than openpty: both ends are close-on-exec from the
  // start, so no child started meanwhile by another thread inherits them.
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return base::PathErr("open", "/dev/ptmx", errno);
  if (::grantpt(master.get()) != 0) return base::SyscallErr("grantpt", errno);
  if (::unlockpt(master.get()) != 0) return base::SyscallErr("unlockpt", errno);
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return base::SyscallErr("ptsname", rc);
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) return base::PathErr("open", name, errno);
  winsize ws{};
  ws.ws_col = options.cols;
  ws.ws_row = options.rows;
  if (::ioctl(slave.get(), TIOCSWINSZ, &ws) != 0) return base::SyscallErr("ioctl", errno);

  base::process::Options po;
  po.path = options.path;
  po.argv = options.argv;
  po.env = options.env;
  po.dir = options.dir;
  po.in = base::process::Stdio::Fd(slave.get());
  po.out = base::process::Stdio::Fd(slave.get());
  po.err = base::process::Stdio::Fd(slave.get());
  po.new_session = true;
  po.controlling_terminal = true;
  base::Result<base::process::Process> proc = base::process::Start(std::move(po));
  if (!proc.ok()) return proc.error();

  auto file = PreparePollableMaster(master.get(), "/dev/ptmx");
  if (!file.ok()) return file.error();
  master.release();
  return Spawned{std::move(proc).value(), std::move(file).value()};
}

}  // namespace corvanta::ptyproc
