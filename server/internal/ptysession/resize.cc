// Resize synchronisation: one task applies the newest requested PTY size,
// confirms it to waiting callers, and brackets the redraw that follows in
// synchronized-update markers.
#include <algorithm>

#include "base/format/format.h"
#include "base/sync/select.h"
#include "base/sync/task.h"
#include "server/internal/applog/applog.h"
#include "server/internal/ptysession/session.h"

namespace corvanta::ptysession {

namespace {

constexpr std::string_view kSyncBegin = "\x1b[?2026h";
constexpr std::string_view kSyncEnd = "\x1b[?2026l";

}  // namespace

std::string_view String(ResizeTimerKind kind) {
  switch (kind) {
    case ResizeTimerKind::Idle:
      return "idle";
    case ResizeTimerKind::NoOutput:
      return "no-output";
    case ResizeTimerKind::Max:
      return "max";
  }
  return "unknown";
}

void ScheduleResizeTimer(const base::Clock& clock, ResizeTimerSlot& slot, const base::Chan<ResizeTimerEvent>& events,
                         uint64_t epoch, uint64_t generation, ResizeTimerKind kind, base::Duration delay) {
  StopResizeTimer(slot);
  const ResizeTimerEvent ev{epoch, generation, kind};
  slot.timer = base::AfterFunc(clock, delay, [events, ev] { events.TrySend(ev); });
}

void StopResizeTimer(ResizeTimerSlot& slot) {
  slot.timer.Stop();
  slot.timer = base::Timer();
}

struct resizeCompletion {
  std::mutex mu;
  base::Chan<base::Error> ch{1};
  bool done = false;
  base::Error err;
  std::vector<std::shared_ptr<resizeCompletion>> followers;

  void notify(const base::Error& result) {
    std::vector<std::shared_ptr<resizeCompletion>> rest;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = result;
      rest.swap(followers);
      ch.TrySend(result);
    }
    for (const auto& f : rest) f->notify(result);
  }

  void addFollower(const std::shared_ptr<resizeCompletion>& f) {
    if (!f || f.get() == this) return;
    base::Error result;
    {
      std::lock_guard lock(mu);
      if (!done) {
        followers.push_back(f);
        return;
      }
      result = err;
    }
    f->notify(result);
  }
};

struct resizeRequest {
  std::optional<base::Context> entryContext;
  bool syncOutput = false;
  uint64_t seq = 0;
  Size size;
  std::shared_ptr<resizeCompletion> completion;
  std::shared_ptr<resizeRequest> ordinary;

  void notify(const base::Error& err) const {
    if (completion) completion->notify(err);
    if (ordinary && ordinary->completion) ordinary->completion->notify(err);
  }
};

// ---- requests ----

bool Session::ensureResizeRequests() {
  if (!ptyCore_ || !ptyCore_->ExitCh || !ptyCore_->Proc.History) return false;
  std::call_once(resizeSync_.startOnce, [this] {
    resizeSync_.requests = base::Chan<std::shared_ptr<resizeRequest>>(1);
    resizeSync_.syncRequests = base::Chan<std::shared_ptr<resizeRequest>>(1);
    std::weak_ptr<Session> weak = weak_from_this();
    resizeSync_.exitWatch = ptyCore_->ExitCh.OnFire([weak] {
      if (auto self = weak.lock()) self->failAcceptedSyncResizes(ptyproc::ErrSessionExited);
    });
    std::shared_ptr<Session> self = shared_from_this();
    base::Error err = base::Go(Tasks(), "pty-resize", [self] { self->RunResizeSyncLoop(); });
    resizeSync_.ready = !err;
  });
  return resizeSync_.ready;
}

bool Session::RequestResize(uint16_t cols, uint16_t rows) {
  if (!ensureResizeRequests()) return false;
  auto req = std::make_shared<resizeRequest>();
  req->seq = ++resizeSync_.nextSeq;
  req->size = {cols, rows};
  const base::Chan<std::shared_ptr<resizeRequest>>& q = resizeSync_.requests;
  for (;;) {
    if (q.TrySend(req)) return true;
    if (ptyCore_->ExitCh.Fired()) return false;
    std::optional<std::shared_ptr<resizeRequest>> queued = q.TryRecv();
    if (!queued) continue;
    if ((*queued)->seq > req->seq) {
      return base::Select({q.SendCase(*queued), base::SignalCase(ptyCore_->ExitCh)}) == 0;
    }
  }
}

base::Chan<base::Error> Session::requestResizeAppliedCh(uint16_t cols, uint16_t rows, const base::Context* ctx) {
  if (!ensureResizeRequests()) return nullptr;
  std::lock_guard lock(resizeSync_.syncPublishMu);
  auto req = std::make_shared<resizeRequest>();
  req->seq = ++resizeSync_.nextSeq;
  req->size = {cols, rows};
  req->completion = std::make_shared<resizeCompletion>();
  req->syncOutput = ctx == nullptr;
  if (ctx != nullptr) {
    req->entryContext = *ctx;
    resizeSync_.entryRetrySeq.store(req->seq);
    if (base::Error err = ctx->Err()) {
      req->completion->notify(err);
      return req->completion->ch;
    }
  }
  const base::Chan<std::shared_ptr<resizeRequest>>& q = resizeSync_.syncRequests;
  while (!ptyCore_->ExitCh.Fired()) {
    if (q.TrySend(req)) return req->completion->ch;
    std::optional<std::shared_ptr<resizeRequest>> taken = q.TryRecv();
    if (!taken) continue;
    const std::shared_ptr<resizeRequest>& old = *taken;
    req->syncOutput = req->syncOutput || old->syncOutput;
    if (!req->entryContext || old->entryContext) {
      req->completion->addFollower(old->completion);
      if (req->entryContext) {
        req->ordinary = old->ordinary;
      } else if (old->ordinary) {
        req->completion->addFollower(old->ordinary->completion);
      }
    }
    if (req->entryContext && !old->entryContext) req->ordinary = old;
  }
  return nullptr;
}

std::pair<base::Chan<base::Error>, bool> Session::RequestResizeAppliedCh(uint16_t cols, uint16_t rows) {
  base::Chan<base::Error> ch = requestResizeAppliedCh(cols, rows, nullptr);
  return {ch, static_cast<bool>(ch)};
}

base::Error Session::RequestResizeApplied(uint16_t cols, uint16_t rows) {
  base::Chan<base::Error> ch = requestResizeAppliedCh(cols, rows, nullptr);
  if (!ch) return ptyproc::ErrSessionExited;
  std::optional<base::Error> got;
  if (base::Select({ch.RecvCase(&got), base::SignalCase(ExitReceiver())}) == 0 && got) return *got;
  return ptyproc::ErrSessionExited;
}

base::Error Session::RequestResizeOnTabEnter(const base::Context& ctx, uint16_t cols, uint16_t rows) {
  base::Chan<base::Error> ch = requestResizeAppliedCh(cols, rows, &ctx);
  if (!ch) return ctx.Err() ? ctx.Err() : ptyproc::ErrSessionExited;
  std::optional<base::Error> got;
  if (base::Select({ch.RecvCase(&got), base::SignalCase(ctx.Done())}) == 0 && got) return *got;
  return ctx.Err();
}

bool Session::beginSyncResizeApply(const std::shared_ptr<resizeRequest>& req) {
  std::lock_guard lock(resizeSync_.syncPublishMu);
  if (ptyCore_->ExitCh.Fired()) {
    req->notify(ptyproc::ErrSessionExited);
    return false;
  }
  resizeSync_.inFlightSync = req;
  return true;
}

void Session::finishSyncResizeApply(uint64_t seq) {
  std::lock_guard lock(resizeSync_.syncPublishMu);
  if (resizeSync_.inFlightSync && resizeSync_.inFlightSync->seq == seq) resizeSync_.inFlightSync.reset();
}

void Session::failAcceptedSyncResizes(const base::Error& err) {
  std::lock_guard lock(resizeSync_.syncPublishMu);
  if (resizeSync_.inFlightSync) {
    resizeSync_.inFlightSync->notify(err);
    resizeSync_.inFlightSync.reset();
  }
  if (!resizeSync_.syncRequests) return;
  while (std::optional<std::shared_ptr<resizeRequest>> r = resizeSync_.syncRequests.TryRecv()) (*r)->notify(err);
}

void Session::clearEntryResizeRetry(uint64_t seq) {
  std::lock_guard lock(resizeSync_.syncPublishMu);
  if (seq >= resizeSync_.entryRetrySeq.load()) resizeSync_.entryRetrySeq.store(0);
}

base::Error Session::Resize(uint16_t cols, uint16_t rows) {
  if (!ptyCore_) return ptyproc::ErrSessionExited;
  return ptyCore_->Resize(cols, rows);
}

// ---- the resize task ----

struct resizeSyncLoop {
  resizeSyncLoop(Session& session, base::Signal exit_signal) : s(session), exit(std::move(exit_signal)) {}
  Session& s;
  base::Signal exit;
  base::Chan<ResizeTimerEvent> events{32};
  bool active = false;
  ResizeTimerSlot idleSlot, maxSlot;
  uint64_t epoch = 0;
  uint64_t generation = 0;
  uint64_t cursor = 0;
  base::Signal wait = nullptr;
  base::Time start;
  uint64_t bsuSeq = 0;
  uint64_t chunks = 0, bytes = 0;
  Size current;
  uint64_t applied = 0;
  std::shared_ptr<resizeRequest> pending;

  ptyproc::OutputHistory& history() { return *s.ptyCore_->Proc.History; }
  const base::Clock& clock() { return s.clock_; }

  void arm(ResizeTimerSlot& slot, uint64_t gen, ResizeTimerKind kind, base::Duration delay) {
    ScheduleResizeTimer(clock(), slot, events, epoch, gen, kind, delay);
  }

  std::shared_ptr<resizeRequest> coalesce(std::shared_ptr<resizeRequest> req) {
    while (std::optional<std::shared_ptr<resizeRequest>> more = s.resizeSync_.requests.TryRecv()) {
      if ((*more)->seq > req->seq) req = *more;
    }
    return req;
  }

  void drainThrough(uint64_t seq) {
    while (std::optional<std::shared_ptr<resizeRequest>> more = s.resizeSync_.requests.TryRecv()) {
      if ((*more)->seq <= seq) continue;
      pending = *more;
      return;
    }
  }

  void apply(std::shared_ptr<resizeRequest> req) {
    if (req->entryContext && req->entryContext->Err()) {
      if (req->completion) req->completion->notify(req->entryContext->Err());
      if (!req->ordinary) return;
      req = req->ordinary;
    }
    if (req->completion) drainThrough(req->seq);
    if (req->entryContext && !req->syncOutput) {
      const Size size = req->seq > applied ? req->size : current;
      base::Error err = s.Resize(size.Cols, size.Rows);
      if (!err) {
        applied = std::max(applied, req->seq);
        s.clearEntryResizeRetry(applied);
        current = size;
      }
      req->notify(err);
      return;
    }
    if (req->seq <= applied) {
      req->notify({});
      return;
    }
    const std::string id = s.ID();
    if (!active) {
      bsuSeq = cursor = history().Push(kSyncBegin).first;
      wait = history().WaitChan(cursor);
      active = true;
      start = clock().Now();
      chunks = bytes = 0;
      applog::Default().Debug("PTY", "resize sync start session=%q bsu_seq=%d", id, bsuSeq);
    }
    ++epoch;
    current = req->size;
    applog::Default().Debug("PTY", "resize sync request session=%q epoch=%d size=%dx%d", id, epoch, current.Cols,
                            current.Rows);
    arm(maxSlot, 0, ResizeTimerKind::Max, kResizeMaxDelay);
    if (base::Error err = s.Resize(req->size.Cols, req->size.Rows)) {
      applog::Default().Error("PTY", "session-level resize for %q error: %v", id, err);
      req->notify(err);
      end("resize-error");
      return;
    }
    applied = req->seq;
    s.clearEntryResizeRetry(applied);
    req->notify({});
    ++generation;
    arm(idleSlot, generation, ResizeTimerKind::NoOutput, kResizeNoOutputDelay);
  }

  void processHistory() {
    ptyproc::ReadResult r = history().ReadAfter(cursor, kResizeHistoryBudget);
    if (!r.Chunks.empty()) {
      cursor = r.Chunks.back().Seq;
      chunks += r.Chunks.size();
      uint64_t n = 0;
      for (const ptyproc::Chunk& c : r.Chunks) n += c.Data.size();
      bytes += n;
      applog::Default().Debug("PTY",
                              "resize sync output session=%q epoch=%d chunks=%d bytes=%d last_seq=%d total_chunks=%d "
                              "total_bytes=%d",
                              s.ID(), epoch, r.Chunks.size(), n, cursor, chunks, bytes);
      ++generation;
      arm(idleSlot, generation, ResizeTimerKind::Idle, kResizeIdleDelay);
    } else if (r.Latest > cursor) {
      cursor = r.Latest;  // dropped from the history: nothing left to count
    }
    if (!active || r.Closed) {
      wait = nullptr;
      return;
    }
    wait = history().WaitChan(cursor);
  }

  void end(std::string_view reason) {
    if (!active) return;
    active = false;
    StopResizeTimer(idleSlot);
    StopResizeTimer(maxSlot);
    if (reason == "session-stop" && s.ptyCore_->Exited.load()) {
      wait = nullptr;
      return;
    }
    const uint64_t esu = cursor = history().Push(kSyncEnd).first;
    wait = nullptr;
    const base::Duration d = clock().Now().Sub(start);
    const base::Duration rounded((d.count() + 500'000) / 1'000'000 * 1'000'000);
    applog::Default().Debug("PTY",
                            "resize sync end session=%q epoch=%d reason=%s size=%dx%d bsu_seq=%d esu_seq=%d "
                            "output_chunks=%d output_bytes=%d duration=%s",
                            s.ID(), epoch, reason, current.Cols, current.Rows, bsuSeq, esu, chunks, bytes, rounded);
  }

  void run() {
    current = s.CurrentSize();
    const base::Chan<std::shared_ptr<resizeRequest>> requests = s.resizeSync_.requests;
    const base::Chan<std::shared_ptr<resizeRequest>> sync_requests = s.resizeSync_.syncRequests;
    for (;;) {
      if (pending) {
        std::shared_ptr<resizeRequest> req = std::move(pending);
        pending.reset();
        apply(coalesce(std::move(req)));
        continue;
      }
      std::optional<ResizeTimerEvent> ev;
      std::optional<std::shared_ptr<resizeRequest>> async_req, sync_req;
      const int which = base::Select({base::SignalCase(wait), events.RecvCase(&ev), requests.RecvCase(&async_req),
                                      sync_requests.RecvCase(&sync_req), base::SignalCase(exit)});
      if (which == 0) {
        processHistory();
      } else if (which == 1) {
        if (ev && active && ev->Epoch == epoch && (ev->Kind == ResizeTimerKind::Max || ev->Generation == generation)) {
          end(String(ev->Kind));
        }
      } else if (which == 2) {
        if (async_req) apply(coalesce(*async_req));
      } else if (which == 3) {
        if (!sync_req) continue;
        if (!s.beginSyncResizeApply(*sync_req)) break;
        apply(*sync_req);
        s.finishSyncResizeApply((*sync_req)->seq);
      } else {
        break;
      }
    }
    s.failAcceptedSyncResizes(ptyproc::ErrSessionExited);
    end("session-stop");
    StopResizeTimer(idleSlot);
    StopResizeTimer(maxSlot);
  }
};

void Session::RunResizeSyncLoop() {
  if (!ptyCore_) return;
  resizeSyncLoop loop(*this, ptyCore_->ExitCh);
  loop.run();
}

// ---- client-level operations ----

base::Error Session::requestAndRefresh(uint16_t cols, uint16_t rows) {
  if (!RequestResize(cols, rows)) return ptyproc::ErrSessionExited;
  enqueuePaneRefresh();
  return {};
}

base::Error Session::AttachClientResize(uint16_t cols, uint16_t rows, bool changed) {
  PublishSizeState(cols, rows);
  if (!changed) return {};
  return requestAndRefresh(cols, rows);
}

base::Error Session::DetachClientResize(uint16_t cols, uint16_t rows) {
  PublishSizeState(cols, rows);
  return requestAndRefresh(cols, rows);
}

base::Result<sessionattach::SizeChange> Session::ClientResizeWithSizeLock(int64_t client_id, uint16_t cols,
                                                                          uint16_t rows, bool lock) {
  base::Result<sessionattach::SizeChange> r = UpdateClientSizeWithLock(client_id, cols, rows, lock);
  if (!r.ok()) return r;
  PublishSizeState(r->Effective.Cols, r->Effective.Rows);
  if (!r->Changed && resizeSync_.entryRetrySeq.load() == 0) return r;
  if (!RequestResize(r->Effective.Cols, r->Effective.Rows)) return ptyproc::ErrSessionExited;
  enqueuePaneRefresh();
  return r;
}

base::Result<sessionattach::SizeChange> Session::ForceClientResizeWithSizeLock(const base::Context& ctx,
                                                                               int64_t client_id, uint16_t cols,
                                                                               uint16_t rows, bool lock) {
  if (base::Error err = ctx.Err()) return err;
  base::Result<sessionattach::SizeChange> r = UpdateClientSizeWithLock(client_id, cols, rows, lock);
  if (!r.ok()) return r;
  if (base::Error err = RequestResizeOnTabEnter(ctx, r->Effective.Cols, r->Effective.Rows)) return err;
  PublishSizeState(r->Effective.Cols, r->Effective.Rows);
  enqueuePaneRefresh();
  return r;
}

base::Result<bool> Session::RestoreIdleSize(uint16_t cols, uint16_t rows) {
  if (!ptyCore_) return ptyproc::ErrSessionExited;
  if (ClientCount() > 0) return false;
  if (base::Error err = RequestResizeApplied(cols, rows)) return err;
  if (!ptyCore_->RestoreIdleEffective(cols, rows)) return false;
  PublishSizeState(cols, rows);
  enqueuePaneRefresh();
  return true;
}

}  // namespace corvanta::ptysession
