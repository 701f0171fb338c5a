#include "server/internal/sessionmux/aggregator.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>
#include <unordered_set>

#include "base/path/path.h"
#include "base/sync/select.h"

namespace corvanta::sessionmux {

namespace detail {

void coalescedMailbox::put(const ProviderEvent& event) {
  {
    std::lock_guard lock(mu_);
    if (!event.Err) {
      pending_ = event;
      fail_.reset();
    } else {
      fail_ = event;
    }
  }
  signal_.TrySend(true);
}

bool coalescedMailbox::take(ProviderEvent* out) {
  std::lock_guard lock(mu_);
  if (pending_) {
    *out = std::move(*pending_);
    pending_.reset();
    return true;
  }
  if (fail_) {
    *out = std::move(*fail_);
    fail_.reset();
    return true;
  }
  return false;
}

void versionNotifier::bump() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  ++bumps_;
  base::Signal fired = notify_;
  notify_ = base::Signal();
  fired.Fire();
}

std::pair<uint64_t, base::Signal> versionNotifier::observe() {
  std::lock_guard lock(mu_);
  return {bumps_, notify_};
}

void versionNotifier::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  notify_.Fire();
}

}  // namespace detail

namespace {

const base::Error& errProviderStopped() {
  static const base::Error& err = base::Sentinel("session provider stopped");
  return err;
}

base::Error validateProviderSessions(const std::string& backend, const std::vector<ProviderSession>& sessions) {
  const std::string op = "aggregate_sessions";
  std::unordered_set<std::string> keys;
  for (size_t i = 0; i < sessions.size(); ++i) {
    const ProviderSession& s = sessions[i];
    if (base::Error err = s.identity.validate(op)) return err;
    if (s.identity.Backend != backend) return catalogErrorf(op, "session identity backend does not match provider");
    if (!keys.insert(s.identity.index()).second) {
      const Identity& id = s.identity;
      return catalogErrorf(op, "duplicate identity backend=%s instance=%s generation=%s native_id=%s created=%s",
                           id.Backend, id.Instance, id.Generation, id.NativeID, id.Created);
    }
    if (s.HasPreferred && s.PreferredSID == UINT64_MAX) {
      return catalogErrorf(op, "sessions[%d]: preferred sid is out of range", i);
    }
  }
  return {};
}

base::Error validateProviderEvent(const std::string& backend, const ProviderEvent& ev) {
  const std::string op = "provider snapshot";
  if (static_cast<bool>(ev.PartialErr) != !ev.FailedInstances.empty()) {
    return catalogErrorf(op, "partial error requires explicit failed instances");
  }
  std::set<std::string> failed;
  for (const std::string& inst : ev.FailedInstances) {
    if (inst.empty()) return catalogErrorf(op, "failed instance is empty");
    failed.insert(inst);
  }
  for (const ProviderSession& s : ev.Sessions) {
    if (failed.count(s.identity.Instance)) return catalogErrorf(op, "failed instance also supplied sessions");
  }
  return validateProviderSessions(backend, ev.Sessions);
}

std::vector<Claim> claimsOf(const std::vector<ProviderSession>& sessions) {
  std::vector<Claim> claims;
  claims.reserve(sessions.size());
  for (const ProviderSession& s : sessions) claims.push_back(Claim{s.identity, s.PreferredSID, s.HasPreferred});
  return claims;
}

Session mergedSession(const ProviderSession& ps, const Record& rec) {
  Session s;
  s.SID = rec.identity.NativeID;
  s.Name = ps.Name;
  s.CWD = ps.CWD;
  s.DefaultCWD = ps.DefaultCWD;
  s.Windows = ps.Windows;
  s.Created = ps.Created;
  s.Attached = ps.Attached;
  s.Backend = rec.identity.Backend;
  s.identity = rec.identity;
  s.capabilities = ps.capabilities;
  return s;
}

}  // namespace

base::Result<std::unique_ptr<Aggregator>> StartAggregator(const base::Context& ctx, Catalog* catalog,
                                                          std::vector<std::shared_ptr<Provider>> providers) {
  const std::string op = "start_aggregator";
  if (!catalog) return catalogErrorf(op, "catalog is required");
  std::set<std::string> seen;
  std::vector<std::string> names;
  for (const auto& p : providers) {
    if (!p) return catalogErrorf(op, "provider is nil");
    std::string name = p->Backend();
    if (base::Error err = detail::validateBackendName(op, "backend", name)) return err;
    if (!seen.insert(name).second) return catalogErrorf(op, "duplicate session provider backend");
    names.push_back(std::move(name));
  }
  std::unique_ptr<Aggregator> agg(new Aggregator(catalog));
  std::tie(agg->ctx_, agg->cancel_) = base::WithCancel(ctx);
  if (providers.empty()) {
    std::lock_guard lock(agg->mu_);
    agg->bootstrapped_ = true;
    agg->publishLocked();
    return agg;
  }
  agg->startQueue_ = base::Chan<bool>(providers.size());
  std::vector<Aggregator::providerSlot*> order;
  for (size_t i = 0; i < providers.size(); ++i) {
    auto slot = std::make_unique<Aggregator::providerSlot>();
    slot->backend = names[i];
    slot->provider = providers[i];
    order.push_back(slot.get());
    agg->providers_.emplace(names[i], std::move(slot));
  }
  for (Aggregator::providerSlot* slot : order) agg->watchProvider(slot);

  for (size_t i = 0; i < providers.size(); ++i) {
    if (!agg->startQueue_.RecvUntil(agg->ctx_.Done())) {
      base::Error cause = base::Cause(agg->ctx_);
      (void)agg->Close();
      return MakeError(op, cause);
    }
  }
  std::lock_guard lock(agg->mu_);
  agg->bootstrapLocked();
  return agg;
}

Aggregator::~Aggregator() {
  (void)CloseContext(base::Background());
  wg_.Wait();
  closeWaiters_.Wait();
}

void Aggregator::fireReady(providerSlot* slot) {
  if (slot->readyFired) return;
  slot->readyFired = true;
  startQueue_.TrySend(true);
}

void Aggregator::watchProvider(providerSlot* slot) {
  base::Error err = base::Go(wg_, "agg-events", [this, slot] {
    ProviderEvent ev;
    while (slot->mailbox.signal().RecvUntil(ctx_.Done())) {
      while (slot->mailbox.take(&ev)) apply(slot, ev);
    }
  });
  if (!err) {
    err = base::Go(wg_, "agg-watch", [this, slot] {
      base::Error werr = slot->provider->Watch(ctx_, [slot](const ProviderEvent& ev) { slot->mailbox.put(ev); });
      if (ctx_.Err()) return;
      ProviderEvent fail;
      fail.Err = werr ? werr : errProviderStopped();
      slot->mailbox.put(fail);
    });
  }
  if (err) {
    // No task to report for this provider: count it as stopped.
    ProviderEvent fail;
    fail.Err = err;
    apply(slot, fail);
  }
}

void Aggregator::apply(providerSlot* slot, const ProviderEvent& event) {
  std::lock_guard lock(mu_);
  if (closed_) {
    fireReady(slot);
    return;
  }
  if (bootstrapped_) {
    applyLocked(slot, event);
    return;
  }
  if (event.Err && slot->first && !slot->first->Err) {
    slot->queuedFail = event;
  } else {
    slot->first = event;
    if (!event.Err) slot->queuedFail.reset();
  }
  fireReady(slot);
}

std::vector<Identity> Aggregator::obsoleteIdentities(const std::map<std::string, std::vector<std::string>>& failed,
                                                     const std::vector<std::string>& present_keys) const {
  std::unordered_set<std::string> present(present_keys.begin(), present_keys.end());
  std::vector<Identity> out;
  for (const Record& r : catalog_->Active()) {
    auto it = failed.find(r.identity.Backend);
    if (it == failed.end()) continue;
    const auto& insts = it->second;
    if (std::find(insts.begin(), insts.end(), r.identity.Instance) != insts.end()) continue;
    if (present.count(r.identity.index())) continue;
    out.push_back(r.identity);
  }
  return out;
}

void Aggregator::bootstrapLocked() {
  struct pendingSlot {
    providerSlot* slot;
    size_t firstClaim;
    size_t count;
  };
  std::vector<pendingSlot> pending;
  std::vector<Claim> claims;
  std::map<std::string, std::vector<std::string>> failed;
  std::vector<std::string> present;
  for (auto& [name, slot] : providers_) {
    slot->healthy = false;
    slot->usingLKG = false;
    if (!slot->first) {
      slot->err = errProviderStopped();
      continue;
    }
    const ProviderEvent& ev = *slot->first;
    if (ev.Err) {
      slot->err = ev.Err;
      continue;
    }
    if (base::Error err = validateProviderEvent(name, ev)) {
      slot->err = err;
      continue;
    }
    pending.push_back({slot.get(), claims.size(), ev.Sessions.size()});
    for (const Claim& c : claimsOf(ev.Sessions)) claims.push_back(c);
    failed[name] = ev.FailedInstances;
    for (const ProviderSession& s : ev.Sessions) present.push_back(s.identity.index());
  }
  if (!pending.empty()) {
    auto records = catalog_->ReconcileAndTombstone(claims, obsoleteIdentities(failed, present));
    for (const pendingSlot& p : pending) {
      const ProviderEvent& ev = *p.slot->first;
      if (!records.ok()) {
        p.slot->err = records.error();
        continue;
      }
      providerView view;
      view.sessions = ev.Sessions;
      view.records.assign(records->begin() + static_cast<long>(p.firstClaim),
                          records->begin() + static_cast<long>(p.firstClaim + p.count));
      p.slot->valid = std::move(view);
      p.slot->healthy = !ev.PartialErr;
      p.slot->usingLKG = !p.slot->healthy;
      p.slot->err = ev.PartialErr;
    }
  }
  bootstrapped_ = true;
  publishLocked();
  for (auto& [name, slot] : providers_) {
    if (!slot->queuedFail) continue;
    ProviderEvent fail = std::move(*slot->queuedFail);
    slot->queuedFail.reset();
    applyLocked(slot.get(), fail);
  }
}

void Aggregator::failLocked(providerSlot* slot, base::Error err) {
  slot->healthy = false;
  slot->err = std::move(err);
  slot->usingLKG = slot->valid.has_value();
  publishLocked();
}

void Aggregator::applyLocked(providerSlot* slot, const ProviderEvent& event) {
  if (event.Err) return failLocked(slot, event.Err);
  if (base::Error err = validateProviderEvent(slot->backend, event)) return failLocked(slot, err);
  std::vector<ProviderSession> sessions = event.Sessions;
  const bool complete = !event.PartialErr;
  if (!complete && slot->valid) {
    std::unordered_set<std::string> fresh;
    for (const ProviderSession& s : sessions) fresh.insert(s.identity.index());
    const auto& failed = event.FailedInstances;
    for (const ProviderSession& old : slot->valid->sessions) {
      if (std::find(failed.begin(), failed.end(), old.identity.Instance) == failed.end()) continue;
      if (fresh.count(old.identity.index())) continue;
      sessions.push_back(old);
    }
  }
  if (slot->valid && slot->healthy && complete && slot->valid->sessions == sessions) return;

  std::vector<std::string> present;
  for (const ProviderSession& s : sessions) present.push_back(s.identity.index());
  auto records = catalog_->ReconcileAndTombstone(
      claimsOf(sessions), obsoleteIdentities({{slot->backend, event.FailedInstances}}, present));
  if (!records.ok()) return failLocked(slot, records.error());
  slot->valid = providerView{std::move(sessions), std::move(*records)};
  slot->healthy = complete;
  slot->usingLKG = !complete;
  slot->err = event.PartialErr;
  publishLocked();
}

void Aggregator::publishLocked() {
  std::vector<Session> tmux, others, herdr;
  for (const auto& [name, slot] : providers_) {
    if (!slot->valid) continue;
    const providerView& view = *slot->valid;
    for (size_t i = 0; i < view.sessions.size(); ++i) {
      Session s = mergedSession(view.sessions[i], view.records[i]);
      if (s.Backend == "tmux") {
        tmux.push_back(std::move(s));
      } else if (s.Backend == "herdr") {
        herdr.push_back(std::move(s));
      } else {
        others.push_back(std::move(s));
      }
    }
  }
  std::stable_sort(tmux.begin(), tmux.end(), [](const Session& a, const Session& b) { return a.SID < b.SID; });
  std::stable_sort(others.begin(), others.end(), [](const Session& a, const Session& b) {
    if (a.SID != b.SID) return a.SID < b.SID;
    if (a.Backend != b.Backend) return a.Backend < b.Backend;
    return a.identity.index() < b.identity.index();
  });
  std::vector<Session> merged = std::move(tmux);
  merged.insert(merged.end(), others.begin(), others.end());
  merged.insert(merged.end(), herdr.begin(), herdr.end());

  std::vector<ProviderHealth> health;
  for (const auto& [name, slot] : providers_) {
    health.push_back(ProviderHealth{name, slot->healthy, slot->usingLKG, slot->err ? slot->err.Message() : ""});
  }
  if (version_ != 0 && snapshot_.Sessions == merged && snapshot_.Health == health) return;
  ++version_;
  snapshot_ = sessionmux::Snapshot{version_, std::move(merged), std::move(health)};
  notify_.bump();
}

sessionmux::Snapshot Aggregator::Snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

std::pair<uint64_t, base::Signal> Aggregator::Observe() { return notify_.observe(); }

base::Error Aggregator::CloseContext(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::New("sessionmux aggregator closed");
    closed_ = true;
    if (cancel_) cancel_();
    notify_.close();
  }
  base::Signal done;
  if (base::Go(closeWaiters_, "agg-close", [this, done] {
        wg_.Wait();
        done.Fire();
      })) {
    wg_.Wait();
    done.Fire();
  }
  if (done.Fired()) return {};
  if (ctx.Err()) return ctx.Err();
  base::Select({base::SignalCase(done), base::SignalCase(ctx.Done())});
  return done.Fired() ? base::Error() : ctx.Err();
}

std::string SocketGenerationContext(const base::Context& ctx, const std::string& path) {
  if (ctx.Err()) return "";
  std::string resolved = base::path::Clean(path);
  if (char* real = ::realpath(resolved.c_str(), nullptr)) {
    resolved = real;
    std::free(real);
  }
  struct ::stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return "";
  const int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  const std::string text = base::Sprintf("%s\x1f%d\x1f%d\x1f%d:%d", resolved, mtime_ns, static_cast<int64_t>(st.st_size),
                                         static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  return detail::sha256Hex16(text);
}

}  // namespace corvanta::sessionmux
