#include "server/internal/ptyorch/terminal_bg.h"

#include "base/sync/defer.h"
#include "server/internal/applog/applog.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch::detail {

namespace {

base::Error firstOf(const base::Error& first, const base::Error& err) { return first ? first : err; }

}  // namespace

void terminalBgApplySlot::interrupt() {
  generation.fetch_add(1);
  base::CancelFunc cancel;
  {
    std::lock_guard lock(applyCancelMu);
    cancel = applyCancel;
  }
  if (cancel) cancel();
}

std::pair<base::Context, std::function<void()>> terminalBgApplySlot::trackApply(const base::Context& ctx) {
  auto [tracked, cancel] = base::WithCancel(ctx);
  {
    std::lock_guard lock(applyCancelMu);
    applyCancel = cancel;
  }
  return {tracked, [this, cancel] {
            cancel();
            std::lock_guard lock(applyCancelMu);
            applyCancel = nullptr;
          }};
}

terminalBackground::~terminalBackground() {
  tasks_.Close();
  tasks_.Wait();
}

std::shared_ptr<terminalBgApplySlot> terminalBackground::terminalBgSlotLocked(const std::string& session_id) {
  auto& slot = terminalBgSched.slots[session_id];
  if (!slot) slot = std::make_shared<terminalBgApplySlot>();
  return slot;
}

std::shared_ptr<terminalBgApplySlot> terminalBackground::terminalBgSlot(const std::string& session_id) {
  std::lock_guard lock(terminalBgMu);
  return terminalBgSlotLocked(session_id);
}

std::shared_ptr<terminalBgApplySlot> terminalBackground::lockTerminalBgApply(const std::string& session_id) {
  for (;;) {
    auto slot = terminalBgSlot(session_id);
    slot->mu.lock();
    {
      std::lock_guard lock(terminalBgMu);
      auto it = terminalBgSched.slots.find(session_id);
      if (it != terminalBgSched.slots.end() && it->second == slot) return slot;
    }
    // Dropped while we waited for it: take the session's current slot.
    slot->mu.unlock();
  }
}

void terminalBackground::dropTerminalBgSlotIfIdle(const std::string& session_id) {
  std::lock_guard lock(terminalBgMu);
  if (terminalBgBySession.contains(session_id) || terminalBgSched.pending.contains(session_id) ||
      terminalBgSched.running.contains(session_id)) {
    return;
  }
  auto it = terminalBgSched.slots.find(session_id);
  if (it == terminalBgSched.slots.end() || !it->second->mu.try_lock()) return;
  auto slot = it->second;
  terminalBgSched.slots.erase(it);
  slot->mu.unlock();
}

base::Result<terminalBackground::Source> terminalBackground::acquireTerminalBgSource(terminalBgHost& host,
                                                                                     const base::Context& ctx,
                                                                                     const std::string& session_id) {
  const std::string generation = tmuxcli::ExpectedServerGeneration(ctx);
  if (generation.empty()) return Source{"", [] {}};
  auto pty = host.activePty(session_id);
  if (!pty || pty->BackendGeneration() != generation) return tmuxcli::ErrTmuxServerGenerationMismatch;
  auto lease = host.AcquireControl(ctx, session_id);
  if (!lease.ok()) return lease.error();
  if (!host.sourceGenerationMatchesControlAndSession(generation, lease->control.get(), pty.get())) {
    if (lease->release) lease->release();
    return tmuxcli::ErrTmuxServerGenerationMismatch;
  }
  auto release = lease->release ? lease->release : [] {};
  return Source{generation, std::move(release)};
}

base::Error terminalBackground::SetTerminalStyle(terminalBgHost& host, const base::Context& ctx,
                                                 const std::string& session_id, std::string_view foreground,
                                                 std::string_view background) {
  auto style = tmuxcontrol::NewWindowStyle(foreground, background);
  if (!style) return {};
  auto source = acquireTerminalBgSource(host, ctx, session_id);
  if (!source.ok()) return source.error();
  base::Defer release{source->release};
  {
    std::lock_guard lock(terminalBgMu);
    auto recorded = terminalBgGeneration.find(session_id);
    if (recorded != terminalBgGeneration.end() && recorded->second != source->generation) {
      return tmuxcli::ErrTmuxServerGenerationMismatch;
    }
    terminalBgGeneration[session_id] = source->generation;
    auto it = terminalBgBySession.find(session_id);
    if (it == terminalBgBySession.end() || it->second.style != *style ||
        it->second.generation != source->generation) {
      terminalBgBySession[session_id] = terminalBgState{*style, source->generation, {}};
    }
  }
  return applyTerminalBg(host, ctx, session_id);
}

base::Error terminalBackground::applyTerminalBg(terminalBgHost& host, const base::Context& ctx,
                                                const std::string& session_id) {
  auto slot = lockTerminalBgApply(session_id);
  auto [apply_ctx, finish] = slot->trackApply(ctx);
  base::Defer cleanup{[&, finish = finish] {
    finish();
    slot->mu.unlock();
    dropTerminalBgSlotIfIdle(session_id);
  }};
  return applyWindowsLocked(host, apply_ctx, session_id, *slot);
}

base::Error terminalBackground::applyWindowsLocked(terminalBgHost& host, const base::Context& ctx,
                                                   const std::string& session_id, terminalBgApplySlot& slot) {
  const uint64_t interruptions = slot.generation.load();
  std::string generation;
  {
    std::lock_guard lock(terminalBgMu);
    auto it = terminalBgBySession.find(session_id);
    if (it == terminalBgBySession.end()) return {};
    generation = it->second.generation;
  }
  if (tmuxcli::ExpectedServerGeneration(ctx) != generation) return tmuxcli::ErrTmuxServerGenerationMismatch;

  return host.withControlContext(ctx, session_id, [&](tmuxcontrol::Session& control) -> base::Error {
    base::Error first;
    for (const auto& window : control.SnapshotWindows()) {
      if (window.ID.empty()) continue;
      if (terminalBgBeforeWindowLock) terminalBgBeforeWindowLock(window.ID);
      tmuxcontrol::WindowStyle style;
      {
        std::lock_guard lock(terminalBgMu);
        if (slot.generation.load() != interruptions) {
          // A clear of the same generation ends us quietly; a server change does not.
          auto recorded = terminalBgGeneration.find(session_id);
          if (recorded == terminalBgGeneration.end() || recorded->second == generation) return first;
          return base::Join({first, tmuxcli::ErrTmuxServerGenerationMismatch});
        }
        auto it = terminalBgBySession.find(session_id);
        if (it == terminalBgBySession.end() || it->second.generation != generation) {
          return base::Join({first, tmuxcli::ErrTmuxServerGenerationMismatch});
        }
        if (it->second.styledWindows.contains(window.ID)) continue;
        style = it->second.style;
      }
      if (base::Error err = control.SetWindowStyle(ctx, window.ID, style.Foreground, style.Background)) {
        first = firstOf(first, err);
        continue;
      }
      std::lock_guard lock(terminalBgMu);
      auto it = terminalBgBySession.find(session_id);
      if (it != terminalBgBySession.end() && it->second.style == style && it->second.generation == generation) {
        it->second.styledWindows.insert(window.ID);
      }
    }
    return first;
  });
}

base::Error terminalBackground::ClearTerminalBackground(terminalBgHost& host, const base::Context& ctx,
                                                        const std::string& session_id) {
  auto source = acquireTerminalBgSource(host, ctx, session_id);
  if (!source.ok()) return source.error();
  base::Defer release{source->release};
  bool had_style = false;
  {
    std::lock_guard lock(terminalBgMu);
    auto recorded = terminalBgGeneration.find(session_id);
    if (recorded != terminalBgGeneration.end() && recorded->second != source->generation) {
      return tmuxcli::ErrTmuxServerGenerationMismatch;
    }
    terminalBgGeneration[session_id] = source->generation;
    terminalBgSlotLocked(session_id)->interrupt();
    auto it = terminalBgBySession.find(session_id);
    had_style = it != terminalBgBySession.end() && it->second.generation == source->generation;
    if (it != terminalBgBySession.end()) terminalBgBySession.erase(it);
    terminalBgSched.pending.erase(session_id);
  }
  // Waits for an interrupted application to end.
  auto slot = lockTerminalBgApply(session_id);
  base::Defer cleanup{[&] {
    slot->mu.unlock();
    dropTerminalBgSlotIfIdle(session_id);
  }};
  if (!had_style) return {};
  return host.withControlContext(ctx, session_id, [&](tmuxcontrol::Session& control) -> base::Error {
    base::Error first;
    for (const auto& window : control.SnapshotWindows()) {
      if (window.ID.empty()) continue;
      first = firstOf(first, control.UnsetWindowStyleBg(ctx, window.ID));
    }
    return first;
  });
}

void terminalBackground::scheduleTerminalBgTopUpGeneration(std::shared_ptr<terminalBgHost> host,
                                                           const std::string& session_id,
                                                           const std::string& generation) {
  if (!host || host->shuttingDown()) return;
  std::lock_guard lock(terminalBgMu);
  auto it = terminalBgBySession.find(session_id);
  if (it == terminalBgBySession.end() || it->second.generation != generation) return;
  terminalBgSched.pending.insert(session_id);
  // A running task takes up the mark.
  if (!terminalBgSched.running.insert(session_id).second) return;
  base::Error err = base::Go(tasks_, "tmux-bg-topup", [this, host = std::move(host), session_id] {
    drainTerminalBgTopUp(*host, session_id);
  });
  if (err) {
    terminalBgSched.running.erase(session_id);
    terminalBgSched.pending.erase(session_id);
  }
}

void terminalBackground::drainTerminalBgTopUp(terminalBgHost& host, const std::string& session_id) {
  std::unique_lock lock(terminalBgMu);
  while (terminalBgSched.pending.erase(session_id) > 0) {
    auto it = terminalBgBySession.find(session_id);
    const std::string generation = it == terminalBgBySession.end() ? "" : it->second.generation;
    lock.unlock();
    auto [ctx, cancel] = base::WithTimeout(host.backgroundContext(), kTerminalBgTopUpTimeout);
    if (base::Error err = applyTerminalBg(host, tmuxcli::WithExpectedServerGeneration(ctx, generation), session_id)) {
      applog::Default().Warn("CONTROL", "top up tmux window bg for %q failed: %v", session_id, err);
    }
    cancel();
    lock.lock();
  }
  terminalBgSched.running.erase(session_id);
  lock.unlock();
  dropTerminalBgSlotIfIdle(session_id);
}

void terminalBackground::advanceTerminalBgServerGeneration(const std::string& session_id,
                                                           const std::string& generation) {
  if (session_id.empty()) return;
  std::lock_guard lock(terminalBgMu);
  auto recorded = terminalBgGeneration.find(session_id);
  if (recorded != terminalBgGeneration.end() && recorded->second == generation) return;
  terminalBgGeneration[session_id] = generation;
  auto it = terminalBgBySession.find(session_id);
  if (it != terminalBgBySession.end() && it->second.generation != generation) terminalBgBySession.erase(it);
  terminalBgSched.pending.erase(session_id);
  if (auto slot = terminalBgSched.slots.find(session_id); slot != terminalBgSched.slots.end()) {
    slot->second->interrupt();
  }
}

void terminalBackground::clearTerminalBgGeneration(const std::string& session_id, const std::string& generation) {
  {
    std::lock_guard lock(terminalBgMu);
    if (!generation.empty()) {
      auto recorded = terminalBgGeneration.find(session_id);
      if (recorded != terminalBgGeneration.end() && recorded->second != generation) return;
      auto it = terminalBgBySession.find(session_id);
      if (it != terminalBgBySession.end() && it->second.generation != generation) return;
    }
    terminalBgSlotLocked(session_id)->interrupt();
    terminalBgBySession.erase(session_id);
    terminalBgSched.pending.erase(session_id);
  }
  dropTerminalBgSlotIfIdle(session_id);
}

void terminalBackground::closeTerminalBg() {
  std::lock_guard lock(terminalBgMu);
  for (auto& [id, slot] : terminalBgSched.slots) slot->interrupt();
  terminalBgBySession.clear();
  terminalBgGeneration.clear();
  terminalBgSched.pending.clear();
}

}  // namespace corvanta::ptyorch::detail
