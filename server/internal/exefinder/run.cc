// Bounded runs of outside programs: the version probe and the login shell.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/format/format.h"
#include "base/process/process.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "server/internal/exefinder/exefinder.h"

namespace corvanta::exefinder {

namespace {

// Output of both streams with a byte limit; the first write that does not
// fit fires `exceeded`.
struct cappedOutput {
  std::mutex mu;
  std::string buf;
  size_t limit = 0;
  base::Signal exceeded;

  void Write(const char* data, size_t n) {
    std::lock_guard lock(mu);
    const size_t room = limit > buf.size() ? limit - buf.size() : 0;
    buf.append(data, std::min(room, n));
    if (n > room) exceeded.Fire();
  }
};

// Wakes a blocked reader; closed on destruction.
struct StopFd {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~StopFd() {
    if (fd >= 0) ::close(fd);
  }
  void Poke() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
};

}  // namespace

namespace detail {

GroupedRun runGrouped(const base::Context& ctx, std::vector<std::string> argv, std::vector<std::string> env,
                      size_t limit, bool kill_on_exceed, base::Duration drain) {
  GroupedRun run;
  base::process::Options options;
  options.argv = std::move(argv);
  options.env = base::process::Env(std::move(env));
  options.out = base::process::Stdio::Pipe();
  options.err = base::process::Stdio::Stdout();
  options.new_process_group = true;
  base::Result<base::process::Process> started = base::process::Start(std::move(options));
  if (!started) {
    run.err = started.error();
    return run;
  }
  base::process::Process& proc = *started;
  auto [wait_ctx, cancel] = base::WithCancel(ctx);
  cappedOutput output;
  output.limit = limit;
  base::Registration on_exceed;
  if (kill_on_exceed) on_exceed = output.exceeded.OnFire([cancel = cancel] { cancel(); });

  StopFd stop;
  base::Signal reader_done;
  {
    base::TaskGroup readers;
    const int out_fd = proc.stdout_fd();
    base::Error go_err = base::Go(readers, "output-reader", [&output, &stop, reader_done, out_fd] {
      char buf[16384];
      for (;;) {
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {stop.fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[1].revents != 0) break;
        const ssize_t n = ::read(out_fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        output.Write(buf, static_cast<size_t>(n));
      }
      reader_done.Fire();
    });
    if (go_err) {
      run.err = go_err;
      return run;  // the Process kills its group on destruction
    }
    run.err = proc.Wait(wait_ctx);
    // A descendant outside the group may hold the pipe open; do not let it
    // hold the caller beyond the drain time.
    reader_done.WaitFor(drain);
    stop.Poke();
  }
  on_exceed.Stop();
  cancel();
  std::lock_guard lock(output.mu);
  run.output = std::move(output.buf);
  run.exceeded = output.exceeded.Fired();
  return run;
}

}  // namespace detail

CommandOutput RunVersionCommand(const base::Context& ctx, const std::string& path, base::Duration timeout) {
  auto [limited, cancel] = base::WithTimeout(ctx, timeout);
  CommandOutput result;
  if (base::Error err = limited.Err()) {
    cancel();
    result.Err = err;
    return result;
  }
  detail::GroupedRun run = detail::runGrouped(limited, {path, "--version"}, base::process::Env::Current().entries(),
                                              64 * 1024, false, base::Second);
  result.Output = std::move(run.output);
  result.Err = run.err;
  if (base::Error ended = limited.Err(); ended && run.err && base::Is(run.err, ended)) {
    result.Err = base::Is(ended, base::ErrDeadlineExceeded) ? base::Errorf("%w after %s", ErrVersionTimeout, timeout)
                                                            : ended;
  }
  cancel();
  return result;
}

}  // namespace corvanta::exefinder
