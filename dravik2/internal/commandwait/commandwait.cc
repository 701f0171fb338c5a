#include "dravik2/internal/commandwait/commandwait.h"

#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "dravik2/internal/waitoffer/waitoffer.h"
#include "base/text/text.h"

namespace dravik2::commandwait {

struct Waiter::Entry {
  int64_t process_id = 0;
  base::Chan<Offer> offers{1};
  base::Signal cancelled;
};

namespace {

// Counted in bytes.
constexpr size_t kMaxSessionID = 512;
constexpr size_t kMaxPromptText = 32768;

bool ValidSession(std::string_view session_id) {
  return session_id.size() <= kMaxSessionID && base::text::ValidUTF8(session_id);
}

}  // namespace

bool ValidChannelID(std::string_view id) { return waitoffer::ValidID(id); }

bool Command::Valid() const {
  if (!ValidChannelID(ID) || !ValidSession(SessionID)) return false;
  if (Kind == "prompt") {
    return !SessionID.empty() && waitoffer::ValidText(Text, kMaxPromptText);
  }
  if (Kind == "interrupt" || Kind == "terminate") return Text.empty() && Mode.empty();
  return false;
}

const base::Chan<Offer>& Waiter::Offers() const { return entry_->offers; }
base::Signal Waiter::Cancelled() const { return entry_->cancelled; }
base::Signal Waiter::Done() const { return registry_->done_; }
void Waiter::Release() const { registry_->release(key_, entry_); }

std::shared_ptr<Registry> Registry::New(const base::Clock& clock) {
  return std::shared_ptr<Registry>(new Registry(clock));
}

base::Result<Waiter> Registry::Register(std::string_view agent_kind, std::string_view session_id,
                                        std::string_view channel_id, int64_t process_id) {
  if (agent_kind.empty() || session_id.empty() || !ValidSession(session_id) || !ValidChannelID(channel_id) ||
      process_id <= 0) {
    return ErrInvalidRequest;
  }
  Key key{std::string(agent_kind), std::string(session_id)};
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  if (auto it = waits_.find(key); it != waits_.end()) {
    it->second->cancelled.Fire();
    waits_.erase(it);
  }
  if (waits_.size() >= kMaxWaits) return ErrFull;
  auto entry = std::make_shared<Waiter::Entry>();
  entry->process_id = process_id;
  waits_.emplace(key, entry);
  recent_.erase(key);
  registered_.Notify();
  return Waiter(shared_from_this(), std::move(key), std::move(entry));
}

Outcome Registry::Deliver(const base::Context& ctx, std::string_view agent_kind, std::string_view session_id,
                          int64_t process_id, const Command& command) {
  if (agent_kind.empty() || session_id.empty() || !command.Valid() || process_id <= 0) return kNoWaiter;
  const Key key{std::string(agent_kind), std::string(session_id)};
  // One bound for every wait for a registration of this call.
  base::Timer total = base::NewTimer(clock_, kRegistrationWait);
  struct StopTimer {
    base::Timer& t;
    ~StopTimer() { t.Stop(); }
  } stop_total{total};
  std::unique_lock lock(mu_);
  while (!closed_) {
    if (std::optional<Outcome> sent = sentLocked(key, command.ID)) return *sent;
    auto it = waits_.find(key);
    if (it != waits_.end() && it->second->process_id == process_id) {
      base::Chan<bool> ack(1);
      // One offer per entry, and the entry leaves the map now: never waits.
      it->second->offers.TrySend(Offer{.Command = command, .ack = ack});
      waits_.erase(it);
      recent_[key] = Recent{clock_.Now(), process_id};
      lock.unlock();
      Outcome outcome = waitoffer::AwaitAck(ctx, clock_, ack);
      lock.lock();
      recordLocked(key, command.ID, outcome);
      return outcome;
    }
    if (it != waits_.end() || !recentLocked(key, process_id)) return kNoWaiter;
    // The same process is between two requests: wait for it to come back.
    base::Signal registered = registered_.Observe().changed;
    lock.unlock();
    int chosen = base::Select({base::SignalCase(ctx.Done()), total.C().RecvCase(), base::SignalCase(registered)});
    if (chosen != 2) return kNoWaiter;
    lock.lock();
  }
  return kNoWaiter;
}

bool Registry::Available(std::string_view agent_kind, std::string_view session_id) {
  const Key key{std::string(agent_kind), std::string(session_id)};
  std::lock_guard lock(mu_);
  return !closed_ && (waits_.contains(key) || recentLocked(key, 0));
}

int64_t Registry::ProcessID(std::string_view agent_kind, std::string_view session_id) {
  const Key key{std::string(agent_kind), std::string(session_id)};
  std::lock_guard lock(mu_);
  if (closed_) return 0;
  if (auto it = waits_.find(key); it != waits_.end()) return it->second->process_id;
  if (recentLocked(key, 0)) return recent_.at(key).process_id;
  return 0;
}

void Registry::Settle(std::string_view agent_kind, std::string_view session_id) {
  if (agent_kind.empty() || session_id.empty()) return;
  const Key key{std::string(agent_kind), std::string(session_id)};
  std::lock_guard lock(mu_);
  if (auto it = waits_.find(key); it != waits_.end()) {
    it->second->cancelled.Fire();
    waits_.erase(it);
  }
  recent_.erase(key);
}

void Registry::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  done_.Fire();
  for (auto& [key, entry] : waits_) entry->cancelled.Fire();
  waits_.clear();
}

void Registry::release(const Key& key, const std::shared_ptr<Waiter::Entry>& entry) {
  std::lock_guard lock(mu_);
  if (std::optional<Offer> unread = entry->offers.TryRecv()) unread->Ack(false);
  if (auto it = waits_.find(key); it != waits_.end() && it->second == entry) {
    waits_.erase(it);
    recent_[key] = Recent{clock_.Now(), entry->process_id};
  }
}

bool Registry::recentLocked(const Key& key, int64_t process_id) const {
  auto it = recent_.find(key);
  if (it == recent_.end() || clock_.Now().Sub(it->second.ended) > kRecentWindow) return false;
  return process_id == 0 || process_id == it->second.process_id;
}

std::optional<Outcome> Registry::sentLocked(const Key& key, const std::string& command_id) const {
  auto session = sent_.find(key);
  if (session == sent_.end()) return std::nullopt;
  auto it = session->second.find(command_id);
  if (it == session->second.end() || clock_.Now().Sub(it->second.at) > kSentMemory) return std::nullopt;
  return it->second.outcome;
}

void Registry::recordLocked(const Key& key, const std::string& command_id, Outcome outcome) {
  const base::Time now = clock_.Now();
  if (!sent_.contains(key)) {
    if (sent_.size() >= kSentSessions) evictOldestSessionLocked();
    sent_[key];
  }
  std::map<std::string, Sent>& records = sent_[key];
  std::erase_if(records, [&](const auto& r) { return now.Sub(r.second.at) > kSentMemory; });
  if (records.size() >= kSentPerSession) {
    auto oldest = records.begin();
    for (auto it = records.begin(); it != records.end(); ++it) {
      if (it->second.at.Before(oldest->second.at)) oldest = it;
    }
    records.erase(oldest);
  }
  records[command_id] = Sent{outcome, now};
}

void Registry::evictOldestSessionLocked() {
  std::erase_if(sent_, [](const auto& s) { return s.second.empty(); });
  const Key* oldest_key = nullptr;
  base::Time oldest;
  for (const auto& [key, records] : sent_) {
    for (const auto& [id, record] : records) {
      if (oldest_key == nullptr || record.at.Before(oldest)) {
        oldest_key = &key;
        oldest = record.at;
      }
    }
  }
  if (oldest_key != nullptr) sent_.erase(*oldest_key);
}

}  // namespace dravik2::commandwait
