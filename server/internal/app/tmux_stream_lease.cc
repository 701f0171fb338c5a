// The tmux lease's stream attach: the stream steps over the lease's own
// attachment, claim, layout and follower.
#include <string>
#include <tuple>
#include <utility>

#include "base/sync/task.h"
#include "server/internal/app/app.h"
#include "server/internal/app/tmux_lease.h"
#include "server/internal/app/tmux_stream.h"

namespace corvanta::app {

namespace {

// Tasks of the lease's stream attaches; they end with their follow scope.
base::TaskGroup& streamTasks() {
  static auto* group = new base::TaskGroup();
  return *group;
}

// The stream attach steps over the lease's own.
class leaseStreamHost final : public tmuxStreamHost {
 public:
  explicit leaseStreamHost(tmuxTerminalLease& lease) : l_(lease) {}

  const std::string& terminalID() const override { return l_.terminalID; }
  const base::Clock& clock() const override {
    return l_.provider.application && l_.provider.application->clock ? *l_.provider.application->clock
                                                                      : base::RealClock();
  }
  bool closed() const override { return l_.closed; }
  tmuxStreamAttach& streamRecord() override { return l_.stream; }
  base::Result<std::string> resolve(const base::Context& ctx, const wsapi::TerminalTargetV3& t) override {
    auto resolved = l_.provider.resolve(ctx, t);
    if (!resolved.ok()) return resolved.error();
    return resolved->identity.Generation;
  }
  base::Error validate(const base::Context& fenced, const wsapi::TerminalTargetV3& t) override {
    auto svc = l_.sessions();
    if (!svc.ok()) return svc.error();
    return svc->ValidateTerminalTarget(fenced, t.SessionID, t.WindowID, t.PaneID);
  }
  base::Error terminalError(const base::Error& err) const override { return tmuxTerminalError(err); }
  void stopFollower() override { l_.stopFollower(); }
  void captureLayout(const base::Context& ctx, const std::string& sessionID,
                     wsapi::TerminalLayoutIntent intent) override {
    sessionID_ = sessionID;
    captured_ = l_.layout.captureLayout(ctx, sessionID, intent, l_.session, l_.target.SessionID);
  }
  void settleLayout(const base::Context& ctx, wsapi::TerminalLayoutIntent intent) override {
    l_.layout.settleLayout(ctx, sessionID_, intent, captured_, l_.session);
  }
  bool attached() const override { return l_.session || l_.opened.Lease; }
  base::Error closeAttachment(const base::Context& ctx, std::string_view reason) override {
    return l_.closeAttachment(ctx, std::string(reason));
  }
  base::Error openAttachment(const base::Context& ctx, const std::string& sessionID, const std::string& deviceID,
                             uint16_t cols, uint16_t rows, bool lockTTY) override {
    return l_.openAttachment(ctx, sessionID, deviceID, cols, rows, lockTTY);
  }
  ptyorch::AttachPTY attachedPty() const override { return l_.session; }
  std::shared_ptr<sessionhandle::Input> attachedInput() const override { return l_.opened.Input; }
  std::shared_ptr<sessionhandle::State> attachedState() const override { return l_.opened.State; }
  std::shared_ptr<sessionhandle::Events> attachedEvents() const override { return l_.opened.Events; }
  base::Error writeClientReplies(const base::Context& ctx, const std::string& replies) override {
    return l_.writeClientReplies(ctx, replies);
  }
  std::pair<std::string, std::string> terminalStyle(const base::Context& ctx, const std::string& bg) override {
    l_.syncHostPalette(ctx);
    return tmuxTerminalStyle(ctx, bg);
  }
  base::Result<ptyorch::TerminalTargetRepaint> prepareTarget(const base::Context& fenced,
                                                             const wsapi::TerminalTargetV3& t, uint16_t cols,
                                                             uint16_t rows, bool lockTTY, const std::string& fg,
                                                             const std::string& bg) override {
    auto svc = l_.sessions();
    if (!svc.ok()) return svc.error();
    const std::shared_ptr<sessionattach::Lease> attach = l_.opened.Lease;
    if (!attach) return wsapi::NewTerminalTargetError(wsapi::kCodeBackendUnavailable);
    // The same forced geometry as a select, even in the background.
    auto resize = [&]() -> base::Error {
      auto r = attach->ForceResizeOnTabEnter(fenced, cols, rows, lockTTY);
      return r.ok() ? base::Error() : r.error();
    };
    return svc->PrepareTerminalTargetStream(fenced, l_.session, t.WindowID, t.PaneID, resize, fg, bg);
  }
  void select(const wsapi::TerminalTargetV3& t, uint16_t cols, uint16_t rows, const std::string& generation,
              const ptysession::ClaimPtr& claim) override {
    l_.target = t;
    l_.cols = cols;
    l_.rows = rows;
    l_.generation = generation;
    l_.claim = claim;
  }
  Following startFollower(const ptyorch::AttachPTY&, uint64_t after, const ptysession::ClaimPtr&) override {
    Following f;
    f.output = l_.startFollower(after);
    // The first-byte task ends with the follower's scope.
    base::CancelFunc stop;
    std::tie(f.scope, stop) = base::WithCancel(base::Background());
    l_.cancel = [follower = l_.cancel, stop] {
      if (follower) follower();
      stop();
    };
    return f;
  }
  void startTask(std::string_view name, std::function<void()> fn) override {
    (void)base::Go(streamTasks(), name, std::move(fn));
  }

 private:
  tmuxTerminalLease& l_;
  std::string sessionID_;
  capturedLayout captured_;
};

}  // namespace

base::Result<wsapi::TerminalScreen> tmuxTerminalLease::SelectTargetStream(const base::Context& ctx,
                                                                          const wsapi::TerminalTargetV3& t,
                                                                          uint16_t c, uint16_t r, bool lockTTYSize,
                                                                          const std::string& background) {
  leaseStreamHost host(*this);
  return selectTmuxTargetStream(host, ctx, t, c, r, lockTTYSize, background);
}

base::Error tmuxTerminalLease::WriteQueryReply(const base::Context& ctx, const std::string& data) {
  leaseStreamHost host(*this);
  return writeTmuxQueryReply(host, ctx, data);
}

}  // namespace corvanta::app
