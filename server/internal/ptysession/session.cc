#include "server/internal/ptysession/session.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <tuple>

#include "base/format/format.h"
#include "base/sync/select.h"
#include "base/sync/task.h"
#include "base/text/text.h"
#include "server/internal/applog/applog.h"
#include "server/internal/termstream/termstream.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptysession {

namespace {

const base::Error& ErrEOF = base::Sentinel("EOF");

std::atomic<uint64_t> incarnations{0};

void ptyActivity(const std::string& id, std::string_view event, std::string_view detail) {
  applog::Default().PTYActivity(id, event, detail);
}

bool debugPTY() { return applog::Default().DebugEnabled("PTY"); }

bool samePane(const transport::PaneDTO& a, const transport::PaneDTO& b) {
  const auto key = [](const transport::PaneDTO& p) {
    return std::tie(p.Index, p.WindowIndex, p.ID, p.Active, p.Zoomed, p.InMode, p.Mode, p.HistorySize,
                    p.ScrollPosition, p.Title, p.Command, p.Left, p.Top, p.Width, p.Height, p.AlternateOn,
                    p.AgentStatus, p.WindowID, p.StatusTopLines, p.AgentType);
  };
  return key(a) == key(b);
}

bool samePanes(const std::vector<transport::PaneDTO>& a, const std::vector<transport::PaneDTO>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!samePane(a[i], b[i])) return false;
  }
  return true;
}

// A pidfd stays valid after the process is reaped, so signals never reach a
// recycled process id.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

base::Error signalPidfd(int fd, int sig) {
  if (::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) != 0) return base::SyscallErr("pidfd_send_signal", errno);
  return {};
}

}  // namespace

base::TaskGroup& Tasks() {
  static base::TaskGroup* group = new base::TaskGroup();
  return *group;
}

// ---- attach process plumbing ----

std::shared_ptr<ProcessWaiter> ProcessWaiter::NewProcessWaiter(std::function<base::Error()> wait) {
  if (!wait) return nullptr;
  std::shared_ptr<ProcessWaiter> w(new ProcessWaiter());
  base::Error err = base::Go(Tasks(), "pty-wait", [w, wait = std::move(wait)] {
    base::Error result = wait();
    {
      std::lock_guard lock(w->mu_);
      w->err_ = result;
    }
    w->done_.Fire();
  });
  if (err) {
    std::lock_guard lock(w->mu_);
    w->err_ = err;
    w->done_.Fire();
  }
  return w;
}

base::Error ProcessWaiter::Wait() const {
  done_.Wait();
  std::lock_guard lock(mu_);
  return err_;
}

void AttachHandle::Terminate() {
  if (Waiter && Waiter->DoneChan().Fired()) {
    (void)Waiter->Wait();
    return;
  }
  if (Kill) (void)Kill();
  if (Waiter) (void)Waiter->Wait();
}

std::shared_ptr<AttachHandle> NewAttachHandle(base::process::Process process) {
  const pid_t pid = process.pid();
  if (pid <= 0) return nullptr;
  auto h = std::make_shared<AttachHandle>();
  h->Pid = pid;
  // Owns the descriptor; never copied, so only the last sender closes it.
  struct pidfd {
    explicit pidfd(int fd) : fd(fd) {}
    pidfd(const pidfd&) = delete;
    pidfd& operator=(const pidfd&) = delete;
    ~pidfd() {
      if (fd >= 0) ::close(fd);
    }
    int fd;
  };
  auto fd = std::make_shared<pidfd>(openPidfd(pid));
  const auto sender = [fd](int sig) {
    return [fd, sig]() -> base::Error {
      if (fd->fd < 0) return base::New("attach process handle unavailable");
      return signalPidfd(fd->fd, sig);
    };
  };
  h->Kill = sender(SIGKILL);
  h->SignalWindowChange = sender(SIGWINCH);
  h->SignalContinue = sender(SIGCONT);
  auto owned = std::make_shared<base::process::Process>(std::move(process));
  h->Waiter = ProcessWaiter::NewProcessWaiter([owned] { return owned->Wait(base::Background()); });
  return h;
}

void LockedBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  buf_.append(data);
}

std::string LockedBuffer::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

base::Error NormalizeTmuxAttachError(const base::Error& err, std::string_view stderr_text) {
  if (!err) return {};
  const std::string_view text = base::text::TrimSpace(stderr_text);
  if (!text.empty()) {
    if (base::Error cls = tmuxcli::ClassifyFailure(text)) {
      return base::Errorf("tmux attach-session failed: %w: %s", cls, text);
    }
    return base::Errorf("%w; stderr: %s", err, text);
  }
  if (base::Error cls = tmuxcli::ClassifyFailure(err.Message()); cls && !base::Is(err, cls)) {
    return base::Errorf("tmux attach-session failed: %w", cls);
  }
  return err;
}

// ---- state ----

void State::PublishSize(const transport::Message& msg) {
  sizeState_.Publish(msg);
  bump();
}

void State::PublishWindow(const transport::Message& msg) {
  windowState_.Publish(msg);
  bump();
}

void State::PublishPane(const transport::Message& msg) {
  {
    std::lock_guard lock(paneDedupMu_);
    if (lastPanesSet_ && samePanes(lastPanes_, msg.Panes)) return;
    lastPanes_ = msg.Panes;
    lastPanesSet_ = true;
  }
  paneState_.Publish(msg);
  bump();
}

// ---- refresh worker ----

bool Refresh::Start(Worker worker) {
  base::Chan<int> signal = nullptr;
  base::Signal stop, done;
  {
    std::lock_guard lock(mu_);
    if (signal_) return false;
    signal_ = base::Chan<int>(1);
    stop_ = stop;
    done_ = done;
    signal = signal_;
    if (hasPending_) signal.TrySend(1);
  }
  base::Error err = base::Go(Tasks(), "pty-refresh", [worker = std::move(worker), signal, stop, done] {
    if (worker) worker(signal, stop);
    done.Fire();
  });
  if (err) done.Fire();
  return true;
}

void Refresh::Enqueue(const tmuxcontrol::Refresh& request) {
  base::Chan<int> signal = nullptr;
  {
    std::lock_guard lock(mu_);
    pending_.Merge(request);
    hasPending_ = true;
    signal = signal_;
  }
  if (signal) signal.TrySend(1);
}

tmuxcontrol::Refresh Refresh::TakePending() {
  std::lock_guard lock(mu_);
  tmuxcontrol::Refresh out = std::move(pending_);
  pending_ = {};
  hasPending_ = false;
  return out;
}

void Refresh::StopAndWait() {
  base::Signal stop = nullptr, done = nullptr;
  {
    std::lock_guard lock(mu_);
    stop = stop_;
    done = done_;
  }
  if (!stop) return;
  std::call_once(stopOnce_, [&] { stop.Fire(); });
  done.Wait();
}

// ---- session ----

std::function<void(const std::string&, const base::Error&)>& Session::CloseErrorHook() {
  static auto* hook = new std::function<void(const std::string&, const base::Error&)>(
      [](const std::string& id, const base::Error& err) {
        applog::Default().Warn("PTY", "close pty master for %q error: %v", id, err);
      });
  return *hook;
}

Session::Session(std::string id, std::shared_ptr<ptyproc::Session> core, const base::Clock& clock)
    : id_(core ? core->SessionID() : std::move(id)), ptyCore_(std::move(core)), incarnation_(++incarnations),
      clock_(clock) {}

std::shared_ptr<Session> Session::NewSession(std::string id, std::shared_ptr<ptyproc::Session> core,
                                             const base::Clock& clock) {
  return std::shared_ptr<Session>(new Session(std::move(id), std::move(core), clock));
}

Session::~Session() = default;

void Session::SetBackendGeneration(std::string generation) { backendGeneration_ = std::move(generation); }
void Session::SetAttach(std::shared_ptr<AttachHandle> handle) { attach_ = std::move(handle); }
void Session::SetIdleTimeout(base::Duration d) {
  if (ptyCore_) ptyCore_->SetIdleTimeout(d);
}
void Session::BindWindowSizePolicyLock(std::shared_ptr<std::mutex> lock) {
  sharedWindowSizePolicyMu_.store(std::move(lock));
}

std::string Session::ID() const {
  std::shared_lock lock(idMu_);
  return id_;
}

void Session::SetSessionIDForTargetMove(std::string id) {
  {
    std::unique_lock lock(idMu_);
    id_ = id;
  }
  if (ptyCore_) ptyCore_->SetSessionID(std::move(id));
}

ptyproc::OutputHistory* Session::History() const { return ptyCore_ ? ptyCore_->Proc.History.get() : nullptr; }
base::Signal Session::ExitReceiver() const { return ptyCore_ ? ptyCore_->ExitCh : base::FiredSignal(); }
Size Session::CurrentSize() const { return ptyCore_ ? ptyCore_->CurrentSize() : Size{}; }
uint64_t Session::AttachmentGeneration() { return ptyCore_ ? ptyCore_->AttachmentGeneration() : 0; }
bool Session::Exited() const { return !ptyCore_ || ptyCore_->Exited.load(); }

uint64_t Session::PushChunk(std::string_view data) {
  ptyproc::OutputHistory* h = History();
  return h == nullptr ? 0 : h->Push(data).first;
}

// ---- clients ----

sessionattach::BackendAttach Session::AttachClientWithSizeLock(uint16_t cols, uint16_t rows, bool lock) {
  if (!ptyCore_) return {};
  ptyproc::AttachResult r = ptyCore_->AttachClientWithSizeLock(cols, rows, lock);
  if (r.Attached) {
    ptyActivity(ID(), "attachClient",
                base::Sprintf("id=%d count=%d size=%dx%d effective=%dx%d lock_size=%v", r.ClientID,
                              ptyCore_->ClientCountValue(), cols, rows, r.Effective.Cols, r.Effective.Rows, lock));
  }
  return {r.ClientID, r.Effective, r.Changed, r.Attached};
}

sessionattach::SizeChange Session::DetachClient(int64_t client_id) {
  if (!ptyCore_) return {};
  std::weak_ptr<Session> weak = weak_from_this();
  ptyproc::DetachResult r =
      ptyCore_->DetachClient(client_id, [weak](uint64_t generation, std::shared_ptr<ptyproc::Timer> timer) {
        if (auto self = weak.lock()) self->FinishIfIdleWithTimer(generation, timer);
      });
  if (r.FinishNow) FinishWithSource(FinishExplicit, nullptr);
  ptyActivity(ID(), "detachClient",
              base::Sprintf("id=%d count=%d effective=%dx%d", client_id, ptyCore_->ClientCountValue(),
                            r.Effective.Cols, r.Effective.Rows));
  return {r.Effective, r.Changed};
}

base::Result<sessionattach::SizeChange> Session::UpdateClientSizeWithLock(int64_t client_id, uint16_t cols,
                                                                          uint16_t rows, bool lock) {
  if (!ptyCore_) return ptyproc::ErrSessionExited;
  base::Result<ptyproc::SizeChange> r = ptyCore_->UpdateClientSizeWithLock(client_id, cols, rows, lock);
  if (!r.ok()) return r.error();
  ptyActivity(ID(), "updateClientSize",
              base::Sprintf("id=%d size=%dx%d effective=%dx%d changed=%v lock_size=%v", client_id, cols, rows,
                            r->Effective.Cols, r->Effective.Rows, r->Changed, lock));
  return sessionattach::SizeChange{r->Effective, r->Changed};
}

bool Session::HasClientSizeLock() { return ptyCore_ && ptyCore_->HasClientSizeLock(); }
Size Session::ClientSizePolicySnapshot(bool* any_active_lock) {
  if (!ptyCore_) {
    if (any_active_lock != nullptr) *any_active_lock = false;
    return {};
  }
  return ptyCore_->ClientSizePolicySnapshot(any_active_lock);
}
int Session::ClientCount() { return ptyCore_ ? ptyCore_->ClientCountValue() : 0; }
void Session::CancelIdleTimer() {
  if (ptyCore_) ptyCore_->CancelIdleTimer();
}

bool Session::WithWindowSizePolicyLockContext(const base::Context& ctx, const std::function<void()>& op) {
  for (bool first = true;; first = false) {
    std::shared_ptr<std::mutex> shared = sharedWindowSizePolicyMu_.load();
    std::mutex& mu = shared ? *shared : windowSizePolicyMu_;
    if (mu.try_lock()) {
      std::lock_guard lock(mu, std::adopt_lock);
      if (ctx.Err()) return false;
      if (op) op();
      return true;
    }
    // The lock belongs to the orchestrator and has no wait signal: poll it.
    base::Timer poll = base::NewTimer(base::RealClock(), first ? base::Duration(0) : base::Millisecond);
    const int which = base::Select({base::SignalCase(ctx.Done()), poll.C().RecvCase()});
    poll.Stop();
    if (which == 0) return false;
  }
}

void Session::FinishIfIdleWithTimer(uint64_t generation, const std::shared_ptr<ptyproc::Timer>& timer) {
  if (!ptyCore_ || !ptyCore_->BeginIdleShutdownWithTimer(generation, timer)) return;
  ptyActivity(ID(), "idle shutdown", base::Sprintf("triggered generation=%d", generation));
  FinishWithSource(FinishIdle, timer);
}

// ---- input and output ----

base::Error Session::WriteInputContext(const base::Context& ctx, std::string_view data) {
  if (!ptyCore_) return ptyproc::ErrSessionExited;
  base::Error err = ptyCore_->WriteInputContext(ctx, data);
  if (err && !base::Is(err, base::ErrCanceled) && !base::Is(err, base::ErrDeadlineExceeded)) {
    applog::Default().Error("PTY", "write to %s failed: %v", ID(), err);
  }
  return err;
}

repaintcapture::Router& Session::outputRouter() {
  std::call_once(routerOnce_, [this] {
    std::weak_ptr<ptyproc::Session> core = ptyCore_;
    router_ = std::make_unique<repaintcapture::Router>([core](std::string_view chunk) -> uint64_t {
      auto c = core.lock();
      if (!c || !c->Proc.History) return 0;
      return c->Proc.History->Push(chunk).first;
    });
  });
  return *router_;
}

void Session::ReadLoop() {
  if (!ptyCore_ || !ptyCore_->Proc.Master) return;
  const std::shared_ptr<ptyproc::File> master = ptyCore_->Proc.Master;
  ptyCore_->BeginReadLoop();
  repaintcapture::Router& router = outputRouter();
  std::string buf(32768, '\0');
  termstream::BellScanner bell;
  termstream::OSCLeakScanner leak;
  termstream::NotificationScanner notifications;
  ptyActivity(ID(), "readLoop", "started");

  base::Error read_err;
  for (;;) {
    base::Result<size_t> n = master->Read(buf.data(), buf.size());
    if (!n.ok()) {
      read_err = n.error();
      break;
    }
    if (*n == 0) {
      read_err = ErrEOF;
      break;
    }
    const std::string_view chunk(buf.data(), *n);
    if (applog::Default().VerboseEnabled("PTY")) {
      applog::Default().Verbose("PTY", "[%s] read: %d bytes", ID(), chunk.size());
    }
    const bool rang = bell.Feed(chunk);
    const bool leaked = leak.Feed(chunk);
    std::vector<termstream::Notification> notes = notifications.Feed(chunk);
    answerHostColorQueries(chunk);
    router.Write(chunk);
    if (rang) notifyTerminalBell();
    if (leaked) notifyOSCLeak();
    for (const termstream::Notification& note : notes) notifyTerminalNotification(note.Title, note.Body, note.Source);
  }
  if (debugPTY()) {
    ptyActivity(ID(), "readLoop",
                base::Sprintf("read ended: %v (EOF=%v, closed=%v)", read_err, read_err == ErrEOF,
                              base::Is(read_err, base::ErrClosed)));
    ptyActivity(ID(), "readLoop", "exiting");
  }
  if (ptyCore_->Exited.load()) {
    router.Close();
    ptyCore_->FinishReadLoop();
    return;
  }
  ptyCore_->FinishReadLoop();
  FinishWithSource(FinishReadLoop, nullptr);
  router.Close();
}

void Session::SetTerminalBellNotify(BellNotify fn) {
  std::lock_guard lock(bellMu_);
  terminalBellNotify_ = std::move(fn);
}
void Session::SetTerminalNotificationNotify(NotificationNotify fn) {
  std::lock_guard lock(bellMu_);
  terminalNotificationNotify_ = std::move(fn);
}
void Session::SetOSCLeakNotify(BellNotify fn) {
  std::lock_guard lock(bellMu_);
  oscLeakNotify_ = std::move(fn);
}

void Session::notifyTerminalBell() {
  BellNotify fn;
  {
    std::lock_guard lock(bellMu_);
    fn = terminalBellNotify_;
  }
  if (fn) fn(ID());
}

void Session::notifyTerminalNotification(const std::string& title, const std::string& body,
                                         const std::string& source) {
  NotificationNotify fn;
  {
    std::lock_guard lock(bellMu_);
    fn = terminalNotificationNotify_;
  }
  if (fn) fn(ID(), title, body, source);
}

void Session::notifyOSCLeak() {
  BellNotify fn;
  {
    std::lock_guard lock(bellMu_);
    fn = oscLeakNotify_;
  }
  if (fn) fn(ID());
}

// ---- finishing ----

void Session::FinishWithSource(int source, const std::shared_ptr<ptyproc::Timer>& timer) {
  if (!ptyCore_) return;
  ptyCore_->FinishOnce(
      timer,
      [this] {
        StopRefreshLoop();
        {
          std::lock_guard lock(terminalTargetMu_);
          invalidateTerminalTargetLocked();
        }
        events_.PublishCloseReason(transport::kCloseReasonTargetGone);
      },
      [this, source] {
        if (source != FinishReadLoop) ptyCore_->WaitReadLoop();
        if (attach_) attach_->Terminate();
      },
      [this](base::Error err) {
        if (auto& hook = CloseErrorHook()) hook(ID(), err);
      });
}

// ---- state and events ----

void Session::PublishSizeState(uint16_t cols, uint16_t rows) {
  transport::Message msg;
  msg.Type = "ctl_resize";
  msg.Cols = cols;
  msg.Rows = rows;
  state_.PublishSize(msg);
}

void Session::enqueuePaneRefresh() {
  tmuxcontrol::Refresh r;
  r.Panes = true;
  r.PanesCacheOnly = true;
  refresh_.Enqueue(r);
}

}  // namespace corvanta::ptysession
