// Attach leases: one client's attachment to one terminal session of a
// backend, changed only under the backend's window-size policy lock, and
// transactional: an attach commits or leaves nothing behind, and a close is
// retried until it has fully happened.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "server/internal/sessionclient/state.h"

namespace corvanta::sessionattach {

using Size = sessionclient::Size;

inline const base::Error& ErrAttachmentRefused = base::Sentinel("session attachment refused");
inline const base::Error& ErrPolicyLockNotAcquired = base::Sentinel("session attachment policy lock not acquired");
inline const base::Error& ErrAttachmentClosed = base::Sentinel("session attachment closed");
inline const base::Error& ErrForcedGeometryUnsupported = base::Sentinel("backend does not support forced tab geometry");

struct BackendAttach {
  int64_t ClientID = 0;
  Size Effective;
  bool Changed = false;
  bool Attached = false;
};

struct SizeChange {
  Size Effective;
  bool Changed = false;
};

// What a terminal backend offers its leases.
class Backend {
 public:
  virtual ~Backend() = default;
  // Applies the effective size after an attach.
  virtual base::Error AttachClientResize(uint16_t cols, uint16_t rows, bool changed) = 0;
  // Registers a client; Attached false refuses it.
  virtual BackendAttach AttachClientWithSizeLock(uint16_t cols, uint16_t rows, bool lock) = 0;
  virtual int ClientCount() = 0;
  // Records the client's size and lock and applies the effective size.
  virtual base::Result<SizeChange> ClientResizeWithSizeLock(int64_t client_id, uint16_t cols, uint16_t rows,
                                                            bool lock) = 0;
  virtual SizeChange DetachClient(int64_t client_id) = 0;
  // Applies the effective size after a detach changed it.
  virtual base::Error DetachClientResize(uint16_t cols, uint16_t rows) = 0;
  virtual bool HasClientSizeLock() = 0;
  // Runs `op` under the window-size policy lock and returns true; false
  // without running it when the lock was not taken before `ctx` ended.
  virtual bool WithWindowSizePolicyLockContext(const base::Context& ctx, const std::function<void()>& op) = 0;
};

// Optional: a backend that takes the caller's context on its size operations.
class ControlContextBackend {
 public:
  virtual ~ControlContextBackend() = default;
  virtual base::Error AttachClientResizeContext(const base::Context& ctx, uint16_t cols, uint16_t rows,
                                                bool changed) = 0;
  virtual base::Result<SizeChange> ClientResizeWithSizeLockContext(const base::Context& ctx, int64_t client_id,
                                                                   uint16_t cols, uint16_t rows, bool lock) = 0;
  virtual base::Error DetachClientResizeContext(const base::Context& ctx, uint16_t cols, uint16_t rows) = 0;
};

// Optional: the backend's attachment counters, recorded in DetachState.
class AttachmentGenerationReporter {
 public:
  virtual ~AttachmentGenerationReporter() = default;
  virtual uint64_t AttachmentGeneration() = 0;
};
class AttachmentIncarnationReporter {
 public:
  virtual ~AttachmentIncarnationReporter() = default;
  virtual uint64_t AttachmentIncarnation() = 0;
};

// Optional: forced tab geometry.
class ForceResizer {
 public:
  virtual ~ForceResizer() = default;
  virtual base::Result<SizeChange> ForceClientResizeWithSizeLock(const base::Context& ctx, int64_t client_id,
                                                                 uint16_t cols, uint16_t rows, bool lock) = 0;
};

// What the policy is told after a detach.
struct DetachState {
  uint64_t CleanupID = 0;
  Size Effective;
  int RemainingClients = 0;
  bool HasClientSizeLock = false;
  bool DetachedClientSizeLocked = false;
  uint64_t AttachmentGeneration = 0;
  uint64_t AttachmentIncarnation = 0;
  std::string BackendGeneration;
};

// The window-size policy; every call is made under the policy lock.
class Policy {
 public:
  virtual ~Policy() = default;
  virtual void WindowSizeAfterAttach(const std::string& session_id, const std::string& backend_generation,
                                     uint16_t cols, uint16_t rows, bool lock) = 0;
  // An error leaves the close incomplete; it is retried.
  virtual base::Error WindowSizeAfterDetach(const std::string& session_id, const DetachState& state) = 0;
  virtual void WindowSizeAfterResize(const std::string& session_id, const std::string& backend_generation,
                                     uint16_t cols, uint16_t rows, bool any_lock) = 0;
  virtual void WindowSizeAfterUnlock(const std::string& session_id, const std::string& backend_generation,
                                     uint16_t cols, uint16_t rows, bool any_lock) = 0;
};

class ResizeApplyWaiter {
 public:
  virtual ~ResizeApplyWaiter() = default;
  // A queue that yields once cols × rows reached the terminal; false when
  // nothing is pending.
  virtual std::pair<base::Chan<base::Error>, bool> RequestResizeAppliedCh(uint16_t cols, uint16_t rows) = 0;
};

struct AcquireOptions {
  std::string SessionID;
  std::string BackendGeneration;
  sessionclient::Size Size;
  bool LockTTY = false;
  std::shared_ptr<sessionattach::ResizeApplyWaiter> ResizeApplyWaiter;
};

class Lease;

struct AcquireResult {
  std::shared_ptr<sessionattach::Lease> Lease;
  Size Effective;
  bool SizeChanged = false;
  // Applying the size after the attach failed; the lease is still valid.
  base::Error ResizeErr;
  // Yields once the resize caused by this attach reached the terminal; null
  // when there is none to wait for.
  base::Chan<base::Error> ResizeApplied = nullptr;
};

struct ResizeResult {
  bool Applied = false;
  bool Stale = false;
  bool SizeChanged = false;
  Size Effective;
};
struct BackgroundResult {
  bool Applied = false;
  bool Stale = false;
  bool First = false;
};
struct ForegroundResult {
  bool Applied = false;
  bool Stale = false;
  bool WasBackground = false;
  bool NeedsResume = false;
};

// Evaluated under the policy lock before an operation; false makes it stale.
using Guard = std::function<bool()>;

base::Result<AcquireResult> Acquire(const base::Context& ctx, std::shared_ptr<Backend> backend,
                                    std::shared_ptr<Policy> policy, AcquireOptions options);

class Lease : public std::enable_shared_from_this<Lease> {
 public:
  Lease(std::shared_ptr<Backend> backend, std::shared_ptr<Policy> policy, std::string session_id,
        std::string backend_generation, int64_t client_id, Size size, bool lock);
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  int64_t ClientID() const { return clientID_; }
  uint64_t CleanupID() const { return cleanupID_; }
  std::string SessionID() const;

  // New size, with an optional new lock request.
  base::Result<ResizeResult> Resize(const base::Context& ctx, uint16_t cols, uint16_t rows,
                                    std::optional<bool> lock = std::nullopt, const Guard& guard = nullptr);
  // As Resize, with forced geometry (also while in the background).
  base::Result<ResizeResult> ForceResizeOnTabEnter(const base::Context& ctx, uint16_t cols, uint16_t rows,
                                                   std::optional<bool> lock = std::nullopt,
                                                   const Guard& guard = nullptr);
  base::Result<BackgroundResult> Background(const base::Context& ctx, const Guard& guard = nullptr);
  base::Result<ForegroundResult> Foreground(const base::Context& ctx, uint16_t cols, uint16_t rows,
                                            const Guard& guard = nullptr);
  // Tries to complete the close; true once it has.
  bool Close(const base::Context& ctx);
  // Hands the close to a background owner that retries until it completes;
  // its done signal, or null when the close already completed. Retry waits
  // run on the context's clock.
  base::Signal StartClose(const base::Context& ctx);
  void RetargetSession(const std::string& session_id);

 private:
  friend base::Result<AcquireResult> Acquire(const base::Context&, std::shared_ptr<Backend>, std::shared_ptr<Policy>,
                                             AcquireOptions);
  struct closeAttempt {
    base::Signal done;
    std::atomic<bool> attempted{false};
  };

  base::Result<ResizeResult> resize(const base::Context& ctx, uint16_t cols, uint16_t rows, std::optional<bool> lock,
                                    bool forced, const Guard& guard);
  base::Result<SizeChange> clientResize(const base::Context& ctx, uint16_t cols, uint16_t rows, bool lock);
  void markClosing();
  bool isClosing();
  // The close step; runs under the policy lock. True once complete.
  bool closeUnderPolicy();
  std::shared_ptr<closeAttempt> startClose(const base::Context& ctx);
  void runCloseOwner(const base::Context& ctx);

  const std::shared_ptr<Backend> backend_;
  const std::shared_ptr<Policy> policy_;
  const std::string backendGeneration_;
  const int64_t clientID_;
  const uint64_t cleanupID_;

  mutable std::mutex stateMu_;
  std::string sessionID_;
  Size size_;
  bool lockTTY_;
  bool appliedLockTTY_;
  bool background_ = false;
  bool suspended_ = false;
  bool closing_ = false;
  bool detached_ = false;
  SizeChange detach_;
  DetachState detachState_;

  std::mutex cleanupMu_;
  std::shared_ptr<closeAttempt> cleanup_;
  base::Signal cleanupOwnerDone_ = nullptr;
  std::atomic<bool> complete_{false};
};

}  // namespace corvanta::sessionattach
