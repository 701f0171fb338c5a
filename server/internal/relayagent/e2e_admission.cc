// Pre-authentication admission per client address and the rate limiter of
// unauthenticated log lines.
#include "base/net/net.h"
#include "server/internal/relayagent/e2e.h"

namespace corvanta::relayagent::detail {

namespace {

bool windowExpired(const preauthWindow& w, base::Time now) {
  return w.started.IsZero() || !now.Before(w.started.Add(kPreauthWindow));
}

bool knownExpired(base::Time success, base::Time now) { return !now.Before(success.Add(kPreauthKnownFor)); }

}  // namespace

std::string preauthRemoteIP(std::string_view addr) {
  if (base::Result<std::pair<std::string, std::string>> hp = base::net::SplitHostPort(addr);
      hp.ok() && !hp->first.empty()) {
    return hp->first;
  }
  return addr.empty() ? std::string("unknown") : std::string(addr);
}

std::shared_ptr<preauthTicket> preauthAdmission::acquire(std::string_view addr) {
  const std::string key = preauthRemoteIP(addr);
  std::lock_guard lock(mu_);
  const base::Time now = clock_.Now();
  auto it = byIP_.find(key);
  const bool had_window = it != byIP_.end();
  preauthWindow w = had_window ? it->second : preauthWindow{};
  if (windowExpired(w, now)) w = preauthWindow{0, now, 0};
  auto concurrent = activeByIP_.find(key);
  if ((concurrent != activeByIP_.end() && concurrent->second >= kPreauthPerIP) ||
      w.count >= kPreauthAttemptsPerWindow) {
    return nullptr;
  }
  const bool known = knownLocked(key, now);
  if (!known && active_ >= kPreauthSharedLimit) return nullptr;
  if (w.id == 0) {
    if (!had_window) makeRoomLocked(now);
    w.id = ++nextWindowID_;
  }
  ++w.count;
  byIP_[key] = w;
  if (!known) ++active_;
  ++activeByIP_[key];
  auto t = std::make_shared<preauthTicket>();
  t->admission = this;
  t->ip = key;
  t->windowID = w.id;
  t->shared = !known;
  return t;
}

bool preauthAdmission::knownLocked(const std::string& key, base::Time now) {
  auto it = known_.find(key);
  if (it == known_.end()) return false;
  if (knownExpired(it->second, now)) {
    known_.erase(it);
    return false;
  }
  return true;
}

void preauthAdmission::makeRoomLocked(base::Time now) {
  if (byIP_.size() < kPreauthMaxWindows) return;
  std::erase_if(byIP_, [now](const auto& e) { return windowExpired(e.second, now); });
  if (byIP_.size() < kPreauthMaxWindows) return;
  auto oldest = byIP_.begin();
  for (auto it = byIP_.begin(); it != byIP_.end(); ++it) {
    if (it->second.started.Before(oldest->second.started)) oldest = it;
  }
  byIP_.erase(oldest);
}

void preauthAdmission::markKnown(std::string_view addr) {
  const std::string key = preauthRemoteIP(addr);
  if (!base::net::ParseIP(key)) return;
  std::lock_guard lock(mu_);
  const base::Time now = clock_.Now();
  if (!known_.contains(key) && known_.size() >= kPreauthMaxKnown) evictKnownLocked(now);
  known_[key] = now;
}

void preauthAdmission::evictKnownLocked(base::Time now) {
  std::optional<std::string> earliest;
  base::Time earliest_at;
  for (auto it = known_.begin(); it != known_.end();) {
    if (knownExpired(it->second, now)) {
      it = known_.erase(it);
      continue;
    }
    if (!earliest || it->second.Before(earliest_at)) {
      earliest = it->first;
      earliest_at = it->second;
    }
    ++it;
  }
  if (known_.size() >= kPreauthMaxKnown && earliest) known_.erase(*earliest);
}

void preauthTicket::release() {
  std::call_once(releaseOne, [this] {
    std::lock_guard lock(admission->mu_);
    if (shared) --admission->active_;
    auto it = admission->activeByIP_.find(ip);
    if (it != admission->activeByIP_.end() && --it->second <= 0) admission->activeByIP_.erase(it);
  });
}

void preauthTicket::refund() {
  std::call_once(refundOne, [this] {
    std::lock_guard lock(admission->mu_);
    auto it = admission->byIP_.find(ip);
    if (it != admission->byIP_.end() && it->second.id == windowID && it->second.count > 0) --it->second.count;
  });
}

std::pair<bool, int> e2ePreauthLogLimiter::allow(std::string_view addr) {
  const std::string key = addr.empty() ? std::string("unknown") : std::string(addr);
  std::lock_guard lock(mu_);
  const base::Time now = clock_.Now();
  auto live = [now](const slot& s) { return now.Before(s.start.Add(kE2ELogWindow)); };
  int remembered = 0;
  if (auto it = slots_.find(key); it != slots_.end()) {
    if (live(it->second)) return {false, ++it->second.suppressed};
    remembered = it->second.suppressed;
    slots_.erase(it);
  }
  std::erase_if(slots_, [&](const auto& e) { return !live(e.second); });
  if (slots_.size() >= kE2ELogSlots) return {false, 0};
  slots_[key] = slot{now, 0};
  return {true, remembered};
}

}  // namespace corvanta::relayagent::detail
