// A channel's session and topology state: the subscription that follows the
// shown terminal (or, catalogue only, the sessions list and topology while
// no terminal is shown), its wake-ups, and the drain that turns one queued
// event at a time into a server frame.
#include "server/internal/wsapi/state.h"

#include <utility>

#include "server/internal/applog/applog.h"
#include "server/internal/multiplexproto/codec.h"
#include "server/internal/sessionhandle/handle.h"
#include "server/internal/sessionwire/sessionwire.h"
#include "server/internal/wirepb/multiplex.pb.h"
#include "server/internal/wsapi/channel.h"
#include "server/internal/wsapi/connection.h"

namespace corvanta::wsapi {

std::vector<base::Signal> ObserveAppWakes(AppState& app, std::vector<base::Signal> signals) {
  signals.push_back(app.ObserveSessions().second);
  signals.push_back(app.ObserveTopology().second);
  if (auto* sources = dynamic_cast<TopologySourcesObserver*>(&app)) {
    return sources->ObserveTopologySources(std::move(signals));
  }
  return signals;
}

namespace detail {

namespace {

inline constexpr int kCloseInternalError = 1011;

// A signal that has already fired at observation carries no news: the load
// that follows every observation reads whatever it announced. Waiting on it
// would only wake the loop again and again (a closed notifier hands out
// fired signals), so it counts as absent until a later observation hands
// out a live one.
base::Signal armed(base::Signal s) {
  if (s && s.Fired()) return nullptr;
  return s;
}

template <class Msg>
void setError(Msg* out, const std::string& error) {
  if (!error.empty()) out->set_error(sessionwire::Text(error));
}

// The pane fields shared by bells and notifications.
template <class Msg, class DTO>
void setPaneOrigin(Msg* out, const std::string& sid, const DTO& dto) {
  out->set_session_sid(sid);
  if (!dto.SessionName.empty()) out->set_session_name(sessionwire::Text(dto.SessionName));
  if (!dto.WindowID.empty()) out->set_window_id(dto.WindowID);
  out->set_window_index(dto.WindowIndex);
  if (!dto.WindowName.empty()) out->set_window_name(sessionwire::Text(dto.WindowName));
  if (!dto.PaneID.empty()) out->set_pane_id(dto.PaneID);
  out->set_pane_index(dto.PaneIndex);
  if (!dto.PaneTitle.empty()) out->set_pane_title(sessionwire::Text(dto.PaneTitle));
  if (!dto.PaneCommand.empty()) out->set_pane_command(sessionwire::Text(dto.PaneCommand));
  out->set_source(dto.Source);
  out->set_exact(dto.Exact);
}

wire::TuiHintKind hintKind(const std::string& kind) {
  if (kind == "osc_leak") return wire::TUI_HINT_KIND_OSC_LEAK;
  if (kind == "agent_config") return wire::TUI_HINT_KIND_AGENT_CONFIG;
  return wire::TUI_HINT_KIND_UNSPECIFIED;
}

}  // namespace

// ---- the subscription ----

TopologyProjector* terminalStateSubscription::topologyProjector() const {
  if (projector) return projector.get();
  return dynamic_cast<TopologyProjector*>(source.get());
}

void terminalStateSubscription::observeSession() {
  if (source) sessionWake = source->StateNotifier().Observe().second;
}

void terminalStateSubscription::observeApp() {
  if (!app) return;
  std::vector<base::Signal> wakes = ObserveAppWakes(*app, {});
  appWakes.fill(nullptr);
  if (wakes.size() > appWakes.size()) {
    applog::Default().Error("WS", "app state exposes %d notifiers, terminal subscription selects at most %d",
                            wakes.size(), kAppWakeSlots);
    queue->EnqueueClose(kCloseInternalError, "too many app state notifiers");
    return;
  }
  for (size_t i = 0; i < wakes.size(); ++i) appWakes[i] = armed(wakes[i]);
  if (auto* observer = dynamic_cast<TopologyProjectionObserver*>(topologyProjector())) {
    auto [version, wake] = observer->ObserveTopologyProjection();
    projectionVersion = version;
    projectionWake = armed(wake);
  }
}

void terminalStateSubscription::load(transport::StateSlot slot, uint64_t version,
                                     const std::optional<transport::Message>& message, uint64_t& last) {
  if (version == 0 || !message || version <= last) return;
  if (queue->EnqueueState(slot, version, *message)) {
    last = version;
    return;
  }
  queue->EnqueueClose(kCloseTryAgainLater, "state queue full");
}

void terminalStateSubscription::loadSession() {
  if (!source) return;
  auto [pv, pane] = source->LoadPaneState();
  load(kPaneStateSlot, pv, pane, paneVersion);
  auto [wv, window] = source->LoadWindowState();
  load(kWindowStateSlot, wv, window, windowVersion);
}

void terminalStateSubscription::loadApp() {
  if (!app) return;
  auto [sv, sessions] = app->LoadSessions();
  load(kSessionsStateSlot, sv, sessions, sessionsVersion);
  auto [tv, topology] = app->LoadTopology();
  if (tv == 0 || !topology) return;
  // The same topology goes out again only when its projection changed.
  if (tv < topologyVersion || (tv == topologyVersion && projectionVersion == sentProjectionVersion)) return;
  transport::TopologyStateData data = *std::move(topology);
  if (auto* p = topologyProjector()) data = p->ProjectTopology(data);
  if (!queue->EnqueueTopologyState(terminalSessionKey(target), data.Revision, std::move(data.Sessions),
                                   data.Error)) {
    queue->EnqueueClose(kCloseTryAgainLater, "state queue full");
    return;
  }
  topologyVersion = tv;
  sentProjectionVersion = projectionVersion;
}

void terminalStateSubscription::enqueueAgentConfigHints(AgentConfigHintSource* hints) {
  if (!hints) return;
  // A hint that does not fit is lost; hints are advice, not state.
  for (const auto& hint : hints->ClaimTUIHints()) (void)queue->EnqueueText(transport::TUIHintMessage(hint));
}

// ---- frames ----

bool newStateOutboundFrame(const std::string& sid, const transport::Message& msg, wire::ServerFrame* out) {
  if (msg.Type == "pane_state") {
    auto* s = out->mutable_pane_state();
    s->set_sid(sid);
    for (const auto& p : msg.Panes) *s->add_panes() = sessionwire::PaneSummary(p);
    setError(s, msg.Error);
  } else if (msg.Type == "window_state") {
    auto* s = out->mutable_window_state();
    s->set_sid(sid);
    for (const auto& w : msg.Windows) *s->add_windows() = sessionwire::WindowSummary(w);
    setError(s, msg.Error);
  } else if (msg.Type == "sessions_state") {
    auto* s = out->mutable_sessions_state();
    s->set_sid(sid);
    for (const auto& session : msg.Sessions) *s->add_sessions() = sessionwire::SessionSummary(session);
    setError(s, msg.Error);
  } else if (msg.Type == "tui_hint" && msg.TUIHint) {
    auto* h = out->mutable_tui_hint();
    h->set_sid(sid);
    h->set_name(msg.TUIHint->Name);
    h->set_suggestion(msg.TUIHint->Suggestion);
    h->set_faq_anchor(msg.TUIHint->FAQAnchor);
    h->set_kind(hintKind(msg.TUIHint->Kind));
  } else if (msg.Type == "terminal_bell" && msg.TerminalBell) {
    // The bell belongs to the terminal it is shown in, whatever session
    // its record names.
    setPaneOrigin(out->mutable_terminal_bell(), sid, *msg.TerminalBell);
  } else if (msg.Type == "terminal_notification" && msg.TerminalNotification) {
    const auto& n = *msg.TerminalNotification;
    auto* w = out->mutable_terminal_notification();
    setPaneOrigin(w, sid, n);
    w->set_title(sessionwire::Text(n.Title));
    if (!n.Body.empty()) w->set_body(sessionwire::Text(n.Body));
  } else {
    return false;
  }
  return true;
}

void newTopologyStateOutboundFrame(const std::string& sid, uint64_t revision,
                                   const std::vector<transport::TopologySession>& sessions, const std::string& error,
                                   wire::ServerFrame* out) {
  auto* t = out->mutable_topology_state();
  t->set_sid(sid);
  t->set_revision(revision);
  for (const auto& s : sessions) {
    auto* w = t->add_sessions();
    w->set_sid(s.SID);
    w->set_server_id(s.ServerID);
    w->set_backend(s.Backend);
    w->set_backend_instance_id(s.BackendInstanceID);
    for (const auto& win : s.Windows) *w->add_windows() = sessionwire::WindowSummary(win);
    for (const auto& p : s.Panes) *w->add_panes() = sessionwire::PaneSummary(p);
  }
  setError(t, error);
}

// ---- the channel's side ----

void terminalChannel::startState(const TerminalScreen& screen) {
  stopState();
  auto sub = std::make_unique<terminalStateSubscription>();
  sub->queue = transport::NewEventQueueWithSharedBudget(terminalSessionKey(screen.Target), mc->stateBudget());
  sub->target = screen.Target;
  sub->source = screen.State;
  sub->events = screen.Events;
  sub->projector = screen.Topology;
  sub->app = mc->deps().AppState;
  if (!sub->queue->HasTerminalReservation()) {
    sub->queue->Discard();
    failConnection();
    return;
  }
  state_ = std::move(sub);
  terminalStateSubscription& s = *state_;
  if (s.events) {
    s.subID = s.events->SubscribeEvents(s.queue);
    s.enqueueAgentConfigHints(mc->deps().AgentConfigHints.get());
  }
  s.observeSession();
  s.observeApp();
  s.loadSession();
  s.loadApp();
}

void terminalChannel::startCatalog() {
  if (!owner.committed || !mc->deps().AppState) {
    // Nothing to keep showing: the state of a screen that was never
    // presented goes with it.
    stopState();
    return;
  }
  TerminalScreen screen;
  screen.Target = owner.target;
  startState(screen);
  if (state_) state_->catalogOnly = true;
}

void terminalChannel::stopState() {
  if (!state_) return;
  std::unique_ptr<terminalStateSubscription> s = std::move(state_);
  s->queue->Discard();
  if (s->events) s->events->UnsubscribeEvents(s->subID);
}

bool terminalChannel::stateDrainable() const {
  return state_ && (pending.stage == terminalSwitchStage::steady || state_->catalogOnly) &&
         state_->target == owner.target;
}

terminalStateWakes terminalChannel::stateSignals() const {
  terminalStateWakes w;
  w.fill(nullptr);
  if (!stateDrainable()) return w;
  const terminalStateSubscription& s = *state_;
  // A congested outbound path stops the drain; the events wait.
  if (!congested()) w[kStateWakeQueue] = s.queue->WaitChan();
  w[kStateWakeSession] = s.sessionWake;
  for (int i = 0; i < kAppWakeSlots; ++i) w[kStateWakeApp + i] = s.appWakes[i];
  w[kStateWakeProjection] = s.projectionWake;
  return w;
}

void terminalChannel::reloadAppState() {
  if (!state_) return;
  state_->observeApp();
  state_->loadApp();
}

void terminalChannel::reloadSessionState() {
  if (!state_) return;
  state_->observeSession();
  state_->loadSession();
}

void terminalChannel::drainState() {
  if (!stateDrainable()) return;
  std::optional<transport::EventLease> lease = state_->queue->PullNextLease();
  if (!lease) return;
  const transport::Event& ev = lease->event;
  if (ev.Kind == transport::EventKind::kClose) {
    if (ev.CloseReason == transport::kCloseReasonTargetGone) {
      blockWith(kCodeTargetNotFound, {});
    } else {
      failConnection();
    }
    lease->Release();
    return;
  }
  if (ev.Kind != transport::EventKind::kText && ev.Kind != transport::EventKind::kState) {
    lease->Release();
    return;
  }
  const std::string& sid = terminalSessionKey(state_->target);
  wire::ServerFrame frame;
  if (ev.Kind == transport::EventKind::kState && ev.Slot == transport::kTopologyStateSlot && ev.TopologyState) {
    newTopologyStateOutboundFrame(sid, ev.StateVersion, ev.TopologyState->Sessions, ev.TopologyState->Error, &frame);
  } else if (!newStateOutboundFrame(sid, ev.Message, &frame)) {
    lease->Release();
    return;
  }
  auto bytes = multiplexproto::EncodeServerFrame(frame);
  if (!bytes.ok()) {
    applog::Warn("WS", "multiplex frame %s not encoded: %v", serverFrameType(frame), bytes.error());
    failConnection();
    lease->Release();
    return;
  }
  terminalOutbound entry;
  entry.frame.payload = std::move(*bytes);
  entry.frame.stateCredit = true;
  entry.release = [held = std::move(*lease)] { held.Release(); };
  queueOwnedOutput(fence_.orElse(ctx), std::move(entry));
}

}  // namespace detail
}  // namespace corvanta::wsapi
