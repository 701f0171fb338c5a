#include "server/internal/relayagent/daemon.h"

#include <mutex>

#include "base/sync/task.h"

namespace corvanta::relayagent::detail {

namespace {

// Holds its binding without reaching the relay: it runs until stopped. It
// keeps the agent's bookkeeping whole until the link to the relay exists.
class idleDaemon final : public linkDaemon {
 public:
  explicit idleDaemon(Config cfg) : linkDaemon(std::move(cfg)) {}
  ~idleDaemon() override { (void)stop(base::Background()); }

  void start(const base::Context& parent) override {
    std::lock_guard lock(mu_);
    if (cancel_ || stopped_.Fired()) return;
    auto [ctx, cancel] = base::WithCancel(parent);
    cancel_ = cancel;
    const base::Signal stopped = stopped_;
    if (base::Go(tasks_, "relay-daemon", [ctx = ctx, stopped] {
          ctx.Done().Wait();
          stopped.Fire();
        })) {
      stopped_.Fire();
    }
  }

  base::Error stop(const base::Context& ctx) override {
    {
      std::lock_guard lock(mu_);
      if (!cancel_) stopped_.Fire();  // never started: nothing will run
      if (cancel_) cancel_();
    }
    base::Select({base::SignalCase(stopped_), base::SignalCase(ctx.Done())});
    if (!stopped_.Fired()) return ctx.Err();
    tasks_.Wait();
    return ctx.Err();
  }

  base::Signal stopped() const override { return stopped_; }

 private:
  std::mutex mu_;
  base::CancelFunc cancel_;  // guarded by mu_
  const base::Signal stopped_;
  base::TaskGroup tasks_;
};

}  // namespace

std::shared_ptr<linkDaemon> newDaemonWithAuthenticator(daemonParams params) {
  return std::make_shared<idleDaemon>(std::move(params.cfg));
}

}  // namespace corvanta::relayagent::detail
