#include "server/internal/sessionattach/lease.h"

#include <algorithm>

#include "base/sync/select.h"
#include "base/sync/task.h"
#include "base/sync/timer.h"
#include "server/internal/applog/applog.h"

namespace corvanta::sessionattach {

namespace {

// Never destroyed, so process exit does not wait for close owners.
base::TaskGroup& Tasks() {
  static base::TaskGroup* group = new base::TaskGroup();
  return *group;
}

std::atomic<uint64_t> nextCleanupID{0};

constexpr base::Duration kFirstCloseRetry = 100 * base::Millisecond;
constexpr base::Duration kMaxCloseRetry = 5 * base::Second;

enum Decision : int { kUndecided = 0, kAbandoned = 1, kDecided = 2 };

base::Error policyLockError(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return base::Join({ErrPolicyLockNotAcquired, err});
  return ErrPolicyLockNotAcquired;
}

bool Decide(std::atomic<int>& word, int to) {
  int expected = kUndecided;
  return word.compare_exchange_strong(expected, to);
}

void StartTask(std::string_view name, std::function<void()> fn) {
  if (base::Error err = base::Go(Tasks(), name, std::move(fn))) {
    applog::Warn("PTY", "%s task not started: %v", name, err);
  }
}

}  // namespace

Lease::Lease(std::shared_ptr<Backend> backend, std::shared_ptr<Policy> policy, std::string session_id,
             std::string backend_generation, int64_t client_id, Size size, bool lock)
    : backend_(std::move(backend)),
      policy_(std::move(policy)),
      backendGeneration_(std::move(backend_generation)),
      clientID_(client_id),
      cleanupID_(nextCleanupID.fetch_add(1) + 1),
      sessionID_(std::move(session_id)),
      size_(size),
      lockTTY_(lock),
      appliedLockTTY_(lock) {}

std::string Lease::SessionID() const {
  std::lock_guard lock(stateMu_);
  return sessionID_;
}

void Lease::RetargetSession(const std::string& session_id) {
  if (session_id.empty()) return;
  std::lock_guard lock(stateMu_);
  sessionID_ = session_id;
}

// ---- acquire ----

namespace {

struct acquireOutcome {
  AcquireResult result;
  base::Error err;
};

}  // namespace

base::Result<AcquireResult> Acquire(const base::Context& ctx, std::shared_ptr<Backend> backend,
                                    std::shared_ptr<Policy> policy, AcquireOptions options) {
  auto decision = std::make_shared<std::atomic<int>>(kUndecided);
  base::Chan<acquireOutcome> outcome(1);

  auto attach = [ctx, backend, policy, options, decision, outcome] {
    acquireOutcome out;
    auto step = [&] {
      if (ctx.Err()) {
        Decide(*decision, kAbandoned);
        out.err = policyLockError(ctx);
        return;
      }
      BackendAttach a = backend->AttachClientWithSizeLock(options.Size.Cols, options.Size.Rows, options.LockTTY);
      if (!a.Attached) {
        out.err = Decide(*decision, kDecided) ? ErrAttachmentRefused : policyLockError(ctx);
        return;
      }
      auto lease = std::make_shared<Lease>(backend, policy, options.SessionID, options.BackendGeneration, a.ClientID,
                                           options.Size, options.LockTTY);
      AcquireResult result;
      result.Effective = a.Effective;
      result.SizeChanged = a.Changed;
      if (auto* cb = dynamic_cast<ControlContextBackend*>(backend.get())) {
        result.ResizeErr = cb->AttachClientResizeContext(ctx, a.Effective.Cols, a.Effective.Rows, a.Changed);
      } else {
        result.ResizeErr = backend->AttachClientResize(a.Effective.Cols, a.Effective.Rows, a.Changed);
      }
      if (ctx.Err()) Decide(*decision, kAbandoned);
      if (Decide(*decision, kDecided)) {
        if (a.Changed && options.ResizeApplyWaiter) {
          if (result.ResizeErr) {
            result.ResizeApplied = base::Chan<base::Error>(1);
            result.ResizeApplied.TrySend(result.ResizeErr);
          } else if (auto [ch, ok] = options.ResizeApplyWaiter->RequestResizeAppliedCh(a.Effective.Cols,
                                                                                       a.Effective.Rows);
                     ok) {
            result.ResizeApplied = ch;
          }
        }
        if (policy) {
          policy->WindowSizeAfterAttach(options.SessionID, options.BackendGeneration, a.Effective.Cols,
                                        a.Effective.Rows, options.LockTTY);
        }
        result.Lease = lease;
        out.result = std::move(result);
        return;
      }
      // The caller gave up: undo the attach under this same lock hold.
      lease->markClosing();
      if (!lease->closeUnderPolicy()) (void)lease->StartClose(base::WithoutCancel(ctx));
      out.err = policyLockError(ctx);
    };
    if (!backend->WithWindowSizePolicyLockContext(ctx, step)) {
      Decide(*decision, ctx.Err() ? kAbandoned : kDecided);
      if (!out.err) out.err = policyLockError(ctx);
    }
    outcome.TrySend(std::move(out));
  };
  if (base::Error err = base::Go(Tasks(), "attach-lease", attach)) return err;

  std::optional<acquireOutcome> got;
  int chosen = base::Select({outcome.RecvCase(&got), base::SignalCase(ctx.Done())});
  if (chosen == 1) {
    int expected = kUndecided;
    if (decision->compare_exchange_strong(expected, kAbandoned) || expected == kAbandoned) {
      return policyLockError(ctx);
    }
    got = outcome.Recv();
  }
  if (got->err) return got->err;
  return std::move(got->result);
}

// ---- size and visibility ----

void Lease::markClosing() {
  std::lock_guard lock(stateMu_);
  closing_ = true;
}

bool Lease::isClosing() {
  std::lock_guard lock(stateMu_);
  return closing_;
}

base::Result<SizeChange> Lease::clientResize(const base::Context& ctx, uint16_t cols, uint16_t rows, bool lock) {
  if (auto* cb = dynamic_cast<ControlContextBackend*>(backend_.get())) {
    return cb->ClientResizeWithSizeLockContext(ctx, clientID_, cols, rows, lock);
  }
  return backend_->ClientResizeWithSizeLock(clientID_, cols, rows, lock);
}

base::Result<ResizeResult> Lease::Resize(const base::Context& ctx, uint16_t cols, uint16_t rows,
                                         std::optional<bool> lock, const Guard& guard) {
  return resize(ctx, cols, rows, lock, false, guard);
}

base::Result<ResizeResult> Lease::ForceResizeOnTabEnter(const base::Context& ctx, uint16_t cols, uint16_t rows,
                                                        std::optional<bool> lock, const Guard& guard) {
  return resize(ctx, cols, rows, lock, true, guard);
}

base::Result<ResizeResult> Lease::resize(const base::Context& ctx, uint16_t cols, uint16_t rows,
                                         std::optional<bool> lock, bool forced, const Guard& guard) {
  if (isClosing()) return ErrAttachmentClosed;
  ResizeResult r;
  base::Error err;
  const Size want{cols, rows};
  bool ran = backend_->WithWindowSizePolicyLockContext(ctx, [&] {
    if (guard && !guard()) {
      r.Stale = true;
      return;
    }
    std::lock_guard state_lock(stateMu_);
    if (closing_) {
      err = ErrAttachmentClosed;
      return;
    }
    const bool previous = lockTTY_;
    if (lock) lockTTY_ = *lock;
    const bool unlock = lock && previous && !*lock;
    r.SizeChanged = want != size_;
    if (background_ && !forced) {
      size_ = want;
      r.Applied = true;
      return;
    }
    base::Result<SizeChange> applied = ErrForcedGeometryUnsupported;
    if (forced) {
      if (auto* f = dynamic_cast<ForceResizer*>(backend_.get())) {
        applied = f->ForceClientResizeWithSizeLock(ctx, clientID_, cols, rows, lockTTY_);
      }
    } else {
      applied = clientResize(ctx, cols, rows, lockTTY_);
    }
    if (!applied.ok()) {
      lockTTY_ = previous;
      err = applied.error();
      return;
    }
    size_ = want;
    appliedLockTTY_ = lockTTY_;
    r.Applied = true;
    r.Effective = applied->Effective;
    if (policy_) {
      const bool any = backend_->HasClientSizeLock();
      if (unlock) {
        policy_->WindowSizeAfterUnlock(sessionID_, backendGeneration_, r.Effective.Cols, r.Effective.Rows, any);
      } else {
        policy_->WindowSizeAfterResize(sessionID_, backendGeneration_, r.Effective.Cols, r.Effective.Rows, any);
      }
    }
  });
  if (!ran) return policyLockError(ctx);
  if (err) return err;
  return r;
}

base::Result<BackgroundResult> Lease::Background(const base::Context& ctx, const Guard& guard) {
  if (isClosing()) return ErrAttachmentClosed;
  BackgroundResult r;
  base::Error err;
  bool ran = backend_->WithWindowSizePolicyLockContext(ctx, [&] {
    if (guard && !guard()) {
      r.Stale = true;
      return;
    }
    std::lock_guard state_lock(stateMu_);
    if (closing_) {
      err = ErrAttachmentClosed;
      return;
    }
    r.First = !background_;
    background_ = true;
    r.Applied = true;
  });
  if (!ran) return policyLockError(ctx);
  if (err) return err;
  return r;
}

base::Result<ForegroundResult> Lease::Foreground(const base::Context& ctx, uint16_t cols, uint16_t rows,
                                                 const Guard& guard) {
  if (isClosing()) return ErrAttachmentClosed;
  ForegroundResult r;
  base::Error err;
  const Size want{cols, rows};
  bool ran = backend_->WithWindowSizePolicyLockContext(ctx, [&] {
    if (guard && !guard()) {
      r.Stale = true;
      return;
    }
    std::lock_guard state_lock(stateMu_);
    if (closing_) {
      err = ErrAttachmentClosed;
      return;
    }
    if (lockTTY_ || suspended_ || background_ || want != size_) {
      base::Result<SizeChange> applied = clientResize(ctx, cols, rows, lockTTY_);
      if (!applied.ok()) {
        r.WasBackground = r.NeedsResume = background_;
        err = applied.error();
        return;
      }
      const bool unlock = appliedLockTTY_ && !lockTTY_;
      suspended_ = false;
      appliedLockTTY_ = lockTTY_;
      if (policy_) {
        const bool any = backend_->HasClientSizeLock();
        if (unlock && !any) {
          policy_->WindowSizeAfterUnlock(sessionID_, backendGeneration_, applied->Effective.Cols,
                                         applied->Effective.Rows, false);
        } else {
          policy_->WindowSizeAfterResize(sessionID_, backendGeneration_, applied->Effective.Cols,
                                         applied->Effective.Rows, any);
        }
      }
    }
    size_ = want;
    r.WasBackground = r.NeedsResume = background_;
    background_ = false;
    r.Applied = true;
  });
  if (!ran) return policyLockError(ctx);
  if (err) return err;
  return r;
}

// ---- close ----

bool Lease::closeUnderPolicy() {
  if (complete_.load()) return true;
  SizeChange detach;
  DetachState state;
  std::string session_id;
  {
    std::lock_guard lock(stateMu_);
    // The backend detach happens once, however often the step is retried.
    if (!detached_) {
      const bool applied_lock = appliedLockTTY_;
      detach_ = backend_->DetachClient(clientID_);
      detachState_.CleanupID = cleanupID_;
      detachState_.Effective = detach_.Effective;
      detachState_.RemainingClients = backend_->ClientCount();
      detachState_.HasClientSizeLock = backend_->HasClientSizeLock();
      detachState_.DetachedClientSizeLocked = applied_lock;
      if (auto* g = dynamic_cast<AttachmentGenerationReporter*>(backend_.get())) {
        detachState_.AttachmentGeneration = g->AttachmentGeneration();
      }
      if (auto* i = dynamic_cast<AttachmentIncarnationReporter*>(backend_.get())) {
        detachState_.AttachmentIncarnation = i->AttachmentIncarnation();
      }
      detachState_.BackendGeneration = backendGeneration_;
      detached_ = true;
    }
    detach = detach_;
    state = detachState_;
    session_id = sessionID_;
  }
  if (detach.Changed) {
    base::Error err;
    if (auto* cb = dynamic_cast<ControlContextBackend*>(backend_.get())) {
      err = cb->DetachClientResizeContext(base::Background(), detach.Effective.Cols, detach.Effective.Rows);
    } else {
      err = backend_->DetachClientResize(detach.Effective.Cols, detach.Effective.Rows);
    }
    if (err) return false;
  }
  if (policy_) {
    if (base::Error err = policy_->WindowSizeAfterDetach(session_id, state)) {
      applog::Debug("PTY", "window size after detach of client %d failed: %v", clientID_, err);
      return false;
    }
  }
  complete_.store(true);
  return true;
}

std::shared_ptr<Lease::closeAttempt> Lease::startClose(const base::Context& ctx) {
  markClosing();
  std::lock_guard lock(cleanupMu_);
  if (complete_.load()) {
    auto done = std::make_shared<closeAttempt>();
    done->done.Fire();
    return done;
  }
  if (cleanup_) return cleanup_;
  auto attempt = std::make_shared<closeAttempt>();
  cleanup_ = attempt;
  auto self = shared_from_this();
  StartTask("lease-close", [self, attempt, ctx] {
    attempt->attempted = self->backend_->WithWindowSizePolicyLockContext(ctx, [&] { self->closeUnderPolicy(); });
    {
      std::lock_guard lock(self->cleanupMu_);
      if (!self->complete_.load() && self->cleanup_ == attempt) self->cleanup_.reset();
    }
    attempt->done.Fire();
  });
  return attempt;
}

bool Lease::Close(const base::Context& ctx) {
  if (!backend_) return true;
  while (!complete_.load()) {
    std::shared_ptr<closeAttempt> attempt = startClose(ctx);
    base::Select({base::SignalCase(attempt->done), base::SignalCase(ctx.Done())});
    if (!attempt->done.Fired()) return false;  // the context ended first
    if (complete_.load()) return true;
    if (attempt->attempted.load() || ctx.Err()) return false;
  }
  return true;
}

base::Signal Lease::StartClose(const base::Context& ctx) {
  if (complete_.load()) return nullptr;
  markClosing();
  std::lock_guard lock(cleanupMu_);
  if (cleanupOwnerDone_) return cleanupOwnerDone_;
  cleanupOwnerDone_ = base::Signal();
  auto self = shared_from_this();
  StartTask("lease-close-own", [self, ctx] { self->runCloseOwner(ctx); });
  return cleanupOwnerDone_;
}

void Lease::runCloseOwner(const base::Context& ctx) {
  const base::Context background = base::WithoutCancel(ctx);
  base::Duration wait = kFirstCloseRetry;
  bool ok = Close(ctx);
  while (!ok) {
    base::Timer timer = base::NewTimer(ctx.clock(), wait);
    timer.C().Recv();
    wait = std::min(wait * 2, kMaxCloseRetry);
    ok = Close(background);
  }
  base::Signal done = nullptr;
  {
    std::lock_guard lock(cleanupMu_);
    done = cleanupOwnerDone_;
    cleanupOwnerDone_ = nullptr;
  }
  done.Fire();
}

}  // namespace corvanta::sessionattach
