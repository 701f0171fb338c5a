#include "server/internal/app/tmux_lease.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "base/format/format.h"
#include "base/sync/select.h"
#include "server/internal/app/app.h"
#include "server/internal/app/pane_write.h"
#include "server/internal/applog/applog.h"
#include "server/internal/herdr/keys.h"
#include "server/internal/ptyorch/windowsizepolicy/policy.h"
#include "server/internal/termstream/termstream.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::app {
namespace {

using wsapi::NewTerminalTargetError;
using wsapi::TerminalTargetV3;


base::Error resultError(const base::Result<sessionattach::ResizeResult>& r) {
  return r.ok() ? base::Error() : r.error();
}

// One attached tmux client seen through the interfaces of a session handle
// and its attach lease; it also reports the tmux server generation the
// client runs under, which fences the lease's window-size steps.
class tmuxAttachView : public sessionattach::Backend,
                       public sessionattach::ForceResizer,
                       public sessionattach::AttachmentGenerationReporter,
                       public sessionattach::AttachmentIncarnationReporter,
                       public sessionattach::ResizeApplyWaiter,
                       public sessionhandle::BackendGenerationReporter,
                       public sessionhandle::Input,
                       public sessionhandle::Output,
                       public sessionhandle::Lifecycle,
                       public sessionhandle::Events,
                       public sessionhandle::State {
 public:
  explicit tmuxAttachView(ptyorch::AttachPTY pty) : pty_(std::move(pty)) {}

  base::Error AttachClientResize(uint16_t cols, uint16_t rows, bool changed) override {
    return pty_->AttachClientResize(cols, rows, changed);
  }
  sessionattach::BackendAttach AttachClientWithSizeLock(uint16_t cols, uint16_t rows, bool lock) override {
    return pty_->AttachClientWithSizeLock(cols, rows, lock);
  }
  int ClientCount() override { return pty_->ClientCount(); }
  base::Result<sessionattach::SizeChange> ClientResizeWithSizeLock(int64_t client_id, uint16_t cols, uint16_t rows,
                                                                   bool lock) override {
    return pty_->ClientResizeWithSizeLock(client_id, cols, rows, lock);
  }
  sessionattach::SizeChange DetachClient(int64_t client_id) override { return pty_->DetachClient(client_id); }
  base::Error DetachClientResize(uint16_t cols, uint16_t rows) override {
    return pty_->DetachClientResize(cols, rows);
  }
  bool HasClientSizeLock() override { return pty_->HasClientSizeLock(); }
  bool WithWindowSizePolicyLockContext(const base::Context& ctx, const std::function<void()>& op) override {
    return pty_->WithWindowSizePolicyLockContext(ctx, op);
  }
  base::Result<sessionattach::SizeChange> ForceClientResizeWithSizeLock(const base::Context& ctx, int64_t client_id,
                                                                        uint16_t cols, uint16_t rows,
                                                                        bool lock) override {
    return pty_->ForceClientResizeWithSizeLock(ctx, client_id, cols, rows, lock);
  }
  uint64_t AttachmentGeneration() override { return pty_->AttachmentGeneration(); }
  uint64_t AttachmentIncarnation() override { return pty_->AttachmentIncarnation(); }
  std::pair<base::Chan<base::Error>, bool> RequestResizeAppliedCh(uint16_t cols, uint16_t rows) override {
    return pty_->RequestResizeAppliedCh(cols, rows);
  }
  std::string BackendGeneration() override { return pty_->BackendGeneration(); }

  base::Error WriteInputContext(const base::Context& ctx, std::string_view data) override {
    return pty_->WriteInputContext(ctx, data);
  }
  ptyproc::OutputHistory* History() override { return pty_->History(); }
  base::Signal ExitReceiver() override { return pty_->ExitReceiver(); }
  bool Exited() override { return pty_->Exited(); }
  int64_t SubscribeEvents(const std::shared_ptr<transport::EventQueue>& queue) override {
    return pty_->SubscribeEvents(queue);
  }
  void UnsubscribeEvents(int64_t id) override { pty_->UnsubscribeEvents(id); }
  Loaded LoadPaneState() override { return pty_->LoadPaneState(); }
  Loaded LoadSizeState() override { return pty_->StateStore().LoadSize(); }
  Loaded LoadWindowState() override { return pty_->LoadWindowState(); }
  state::Notifier& StateNotifier() override { return pty_->StateNotifier(); }

 private:
  ptyorch::AttachPTY pty_;
};

// The SGR mouse report of a press; coordinates are one-based on the wire.
std::string mouseReport(uint8_t button, uint16_t col, uint16_t row) {
  return base::Sprintf("\x1b[<%d;%d;%dM", int32_t(button), int32_t(col) + 1, int32_t(row) + 1);
}

}  // namespace

void wsCommands::WindowSizeAfterAttach(const std::string& session_id, const std::string& generation, uint16_t cols,
                                       uint16_t rows, bool lock) {
  service().WindowSizeAfterAttach(pty_, session_id, generation, {cols, rows}, lock);
}

void wsCommands::WindowSizeAfterResize(const std::string& session_id, const std::string& generation, uint16_t cols,
                                       uint16_t rows, bool any_lock) {
  service().WindowSizeAfterResize(pty_, session_id, generation, {cols, rows}, any_lock);
}

void wsCommands::WindowSizeAfterUnlock(const std::string& session_id, const std::string& generation, uint16_t cols,
                                       uint16_t rows, bool any_lock) {
  service().WindowSizeAfterUnlock(pty_, session_id, generation, {cols, rows}, any_lock);
}

base::Error wsCommands::WindowSizeAfterDetach(const std::string& session_id, const sessionattach::DetachState& s) {
  std::lock_guard lock(mu_);
  // The hub completes the detach state once, at the first detach; later
  // calls reuse it and ignore their arguments.
  if (!detach_) {
    ptyorch::windowsizepolicy::DetachState state;
    state.CleanupID = s.CleanupID;
    state.Effective = s.Effective;
    state.RemainingClients = s.RemainingClients;
    state.HasClientSizeLock = s.HasClientSizeLock;
    state.DetachedClientSizeLocked = s.DetachedClientSizeLocked;
    state.AttachmentGeneration = s.AttachmentGeneration;
    state.AttachmentIncarnation = s.AttachmentIncarnation;
    state.BackendGeneration = s.BackendGeneration;
    detach_ = service().LeaseDetachState(pty_, session_id, state);
  }
  base::Error err = service().WindowSizeAfterDetach(pty_, session_id, *detach_);
  // A replaced tmux server has no window of this attachment left to size.
  if (base::Is(err, tmuxcli::ErrTmuxServerGenerationMismatch)) return {};
  return err;
}

std::optional<ptyorch::windowsizepolicy::DetachState> wsCommands::keptDetach() {
  std::lock_guard lock(mu_);
  return detach_;
}

tmuxTerminalLease::tmuxTerminalLease(tmuxTerminalProvider provider, std::string terminalID, std::string deviceID)
    : provider(std::move(provider)),
      terminalID(std::move(terminalID)),
      deviceID(std::move(deviceID)),
      layout(this->provider.application, this->terminalID, this->deviceID) {}

tmuxTerminalLease::~tmuxTerminalLease() { stopFollower(); }

wsapi::TerminalScreen tmuxTerminalLease::redrawScreen(const TerminalTargetV3& t, const std::string& preamble,
                                                      const std::string& redraw,
                                                      base::Chan<wsapi::TerminalOutput> output) const {
  static constexpr std::string_view kAltScreen = "\x1b[?1049h";
  wsapi::TerminalScreen s;
  s.Target = t;
  s.Screen.reserve(kAltScreen.size() + preamble.size() + redraw.size());
  s.Screen.append(kAltScreen).append(preamble).append(redraw);
  s.Output = std::move(output);
  s.State = opened.State;
  s.Events = opened.Events;
  s.RepaintRecovery = true;
  return s;
}

// ---- select and repaint ----

base::Result<wsapi::TerminalScreen> tmuxTerminalLease::SelectTarget(const base::Context& ctx,
                                                                    const TerminalTargetV3& t, uint16_t c,
                                                                    uint16_t r, bool lockTTYSize) {
  return SelectTargetWithBackground(ctx, t, c, r, lockTTYSize, "");
}

base::Result<wsapi::TerminalScreen> tmuxTerminalLease::SelectTargetWithBackground(const base::Context& ctx,
                                                                                  const TerminalTargetV3& t,
                                                                                  uint16_t c, uint16_t r,
                                                                                  bool lockTTYSize,
                                                                                  const std::string& bg) {
  // A closed lease would otherwise attach a client that nothing releases.
  if (closed) return NewTerminalTargetError(wsapi::kCodeBackendUnavailable);
  auto resolved = provider.resolve(ctx, t);
  if (!resolved.ok()) return resolved.error();
  auto svc = sessions();
  if (!svc.ok()) return svc.error();
  const std::string resolved_generation = resolved->identity.Generation;
  const base::Context fenced = tmuxcli::WithExpectedServerGeneration(ctx, resolved_generation);
  if (base::Error err = svc->ValidateTerminalTarget(fenced, t.SessionID, t.WindowID, t.PaneID)) {
    return tmuxTerminalError(err);
  }
  stopFollower();
  const int64_t intent = wsapi::TerminalLayoutIntentFromContext(ctx);
  const capturedLayout owners = layout.captureLayout(fenced, t.SessionID, intent, session, target.SessionID);

  const bool keep = session && opened.Lease && target.SessionID == t.SessionID &&
                    target.BackendInstanceID == t.BackendInstanceID;
  if (!keep) {
    if (base::Error err = closeAttachment(fenced, "session_change")) return err;
    if (base::Error err = openAttachment(fenced, t.SessionID, deviceID, c, r, lockTTYSize)) return tmuxTerminalError(err);
  }
  syncHostPalette(ctx);
  auto [fg, style_bg] = tmuxTerminalStyle(ctx, bg);
  const std::shared_ptr<sessionattach::Lease> attach = opened.Lease;
  auto prepared = svc->PrepareTerminalTargetWithBackground(
      fenced, session, t.WindowID, t.PaneID,
      [&] { return resultError(attach->ForceResizeOnTabEnter(fenced, c, r, lockTTYSize)); }, fg, style_bg);
  if (!prepared.ok()) return tmuxTerminalError(prepared.error());

  target = t;
  cols = c;
  rows = r;
  generation = resolved_generation;
  claim = prepared->Claim;
  layout.settleLayout(fenced, t.SessionID, intent, owners, session);
  base::Chan<wsapi::TerminalOutput> output = startFollower(prepared->Snapshot.EndSeq());
  return redrawScreen(t, prepared->Preamble, prepared->Snapshot.Bytes(), std::move(output));
}

base::Result<wsapi::TerminalScreen> tmuxTerminalLease::RepaintTarget(const base::Context& ctx,
                                                                     const TerminalTargetV3& t) {
  if (!ownsSession(t) || !claim) return NewTerminalTargetError(wsapi::kCodeTargetNotOwned);
  const base::Signal done = claim->Done();
  if (!done || done.Fired()) return wsapi::ErrTerminalOwnerDisplaced;
  auto svc = sessions();
  if (!svc.ok()) return svc.error();
  stopFollower();
  const capturedLayout owners = layout.captureLayout(ctx, target.SessionID, 0, session, target.SessionID);
  auto captured = svc->CaptureRepaint(ctx, session);
  if (!captured.ok()) return tmuxTerminalError(captured.error());
  layout.settleLayout(ctx, target.SessionID, 0, owners, session);
  base::Chan<wsapi::TerminalOutput> output = startFollower(captured->Snapshot.EndSeq());
  return redrawScreen(target, captured->Preamble, captured->Snapshot.Bytes(), std::move(output));
}

base::Error tmuxTerminalLease::SetBackground(const base::Context& ctx, const TerminalTargetV3& t,
                                             const std::string& bg) {
  if (!ownsSession(t)) return NewTerminalTargetError(wsapi::kCodeTargetNotOwned);
  auto [fg, style_bg] = tmuxTerminalStyle(ctx, bg);
  return applyTerminalStyle(ctx, fg, style_bg);
}

// ---- attachment ----

base::Error tmuxTerminalLease::openAttachment(const base::Context& ctx, const std::string& sessionID,
                                              const std::string& device, uint16_t c, uint16_t r, bool lockTTY) {
  std::shared_ptr<ptyorch::Hub> hub = provider.application ? provider.application->ptyHub() : nullptr;
  if (!hub) return NewTerminalTargetError(wsapi::kCodeBackendUnavailable);
  auto acquired = hub->AcquireTerminalPty(ctx, sessionID, device, sessionclient::Size{c, r});
  if (!acquired.ok()) return acquired.error();
  const ptyorch::AttachPTY pty = *acquired;
  auto view = std::make_shared<tmuxAttachView>(pty);
  sessionhandle::Handle handle;
  handle.SessionID = sessionID;
  handle.Policy = std::make_shared<wsCommands>(hub, pty);
  handle.Backend = view;
  handle.Lifecycle = view;
  handle.Input = view;
  handle.Output = view;
  handle.Events = view;
  handle.State = view;
  handle.ResizeOrdering = view;
  auto o = handle.Open(ctx, c, r, lockTTY, true);
  if (!o.ok()) {
    hub->ReleaseTerminalPty(pty, true);
    return o.error();
  }
  auto abandon = [&](base::Error err) {
    (void)o->Lease->StartClose(base::WithoutCancel(ctx));
    hub->ReleaseTerminalPty(pty, true);
    return err;
  };
  if (o->ResizeErr) return abandon(o->ResizeErr);
  if (o->ResizeApplied) {
    std::optional<base::Error> applied;
    if (base::Select({o->ResizeApplied.RecvCase(&applied), base::SignalCase(ctx.Done())}) == 1) {
      return abandon(ctx.Err());
    }
    if (applied && *applied) return abandon(*applied);
  }
  session = pty;
  opened = std::move(*o);
  visible = true;
  layout.registerLayout(sessionID, session);
  return base::Error();
}

// ---- input ----

base::Error tmuxTerminalLease::sendToPane(const base::Context& ctx, const TerminalTargetV3& t, std::string bytes) {
  auto svc = sessions();
  if (!svc.ok()) return svc.error();
  return tmuxTerminalError(svc->SendTerminalTargetInput(ctx, claim, t.SessionID, t.PaneID, std::move(bytes)));
}

base::Error tmuxTerminalLease::routeTerminalBytes(const std::string& bytes,
                                                  const std::function<base::Error(const std::string&)>& reply,
                                                  const std::function<base::Error(const std::string&)>& input) {
  for (const termstream::InputSegment& run : termstream::SplitQueryReplies(bytes)) {
    const std::string data(run.Data);
    if (base::Error err = run.Reply ? reply(data) : input(data)) return err;
  }
  return base::Error();
}

base::Error tmuxTerminalLease::writeClientReplies(const base::Context& ctx, const std::string& replies) {
  if (!opened.Input) return ptyproc::ErrSessionExited;
  const std::string kept = clientQueryReplies(replies);
  if (kept.empty()) return base::Error();
  return opened.Input->WriteInputContext(ctx, kept);
}

base::Error tmuxTerminalLease::writeTerminalBytes(const base::Context& ctx, const std::string& bytes,
                                                  const TerminalTargetV3& t) {
  // Replies answer queries that the attached client asked, so they go back
  // to that client, not to the pane.
  auto reply = [&](const std::string& data) -> base::Error {
    if (!opened.Input) return NewTerminalTargetError(wsapi::kCodeBackendUnavailable);
    return tmuxTerminalError(writeClientReplies(ctx, data));
  };
  auto input = [&](const std::string& data) { return sendToPane(ctx, t, data); };
  return routeTerminalBytes(bytes, reply, input);
}

base::Error tmuxTerminalLease::Input(const base::Context& ctx, const TerminalTargetV3& t,
                                     const wsapi::TerminalInputDataV3& input) {
  if (base::Error err = requireCurrentFollowing(ctx, t)) return err;
  const base::Context fenced = tmuxcli::WithExpectedServerGeneration(ctx, generation);
  const std::string& kind = input.Kind;
  if (kind == "key") {
    herdr::WSKeyClassification key = herdr::ClassifyWSKey(input.Key);
    if (!key.OK || key.Bytes.empty()) return NewTerminalTargetError(wsapi::kCodeInvalidTarget);
    return sendToPane(fenced, t, std::move(key.Bytes));
  }
  if (kind == "text" || kind == "paste") return sendToPane(fenced, t, input.Text);
  if (kind == "mouse") {
    if (!input.Button || !input.Col || !input.Row) return NewTerminalTargetError(wsapi::kCodeInvalidTarget);
    return sendToPane(fenced, t, mouseReport(*input.Button, *input.Col, *input.Row));
  }
  if (kind == "bytes") {
    if (input.Data.empty()) return NewTerminalTargetError(wsapi::kCodeInvalidTarget);
    return writeTerminalBytes(fenced, input.Data, t);
  }
  auto svc = sessions();
  if (!svc.ok()) return svc.error();
  if (kind == "scroll" || kind == "copy_mode") {
    if (kind == "copy_mode" && input.Action != "exit" && input.Action != "enter" && input.Action != "halfpage-up" &&
        input.Action != "halfpage-down") {
      return NewTerminalTargetError(wsapi::kCodeInvalidTarget);
    }
    base::Error err = runClaimFollowing(fenced, [&]() -> base::Error {
      if (base::Error err = svc->CheckTerminalPaneTarget(fenced, t.SessionID, t.PaneID)) return err;
      if (kind == "scroll") return svc->ScrollPane(fenced, t.SessionID, t.PaneID, 0, input.Direction, input.Steps.value_or(0));
      if (input.Action == "exit") return svc->ExitCopyMode(fenced, t.SessionID, t.PaneID, 0);
      return svc->CopyModeAction(fenced, t.SessionID, t.PaneID, 0, input.Action);
    });
    if (!err) svc->CmdRefreshPaneAfterScroll(t.SessionID);
    return tmuxTerminalError(err);
  }
  if (kind == "submission") {
    base::Error err = runClaimFollowing(fenced, [&] { return svc->ExitCopyMode(fenced, t.SessionID, t.PaneID, 0); });
    if (base::Is(err, tmuxcli::ErrTmuxPaneNotFound)) return wsapi::ErrTerminalSubmissionNotWritten;
    if (err) return tmuxTerminalError(err);
    return submitText(fenced, t, input);
  }
  return NewTerminalTargetError(wsapi::kCodeInvalidTarget);
}

base::Error tmuxTerminalLease::submitText(const base::Context& ctx, const TerminalTargetV3& t,
                                          const wsapi::TerminalInputDataV3& input) {
  if (!provider.application) return wsapi::ErrTerminalSubmissionNotWritten;
  return submitPaneTerminalText(paneWriter(*provider.application, ctx, "tmux", t.SessionID, t.PaneID), input);
}

base::Error tmuxTerminalLease::Resize(const base::Context& ctx, const TerminalTargetV3& t, uint16_t c, uint16_t r,
                                      bool lockTTYSize) {
  return resize(ctx, t, c, r, lockTTYSize, true);
}

// ---- layout ownership ----

tmuxLeaseLayout::leaseView tmuxTerminalLease::layoutView() const {
  return tmuxLeaseLayout::leaseView{closed, opened.Lease ? session : nullptr, target.SessionID,
                                    target.BackendInstanceID, generation};
}

base::Error tmuxTerminalLease::ClaimLayout(const base::Context& ctx, const TerminalTargetV3& t) {
  return layout.ClaimLayout(ctx, layoutView(), t, tmuxTerminalError);
}

base::Result<wsapi::TerminalEffectiveSize> tmuxTerminalLease::EffectiveTerminalSize(const base::Context& ctx,
                                                                                    const TerminalTargetV3& t) {
  return layout.EffectiveTerminalSize(ctx, layoutView(), t, tmuxTerminalError);
}

}  // namespace corvanta::app
