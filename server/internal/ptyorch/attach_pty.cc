#include "server/internal/ptyorch/attach_pty.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "base/format/format.h"
#include "base/process/process.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "base/sync/timer.h"
#include "base/text/text.h"
#include "server/internal/applog/applog.h"
#include "server/internal/lifecycle/lifecycle.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/ptyproc/file.h"
#include "server/internal/ptyproc/session.h"
#include "server/internal/tmuxcli/failure.h"
#include "server/internal/tmuxcli/tmuxcli.h"

namespace corvanta::ptyorch {

namespace {

// Read loops and standard-error readers of attach clients; never destroyed,
// so process exit does not wait for clients that are still attached.
base::TaskGroup& attachTasks() {
  static base::TaskGroup* group = new base::TaskGroup();
  return *group;
}

class ownedFd {
 public:
  explicit ownedFd(int fd) : fd_(fd) {}
  ~ownedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The client's standard error, read until the client closes it.
struct stderrCapture {
  ptysession::LockedBuffer buffer;
  base::Signal done;
};

void readStderr(int fd, const std::shared_ptr<stderrCapture>& capture) {
  ownedFd owned(fd);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(owned.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    capture->buffer.Write(std::string_view(buf, static_cast<size_t>(n)));
  }
  capture->done.Fire();
}

struct startedClient {
  base::process::Process process;
  int master = -1;  // owned by the caller
};

// Starts the client in a new PTY of cols × rows that becomes its controlling
// terminal; standard error goes to `capture` rather than the screen, so a
// failed attach can be told apart.
base::Result<startedClient> startInPty(const std::string& path, std::vector<std::string> argv,
                                       base::process::Env env, sessionclient::Size size,
                                       const std::shared_ptr<stderrCapture>& capture) {
  ownedFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return base::PathErr("open", "/dev/ptmx", errno);
  if (::grantpt(master.get()) != 0) return base::SyscallErr("grantpt", errno);
  if (::unlockpt(master.get()) != 0) return base::SyscallErr("unlockpt", errno);
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return base::SyscallErr("ptsname", rc);
  ownedFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) return base::PathErr("open", name, errno);
  winsize ws{};
  ws.ws_col = size.Cols;
  ws.ws_row = size.Rows;
  if (::ioctl(slave.get(), TIOCSWINSZ, &ws) != 0) return base::SyscallErr("ioctl", errno);

  base::process::Options po;
  po.path = path;
  po.argv = std::move(argv);
  po.env = std::move(env);
  po.in = base::process::Stdio::Fd(slave.get());
  po.out = base::process::Stdio::Fd(slave.get());
  po.err = base::process::Stdio::Pipe();
  po.new_session = true;
  po.controlling_terminal = true;
  base::Result<base::process::Process> proc = base::process::Start(std::move(po));
  if (!proc.ok()) return proc.error();
  // The reader keeps its own descriptor: the Process closes its side when
  // the waiter lets go of it, which may be while the reader still reads.
  int err_fd = ::fcntl(proc->stderr_fd(), F_DUPFD_CLOEXEC, 0);
  if (err_fd < 0 || base::Go(attachTasks(), "attach-stderr", [err_fd, capture] { readStderr(err_fd, capture); })) {
    if (err_fd >= 0) ::close(err_fd);
    capture->done.Fire();
  }
  return startedClient{std::move(proc).value(), master.release()};
}

// Everything the attach client wrote to standard error by the time it ended.
std::string capturedStderr(const stderrCapture& capture) {
  capture.done.WaitFor(base::Second);
  return capture.buffer.String();
}

void logSpawnActivity(const std::string& session_id, std::string_view action, const std::string& detail) {
  applog::Default().PTYActivity(session_id, action, detail);
}

}  // namespace

std::pair<std::string, std::string> effectiveTmuxEnvWithGetter(
    std::string_view term, std::string_view lang, const std::function<std::string(std::string_view)>& getenv) {
  auto lookup = [&](std::string_view name) -> std::string {
    if (getenv) return std::string(base::text::TrimSpace(getenv(name)));
    const char* v = ::getenv(std::string(name).c_str());
    return v ? std::string(base::text::TrimSpace(v)) : std::string();
  };
  std::string t(base::text::TrimSpace(term));
  if (t.empty()) t = lookup("TERM");
  if (t.empty()) t = "xterm-256color";
  std::string l(base::text::TrimSpace(lang));
  if (l.empty()) l = lookup("LC_ALL");
  if (l.empty()) l = lookup("LANG");
  if (l.empty()) l = "en_US.UTF-8";
  return {t, l};
}

std::vector<std::string> tmuxAttachArgsForGeneration(const std::string& session_id, std::string_view socket_path,
                                                     const std::string& generation) {
  std::vector<std::string> args;
  if (std::string_view socket = base::text::TrimSpace(socket_path); !socket.empty()) {
    args.push_back("-S");
    args.emplace_back(socket);
  }
  // The client announces synchronized output, which the phone's terminal understands.
  args.push_back("-T");
  args.push_back("sync");
  for (std::string& a : tmuxcli::FenceCommandArgs(generation, {"attach-session", "-t", session_id})) {
    args.push_back(std::move(a));
  }
  return args;
}

base::Error WaitForTmuxAttachStartup(const ptysession::ProcessWaiter& waiter, base::Duration grace,
                                     const std::string& session_id) {
  (void)session_id;
  auto ended = [&]() -> base::Error {
    base::Error err = waiter.Wait();
    return err ? err : ptysession::ErrAttachExitedDuringGrace;
  };
  // The grace is real time even when the hub runs on a fake clock: it
  // measures how long tmux takes to refuse an attach.
  base::Timer timer = base::NewTimer(base::RealClock(), grace);
  const int which = base::Select({base::SignalCase(waiter.DoneChan()), timer.C().RecvCase()});
  timer.Stop();
  if (which == 0 || waiter.DoneChan().Fired()) return ended();
  return {};
}

base::Result<std::shared_ptr<ptysession::Session>> spawnTmux(const std::string& session_id,
                                                             const std::string& generation, sessionclient::Size size,
                                                             const std::string& term_env,
                                                             const std::string& lang_env, TmuxPort* port,
                                                             const TmuxRuntime& runtime) {
  return spawnTmuxWithRuntimeGeneration(session_id, generation, size, term_env, lang_env, port, runtime,
                                        base::RealClock());
}

base::Result<std::shared_ptr<ptysession::Session>> spawnTmuxWithRuntimeGeneration(
    const std::string& session_id, const std::string& generation, sessionclient::Size size,
    const std::string& term_env, const std::string& lang_env, TmuxPort* port, const TmuxRuntime& runtime,
    const base::Clock& clock) {
  if (port == nullptr) return ErrSpawnTmuxPortNil;
  const auto [term, lang] =
      effectiveTmuxEnvWithGetter(term_env, lang_env, [&runtime](std::string_view name) { return runtime.getenv(name); });
  base::Result<std::string> binary = runtime.binaryPath();
  if (!binary.ok()) return binary.error();

  {
    // New clients start from latest sizing; a lock is applied again by the policy.
    auto [ctx, cancel] = detail::windowSizePolicyContext(generation);
    base::Error err = port->ApplyWindowSizeLatest(ctx, session_id);
    cancel();
    if (err) applog::Default().Warn("CONTROL", "set window-size latest for %q failed: %v", session_id, err);
  }

  std::vector<std::string> argv{*binary};
  for (std::string& a : tmuxAttachArgsForGeneration(session_id, runtime.SocketPath, generation)) {
    argv.push_back(std::move(a));
  }
  std::string socket(base::text::TrimSpace(runtime.SocketPath));
  if (socket.empty()) {
    socket = tmuxcli::SocketPathFromEnv([&runtime](const std::string& name) { return runtime.getenv(name); });
  }
  std::vector<std::string> entries =
      tmuxcli::AppendAttachMarkerEnvForSocket(runtime.environ(), session_id, runtime.serverPID(), socket);
  entries.push_back("TERM=" + term);
  entries.push_back("LANG=" + lang);
  entries.push_back("LC_ALL=" + lang);
  base::process::Env env(std::move(entries));
  env.Dedup();

  auto capture = std::make_shared<stderrCapture>();
  base::Result<startedClient> started = startInPty(*binary, std::move(argv), std::move(env), size, capture);
  if (!started.ok()) return ptysession::NormalizeTmuxAttachError(started.error(), capture->buffer.String());
  ownedFd master_fd(started->master);
  std::shared_ptr<ptysession::AttachHandle> handle = ptysession::NewAttachHandle(std::move(started->process));
  if (!handle) return base::New("tmux attach-session did not start");
  handle->TmuxClient = std::make_shared<detail::tmuxAttachClientPort>(runtime, generation);

  base::Result<std::shared_ptr<ptyproc::File>> master = ptyproc::PreparePollableMaster(master_fd.get(), "/dev/ptmx");
  if (!master.ok()) {
    handle->Terminate();
    return master.error();
  }
  master_fd.release();

  if (base::Error err = WaitForTmuxAttachStartup(*handle->Waiter, detail::attachStartupGrace, session_id)) {
    (void)(*master)->Close();
    handle->Terminate();
    return ptysession::NormalizeTmuxAttachError(err, capturedStderr(*capture));
  }

  auto core = ptyproc::Session::New(session_id, *master, size.Cols, size.Rows, 24 * base::Hour, clock);
  auto pty = ptysession::Session::NewSession(session_id, core, clock);
  pty->SetBackendGeneration(generation);
  pty->SetAttach(handle);
  logSpawnActivity(session_id, "spawnAttach", base::Sprintf("pid=%d size=%dx%d", handle->Pid, size.Cols, size.Rows));
  if (base::Error err = base::Go(attachTasks(), "attach-read", [pty] { pty->ReadLoop(); })) {
    pty->FinishWithSource(ptysession::FinishReadLoop, nullptr);
    return err;
  }
  return pty;
}

// ---- the hub's attach PTYs ----

AttachPTY Hub::activePty(const std::string& session_id) { return registry ? registry->active(session_id) : nullptr; }

std::vector<AttachPTY> Hub::activePtys(const std::string& session_id) {
  return registry ? registry->activeAll(session_id) : std::vector<AttachPTY>{};
}

void Hub::CloseAllPtys() {
  if (registry) registry->CloseAllPtys();
}

base::Result<AttachPTY> Hub::AcquireTerminalPty(const base::Context& ctx, const std::string& session_id,
                                                const std::string& device_id, sessionclient::Size size) {
  if (base::Error err = ctx.Err()) return err;
  if (!lifecycle::Lifecycle::AcceptingNewWork(lifecycle)) return lifecycle::ErrShuttingDown;
  if (!state || !state->hasPreparedSession(session_id)) return tmuxcli::ErrTmuxSessionNotFound;
  const std::string generation = tmuxcli::ExpectedServerGeneration(ctx);
  if (AttachPTY pty = takeRetainedPty(session_id, device_id, generation)) {
    applog::Default().PTYActivity(session_id, "reuseRetainedAttach", base::Sprintf("pid=%d", detail::ptyAttachPid(pty)));
    return pty;
  }
  return createTerminalPty(ctx, session_id, device_id, generation, size);
}

AttachPTY Hub::takeRetainedPty(const std::string& session_id, const std::string& device_id,
                               const std::string& generation) {
  if (!registry || device_id.empty()) return nullptr;
  std::pair<AttachPTY, AttachPTY> taken;
  {
    std::lock_guard lock(registry->mu);
    taken = registry->takeRetainedLocked(device_id, session_id, generation);
  }
  if (taken.second) taken.second->Finish();
  AttachPTY pty = taken.first;
  if (!pty) return nullptr;
  pty->CancelIdleTimer();
  if (detail::ptyLive(pty)) return pty;
  registry->removeIfMatch(session_id, pty);
  return nullptr;
}

base::Result<AttachPTY> Hub::createTerminalPty(const base::Context& ctx, const std::string& session_id,
                                               const std::string& device_id, const std::string& generation,
                                               sessionclient::Size size) {
  if (!ports.Spawn) return ErrSessionSpawnerNil;
  if (!ports.Tmux) return ErrTmuxPortNil;
  base::Result<AttachPTY> spawned =
      ports.Spawn(session_id, generation, size, termEnv, langEnv, ports.Tmux.get(), runtime);
  if (!spawned.ok()) return spawned.error();
  AttachPTY pty = *spawned;
  pty->SetIdleTimeout(terminalRetention > base::Duration(0) ? terminalRetention : kUnretainedIdleTimeout);
  if (!lifecycle::Lifecycle::AcceptingNewWork(lifecycle)) {
    pty->Finish();
    return lifecycle::ErrShuttingDown;
  }
  if (base::Error err = ctx.Err()) {
    pty->Finish();
    return err;
  }
  if (base::Error err = registerPtyForPreparedGeneration(session_id, generation, device_id, pty)) {
    pty->Finish();
    return err;
  }
  // The PTY passes its current session id: a target move may have changed it.
  const std::string pty_generation = pty->BackendGeneration();
  pty->SetTerminalBellNotify(
      [this, pty_generation](const std::string& id) { publishTerminalBellFromPTYGeneration(id, pty_generation); });
  pty->SetTerminalNotificationNotify([this, pty_generation](const std::string& id, const std::string& title,
                                                            const std::string& body, const std::string& source) {
    publishTerminalNotificationFromPTYGeneration(id, pty_generation, title, body, source);
  });
  pty->SetOSCLeakNotify([this](const std::string& id) { publishOSCLeakHint(id); });
  startSessionRefreshLoop(pty);
  bindPreparedControlToSession(session_id, pty);
  return pty;
}

base::Error Hub::registerPtyForPreparedGeneration(const std::string& session_id, const std::string& generation,
                                                  const std::string& device_id, const AttachPTY& pty) {
  if (!pty || !state || !registry) return tmuxcli::ErrTmuxServerGenerationMismatch;
  std::optional<std::string> prepared = state->preparedSessionGeneration(session_id);
  if (!prepared || (!generation.empty() && generation != *prepared)) {
    return tmuxcli::ErrTmuxServerGenerationMismatch;
  }
  std::lock_guard lock(registry->mu);
  registry->registerLocked(session_id, pty);
  registry->owners[pty] = device_id;
  return {};
}

void Hub::ReleaseTerminalPty(const AttachPTY& pty, bool discard) {
  if (!pty || !registry) return;
  std::pair<AttachPTY, bool> kept{nullptr, false};
  {
    std::lock_guard lock(registry->mu);
    if (discard || lifecycle::Lifecycle::IsShuttingDown(lifecycle)) {
      registry->owners.erase(pty);
    } else {
      kept = registry->retainLocked(pty, terminalRetention);
    }
  }
  if (kept.first) kept.first->Finish();
  if (!kept.second) {
    pty->Finish();
    return;
  }
  applog::Default().PTYActivity(pty->ID(), "retainAttach",
                                base::Sprintf("pid=%d retention=%s", detail::ptyAttachPid(pty),
                                              terminalRetention.String()));
}

void Hub::handleSessionExit(const std::string& session_id, const AttachPTY& pty) {
  if (!pty || !registry) return;
  unbindPreparedControlFromSession(session_id, pty);
  registry->removeIfMatch(session_id, pty);
  if (activePty(session_id)) {
    tmuxcontrol::Refresh r;
    r.Windows = true;
    r.Panes = true;
    enqueueSessionRefresh(session_id, r);
  }
  enqueueSessionsRefresh();
}

bool Hub::withSessionWindowSizePolicyLock(const base::Context& ctx, const std::string& session_id,
                                          const std::function<void()>& action) {
  if (!registry) return false;
  return registry->withWindowSizePolicyLocksContext(ctx, {session_id}, action);
}

}  // namespace corvanta::ptyorch
