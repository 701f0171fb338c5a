// Running the backends' programs, the launch logs and the small text and
// path helpers of the launcher.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/format/format.h"
#include "base/fs/fs.h"
#include "base/net/net.h"
#include "base/path/path.h"
#include "base/sync/task.h"
#include "base/text/text.h"
#include "server/internal/backendlaunch/backendlaunch.h"

namespace corvanta::backendlaunch {

namespace {

constexpr size_t kMaxOutputBytes = 1 << 20;

// The process environment without herdr's own variables: a server started
// from inside a herdr pane must not start herdr as that pane's client.
base::process::Env cleanedEnviron() {
  base::process::Env env = base::process::Env::Current();
  for (const char* name : {"HERDR_SESSION", "HERDR_SOCKET_PATH", "HERDR_CLIENT_SOCKET_PATH"}) env.Remove(name);
  return env;
}

}  // namespace

namespace detail {

struct ExitWaiters::State {
  int stop_fd = -1;  // readable once the owner goes away
  base::TaskGroup tasks;
};

ExitWaiters::ExitWaiters() : st_(std::make_unique<State>()) {
  st_->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ExitWaiters::~ExitWaiters() {
  if (st_->stop_fd >= 0) {
    uint64_t one = 1;
    (void)!write(st_->stop_fd, &one, sizeof one);
  }
  st_->tasks.Close();
  st_->tasks.Wait();
  if (st_->stop_fd >= 0) close(st_->stop_fd);
}

base::Result<base::Chan<EarlyExit>> ExitWaiters::Watch(base::process::Process p) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, p.pid(), 0));
  if (pidfd < 0) {
    base::Error err = base::SyscallErr("pidfd_open", errno);
    p.Release();
    return err;
  }
  base::Chan<EarlyExit> ch(1);
  auto proc = std::make_shared<base::process::Process>(std::move(p));
  const int stop_fd = st_->stop_fd;
  base::Error err = base::Go(st_->tasks, "backend-exit", [proc, pidfd, stop_fd, ch] {
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n;
    do {
      n = poll(fds, 2, -1);
    } while (n < 0 && errno == EINTR);
    close(pidfd);
    if (n < 0 || (fds[0].revents & POLLIN) == 0) {
      // The owner is going away: the process keeps running on its own.
      proc->Release();
      return;
    }
    base::Error exit = proc->Wait(base::Background());
    EarlyExit ee{exit, std::nullopt};
    if (const auto* e = base::As<base::process::ExitError>(exit); e && e->code() != 0) ee.ExitCode = e->code();
    (void)ch.TrySend(std::move(ee));
  });
  if (err) {
    close(pidfd);
    proc->Release();
    return err;
  }
  return ch;
}

std::pair<ExecResult, base::Error> defaultExec(const base::Context& ctx, const std::string& bin,
                                               const std::vector<std::string>& args, const ExecOpts& opts,
                                               ExitWaiters& waiters) {
  ExecResult res;
  if (bin.empty()) return {res, base::New("empty executable")};
  base::process::Options o;
  o.argv = {bin};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = cleanedEnviron();
  if (!opts.Detach) {
    o.out = base::process::Stdio::Pipe();
    o.err = base::process::Stdio::Stdout();
    base::process::Captured run = base::process::Capture(ctx, std::move(o), base::Duration(), kMaxOutputBytes);
    res.Stdout = run.out;
    if (!run.error) return {res, {}};
    if (base::Is(run.error, base::ErrCanceled) || base::Is(run.error, base::ErrDeadlineExceeded)) {
      return {res, run.error};
    }
    res.Stderr = run.out;
    if (const auto* e = base::As<base::process::ExitError>(run.error)) {
      res.ExitCode = e->code();
      return {res, base::Errorf("%w", run.error)};
    }
    return {res, run.error};
  }
  // Detached: its own session, not bound to the caller's context.
  o.new_session = true;
  o.in = base::process::Stdio::Null();
  o.out = opts.LogFile >= 0 ? base::process::Stdio::Fd(opts.LogFile) : base::process::Stdio::Null();
  o.err = opts.LogFile >= 0 ? base::process::Stdio::Fd(opts.LogFile) : base::process::Stdio::Null();
  auto p = base::process::Start(std::move(o));
  if (!p.ok()) return {res, p.error()};
  auto ch = waiters.Watch(std::move(*p));
  if (!ch.ok()) return {res, ch.error()};
  res.EarlyExit = *ch;
  return {res, {}};
}

base::Error defaultDialUnix(const base::Context& ctx, const std::string& socket) {
  if (base::text::TrimSpace(socket).empty()) return base::New("herdr socket path is empty");
  if (base::Error err = ctx.Err()) return err;
  auto fd = base::net::DialUnix(socket);
  if (!fd.ok()) return fd.error();
  close(*fd);
  return {};
}

std::string defaultHerdrSocketFor(std::string_view os, const std::function<std::string(std::string_view)>& getenv) {
  auto get = [&](std::string_view name) { return std::string(base::text::TrimSpace(getenv(name))); };
  if (os == "windows") {
    if (std::string appdata = get("APPDATA"); !appdata.empty()) return base::path::Join(appdata, "herdr", "herdr.sock");
  }
  if (std::string xdg = get("XDG_CONFIG_HOME"); !xdg.empty()) return base::path::Join(xdg, "herdr", "herdr.sock");
  std::string home = get("HOME");
  if (home.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
  }
  return base::path::Join(home, ".config", "herdr", "herdr.sock");
}

std::string utf8Tail(std::string_view data, size_t n) {
  if (data.empty()) return "";
  if (data.size() > n) {
    data = data.substr(data.size() - n);
    for (size_t skip = 0; skip <= 3 && skip < data.size(); ++skip) {
      if (base::text::ValidUTF8(data.substr(skip))) {
        data = data.substr(skip);
        break;
      }
    }
  }
  if (base::text::ValidUTF8(data)) return std::string(data);
  return base::text::ToValidUTF8(data, "");
}

std::string launchLogPath(std::string_view state_dir, std::string_view backend) {
  return base::path::Join(state_dir, "backend-launch", std::string(backend) + ".log");
}

}  // namespace detail

std::string DefaultHerdrSocket() {
  return detail::defaultHerdrSocketFor("linux", [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  });
}

}  // namespace corvanta::backendlaunch
