// Capture of one full redraw of the attached tmux client, and recovery of a
// client that tmux floods (discards output for) meanwhile.
#include <atomic>

#include "base/sync/select.h"
#include "base/sync/task.h"
#include "base/sync/timer.h"
#include "server/internal/applog/applog.h"
#include "server/internal/ptysession/redraw.h"

namespace corvanta::ptysession {

using repaintcapture::Token;

namespace {

bool csi(const Token& t, uint8_t final) { return t.Kind == repaintcapture::TokenCSI && t.IsCSI(0, final); }

bool dcsSync(const Token& t, std::string_view payload) {
  return t.Kind == repaintcapture::TokenDCS && t.Terminated && t.Payload() == payload;
}

bool syncBegin(const Token& t) { return t.IsSyncBegin() || dcsSync(t, "=1s"); }
bool syncEnd(const Token& t) { return t.IsSyncEnd() || dcsSync(t, "=2s"); }

bool marginModeOn(const Token& t) { return t.IsCSI('?', 'h') && t.Params() == "69"; }

bool modeOrCursorStyle(const Token& t) {
  if (t.Kind != repaintcapture::TokenCSI || t.Overflow) return false;
  if (t.Private == '?' && t.Inter().empty() && (t.Final == 'h' || t.Final == 'l')) return true;
  return t.Private == 0 && t.Inter() == " " && t.Final == 'q';
}

bool draws(const Token& t) {
  if (t.Kind == repaintcapture::TokenText) return true;
  if (t.Kind == repaintcapture::TokenControl) return t.Byte >= 0x08 && t.Byte <= 0x0D;
  if (t.Kind != repaintcapture::TokenCSI || t.Private != 0) return false;
  switch (t.Final) {
    case 0x40:
    case 'J':
    case 'K':
    case 'L':
    case 'M':
    case 'P':
    case 'S':
    case 'T':
    case 'X':
    case 'b':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool tmuxSGR0(const Token& t) {
  if (t.Kind == repaintcapture::TokenControl) return t.Byte == 0x0F;
  if (t.Kind == repaintcapture::TokenEscape) return t.Final == 'B' && t.Inter() == "(";
  return csi(t, 'm') && (t.Params().empty() || t.Params() == "0");
}

bool tmuxCursorHome(const Token& t) {
  return csi(t, 'H') && (t.Params() == "1;1" || t.Params().empty() || t.Params() == "1");
}

bool tmuxTerminalClear(const Token& t, bool prev_home) {
  if (!csi(t, 'J')) return false;
  if (t.Params() == "2") return true;
  return prev_home && (t.Params().empty() || t.Params() == "0");
}

bool tmuxPrefixPredecessorOK(const Token& t) {
  if (t.Kind == repaintcapture::TokenCSI || t.Kind == repaintcapture::TokenEscape) return true;
  return dcsSync(t, "=1s") || dcsSync(t, "=2s");
}

bool tmuxOrphanSourceSignature(const Token& t) {
  if (t.Kind == repaintcapture::TokenAPC || t.Kind == repaintcapture::TokenPM || t.Kind == repaintcapture::TokenSOS) {
    return true;
  }
  return t.Kind == repaintcapture::TokenDCS && !dcsSync(t, "=1s") && !dcsSync(t, "=2s");
}

// ---- matcher ----

tmuxRedrawMatcher::tmuxRedrawMatcher(uint16_t rows) : rows_("1;" + std::to_string(rows)) {}

void tmuxRedrawMatcher::Begin(const Token* previous) {
  prevOK_ = previous == nullptr || tmuxPrefixPredecessorOK(*previous);
}

base::Result<bool> tmuxRedrawMatcher::advancePrefix(const Token& t, bool prev_ok) {
  if (run_) {
    if (tmuxSGR0(t) && !runHome_) {
      runSGR0_ = true;
      return false;
    }
    if (modeOrCursorStyle(t) && runSGR0_ && !runHome_) return false;
    if (tmuxCursorHome(t) && runSGR0_) {
      runHome_ = true;
      return false;
    }
    if (runHome_ && csi(t, 'r') && t.Inter().empty() && !t.Overflow && t.Params() == rows_) {
      if (!runPrevOK_) return repaintcapture::ErrFrameAmbiguous;
      return true;
    }
    run_ = false;
  }
  const bool sgr0 = tmuxSGR0(t);
  if (sgr0 || marginModeOn(t)) {
    run_ = true;
    runStart_ = t.Start;
    runPrevOK_ = prev_ok;
    runSGR0_ = sgr0;
    runHome_ = false;
  }
  return false;
}

repaintcapture::MatchStep tmuxRedrawMatcher::Next(const Token& t) {
  if (restart_.exchange(false)) {
    phase_ = phasePrefix;
    run_ = false;
    frameStart_ = -1;
    content_ = false;
    depth_ = 0;
    anchored_.store(false);
    awaitingRestart_ = true;
    prevHome_ = false;
  }
  if (awaitingRestart_) {
    if (tmuxTerminalClear(t, prevHome_)) awaitingRestart_ = false;
    prevHome_ = tmuxCursorHome(t);
    prevOK_ = tmuxPrefixPredecessorOK(t);
    return {-1, false, {}};
  }
  const bool prev_ok = prevOK_;
  prevOK_ = tmuxPrefixPredecessorOK(t);
  if (tmuxOrphanSourceSignature(t)) return {-1, false, repaintcapture::ErrFrameAmbiguous};

  if (phase_ == phaseSync) {
    if (syncBegin(t)) {
      ++depth_;
    } else if (syncEnd(t)) {
      if (--depth_ == 0) return {frameStart_, true, {}};
    }
    return {frameStart_, false, {}};
  }
  base::Result<bool> prefix = advancePrefix(t, prev_ok);
  if (!prefix.ok()) return {-1, false, prefix.error()};
  if (*prefix) {
    frameStart_ = runStart_;
    phase_ = phaseAnchored;
    anchored_.store(true);
    content_ = false;
    run_ = false;
    return {frameStart_, false, {}};
  }
  if (phase_ == phasePrefix) return {run_ ? runStart_ : -1, false, {}};
  if (syncBegin(t)) {
    phase_ = phaseSync;
    depth_ = 1;
    run_ = false;
  } else if (syncEnd(t)) {
    if (content_) return {frameStart_, true, {}};
  } else if (draws(t)) {
    content_ = true;
  }
  return {frameStart_, false, {}};
}

// ---- flood recovery ----

bool waitTmuxFlood(const base::Context& ctx, const base::Signal& stop, const base::Clock& clock, base::Duration d) {
  base::Timer timer = base::NewTimer(clock, d);
  const int which = base::Select({timer.C().RecvCase(), base::SignalCase(ctx.Done()), base::SignalCase(stop)});
  timer.Stop();
  return which == 0 && !ctx.Err() && !stop.Fired();
}

base::Result<TmuxClient> tmuxFloodRecovery::lookup(const base::Context& ctx) {
  auto [lctx, cancel] = base::WithTimeout(ctx, timing.commandTimeout);
  base::Result<TmuxClient> c = client->LookupClient(lctx, pid);
  cancel();
  if (!c.ok() && applog::Default().VerboseEnabled("PTY")) {
    applog::Default().Verbose("PTY", "[%s] tmux client lookup for repaint recovery failed: %v", target, c.error());
  }
  return c;
}

void tmuxFloodRecovery::restart(const base::Context& ctx, tmuxRedrawMatcher& matcher, const TmuxClient& c) {
  applog::Info("PTY", "[%s] tmux client %s discards output during repaint capture (%d bytes discarded); "
                      "suspending and resuming it",
               target, c.Name, c.Discarded);
  matcher.ExpectRestart();
  auto [sctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), timing.commandTimeout);
  base::Error err = client->SuspendClient(sctx, c.Name);
  cancel();
  if (err) applog::Warn("PTY", "[%s] tmux suspend-client %s failed: %v", target, c.Name, err);
  base::Timer pause = base::NewTimer(*clock, timing.resumeDelay);
  (void)pause.C().Recv();
  if (base::Error rerr = resume ? resume() : base::Error()) {
    applog::Warn("PTY", "[%s] resume tmux client %s failed: %v", target, c.Name, rerr);
  }
}

void tmuxFloodRecovery::run(const base::Context& ctx, const base::Signal& stop, tmuxRedrawMatcher& matcher) {
  while (remaining > 0) {
    if (!waitTmuxFlood(ctx, stop, *clock, timing.checkDelay) || matcher.Anchored()) return;
    base::Result<TmuxClient> first = lookup(ctx);
    if (!first.ok()) return;
    if (!waitTmuxFlood(ctx, stop, *clock, timing.discardWindow) || matcher.Anchored()) return;
    base::Result<TmuxClient> second = lookup(ctx);
    if (!second.ok()) return;
    if (second->Discarded > first->Discarded) {
      if (ctx.Err() || stop.Fired() || matcher.Anchored()) return;
      --remaining;
      restart(ctx, matcher, *second);
    }
  }
}

tmuxFloodWatch tmuxFloodRecovery::watch(const base::Context& ctx, std::shared_ptr<tmuxRedrawMatcher> matcher) {
  tmuxFloodWatch w;
  base::Signal stop = w.stop, done = w.done;
  base::Error err = base::Go(Tasks(), "pty-flood", [this, ctx, stop, done, matcher] {
    run(ctx, stop, *matcher);
    done.Fire();
  });
  if (err) done.Fire();
  return w;
}

void tmuxFloodWatch::end() const {
  stop.Fire();
  done.Wait();
}

// ---- capture ----

base::Result<repaintcapture::Snapshot> Session::CaptureRepaint(const base::Context& ctx) {
  const std::shared_ptr<AttachHandle> handle = attach_;
  if (!ptyCore_ || !ptyCore_->Proc.History || !handle || !handle->SignalWindowChange) {
    return repaintcapture::ErrCaptureUnsupported;
  }
  std::optional<tmuxFloodRecovery> recovery;
  if (handle->Pid > 0 && handle->TmuxClient && handle->SignalContinue) {
    recovery = tmuxFloodRecovery{ID(), handle->Pid, handle->TmuxClient, handle->SignalContinue, {}, 3, &clock_};
  }
  base::Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (ptyCore_->Exited.load()) return ptyproc::ErrSessionExited;
    const uint64_t epoch = ptyCore_->SizeEpoch();
    const Size size = ptyCore_->CurrentSize();
    auto matcher = std::make_shared<tmuxRedrawMatcher>(size.Rows);
    std::optional<tmuxFloodWatch> watch;
    base::Result<repaintcapture::Snapshot> snap = outputRouter().Capture(
        ctx, matcher, {ID(), incarnation_, size.Cols, size.Rows}, 0, [&]() -> base::Error {
          if (base::Error err = handle->SignalWindowChange()) return err;
          if (recovery && recovery->remaining > 0) watch = recovery->watch(ctx, matcher);
          return {};
        });
    if (watch) watch->end();
    if (snap.ok() && ptyCore_->SizeEpoch() != epoch) snap = repaintcapture::ErrCaptureInvalidated;
    if (snap.ok()) return snap;
    last = snap.error();
    if (!base::Is(last, repaintcapture::ErrFrameAmbiguous) && !base::Is(last, repaintcapture::ErrCaptureInvalidated)) {
      return last;
    }
  }
  return last;
}

}  // namespace corvanta::ptysession
