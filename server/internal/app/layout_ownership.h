// Terminal layout ownership. A tmux window has one size, set by whichever
// client last owned the layout; several phone connections and desktop
// terminals may show the same session. The tracker remembers, per device and
// session key, which terminal connections are attached and, for a while
// after one closes, whether that device owned the layout, so that an
// automatic reconnect takes the layout back only when the device had it.
// The lease half below is the layout part of a tmux terminal lease.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/wsapi/backend.h"
#include "server/internal/wsapi/target.h"

namespace corvanta::app {

class app;

// A device and a session key; the zero key (both empty) means "not
// registered". The session key is opaque to the tracker.
struct terminalLayoutKey {
  std::string deviceID;
  std::string sessionID;

  bool zero() const { return deviceID.empty() && sessionID.empty(); }
  friend bool operator==(const terminalLayoutKey&, const terminalLayoutKey&) = default;
  friend auto operator<=>(const terminalLayoutKey&, const terminalLayoutKey&) = default;
};

// Whether this connection's client currently owns its session's layout.
using terminalLayoutProbe = std::function<base::Result<bool>(const base::Context&)>;
// Makes a connection's client own the layout.
using terminalLayoutClaim = std::function<base::Error(const base::Context&)>;
// A connection's client size, columns and rows.
using terminalLayoutSize = std::function<std::pair<uint16_t, uint16_t>()>;

// One attached terminal connection. `probe` is always set; tmux connections
// have neither claim nor size.
struct terminalLayoutConnection {
  terminalLayoutProbe probe;
  terminalLayoutClaim claim;
  terminalLayoutSize size;
};

// What is remembered after a close or a reconnect.
struct terminalLayoutRecord {
  bool owner = false;
  std::set<uint64_t> sources;  // connections already evaluated into it
  base::Time expires;          // valid while now is before it
};

// Calls the probe; a failure is logged and gives (false, false).
std::pair<bool, bool> evaluateTerminalLayoutProbe(const base::Context& ctx, const std::string& deviceID,
                                                  const std::string& sessionID, const terminalLayoutProbe& probe);

// The tracker. Safe from any task; probes, claims and size functions are
// never called with its lock held.
class terminalLayoutOwnership {
 public:
  terminalLayoutOwnership(base::Duration ttl, std::function<base::Time()> now)
      : ttl(ttl), now(std::move(now)) {}

  // A fresh connection id; the first is 1 and ids are never reused.
  uint64_t newConnection();
  // Stores (or replaces) the connection under the key.
  void attach(const std::string& deviceID, const std::string& sessionID, uint64_t id, terminalLayoutProbe probe,
              terminalLayoutClaim claim, terminalLayoutSize size);
  // Forgets the connection; records stay.
  void detach(const std::string& deviceID, const std::string& sessionID, uint64_t id);
  // Forgets the connection and records whether it owned the layout, unless
  // a valid record already accounts for it or its probe failed.
  void closeConnection(const base::Context& ctx, const std::string& deviceID, const std::string& sessionID,
                       uint64_t id);
  // Whether the device owned the layout: its other attached connections are
  // probed and merged into the record; without any answer, the valid record.
  bool reconnectOwner(const base::Context& ctx, const std::string& deviceID, const std::string& sessionID,
                      uint64_t id);
  // The claims of other connections, on any device, that now own the layout
  // of the session key.
  std::vector<terminalLayoutClaim> peerOwnerClaims(const base::Context& ctx, const std::string& sessionID,
                                                   uint64_t id);
  struct peerSize {
    uint16_t cols = 0;
    uint16_t rows = 0;
    bool ok = false;
  };
  // The full size of one other connection that now owns the layout.
  peerSize peerOwnerSize(const base::Context& ctx, const std::string& sessionID, uint64_t id);

  const base::Duration ttl;
  const std::function<base::Time()> now;

 private:
  struct peer {
    uint64_t id;
    terminalLayoutConnection conn;
  };
  // Attached connections of `sessionID` on any device, other than `id`,
  // that `keep` accepts.
  std::vector<peer> peersOf(const std::string& sessionID, uint64_t id,
                            const std::function<bool(const terminalLayoutConnection&)>& keep);
  void removeActiveLocked(const terminalLayoutKey& key, uint64_t id);
  terminalLayoutRecord* validRecordLocked(const terminalLayoutKey& key);
  bool recordedLocked(const terminalLayoutKey& key, uint64_t id);

  std::mutex mu;
  uint64_t nextID = 0;
  std::map<terminalLayoutKey, terminalLayoutRecord> records;
  std::map<terminalLayoutKey, std::map<uint64_t, terminalLayoutConnection>> active;
};

// What captureLayout saw before a re-attach, handed to settleLayout.
struct capturedLayout {
  std::vector<int> ownerPIDs;
  bool wasOwner = false;
  bool reconnectOwner = false;
};

// The layout state and steps of one tmux terminal lease. The lease owns one,
// made when it opens, and calls the steps from its backend worker, one at a
// time. `a` must outlive it.
class tmuxLeaseLayout {
 public:
  tmuxLeaseLayout(app* a, std::string terminalID, std::string deviceID)
      : a_(a), terminalID_(std::move(terminalID)), deviceID_(std::move(deviceID)) {}

  // The lease's id in the tmux tracker, allocated on first use.
  uint64_t layoutConnection();
  // After an attachment to `sessionID` opened on `session`.
  void registerLayout(const std::string& sessionID, const ptyorch::AttachPTY& session);
  // When the attachment closes; `closing` only for the lease's own Close.
  void releaseLayout(const base::Context& ctx, bool closing);
  // Early in a selection, repaint or stream attach, before any re-attach.
  // `current` and `currentSessionID` are the lease's PTY session (may be
  // null) and its current target's session id.
  capturedLayout captureLayout(const base::Context& ctx, const std::string& sessionID,
                               wsapi::TerminalLayoutIntent intent, const ptyorch::AttachPTY& current,
                               const std::string& currentSessionID);
  // Late in the same operation, once `session` is the settled attachment.
  // Failures are logged, never returned.
  void settleLayout(const base::Context& ctx, const std::string& sessionID, wsapi::TerminalLayoutIntent intent,
                    const capturedLayout& captured, const ptyorch::AttachPTY& session);

  // The lease's state that ClaimLayout and EffectiveTerminalSize check.
  struct leaseView {
    bool closed = false;
    ptyorch::AttachPTY session;  // null when no attachment is open
    std::string sessionID;       // of the lease's target
    std::string backendInstanceID;
    std::string generation;  // tmux server generation of the selection
  };
  // Maps tmux failures to terminal codes (the lease's tmux error mapping).
  using errorMapper = std::function<base::Error(const base::Error&)>;
  // The lease's ClaimLayout and EffectiveTerminalSize: "target_not_owned"
  // for a closed or detached lease or a target of another session or
  // backend instance; otherwise the session service's answer, fenced on the
  // lease's generation and mapped by `mapErr`.
  base::Error ClaimLayout(const base::Context& ctx, const leaseView& lease, const wsapi::TerminalTargetV3& target,
                          const errorMapper& mapErr);
  base::Result<wsapi::TerminalEffectiveSize> EffectiveTerminalSize(const base::Context& ctx, const leaseView& lease,
                                                                   const wsapi::TerminalTargetV3& target,
                                                                   const errorMapper& mapErr);

  uint64_t layoutID = 0;
  terminalLayoutKey layoutKey;

 private:
  ptyorch::SessionService sessions() const;

  app* a_;
  std::string terminalID_;
  std::string deviceID_;
};

}  // namespace corvanta::app
