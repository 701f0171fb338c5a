// The hub's side of bells, desktop notifications and the background style:
// finding the terminals and control client of a session, and the session
// service's style entry points.
#include "base/text/text.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/ptyorch/hub_control.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch {

namespace {

std::string trimmed(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

// The terminals of a session that an event of `generation` reaches, with the
// leased control client; the lease goes back when this ends.
class leasedEventTarget {
 public:
  static std::optional<leasedEventTarget> For(Hub& hub, const std::string& session_id,
                                              const std::string& generation) {
    auto ptys = hub.activePtys(session_id);
    if (ptys.empty()) return std::nullopt;
    auto lease = hub.acquireControl(session_id);
    if (!lease.ok() || !lease->Control) {
      if (lease.ok() && lease->Release) lease->Release();
      return std::nullopt;
    }
    leasedEventTarget t(*lease);
    t.target.sessionID = session_id;
    t.target.control = lease->Control.get();
    for (auto& pty : ptys) {
      if (detail::sourceGenerationMatchesControlAndSession(generation, lease->Control.get(), pty.get())) {
        t.target.ptys.push_back(std::move(pty));
      }
    }
    if (t.target.ptys.empty()) return std::nullopt;
    if (auto session = hub.state->preparedSession(session_id)) t.target.sessionName = session->Name;
    return t;
  }

  leasedEventTarget(leasedEventTarget&& o) noexcept : target(std::move(o.target)), lease_(std::move(o.lease_)) {
    o.lease_ = {};
  }
  leasedEventTarget(const leasedEventTarget&) = delete;
  leasedEventTarget& operator=(const leasedEventTarget&) = delete;
  leasedEventTarget& operator=(leasedEventTarget&&) = delete;
  ~leasedEventTarget() {
    if (lease_.Release) lease_.Release();
  }

  detail::terminalEventTarget target;

 private:
  explicit leasedEventTarget(control::Lease lease) : lease_(std::move(lease)) {}
  control::Lease lease_;
};

// The hub as the background style sees it.
class hubTerminalBgHost : public detail::terminalBgHost {
 public:
  explicit hubTerminalBgHost(Hub* hub) : hub_(hub) {}

  base::Error withControlContext(const base::Context& ctx, const std::string& session_id,
                                 const std::function<base::Error(tmuxcontrol::Session&)>& step) override {
    return hub_->withControlContext(ctx, session_id, step);
  }
  base::Result<ControlLease> AcquireControl(const base::Context& ctx, const std::string& session_id) override {
    auto lease = hub_->AcquireControl(ctx, session_id);
    if (!lease.ok()) return lease.error();
    return ControlLease{lease->Control, lease->Release};
  }
  std::shared_ptr<ptysession::Session> activePty(const std::string& session_id) override {
    return hub_->activePty(session_id);
  }
  bool sourceGenerationMatchesControlAndSession(const std::string& generation, const tmuxcontrol::Session* control,
                                                const ptysession::Session* pty) override {
    return detail::sourceGenerationMatchesControlAndSession(generation, control, pty);
  }
  bool shuttingDown() override { return hub_->lifecycle == nullptr || hub_->lifecycle->IsShuttingDown(); }
  base::Context backgroundContext() override { return hub_->backgroundContext(); }

 private:
  Hub* hub_;
};

}  // namespace

// --- bells ---

void Hub::publishTerminalBellFromControl(const std::string& session_id, const std::string& pane_id,
                                         const std::string& source, bool exact, const std::string& generation) {
  publishTerminalBellWithGeneration(session_id, generation, trimmed(pane_id), source, exact);
}

void Hub::publishTerminalBellFromPTYGeneration(const std::string& session_id, const std::string& generation) {
  terminalBells.startTerminalBellFallback(clock(), session_id, generation, [this, session_id, generation] {
    publishTerminalBellWithGeneration(session_id, generation, "", std::string(detail::kBellSourcePTYFallback),
                                      false);
  });
}

void Hub::publishTerminalBellWithGeneration(const std::string& session_id, const std::string& generation,
                                            const std::string& pane_id, const std::string& source, bool exact) {
  auto target = leasedEventTarget::For(*this, session_id, generation);
  if (!target) return;
  terminalBells.publishBell(clock(), target->target, generation, pane_id, source, exact);
}

// --- desktop notifications ---

void Hub::publishTerminalNotificationFromControl(const std::string& session_id, const std::string& pane_id,
                                                 const std::string& title, const std::string& body,
                                                 const std::string& source, bool exact,
                                                 const std::string& generation) {
  const std::string t = trimmed(title);
  if (t.empty()) return;
  publishTerminalNotificationWithGeneration(session_id, generation, trimmed(pane_id), t, body,
                                            source.empty() ? std::string(detail::kNotificationSourceOSC9) : source,
                                            exact);
}

void Hub::publishTerminalNotificationFromPTYGeneration(const std::string& session_id, const std::string& generation,
                                                       const std::string& title, const std::string& body,
                                                       const std::string& source) {
  const std::string t = trimmed(title);
  if (t.empty()) return;
  const std::string src = source.empty() ? std::string(detail::kNotificationSourceOSC9) : source;
  terminalBells.startTerminalNotificationFallback(clock(), session_id, generation, t, body, src,
                                                  [this, session_id, generation, t, body, src] {
                                                    publishTerminalNotificationWithGeneration(session_id, generation,
                                                                                              "", t, body, src, false);
                                                  });
}

void Hub::publishTerminalNotificationWithGeneration(const std::string& session_id, const std::string& generation,
                                                    const std::string& pane_id, const std::string& title,
                                                    const std::string& body, const std::string& source, bool exact) {
  if (!detail::terminalNotificationsEnabled.load() || base::text::TrimSpace(title).empty()) return;
  auto target = leasedEventTarget::For(*this, session_id, generation);
  if (!target) return;
  terminalBells.publishNotification(clock(), target->target, generation, pane_id, title, body, source, exact);
}

// --- background style ---

base::Error Hub::applyTerminalBg(const base::Context& ctx, const std::string& session_id) {
  hubTerminalBgHost host(this);
  return terminalBg.applyTerminalBg(host, ctx, session_id);
}

void Hub::scheduleTerminalBgTopUpGeneration(const std::string& session_id, const std::string& generation) {
  terminalBg.scheduleTerminalBgTopUpGeneration(std::make_shared<hubTerminalBgHost>(this), session_id, generation);
}

void Hub::advanceTerminalBgServerGeneration(const std::string& session_id, const std::string& generation) {
  terminalBg.advanceTerminalBgServerGeneration(session_id, generation);
}

void Hub::clearTerminalBgGeneration(const std::string& session_id, const std::string& generation) {
  terminalBg.clearTerminalBgGeneration(session_id, generation);
}

void Hub::closeTerminalBg() { terminalBg.closeTerminalBg(); }

base::Error SessionService::SetTerminalStyle(const base::Context& ctx, const std::string& session_id,
                                             const std::string& foreground, const std::string& background) const {
  // Invalid colours are ignored even without a hub.
  if (!tmuxcontrol::NewWindowStyle(foreground, background)) return {};
  auto h = requireHub();
  if (!h.ok()) return h.error();
  hubTerminalBgHost host(*h);
  return (*h)->terminalBg.SetTerminalStyle(host, ctx, session_id, foreground, background);
}

base::Error SessionService::ClearTerminalBackground(const base::Context& ctx, const std::string& session_id) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  hubTerminalBgHost host(*h);
  return (*h)->terminalBg.ClearTerminalBackground(host, ctx, session_id);
}

}  // namespace corvanta::ptyorch
