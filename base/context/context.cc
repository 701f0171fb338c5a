#include "base/context/context.h"

#include <mutex>

#include "base/sync/timer.h"

namespace base {

namespace detail {

// The cancellation state of one cancellable context. Parents reach it only
// through OnFire registrations, so no thread waits per context.
struct CancelCore {
  std::mutex mu;
  Error err;    // guarded by mu, like the fields below
  Error cause;
  Timer timer;  // the deadline, if any
  Signal done;

  void Cancel(Error e, Error c) {
    Timer deadline;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = std::move(e);
      cause = c ? std::move(c) : err;
      deadline = std::move(timer);
    }
    deadline.Stop();
    done.Fire();
  }
};

// One link of a context chain; each node also caches what it inherits.
struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelCore> core;  // nearest cancellable ancestor (or self)
  std::optional<Time> deadline;
  const Clock* clock = nullptr;
  const ContextKey* key = nullptr;
  std::any value;
  Registration parent_reg;  // this node's own core with the parent's

  static std::shared_ptr<ContextNode> Derive(const Context& parent) {
    auto n = std::make_shared<ContextNode>();
    n->parent = parent.node_;
    if (parent.node_) {
      n->core = parent.node_->core;
      n->deadline = parent.node_->deadline;
    }
    n->clock = &parent.clock();
    return n;
  }

  static Context Wrap(std::shared_ptr<const ContextNode> n) { return Context(std::move(n)); }
};

}  // namespace detail

namespace {

using detail::CancelCore;
using detail::ContextNode;

std::shared_ptr<ContextNode> NewCancelNode(const Context& parent) {
  auto n = ContextNode::Derive(parent);
  auto core = std::make_shared<CancelCore>();
  if (auto p = n->core) {
    // Held weakly: the parent is alive whenever its own signal fires.
    n->parent_reg = p->done.OnFire([core, weak = std::weak_ptr<CancelCore>(p)] {
      auto parent_core = weak.lock();
      if (!parent_core) return;
      Error err, cause;
      {
        std::lock_guard lock(parent_core->mu);
        err = parent_core->err;
        cause = parent_core->cause;
      }
      core->Cancel(err, cause);
    });
  }
  n->core = std::move(core);
  return n;
}

void CancelNode(const ContextNode& n, Error cause) {
  n.core->Cancel(ErrCanceled, std::move(cause));
  (void)n.parent_reg.Stop();
}

}  // namespace

Signal Context::Done() const { return node_ && node_->core ? node_->core->done : Signal(nullptr); }

Error Context::Err() const {
  if (!node_ || !node_->core) return Error();
  std::lock_guard lock(node_->core->mu);
  return node_->core->err;
}

std::optional<Time> Context::Deadline() const { return node_ ? node_->deadline : std::nullopt; }

const Clock& Context::clock() const { return node_ ? *node_->clock : RealClock(); }

const std::any* Context::Lookup(const ContextKey& key) const {
  for (const ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == &key) return &n->value;
  }
  return nullptr;
}

Error Cause(const Context& ctx) {
  if (!ctx.node_ || !ctx.node_->core) return Error();
  std::lock_guard lock(ctx.node_->core->mu);
  return ctx.node_->core->cause;
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = NewCancelNode(parent);
  return {ContextNode::Wrap(n), [n] { CancelNode(*n, Error()); }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto n = NewCancelNode(parent);
  return {ContextNode::Wrap(n), [n](Error cause) { CancelNode(*n, std::move(cause)); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline) {
  if (auto cur = parent.Deadline(); cur && cur->Before(deadline)) return WithCancel(parent);
  auto n = NewCancelNode(parent);
  n->deadline = deadline;
  const Clock& clock = *n->clock;
  const Duration left = deadline.Sub(clock.Now());
  auto core = n->core;
  if (left <= Duration(0)) {
    core->Cancel(ErrDeadlineExceeded, Error());
  } else {
    std::lock_guard lock(core->mu);
    if (!core->err) {
      core->timer = AfterFunc(clock, left, [core] { core->Cancel(ErrDeadlineExceeded, Error()); });
    }
  }
  return {ContextNode::Wrap(n), [n] { CancelNode(*n, Error()); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, parent.clock().Now().Add(timeout));
}

Context WithValue(const Context& parent, const ContextKey& key, std::any value) {
  auto n = ContextNode::Derive(parent);
  n->key = &key;
  n->value = std::move(value);
  return ContextNode::Wrap(std::move(n));
}

Context WithoutCancel(const Context& parent) {
  auto n = ContextNode::Derive(parent);
  n->core = nullptr;
  n->deadline = std::nullopt;
  return ContextNode::Wrap(std::move(n));
}

Context WithClock(const Context& parent, const Clock& clock) {
  auto n = ContextNode::Derive(parent);
  n->clock = &clock;
  return ContextNode::Wrap(std::move(n));
}

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn) {
  Registration reg = ctx.Done().OnFire(std::move(fn));
  return [reg] { return reg.Stop(); };
}

}  // namespace base
