#include "server/internal/httpapi/deps.h"

namespace corvanta::httpapi {

base::Error Deps::Validate() const {
  static const base::Error& sessions = base::Sentinel("httpapi: Sessions dependency is nil");
  static const base::Error& files = base::Sentinel("httpapi: Files dependency is nil");
  static const base::Error& git = base::Sentinel("httpapi: Git dependency is nil");
  static const base::Error& lifecycle = base::Sentinel("httpapi: Lifecycle dependency is nil");
  static const base::Error& updater = base::Sentinel("httpapi: Updater dependency is nil");
  static const base::Error& log = base::Sentinel("httpapi: Log dependency is nil");
  if (!Sessions) return sessions;
  if (!Files) return files;
  if (!Git) return git;
  if (!Lifecycle) return lifecycle;
  if (!Updater) return updater;
  if (Log == nullptr) return log;
  return {};
}

namespace {

class lifecycleGate : public LifecycleGate {
 public:
  explicit lifecycleGate(std::shared_ptr<lifecycle::Lifecycle> l) : l_(std::move(l)) {}
  base::Result<std::function<void()>> BeginRestart() override {
    auto r = lifecycle::Lifecycle::BeginRestart(l_.get());
    if (!r.ok()) return r.error();
    return std::function<void()>(*r);
  }
  base::Result<std::function<void()>> BeginUpdate() override {
    auto r = lifecycle::Lifecycle::BeginUpdate(l_.get());
    if (!r.ok()) return r.error();
    return std::function<void()>(*r);
  }
  bool RestartInProgress() const override { return lifecycle::Lifecycle::RestartInProgress(l_.get()); }
  bool UpdateInProgress() const override { return lifecycle::Lifecycle::UpdateInProgress(l_.get()); }

 private:
  const std::shared_ptr<lifecycle::Lifecycle> l_;
};

}  // namespace

std::shared_ptr<LifecycleGate> NewLifecycleGate(std::shared_ptr<lifecycle::Lifecycle> lifecycle) {
  return std::make_shared<lifecycleGate>(std::move(lifecycle));
}

std::shared_ptr<const httpapi::CreateRouter> CreateRouterFor(const Deps& deps) {
  if (deps.CreateRouter) return deps.CreateRouter;
  // Built anew on each call, from the single default backend.
  std::string name = deps.Backend.empty() ? "tmux" : deps.Backend;
  std::map<std::string, std::shared_ptr<const SessionService>> creators;
  if (deps.Sessions) creators[name] = deps.Sessions;
  return std::make_shared<const httpapi::CreateRouter>(NewCreateRouter(name, {name}, creators, deps.Sessions));
}

}  // namespace corvanta::httpapi
