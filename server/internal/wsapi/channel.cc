// The channel's command loop: opens, switches, presentations, recoveries and
// blocks, the screen delivery and the channel's output path.
#include "server/internal/wsapi/channel.h"

#include <array>
#include <limits>
#include <tuple>
#include <utility>

#include "base/sync/select.h"
#include "server/internal/applog/applog.h"
#include "server/internal/multiplexproto/codec.h"
#include "server/internal/sessionwire/sessionwire.h"
#include "server/internal/tmuxcontrol/style.h"
#include "server/internal/wirepb/multiplex.pb.h"
#include "server/internal/wirepb/values.h"
#include "server/internal/wsapi/connection.h"
#include "server/internal/wsapi/state.h"

namespace corvanta::wsapi::detail {

using Stage = terminalSwitchStage;

std::string_view stageName(terminalSwitchStage stage) {
  switch (stage) {
    case Stage::inactive:
      return "inactive";
    case Stage::steady:
      return "steady";
    case Stage::resolving:
      return "resolving";
    case Stage::validating:
      return "validating";
    case Stage::selecting:
      return "selecting";
    case Stage::focusing:
      return "focusing";
    case Stage::presenting:
      return "presenting";
  }
  return "unknown";
}

std::string_view jobName(const terminalJobOp& op) {
  static constexpr std::string_view kNames[] = {"input",       "query_reply", "set_bg",       "resize",
                                                "visibility",  "resolve",     "validate",     "follow",
                                                "layout_claim", "repaint",    "select",       "history_snapshot",
                                                "host_appearance", "size_report", "focus"};
  static_assert(std::variant_size_v<terminalJobOp> == std::size(kNames));
  return kNames[op.index()];
}

void scope::replace(const base::Context& parent) {
  end();
  auto [c, cancelFn] = base::WithCancel(parent);
  ctx = c;
  cancel = cancelFn;
}

void scope::end() {
  if (cancel) cancel();
}

terminalChannel::terminalChannel(MultiplexConnection* conn, std::string terminalID)
    : mc(conn),
      id(std::move(terminalID)),
      commands(kCommandQueue),
      jobs(kJobQueue),
      results(1),
      outbound(kOutboundQueue),
      outboundSpace(1),
      clock_(conn->runtime().clock) {
  auto [c, cancelFn] = base::WithCancel(conn->runtime().ctx);
  ctx = c;
  cancel = cancelFn;
}

terminalChannel::~terminalChannel() { cancel(); }

namespace {

wire::TerminalServerMessage switchFailedMessage(const std::optional<TerminalTargetV3>& failed, std::string_view code,
                                                bool recovered, const std::optional<TerminalTargetV3>& active,
                                                bool inputEnabled,
                                                const std::vector<transport::SessionBackendFailureDTO>& failures) {
  wire::TerminalServerMessage msg;
  auto* f = msg.mutable_switch_failed();
  if (failed) *f->mutable_failed_target() = terminalTargetToWire(*failed);
  f->set_code(static_cast<wire::TerminalSwitchFailureCode>(failureCodeValue(code)));
  f->set_recovered(recovered);
  if (active) *f->mutable_active_target() = terminalTargetToWire(*active);
  f->set_input_enabled(inputEnabled);
  for (auto& b : sessionwire::BackendFailures(failures)) *f->add_backend_failures() = std::move(b);
  return msg;
}

std::optional<TerminalTargetV3> present(const TerminalTargetV3& t) {
  if (t.empty()) return std::nullopt;
  return t;
}

void addCaps(google::protobuf::RepeatedField<int>* out, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (auto v = capabilityValue(name)) out->Add(*v);
  }
}

}  // namespace

// ---- the loop ----

void terminalChannel::run() {
  for (;;) {
    const bool liveReadable =
        live_ && liveBacklog_.empty() && !congested() && pending.stage != Stage::presenting;
    std::optional<base::Time> tick;
    std::optional<TerminalOutput> liveOut;
    std::optional<terminalResult> res;
    std::optional<terminalCommand> cmd;
    std::optional<bool> written;
    std::optional<int> space;
    // Fixed room for the loop's own cases and the state wake-ups: the loop
    // waits once per live chunk, without allocating.
    std::array<base::SelectCase, 11 + std::tuple_size_v<terminalStateWakes>> cases;
    if (deadline_) cases[0] = deadline_->C().RecvCase(&tick);
    if (liveReadable) cases[1] = live_.RecvCase(&liveOut);
    cases[2] = results.RecvCase(&res);
    cases[3] = commands.RecvCase(&cmd);
    cases[4] = base::SignalCase(ctx.Done());
    if (repaint_.timer) cases[5] = repaint_.timer->C().RecvCase(&tick);
    cases[6] = screenEndWritten_.RecvCase(&written);
    cases[7] = outboundSpace.RecvCase(&space);
    if (pendingOutput_.timer) cases[8] = pendingOutput_.timer->C().RecvCase(&tick);
    if (followRetry_) cases[9] = followRetry_->C().RecvCase(&tick);
    if (sizePoll_) cases[10] = sizePoll_->C().RecvCase(&tick);
    // State wake-ups come last.
    constexpr int stateCase = 11;
    const terminalStateWakes wakes = stateSignals();
    for (size_t w = 0; w < wakes.size(); ++w) cases[stateCase + w] = base::SignalCase(wakes[w]);
    const int i = base::Select(cases);
    if (i == 4) break;
    if (i >= stateCase) {
      stateWake(i - stateCase);
      continue;
    }
    switch (i) {
      case 0:
        deadline_.reset();
        onDeadline();
        break;
      case 1:
        onLive(std::move(liveOut));
        break;
      case 2:
        if (res) result(std::move(*res));
        break;
      case 3:
        if (cmd) command(std::move(*cmd));
        break;
      case 5:
        repaint_.timer.reset();
        maybeStartRepaint();
        break;
      case 6:
        screenEndWritten_ = nullptr;
        if (written.value_or(false) && pending.stage == Stage::presenting) setDeadline(presentationTimeout);
        break;
      case 7:
        resumeOutbound();
        break;
      case 8:
        batchWindowExpired();
        break;
      case 9:
        followRetry_.reset();
        enqueueFollow();
        break;
      case 10:
        sizePollElapsed();
        break;
      default:
        break;
    }
  }
  events_.end();
  work_.end();
  fence_.end();
  liveFence_.end();
  stopDeadline();
  resetRepaint();
  dropSwitchInput();
  discardOutput();
  liveBacklog_ = {};
  stopState();
  discardOutbound();
  stopSizePoll();
  stopFollowRetry();
  cancel();
}

void terminalChannel::stateWake(int which) {
  if (which == kStateWakeQueue) {
    drainState();
    return;
  }
  stateWakeups.fetch_add(1);
  if (which == kStateWakeSession) {
    reloadSessionState();
    followSessionChange();
  } else {
    reloadAppState();
  }
}

void terminalChannel::onLive(std::optional<TerminalOutput> out) {
  if (out && base::Is(out->Err, ErrEndOfInput)) {
    endSession();
    return;
  }
  if (out && base::Is(out->Err, ErrTerminalOutputGap) && pending.stage == Stage::steady &&
      (liveRepaint_ || liveStream_)) {
    if (liveStream_) {
      applog::Warn("WS", "terminal stream gap terminal=%s generation=%d", id, owner.generation);
    }
    markRepaint();
    return;
  }
  if (out && base::As<terminalOwnerDisplacedError>(out->Err)) {
    blockWith(kCodeTargetNotOwned, {});
    return;
  }
  if (!out || out->Err || out->Data.size() > kMaxScreenBytes) {
    recoverWith(kCodeBackendUnavailable, false);
    return;
  }
  acceptLive(std::move(out->Data));
}

void terminalChannel::onDeadline() {
  noteStreamTimeout();
  if (pending.stage == Stage::focusing) {
    recoverWith(kCodeBackendUnavailable, false);
  } else if (pending.recovering) {
    blockWith(kCodeRecoveryFailed, {});
  } else {
    recoverWith(kCodeRenderTimeout, false);
  }
}

// ---- commands ----

bool terminalChannel::ownerGenerationRule(uint64_t gen) const {
  return pending.stage == Stage::steady ? gen == owner.generation : gen == generation;
}

void terminalChannel::command(terminalCommand cmd) {
  const uint64_t gen = cmd.header.Generation;
  auto& d = cmd.data;
  // Input typed before a command reaches the backend before its effect.
  if (!std::holds_alternative<TerminalInputDataV3>(d) && !std::holds_alternative<TerminalHostAppearanceDataV3>(d) &&
      !std::holds_alternative<TerminalHistorySnapshotDataV3>(d) && !std::holds_alternative<terminalLiveRecovery>(d)) {
    flushInput();
  }
  if (auto* open = std::get_if<TerminalOpenDataV3>(&d)) {
    hostAppearance.store(std::make_shared<const TerminalHostAppearanceDataV3>(open->HostAppearance));
    cols = open->Cols;
    rows = open->Rows;
    beginOpen(gen, *open, open->Reason == "auto_reconnect" ? 2 : 1);
  } else if (auto* sw = std::get_if<TerminalSwitchTargetDataV3>(&d)) {
    if (gen <= generation) return;
    if (switchEnabled) {
      begin(gen, sw->Target);
    } else {
      sendUnsupported(gen, sw->Target);
    }
  } else if (auto* p = std::get_if<TerminalScreenPresentedDataV3>(&d)) {
    presented(gen, *p);
  } else if (std::get_if<TerminalCancelDataV3>(&d)) {
    if (gen == generation && pending.stage != Stage::steady && !pending.recovering) {
      recoverWith(kCodeSuperseded, false);
    }
  } else if (auto* r = std::get_if<TerminalResizeDataV3>(&d)) {
    if (ownerGenerationRule(gen) && admitResizeSeq(r->Seq)) resizeOrVisibility(gen, r, nullptr);
  } else if (auto* v = std::get_if<TerminalVisibilityDataV3>(&d)) {
    if (!ownerGenerationRule(gen)) return;
    visible = v->Visible;
    resizeOrVisibility(gen, nullptr, v);
  } else if (auto* bg = std::get_if<TerminalSetBgDataV3>(&d)) {
    if (!backgroundEnabled || pending.stage != Stage::steady || gen != owner.generation) return;
    std::string color = bg->Bg;
    if (color != "default") {
      auto normalized = tmuxcontrol::NormalizeStyleBgColor(color);
      if (!normalized) return;
      color = *normalized;
    }
    enqueue({ctx, owner.generation, owner.target, nullptr, terminalSetBackgroundJob{color}});
  } else if (std::get_if<TerminalPageEnteredDataV3>(&d)) {
    if (pending.stage != Stage::steady || gen != owner.generation) return;
    enqueue({ctx, owner.generation, owner.target, nullptr, terminalLayoutClaimJob{}});
  } else if (auto* in = std::get_if<TerminalInputDataV3>(&d)) {
    routeInput(gen, *in);
  } else if (auto* ha = std::get_if<TerminalHostAppearanceDataV3>(&d)) {
    hostAppearance.store(std::make_shared<const TerminalHostAppearanceDataV3>(*ha));
    enqueue({ctx, owner.generation, owner.target, nullptr, terminalHostAppearanceJob{}});
  } else if (auto* lr = std::get_if<terminalLiveRecovery>(&d)) {
    if ((liveRepaint_ || liveStream_) && pending.stage == Stage::steady && (live_ || repaint_.pending)) {
      if (lr->capRepaint) unackedRepaint = true;
      if (!repaint_.pending) markRepaint();
    } else if (live_ && pending.stage != Stage::presenting) {
      if (lr->capRepaint) unackedRepaint = true;
      recoverWith(kCodeScreenGap, false);
    }
    lr->done.Fire();
  } else if (auto* hs = std::get_if<TerminalHistorySnapshotDataV3>(&d)) {
    requestHistorySnapshot(gen, hs->RequestID);
  }
}

void terminalChannel::beginOpen(uint64_t gen, const TerminalOpenDataV3& open, TerminalLayoutIntent intent) {
  resetRepaint();
  resizeAck_ = {};
  generation = gen;
  pending.layout = intent;
  resetFollow();
  pending.stage = Stage::resolving;
  pending.recovering = false;
  pending.returning = false;
  beginOperation("open");
  dropSwitchInput();
  clearStream();
  events_.replace(ctx);
  work_.replace(ctx);
  pending.requested = open.Target.value_or(TerminalTargetV3{});

  wire::TerminalServerMessage msg;
  auto* opened = msg.mutable_opened();
  if (open.Target) *opened->mutable_target() = terminalTargetToWire(*open.Target);
  TerminalTargetV3 capsTarget = pending.requested;
  if (capsTarget.Backend.empty()) capsTarget.Backend = open.Backend;
  addCaps(opened->mutable_accepted_caps(), acceptedCaps(capsTarget));
  send(std::move(msg));

  setDeadline(timeout + 10 * base::Second);
  TerminalOpenRequestV3 req{open.Target, open.SID, open.Backend, open.BackendInstanceID};
  enqueue({work_.ctx, gen, {}, nullptr, terminalResolveJob{std::move(req)}});
}

void terminalChannel::begin(uint64_t gen, const TerminalTargetV3& target) {
  resetRepaint();
  unackedRepaint = false;
  pending.lockTTYSize.reset();
  const Stage prev = pending.stage;
  events_.replace(ctx);
  work_.end();
  dropSwitchInput();
  if (prev != Stage::steady && prev != Stage::focusing) clearStream();
  generation = gen;
  resetFollow();
  pending.requested = target;
  pending.target = target;
  pending.layout = 1;
  pending.stage = Stage::validating;
  pending.recovering = false;
  beginOperation("switch");
  pending.gate = std::make_shared<terminalSwitchInputGate>();
  pending.returning = prev != Stage::steady && owner.committed && target == owner.target;
  work_.replace(ctx);
  setDeadline(timeout);
  terminalValidateJob v{prev == Stage::steady, continuousSwitchEnabled && owner.committed && bool(live_)};
  enqueue({work_.ctx, gen, target, nullptr, v});
}

void terminalChannel::presented(uint64_t gen, const TerminalScreenPresentedDataV3& p) {
  if (pending.stage != Stage::presenting || gen != generation || p.Target != pending.target ||
      p.Phase != pending.phase || p.FinalSeq != finalSeq) {
    return;
  }
  const bool wasRecovering = pending.recovering && !pending.returning;
  noteStreamReady();
  pending.stage = Stage::steady;
  pending.recovering = false;
  pending.returning = false;
  repaint_.lastPresented = clock_.Now();
  owner = {pending.target, generation, true};
  stopDeadline();
  if (wasRecovering) {
    sendSwitchFailed(present(pending.requested), pending.failure, true, owner.target, true, {});
  } else {
    sendSwitchComplete();
  }
  reportSizeAfterSettle();
  if (followDirty_) enqueueFollow();
}

void terminalChannel::sendSwitchComplete() {
  wire::TerminalServerMessage msg;
  auto* done = msg.mutable_switch_complete();
  *done->mutable_active_target() = terminalTargetToWire(owner.target);
  done->set_final_seq(finalSeq);
  if (targetCapsEnabled) addCaps(done->mutable_accepted_caps(), acceptedCaps(owner.target));
  send(std::move(msg));
}

void terminalChannel::resizeOrVisibility(uint64_t gen, const TerminalResizeDataV3* resize,
                                         const TerminalVisibilityDataV3* vis) {
  (void)gen;
  terminalJobOp op;
  if (resize) {
    const bool changed = resize->Cols != cols || resize->Rows != rows;
    cols = resize->Cols;
    rows = resize->Rows;
    const bool lock = resize->LockTTYSize.value_or(true);
    op = terminalResizeJob{cols, rows, lock, changed, resizeAckEnabled ? resize->Seq : 0};
    if (pending.stage != Stage::steady) pending.lockTTYSize = lock;
  } else {
    op = terminalVisibilityJob{vis->Visible};
  }
  if (pending.stage == Stage::steady) {
    enqueue({ctx, owner.generation, owner.target, nullptr, std::move(op)});
    if (vis) armSizePoll();
    return;
  }
  terminalJob job{ctx, generation, pending.target, pending.gate, std::move(op)};
  if (pending.stage == Stage::focusing) {
    enqueue(std::move(job));
  } else if (continuousSwitchEnabled && pending.stage == Stage::validating && owner.committed && live_) {
    bufferSwitchJob(std::move(job));
  } else {
    restartPendingScreen();
  }
}

void terminalChannel::restartPendingScreen() {
  const Stage s = pending.stage;
  if (s != Stage::selecting && s != Stage::focusing && s != Stage::presenting) return;
  work_.end();
  clearStream();
  pending.stage = Stage::selecting;
  work_.replace(ctx);
  setDeadline(timeout);
  enqueueSelect(pending.lockTTYSize, pending.target);
}

// ---- jobs ----

void terminalChannel::enqueueSelect(std::optional<bool> lock, const TerminalTargetV3& target) {
  enqueue({work_.ctx, generation, target, nullptr, terminalSelectJob{cols, rows, visible, lock, pending.layout}});
}

void terminalChannel::enqueue(terminalJob job) {
  if (jobs.TrySend(job) || ctx.Err()) return;
  mc->jobQueueBackpressure.fetch_add(1);
  applog::Warn("WS", "terminal %s queue full; applying backpressure sid=%s kind=%s pending=%d", "job", id,
               jobName(job.op), jobs.Len());
  std::vector<terminalResult> held;
  for (;;) {
    std::optional<terminalResult> r;
    const int i =
        base::Select({jobs.SendCase(job), results.RecvCase(&r), base::SignalCase(ctx.Done())});
    if (i == 0) break;
    if (i == 2) return;
    if (r) held.push_back(std::move(*r));
  }
  for (auto& r : held) result(std::move(r));
}

namespace {
int64_t heldJobBytes(const terminalJob& job) {
  const auto* in = std::get_if<terminalInputJob>(&job.op);
  if (!in) return 0;
  const auto& i = in->input;
  return static_cast<int64_t>(i.Text.size() + i.Key.size() + i.Direction.size() + i.Data.size() + i.Action.size());
}
}  // namespace

void terminalChannel::bufferSwitchJob(terminalJob job) {
  const int64_t size = heldJobBytes(job);
  if (pending.buffered.size() >= switchJobLimit || pending.bufferedBytes + size > switchByteLimit) {
    refuseSubmissionJobs({job});
    failContinuous(kCodeBackendUnavailable, {});
    return;
  }
  pending.buffered.push_back(std::move(job));
  pending.bufferedBytes += size;
}

void terminalChannel::dropSwitchInput() {
  if (pending.gate) {
    pending.gate->dropped = true;
    pending.gate.reset();
  }
  refuseSubmissionJobs(pending.buffered);
  pending.buffered = {};
  pending.bufferedBytes = 0;
  if (inputPending && inputPending->gate) inputPending.reset();
}

// ---- results ----

void terminalChannel::result(terminalResult r) {
  const auto& op = r.job.op;
  if (std::holds_alternative<terminalHostAppearanceJob>(op)) {
    if (r.err && !r.job.ctx.Err()) {
      applog::Warn("WS", "terminal host appearance update failed terminal=%s code=%s", id, terminalErrorCode(r.err));
    }
    return;
  }
  if (std::holds_alternative<terminalQueryReplyJob>(op)) {
    if (r.err && !r.job.ctx.Err()) {
      applog::Warn("WS", "terminal stream query reply dropped terminal=%s generation=%d code=%s", id,
                   r.job.generation, terminalErrorCode(r.err));
    }
    return;
  }
  if (std::holds_alternative<terminalInputJob>(op)) {
    settleInput(r);
    return;
  }
  if (std::holds_alternative<terminalHistorySnapshotJob>(op)) {
    answerHistorySnapshot(r);
    return;
  }
  if (std::holds_alternative<terminalFollowJob>(op)) {
    handleFollowResult(r);
    return;
  }
  const bool ownerKind = std::holds_alternative<terminalResizeJob>(op) ||
                         std::holds_alternative<terminalSetBackgroundJob>(op) ||
                         std::holds_alternative<terminalSizeReportJob>(op) ||
                         std::holds_alternative<terminalLayoutClaimJob>(op) ||
                         std::holds_alternative<terminalVisibilityJob>(op);
  const uint64_t expected = pending.stage == Stage::steady && ownerKind ? owner.generation : generation;
  if (r.job.ctx.Err() || r.job.generation != expected) return;

  if (std::holds_alternative<terminalVisibilityJob>(op) || std::holds_alternative<terminalLayoutClaimJob>(op) ||
      std::holds_alternative<terminalSetBackgroundJob>(op) || std::holds_alternative<terminalResizeJob>(op)) {
    if (r.err) {
      recoverAfterError(r.err);
    } else if (std::holds_alternative<terminalResizeJob>(op)) {
      resultResizeAck(r);
    }
    return;
  }
  if (std::holds_alternative<terminalFocusJob>(op)) {
    resultFocus(r);
    return;
  }
  if (std::holds_alternative<terminalSizeReportJob>(op)) {
    resultSizeReport(r);
    return;
  }
  if (std::holds_alternative<terminalSelectJob>(op) || std::holds_alternative<terminalRepaintJob>(op)) {
    resultScreen(r);
  } else if (std::holds_alternative<terminalValidateJob>(op)) {
    resultValidate(r);
  } else if (std::holds_alternative<terminalResolveJob>(op)) {
    resultResolve(r);
  }
}

void terminalChannel::resultScreen(const terminalResult& r) {
  if (r.err) {
    recoverAfterError(r.err);
    return;
  }
  const TerminalScreen& s = r.screen;
  if (s.Target != pending.target || s.Screen.size() > kMaxScreenBytes || !s.Output) {
    recoverWith(kCodeBackendUnavailable, false);
    return;
  }
  if (unackedRepaint) {
    unackedRepaint = false;
    // A repaint this large after an overload would overload the client
    // again: give up unacked live instead.
    if (s.Screen.size() > kFastRepaintCapBytes) {
      mc->downgradeUnackedLive(mc->writer().currentLiveGeneration(), wire::LIVE_MODE_REASON_FAST_REPAINT_CAP);
      return;
    }
  }
  pending.phase = pending.recovering ? "recovery" : "target";
  if (!flushOutput()) return;
  startScreen(s);
}

void terminalChannel::resultResolve(const terminalResult& r) {
  if (r.err) {
    blockWith(terminalErrorCode(r.err), terminalBackendFailures(r.err));
    return;
  }
  serverID = r.resolved.ServerID;
  pending.requested = r.resolved;
  pending.target = r.resolved;
  pending.stage = Stage::selecting;
  enqueueSelect(pending.layout == 2 ? std::optional<bool>(false) : std::nullopt, pending.target);
}

void terminalChannel::resultValidate(const terminalResult& r) {
  const auto& v = std::get<terminalValidateJob>(r.job.op);
  if (r.err && v.fromSteady) {
    dropSwitchInput();
    pending.stage = Stage::steady;
    pending.recovering = false;
    pending.returning = false;
    pending.target = owner.target;
    stopDeadline();
    sendSwitchFailed(r.job.target, terminalErrorCode(r.err), true, owner.target, true,
                     terminalBackendFailures(r.err));
    return;
  }
  if (r.err) {
    dropSwitchInput();
    recoverWith(terminalErrorCode(r.err), false);
    return;
  }
  if (r.continuous && live_) {
    enterContinuousSwitch();
    return;
  }
  dropSwitchInput();
  clearStream();
  wire::TerminalServerMessage msg;
  auto* acc = msg.mutable_switch_accepted();
  *acc->mutable_previous_target() = terminalTargetToWire(owner.target);
  *acc->mutable_target() = terminalTargetToWire(pending.target);
  send(std::move(msg));
  pending.stage = Stage::selecting;
  pending.recovering = pending.returning;
  enqueueSelect(pending.lockTTYSize, pending.target);
}

void terminalChannel::recoverAfterError(const base::Error& err) {
  if (pending.recovering) {
    blockWith(kCodeRecoveryFailed, {});
  } else {
    recoverWith(terminalErrorCode(err), false);
  }
}

void terminalChannel::recoverWith(std::string_view code, bool repaint) {
  resetRepaint();
  pending.lockTTYSize.reset();
  if (pending.recovering) {
    blockWith(kCodeRecoveryFailed, {});
    return;
  }
  if (!owner.committed) {
    blockWith(code, {});
    return;
  }
  if (pending.stage == Stage::steady) pending.requested = owner.target;
  work_.end();
  dropSwitchInput();
  clearStream();
  pending.stage = Stage::selecting;
  beginOperation("recover");
  pending.recovering = true;
  pending.failure = std::string(code);
  pending.target = owner.target;
  pending.layout = 0;

  wire::TerminalServerMessage msg;
  auto* rec = msg.mutable_switch_recovering();
  if (!pending.requested.empty()) *rec->mutable_failed_target() = terminalTargetToWire(pending.requested);
  *rec->mutable_restore_target() = terminalTargetToWire(owner.target);
  rec->set_code(static_cast<wire::TerminalSwitchFailureCode>(failureCodeValue(code)));
  send(std::move(msg));

  work_.replace(ctx);
  setDeadline(timeout);
  if (repaint) {
    enqueue({work_.ctx, generation, owner.target, nullptr, terminalRepaintJob{}});
  } else {
    enqueueSelect(std::nullopt, owner.target);
  }
}

void terminalChannel::blockWith(std::string_view code,
                                const std::vector<transport::SessionBackendFailureDTO>& failures) {
  resetRepaint();
  if (pending.stage == Stage::steady) pending.requested = owner.target;
  work_.end();
  dropSwitchInput();
  clearStream();
  stopDeadline();
  pending.stage = Stage::inactive;
  pending.recovering = false;
  pending.returning = false;
  noteStreamBlocked(code);
  sendSwitchFailed(present(pending.requested), code, false, std::nullopt, false, failures);
}

void terminalChannel::failContinuous(std::string_view code,
                                     const std::vector<transport::SessionBackendFailureDTO>& failures) {
  dropSwitchInput();
  pending.stage = Stage::steady;
  pending.recovering = false;
  pending.returning = false;
  pending.target = owner.target;
  work_.replace(ctx);
  stopDeadline();
  sendSwitchFailed(present(pending.requested), code, true, owner.target, true, failures);
}

void terminalChannel::endSession() {
  if (!flushOutput()) return;
  if (pending.stage == Stage::steady) pending.requested = owner.target;
  resetRepaint();
  live_ = nullptr;
  liveRepaint_ = false;
  liveStream_ = false;
  stopDeadline();
  dropSwitchInput();
  pending.stage = Stage::inactive;
  pending.recovering = false;
  pending.returning = false;
  sendSwitchFailed(present(pending.requested), kCodeTargetNotFound, false, std::nullopt, false, {});
  startCatalog();
}

void terminalChannel::clearStream() {
  resetFollow();
  live_ = nullptr;
  liveRepaint_ = false;
  liveStream_ = false;
  screenSend_.reset();
  screenEndWritten_ = nullptr;
  discardOutput();
  liveBacklog_ = {};
  fence_.replace(ctx);
  liveFence_.replace(fence_.ctx);
  startCatalog();
}

void terminalChannel::setDeadline(base::Duration d) {
  stopDeadline();
  deadline_ = base::NewTimer(clock_, d);
}

void terminalChannel::stopDeadline() {
  if (deadline_) deadline_->Stop();
  deadline_.reset();
}

// ---- screens and repaints ----

void terminalChannel::startScreen(TerminalScreen screen) {
  stopDeadline();
  wire::TerminalServerMessage msg;
  auto* b = msg.mutable_screen_begin();
  *b->mutable_target() = terminalTargetToWire(pending.target);
  b->set_phase(pending.phase == "recovery" ? wire::TERMINAL_SCREEN_PHASE_RECOVERY : wire::TERMINAL_SCREEN_PHASE_TARGET);
  b->set_reset(true);
  b->set_base_seq(seq);
  b->set_stream(screen.Stream);
  sendKeyed(fence_.orElse(ctx), generation, std::move(msg), "");
  screenSend_ = terminalScreenSend{std::move(screen), 0, false};
  pumpScreen();
}

void terminalChannel::pumpScreen() {
  if (!screenSend_) return;
  auto& s = *screenSend_;
  const std::string& image = s.screen.Screen;
  auto done = [&s, &image] { return image.empty() ? s.emptySent : s.offset == image.size(); };
  while (!done() && !congested()) {
    const size_t end = std::min(image.size(), s.offset + kScreenChunkBytes);
    if (!byteFrame(image.substr(s.offset, end - s.offset))) return;
    s.offset = end;
    s.emptySent = true;
  }
  if (!done()) return;
  TerminalScreen screen = std::move(s.screen);
  screenSend_.reset();
  finalSeq = seq;
  screenEndWritten_ = base::Chan<bool>(1);
  wire::TerminalServerMessage msg;
  auto* e = msg.mutable_screen_end();
  *e->mutable_target() = terminalTargetToWire(pending.target);
  e->set_phase(pending.phase == "recovery" ? wire::TERMINAL_SCREEN_PHASE_RECOVERY : wire::TERMINAL_SCREEN_PHASE_TARGET);
  e->set_final_seq(finalSeq);
  auto written = screenEndWritten_;
  sendKeyed(fence_.orElse(ctx), generation, std::move(msg), "", [written](bool ok) { written.TrySend(ok); });
  pending.stage = Stage::presenting;
  startState(screen);
  live_ = screen.Output;
  liveRepaint_ = screen.RepaintRecovery;
  liveStream_ = screen.Stream;
}

void terminalChannel::markRepaint() {
  discardLive();
  live_ = nullptr;
  repaint_.pending = true;
  maybeStartRepaint();
}

void terminalChannel::maybeStartRepaint() {
  if (!repaint_.pending || pending.stage != Stage::steady || repaint_.timer || congested()) return;
  if (!repaint_.lastPresented.IsZero()) {
    const base::Duration wait = repaint_.lastPresented.Add(repaintInterval).Sub(clock_.Now());
    if (wait > base::Duration()) {
      repaint_.timer = base::NewTimer(clock_, wait);
      return;
    }
  }
  repaint_.pending = false;
  if (!liveStream_) {
    recoverWith(kCodeScreenGap, true);
    return;
  }
  // A stream-attached terminal is reattached by a fresh selection, a few
  // times a minute at most.
  if (stream_.admitReattach(clock_.Now())) {
    noteStreamReattach();
    recoverWith(kCodeScreenGap, false);
    return;
  }
  applog::Warn("WS", "terminal stream reattach budget exhausted terminal=%s generation=%d limit=%d window=%s", id,
               owner.generation, terminalStreamState::kReattachLimit, terminalStreamState::kReattachWindow);
  blockWith(kCodeScreenGap, {});
}

void terminalChannel::resetRepaint() {
  repaint_.pending = false;
  if (repaint_.timer) repaint_.timer->Stop();
  repaint_.timer.reset();
}

// ---- server messages ----

base::Result<std::string> terminalChannel::encodeTerminalServerMessage(uint64_t gen, wire::TerminalServerMessage msg) {
  wire::ServerFrame frame;
  auto* t = frame.mutable_terminal();
  *t = std::move(msg);
  t->set_terminal_id(id);
  t->set_generation(gen);
  auto bytes = multiplexproto::EncodeServerFrame(frame);
  if (!bytes.ok()) {
    applog::Warn("WS", "multiplex frame %s not encoded: %v", serverFrameType(frame), bytes.error());
    return bytes.error();
  }
  return bytes;
}

void terminalChannel::sendKeyed(const base::Context& scope, uint64_t gen, wire::TerminalServerMessage msg,
                                std::string key, std::function<void(bool)> settle) {
  auto bytes = encodeTerminalServerMessage(gen, std::move(msg));
  if (!bytes.ok()) {
    if (settle) settle(false);
    failConnection();
    return;
  }
  terminalOutbound entry;
  entry.frame.payload = std::move(*bytes);
  entry.frame.settle = std::move(settle);
  entry.ctx = scope;
  entry.coalesce = std::move(key);
  queueOwnedOutput(scope, std::move(entry));
}

void terminalChannel::send(wire::TerminalServerMessage msg) {
  sendKeyed(events_.orElse(ctx), generation, std::move(msg), "");
}

void terminalChannel::sendSwitchFailed(const std::optional<TerminalTargetV3>& failed, std::string_view code,
                                       bool recovered, const std::optional<TerminalTargetV3>& active,
                                       bool inputEnabled,
                                       const std::vector<transport::SessionBackendFailureDTO>& failures) {
  send(switchFailedMessage(failed, code, recovered, active, inputEnabled, failures));
}

void terminalChannel::sendUnsupported(uint64_t gen, const TerminalTargetV3& target) {
  const bool steady = pending.stage == Stage::steady;
  sendKeyed(ctx, gen,
            switchFailedMessage(target, kCodeTerminalSwitchUnsupported, steady,
                                steady ? std::optional<TerminalTargetV3>(owner.target) : std::nullopt, steady, {}),
            "");
}

bool terminalChannel::outputFrame(const base::Context& scope, uint64_t gen, std::string bytes) {
  if (seq == std::numeric_limits<uint64_t>::max()) {
    failConnection();
    return false;
  }
  ++seq;
  wire::TerminalServerMessage msg;
  auto* out = msg.mutable_output();
  out->set_seq(seq);
  out->set_data(std::move(bytes));
  auto encoded = encodeTerminalServerMessage(gen, std::move(msg));
  if (!encoded.ok()) {
    failConnection();
    return false;
  }
  terminalOutbound entry;
  entry.frame.payload = std::move(*encoded);
  entry.frame.ptyOutput = true;
  entry.ctx = scope;
  enqueueOutbound(std::move(entry));
  return true;
}

uint64_t terminalChannel::outputGeneration() const {
  if (pending.stage == Stage::focusing) return generation;
  if (pending.stage == Stage::steady || (live_ && pending.stage != Stage::presenting)) return owner.generation;
  return generation;
}

bool terminalChannel::byteFrame(std::string bytes) {
  return outputFrame(fence_.orElse(ctx), outputGeneration(), std::move(bytes));
}

std::vector<std::string> terminalChannel::acceptedCaps(const TerminalTargetV3& target) const {
  const std::pair<bool, std::string_view> flags[] = {
      {targetCapsEnabled, wirepb::kCapTargetCapabilitiesV1},
      {switchEnabled, wirepb::kCapTargetSwitchV1},
      {inputBytesEnabled, wirepb::kCapInputBytesV1},
      {resizeLockEnabled, wirepb::kCapResizeLockV1},
      {backgroundEnabled, wirepb::kCapBgSyncV1},
      {copyModeEnabled, wirepb::kCapCopyModeV1},
      {historySnapshotEnabled, wirepb::kCapHistorySnapshotV1},
      {hostColorRepliesEnabled, wirepb::kCapHostColorRepliesV1},
      {continuousSwitchEnabled, wirepb::kCapContinuousSwitchV1},
      {focusFollowEnabled, wirepb::kCapFocusFollowV1},
      {streamAttachEnabled, wirepb::kCapStreamAttachV1},
      {textSubmissionEnabled, wirepb::kCapTextSubmissionV1},
      {textSubmissionAckEnabled, wirepb::kCapTextSubmissionAckV1},
      {resizeAckEnabled, wirepb::kCapResizeAckV1},
  };
  std::vector<std::string> names;
  for (const auto& [on, name] : flags) {
    if (on) names.emplace_back(name);
  }
  return terminalTargetCaps(mc->deps().TerminalBackend.get(), names, target);
}

void terminalChannel::failConnection() {
  cancel();
  mc->signalStop();
  mc->closeConn();
}

}  // namespace corvanta::wsapi::detail
