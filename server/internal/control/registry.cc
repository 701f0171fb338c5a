#include "server/internal/control/registry.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "base/format/format.h"
#include "base/sync/select.h"
#include "base/sync/timer.h"

namespace corvanta::control {

namespace {

void closeControl(const Control& c) {
  if (c) c->Close();
}

}  // namespace

base::Duration controlAcquireStartBackoff(int attempt) {
  if (attempt < 1) attempt = 1;
  const base::Duration cap = 2 * base::Second;
  if (attempt > 6) return cap;
  return std::min(cap, (100 * base::Millisecond) * (int64_t{1} << (attempt - 1)));
}

// ---- Leaser ----

Leaser::Leaser(std::string session_id, Starter starter)
    : sessionID_(std::move(session_id)), starter_(std::move(starter)), closedCh_(base::Signal()) {}

std::shared_ptr<Leaser> Leaser::NewLeaser(std::string session_id, Starter starter) {
  return std::shared_ptr<Leaser>(new Leaser(std::move(session_id), std::move(starter)));
}

base::Error Leaser::errorOrLocked(const base::Error& fallback) const { return err_ ? err_ : fallback; }

base::Signal Leaser::closedSignalLocked() {
  if (!closedCh_) {
    closedCh_ = base::Signal();
    if (closed_) closedCh_.Fire();
  }
  return closedCh_;
}

Control Leaser::detachControlLocked() {
  Control old = std::move(control_);
  control_.reset();
  err_ = {};
  return old;
}

bool Leaser::removableLocked() const { return users_ == 0 && acquiring_ == 0 && !starting_ && !control_; }

Lease Leaser::leaseLocked() {
  ++users_;
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Leaser> weak = weak_from_this();
  return Lease{control_, [weak, once] {
                 if (once->exchange(true)) return;
                 if (auto self = weak.lock()) {
                   std::lock_guard lock(self->mu_);
                   if (self->users_ > 0) --self->users_;
                 }
               }};
}

int Leaser::Users() {
  std::lock_guard lock(mu_);
  return users_;
}

base::Result<Lease> Leaser::acquire(const base::Context& ctx) {
  int attempts = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return errorOrLocked(ErrControlClosed);
    if (base::Error err = ctx.Err()) return err;

    if (control_ && !control_->Available()) {
      Control dead = detachControlLocked();
      lock.unlock();
      closeControl(dead);
      lock.lock();
      continue;
    }
    if (control_) return leaseLocked();
    if (!starter_) {
      err_ = base::Errorf("controlLeaser for %q: no starter", sessionID_);
      return err_;
    }
    if (starting_) {
      base::Signal done = startDone_;
      base::Signal closed = closedSignalLocked();
      lock.unlock();
      base::Select({base::SignalCase(ctx.Done()), base::SignalCase(closed), base::SignalCase(done)});
      if (base::Error err = ctx.Err()) return err;
      lock.lock();
      continue;
    }

    starting_ = true;
    base::Signal start_done;
    startDone_ = start_done;
    lock.unlock();
    base::Result<Control> started = starter_(ctx, sessionID_);
    lock.lock();
    starting_ = false;
    if (startDone_ == start_done) startDone_ = nullptr;
    start_done.Fire();

    Control fresh = started.ok() ? *started : nullptr;
    if (closed_) {
      base::Error err = errorOrLocked(ErrControlClosed);
      lock.unlock();
      closeControl(fresh);
      return err;
    }
    if (base::Error err = ctx.Err()) {
      lock.unlock();
      closeControl(fresh);
      return err;
    }
    if (!started.ok()) {
      control_.reset();
      err_ = started.error();
      return err_;
    }
    if (fresh && control_) {
      lock.unlock();
      closeControl(fresh);
      lock.lock();
      continue;
    }
    if (!fresh) {
      control_.reset();
      err_ = base::Errorf("controlLeaser for %q: starter returned nil control", sessionID_);
      return err_;
    }
    control_ = fresh;
    err_ = {};
    if (fresh->Available()) return leaseLocked();

    // The client came up unusable: wait, then start another.
    ++attempts;
    if (attempts >= kControlAcquireMaxStarts) {
      base::Error reason = fresh->CloseReason();
      if (!reason) reason = ErrControlUnavailable;
      Control dead = detachControlLocked();
      err_ = base::Errorf("controlLeaser for %q: control unavailable after %d start attempts: %w", sessionID_,
                          attempts, reason);
      base::Error err = err_;
      lock.unlock();
      closeControl(dead);
      return err;
    }
    base::Signal closed = closedSignalLocked();
    Control noted = control_;
    lock.unlock();
    base::Timer timer = base::NewTimer(ctx.clock(), controlAcquireStartBackoff(attempts));
    const int which = base::Select({base::SignalCase(closed), base::SignalCase(ctx.Done()), timer.C().RecvCase()});
    timer.Stop();
    lock.lock();
    if (which == 1) {
      Control dead;
      if (control_ == noted) dead = detachControlLocked();
      lock.unlock();
      closeControl(dead);
      return ctx.Err();
    }
  }
}

base::Result<Lease> Leaser::AcquireExisting() {
  std::lock_guard lock(mu_);
  if (closed_) return errorOrLocked(ErrControlClosed);
  if (control_ && control_->Available()) return leaseLocked();
  if (control_) {
    if (base::Error reason = control_->CloseReason()) err_ = reason;
    return errorOrLocked(ErrControlNotAvailable);
  }
  return errorOrLocked(ErrControlNotPrepared);
}

bool Leaser::Available() {
  std::lock_guard lock(mu_);
  return !closed_ && control_ && control_->Available();
}

Control Leaser::GetControl() {
  std::lock_guard lock(mu_);
  return control_;
}

void Leaser::KillControlProcess() {
  Control c = GetControl();
  if (c) c->KillProcess();
}

void Leaser::Close() {
  Control old;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    base::Signal closed = closedSignalLocked();
    closed_ = true;
    closed.Fire();
    old = detachControlLocked();
  }
  closeControl(old);
}

// ---- Registry ----

std::shared_ptr<Registry> Registry::NewRegistry(Starter starter) {
  return std::make_shared<Registry>(std::move(starter));
}

std::shared_ptr<Leaser> Registry::reserveEntry(const std::string& session_id) {
  std::lock_guard lock(mu_);
  std::shared_ptr<Leaser>& entry = entries_[session_id];
  if (!entry) entry = Leaser::NewLeaser(session_id, starter_);
  std::lock_guard leaser_lock(entry->mu_);
  ++entry->acquiring_;
  return entry;
}

base::Result<Lease> Registry::Acquire(const base::Context& ctx, const std::string& session_id) {
  std::shared_ptr<Leaser> leaser = reserveEntry(session_id);
  base::Result<Lease> got = leaser->acquire(ctx);
  {
    std::lock_guard lock(mu_);
    std::lock_guard leaser_lock(leaser->mu_);
    if (leaser->acquiring_ > 0) --leaser->acquiring_;
    if (!got.ok()) {
      auto it = entries_.find(session_id);
      if (it != entries_.end() && it->second == leaser && leaser->removableLocked()) entries_.erase(it);
    }
  }
  return got;
}

base::Result<Lease> Registry::AcquireExisting(const std::string& session_id) {
  std::shared_ptr<Leaser> leaser = LeaserFor(session_id);
  if (!leaser) return Lease{};
  return leaser->AcquireExisting();
}

std::shared_ptr<Leaser> Registry::LeaserFor(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(session_id);
  return it == entries_.end() ? nullptr : it->second;
}

bool Registry::Has(const std::string& session_id) { return LeaserFor(session_id) != nullptr; }

bool Registry::Contains(const std::string& session_id, const std::shared_ptr<Leaser>& leaser) {
  if (!leaser) return false;
  return LeaserFor(session_id) == leaser;
}

std::map<std::string, std::shared_ptr<Leaser>> Registry::SnapshotLeasers() {
  std::lock_guard lock(mu_);
  return entries_;
}

void Registry::Close(const std::string& session_id) {
  std::shared_ptr<Leaser> leaser;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(session_id);
    if (it == entries_.end()) return;
    leaser = std::move(it->second);
    entries_.erase(it);
  }
  leaser->Close();
}

void Registry::CloseMissing(const std::set<std::string>& keep) {
  std::vector<std::shared_ptr<Leaser>> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (keep.contains(it->first)) {
        ++it;
        continue;
      }
      gone.push_back(std::move(it->second));
      it = entries_.erase(it);
    }
  }
  for (const auto& l : gone) l->Close();
}

void Registry::CloseAll() { CloseMissing({}); }

void Registry::KillAllControlProcesses() {
  for (const auto& [id, leaser] : SnapshotLeasers()) leaser->KillControlProcess();
}

}  // namespace corvanta::control
