// Publishing control caches to attach PTYs, the sessions snapshot, the
// topology, and error and hint events.
#include "base/format/format.h"
#include "server/internal/applog/applog.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/ptyorch/hub_control.h"
#include "server/internal/ptyorch/records.h"
#include "server/internal/ptyorch/topology.h"

namespace corvanta::ptyorch {

namespace {

constexpr base::Duration kOSCLeakHintCooldown = 60 * base::Second;

class ptySink final : public ControlStateSink {
 public:
  explicit ptySink(ptysession::Session& pty) : pty_(pty) {}
  std::string SessionID() const override { return pty_.ID(); }
  void PublishWindowState(const transport::Message& msg) override { pty_.PublishWindowState(msg); }
  void PublishPaneState(const transport::Message& msg) override { pty_.PublishPaneState(msg); }

 private:
  ptysession::Session& pty_;
};

transport::Message errorMessage(const base::Error& err) {
  transport::Message msg;
  msg.Type = "error";
  msg.Error = err.Message();
  return msg;
}

}  // namespace

base::Error publishControlStateSnapshot(const std::shared_ptr<ptysession::Session>& pty,
                                        const tmuxcontrol::Session& client, bool windows, bool panes) {
  if (!pty) return {};
  ptySink sink(*pty);
  return publishControlStateSnapshot(sink, detail::cacheView(client), windows, panes);
}

void publishSessionErrorTo(const std::shared_ptr<ptysession::Session>& pty, const base::Error& err) {
  if (!pty || err.ok()) return;
  pty->PublishEventsText(errorMessage(err));
}

namespace detail {
bool controlMatchesSessionGeneration(const tmuxcontrol::Session* client, const ptysession::Session* pty) {
  return client != nullptr && pty != nullptr && client->ServerGeneration() == pty->BackendGeneration();
}
}  // namespace detail

void Hub::publishAppError(const base::Error& err) {
  if (err.ok() || appEvents == nullptr) return;
  appEvents->PublishText(errorMessage(err));
}

std::pair<bool, base::Error> Hub::publishCachedControlStateWithError(const std::string& session_id, bool windows,
                                                                     bool panes) {
  if (windows || panes) enqueueTopologyRefresh();
  const std::vector<AttachPTY> ptys = activePtys(session_id);
  if (ptys.empty()) return {false, {}};
  auto lease = acquireControl(session_id);
  if (!lease.ok()) return {false, {}};
  bool published = false;
  for (const AttachPTY& pty : ptys) {
    if (!detail::controlMatchesSessionGeneration(lease->Control.get(), pty.get())) continue;
    if (base::Error err = publishControlStateSnapshot(pty, *lease->Control, windows, panes); !err.ok()) {
      lease->Release();
      return {false, err};
    }
    published = true;
  }
  lease->Release();
  return {published, {}};
}

bool Hub::publishCachedControlState(const std::string& session_id, bool windows, bool panes) {
  auto [published, err] = publishCachedControlStateWithError(session_id, windows, panes);
  logCachedControlStatePublishError(session_id, err);
  return published;
}

void logCachedControlStatePublishError(const std::string& session_id, const base::Error& err) {
  if (err.ok() || isControlCacheNotReady(err)) return;
  applog::Default().Error("STATE", "publish cached control state for %q error: %v", session_id, err);
}

void Hub::RefreshSessionsState() {
  if (state) {
    if (base::Error err = state->publishPreparedSessionsSnapshot(); !err.ok()) {
      applog::Default().Error("STATE", "publish sessions state error: %v", err);
      publishAppError(err);
    }
  }
  enqueueTopologyRefresh();
}

void Hub::RefreshTopologyState() {
  if (shuttingDown() || !state) return;
  std::lock_guard lock(topologyRefreshMu);
  auto topology = buildTopologyState();
  if (!topology.ok()) {
    applog::Default().Warn("STATE", "build topology state error: %v", topology.error());
    return;
  }
  state->publishTopologyState(*topology);
}

base::Result<transport::TopologyStateData> Hub::buildTopologyState() {
  if (!state) return ErrHubNil;
  return ptyorch::buildTopologyState(
      state->preparedTopologySources(),
      [this](const std::string& session_id) -> base::Result<std::optional<ControlClientView>> {
        auto lease = acquireControl(session_id);
        if (!lease.ok()) return lease.error();
        ControlClientView view{lease->Control->ServerGeneration(), detail::cacheView(*lease->Control)};
        lease->Release();
        return std::optional<ControlClientView>(std::move(view));
      });
}

void Hub::publishOSCLeakHint(const std::string& session_id) {
  const std::vector<AttachPTY> ptys = activePtys(session_id);
  if (ptys.empty()) return;
  if (!ptys.front()->shouldSendTUIHintCooldownAt("osc-leak", kOSCLeakHintCooldown, clock().Now())) return;
  applog::Default().Info("TUI", "OSC colour reply leak detected in session %q output", session_id);
  transport::Message msg;
  msg.Type = "tui_hint";
  msg.TUIHint = transport::TUIHintDTO{"", "", "q-osc-color-leak", "osc_leak"};
  for (const AttachPTY& pty : ptys) pty->PublishEventsText(msg);
}

void Hub::publishProgramStatusChange(const std::string& session_id, const std::string& pane_id) {
  std::shared_ptr<const tmuxcontrol::ProgramStatusFunc> observer = programStatusObserver.load();
  if (observer && *observer) (*observer)(tmuxcontrol::ProgramStatusChange{session_id, pane_id});
}

std::pair<termstream::ProgramStatusSummary, bool> Hub::ProgramStatusSummary(const std::string& session_id,
                                                                            const std::string& pane_id) {
  if (!headlessControls || session_id.empty() || pane_id.empty()) return {};
  std::shared_ptr<control::Leaser> leaser = headlessControls->LeaserFor(session_id);
  if (!leaser || !leaser->Available()) return {};
  control::Control client = leaser->GetControl();
  if (!client) return {};
  return {client->ProgramStatusSummary(pane_id), true};
}

}  // namespace corvanta::ptyorch
