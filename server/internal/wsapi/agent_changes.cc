#include "server/internal/wsapi/agent_changes.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/sync/chan.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"
#include "base/sync/timer.h"
#include "dravik2/changes.h"
#include "server/internal/applog/applog.h"
#include "server/internal/wirepb/multiplex.pb.h"
#include "server/internal/wsapi/connection.h"

namespace corvanta::wsapi::detail {
namespace {

constexpr size_t kMaxSubscriptionIDBytes = 128;
constexpr size_t kMaxSessionRefBytes = 8192;
constexpr base::Duration kSubscribeFirstDelay = 250 * base::Millisecond;
constexpr base::Duration kSubscribeMaxDelay = 30 * base::Second;

constexpr std::string_view kResyncKey = "resync";
constexpr std::string_view kSlowConsumer = "slow_consumer";

// Runs `fn` when the scope is left, on every path.
class onExit {
 public:
  explicit onExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~onExit() { fn_(); }
  onExit(const onExit&) = delete;
  onExit& operator=(const onExit&) = delete;

 private:
  std::function<void()> fn_;
};

// Fires a signal when the last holder lets go: a task's `done` fires even
// when the task could not be started and its closure is simply dropped.
class fireOnRelease {
 public:
  explicit fireOnRelease(base::Signal s) : s_(std::move(s)) {}
  ~fireOnRelease() { s_.Fire(); }
  fireOnRelease(const fireOnRelease&) = delete;
  fireOnRelease& operator=(const fireOnRelease&) = delete;

 private:
  base::Signal s_;
};

void failAgentConnection(MultiplexConnection& mc, int code, const std::string& reason) {
  mc.writer().sendQueuedClose(code, reason);
  mc.signalStop();
}

// 1 to 128 bytes, each printable ASCII without space; a byte of a multibyte
// character is never in that range, so checking bytes checks characters.
bool validSubscriptionID(const std::string& id) {
  if (id.empty() || id.size() > kMaxSubscriptionIDBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 33 && b <= 126;
  });
}

bool validSessionRef(const std::string& ref) {
  return ref.size() <= kMaxSessionRefBytes && ref.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
}

bool isResync(const dravik2::ChangeNotice& n) {
  return n.Scope == dravik2::kChangeScopeResyncRequired || n.Kind == dravik2::kChangeKindResyncRequired;
}

dravik2::ChangeSubscriptionRequest agentChangeRequest(const wire::AgentSubscribe& m) {
  dravik2::ChangeSubscriptionRequest req;
  req.After.Catalog = m.catalog_token();
  req.After.Collection = m.collection_token();
  req.After.Install = m.install_token();
  if (m.has_session_ref()) {
    req.After.Sessions[m.session_ref()] = dravik2::SessionChangeTokens{
        m.session_token(), m.transcript_token(), m.interaction_token(), m.agent_status_token(), m.meta_token()};
    req.SessionRefs.push_back(m.session_ref());
  }
  req.GroupedSessionScopes = m.grouped_session_scopes();
  req.ExcludeCollection = false;
  return req;
}

wire::ServerFrame newAgentReadyFrame(const wire::AgentSubscribe& m, const dravik2::ChangeReady& ready) {
  wire::ServerFrame f;
  auto* r = f.mutable_agent_ready();
  r->set_subscription_id(m.subscription_id());
  r->set_catalog_token(ready.Current.Catalog);
  r->set_collection_token(ready.Current.Collection);
  r->set_install_token(ready.Current.Install);
  if (m.has_session_ref()) {
    r->set_session_ref(m.session_ref());
    if (auto it = ready.Current.Sessions.find(m.session_ref()); it != ready.Current.Sessions.end()) {
      r->set_session_token(it->second.Session);
      r->set_transcript_token(it->second.Transcript);
      r->set_interaction_token(it->second.Interaction);
      r->set_agent_status_token(it->second.AgentStatus);
      r->set_meta_token(it->second.Meta);
    }
  }
  std::set<std::string> scopes;
  for (const auto& t : ready.ResyncRequired) scopes.insert(t.Scope);
  for (const auto& s : scopes) r->add_resync_scopes(s);
  return f;
}

wire::ServerFrame agentNoticeFrame(const wire::AgentSubscribe& m, const dravik2::ChangeNotice& n) {
  wire::ServerFrame f;
  if (isResync(n)) {
    auto* r = f.mutable_agent_resync_required();
    r->set_subscription_id(m.subscription_id());
    std::vector<std::string_view> scopes = {dravik2::kChangeScopeCatalog, dravik2::kChangeScopeCollection,
                                            dravik2::kChangeScopeInstall};
    if (m.has_session_ref()) {
      if (m.grouped_session_scopes()) {
        scopes.insert(scopes.end(), {dravik2::kChangeScopeAgentStatus, dravik2::kChangeScopeInteraction,
                                     dravik2::kChangeScopeMeta, dravik2::kChangeScopeTranscript});
      } else {
        scopes.insert(scopes.end(), {dravik2::kChangeScopeInteraction, dravik2::kChangeScopeSession,
                                     dravik2::kChangeScopeTranscript});
      }
    }
    std::sort(scopes.begin(), scopes.end());
    for (auto s : scopes) r->add_scopes(std::string(s));
    r->set_reason(std::string(kSlowConsumer));
  } else if (n.Kind == dravik2::kChangeKindRemoved) {
    auto* r = f.mutable_agent_removed();
    r->set_subscription_id(m.subscription_id());
    r->set_session_ref(n.SessionRef);
    r->set_catalog_token(n.CatalogToken);
    r->set_session_token(n.Token);
    r->set_tombstone(true);
  } else {
    auto* r = f.mutable_agent_changed();
    r->set_subscription_id(m.subscription_id());
    r->set_scope(n.Scope);
    if (!n.SessionRef.empty()) r->set_session_ref(n.SessionRef);
    r->set_token(n.Token);
  }
  return f;
}

// Folds `first` and every notice already waiting into at most one notice
// per scope and session ref (the latest wins), or one resync that stands
// for the whole batch; ordered by scope, then session ref.
std::vector<dravik2::ChangeNotice> coalesceAgentNotices(dravik2::ChangeNotice first,
                                                        const base::Chan<dravik2::ChangeNotice>& queue) {
  // std::string compares bytes as unsigned, so the map's order is byte order.
  std::map<std::string, dravik2::ChangeNotice> byKey;
  auto add = [&byKey](dravik2::ChangeNotice n) {
    if (isResync(n)) {
      byKey.clear();
      byKey.emplace(kResyncKey, std::move(n));
      return;
    }
    if (byKey.contains(std::string(kResyncKey))) return;
    std::string key = n.Scope;
    key.push_back('\0');
    key += n.SessionRef;
    byKey.insert_or_assign(std::move(key), std::move(n));
  };
  add(std::move(first));
  while (auto n = queue.TryRecv()) add(std::move(*n));
  std::vector<dravik2::ChangeNotice> out;
  out.reserve(byKey.size());
  for (auto& [key, n] : byKey) out.push_back(std::move(n));
  return out;
}

}  // namespace

// One subscription id's serving task, seen from the worker.
class activeAgentSubscription {
 public:
  // Keeps the bridge subscription unless the end has begun; then closes it.
  bool adopt(std::shared_ptr<dravik2::ChangeSubscription> s) {
    std::unique_lock lock(mu_);
    if (stopped_) {
      lock.unlock();
      s->Close();
      return false;
    }
    subscription_ = std::move(s);
    return true;
  }

  // Stops the serving task and waits until it has ended.
  void end() {
    std::shared_ptr<dravik2::ChangeSubscription> s;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      s = std::move(subscription_);
    }
    stop.Fire();
    if (s) s->Close();
    done.Wait();
  }

  base::Signal stop;
  base::Signal done;

 private:
  std::mutex mu_;
  bool stopped_ = false;
  std::shared_ptr<dravik2::ChangeSubscription> subscription_;
};

using agentOperation = std::variant<wire::AgentSubscribe, wire::AgentUnsubscribe>;

class agentSubscriptionRuntime {
 public:
  explicit agentSubscriptionRuntime(MultiplexConnection& mc) : mc_(mc) {}

  void start() {
    std::call_once(startOnce_, [this] { mc_.runtime().StartTask("ws-agent-worker", [this] { run(); }); });
  }
  // Queues without waiting; false when the queue is full or the runtime has
  // stopped.
  bool enqueue(agentOperation op) {
    if (stopCh_.Fired()) return false;
    return ops_.TrySend(std::move(op));
  }
  void stop() {
    std::call_once(stopOnce_, [this] { stopCh_.Fire(); });
  }

 private:
  void run();
  void subscribe(const wire::AgentSubscribe& m);
  void unsubscribe(const wire::AgentUnsubscribe& m);

  MultiplexConnection& mc_;
  std::once_flag startOnce_, stopOnce_;
  base::Chan<agentOperation> ops_{kAgentOperationQueue};
  base::Signal stopCh_;
  // The worker's alone.
  std::map<std::string, std::shared_ptr<activeAgentSubscription>> subscriptions_;
};

namespace {

void pumpAgentChanges(MultiplexConnection& mc, activeAgentSubscription& sub, const wire::AgentSubscribe& m,
                      const dravik2::ChangeSubscription& cs) {
  const base::Chan<dravik2::ChangeNotice> changes = cs.Changes();
  for (;;) {
    std::optional<dravik2::ChangeNotice> first;
    if (base::Select({changes.RecvCase(&first), base::SignalCase(sub.stop)}) != 0 || !first) return;
    for (const auto& n : coalesceAgentNotices(std::move(*first), changes)) {
      if (sub.stop.Fired()) return;
      // Agent frames never wait for credit, only for the writer.
      if (!mc.writer().sendServerFrameMode(agentNoticeFrame(m, n), sub.stop, creditForce)) return;
    }
  }
}

void serveAgentSubscriptionBody(MultiplexConnection& mc, activeAgentSubscription& sub,
                                const wire::AgentSubscribe& m) {
  const std::string& id = m.subscription_id();
  auto [scopeCtx, scopeCancel] = base::WithCancel(mc.runtime().ctx);
  const base::Context scope = scopeCtx;
  const base::CancelFunc cancel = scopeCancel;
  base::Registration watcher = sub.stop.OnFire(cancel);
  onExit endScope([&watcher, &cancel] {
    (void)watcher.Stop();
    cancel();
  });

  const dravik2::ChangeSubscriptionRequest req = agentChangeRequest(m);
  dravik2::ChangeSource& source = *mc.deps().AgentChanges;
  std::shared_ptr<dravik2::ChangeSubscription> cs;
  for (base::Duration delay = kSubscribeFirstDelay;; delay = std::min(delay * 2, kSubscribeMaxDelay)) {
    auto r = source.SubscribeChanges(scope, req);
    if (r.ok()) {
      cs = std::move(*r);
      break;
    }
    if (scope.Err()) return;
    if (base::Is(r.error(), dravik2::ErrInvalidRequest)) {
      failAgentConnection(mc, kClosePolicy, "invalid agent subscription");
      return;
    }
    // The bridge is usually just not ready yet: say so once, keep trying.
    if (delay == kSubscribeFirstDelay) {
      applog::Warn("WS", "agent subscription %s refused, retrying: %v", id, r.error());
    }
    base::Timer wait = base::NewTimer(mc.runtime().clock, delay);
    const int i = base::Select({wait.C().RecvCase(), base::SignalCase(scope.Done())});
    wait.Stop();
    if (i != 0) return;
  }

  onExit closeSubscription([&cs] { cs->Close(); });
  if (!sub.adopt(cs)) return;
  if (!mc.writer().sendServerFrameMode(newAgentReadyFrame(m, cs->Ready()), sub.stop, creditForce)) return;
  pumpAgentChanges(mc, sub, m, *cs);
}

void serveAgentSubscription(MultiplexConnection& mc, activeAgentSubscription& sub, const wire::AgentSubscribe& m) {
  try {
    serveAgentSubscriptionBody(mc, sub, m);
  } catch (const std::exception& e) {
    applog::Default().Error("WS", "agent subscription %s panicked: %v", m.subscription_id(), std::string(e.what()));
  } catch (...) {
    applog::Default().Error("WS", "agent subscription %s panicked: %v", m.subscription_id(),
                            std::string("unknown exception"));
  }
}

}  // namespace

void agentSubscriptionRuntime::run() {
  const base::Signal connStop = mc_.stopSignal();
  for (;;) {
    std::optional<agentOperation> op;
    const int i = base::Select({ops_.RecvCase(&op), base::SignalCase(stopCh_), base::SignalCase(connStop)});
    // An operation taken after the stop is never carried out.
    if (i != 0 || !op || stopCh_.Fired() || connStop.Fired()) break;
    if (const auto* sub = std::get_if<wire::AgentSubscribe>(&*op)) {
      subscribe(*sub);
    } else {
      unsubscribe(std::get<wire::AgentUnsubscribe>(*op));
    }
  }
  while (!subscriptions_.empty()) {
    auto s = std::move(subscriptions_.begin()->second);
    subscriptions_.erase(subscriptions_.begin());
    s->end();
  }
}

void agentSubscriptionRuntime::subscribe(const wire::AgentSubscribe& m) {
  if (!mc_.deps().AgentChanges) {
    failAgentConnection(mc_, kCloseTryAgainLater, "agent changes unavailable");
    return;
  }
  // An id stays taken until it is unsubscribed, even when its stream ended.
  if (subscriptions_.contains(m.subscription_id()) ||
      subscriptions_.size() >= static_cast<size_t>(kMaxAgentSubscriptions)) {
    failAgentConnection(mc_, kClosePolicy, "invalid agent subscription");
    return;
  }
  auto sub = std::make_shared<activeAgentSubscription>();
  subscriptions_.emplace(m.subscription_id(), sub);
  auto done = std::make_shared<fireOnRelease>(sub->done);
  MultiplexConnection* mc = &mc_;
  mc_.runtime().StartTask("ws-agent-sub", [mc, sub, m, done] { serveAgentSubscription(*mc, *sub, m); });
}

void agentSubscriptionRuntime::unsubscribe(const wire::AgentUnsubscribe& m) {
  auto it = subscriptions_.find(m.subscription_id());
  if (it == subscriptions_.end()) return;
  auto s = std::move(it->second);
  subscriptions_.erase(it);
  s->end();
}

namespace {

void enqueueAgentOperation(MultiplexConnection& mc, agentOperation op) {
  agentSubscriptionRuntime* rt = mc.agentSubscriptions();
  if (!rt) {
    failAgentConnection(mc, kCloseTryAgainLater, "agent changes unavailable");
    return;
  }
  rt->start();
  if (!rt->enqueue(std::move(op))) failAgentConnection(mc, kCloseTryAgainLater, "agent operation queue full");
}

}  // namespace

std::shared_ptr<agentSubscriptionRuntime> newAgentSubscriptionRuntime(MultiplexConnection& mc) {
  return std::make_shared<agentSubscriptionRuntime>(mc);
}

void stopAgentSubscriptionRuntime(agentSubscriptionRuntime* rt) {
  if (rt) rt->stop();
}

void handleAgentSubscribe(MultiplexConnection& mc, const wire::AgentSubscribe& frame) {
  if (!validSubscriptionID(frame.subscription_id()) ||
      (frame.has_session_ref() && !validSessionRef(frame.session_ref()))) {
    failAgentConnection(mc, kClosePolicy, "invalid agent subscribe");
    return;
  }
  enqueueAgentOperation(mc, frame);
}

void handleAgentUnsubscribe(MultiplexConnection& mc, const wire::AgentUnsubscribe& frame) {
  if (!validSubscriptionID(frame.subscription_id())) {
    failAgentConnection(mc, kClosePolicy, "invalid agent unsubscribe");
    return;
  }
  enqueueAgentOperation(mc, frame);
}

}  // namespace corvanta::wsapi::detail
