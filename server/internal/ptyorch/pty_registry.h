// The hub's registry of attach PTYs per tmux session, their owners and the
// retained ones, with each session's window-size policy lock, size arbiter
// and pending window-size clean-up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/ptyorch/windowsizepolicy/policy.h"
#include "server/internal/ptysession/session.h"
#include "server/internal/sessionclient/state.h"

namespace corvanta::ptyorch {

inline const base::Error& ErrSessionSpawnerNil = base::Sentinel("ptyorch: session spawner is nil");
inline const base::Error& ErrSpawnTmuxPortNil = base::Sentinel("tmux port is nil");
inline const base::Error& ErrCurrentArbitrationSizeZero = base::Sentinel("current arbitration size is zero");
inline const base::Error& ErrWindowMembershipChanged =
    base::Sentinel("tmux window membership changed during window-size restore");

namespace detail {

using attachPty = std::shared_ptr<ptysession::Session>;

struct ptyRetentionKey {
  std::string deviceID;
  std::string sessionID;
  friend auto operator<=>(const ptyRetentionKey&, const ptyRetentionKey&) = default;
};

struct windowSizeCleanup {
  uint64_t ownerID = 0;
  windowsizepolicy::DetachState state;
  base::Time lastWarned;  // zero: never
};

// The registry half of moving a live attach PTY to another session; commit
// returns a PTY the caller finishes.
struct sessionMove {
  std::function<attachPty()> commit;
  std::function<void()> abort;
};

// Every operation takes mu itself unless its name ends in "Locked". Lock
// order: a session's policy lock, then mu, then an arbiter's own lock. No
// tmux command, PTY finish or timer wait happens under mu: PTYs to finish
// are handed back to the caller.
class ptyRegistry {
 public:
  // --- attach PTYs ---
  // The oldest live PTY of the session.
  attachPty active(const std::string& session_id);
  attachPty activeLocked(const std::string& session_id);
  std::vector<attachPty> activeAll(const std::string& session_id);
  std::vector<attachPty> pruneLocked(const std::string& session_id);
  bool removeLocked(const std::string& session_id, const attachPty& pty);
  void registerLocked(const std::string& session_id, const attachPty& pty);
  bool containsLocked(const std::string& session_id, const attachPty& pty) const;
  bool removeIfMatch(const std::string& session_id, const attachPty& pty);
  std::vector<attachPty> removeWhere(const std::string& session_id, const std::function<bool(const attachPty&)>& pred);
  std::vector<attachPty> removeIfGeneration(const std::string& session_id, const std::string& generation);
  std::vector<attachPty> removeIfGenerationMismatch(const std::string& session_id, const std::string& generation);
  // Forgets every PTY and returns them; the window-size maps stay.
  std::vector<attachPty> drain();
  std::map<std::string, std::vector<attachPty>> snapshotAll();
  void CloseAllPtys();
  base::Result<sessionMove> beginSessionMove(const std::string& from, const std::string& to, const attachPty& pty);
  // (PTY to reuse, PTY to finish).
  std::pair<attachPty, attachPty> takeRetainedLocked(const std::string& device_id, const std::string& session_id,
                                                     const std::string& generation);
  attachPty takeRetainedForMoveLocked(const attachPty& pty, const std::string& to);
  // (displaced PTY to finish, retained).
  std::pair<attachPty, bool> retainLocked(const attachPty& pty, base::Duration retention);

  // --- window-size policy locks ---
  std::shared_ptr<std::mutex> windowSizePolicyLockLocked(const std::string& session_id);
  std::shared_ptr<std::mutex> windowSizePolicyLock(const std::string& session_id);
  void bindWindowSizePolicyLockLocked(const std::string& session_id, const attachPty& pty);
  // Runs `action` holding the locks of every session, taken in ascending id
  // order; false when `ctx` ended first.
  bool withWindowSizePolicyLocksContext(const base::Context& ctx, const std::vector<std::string>& session_ids,
                                        const std::function<void()>& action);

  // --- size arbiters ---
  std::shared_ptr<sessionclient::State> sizeArbiter(const std::string& session_id);
  std::shared_ptr<sessionclient::State> sizeArbiterLocked(const std::string& session_id);
  windowsizepolicy::LeaseState updateLeaseSize(const std::string& session_id, const attachPty& pty,
                                               sessionclient::Size size, bool locked);
  windowsizepolicy::LeaseState detachLeaseSize(const std::string& session_id, const attachPty& pty);
  static windowsizepolicy::LeaseState leaseStateAfter(sessionclient::State& arbiter, bool changed,
                                                      int64_t client_id);
  struct SizePolicy {
    sessionclient::Size effective;
    bool hasSizeLock = false;
    int clientCount = 0;
  };
  SizePolicy sessionSizePolicy(const std::string& session_id);
  attachPty latestLease(const std::string& session_id);
  sessionclient::Size sessionAppliedSize(const std::string& session_id);

  // --- window-size clean-up records ---
  std::pair<windowsizepolicy::DetachState, bool> registerWindowSizeCleanup(
      const std::string& session_id, const windowsizepolicy::DetachState& state);
  void updateWindowSizeCleanup(const std::string& session_id, const windowsizepolicy::DetachState& state);
  void finishWindowSizeCleanup(const std::string& session_id, uint64_t cleanup_id);
  bool shouldWarnWindowSizeCleanup(const std::string& session_id, uint64_t cleanup_id, base::Time now);

  std::mutex mu;
  std::map<std::string, std::vector<attachPty>> ptys;
  std::map<std::string, std::shared_ptr<std::mutex>> windowSizePolicyLocks;
  std::map<std::string, windowSizeCleanup> windowSizeCleanups;
  std::map<std::string, std::shared_ptr<sessionclient::State>> sizeArbiters;
  std::map<attachPty, std::string> owners;
  std::map<ptyRetentionKey, attachPty> retained;
  std::map<attachPty, ptyRetentionKey> retainedKeys;

 private:
  void forgetLocked(const attachPty& pty);
  attachPty latestLeaseLocked(const std::string& session_id, const std::shared_ptr<sessionclient::State>& arbiter);
};

std::shared_ptr<ptyRegistry> newPtyRegistry();

// A PTY with a core that has not exited.
bool ptyLive(const attachPty& pty);
// The attach client's process id; 0 when unknown.
int ptyAttachPid(const attachPty& pty);

}  // namespace detail
}  // namespace corvanta::ptyorch
