// The table of clients attached to one terminal, and the one place where the
// terminal's effective size is decided.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace corvanta::sessionclient {

// A terminal size; the zero size means "not set".
struct Size {
  uint16_t Cols = 0;
  uint16_t Rows = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// What one attached client last reported.
struct client {
  Size size;
  bool locked = false;
  bool active = false;
};

// A snapshot of the table, taken before a change that may have to be undone.
struct RestoreToken {
  int64_t ClientID = 0;
  bool HasClient = false;
  client Client;
  std::vector<int64_t> Order;
  std::vector<int64_t> LockedOrder;
  Size LastEffective;
  int64_t NextID = 0;
};

// The result of a change of the table.
struct Transition {
  Size effective;
  bool changed = false;
  bool ok = false;
};

// Rule: the most recent active client holding a size lock decides; without
// one the most recent active client; with none the last decided size stays.
// The zero value is usable. Thread-safe.
class State {
 public:
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Registers a new client; returns its id with the transition.
  int64_t Attach(Size size, bool locked, Transition* out);
  // Records a report of `id` (creating or re-activating it).
  Transition Update(int64_t id, Size size, bool locked);
  // Moves an active client to the background: it keeps its record but stops
  // counting for the size.
  Transition Suspend(int64_t id);
  Transition Detach(int64_t id);

  Size Effective();
  // The client that decides the size now.
  bool Latest(int64_t* id);
  // The effective size and whether any active client holds a lock.
  Size PolicySnapshot(bool* any_active_lock);
  bool HasActiveLock();
  int Count();
  // Changes on every attach, so a caller can tell whether anyone attached since.
  uint64_t AttachmentGeneration();
  // Sets the size an empty table keeps; false while any client is present.
  bool RestoreIdleEffective(Size size);

  RestoreToken CaptureRestoreToken();
  RestoreToken CaptureClientRestoreToken(int64_t id);
  Transition Restore(const RestoreToken& token);

 private:
  void ensureInitialized(Size fallback);
  Size currentEffectiveLocked() const;
  Transition finishTransitionLocked(Size before);
  void touchLocked(int64_t id, bool locked);
  static void removeOrder(std::vector<int64_t>& list, int64_t id);
  bool hasActiveLockLocked() const;
  RestoreToken captureLocked() const;

  std::mutex mu_;
  int64_t nextID_ = 0;
  std::map<int64_t, client> clients_;
  std::vector<int64_t> order_;
  std::vector<int64_t> lockedOrder_;
  Size lastEffective_;
};

}  // namespace corvanta::sessionclient
