// Where a phone's command (a prompt, an interrupt, a terminate) meets the
// plug-in request that waits for the agent's next command. A wait is keyed by
// agent kind and session and tied to the plug-in's process; the gap between
// two requests of the same process is bridged for a few seconds, and what
// happened to each command id is remembered so that a resent command is not
// carried out twice.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "base/time/time.h"
#include "dravik2/internal/waitoffer/waitoffer.h"

namespace dravik2::commandwait {

inline const base::Error& ErrInvalidRequest = base::Sentinel("invalid command wait request");
inline const base::Error& ErrClosed = base::Sentinel("command wait registry closed");
inline const base::Error& ErrFull = base::Sentinel("command wait registry full");

inline constexpr size_t kMaxWaits = 256;
// How long a wait that ended still counts for its process.
inline constexpr base::Duration kRecentWindow = 5 * base::Second;
// How long one delivery waits in all for the plug-in to come back.
inline constexpr base::Duration kRegistrationWait = 2 * base::Second;
// How long the outcome of a command id is remembered.
inline constexpr base::Duration kSentMemory = 30 * base::Minute;
inline constexpr size_t kSentPerSession = 64;
inline constexpr size_t kSentSessions = 256;

// "prompt", "interrupt" or "terminate".
using Kind = std::string;

struct Command {
  std::string ID{};
  commandwait::Kind Kind{};
  std::string SessionID{};
  std::string Text{};
  std::string Mode{};

  // Well formed for its kind; a prompt's mode is the caller's to check.
  bool Valid() const;
  bool operator==(const Command&) const = default;
};

// 1 to 128 letters, digits, "-", "_", "." or ":".
bool ValidChannelID(std::string_view id);

struct Offer {
  commandwait::Command Command{};
  // Puts `ok` into the acknowledgement queue without waiting; a second
  // acknowledgement is dropped.
  void Ack(bool ok) const { ack.TrySend(ok); }

  base::Chan<bool> ack = nullptr;
};

using waitoffer::Outcome;
using enum waitoffer::Outcome;

class Registry;

class Waiter {
 public:
  const base::Chan<Offer>& Offers() const;
  // Fires when a newer registration, a Settle or Close ends the wait.
  base::Signal Cancelled() const;
  base::Signal Done() const;
  // Ends the wait; an offer it never received is acknowledged false, and the
  // process's wait counts as recent for a while.
  void Release() const;

 private:
  friend class Registry;
  struct Entry;
  using Key = std::pair<std::string, std::string>;
  Waiter(std::shared_ptr<Registry> r, Key key, std::shared_ptr<Entry> entry)
      : registry_(std::move(r)), key_(std::move(key)), entry_(std::move(entry)) {}

  std::shared_ptr<Registry> registry_;
  Key key_;
  std::shared_ptr<Entry> entry_;
};

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  // An open registry on `clock`, which must outlive it.
  static std::shared_ptr<Registry> New(const base::Clock& clock = base::RealClock());

  base::Result<Waiter> Register(std::string_view agent_kind, std::string_view session_id,
                                std::string_view channel_id, int64_t process_id);
  // Offers `command` to the session's wait of `process_id`, waiting up to two
  // seconds for that process to register again; a command id sent to the
  // session within 30 minutes gets its first outcome again and no offer.
  Outcome Deliver(const base::Context& ctx, std::string_view agent_kind, std::string_view session_id,
                  int64_t process_id, const Command& command);
  // A wait is registered, or one ended within the recent window.
  bool Available(std::string_view agent_kind, std::string_view session_id);
  // The process of the registered wait, else of a recent one; 0 when none.
  int64_t ProcessID(std::string_view agent_kind, std::string_view session_id);
  // Cancels the session's wait and forgets its recent wait.
  void Settle(std::string_view agent_kind, std::string_view session_id);
  void Close();

 private:
  friend class Waiter;
  using Key = Waiter::Key;
  struct Recent {
    base::Time ended;
    int64_t process_id = 0;
  };
  struct Sent {
    Outcome outcome = kNoWaiter;
    base::Time at;
  };
  explicit Registry(const base::Clock& clock) : clock_(clock) {}
  void release(const Key& key, const std::shared_ptr<Waiter::Entry>& entry);
  bool recentLocked(const Key& key, int64_t process_id) const;
  std::optional<Outcome> sentLocked(const Key& key, const std::string& command_id) const;
  void recordLocked(const Key& key, const std::string& command_id, Outcome outcome);
  void evictOldestSessionLocked();

  const base::Clock& clock_;
  std::mutex mu_;
  // All guarded by mu_.
  std::map<Key, std::shared_ptr<Waiter::Entry>> waits_;
  std::map<Key, Recent> recent_;
  std::map<Key, std::map<std::string, Sent>> sent_;
  base::Notifier registered_;
  bool closed_ = false;
  base::Signal done_;
};

}  // namespace dravik2::commandwait
