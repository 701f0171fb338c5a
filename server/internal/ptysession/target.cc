// Terminal target claims: which terminal lease owns what the attached tmux
// client shows, and whether anything else moved it since.
#include "server/internal/ptysession/session.h"

namespace corvanta::ptysession {

namespace {

// Sets the suppression flag for the life of the scope, so that notices our
// own moves cause are not taken for outside changes.
class suppressScope {
 public:
  explicit suppressScope(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
  ~suppressScope() { flag_.store(false); }
  suppressScope(const suppressScope&) = delete;
  suppressScope& operator=(const suppressScope&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

// ---- claim ----

base::Signal TerminalTargetClaim::Done() const { return done_ ? done_ : base::FiredSignal(); }

std::string TerminalTargetClaim::SessionID() const {
  auto d = display();
  return d ? d->sessionID : std::string();
}

std::pair<std::string, std::string> TerminalTargetClaim::Target() const {
  auto d = display();
  return d ? std::pair{d->windowID, d->paneID} : std::pair<std::string, std::string>{};
}

bool TerminalTargetClaim::MatchesDisplay(std::string_view session_id, std::string_view window_id,
                                         std::string_view pane_id, bool zoomed) const {
  auto d = display();
  return d && d->sessionID == session_id && d->windowID == window_id && d->paneID == pane_id && d->zoomed == zoomed;
}

base::Error TerminalTargetClaim::RunApplied(const std::function<base::Error()>& fn) {
  std::shared_ptr<Session> s = session_.lock();
  if (!s) return ErrTargetNotOwned;
  std::lock_guard lock(s->terminalTargetMu_);
  if (!s->claimValidLocked(*this)) return ErrTargetNotOwned;
  if (s->terminalTargetChangeEpoch_.load() != changeEpoch_.load()) return ErrTargetChangedExternally;
  return fn ? fn() : base::Error();
}

base::Error TerminalTargetClaim::ToggleDisplay(const std::function<base::Result<bool>()>& fn) {
  std::shared_ptr<const terminalTargetDisplay> start = display();
  terminalTargetDisplay marked = start ? *start : terminalTargetDisplay{};
  marked.transition = true;
  setDisplay(marked);
  base::Result<bool> zoomed = fn();
  if (!zoomed.ok()) return zoomed.error();
  terminalTargetDisplay next = start ? *start : terminalTargetDisplay{};
  next.zoomed = *zoomed;
  next.transition = false;
  setDisplay(next);
  return {};
}

void TerminalTargetClaim::Release() {
  std::call_once(once_, [this] {
    std::shared_ptr<Session> s = session_.lock();
    if (!s) return;
    std::lock_guard lock(s->terminalTargetMu_);
    auto d = display();
    if (s->terminalTargetEpoch_ == epoch_ && d && d->sessionID == s->ID() && s->terminalTargetPaneID_ == d->paneID) {
      s->invalidateTerminalTargetLocked();
    }
  });
}

// ---- session side ----

void Session::invalidateTerminalTargetLocked() {
  terminalTargetClaim_.store(nullptr);
  if (terminalTargetDone_) terminalTargetDone_.Fire();
  terminalTargetDone_ = nullptr;
  terminalTargetPaneID_.clear();
}

bool Session::claimValidLocked(const TerminalTargetClaim& claim) const {
  auto d = claim.display();
  return terminalTargetEpoch_ == claim.epoch_ && d && d->sessionID == ID() && terminalTargetPaneID_ == d->paneID &&
         terminalTargetDone_;
}

base::Error Session::runLocked(TerminalTargetClaim& claim, const std::function<base::Error()>& fn) {
  if (!claimValidLocked(claim)) return ErrTargetNotOwned;
  const uint64_t before = terminalTargetChangeEpoch_.load();
  if (before != claim.changeEpoch_.load()) return ErrTargetChangedExternally;
  base::Error err = fn();
  if (terminalTargetChangeEpoch_.load() != before) return ErrTargetChangedExternally;
  return err;
}

base::Result<ClaimPtr> Session::ReplaceTerminalTarget(const base::Context& ctx, std::string_view window_id,
                                                      std::string_view pane_id, const ApplyFunc& apply) {
  if (window_id.empty() || pane_id.empty() || !apply) return ErrTargetNotOwned;
  std::lock_guard lock(terminalTargetMu_);
  if (base::Error err = ctx.Err()) return err;
  suppressScope suppress(suppressTerminalTargetChange_);
  invalidateTerminalTargetLocked();
  base::Result<bool> zoomed = apply();
  if (!zoomed.ok()) return zoomed.error();
  ++terminalTargetEpoch_;
  terminalTargetDone_ = base::Signal();
  terminalTargetPaneID_ = std::string(pane_id);
  auto claim = std::make_shared<TerminalTargetClaim>();
  claim->session_ = weak_from_this();
  claim->epoch_ = terminalTargetEpoch_;
  claim->done_ = terminalTargetDone_;
  claim->changeEpoch_.store(terminalTargetChangeEpoch_.load());
  claim->setDisplay({ID(), std::string(window_id), std::string(pane_id), *zoomed, false});
  terminalTargetClaim_.store(claim);
  return claim;
}

base::Result<ClaimPtr> Session::MoveTerminalTarget(const base::Context& ctx, const ClaimPtr& claim,
                                                   std::string_view window_id, std::string_view pane_id,
                                                   const ApplyFunc& apply) {
  if (!claim || window_id.empty() || pane_id.empty() || !apply) return ErrTargetNotOwned;
  std::lock_guard lock(terminalTargetMu_);
  if (base::Error err = ctx.Err()) return err;
  if (terminalTargetClaim_.load() != claim || !terminalTargetDone_) return ErrTargetNotOwned;
  suppressScope suppress(suppressTerminalTargetChange_);
  base::Result<bool> zoomed = apply();
  if (!zoomed.ok()) return zoomed.error();
  claim->setDisplay({ID(), std::string(window_id), std::string(pane_id), *zoomed, false});
  claim->changeEpoch_.store(terminalTargetChangeEpoch_.load());
  terminalTargetPaneID_ = std::string(pane_id);
  return claim;
}

base::Result<ClaimPtr> Session::MoveTerminalTargetToSession(const base::Context& ctx, const ClaimPtr& claim,
                                                            std::string_view session_id, std::string_view window_id,
                                                            std::string_view pane_id, const ApplyFunc& apply,
                                                            const std::function<void()>& commit) {
  if (!claim || !commit || !apply || session_id.empty() || window_id.empty() || pane_id.empty()) {
    return ErrTargetNotOwned;
  }
  std::lock_guard lock(terminalTargetMu_);
  if (base::Error err = ctx.Err()) return err;
  if (terminalTargetClaim_.load() != claim || !terminalTargetDone_ || session_id == ID()) return ErrTargetNotOwned;
  suppressScope suppress(suppressTerminalTargetChange_);
  base::Result<bool> zoomed = apply();
  if (!zoomed.ok()) return zoomed.error();
  commit();
  claim->setDisplay({std::string(session_id), std::string(window_id), std::string(pane_id), *zoomed, false});
  claim->changeEpoch_.store(terminalTargetChangeEpoch_.load());
  terminalTargetPaneID_ = std::string(pane_id);
  return claim;
}

base::Result<bool> Session::FollowTerminalTarget(const base::Context& ctx, const ClaimPtr& claim,
                                                 const std::function<base::Result<Resolved>()>& resolve) {
  if (!claim || !resolve) return ErrTargetNotOwned;
  std::lock_guard lock(terminalTargetMu_);
  if (base::Error err = ctx.Err()) return err;
  const auto owned = [&] {
    auto d = claim->display();
    return d && d->sessionID == ID() && terminalTargetEpoch_ == claim->epoch_;
  };
  if (terminalTargetClaim_.load() != claim || !terminalTargetDone_ || !owned()) return ErrTargetNotOwned;
  bool changed = false;
  for (;;) {
    const uint64_t seen = terminalTargetChangeEpoch_.load();
    if (seen == claim->changeEpoch_.load()) return changed;
    base::Result<Resolved> got = resolve();
    if (!got.ok()) return got.error();
    if (got->WindowID.empty() || got->PaneID.empty()) return ErrTargetNotOwned;
    if (!owned()) return ErrTargetNotOwned;
    auto d = claim->display();
    if (d->windowID != got->WindowID || d->paneID != got->PaneID || d->zoomed != got->Zoomed) {
      claim->setDisplay({d->sessionID, got->WindowID, got->PaneID, got->Zoomed, false});
      terminalTargetPaneID_ = got->PaneID;
      changed = true;
    }
    claim->changeEpoch_.store(seen);
    if (terminalTargetChangeEpoch_.load() == seen) return changed;
    if (base::Error err = ctx.Err()) return err;
  }
}

void Session::NoteTerminalTargetChange() {
  if (suppressTerminalTargetChange_.load()) return;
  ++terminalTargetChangeEpoch_;
  state_.bump();
}

void Session::NoteTerminalLayoutChange(std::string_view window_id, bool zoomed) {
  for (;;) {
    if (suppressTerminalTargetChange_.load()) return;
    ClaimPtr claim = terminalTargetClaim_.load();
    if (!claim) return;
    std::shared_ptr<const terminalTargetDisplay> d = claim->display();
    if (!d || d->windowID != window_id || d->zoomed == zoomed) return;
    if (!d->transition) {
      NoteTerminalTargetChange();
      return;
    }
    terminalTargetDisplay next = *d;
    next.zoomed = zoomed;
    next.transition = false;
    if (claim->display_.compare_exchange_strong(d, std::make_shared<const terminalTargetDisplay>(std::move(next)))) {
      return;
    }
  }
}

std::pair<bool, base::Error> Session::RunTerminalZoom(std::string_view pane_id,
                                                      const std::function<base::Error(const ClaimPtr&)>& toggle) {
  std::lock_guard lock(terminalTargetMu_);
  ClaimPtr claim = terminalTargetClaim_.load();
  if (!claim) return {false, {}};
  auto d = claim->display();
  if (!d || d->paneID != pane_id) return {true, ErrTargetNotOwned};
  base::Error err = runLocked(*claim, [&] { return toggle ? toggle(claim) : base::Error(); });
  if (err) invalidateTerminalTargetLocked();
  return {true, err};
}

std::pair<bool, std::string> Session::TerminalTargetClaimTarget() const {
  ClaimPtr claim = terminalTargetClaim_.load();
  if (!claim) return {false, ""};
  auto d = claim->display();
  return {true, d ? d->paneID : std::string()};
}

}  // namespace corvanta::ptysession
