// Where a phone's answer to an agent's dialog meets the plug-in request that
// holds a wait open for it. A wait is keyed by agent kind, session and prompt
// id; an answer is offered to exactly that wait once, and the plug-in's side
// acknowledges whether it took it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "dravik2/internal/waitoffer/waitoffer.h"

namespace dravik2::dialogwait {

inline const base::Error& ErrInvalidRequest = base::Sentinel("invalid dialog wait request");
inline const base::Error& ErrClosed = base::Sentinel("dialog wait registry closed");
inline const base::Error& ErrFull = base::Sentinel("dialog wait registry full");

inline constexpr size_t kMaxWaits = 256;

// "ask", "plan", "input", "editor", "select", "approve" or "confirm".
using Kind = std::string;

struct QuestionAnswer {
  std::string ID{};
  std::vector<std::string> Selected{};
  std::string Custom{};

  bool operator==(const QuestionAnswer&) const = default;
};

// The phone's answer to one dialog.
struct Answer {
  dialogwait::Kind Kind{};
  std::string Value{};
  bool Confirmed = false;
  std::string Feedback{};
  std::vector<QuestionAnswer> Questions{};

  // Well formed for its kind.
  bool Valid() const;
  bool operator==(const Answer&) const = default;
};

// 1 to 128 letters, digits, "-", "_", "." or ":".
bool ValidPromptID(std::string_view id);

// An answer handed to a waiter, who acknowledges whether the plug-in took it.
struct Offer {
  dialogwait::Answer Answer{};
  // Puts `ok` into the acknowledgement queue without waiting; a second
  // acknowledgement is dropped.
  void Ack(bool ok) const { ack.TrySend(ok); }

  base::Chan<bool> ack = nullptr;
};

// What Deliver ended with.
using waitoffer::Outcome;
using enum waitoffer::Outcome;

class Registry;

// One registered wait.
class Waiter {
 public:
  // Receives at most one offer.
  const base::Chan<Offer>& Offers() const;
  // Fires when a newer registration of the key or a Settle of the session
  // ends the wait.
  base::Signal Cancelled() const;
  // Fires when the registry closes.
  base::Signal Done() const;
  // Ends the wait; an offer it never received is acknowledged false.
  void Release() const;

 private:
  friend class Registry;
  struct Entry;
  Waiter(std::shared_ptr<Registry> r, std::tuple<std::string, std::string, std::string> key,
         std::shared_ptr<Entry> entry)
      : registry_(std::move(r)), key_(std::move(key)), entry_(std::move(entry)) {}

  std::shared_ptr<Registry> registry_;
  std::tuple<std::string, std::string, std::string> key_;
  std::shared_ptr<Entry> entry_;
};

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  // An open, empty registry; `clock` times the acknowledgement wait and must
  // outlive it.
  static std::shared_ptr<Registry> New(const base::Clock& clock = base::RealClock());

  // Registers a wait, replacing (and cancelling) one of the same key.
  base::Result<Waiter> Register(std::string_view agent_kind, std::string_view session_id,
                                std::string_view prompt_id);
  // Offers `answer` to the wait of the key: kNoWaiter when none took it,
  // kDelivered when it was acknowledged true within a second, else
  // kIndeterminate.
  Outcome Deliver(const base::Context& ctx, std::string_view agent_kind, std::string_view session_id,
                  std::string_view prompt_id, const Answer& answer);
  // Cancels every wait of the session.
  void Settle(std::string_view agent_kind, std::string_view session_id);
  // Fires the done signal and refuses what comes after.
  void Close();

 private:
  friend class Waiter;
  using Key = std::tuple<std::string, std::string, std::string>;
  explicit Registry(const base::Clock& clock) : clock_(clock) {}
  void release(const Key& key, const std::shared_ptr<Waiter::Entry>& entry);

  const base::Clock& clock_;
  std::mutex mu_;
  std::map<Key, std::shared_ptr<Waiter::Entry>> waits_;  // guarded by mu_
  bool closed_ = false;                                   // guarded by mu_
  base::Signal done_;
};

}  // namespace dravik2::dialogwait
