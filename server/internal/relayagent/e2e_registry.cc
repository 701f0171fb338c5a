// The registry of direct end-to-end connections and their shutdown.
#include "base/format/format.h"
#include "server/internal/relayagent/e2e.h"

namespace corvanta::relayagent {

std::pair<std::shared_ptr<E2EConnections::Entry>, bool> E2EConnections::admit(
    const std::shared_ptr<E2EConnections>& registry, base::CancelFunc cancel) {
  if (!registry) return {nullptr, true};
  std::lock_guard lock(registry->mu_);
  if (registry->closed_) return {nullptr, false};
  auto e = std::make_shared<Entry>(registry, std::move(cancel));
  registry->entries_.emplace(e.get(), e);
  return {e, true};
}

void E2EConnections::BeginShutdown() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

int E2EConnections::Active() {
  std::lock_guard lock(mu_);
  return static_cast<int>(entries_.size());
}

base::Error E2EConnections::Shutdown(const base::Context& ctx) {
  std::vector<std::shared_ptr<Entry>> list;
  base::Signal drained;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& [key, e] : entries_) list.push_back(e);
    if (!drained_) {
      drained_.emplace();
      if (entries_.empty()) drained_->Fire();
    }
    drained = *drained_;
  }
  for (const auto& e : list) {
    if (base::Go(closers_, "e2e-shutdown-close", [e] { e->closeForShutdown(); })) e->closeForShutdown();
  }
  const int chosen = base::Select({base::SignalCase(drained), base::SignalCase(ctx.Done())});
  if (chosen == 0) return {};
  return base::Errorf("%d e2e connections still running: %w", Active(), ctx.Err());
}

void E2EConnections::remove(const Entry* e) {
  std::lock_guard lock(mu_);
  if (entries_.erase(e) == 0) return;
  if (entries_.empty() && drained_) drained_->Fire();
}

void E2EConnections::writeShutdownClose(netadapter::WsConn& conn) {
  (void)conn.WriteClose(netadapter::kCloseGoingAway, "server shutting down",
                        base::RealClock().Now().Add(kE2EShutdownCloseWrite));
}

bool E2EConnections::Entry::attach(std::shared_ptr<netadapter::WsConn> conn) {
  std::lock_guard lock(mu_);
  if (shutdown_) return false;
  conn_ = std::move(conn);
  return true;
}

void E2EConnections::Entry::closeForShutdown() {
  std::shared_ptr<netadapter::WsConn> conn;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    shutdown_ = true;
    conn = conn_;
  }
  if (conn) writeShutdownClose(*conn);
  if (cancel_) cancel_();
  if (conn) conn->Close();
}

void E2EConnections::Entry::releaseAfter(const base::Signal* handlers_done) {
  std::shared_ptr<E2EConnections> owner = owner_.lock();
  if (!owner) return;
  if (handlers_done == nullptr || handlers_done->Fired()) {
    owner->remove(this);
    return;
  }
  // The entry serves only as the key: it stays in the set until this removal.
  (void)handlers_done->OnFire([weak = owner_, key = static_cast<const Entry*>(this)] {
    if (std::shared_ptr<E2EConnections> o = weak.lock()) o->remove(key);
  });
}

}  // namespace corvanta::relayagent
