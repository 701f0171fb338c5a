// Session and topology state around a terminal: the frames, the versions
// that keep stale state out, and the delivery over a real connection.
#include "server/internal/wsapi/state.h"

#include <gtest/gtest.h>

#include <mutex>

#include "server/internal/sessionhandle/handle.h"
#include "server/internal/state/state.h"
#include "server/internal/transport/subscribers.h"
#include "server/internal/wsapi/channel.h"
#include "server/internal/wirepb/multiplex.pb.h"
#include "server/internal/wsapi/testfake.h"

namespace corvanta::wsapi {
namespace {

using namespace testfake;

// An application state whose sessions and topology the test sets; every
// change fires one notifier, and `extraSources` further topology sources
// add one signal each.
class fakeAppState final : public AppState, public TopologySourcesObserver {
 public:
  explicit fakeAppState(int extraSources = 0) : extraSources_(extraSources) {}

  std::pair<uint64_t, std::optional<transport::Message>> LoadSessions() override {
    std::lock_guard lock(mu_);
    if (version_ == 0) return {0, std::nullopt};
    return {version_, transport::SessionsStateMessage(sessions_)};
  }
  std::pair<uint64_t, std::optional<transport::TopologyStateData>> LoadTopology() override {
    std::lock_guard lock(mu_);
    if (version_ == 0) return {0, std::nullopt};
    return {version_, transport::TopologyStateData{version_, topology_, ""}};
  }
  std::pair<uint64_t, base::Signal> ObserveSessions() override { return observe(); }
  std::pair<uint64_t, base::Signal> ObserveTopology() override { return observe(); }
  std::vector<base::Signal> ObserveTopologySources(std::vector<base::Signal> signals) override {
    for (int i = 0; i < extraSources_; ++i) signals.push_back(sources_.Observe().changed);
    return signals;
  }

  // One more session named `name`; the state's version grows by one.
  void AddSession(const std::string& name) {
    {
      std::lock_guard lock(mu_);
      ++version_;
      transport::SessionDTO s;
      s.SID = name;
      s.Name = name;
      s.Backend = "tmux";
      sessions_.push_back(s);
      transport::TopologySession t;
      t.SID = name;
      t.Backend = "tmux";
      transport::WindowDTO w;
      w.WindowID = "@1";
      t.Windows.push_back(w);
      topology_.push_back(t);
    }
    changes_.Notify();
  }
  // A source signal fires without any change.
  void TouchSources() { sources_.Notify(); }

 private:
  std::pair<uint64_t, base::Signal> observe() {
    auto o = changes_.Observe();
    return {o.count, o.changed};
  }

  const int extraSources_;
  std::mutex mu_;
  uint64_t version_ = 0;
  std::vector<transport::SessionDTO> sessions_;
  std::vector<transport::TopologySession> topology_;
  base::Notifier changes_;
  base::Notifier sources_;
};

// The application state without an aggregator (or after it closed): no
// state, a sessions signal that has already fired, no topology signal.
class closedAppState final : public AppState {
 public:
  std::pair<uint64_t, std::optional<transport::Message>> LoadSessions() override { return {0, std::nullopt}; }
  std::pair<uint64_t, std::optional<transport::TopologyStateData>> LoadTopology() override {
    return {0, std::nullopt};
  }
  std::pair<uint64_t, base::Signal> ObserveSessions() override { return {0, base::FiredSignal()}; }
  std::pair<uint64_t, base::Signal> ObserveTopology() override { return {0, nullptr}; }
};

// A terminal session's published pane and window state and its event
// publisher.
class fakeSession final : public sessionhandle::State, public sessionhandle::Events {
 public:
  Loaded LoadPaneState() override { return pane.Load(); }
  Loaded LoadSizeState() override { return {0, std::nullopt}; }
  Loaded LoadWindowState() override { return window.Load(); }
  state::Notifier& StateNotifier() override { return notifier; }
  int64_t SubscribeEvents(const std::shared_ptr<transport::EventQueue>& q) override { return subs.Subscribe(q); }
  void UnsubscribeEvents(int64_t id) override { subs.Unsubscribe(id); }

  void PublishPanes(const std::string& title) {
    transport::PaneDTO p;
    p.ID = "%1";
    p.Title = title;
    pane.Publish(transport::PaneStateMessage({p}));
    notifier.Bump();
  }

  state::Store pane, window;
  state::Notifier notifier;
  transport::Subscribers subs;
};

// A lease over one terminal (s1, %1) of `session`; visibility changes are
// reported on `visibility`.
class sessionLease final : public TerminalLease {
 public:
  explicit sessionLease(std::shared_ptr<fakeSession> session) : session_(std::move(session)) {}
  base::Error Close(const base::Context&) override { return {}; }
  base::Error Input(const base::Context&, const TerminalTargetV3&, const TerminalInputDataV3&) override { return {}; }
  base::Error Resize(const base::Context&, const TerminalTargetV3&, uint16_t, uint16_t, bool) override { return {}; }
  base::Result<TerminalTargetV3> ResolveOpenTarget(const base::Context&, const TerminalOpenRequestV3&) override {
    return Pane("s1", "%1");
  }
  base::Result<TerminalScreen> SelectTarget(const base::Context&, const TerminalTargetV3& t, uint16_t, uint16_t,
                                            bool) override {
    TerminalScreen s;
    s.Target = t;
    s.Screen = "x";
    s.Output = output;
    s.State = session_;
    s.Events = session_;
    return s;
  }
  base::Error ValidateTarget(const base::Context&, const TerminalTargetV3&) override { return {}; }
  base::Error Visibility(const base::Context&, const TerminalTargetV3&, bool v) override {
    visibility.TrySend(v);
    return {};
  }

  base::Chan<TerminalOutput> output{8};
  base::Chan<bool> visibility{8};

 private:
  std::shared_ptr<fakeSession> session_;
};

class oneHint final : public AgentConfigHintSource {
 public:
  std::vector<transport::TUIHintDTO> ClaimTUIHints() override {
    if (claimed_) return {};
    claimed_ = true;
    return {{"agent", "fix it", "faq", "agent_config"}};
  }

 private:
  bool claimed_ = false;
};

// A connection with one steady terminal "t1" over `lease`.
struct stateConn {
  stateConn(std::shared_ptr<AppState> app, std::shared_ptr<TerminalLease> lease,
            std::shared_ptr<AgentConfigHintSource> hints = nullptr)
      : h(HarnessOptions{.backend = std::make_shared<DirectBackend>(std::move(lease)),
                         .appState = std::move(app),
                         .agentConfigHints = std::move(hints)}) {
    auto dialed = h.Dial();
    EXPECT_TRUE(dialed.ok());
    c = *dialed;
    mc = h.Accepted();
    EXPECT_TRUE(c.Read().has_flow_config());
  }

  void Present() {
    c.Send(Open("t1", 1, "s1"));
    for (int i = 0; i < 4; i++) (void)c.ReadTerminal();  // opened, begin, output, end
    c.Send(Presented("t1", 1, Pane("s1", "%1"), 1));
  }
  void OpenSteady() {
    Present();
    ASSERT_TRUE(c.ReadTerminal().has_switch_complete());
  }
  std::shared_ptr<detail::terminalChannel> Channel() {
    auto all = mc->terminals().snapshot();
    return all.empty() ? nullptr : all.front();
  }
  void SetVisible(bool v) {
    wire::ClientFrame f;
    f.mutable_terminal()->set_terminal_id("t1");
    f.mutable_terminal()->set_generation(1);
    f.mutable_terminal()->mutable_visibility()->set_visible(v);
    c.Send(f);
  }

  Harness h;
  Client c;
  std::shared_ptr<detail::MultiplexConnection> mc;
};

TEST(StateFrameTest, MessagesBecomeFramesOfTheTerminalsSession) {
  transport::TerminalBellDTO bell;
  bell.SessionSID = "$9";
  bell.PaneID = "%3";
  bell.PaneIndex = 2;
  bell.Source = "control";
  bell.Exact = true;
  transport::TerminalNotificationDTO note;
  note.SessionSID = "$9";
  note.Title = "bad \xff title";
  note.SessionName = "main";
  transport::Message withError = transport::SessionsStateMessage({});
  transport::Message bare, unknown;
  bare.Type = "terminal_bell";
  unknown.Type = "ctl_resize";
  withError.Error = "half \xc3";

  struct Case {
    std::string name;
    transport::Message msg;
    std::string want;  // ShortDebugString of the frame; "" for none
  };
  const Case cases[] = {
      {"bell of another session", transport::TerminalBellMessage(bell),
       R"(terminal_bell { session_sid: "s1" pane_id: "%3" pane_index: 2 source: "control" exact: true })"},
      {"notification without body", transport::TerminalNotificationMessage(note),
       "terminal_notification { session_sid: \"s1\" session_name: \"main\" title: \"bad \\357\\277\\275 title\" }"},
      {"hint of another kind", transport::TUIHintMessage({"n", "s", "f", "other"}),
       R"(tui_hint { sid: "s1" name: "n" suggestion: "s" faq_anchor: "f" })"},
      {"osc leak hint", transport::TUIHintMessage({"n", "", "", "osc_leak"}),
       R"(tui_hint { sid: "s1" name: "n" kind: TUI_HINT_KIND_OSC_LEAK })"},
      {"sessions with a broken error", withError, "sessions_state { sid: \"s1\" error: \"half \\357\\277\\275\" }"},
      {"bell without its record", bare, ""},
      {"unknown type", unknown, ""},
  };
  for (const auto& tc : cases) {
    wire::ServerFrame f;
    const bool ok = detail::newStateOutboundFrame("s1", tc.msg, &f);
    EXPECT_EQ(ok, !tc.want.empty()) << tc.name;
    if (ok) {
      EXPECT_EQ(f.ShortDebugString(), tc.want) << tc.name;
    }
  }

  transport::WindowDTO window;
  window.WindowID = "@1";
  transport::TopologySession ts{"$1", "srv", "tmux", "inst", {window}, {}};
  wire::ServerFrame topo;
  detail::newTopologyStateOutboundFrame("s1", 7, {ts}, "", &topo);
  EXPECT_EQ(topo.topology_state().revision(), 7u);
  EXPECT_FALSE(topo.topology_state().has_error());
  ASSERT_EQ(topo.topology_state().sessions_size(), 1);
  EXPECT_EQ(topo.topology_state().sessions(0).backend_instance_id(), "inst");
  EXPECT_EQ(topo.topology_state().sessions(0).windows(0).window_id(), "@1");
}

// A projector whose version the test moves.
class countingProjector final : public TopologyProjector, public TopologyProjectionObserver {
 public:
  transport::TopologyStateData ProjectTopology(const transport::TopologyStateData& data) override {
    transport::TopologyStateData out = data;
    out.Error = "projection " + std::to_string(version);
    return out;
  }
  std::pair<uint64_t, base::Signal> ObserveTopologyProjection() override { return {version, nullptr}; }
  uint64_t version = 1;
};

TEST(StateSubscriptionTest, VersionsKeepStaleStateOut) {
  auto session = std::make_shared<fakeSession>();
  auto app = std::make_shared<fakeAppState>();
  auto projector = std::make_shared<countingProjector>();
  detail::terminalStateSubscription s;
  s.target = Pane("s1", "%1");
  s.source = session;
  s.app = app;
  s.projector = projector;
  s.queue = transport::NewEventQueueWithSharedBudget("s1", nullptr);
  auto next = [&]() -> std::optional<transport::Event> {
    auto lease = s.queue->PullNextLease();
    if (!lease) return std::nullopt;
    lease->Release();
    return lease->event;
  };

  // Pane states: a newer version replaces the queued one in place; the
  // version already queued is not queued again.
  for (int i = 0; i < 5; i++) session->PublishPanes("v" + std::to_string(i + 1));
  s.loadSession();
  s.loadSession();
  EXPECT_EQ(s.queue->Len(), 1u);
  session->PublishPanes("v6");
  s.loadSession();
  ASSERT_EQ(s.queue->Len(), 1u);
  auto pane = next();
  ASSERT_TRUE(pane);
  EXPECT_EQ(pane->StateVersion, 6u);
  EXPECT_EQ(pane->Message.Panes[0].Title, "v6");

  // The topology goes out once per version, and again, projected anew,
  // when only the projection changed.
  app->AddSession("a");
  s.observeApp();
  s.loadApp();
  s.loadApp();
  ASSERT_EQ(s.queue->Len(), 2u);
  EXPECT_EQ(next()->Message.Type, "sessions_state");
  EXPECT_EQ(next()->TopologyState->Error, "projection 1");
  projector->version = 2;
  s.observeApp();
  s.loadApp();
  auto again = next();
  ASSERT_TRUE(again && again->TopologyState);
  EXPECT_EQ(again->StateVersion, 1u);
  EXPECT_EQ(again->TopologyState->Error, "projection 2");
  EXPECT_FALSE(next());
}

TEST(StateSubscriptionTest, RefusedStateClosesTheSubscription) {
  auto session = std::make_shared<fakeSession>();
  detail::terminalStateSubscription s;
  s.target = Pane("s1", "%1");
  s.source = session;
  s.queue = transport::detail::newEventQueueWithLimitsAndBudget(8, 4096, nullptr);
  session->PublishPanes(std::string(8192, 't'));
  s.loadSession();
  EXPECT_EQ(s.paneVersion, 0u);
  auto lease = s.queue->PullNextLease();
  ASSERT_TRUE(lease);
  lease->Release();
  EXPECT_EQ(lease->event.Kind, transport::EventKind::kClose);
  EXPECT_EQ(lease->event.CloseCode, 1013);
  EXPECT_EQ(lease->event.CloseText, "state queue full");
}

TEST(StateDeliveryTest, SessionsAndTopologyFollowTheAppState) {
  auto app = std::make_shared<fakeAppState>();
  app->AddSession("a");
  auto session = std::make_shared<fakeSession>();
  stateConn conn(app, std::make_shared<sessionLease>(session));
  conn.OpenSteady();

  // The state of the presented terminal follows its completion.
  auto f = conn.c.Read();
  ASSERT_TRUE(f.has_sessions_state()) << f.ShortDebugString();
  EXPECT_EQ(f.sessions_state().sid(), "s1");
  EXPECT_EQ(f.sessions_state().sessions_size(), 1);
  f = conn.c.Read();
  ASSERT_TRUE(f.has_topology_state()) << f.ShortDebugString();
  EXPECT_EQ(f.topology_state().revision(), 1u);

  // A source signal without a change sends nothing; the next change sends
  // both states with the new version.
  app->TouchSources();
  app->AddSession("b");
  f = conn.c.Read();
  ASSERT_TRUE(f.has_sessions_state()) << f.ShortDebugString();
  EXPECT_EQ(f.sessions_state().sessions_size(), 2);
  f = conn.c.Read();
  ASSERT_TRUE(f.has_topology_state()) << f.ShortDebugString();
  EXPECT_EQ(f.topology_state().revision(), 2u);
}

TEST(StateDeliveryTest, IdleLoopWithoutAggregatorWakesOnlyForEvents) {
  // A fired signal handed out by a closed notifier must not keep the loop
  // busy: the loop wakes for no state at all, yet still serves commands.
  auto lease = std::make_shared<sessionLease>(std::make_shared<fakeSession>());
  stateConn conn(std::make_shared<closedAppState>(), lease);
  conn.OpenSteady();
  conn.SetVisible(false);
  std::optional<bool> seen;
  while ((seen = lease->visibility.RecvUntil(Within(10 * base::Second))) && *seen) {
  }
  ASSERT_EQ(seen, std::optional<bool>(false));
  auto ch = conn.Channel();
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->stateWakeups.load(), 0u);

  // A live application state wakes it once per change.
  auto app = std::make_shared<fakeAppState>();
  auto session = std::make_shared<fakeSession>();
  stateConn live(app, std::make_shared<sessionLease>(session));
  live.OpenSteady();
  app->AddSession("a");
  ASSERT_TRUE(live.c.Read().has_sessions_state());
  ASSERT_TRUE(live.c.Read().has_topology_state());
  EXPECT_EQ(live.Channel()->stateWakeups.load(), 1u);
}

TEST(StateDeliveryTest, AtMostEightAppNotifiers) {
  // Sessions and topology take two places; six more sources fit, seven
  // fail the connection once the subscription is drained.
  {
    auto app = std::make_shared<fakeAppState>(6);
    app->AddSession("a");
    stateConn conn(app, std::make_shared<sessionLease>(std::make_shared<fakeSession>()));
    conn.OpenSteady();
    EXPECT_TRUE(conn.c.Read().has_sessions_state());
  }
  {
    auto app = std::make_shared<fakeAppState>(7);
    app->AddSession("a");
    stateConn conn(app, std::make_shared<sessionLease>(std::make_shared<fakeSession>()));
    conn.Present();
    EXPECT_EQ(conn.c.ReadClose().first, 0);  // closed without a close frame
  }
}

TEST(StateDeliveryTest, SessionStateHintsAndEndOfSession) {
  auto app = std::make_shared<fakeAppState>();
  app->AddSession("a");
  auto session = std::make_shared<fakeSession>();
  session->PublishPanes("first");
  stateConn conn(app, std::make_shared<sessionLease>(session), std::make_shared<oneHint>());
  conn.OpenSteady();

  auto f = conn.c.Read();
  ASSERT_TRUE(f.has_tui_hint()) << f.ShortDebugString();
  EXPECT_EQ(f.tui_hint().kind(), wire::TUI_HINT_KIND_AGENT_CONFIG);
  f = conn.c.Read();
  ASSERT_TRUE(f.has_pane_state()) << f.ShortDebugString();
  EXPECT_EQ(f.pane_state().panes(0).title(), "first");
  EXPECT_TRUE(conn.c.Read().has_sessions_state());
  EXPECT_TRUE(conn.c.Read().has_topology_state());

  // Bells and notifications of the session; a message without a frame is
  // dropped, so the next frame is the pane change after it.
  transport::TerminalBellDTO bell;
  bell.SessionSID = "$other";
  bell.Source = "pty";
  session->subs.PublishText(transport::TerminalBellMessage(bell));
  transport::TerminalNotificationDTO note;
  note.Title = "done";
  session->subs.PublishText(transport::TerminalNotificationMessage(note));
  transport::Message resize;
  resize.Type = "ctl_resize";
  session->subs.PublishText(resize);
  session->PublishPanes("second");
  f = conn.c.Read();
  ASSERT_TRUE(f.has_terminal_bell()) << f.ShortDebugString();
  EXPECT_EQ(f.terminal_bell().session_sid(), "s1");
  f = conn.c.Read();
  ASSERT_TRUE(f.has_terminal_notification()) << f.ShortDebugString();
  EXPECT_FALSE(f.terminal_notification().has_body());
  f = conn.c.Read();
  ASSERT_TRUE(f.has_pane_state()) << f.ShortDebugString();
  EXPECT_EQ(f.pane_state().panes(0).title(), "second");

  // The session ends: the terminal is gone, the catalogue keeps flowing.
  session->subs.PublishCloseReason(transport::kCloseReasonTargetGone);
  auto failed = conn.c.ReadTerminal();
  ASSERT_TRUE(failed.has_switch_failed()) << failed.ShortDebugString();
  EXPECT_EQ(failed.switch_failed().code(), wire::TERMINAL_SWITCH_FAILURE_CODE_TARGET_NOT_FOUND);
  EXPECT_TRUE(conn.c.Read().has_sessions_state());
  EXPECT_TRUE(conn.c.Read().has_topology_state());
  app->AddSession("b");
  f = conn.c.Read();
  ASSERT_TRUE(f.has_sessions_state()) << f.ShortDebugString();
  EXPECT_EQ(f.sessions_state().sessions_size(), 2);
}

}  // namespace
}  // namespace corvanta::wsapi
