#include "base/process/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/format/format.h"

extern char** environ;

namespace base::process {

const Error& ErrNotFound = Sentinel("executable file not found in $PATH");
const Error& ErrDot = Sentinel("cannot run executable found relative to current directory");
const Error& ErrWaitDone = Sentinel("exec: Wait was already called");
const Error& ErrNoCommand = Sentinel("exec: no command");
const Error& ErrProcessDone = Sentinel("os: process already finished");

// ---- Env ----

namespace {

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Guards the process environment between Unsetenv, which shifts entries of
// environ in place, and Env::Current, which walks it. Never destroyed:
// threads may still use it while the process exits.
std::mutex& environMutex() {
  static std::mutex& mu = *new std::mutex;
  return mu;
}

}  // namespace

Env Env::Current() {
  std::vector<std::string> entries;
  std::lock_guard lock(environMutex());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return Env(std::move(entries));
}

Error Unsetenv(const std::string& name) {
  std::lock_guard lock(environMutex());
  if (::unsetenv(name.c_str()) != 0) return SyscallErr("unsetenv", errno);
  return {};
}

std::optional<std::string> Env::Get(std::string_view name) const {
  for (const std::string& entry : entries_) {
    if (entry.size() > name.size() && entry[name.size()] == '=' && NameOf(entry) == name) {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

void Env::Set(std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  bool replaced = false;
  std::vector<std::string> kept;
  kept.reserve(entries_.size() + 1);
  for (std::string& e : entries_) {
    if (NameOf(e) != name) {
      kept.push_back(std::move(e));
    } else if (!replaced) {
      kept.push_back(entry);
      replaced = true;
    }
  }
  if (!replaced) kept.push_back(std::move(entry));
  entries_ = std::move(kept);
}

void Env::Remove(std::string_view name) {
  std::erase_if(entries_, [&](const std::string& e) { return NameOf(e) == name; });
}

void Env::RemovePrefix(std::string_view prefix) {
  std::erase_if(entries_, [&](const std::string& e) { return NameOf(e).starts_with(prefix); });
}

void Env::Dedup() {
  std::vector<std::string> out;
  std::map<std::string, size_t, std::less<>> index;
  for (std::string& e : entries_) {
    auto [it, fresh] = index.try_emplace(std::string(NameOf(e)), out.size());
    if (fresh) {
      out.push_back(std::move(e));
    } else {
      out[it->second] = std::move(e);
    }
  }
  entries_ = std::move(out);
}

// ---- errors ----

namespace {

// The reference's signal texts (independent of the C library's locale).
std::string SignalText(int sig) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

}  // namespace

std::string ExitError::Message() const {
  if (signal_ == 0) return "exit status " + std::to_string(code_);
  std::string text = "signal: " + SignalText(signal_);
  if (core_dumped_) text += " (core dumped)";
  return text;
}

std::vector<Error> ExitError::Causes() const {
  if (reason_) return {reason_};
  return {};
}

std::string ExecError::Message() const { return "exec: " + Quote(name_) + ": " + cause_.Message(); }

namespace {

Error ExecErr(std::string_view name, Error cause) {
  return Error(std::make_shared<ExecError>(std::string(name), std::move(cause)));
}

// Whether `file` is something this user may execute: the stat error, "is a
// directory", or the access check's answer.
Error FindExecutable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return PathErr("stat", file, errno);
  if (S_ISDIR(st.st_mode)) return Errno(EISDIR);
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return {};
  const int access_errno = errno;
  // Some sandboxes refuse the check itself; the mode bits decide then.
  if (access_errno != ENOSYS && access_errno != EPERM) return Errno(access_errno);
  if ((st.st_mode & 0111) != 0) return {};
  return Errno(EACCES);
}

}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  const std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (Error err = FindExecutable(file)) return ExecErr(name, err);
    return file;
  }
  if (!file.empty()) {
    size_t start = 0;
    while (!path_list.empty() && start <= path_list.size()) {
      size_t end = path_list.find(':', start);
      if (end == std::string_view::npos) end = path_list.size();
      // Built by appending: assigning a short literal to a std::string here
      // trips a false -Wrestrict in GCC 12 at -O3.
      std::string_view dir = path_list.substr(start, end - start);
      if (dir.empty()) dir = ".";
      std::string candidate(dir);
      candidate += '/';
      candidate += file;
      if (!FindExecutable(candidate)) {
        // A program found through "." or another relative entry could be
        // planted by whoever controls the working directory.
        if (candidate[0] != '/') return ExecErr(name, ErrDot);
        return candidate;
      }
      start = end + 1;
    }
  }
  return ExecErr(name, ErrNotFound);
}

Result<std::string> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return LookPath(name, path != nullptr ? path : "");
}

// ---- Process ----

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct Process::State {
  pid_t pid = -1;
  int pidfd = -1;  // race-free signals and exit notification while the child is not collected
  int in_fd = -1, out_fd = -1, err_fd = -1;
  bool group = false;  // the child leads its own process group
  bool reaped = false;
  Duration kill_grace;

  bool Live() const { return pid > 0 && !reaped; }

  // The group is only signalled while its leader is not collected: until then
  // its id cannot be taken by another group.
  void Kill(int sig) const {
    if (!Live()) return;
    if (group) ::kill(-pid, sig);
    if (pidfd >= 0) {
      PidfdSendSignal(pidfd, sig);
    } else {
      ::kill(pid, sig);
    }
  }

  int Reap() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    CloseFd(pidfd);
    return status;
  }

  ~State() {
    if (Live()) {
      Kill(SIGKILL);
      Reap();
    }
    CloseFd(pidfd);
    CloseFd(in_fd);
    CloseFd(out_fd);
    CloseFd(err_fd);
  }
};

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&& other) noexcept = default;
Process& Process::operator=(Process&& other) noexcept = default;
Process::~Process() = default;

pid_t Process::pid() const { return state_->pid; }
int Process::stdin_fd() const { return state_->in_fd; }
int Process::stdout_fd() const { return state_->out_fd; }
int Process::stderr_fd() const { return state_->err_fd; }
void Process::CloseStdin() { CloseFd(state_->in_fd); }

Error Process::SendSignal(int sig) {
  if (!state_->Live()) return ErrProcessDone;
  if (state_->group) {
    if (::kill(-state_->pid, sig) != 0) return SyscallErr("kill", errno);
    return {};
  }
  if (PidfdSendSignal(state_->pidfd, sig) != 0) return SyscallErr("pidfd_send_signal", errno);
  return {};
}

void Process::Release() {
  state_->pid = -1;
  CloseFd(state_->pidfd);
}

Error Process::Wait(const Context& ctx, Duration timeout) { return WaitImpl(ctx, timeout, nullptr, 0); }

namespace {

// An eventfd that timers and the context poke to wake the wait loop. Shared
// with the callbacks, which may run after the wait has returned.
struct Wakeup {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> timed_out{false};
  std::atomic<bool> grace_over{false};

  ~Wakeup() { CloseFd(fd); }
  void Poke() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
  void Drain() const {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
  }
};

// One output pipe being collected.
struct Sink {
  int* fd;
  std::string* data;
  bool* truncated;
  size_t limit;

  // Reads what is there; false at end of file (the pipe is then closed).
  bool Pump() {
    char buf[65536];
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      CloseFd(*fd);
      return false;
    }
    size_t room = limit > data->size() ? limit - data->size() : 0;
    size_t take = std::min(room, static_cast<size_t>(n));
    data->append(buf, take);
    if (take < static_cast<size_t>(n)) *truncated = true;
    return true;
  }
};

}  // namespace

Error Process::WaitImpl(const Context& ctx, Duration timeout, Captured* capture, size_t limit) {
  State& s = *state_;
  if (!s.Live()) return ErrWaitDone;
  auto wake = std::make_shared<Wakeup>();
  if (wake->fd < 0) return SyscallErr("eventfd", errno);
  const Clock& clock = ctx.clock();

  Alarm timeout_alarm, grace_alarm;
  if (timeout > Duration(0)) {
    timeout_alarm = clock.Schedule(clock.SteadyNow() + timeout, [wake] {
      wake->timed_out = true;
      wake->Poke();
    });
  }
  Registration watch = ctx.Done().OnFire([wake] { wake->Poke(); });

  std::vector<Sink> sinks;
  if (capture != nullptr) {
    if (s.out_fd >= 0) sinks.push_back({&s.out_fd, &capture->out, &capture->out_truncated, limit});
    if (s.err_fd >= 0) sinks.push_back({&s.err_fd, &capture->err, &capture->err_truncated, limit});
  }

  Error reason;
  bool exited = false, killed = false;
  for (;;) {
    if (!reason) {
      reason = ctx.Err();
      if (!reason && wake->timed_out) reason = ErrDeadlineExceeded;
      if (reason) {
        if (exited) {
          // Only descendants holding the output pipes keep us here.
          s.Kill(SIGKILL);
          break;
        }
        if (s.kill_grace > Duration(0)) {
          s.Kill(SIGTERM);
          grace_alarm = clock.Schedule(clock.SteadyNow() + s.kill_grace, [wake] {
            wake->grace_over = true;
            wake->Poke();
          });
        } else {
          s.Kill(SIGKILL);
          killed = true;
        }
      }
    }
    if (reason && !killed && wake->grace_over) {
      s.Kill(SIGKILL);
      killed = true;
    }
    // Ended, the group killed and the child gone: a process outside the
    // group that still holds the output pipes (one the child handed them
    // to) is not waited for.
    if (reason && killed && exited) break;
    std::erase_if(sinks, [](const Sink& sink) { return *sink.fd < 0; });
    if (exited && sinks.empty()) break;

    std::vector<pollfd> fds;
    fds.push_back({wake->fd, POLLIN, 0});
    if (!exited) fds.push_back({s.pidfd, POLLIN, 0});
    for (const Sink& sink : sinks) fds.push_back({*sink.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      const int poll_errno = errno;
      s.Kill(SIGKILL);
      s.Reap();
      watch.Stop();
      return SyscallErr("poll", poll_errno);
    }
    size_t i = 0;
    if (fds[i++].revents != 0) wake->Drain();
    if (!exited && fds[i++].revents != 0) exited = true;
    for (Sink& sink : sinks) {
      if (fds[i++].revents != 0) sink.Pump();
    }
  }
  timeout_alarm.Stop();
  grace_alarm.Stop();
  watch.Stop();

  const int status = s.Reap();
  if (capture != nullptr) {
    CloseFd(s.out_fd);
    CloseFd(s.err_fd);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return reason;
    return Error(std::make_shared<ExitError>(WEXITSTATUS(status), 0, false, reason));
  }
  if (WIFSIGNALED(status)) {
    return Error(std::make_shared<ExitError>(-1, WTERMSIG(status), WCOREDUMP(status), reason));
  }
  return Error(std::make_shared<ExitError>(-1, 0, false, reason));
}

// ---- Start ----

namespace {

enum ChildStage : int { kStageSetup = 1, kStageChdir = 2, kStageExec = 3 };
struct ChildFailure {
  int stage;
  int err;
};

// Only async-signal-safe calls from here to execve: the parent may have other
// threads holding locks that no longer have owners in the child.
[[noreturn]] void ChildFail(int report_fd, int stage) {
  ChildFailure failure{stage, errno};
  [[maybe_unused]] ssize_t n = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Closes every descriptor from 3 up except `keep`, which is close-on-exec.
void CloseOtherFds(int keep) {
  bool done = keep > 3 ? ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) == 0 : true;
  done = done && ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0;
  if (done) return;
  // Kernels without close_range: walk /proc/self/fd with raw getdents64.
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct Dirent64 {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      auto* entry = reinterpret_cast<Dirent64*>(buf + off);
      int fd = 0;
      bool number = entry->name[0] != '\0';
      for (const char* p = entry->name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') number = false;
        fd = fd * 10 + (*p - '0');
      }
      if (number && fd > 2 && fd != keep && fd != dir) ::close(fd);
      off += entry->reclen;
    }
  }
  ::close(dir);
}

struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // null: stay
  int stdio[3];     // descriptors that become 0, 1, 2
  bool new_group, new_session, controlling_terminal;
  int report_fd;
};

[[noreturn]] void RunChild(const ChildPlan& plan) {
  // Handlers of the parent must not run here, and ignored signals must not
  // stay ignored in the new program.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

  if (plan.new_session) {
    if (::setsid() < 0) ChildFail(plan.report_fd, kStageSetup);
  } else if (plan.new_group) {
    if (::setpgid(0, 0) < 0) ChildFail(plan.report_fd, kStageSetup);
  }
  // Lift every source above 2 first, so that moving one into place cannot
  // overwrite another that still has to move.
  int lifted[3];
  for (int i = 0; i < 3; ++i) {
    lifted[i] = ::fcntl(plan.stdio[i], F_DUPFD_CLOEXEC, 3);
    if (lifted[i] < 0) ChildFail(plan.report_fd, kStageSetup);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(lifted[i], i) < 0) ChildFail(plan.report_fd, kStageSetup);
  }
  if (plan.controlling_terminal && ::ioctl(0, TIOCSCTTY, 0) < 0) ChildFail(plan.report_fd, kStageSetup);
  if (plan.dir != nullptr && ::chdir(plan.dir) < 0) ChildFail(plan.report_fd, kStageChdir);
  CloseOtherFds(plan.report_fd);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  ChildFail(plan.report_fd, kStageExec);
}

// Starts the child with vfork: the child shares this process's memory until
// it calls execve, so no page tables are copied and no page is copied on
// write. fork in a large process with many threads took up to seconds when
// many children were started at once. The child runs only RunChild, which
// makes system calls on its own stack and never returns; this frame is kept
// apart so that nothing of the caller's is touched.
[[gnu::noinline]] pid_t StartChild(const ChildPlan& plan) {
  const pid_t pid = ::vfork();
  if (pid == 0) RunChild(plan);
  return pid;
}

// Descriptors opened for one start, closed when it is over.
struct StartFds {
  std::vector<int> fds;
  ~StartFds() {
    for (int& fd : fds) CloseFd(fd);
  }
  int Add(int fd) {
    fds.push_back(fd);
    return fd;
  }
};

// A close-on-exec descriptor that is not 0, 1 or 2 (those may be closed in
// this process and get reused by the next open).
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

}  // namespace

Result<Process> Start(Options options) {
  if (options.argv.empty()) return ErrNoCommand;
  std::string path = options.path.empty() ? options.argv[0] : options.path;
  if (path.find('/') == std::string::npos) {
    Result<std::string> found = LookPath(path);
    if (!found) return found.error();
    path = std::move(found).value();
  }

  auto state = std::make_unique<Process::State>();
  state->group = options.new_process_group || options.new_session;
  state->kill_grace = options.kill_grace;

  StartFds child_side;  // the child's ends, closed here once it has its copies
  int null_fd = -1;
  int child_stdio[3] = {-1, -1, -1};
  int* parent_side[3] = {&state->in_fd, &state->out_fd, &state->err_fd};
  const Stdio streams[3] = {options.in, options.out, options.err};
  for (int i = 0; i < 3; ++i) {
    switch (streams[i].kind()) {
      case Stdio::Kind::kNull:
        if (null_fd < 0) {
          null_fd = child_side.Add(AboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC)));
          if (null_fd < 0) return PathErr("open", "/dev/null", errno);
        }
        child_stdio[i] = null_fd;
        break;
      case Stdio::Kind::kPipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return SyscallErr("pipe2", errno);
        p[0] = AboveStdio(p[0]);
        p[1] = AboveStdio(p[1]);
        const int child_end = i == 0 ? p[0] : p[1];
        *parent_side[i] = i == 0 ? p[1] : p[0];
        child_stdio[i] = child_side.Add(child_end);
        if (child_end < 0 || *parent_side[i] < 0) return SyscallErr("fcntl", errno);
        break;
      }
      case Stdio::Kind::kFd:
        child_stdio[i] = streams[i].fd();
        break;
      case Stdio::Kind::kStdout:
        child_stdio[i] = child_stdio[1];
        break;
    }
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return SyscallErr("pipe2", errno);
  const int report_read = child_side.Add(AboveStdio(report[0]));
  const int report_write = child_side.Add(AboveStdio(report[1]));
  if (report_read < 0 || report_write < 0) return SyscallErr("fcntl", errno);

  std::vector<char*> argv;
  for (std::string& arg : options.argv) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_entries = options.env.entries();
  std::vector<char*> envp;
  for (std::string& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const ChildPlan plan{path.c_str(),
                       argv.data(),
                       envp.data(),
                       options.dir.empty() ? nullptr : options.dir.c_str(),
                       {child_stdio[0], child_stdio[1], child_stdio[2]},
                       options.new_process_group,
                       options.new_session,
                       options.controlling_terminal,
                       report_write};

  // Signals stay blocked across the start so that no handler of this process runs
  // in the child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = StartChild(plan);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return PathErr("fork/exec", path, fork_errno);

  state->pid = pid;
  state->pidfd = PidfdOpen(pid);
  const int pidfd_errno = errno;
  for (int& fd : child_side.fds) {
    if (fd != report_read) CloseFd(fd);
  }

  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report_read, &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    state->Reap();
    if (failure.stage == kStageChdir) return PathErr("chdir", options.dir, failure.err);
    return PathErr("fork/exec", path, failure.err);
  }
  if (state->pidfd < 0) return SyscallErr("pidfd_open", pidfd_errno);  // ~State kills and collects
  return Process(std::move(state));
}

Captured Capture(const Context& ctx, Options options, Duration timeout, size_t limit) {
  Captured result;
  if (Error err = ctx.Err()) {
    result.error = err;
    return result;
  }
  Result<Process> process = Start(std::move(options));
  if (!process) {
    result.error = process.error();
    return result;
  }
  process->CloseStdin();
  result.error = process->WaitImpl(ctx, timeout, &result, limit);
  return result;
}

void TuneAllocator() {
  (void)mallopt(M_MMAP_THRESHOLD, 4 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

}  // namespace base::process
