#include "server/internal/ptyproc/session.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <optional>
#include <utility>

#include "base/sync/select.h"
#include "server/internal/applog/applog.h"

namespace corvanta::ptyproc {

base::TaskGroup& Tasks() {
  static base::TaskGroup* group = new base::TaskGroup();
  return *group;
}

namespace {

constexpr base::Duration kWriteTimeout = 10 * base::Second;
constexpr base::Duration kDefaultIdleTimeout = 24 * base::Hour;

base::Error SetWindowSize(File& master, uint16_t cols, uint16_t rows) {
  return master.WithFd([&](int fd) -> base::Error {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return base::SyscallErr("ioctl", errno);
    return {};
  });
}

// Fires the current signal of a fire-and-replace pair and installs a new one.
void Notify(base::Signal& s) {
  s.Fire();
  s = base::Signal();
}

}  // namespace

base::Error RealResizer::Resize(uint16_t cols, uint16_t rows) {
  if (!Master) return ErrResizerUnavailable;
  return SetWindowSize(*Master, cols, rows);
}

// ---- Timer ----

std::shared_ptr<Timer> Timer::NewTimer(const base::Clock& clock, base::Duration d,
                                       std::function<void(std::shared_ptr<Timer>)> callback) {
  std::shared_ptr<Timer> t(new Timer());
  std::lock_guard lock(t->mu_);
  // The alarm owns the timer until it fires or is stopped.
  t->alarm_ = clock.Schedule(clock.SteadyNow() + d, [t, callback = std::move(callback)]() mutable {
    // The callback may finish the session and wait for other tasks: it gets
    // a task of its own rather than the clock's thread.
    base::Error err = base::Go(Tasks(), "pty-idle", [t, callback = std::move(callback)] {
      if (callback) callback(t);
      t->finish();
    });
    if (err) {
      applog::Warn("PTY", "idle timer task not started: %v", err);
      t->finish();
    }
  });
  return t;
}

bool Timer::Stop() {
  base::Alarm alarm;
  {
    std::lock_guard lock(mu_);
    alarm = alarm_;
  }
  if (!alarm.Stop()) return false;
  finish();
  return true;
}

// ---- Clients ----

sessionclient::State& Clients::ensureState(Size fallback) {
  if (!state) {
    state = std::make_unique<sessionclient::State>();
    state->RestoreIdleEffective(fallback);
  }
  return *state;
}

int64_t Clients::registerSizeWithLock(Size size, bool locked, Size fallback, sessionclient::Transition* out) {
  return ensureState(fallback).Attach(size, locked, out);
}
sessionclient::Transition Clients::updateSizeWithLock(int64_t id, Size size, bool locked, Size fallback) {
  return ensureState(fallback).Update(id, size, locked);
}
sessionclient::Transition Clients::unregisterSize(int64_t id, Size fallback) { return ensureState(fallback).Detach(id); }
bool Clients::restoreIdleEffective(Size size) { return ensureState(size).RestoreIdleEffective(size); }
bool Clients::HasSizeLock() { return ensureState(Size{}).HasActiveLock(); }
Size Clients::PolicySnapshot(bool* any_active_lock) { return ensureState(Size{}).PolicySnapshot(any_active_lock); }
uint64_t Clients::AttachmentGeneration() { return ensureState(Size{}).AttachmentGeneration(); }

// ---- Session ----

struct Session::inputRequest {
  enum State { kNew, kQueued, kWriting, kDone };
  base::Context ctx;
  std::string payload;
  base::Chan<base::Error> result{1};
  State state = kNew;  // guarded by the pump's mu
};

Session::Session(std::string session_id, std::shared_ptr<File> master, Size size, base::Duration idle_timeout,
                 const base::Clock& clock)
    : clock_(clock), sessionID_(std::move(session_id)), idleTimeout_(idle_timeout), lastAppliedSize_(size) {
  Proc.Master = master;
  Proc.History = std::make_unique<OutputHistory>(kHistoryBytes);
  Proc.Resizer = std::make_shared<RealResizer>(std::move(master));
  clients_.restoreIdleEffective(size);
}

std::shared_ptr<Session> Session::New(std::string session_id, std::shared_ptr<File> master, uint16_t cols,
                                      uint16_t rows, base::Duration idle_timeout, const base::Clock& clock) {
  return std::shared_ptr<Session>(
      new Session(std::move(session_id), std::move(master), Size{cols, rows}, idle_timeout, clock));
}

Session::~Session() = default;

void Session::SetSessionID(std::string id) {
  std::lock_guard lock(lifecycleMu_);
  sessionID_ = std::move(id);
}

std::string Session::SessionID() const {
  std::lock_guard lock(lifecycleMu_);
  return sessionID_;
}

void Session::BeginReadLoop() {
  std::lock_guard lock(lifecycleMu_);
  if (!readLoopDone_) readLoopDone_ = base::Signal();
  readLoopStarted_ = true;
}

void Session::FinishReadLoop() {
  std::lock_guard lock(lifecycleMu_);
  if (readLoopDone_) readLoopDone_.Fire();
}

void Session::WaitReadLoop() {
  base::Signal done = nullptr;
  {
    std::lock_guard lock(lifecycleMu_);
    if (!readLoopStarted_) return;
    done = readLoopDone_;
  }
  done.Wait();
}

// ---- input ----

base::Error Session::WriteInputContext(const base::Context& ctx, std::string_view data) {
  if (Exited.load()) return ErrSessionExited;
  if (base::Error err = ctx.Err()) return err;
  if (data.size() > kMaxQueuedInputBytes) return ErrInputTooLarge;

  auto req = std::make_shared<inputRequest>();
  req->ctx = ctx;
  std::call_once(input_.once, [this] {
    // The pump keeps the session alive until the exit sequence stops it.
    auto self = shared_from_this();
    if (base::Error err = base::Go(Tasks(), "pty-input", [self] { self->runInputPump(); })) {
      applog::Warn("PTY", "input pump not started: %v", err);
      stopInputPump();
    }
  });
  return enqueueInput(ctx, req, data);
}

base::Error Session::enqueueInput(const base::Context& ctx, const std::shared_ptr<inputRequest>& req,
                                  std::string_view data) {
  for (;;) {
    base::Signal room = nullptr, stop = nullptr;
    {
      std::lock_guard lock(input_.mu);
      if (input_.stopped || Exited.load()) return ErrSessionExited;
      if (input_.count < kMaxQueuedInputRequests && input_.bytes + data.size() <= kMaxQueuedInputBytes) {
        ++input_.count;
        input_.bytes += data.size();
        req->payload.assign(data);
        req->state = inputRequest::kQueued;
        input_.queue[(input_.head + input_.queued) % kMaxQueuedInputRequests] = req;
        ++input_.queued;
        Notify(input_.workNotify);
        break;
      }
      room = input_.roomNotify;
      stop = input_.stopCh;
    }
    base::Select({base::SignalCase(room), base::SignalCase(stop), base::SignalCase(ctx.Done())});
    if (stop.Fired()) return ErrSessionExited;
    if (base::Error err = ctx.Err()) return err;
  }

  std::optional<base::Error> out;
  base::Signal stop = nullptr;
  {
    std::lock_guard lock(input_.mu);
    stop = input_.stopCh;
  }
  int chosen = base::Select({req->result.RecvCase(&out), base::SignalCase(ctx.Done()), base::SignalCase(stop)});
  if (chosen == 0 && out) return *out;
  if (chosen == 1) cancelQueuedInput(req, ctx.Err());
  // Cancelled while being written, or the pump stopped: the request's own
  // result is final either way.
  return req->result.Recv().value_or(ErrSessionExited);
}

void Session::runInputPump() {
  while (std::shared_ptr<inputRequest> req = nextInput()) {
    base::Error err = req->ctx.Err();
    if (!err) err = writeInputNow(req->ctx, req->payload);
    finishInput(req, err);
  }
}

std::shared_ptr<Session::inputRequest> Session::nextInput() {
  for (;;) {
    base::Signal work = nullptr, stop = nullptr;
    {
      std::lock_guard lock(input_.mu);
      if (input_.stopped) return nullptr;
      if (input_.queued > 0) {
        std::shared_ptr<inputRequest> req = std::move(input_.queue[input_.head]);
        --input_.queued;
        input_.head = input_.queued == 0 ? 0 : (input_.head + 1) % kMaxQueuedInputRequests;
        req->state = inputRequest::kWriting;
        return req;
      }
      work = input_.workNotify;
      stop = input_.stopCh;
    }
    base::Select({base::SignalCase(work), base::SignalCase(stop)});
  }
}

void Session::releaseLocked(inputRequest& req) {
  req.state = inputRequest::kDone;
  input_.count = input_.count > 0 ? input_.count - 1 : 0;
  input_.bytes = input_.bytes > req.payload.size() ? input_.bytes - req.payload.size() : 0;
}

void Session::finishInput(const std::shared_ptr<inputRequest>& req, base::Error err) {
  {
    std::lock_guard lock(input_.mu);
    if (req->state == inputRequest::kDone) return;
    releaseLocked(*req);
    Notify(input_.roomNotify);
  }
  std::string().swap(req->payload);
  req->result.TrySend(std::move(err));
}

bool Session::cancelQueuedInput(const std::shared_ptr<inputRequest>& req, base::Error err) {
  {
    std::lock_guard lock(input_.mu);
    if (req->state != inputRequest::kQueued) return false;
    int found = -1;
    for (int i = 0; i < input_.queued; ++i) {
      if (input_.queue[(input_.head + i) % kMaxQueuedInputRequests] == req) {
        found = i;
        break;
      }
    }
    if (found < 0) return false;
    // Later requests move one slot towards the head, keeping their order.
    for (int i = found; i + 1 < input_.queued; ++i) {
      input_.queue[(input_.head + i) % kMaxQueuedInputRequests] =
          std::move(input_.queue[(input_.head + i + 1) % kMaxQueuedInputRequests]);
    }
    input_.queue[(input_.head + input_.queued - 1) % kMaxQueuedInputRequests].reset();
    --input_.queued;
    if (input_.queued == 0) input_.head = 0;
    releaseLocked(*req);
    Notify(input_.roomNotify);
  }
  std::string().swap(req->payload);
  req->result.TrySend(std::move(err));
  return true;
}

void Session::stopInputPump() {
  std::vector<std::shared_ptr<inputRequest>> dropped;
  {
    std::lock_guard lock(input_.mu);
    if (input_.stopped) return;
    input_.stopped = true;
    input_.stopCh.Fire();
    for (int i = 0; i < input_.queued; ++i) {
      std::shared_ptr<inputRequest>& slot = input_.queue[(input_.head + i) % kMaxQueuedInputRequests];
      releaseLocked(*slot);
      dropped.push_back(std::move(slot));
    }
    input_.head = 0;
    input_.queued = 0;
    Notify(input_.workNotify);
    Notify(input_.roomNotify);
  }
  for (auto& req : dropped) {
    std::string().swap(req->payload);
    req->result.TrySend(ErrSessionExited);
  }
}

base::Error Session::writeInputNow(const base::Context& ctx, std::string_view payload) {
  const std::shared_ptr<File>& master = Proc.Master;
  if (Exited.load() || !master) return ErrSessionExited;
  base::Time deadline = master->clock().Now().Add(kWriteTimeout);
  if (auto ctx_deadline = ctx.Deadline(); ctx_deadline && ctx_deadline->Before(deadline)) deadline = *ctx_deadline;
  master->SetWriteDeadline(deadline);

  // When the context ends mid-write, a deadline of now makes the write fail
  // at once. `finished` keeps a late callback from touching the next write.
  struct Watch {
    std::mutex mu;
    bool finished = false;
  };
  auto watch = std::make_shared<Watch>();
  std::function<bool()> unwatch;
  if (ctx.Done()) {
    unwatch = base::AfterFunc(ctx, [watch, master] {
      std::lock_guard lock(watch->mu);
      if (!watch->finished) master->SetWriteDeadline(master->clock().Now());
    });
  }
  base::Error err = master->Write(payload);
  if (unwatch) unwatch();
  {
    std::lock_guard lock(watch->mu);
    watch->finished = true;
  }
  master->SetWriteDeadline(std::nullopt);

  if (base::Error ctx_err = ctx.Err()) return ctx_err;
  if (!err) return {};
  if (Exited.load() || base::Is(err, base::ErrClosed)) return ErrSessionExited;
  return err;
}

// ---- sizes ----

base::Error Session::Resize(uint16_t cols, uint16_t rows) {
  if (Exited.load()) return ErrSessionExited;
  {
    std::lock_guard lock(sizeMu_);
    ++resizePending_;
  }
  struct Done {
    Session* s;
    ~Done() {
      std::lock_guard lock(s->sizeMu_);
      --s->resizePending_;
    }
  } done{this};

  std::lock_guard resize_lock(resizeMu_);
  if (Exited.load()) return ErrSessionExited;
  base::Error err = Proc.Resizer ? Proc.Resizer->Resize(cols, rows)
                                 : (Proc.Master ? SetWindowSize(*Proc.Master, cols, rows) : ErrResizerUnavailable);
  if (!err) {
    if (Exited.load()) return ErrSessionExited;
    std::lock_guard lock(sizeMu_);
    lastAppliedSize_ = Size{cols, rows};
    sizeEpoch_.fetch_add(1);
    return {};
  }
  if (Exited.load() || base::Is(err, base::ErrClosed)) return ErrSessionExited;
  return err;
}

Size Session::CurrentSize() {
  std::lock_guard resize_lock(resizeMu_);
  std::lock_guard lock(sizeMu_);
  return lastAppliedSize_;
}

Size Session::currentSizeSnapshot(bool* resize_pending) {
  std::lock_guard lock(sizeMu_);
  *resize_pending = resizePending_ > 0;
  return lastAppliedSize_;
}

// ---- clients ----

AttachResult Session::AttachClientWithSizeLock(uint16_t cols, uint16_t rows, bool lock) {
  AttachResult r;
  std::shared_ptr<Timer> taken;
  {
    std::lock_guard client_lock(clientMu_);
    if (clients_.IdleTimer) {
      taken = std::move(clients_.IdleTimer);
      ++clients_.IdleGeneration;
    }
    if (!Exited.load()) {
      ++clients_.ClientCount;
      bool pending = false;
      Size applied = currentSizeSnapshot(&pending);
      sessionclient::Transition t;
      r.ClientID = clients_.registerSizeWithLock(Size{cols, rows}, lock, applied, &t);
      r.Effective = t.effective;
      r.Changed = t.changed || pending;
      r.Attached = true;
    }
  }
  // An idle callback that already runs sees the bumped generation and gives
  // up; waiting for it means the session never ends under this client.
  if (taken) {
    taken->Stop();
    taken->Wait();
  }
  return r;
}

DetachResult Session::DetachClient(int64_t client_id, IdleShutdownCallback idle) {
  DetachResult r;
  std::shared_ptr<Timer> replaced;
  {
    std::lock_guard client_lock(clientMu_);
    if (clients_.ClientCount <= 0) {
      r.Effective = CurrentSize();
      return r;
    }
    --clients_.ClientCount;
    Size current = CurrentSize();
    if (client_id != 0) {
      sessionclient::Transition t = clients_.unregisterSize(client_id, current);
      r.Effective = t.effective;
      r.Changed = t.changed;
    } else {
      r.Effective = current;
    }
    if (clients_.ClientCount > 0 || Exited.load()) return r;

    base::Duration timeout = idleTimeout_ == base::Duration(0) ? kDefaultIdleTimeout : idleTimeout_;
    if (timeout < base::Duration(0)) {
      r.FinishNow = true;
      return r;
    }
    const uint64_t generation = ++clients_.IdleGeneration;
    replaced = std::move(clients_.IdleTimer);
    clients_.IdleTimer = Timer::NewTimer(clock_, timeout, [idle = std::move(idle), generation](std::shared_ptr<Timer> t) {
      if (idle) idle(generation, std::move(t));
    });
  }
  if (replaced) replaced->Stop();
  return r;
}

base::Result<SizeChange> Session::UpdateClientSizeWithLock(int64_t client_id, uint16_t cols, uint16_t rows,
                                                           bool lock) {
  std::lock_guard client_lock(clientMu_);
  if (Exited.load()) return ErrSessionExited;
  sessionclient::Transition t = clients_.updateSizeWithLock(client_id, Size{cols, rows}, lock, CurrentSize());
  return SizeChange{t.effective, t.changed};
}

bool Session::RestoreIdleEffective(uint16_t cols, uint16_t rows) {
  std::lock_guard client_lock(clientMu_);
  if (clients_.ClientCount != 0 || Exited.load()) return false;
  return clients_.restoreIdleEffective(Size{cols, rows});
}

int Session::ClientCountValue() {
  std::lock_guard client_lock(clientMu_);
  return clients_.ClientCount;
}

uint64_t Session::AttachmentGeneration() {
  std::lock_guard client_lock(clientMu_);
  return clients_.AttachmentGeneration();
}

bool Session::HasClientSizeLock() {
  std::lock_guard client_lock(clientMu_);
  return clients_.HasSizeLock();
}

Size Session::ClientSizePolicySnapshot(bool* any_active_lock) {
  std::lock_guard client_lock(clientMu_);
  return clients_.PolicySnapshot(any_active_lock);
}

// ---- idle timer ----

void Session::SetIdleTimeout(base::Duration d) {
  std::lock_guard client_lock(clientMu_);
  idleTimeout_ = d;
}

void Session::CancelIdleTimer() {
  if (std::shared_ptr<Timer> t = TakeIdleTimer(true, nullptr)) {
    t->Stop();
    t->Wait();
  }
}

std::shared_ptr<Timer> Session::TakeIdleTimer(bool bump_generation, const std::shared_ptr<Timer>& except) {
  std::lock_guard client_lock(clientMu_);
  if (!clients_.IdleTimer || clients_.IdleTimer == except) return nullptr;
  if (bump_generation) ++clients_.IdleGeneration;
  return std::move(clients_.IdleTimer);
}

void Session::StopIdleTimerForFinish(const std::shared_ptr<Timer>& timer) {
  if (std::shared_ptr<Timer> t = TakeIdleTimer(false, timer)) {
    t->Stop();
    t->Wait();
  }
}

bool Session::BeginIdleShutdownWithTimer(uint64_t generation, const std::shared_ptr<Timer>& timer) {
  std::lock_guard client_lock(clientMu_);
  if (clients_.IdleTimer == timer) clients_.IdleTimer.reset();
  if (Exited.load() || clients_.ClientCount > 0 || generation != clients_.IdleGeneration) return false;
  Exited.store(true);
  return true;
}

void Session::FinishOnce(const std::shared_ptr<Timer>& triggering, const std::function<void()>& before_close,
                         const std::function<void()>& after_close,
                         const std::function<void(base::Error)>& close_error) {
  std::call_once(exitOnce_, [&] {
    Exited.store(true);
    stopInputPump();
    StopIdleTimerForFinish(triggering);
    if (before_close) before_close();
    ExitCh.Fire();
    if (Proc.Master) {
      base::Error err = Proc.Master->Close();
      if (err && !base::Is(err, base::ErrClosed) && close_error) close_error(err);
    }
    if (after_close) after_close();
  });
}

}  // namespace corvanta::ptyproc
