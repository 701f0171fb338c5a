#include "server/internal/ptyorch/targets.h"

#include <array>
#include <charconv>
#include <vector>

#include "base/format/format.h"
#include "base/sync/defer.h"
#include "base/text/text.h"
#include "server/internal/applog/applog.h"
#include "server/internal/control/commands.h"
#include "server/internal/ptyorch/attach_pty.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/ptyorch/hub_control.h"
#include "server/internal/termstream/termstream.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch {

namespace detail {

namespace {

std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// A base-10 signed 64-bit number, with an optional sign.
bool parseInt64(std::string_view s, int64_t* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

base::Result<ptysession::TmuxClient> parseTmuxAttachClient(std::string_view output, int pid) {
  const std::string want = std::to_string(pid);
  for (std::string_view raw : splitAll(output, '\n')) {
    const std::string_view line = base::text::TrimSpace(raw);
    const auto fields = splitAll(line, '|');
    if (fields.size() != 3 || fields[0] != want) continue;
    ptysession::TmuxClient client;
    if (!parseInt64(fields[2], &client.Discarded) || fields[1].empty()) {
      return base::Errorf("tmux list-clients: malformed client line %q", line);
    }
    client.Name = std::string(fields[1]);
    return client;
  }
  return base::Errorf("tmux list-clients: no client with pid %d", pid);
}

tmuxcli::CommandResult tmuxAttachClientPort::exec(const base::Context& ctx,
                                                  const std::vector<std::string>& args) const {
  return runtime.Exec(ctx, tmuxcli::FenceCommandArgs(generation, args));
}

base::Result<ptysession::TmuxClient> tmuxAttachClientPort::LookupClient(const base::Context& ctx, int pid) {
  const auto r = exec(ctx, {"list-clients", "-F", "#{client_pid}|#{client_name}|#{client_discarded}"});
  if (r.Err) return tmuxcli::CommandError("tmux list-clients failed", base::text::TrimSpace(r.Output), r.Err);
  return parseTmuxAttachClient(r.Output, pid);
}

base::Error tmuxAttachClientPort::SuspendClient(const base::Context& ctx, const std::string& name) {
  if (base::text::TrimSpace(name).empty()) return ErrSuspendClientEmptyName;
  const auto r = exec(ctx, {"suspend-client", "-t", name});
  if (r.Err) return tmuxcli::CommandError("tmux suspend-client failed", base::text::TrimSpace(r.Output), r.Err);
  return {};
}

std::string paneTargetInput(bool found, std::string input, const tmuxcli::Pane& pane) {
  if (found && !pane.MouseTracking()) return termstream::StripMouseReports(std::move(input));
  return input;
}

base::Result<int> leaseAttachPID(const std::shared_ptr<ptysession::Session>& pty, std::string_view label) {
  if (!pty || (pty->PtyCore() && pty->PtyCore()->Exited.load())) {
    return base::Errorf("ptyorch: %s PTY not active", label);
  }
  const auto attach = pty->Attach();
  if (!attach || attach->Pid == 0) return base::Errorf("ptyorch: %s session %q has no attach client", label, pty->ID());
  return attach->Pid;
}

void terminalClaimOwners::remember(const ptysession::ClaimPtr& claim, const std::shared_ptr<ptysession::Session>& pty) {
  if (!claim) return;
  std::lock_guard lock(mu_);
  std::erase_if(owners_, [](const auto& kv) { return kv.second.claim.expired() || kv.second.pty.expired(); });
  owners_[claim.get()] = entry{claim, pty};
}

std::shared_ptr<ptysession::Session> terminalClaimOwners::owner(const ptysession::ClaimPtr& claim) {
  if (!claim) return nullptr;
  std::lock_guard lock(mu_);
  auto it = owners_.find(claim.get());
  if (it == owners_.end() || it->second.claim.lock() != claim) return nullptr;
  return it->second.pty.lock();
}

terminalClaimOwners& claimOwners() {
  static auto* owners = new terminalClaimOwners();
  return *owners;
}

}  // namespace detail

namespace {

using control::ErrTmuxPaneTargetNotOwned;

// Waits between listings of a client that has not shown up yet.
constexpr std::array<base::Duration, 6> kAttachClientListDelays = {
    10 * base::Millisecond, 20 * base::Millisecond, 40 * base::Millisecond,
    80 * base::Millisecond, 160 * base::Millisecond, 320 * base::Millisecond};

// The name of the tmux client with process id `pid`: among the session's
// clients first, else among all (it may already show another session).
// tmux lists a client only once its attach command has run, which under
// load comes well after the process started: a missing client is looked
// for again, a few times, before it counts as gone.
base::Result<std::string> attachClientName(const base::Context& ctx, tmuxcontrol::Session& c,
                                           const std::string& session_id, int pid) {
  for (size_t attempt = 0;; ++attempt) {
    auto clients = control::ListClientsForSession(ctx, c, session_id);
    if (!clients.ok()) return clients.error();
    for (const auto& client : *clients) {
      if (client.Pid == pid) return client.Name;
    }
    auto all = control::ListClients(ctx, c);
    if (!all.ok()) return all.error();
    for (const auto& client : *all) {
      if (client.Pid == pid) return client.Name;
    }
    // Real time even on a fake hub clock: this waits for tmux itself.
    if (attempt >= kAttachClientListDelays.size() ||
        ctx.Done().WaitFor(kAttachClientListDelays[attempt], base::RealClock())) {
      return base::Errorf("ptyorch: terminal session %q PTY client (pid=%d) not found", session_id, pid);
    }
  }
}

// Switches the attach client to the pane under the window-size policy and
// returns whether the pane ends up zoomed.
base::Result<bool> switchToPane(const base::Context& ctx, Hub& hub, const std::string& session_id, int pid,
                                const std::string& window_id, const std::string& pane_id) {
  bool zoomed = false;
  base::Error err = SessionService(&hub).switchActiveWindow(
      ctx, session_id, true, [&](const base::Context& step_ctx, tmuxcontrol::Session& c) -> base::Error {
        auto name = attachClientName(step_ctx, c, session_id, pid);
        if (!name.ok()) return name.error();
        auto target = control::SwitchClientToPaneTarget(step_ctx, c, *name, session_id, window_id, pane_id);
        if (!target.ok()) return target.error();
        zoomed = target->Zoomed;
        return {};
      });
  if (err) return err;
  return zoomed;
}

bool processGone(const AttachPTY& pty) { return !pty->PtyCore() || pty->PtyCore()->Exited.load(); }

// After the attach PTY moved from session `from` to `to`: its size leaves the
// arbitration of `from` (whose windows return to the policy of the leases
// left there) and joins that of `to`.
void inheritSessionSwitchSizePolicy(const base::Context& ctx, Hub& hub, const std::string& from,
                                    const std::string& to, const AttachPTY& pty) {
  if (!pty) return;
  auto [deadline_ctx, cancel] = base::WithTimeout(ctx, 3 * base::Second);
  base::Defer cancelled{cancel};
  const std::string generation = tmuxcli::ExpectedServerGeneration(ctx);
  const SessionService svc(&hub);
  const bool locked = hub.registry->withWindowSizePolicyLocksContext(deadline_ctx, {from, to}, [&] {
    bool held_lock = false;
    const sessionclient::Size size = pty->ClientSizePolicySnapshot(&held_lock);
    const windowsizepolicy::LeaseState left = hub.registry->detachLeaseSize(from, pty);
    if (left.ClientCount == 0) {
      if (held_lock || !hub.activePtys(from).empty()) {
        if (base::Error err = svc.restoreSessionWindowSizesLatest(from, generation)) {
          applog::Default().Warn("CONTROL", "restore previous terminal session %q window sizes failed: %v", from,
                                 err);
        }
        auto [step_ctx, step_cancel] = detail::windowSizePolicyContext(generation);
        auto adopted = svc.restoreNonServerClientToLatest(step_ctx, from, true);
        step_cancel();
        if (!adopted.ok()) {
          applog::Default().Warn("CONTROL", "restore previous terminal session %q desktop client failed: %v", from,
                                 adopted.error());
        } else if (adopted->adopted) {
          hub.registry->sizeArbiter(from)->RestoreIdleEffective(adopted->size);
        }
      }
    } else {
      windowsizepolicy::DetachState state;
      state.Effective = left.Effective;
      state.RemainingClients = left.ClientCount;
      state.HasClientSizeLock = left.HasSizeLock;
      state.DetachedClientSizeLocked = held_lock;
      for (const auto& step : windowsizepolicy::PlanAfterDetach(state)) {
        svc.runWindowSizeStep(from, generation, pty, step);
      }
    }
    const windowsizepolicy::LeaseState joined = hub.registry->updateLeaseSize(to, pty, size, held_lock);
    if (joined.HasSizeLock) {
      svc.runWindowSizeStep(to, generation, pty, windowsizepolicy::Step{windowsizepolicy::LockSize, joined.Effective});
    }
  });
  if (!locked) {
    applog::Default().Warn("CONTROL", "inherit terminal session %q size policy timed out: %v", to,
                           deadline_ctx.Err());
  }
}

// Moves the claim, with its attach PTY, from session `from` to a pane of `to`.
base::Result<ptysession::ClaimPtr> focusTerminalTargetAcrossSessions(
    const base::Context& ctx, Hub& hub, const ptysession::ClaimPtr& claim, const AttachPTY& pty, int pid,
    const std::string& from, const std::string& to, const std::string& window_id, const std::string& pane_id) {
  std::function<detail::attachPty()> commit;
  detail::attachPty displaced;
  auto moved = pty->MoveTerminalTargetToSession(
      ctx, claim, to, window_id, pane_id,
      [&]() -> base::Result<bool> {
        auto move = hub.registry->beginSessionMove(from, to, pty);
        if (!move.ok()) return move.error();
        bool committed = false;
        base::Defer abort{[&] {
          if (!committed && move->abort) move->abort();
        }};
        std::string name;
        base::Error err = hub.withControlContext(ctx, from, [&](tmuxcontrol::Session& c) -> base::Error {
          auto found = attachClientName(ctx, c, from, pid);
          if (!found.ok()) return found.error();
          name = *found;
          return {};
        });
        if (err) return err;
        bool zoomed = false;
        err = hub.withControlContext(ctx, to, [&](tmuxcontrol::Session& c) -> base::Error {
          auto target = control::SwitchClientToPaneTarget(ctx, c, name, to, window_id, pane_id);
          if (!target.ok()) return target.error();
          zoomed = target->Zoomed;
          return {};
        });
        if (err) return err;
        if (processGone(pty)) return ptyproc::ErrSessionExited;
        commit = move->commit;
        committed = true;
        return zoomed;
      },
      [&] {
        if (commit) displaced = commit();
      });
  if (!moved.ok()) return moved.error();
  if (displaced) displaced->Finish();
  hub.bindPreparedControlToSession(to, pty);
  inheritSessionSwitchSizePolicy(ctx, hub, from, to, pty);
  if (base::Error err = SessionService(&hub).refreshControlWindowAndPaneCache(ctx, to)) {
    applog::Default().Warn("CONTROL", "refresh moved terminal session %q state failed: %v", to, err);
  }
  if (base::Error err = SessionService(&hub).refreshControlWindowAndPaneCache(ctx, from)) {
    applog::Default().Warn("CONTROL", "refresh previous terminal session %q state failed: %v", from, err);
  }
  return *moved;
}

}  // namespace

base::Error SessionService::ValidateTerminalTarget(const base::Context& ctx, const std::string& session_id,
                                                   const std::string& window_id, const std::string& pane_id) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  if (base::Error err = (*h)->requirePreparedSession(session_id)) return err;
  return (*h)->withControlContext(ctx, session_id, [&](tmuxcontrol::Session& c) -> base::Error {
    auto t = control::InspectPaneTarget(ctx, c, pane_id);
    if (!t.ok()) return t.error();
    if (t->SessionID != session_id || t->WindowID != window_id || t->PaneID != pane_id) {
      return ErrTmuxPaneTargetNotOwned;
    }
    return {};
  });
}

base::Result<bool> SessionService::HasTerminalTarget(const base::Context& ctx, const std::string& session_id,
                                                     const std::string& window_id, const std::string& pane_id) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  if (base::Error err = (*h)->requirePreparedSession(session_id)) return err;
  bool found = false;
  base::Error err = (*h)->withControlContext(ctx, session_id, [&](tmuxcontrol::Session& c) -> base::Error {
    if (auto pane = c.PaneByID(pane_id)) {
      if (pane->WindowID != window_id) return ErrTmuxPaneTargetNotOwned;
      found = true;
      return {};
    }
    auto t = control::FindPaneTarget(ctx, c, pane_id);
    if (!t.ok()) return base::Is(t.error(), tmuxcli::ErrTmuxPaneNotFound) ? base::Error() : t.error();
    if (t->SessionID != session_id || t->WindowID != window_id) return ErrTmuxPaneTargetNotOwned;
    found = true;
    return {};
  });
  if (err) return err;
  return found;
}

base::Result<SessionService::ActiveTerminalTarget> SessionService::ResolveActiveTerminalTarget(
    const base::Context& ctx, const std::string& session_id) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  if (base::Error err = (*h)->requirePreparedSession(session_id)) return err;
  ActiveTerminalTarget out;
  base::Error err = (*h)->withControlContext(ctx, session_id, [&](tmuxcontrol::Session& c) -> base::Error {
    auto pane = c.ActivePane();
    if (!pane || pane->ID.empty()) return tmuxcli::ErrTmuxPaneNotFound;
    if (pane->WindowID.empty()) return tmuxcli::ErrTmuxWindowNotFound;
    out = ActiveTerminalTarget{pane->WindowID, pane->ID};
    return {};
  });
  if (err) return err;
  return out;
}

base::Result<TerminalTargetRepaint> SessionService::PrepareTerminalTargetWithBackground(
    const base::Context& ctx, const AttachPTY& pty, const std::string& window_id, const std::string& pane_id,
    const std::function<base::Error()>& resize, const std::string& foreground, const std::string& background) const {
  return prepareTerminalTarget(ctx, pty, window_id, pane_id, resize, foreground, background, true);
}

base::Result<TerminalTargetRepaint> SessionService::PrepareTerminalTargetStream(
    const base::Context& ctx, const AttachPTY& pty, const std::string& window_id, const std::string& pane_id,
    const std::function<base::Error()>& resize, const std::string& foreground, const std::string& background) const {
  return prepareTerminalTarget(ctx, pty, window_id, pane_id, resize, foreground, background, false);
}

base::Result<TerminalTargetRepaint> SessionService::prepareTerminalTarget(
    const base::Context& ctx, const AttachPTY& pty, const std::string& window_id, const std::string& pane_id,
    const std::function<base::Error()>& resize, const std::string& foreground, const std::string& background,
    bool capture_repaint) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  auto pid = detail::leaseAttachPID(pty, "terminal target");
  if (!pid.ok()) return pid.error();
  const std::string session_id = pty->ID();
  TerminalTargetRepaint out;
  auto claim = pty->ReplaceTerminalTarget(ctx, window_id, pane_id, [&]() -> base::Result<bool> {
    auto zoomed = switchToPane(ctx, **h, session_id, *pid, window_id, pane_id);
    if (!zoomed.ok()) return zoomed.error();
    if (background == "default") {
      if (base::Error err = ClearTerminalBackground(ctx, session_id)) return err;
    } else if (!background.empty()) {
      if (base::Error err = SetTerminalStyle(ctx, session_id, foreground, background)) return err;
    }
    if (resize) {
      if (base::Error err = resize()) return err;
    }
    if (capture_repaint) {
      auto captured = CaptureRepaint(ctx, pty);
      if (!captured.ok()) return captured.error();
      out.Preamble = std::move(captured->Preamble);
      out.Snapshot = std::move(captured->Snapshot);
    } else if (processGone(pty)) {
      return ptyproc::ErrSessionExited;
    }
    out.History = pty->History();
    return *zoomed;
  });
  if (!claim.ok()) return claim.error();
  detail::claimOwners().remember(*claim, pty);
  out.Claim = *claim;
  return out;
}

base::Result<SessionService::CapturedRepaint> SessionService::CaptureRepaint(const base::Context& ctx,
                                                                            const AttachPTY& pty) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  auto pid = detail::leaseAttachPID(pty, "CaptureRepaint");
  if (!pid.ok()) return pid.error();
  const std::string session_id = pty->ID();
  CapturedRepaint out;
  base::Error err = (*h)->withControlContext(ctx, session_id, [&](tmuxcontrol::Session& c) -> base::Error {
    if (base::Error err = detail::refreshControlStateCache(ctx, &c)) return err;
    if (auto active = c.ActivePane()) out.Preamble = active->MouseModePreamble();
    auto clients = control::ListClientsForSession(ctx, c, session_id);
    if (!clients.ok()) return clients.error();
    for (const auto& client : *clients) {
      if (client.Pid == *pid) return {};
    }
    return base::Errorf("ptyorch: CaptureRepaint: session %q pty client (pid=%d) not found", session_id, *pid);
  });
  if (err) return err;
  // The redraw wait runs on the hub's clock.
  auto [capture_ctx, cancel] =
      base::WithTimeout(base::WithClock(ctx, (*h)->clock()), detail::kCaptureRepaintTimeout);
  auto snapshot = pty->CaptureRepaint(capture_ctx);
  cancel();
  if (!snapshot.ok()) {
    if (!ctx.Err() && base::Is(snapshot.error(), base::ErrDeadlineExceeded)) {
      return base::Errorf("ptyorch: CaptureRepaint: session %q redraw not captured within %v", session_id,
                          detail::kCaptureRepaintTimeout);
    }
    return snapshot.error();
  }
  out.Snapshot = std::move(*snapshot);
  return out;
}

base::Result<ptysession::ClaimPtr> SessionService::FocusTerminalTarget(
    const base::Context& ctx, const ptysession::ClaimPtr& claim, const std::string& current_session_id,
    const std::string& target_session_id, const std::string& window_id, const std::string& pane_id) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  auto pty = detail::claimOwners().owner(claim);
  if (!pty || pty->ID() != current_session_id) return ptysession::ErrTargetNotOwned;
  auto pid = detail::leaseAttachPID(pty, "terminal focus");
  if (!pid.ok()) return pid.error();
  if (current_session_id == target_session_id) {
    return pty->MoveTerminalTarget(ctx, claim, window_id, pane_id, [&]() -> base::Result<bool> {
      return switchToPane(ctx, **h, current_session_id, *pid, window_id, pane_id);
    });
  }
  return focusTerminalTargetAcrossSessions(ctx, **h, claim, pty, *pid, current_session_id, target_session_id,
                                           window_id, pane_id);
}

base::Result<SessionService::FollowedTerminalTarget> SessionService::FollowTerminalTarget(
    const base::Context& ctx, const ptysession::ClaimPtr& claim) const {
  if (!claim) return ptysession::ErrTargetNotOwned;
  auto h = requireHub();
  if (!h.ok()) return h.error();
  const std::string session_id = claim->SessionID();
  auto pty = detail::claimOwners().owner(claim);
  auto pid = detail::leaseAttachPID(pty, "terminal follow");
  if (!pid.ok()) return pid.error();
  auto changed = pty->FollowTerminalTarget(ctx, claim, [&]() -> base::Result<ptysession::Session::Resolved> {
    ptysession::Session::Resolved resolved;
    base::Error err = (*h)->withControlContext(ctx, session_id, [&](tmuxcontrol::Session& c) -> base::Error {
      auto clients = control::ListClientsForSession(ctx, c, session_id);
      if (!clients.ok()) return clients.error();
      bool attached = false;
      for (const auto& client : *clients) attached = attached || client.Pid == *pid;
      if (!attached) return ErrTmuxPaneTargetNotOwned;
      auto t = control::InspectSessionActiveTarget(ctx, c, session_id);
      if (!t.ok()) return t.error();
      if (t->SessionID != session_id || !t->Active) return ErrTmuxPaneTargetNotOwned;
      resolved = ptysession::Session::Resolved{t->WindowID, t->PaneID, t->Zoomed};
      return {};
    });
    if (err) return err;
    return resolved;
  });
  if (!changed.ok()) return changed.error();
  auto [window_id, pane_id] = claim->Target();
  return FollowedTerminalTarget{window_id, pane_id, *changed};
}

base::Error SessionService::runTerminalClaimFollowing(const base::Context& ctx, const ptysession::ClaimPtr& claim,
                                                      const std::function<base::Error()>& action) const {
  auto followed = FollowTerminalTarget(ctx, claim);
  if (!followed.ok()) return followed.error();
  return claim->RunApplied(action);
}

base::Error SessionService::CheckActiveTerminalTarget(const base::Context& ctx, const std::string& session_id,
                                                      const std::string& window_id, const std::string& pane_id,
                                                      const ptysession::ClaimPtr& claim) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  return (*h)->withControlContext(ctx, session_id, [&](tmuxcontrol::Session& c) -> base::Error {
    auto t = control::InspectPaneTarget(ctx, c, pane_id);
    if (!t.ok()) return t.error();
    if (t->SessionID != session_id || t->WindowID != window_id || t->PaneID != pane_id || !t->Active || !claim ||
        !claim->MatchesDisplay(session_id, window_id, pane_id, t->Zoomed)) {
      return ErrTmuxPaneTargetNotOwned;
    }
    return {};
  });
}

base::Error SessionService::CheckTerminalPaneTarget(const base::Context& ctx, const std::string& session_id,
                                                    const std::string& pane_id) const {
  auto h = requireHub();
  if (!h.ok()) return h.error();
  return (*h)->withControlContext(ctx, session_id, [&](tmuxcontrol::Session& c) -> base::Error {
    auto t = control::InspectPaneTarget(ctx, c, pane_id);
    if (!t.ok()) return t.error();
    if (t->SessionID != session_id || t->PaneID != pane_id) return ErrTmuxPaneTargetNotOwned;
    return {};
  });
}

base::Error SessionService::SendTerminalTargetInput(const base::Context& ctx, const ptysession::ClaimPtr& claim,
                                                    const std::string& session_id, const std::string& pane_id,
                                                    std::string input) const {
  return runTerminalClaimFollowing(ctx, claim, [&]() -> base::Error {
    if (base::Error err = CheckTerminalPaneTarget(ctx, session_id, pane_id)) return err;
    auto h = requireHub();
    if (!h.ok()) return h.error();
    return (*h)->withControlContext(ctx, session_id, [&](tmuxcontrol::Session& c) -> base::Error {
      auto pane = c.PaneByID(pane_id);
      return control::SendPaneInput(ctx, c, pane_id,
                                    detail::paneTargetInput(pane.has_value(), std::move(input), pane.value_or(tmuxcli::Pane{})));
    });
  });
}

}  // namespace corvanta::ptyorch
