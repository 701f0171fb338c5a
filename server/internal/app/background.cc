#include <utility>

#include "server/internal/app/app.h"

namespace corvanta::app {

app::~app() { shutdownBackground(); }

base::Context app::backgroundContext() {
  std::lock_guard lock(mu);
  if (!shutdownCtx_) {
    auto [ctx, cancel] = base::WithCancel(base::WithClock(base::Background(), *clock));
    shutdownCtx_ = ctx;
    shutdownCancel_ = std::move(cancel);
  }
  return *shutdownCtx_;
}

void app::goBackground(std::string_view name, std::function<void()> task) {
  base::Context ctx = backgroundContext();
  std::lock_guard lock(mu);
  if (ctx.Err()) return;
  // A closed group means shutdown has begun: the task is dropped.
  (void)base::Go(backgroundWG_, name, std::move(task));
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
