#include "server/internal/httpcommon/httpcommon.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text/text.h"
#include "server/internal/netadapter/requri.h"

namespace corvanta::httpcommon {

namespace {

// Keys private to this package; the objects are never destroyed, since
// contexts may be read while the process exits.
const base::ContextKey& e2eTunnelRequestContextKey() {
  static const base::ContextKey* key = new base::ContextKey;
  return *key;
}
const base::ContextKey& e2eResponseActionsContextKey() {
  static const base::ContextKey* key = new base::ContextKey;
  return *key;
}

// One logical request's tracker; each action runs exactly once, never under mu.
class e2eResponseActions {
 public:
  void add(std::function<void()> action) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!completed_) {
        actions_.push_back(std::move(action));
        return;
      }
    }
    action();
  }
  void complete() {
    std::vector<std::function<void()>> taken;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (completed_) return;
      completed_ = true;
      taken.swap(actions_);
    }
    for (const auto& action : taken) action();
  }

 private:
  std::mutex mu_;
  bool completed_ = false;                     // guarded by mu_; never goes back
  std::vector<std::function<void()>> actions_;  // guarded by mu_
};

using trackerRef = std::shared_ptr<e2eResponseActions>;

trackerRef trackerOf(const base::Context& ctx) {
  const trackerRef* t = ctx.Value<trackerRef>(e2eResponseActionsContextKey());
  return t != nullptr ? *t : nullptr;
}

// The decoded path of an origin-form request target ("/" first).
std::optional<std::string> requestURIPath(std::string_view target) {
  if (target.empty() || target[0] != '/') return std::nullopt;
  base::Result<netadapter::RequestURI> u = netadapter::ParseRequestURI(target);
  if (!u) return std::nullopt;
  return std::move(u->path);
}

bool targetPathIs(std::string_view target, std::string_view want) {
  std::optional<std::string> path = requestURIPath(base::text::TrimSpace(target));
  return path && *path == want;
}

}  // namespace

netadapter::Request WithE2ETunnelRequest(const netadapter::Request& r) {
  netadapter::Request marked = r;
  marked.ctx = base::WithValue(r.ctx, e2eTunnelRequestContextKey(), true);
  return marked;
}

bool IsE2ETunnelRequest(const netadapter::Request* r) {
  if (r == nullptr) return false;
  const bool* mark = r->ctx.Value<bool>(e2eTunnelRequestContextKey());
  return mark != nullptr && *mark;
}

base::Context WithE2EResponseTracking(const base::Context& ctx) {
  if (trackerOf(ctx)) return ctx;
  return base::WithValue(ctx, e2eResponseActionsContextKey(), std::make_shared<e2eResponseActions>());
}

bool DeferUntilE2EResponseWritten(const base::Context& ctx, std::function<void()> action) {
  if (!action) return false;
  trackerRef tracker = trackerOf(ctx);
  if (!tracker) return false;
  tracker->add(std::move(action));
  return true;
}

std::function<void()> E2EResponseCompletion(const base::Context& ctx) {
  trackerRef tracker = trackerOf(ctx);
  if (!tracker) return nullptr;
  return [tracker] { tracker->complete(); };
}

bool IsFileDownloadTarget(std::string_view method, std::string_view target) {
  return base::text::EqualFold(base::text::TrimSpace(method), "GET") &&
         targetPathIs(target, "/v3/api/files/download");
}

bool IsGitExecuteTarget(std::string_view target) { return targetPathIs(target, "/v3/api/git/execute"); }

}  // namespace corvanta::httpcommon
