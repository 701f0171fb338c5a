#include "dravik2/internal/dialogwait/dialogwait.h"

#include <set>

#include "base/text/text.h"

namespace dravik2::dialogwait {

struct Waiter::Entry {
  base::Chan<Offer> offers{1};
  base::Signal cancelled;
};

namespace {

// All counted in bytes.
constexpr size_t kMaxSessionID = 512;
constexpr size_t kMaxText = 4096;
constexpr size_t kMaxAnswerID = 256;
// Counted in entries.
constexpr size_t kMaxQuestionAnswers = 16;
constexpr size_t kMaxSelected = 64;

using waitoffer::ValidText;

bool Clean(const Answer& a) { return a.Feedback.empty() && a.Questions.empty(); }

bool ValidQuestionAnswers(const std::vector<QuestionAnswer>& answers) {
  if (answers.empty() || answers.size() > kMaxQuestionAnswers) return false;
  std::set<std::string_view> ids;
  for (const QuestionAnswer& q : answers) {
    if (!ValidText(q.ID, kMaxAnswerID) || !ids.insert(q.ID).second) return false;
    if (q.Selected.size() > kMaxSelected || (q.Selected.empty() && q.Custom.empty())) return false;
    for (const std::string& s : q.Selected) {
      if (!ValidText(s, kMaxText)) return false;
    }
    if (!q.Custom.empty() && !ValidText(q.Custom, kMaxText)) return false;
  }
  return true;
}

bool ValidSession(std::string_view session_id) {
  return !session_id.empty() && session_id.size() <= kMaxSessionID && base::text::ValidUTF8(session_id);
}

}  // namespace

bool ValidPromptID(std::string_view id) { return waitoffer::ValidID(id); }

bool Answer::Valid() const {
  if (Kind == "ask") return Value.empty() && !Confirmed && Feedback.empty() && ValidQuestionAnswers(Questions);
  if (Kind == "plan") {
    if (Confirmed || !Questions.empty()) return false;
    if (Value == "execute") return Feedback.empty();
    return Value == "refine" && ValidText(Feedback, kMaxText) && !base::text::TrimSpace(Feedback).empty();
  }
  if (Kind == "input") {
    return ValidText(Value, kMaxText) && Value.find_first_of("\r\n") == std::string::npos && !Confirmed && Clean(*this);
  }
  if (Kind == "editor" || Kind == "select") return ValidText(Value, kMaxText) && !Confirmed && Clean(*this);
  if (Kind == "approve") return (Value == "once" || Value == "deny") && !Confirmed && Clean(*this);
  if (Kind == "confirm") return Value.empty() && Clean(*this);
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
                                        std::string_view prompt_id) {
  if (agent_kind.empty() || !ValidSession(session_id) || !ValidPromptID(prompt_id)) return ErrInvalidRequest;
  Key key{std::string(agent_kind), std::string(session_id), std::string(prompt_id)};
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  if (auto it = waits_.find(key); it != waits_.end()) {
    it->second->cancelled.Fire();
    waits_.erase(it);
  }
  if (waits_.size() >= kMaxWaits) return ErrFull;
  auto entry = std::make_shared<Waiter::Entry>();
  waits_.emplace(key, entry);
  return Waiter(shared_from_this(), std::move(key), std::move(entry));
}

Outcome Registry::Deliver(const base::Context& ctx, std::string_view agent_kind, std::string_view session_id,
                          std::string_view prompt_id, const Answer& answer) {
  if (agent_kind.empty() || session_id.empty() || !ValidPromptID(prompt_id) || !answer.Valid()) return kNoWaiter;
  base::Chan<bool> ack(1);
  {
    std::lock_guard lock(mu_);
    auto it = closed_ ? waits_.end()
                      : waits_.find(Key{std::string(agent_kind), std::string(session_id), std::string(prompt_id)});
    if (it == waits_.end()) return kNoWaiter;
    // One offer per entry, and the entry leaves the map now: never waits.
    it->second->offers.TrySend(Offer{.Answer = answer, .ack = ack});
    waits_.erase(it);
  }
  return waitoffer::AwaitAck(ctx, clock_, ack);
}

void Registry::Settle(std::string_view agent_kind, std::string_view session_id) {
  if (agent_kind.empty() || session_id.empty()) return;
  std::lock_guard lock(mu_);
  for (auto it = waits_.begin(); it != waits_.end();) {
    if (std::get<0>(it->first) == agent_kind && std::get<1>(it->first) == session_id) {
      it->second->cancelled.Fire();
      it = waits_.erase(it);
    } else {
      ++it;
    }
  }
}

void Registry::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  done_.Fire();
  waits_.clear();
}

void Registry::release(const Key& key, const std::shared_ptr<Waiter::Entry>& entry) {
  std::lock_guard lock(mu_);
  if (std::optional<Offer> unread = entry->offers.TryRecv()) unread->Ack(false);
  if (auto it = waits_.find(key); it != waits_.end() && it->second == entry) waits_.erase(it);
}

}  // namespace dravik2::dialogwait
