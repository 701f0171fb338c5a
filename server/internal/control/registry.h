// Sharing of tmux control-mode clients: at most one client per tmux session,
// leased to any number of concurrent users, started once (with back-off when
// it comes up unusable), replaced when it dies and closed when the session
// goes away.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"
#include "base/time/time.h"
#include "server/internal/tmuxcontrol/session.h"

namespace corvanta::control {

using Control = std::shared_ptr<tmuxcontrol::Session>;

// What the orchestrator reports for a lease that came back without a client.
inline const base::Error& ErrControlUnavailable = base::Sentinel("tmux control session unavailable");
inline const base::Error& ErrControlClosed = base::Sentinel("control closed");
inline const base::Error& ErrControlNotAvailable = base::Sentinel("control unavailable");
inline const base::Error& ErrControlNotPrepared = base::Sentinel("control not prepared");
inline const base::Error& ErrNilLeaser = base::Sentinel("controlLeaser: nil receiver");

// Starts a control client for a tmux session; called without any lock held.
using Starter = std::function<base::Result<Control>(const base::Context& ctx, const std::string& session_id)>;

// A leased client and the function that gives the lease back (idempotent).
// Both are empty when there was nothing to lease.
struct Lease {
  std::shared_ptr<tmuxcontrol::Session> Control;
  std::function<void()> Release;
};

inline constexpr int kControlAcquireMaxStarts = 5;

// The wait before start attempt `attempt` + 1: 100 ms doubled per attempt,
// at most 2 seconds.
base::Duration controlAcquireStartBackoff(int attempt);

class Leaser : public std::enable_shared_from_this<Leaser> {
 public:
  static std::shared_ptr<Leaser> NewLeaser(std::string session_id, Starter starter);

  // Leases the held client; never starts one.
  base::Result<Lease> AcquireExisting();
  bool Available();
  Control GetControl();
  // Kills the held client's tmux process (outside the leaser lock).
  void KillControlProcess();
  void Close();

  const std::string& SessionID() const { return sessionID_; }
  int Users();

 private:
  friend class Registry;
  Leaser(std::string session_id, Starter starter);

  base::Result<Lease> acquire(const base::Context& ctx);
  Lease leaseLocked();
  Control detachControlLocked();
  base::Error errorOrLocked(const base::Error& fallback) const;
  base::Signal closedSignalLocked();
  bool removableLocked() const;

  const std::string sessionID_;
  const Starter starter_;
  std::mutex mu_;
  Control control_;
  base::Error err_;
  int users_ = 0;
  int acquiring_ = 0;
  bool closed_ = false;
  base::Signal closedCh_ = nullptr;
  bool starting_ = false;
  base::Signal startDone_ = nullptr;
};

class Registry {
 public:
  static std::shared_ptr<Registry> NewRegistry(Starter starter);
  explicit Registry(Starter starter) : starter_(std::move(starter)) {}

  // Leases the session's client, starting one when none runs.
  base::Result<Lease> Acquire(const base::Context& ctx, const std::string& session_id);
  // Leases a running client; an unknown session gives an empty lease and no error.
  base::Result<Lease> AcquireExisting(const std::string& session_id);
  std::shared_ptr<Leaser> LeaserFor(const std::string& session_id);
  bool Has(const std::string& session_id);
  // Whether `session_id` still maps to this very leaser.
  bool Contains(const std::string& session_id, const std::shared_ptr<Leaser>& leaser);
  std::map<std::string, std::shared_ptr<Leaser>> SnapshotLeasers();
  void Close(const std::string& session_id);
  // Closes every leaser whose session is not in `keep`.
  void CloseMissing(const std::set<std::string>& keep);
  void CloseAll();
  // Kills every client's tmux process; the leasers stay registered and open.
  void KillAllControlProcesses();

 private:
  std::shared_ptr<Leaser> reserveEntry(const std::string& session_id);

  const Starter starter_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Leaser>> entries_;
};

}  // namespace corvanta::control
