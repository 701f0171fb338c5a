#include <utility>

#include "base/sync/select.h"
#include "server/internal/app/app.h"
#include "server/internal/applog/applog.h"

namespace corvanta::app {

app::~app() {
  // A clean-up left running beside the HTTP shutdown touches every service:
  // it ends before anything goes.
  shutdownTasks_.Close();
  shutdownTasks_.Wait();
  shutdownBackground();
}

void app::ensureShutdownContextLocked() {
  if (shutdownCtx_) return;
  auto [ctx, cancel] = base::WithCancel(base::WithClock(base::Background(), *clock));
  shutdownCtx_ = ctx;
  shutdownCancel_ = std::move(cancel);
}

base::Context app::backgroundContext() {
  std::lock_guard lock(mu);
  ensureShutdownContextLocked();
  return *shutdownCtx_;
}

void app::goBackground(std::string_view name, std::function<void()> task) {
  if (!task) return;
  std::lock_guard lock(mu);
  // Checked and counted under one lock: beginShutdown cancels under it too,
  // so nothing is admitted once the scope has ended.
  if (shutdownCtx_ && shutdownCtx_->Err()) return;
  if (backgroundRunning_++ == 0) backgroundIdle_ = base::Signal();
  base::Error err = base::Go(backgroundWG_, name, [this, task = std::move(task)] {
    struct Done {
      app* a;
      ~Done() { a->backgroundTaskDone(); }
    } done{this};
    task();
  });
  if (err) {
    // Not started (the group is closed or no thread could be made).
    if (--backgroundRunning_ == 0) backgroundIdle_.Fire();
  }
}

void app::backgroundTaskDone() {
  base::Signal idle;
  {
    std::lock_guard lock(mu);
    if (--backgroundRunning_ == 0) idle = backgroundIdle_;
  }
  if (idle) idle.Fire();
}

void app::waitBackgroundLoops(const base::Context& ctx) {
  base::Signal idle;
  {
    std::lock_guard lock(mu);
    idle = backgroundIdle_;
  }
  if (idle.Fired()) return;
  if (base::Select({base::SignalCase(idle), base::SignalCase(ctx.Done())}) == 1 && !idle.Fired()) {
    applog::Warn("SERVER", "background loops shutdown timed out: %v", ctx.Err());
  }
}

void app::beginShutdown() {
  lifecycle.BeginShutdown();
  if (directE2E) directE2E->BeginShutdown();
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu);
    ensureShutdownContextLocked();
    cancel = shutdownCancel_;
  }
  // Cancelled outside the lock, since the scope's callbacks may start work.
  // goBackground still admits nothing afterwards: it reads the scope's end
  // under the lock, and a waiter that comes after this sees every task that
  // was counted before.
  cancel();
}

void app::shutdownBackground() {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu);
    cancel = shutdownCancel_;
    backgroundWG_.Close();
  }
  if (cancel) cancel();
  backgroundWG_.Wait();
}

}  // namespace corvanta::app
