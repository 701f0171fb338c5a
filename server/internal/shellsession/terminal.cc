#include "server/internal/shellsession/terminal.h"

#include <utility>

#include "base/format/format.h"
#include "base/sync/task.h"
#include "server/internal/herdr/keys.h"
#include "server/internal/ptyproc/history.h"
#include "server/internal/termstream/termstream.h"

namespace corvanta::shellsession {
namespace {

using wsapi::NewTerminalTargetError;
using wsapi::TerminalTargetV3;

constexpr int64_t kPumpBudget = 262144;
constexpr size_t kOutputQueue = 16;
constexpr size_t kPieceBytes = 65536;

base::Error unavailable() { return NewTerminalTargetError(wsapi::kCodeBackendUnavailable); }
base::Error invalidTarget() { return NewTerminalTargetError(wsapi::kCodeInvalidTarget); }

// Sends live output after `last` into `out` until the history closes, the
// reader falls behind, or `scope` ends; the queue is closed on every exit.
void pumpShellTerminalOutput(const base::Context& scope, ptyproc::OutputHistory* history, uint64_t last,
                             base::Chan<wsapi::TerminalOutput> out) {
  struct Closer {
    base::Chan<wsapi::TerminalOutput> ch;
    ~Closer() { ch.Close(); }
  } closer{out};
  if (!history) return;
  for (;;) {
    base::Error err = history->WaitAfter(scope, last);
    if (err && !base::Is(err, ptyproc::ErrOutputHistoryClosed)) return;
    ptyproc::ReadResult r = history->ReadAfter(last, kPumpBudget);
    if (r.Mode == ptyproc::ReadModeResync) {
      out.Send(wsapi::TerminalOutput{"", NewTerminalTargetError(wsapi::kCodeScreenGap)}, scope);
      return;
    }
    // Small PTY reads are joined into pieces of up to a full output frame, so
    // the channel wakes once per piece rather than once per read.
    for (size_t i = 0; i < r.Chunks.size();) {
      size_t end = i + 1, bytes = r.Chunks[i].Data.size();
      while (end < r.Chunks.size() && bytes + r.Chunks[end].Data.size() <= kPieceBytes) {
        bytes += r.Chunks[end++].Data.size();
      }
      std::string piece = std::move(r.Chunks[i].Data);
      if (end > i + 1) {
        piece.reserve(bytes);
        for (size_t j = i + 1; j < end; ++j) piece += r.Chunks[j].Data;
      }
      last = r.Chunks[end - 1].Seq;
      if (!out.Send(wsapi::TerminalOutput{std::move(piece), base::Error()}, scope)) return;
      i = end;
    }
    if (r.Closed && last >= r.Latest) {
      out.Send(wsapi::TerminalOutput{"", wsapi::ErrEndOfInput}, scope);
      return;
    }
  }
}

class terminalLease : public wsapi::TerminalLease, public wsapi::TerminalHostAppearanceLease {
 public:
  explicit terminalLease(TerminalProvider provider) : provider_(std::move(provider)) {}
  ~terminalLease() override { detach(); }

  base::Error Close(const base::Context&) override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return mapShellTerminalError(detach());
  }

  base::Result<TerminalTargetV3> ResolveOpenTarget(const base::Context& ctx,
                                                   const wsapi::TerminalOpenRequestV3& open) override {
    sessionmux::StringTarget address{open.Backend, open.BackendInstanceID, open.SID};
    if (open.Target) address = wsapi::StringSessionTarget(*open.Target);
    return provider_.ResolveOpenTargetInSession(ctx, address, open.Target);
  }

  base::Error ValidateTarget(const base::Context& ctx, const TerminalTargetV3& target) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return unavailable();
    }
    return provider_.resolve(ctx, target).error();
  }

  base::Result<wsapi::TerminalScreen> SelectTarget(const base::Context& ctx, const TerminalTargetV3& target,
                                                   uint16_t cols, uint16_t rows, bool lockTTYSize) override {
    auto live = provider_.resolve(ctx, target);
    if (!live.ok()) return live.error();
    std::lock_guard lock(mu_);
    if (closed_) return unavailable();
    if (cols == 0 || rows == 0) return invalidTarget();
    if (base::Error err = detach()) return mapShellTerminalError(err);
    auto id = (*live)->attachSize(cols, rows, lockTTYSize);
    if (!id.ok()) return mapShellTerminalError(id.error());
    live_ = *live;
    session_ = live_->session;
    client_id_ = *id;
    cols_ = cols;
    rows_ = rows;
    locked_ = lockTTYSize;
    visible_ = true;
    const wsapi::TerminalHostAppearanceDataV3* appearance = wsapi::HostAppearanceFromContext(ctx);
    live_->claimHostPalette(client_id_, appearance ? appearance->Palette : nullptr);

    auto core = session_->Core();
    ptyproc::OutputHistory* history = core ? core->Proc.History.get() : nullptr;
    uint64_t last = 0;
    std::string screen;
    if (history) {
      auto [latest, chunks] = history->Snapshot();
      last = latest;
      if (chunks.empty() || chunks.front().Seq != 1) screen = FallbackNotice();
      for (const auto& c : chunks) screen += c.Data;
    } else {
      screen = FallbackNotice();
    }
    auto [scope, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    target_ = target;
    base::Chan<wsapi::TerminalOutput> out(kOutputQueue);
    // The pump keeps the core alive: the history it reads belongs to it.
    if (base::Error err = base::Go(pump_, "shell-output", [scope, core, history, last, out] {
          pumpShellTerminalOutput(scope, history, last, out);
        })) {
      out.Close();
    }
    wsapi::TerminalScreen s;
    s.Target = target;
    s.Screen = std::move(screen);
    s.Output = out;
    return s;
  }

  base::Error Input(const base::Context& ctx, const TerminalTargetV3& target,
                    const wsapi::TerminalInputDataV3& input) override {
    std::shared_ptr<liveSession> live;
    int64_t client = 0;
    {
      std::lock_guard lock(mu_);
      if (base::Error err = ownedLocked(target)) return err;
      live = live_;
      client = client_id_;
    }
    if (auto r = provider_.resolve(ctx, target); !r.ok()) return r.error();
    auto bytes = shellTerminalInput(input);
    if (!bytes.ok()) return bytes.error();
    std::string data = std::move(*bytes);
    bool typing = true;
    if (input.Kind == "bytes") {
      typing = false;
      for (const auto& seg : termstream::SplitQueryReplies(data)) typing = typing || !seg.Reply;
      data = live->dropAnsweredColorReplies(data);
    }
    if (typing) live->touchHostPalette(client);
    if (data.empty()) return base::Error();
    auto core = live->session ? live->session->Core() : nullptr;
    if (!core) return NewTerminalTargetError(wsapi::kCodeTargetNotFound);
    return mapShellTerminalError(core->WriteInputContext(ctx, data));
  }

  base::Error Resize(const base::Context& ctx, const TerminalTargetV3& target, uint16_t cols, uint16_t rows,
                     bool lockTTYSize) override {
    std::lock_guard lock(mu_);
    if (base::Error err = ownedLocked(target)) return err;
    if (auto r = provider_.resolve(ctx, target); !r.ok()) return r.error();
    if (cols == 0 || rows == 0) return invalidTarget();
    if (base::Error err = live_->updateSize(client_id_, cols, rows, lockTTYSize, visible_)) {
      return mapShellTerminalError(err);
    }
    cols_ = cols;
    rows_ = rows;
    locked_ = lockTTYSize;
    return base::Error();
  }

  base::Error Visibility(const base::Context& ctx, const TerminalTargetV3& target, bool visible) override {
    std::lock_guard lock(mu_);
    if (base::Error err = ownedLocked(target)) return err;
    if (auto r = provider_.resolve(ctx, target); !r.ok()) return r.error();
    if (visible == visible_) return base::Error();
    if (base::Error err = live_->updateSize(client_id_, cols_, rows_, locked_, visible)) {
      return mapShellTerminalError(err);
    }
    visible_ = visible;
    return base::Error();
  }

  base::Error UpdateHostAppearance(const base::Context&, const wsapi::TerminalHostAppearanceDataV3& a) override {
    std::lock_guard lock(mu_);
    if (!closed_ && live_) live_->updateHostPalette(client_id_, a.Palette);
    return base::Error();
  }

 private:
  base::Error ownedLocked(const TerminalTargetV3& target) const {
    if (closed_ || !session_ || target != target_) return NewTerminalTargetError(wsapi::kCodeTargetNotOwned);
    return base::Error();
  }

  // Under mu_ (or from the destructor).
  base::Error detach() {
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    // The pump gives up on its cancelled scope; it is not left behind.
    pump_.Wait();
    base::Error err;
    if (live_) {
      live_->releaseHostPalette(client_id_);
      err = live_->detachSize(client_id_);
    }
    session_ = nullptr;
    live_ = nullptr;
    client_id_ = 0;
    target_ = TerminalTargetV3{};
    return err;
  }

  TerminalProvider provider_;
  // The worker drives a lease one call at a time; the lock only guards
  // against the destructor and Close racing a late call.
  std::mutex mu_;
  TerminalTargetV3 target_;
  std::shared_ptr<PTYSession> session_;
  std::shared_ptr<liveSession> live_;
  int64_t client_id_ = 0;
  uint16_t cols_ = 0, rows_ = 0;
  bool locked_ = false;
  bool visible_ = false;
  base::CancelFunc cancel_;
  bool closed_ = false;
  base::TaskGroup pump_;  // the output pump of the selected shell
};

}  // namespace

base::Error mapShellTerminalError(const base::Error& err) {
  if (!err) return base::Error();
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) return err;
  if (auto* t = base::As<wsapi::TerminalTargetError>(err)) return NewTerminalTargetError(t->Code, t->BackendFailures);
  return unavailable();
}

base::Result<std::string> shellTerminalInput(const wsapi::TerminalInputDataV3& input) {
  const std::string& kind = input.Kind;
  if (kind == "key") {
    herdr::WSKeyClassification k = herdr::ClassifyWSKey(input.Key);
    if (k.OK && !k.Bytes.empty()) return k.Bytes;
    return invalidTarget();
  }
  if (kind == "text" || kind == "paste") return input.Text;
  if (kind == "bytes") {
    if (input.Data.empty()) return invalidTarget();
    return input.Data;
  }
  if (kind == "mouse") {
    if (!input.Button || !input.Col || !input.Row) return invalidTarget();
    return base::Sprintf("\x1b[<%d;%d;%dM", int(*input.Button), int(*input.Col) + 1, int(*input.Row) + 1);
  }
  return invalidTarget();
}

wsapi::TerminalLeaseResult TerminalProvider::OpenTerminal(const base::Context& ctx, const std::string&) {
  if (base::Error err = ctx.Err()) return {nullptr, err};
  if (!Service || ServerID.empty()) return {nullptr, unavailable()};
  return {std::make_shared<terminalLease>(*this), base::Error()};
}

base::Result<std::shared_ptr<liveSession>> TerminalProvider::resolve(const base::Context& ctx,
                                                                     const TerminalTargetV3& target) const {
  if (base::Error err = ctx.Err()) return err;
  if (!Service || ServerID.empty()) return unavailable();
  if (target.ServerID != ServerID || target.Backend != "shell" || target.SessionID.empty() ||
      !target.WindowID.empty() || !target.SpaceID.empty() || !target.TabID.empty() || !target.PaneID.empty()) {
    return invalidTarget();
  }
  if (target.BackendInstanceID != Service->BackendInstanceID()) {
    return NewTerminalTargetError(wsapi::kCodeStaleBackendInstance);
  }
  auto live = Service->Lookup(target.SessionID);
  std::shared_ptr<ptyproc::Session> core = live && live->session ? live->session->Core() : nullptr;
  if (!live || !live->session || (core && core->Exited.load())) {
    return NewTerminalTargetError(wsapi::kCodeTargetNotFound);
  }
  return live;
}

base::Error TerminalProvider::ValidateTarget(const base::Context& ctx, const TerminalTargetV3& target) {
  return resolve(ctx, target).error();
}

base::Result<TerminalTargetV3> TerminalProvider::ResolveOpenTargetInSession(
    const base::Context& ctx, const sessionmux::StringTarget& session,
    const std::optional<TerminalTargetV3>& requested) {
  if (base::Error err = ctx.Err()) return err;
  if (!Service || ServerID.empty()) return unavailable();
  if (session.Backend != "shell" || session.SessionID.empty() || session.BackendInstanceID.empty()) {
    return invalidTarget();
  }
  if (requested) {
    const TerminalTargetV3& r = *requested;
    if (!r.WindowID.empty() || !r.SpaceID.empty() || !r.TabID.empty() || !r.PaneID.empty() ||
        (!r.SessionID.empty() && r.SessionID != session.SessionID) || (!r.Backend.empty() && r.Backend != "shell")) {
      return invalidTarget();
    }
  }
  TerminalTargetV3 t{ServerID, "shell", session.BackendInstanceID, session.SessionID, "", "", "", ""};
  if (auto r = resolve(ctx, t); !r.ok()) return r.error();
  return t;
}

// --- size arbitration ---------------------------------------------------------

base::Error liveSession::applySize(uint16_t cols, uint16_t rows) {
  auto core = session ? session->Core() : nullptr;
  if (!core) return ptyproc::ErrSessionExited;
  if (core->CurrentSize() == ptyproc::Size{cols, rows}) return base::Error();
  return core->Resize(cols, rows);
}

base::Result<int64_t> liveSession::attachSize(uint16_t cols, uint16_t rows, bool lock) {
  std::lock_guard l(sizeMu);
  sessionclient::Transition t;
  int64_t id = clients.Attach({cols, rows}, lock, &t);
  if (base::Error err = applySize(t.effective.Cols, t.effective.Rows)) {
    clients.Detach(id);
    return err;
  }
  return id;
}

base::Error liveSession::updateSize(int64_t client_id, uint16_t cols, uint16_t rows, bool lock, bool visible) {
  std::lock_guard l(sizeMu);
  sessionclient::RestoreToken token = clients.CaptureClientRestoreToken(client_id);
  sessionclient::Transition t = visible ? clients.Update(client_id, {cols, rows}, lock) : clients.Suspend(client_id);
  if (base::Error err = applySize(t.effective.Cols, t.effective.Rows)) {
    clients.Restore(token);
    return err;
  }
  return base::Error();
}

base::Error liveSession::detachSize(int64_t client_id) {
  std::lock_guard l(sizeMu);
  sessionclient::Transition t = clients.Detach(client_id);
  auto core = session ? session->Core() : nullptr;
  if (!core || core->Exited.load()) return base::Error();
  return applySize(t.effective.Cols, t.effective.Rows);
}

}  // namespace corvanta::shellsession
