// Test fixtures of this package: a provider and lease written from the
// backend interfaces, a server on a loopback port that hands every request a
// device principal, and a client that speaks the frame format.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync/chan.h"
#include "base/sync/timer.h"
#include "server/internal/auth/auth.h"
#include "server/internal/netadapter/testutil.h"
#include "server/internal/netadapter/websocket.h"
#include "server/internal/sessionhandle/handle.h"
#include "server/internal/wirepb/multiplex.pb.h"
#include "server/internal/wsapi/channel.h"
#include "server/internal/wsapi/connection.h"
#include "server/internal/wsapi/wsapi.h"

namespace corvanta::wsapi::testfake {

inline const std::string kServerID = "srv-1";
inline const std::string kInstance = "tmux-inst-1";

// A signal that fires `d` from now on the real clock: a bound on waits for
// events, never a timer under test.
inline base::Signal Within(base::Duration d) {
  base::Signal s;
  static_cast<void>(base::AfterFunc(base::RealClock(), d, [s] { s.Fire(); }));
  return s;
}

inline TerminalTargetV3 Pane(std::string session, std::string pane, std::string instance = kInstance) {
  return {kServerID, "tmux", std::move(instance), std::move(session), "@1", "", "", std::move(pane)};
}

// A tmux-shaped lease; records its calls and hands out screens whose live
// output the test feeds.
class FakeLease final : public TerminalLease, public TerminalBackgroundLease {
 public:
  base::Error Close(const base::Context&) override { return record("close", closeErr); }
  base::Error Input(const base::Context&, const TerminalTargetV3&, const TerminalInputDataV3& in) override {
    return record("input " + in.Kind + " " + in.Text + in.Data, {});
  }
  base::Error Resize(const base::Context&, const TerminalTargetV3&, uint16_t c, uint16_t r, bool lock) override {
    return record(base::Sprintf("resize %dx%d lock=%t", c, r, lock), {});
  }
  base::Result<TerminalTargetV3> ResolveOpenTarget(const base::Context& ctx, const TerminalOpenRequestV3&) override {
    record("resolve", {});
    if (auto err = waitGate(ctx)) return err;
    return Pane("s1", "%1");
  }
  base::Result<TerminalScreen> SelectTarget(const base::Context& ctx, const TerminalTargetV3& t, uint16_t c,
                                            uint16_t r, bool lock) override {
    return select(ctx, t, base::Sprintf("select %s %dx%d lock=%t", t.PaneID, c, r, lock));
  }
  base::Error ValidateTarget(const base::Context&, const TerminalTargetV3&) override { return {}; }
  base::Error Visibility(const base::Context&, const TerminalTargetV3&, bool v) override {
    return record(base::Sprintf("visible %t", v), {});
  }
  base::Result<TerminalScreen> SelectTargetWithBackground(const base::Context& ctx, const TerminalTargetV3& t,
                                                          uint16_t c, uint16_t r, bool lock,
                                                          const std::string& bg) override {
    return select(ctx, t, base::Sprintf("select %s %dx%d lock=%t bg=%s", t.PaneID, c, r, lock, bg));
  }
  base::Error SetBackground(const base::Context&, const TerminalTargetV3&, const std::string& bg) override {
    return record("set_bg " + bg, {});
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::string screen = "hello";
  base::Chan<TerminalOutput> output{64};
  base::Error closeErr;
  // When set, resolutions and selections wait for it (or for their scope) before answering.
  base::Signal selectGate = nullptr;
  base::Chan<std::string> entered{64};
  // When set, screens come back for this target instead of the requested one.
  std::optional<TerminalTargetV3> answerAs;

 private:
  base::Error record(std::string call, base::Error err) {
    {
      std::lock_guard lock(mu);
      calls.push_back(call);
    }
    entered.TrySend(call);
    return err;
  }
  base::Error waitGate(const base::Context& ctx) {
    if (!selectGate) return {};
    base::Select({base::SignalCase(selectGate), base::SignalCase(ctx.Done())});
    return ctx.Err();
  }
  base::Result<TerminalScreen> select(const base::Context& ctx, const TerminalTargetV3& t, std::string call) {
    record(std::move(call), {});
    if (auto err = waitGate(ctx)) return err;
    TerminalScreen s;
    s.Target = answerAs.value_or(t);
    s.Screen = screen;
    s.Output = output;
    return s;
  }
};

// The tmux provider of the router: sessions "s1" and "s2" exist in
// instance kInstance; every other instance is stale.
class FakeProvider final : public TerminalTargetProvider, public TerminalBackgroundBackend {
 public:
  TerminalLeaseResult OpenTerminal(const base::Context&, const std::string&) override {
    auto lease = std::make_shared<FakeLease>();
    leases.TrySend(lease);
    return {lease, {}};
  }
  base::Result<TerminalTargetV3> ResolveOpenTargetInSession(const base::Context&,
                                                            const sessionmux::StringTarget& session,
                                                            const std::optional<TerminalTargetV3>&) override {
    if (auto err = check(session.BackendInstanceID, session.SessionID)) return err;
    return Pane(session.SessionID, "%1");
  }
  base::Error ValidateTarget(const base::Context&, const TerminalTargetV3& t) override {
    return check(t.BackendInstanceID, t.SessionID);
  }
  bool SupportsTerminalBackground() const override { return true; }

  base::Chan<std::shared_ptr<FakeLease>> leases{64};

 private:
  static base::Error check(const std::string& instance, const std::string& session) {
    if (instance != kInstance) return NewTerminalTargetError(kCodeStaleBackendInstance);
    if (session != "s1" && session != "s2") return NewTerminalTargetError(kCodeTargetNotFound);
    return {};
  }
};

class NullAppState final : public AppState {
 public:
  std::pair<uint64_t, std::optional<transport::Message>> LoadSessions() override { return {0, std::nullopt}; }
  std::pair<uint64_t, std::optional<transport::TopologyStateData>> LoadTopology() override {
    return {0, std::nullopt};
  }
  std::pair<uint64_t, base::Signal> ObserveSessions() override { return {0, base::Signal()}; }
  std::pair<uint64_t, base::Signal> ObserveTopology() override { return {0, base::Signal()}; }
};

// Admits everyone and hands the registered connections to the test.
class FakeLimits final : public ConnLimits {
 public:
  bool AcquireSlot() override { return true; }
  void RegisterActive(std::shared_ptr<Connection> c) override {
    {
      std::lock_guard lock(mu);
      ++active;
    }
    registered.TrySend(std::move(c));
  }
  void ReleaseSlot() override {}
  void UnregisterActive(std::shared_ptr<Connection>) override {
    {
      std::lock_guard lock(mu);
      --active;
    }
    unregistered.TrySend(0);
    changed.Notify();
  }

  // Waits until every connection has ended, then lets go of them.
  void AwaitIdle() {
    for (;;) {
      auto obs = changed.Observe();
      {
        std::lock_guard lock(mu);
        if (active == 0) break;
      }
      if (!obs.changed.WaitFor(20 * base::Second)) {
        ADD_FAILURE() << "connections still active";
        break;
      }
    }
    while (registered.TryRecv()) {
    }
  }

  base::Chan<std::shared_ptr<Connection>> registered{64};
  base::Chan<int> unregistered{64};

 private:
  std::mutex mu;
  int active = 0;
  base::Notifier changed;
};

struct Client {
  std::shared_ptr<netadapter::WsConn> ws;

  void Send(const wire::ClientFrame& f) const {
    std::string data(1, '\0');
    data += f.SerializeAsString();
    ASSERT_FALSE(ws->WriteMessage(netadapter::MessageType::kBinary, data));
  }
  // The next message, given a minute: each read is bounded, not the whole
  // connection, so a slow but working exchange on a loaded machine is not cut.
  base::Result<netadapter::WsMessage> ReadBounded() const {
    ws->SetReadDeadline(base::Time::Now().Add(base::Minute));
    return ws->ReadMessage();
  }
  // The next server frame; fails the test on a close or error.
  wire::ServerFrame Read() const {
    wire::ServerFrame f;
    auto m = ReadBounded();
    EXPECT_TRUE(m.ok()) << m.error().Message();
    if (m.ok()) {
      EXPECT_EQ(m->data.substr(0, 1), std::string(1, '\0'));
      EXPECT_TRUE(f.ParseFromString(m->data.substr(1)));
    }
    return f;
  }
  wire::TerminalServerMessage ReadTerminal() const {
    auto f = Read();
    EXPECT_TRUE(f.has_terminal()) << f.ShortDebugString();
    return f.terminal();
  }
  // Reads until the connection ends; the close frame's code and text, or
  // code 0 without one.
  std::pair<int, std::string> ReadClose() const {
    for (;;) {
      auto m = ReadBounded();
      if (m.ok()) continue;
      if (auto* c = base::As<netadapter::CloseError>(m.error())) return {c->code(), c->text()};
      return {0, m.error().Message()};
    }
  }
};

struct HarnessOptions {
  bool anonymous = false;
  const base::Clock* clock = nullptr;
  base::Duration readTimeout = base::Hour;
  bool noBackend = false;
  std::shared_ptr<TerminalBackend> backend = nullptr;  // instead of the router
  std::shared_ptr<AgentChangeSource> agentChanges = nullptr;
  std::shared_ptr<linkdelay::Probe> probe = nullptr;   // put into every request
  std::shared_ptr<AppState> appState = nullptr;        // NullAppState when absent
  std::shared_ptr<AgentConfigHintSource> agentConfigHints = nullptr;
};

// A link delay probe whose outstanding probe the test sets.
class FakeProbe final : public linkdelay::Probe {
 public:
  void EnableProbes() override {
    std::lock_guard lock(mu);
    ++enabled;
  }
  base::Time OutstandingSince() override {
    std::lock_guard lock(mu);
    return since;
  }
  void Set(base::Time t) {
    std::lock_guard lock(mu);
    since = t;
  }
  int Enabled() {
    std::lock_guard lock(mu);
    return enabled;
  }

 private:
  std::mutex mu;
  base::Time since;
  int enabled = 0;
};

// Hands out one given lease.
class DirectBackend final : public TerminalBackend {
 public:
  explicit DirectBackend(std::shared_ptr<TerminalLease> lease) : lease_(std::move(lease)) {}
  TerminalLeaseResult OpenTerminal(const base::Context&, const std::string&) override { return {lease_, {}}; }

 private:
  std::shared_ptr<TerminalLease> lease_;
};

class Harness {
 public:
  explicit Harness(HarnessOptions o = {}) : provider(std::make_shared<FakeProvider>()), limits(std::make_shared<FakeLimits>()) {
    Deps deps;
    deps.ReadTimeout = o.readTimeout;
    deps.Limits = limits;
    deps.AppState = o.appState ? o.appState : std::make_shared<NullAppState>();
    deps.AgentConfigHints = o.agentConfigHints;
    deps.Clock = o.clock;
    deps.AgentChanges = o.agentChanges;
    if (o.backend) {
      deps.TerminalBackend = o.backend;
    } else if (!o.noBackend) {
      deps.TerminalBackend = NewTerminalBackendRouter(kServerID, {{"tmux", provider}}, nullptr);
    }
    auto handler = std::make_shared<MultiplexHandler>(deps);
    const bool anonymous = o.anonymous;
    auto probe = o.probe;
    server = std::make_unique<netadapter::testutil::LoopbackServer>(std::make_shared<netadapter::HandlerFunc>(
        [handler, anonymous, probe](netadapter::ResponseWriter& w, netadapter::Request& r) {
          if (probe) r.ctx = linkdelay::WithProbe(r.ctx, probe);
          if (!anonymous) {
            auto p = auth::NewDevicePrincipalForServer("device-1", std::string(64, 'a'), std::string(64, 'b'));
            r.ctx = auth::ContextWithPrincipal(r.ctx, *p);
          }
          handler->ServeHTTP(w, r);
        }));
  }

  // Connections end when their clients have gone; the server is stopped
  // only after that.
  ~Harness() {
    limits->AwaitIdle();
    server.reset();
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  base::Result<Client> Dial(std::vector<std::string> protocols = {"corvanta.v3"}) {
    netadapter::WsDialOptions o;
    o.subprotocols = std::move(protocols);
    auto ws = netadapter::DialWebSocket(server->URL("ws", "/v3/ws"), o);
    if (!ws.ok()) return ws.error();
    return Client{*ws};
  }

  // The server side of the next connection.
  std::shared_ptr<detail::MultiplexConnection> Accepted() {
    auto c = limits->registered.RecvUntil(Within(20 * base::Second));
    EXPECT_TRUE(c.has_value());
    return c ? std::dynamic_pointer_cast<detail::MultiplexConnection>(*c) : nullptr;
  }

  std::shared_ptr<FakeProvider> provider;
  std::shared_ptr<FakeLimits> limits;
  std::unique_ptr<netadapter::testutil::LoopbackServer> server;
};

// Client frames.
inline wire::ClientFrame Open(const std::string& id, uint64_t gen, const std::string& sid,
                              const std::string& instance = kInstance) {
  wire::ClientFrame f;
  auto* t = f.mutable_terminal();
  t->set_terminal_id(id);
  t->set_generation(gen);
  auto* o = t->mutable_open();
  o->set_cols(80);
  o->set_rows(24);
  o->set_sid(sid);
  o->set_backend("tmux");
  o->set_backend_instance_id(instance);
  o->add_caps(wire::TERMINAL_CAPABILITY_TARGET_SWITCH_V1);
  o->add_caps(wire::TERMINAL_CAPABILITY_TARGET_CAPABILITIES_V1);
  return f;
}

inline wire::ClientFrame Presented(const std::string& id, uint64_t gen, const TerminalTargetV3& target,
                                   uint64_t finalSeq) {
  wire::ClientFrame f;
  auto* t = f.mutable_terminal();
  t->set_terminal_id(id);
  t->set_generation(gen);
  auto* p = t->mutable_screen_presented();
  *p->mutable_target() = detail::terminalTargetToWire(target);
  p->set_phase(wire::TERMINAL_SCREEN_PHASE_TARGET);
  p->set_final_seq(finalSeq);
  return f;
}

inline wire::ClientFrame SetLiveMode(wire::LiveMode mode) {
  wire::ClientFrame f;
  f.mutable_set_live_mode()->set_mode(mode);
  return f;
}

inline wire::ClientFrame Overload(int64_t generation, wire::LiveModeReason reason) {
  wire::ClientFrame f;
  f.mutable_live_overload()->set_generation(generation);
  f.mutable_live_overload()->set_reason(reason);
  return f;
}

inline wire::ClientFrame FlowUpdate(int64_t windowFrames) {
  wire::ClientFrame f;
  f.mutable_flow_update()->set_window_bytes(1 << 20);
  f.mutable_flow_update()->set_window_frames(windowFrames);
  return f;
}

// Opens terminal `id` on session s1 and presents its screen; the channel is
// then steady and its lease is returned.
inline std::shared_ptr<FakeLease> OpenSteady(Harness& h, const Client& c, const std::string& id) {
  c.Send(Open(id, 1, "s1"));
  for (int i = 0; i < 4; i++) (void)c.ReadTerminal();  // opened, begin, output, end
  c.Send(Presented(id, 1, Pane("s1", "%1"), 1));
  EXPECT_TRUE(c.ReadTerminal().has_switch_complete());
  return h.provider->leases.RecvUntil(Within(10 * base::Second)).value_or(nullptr);
}

inline wire::ClientFrame Switch(const std::string& id, uint64_t gen, const TerminalTargetV3& target) {
  wire::ClientFrame f;
  auto* t = f.mutable_terminal();
  t->set_terminal_id(id);
  t->set_generation(gen);
  *t->mutable_switch_target()->mutable_target() = detail::terminalTargetToWire(target);
  return f;
}

// --- focus, follow and size reports ---

// Session state whose changes the test announces.
class FakeSessionState final : public sessionhandle::State {
 public:
  Loaded LoadPaneState() override { return {0, std::nullopt}; }
  Loaded LoadSizeState() override { return {0, std::nullopt}; }
  Loaded LoadWindowState() override { return {0, std::nullopt}; }
  state::Notifier& StateNotifier() override { return notifier; }

  state::Notifier notifier;
};

// A lease that can move its focus while its stream keeps running, follows
// the backend's own focus and reports the size the terminal really has.
class FakeFocusLease final : public TerminalLease,
                             public TerminalContinuousSwitchLease,
                             public TerminalFollowLease,
                             public TerminalSizeReportLease {
 public:
  base::Error Close(const base::Context&) override { return record("close"); }
  base::Error Input(const base::Context&, const TerminalTargetV3& t, const TerminalInputDataV3& in) override {
    return record("input " + t.PaneID + " " + in.Text);
  }
  base::Error Resize(const base::Context&, const TerminalTargetV3&, uint16_t c, uint16_t r, bool) override {
    std::lock_guard lock(mu);
    // The terminal cannot grow past 50 rows.
    size = {c, std::min<uint16_t>(r, 50), true};
    return recordLocked(base::Sprintf("resize %dx%d", c, r));
  }
  base::Result<TerminalTargetV3> ResolveOpenTarget(const base::Context&, const TerminalOpenRequestV3&) override {
    return Pane("s1", "%1");
  }
  base::Result<TerminalScreen> SelectTarget(const base::Context&, const TerminalTargetV3& t, uint16_t, uint16_t,
                                            bool) override {
    std::lock_guard lock(mu);
    focused = t;
    recordLocked("select " + t.PaneID);
    TerminalScreen s;
    s.Target = t;
    s.Screen = "screen";
    s.Output = output;
    s.State = state;
    return s;
  }
  base::Error ValidateTarget(const base::Context&, const TerminalTargetV3&) override { return {}; }
  base::Error Visibility(const base::Context&, const TerminalTargetV3&, bool) override { return {}; }
  base::Error ForceResizeOnTabEnter(const base::Context&, const TerminalTargetV3& t, uint16_t c, uint16_t r,
                                    bool lock) override {
    std::lock_guard l(mu);
    recordLocked(base::Sprintf("tab_enter %s %dx%d lock=%t", t.PaneID, c, r, lock));
    return tabErr;
  }
  base::Error FocusTarget(const base::Context&, const TerminalTargetV3& t) override {
    std::lock_guard lock(mu);
    recordLocked("focus " + t.PaneID);
    if (!focusErr) focused = t;
    return focusErr;
  }
  base::Result<bool> ProbeContinuousSwitch(const base::Context&, const TerminalTargetV3&) override { return true; }
  FollowedTarget SyncFollowedTarget(const base::Context&) override {
    std::lock_guard lock(mu);
    recordLocked("sync");
    return {focused, false, {}};
  }
  base::Result<TerminalEffectiveSize> EffectiveTerminalSize(const base::Context&, const TerminalTargetV3&) override {
    std::lock_guard lock(mu);
    if (sizeUnknown) return TerminalEffectiveSize{};
    return size;
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  TerminalTargetV3 focused;  // what the backend shows
  TerminalEffectiveSize size{100, 40, true};
  bool sizeUnknown = false;
  base::Error focusErr, tabErr;
  base::Chan<TerminalOutput> output{64};
  base::Chan<std::string> entered{256};
  std::shared_ptr<FakeSessionState> state = std::make_shared<FakeSessionState>();

 private:
  base::Error record(std::string call) {
    std::lock_guard lock(mu);
    return recordLocked(std::move(call));
  }
  base::Error recordLocked(std::string call) {
    calls.push_back(call);
    entered.TrySend(std::move(call));
    return {};
  }
};

// The provider of FakeFocusLease; validations can be held.
class FakeFocusProvider final : public TerminalTargetProvider,
                                public TerminalFollowBackend,
                                public TerminalSizeReportBackend,
                                public SizePollProvider {
 public:
  TerminalLeaseResult OpenTerminal(const base::Context&, const std::string&) override { return {lease, {}}; }
  base::Result<TerminalTargetV3> ResolveOpenTargetInSession(const base::Context&,
                                                            const sessionmux::StringTarget& session,
                                                            const std::optional<TerminalTargetV3>&) override {
    return Pane(session.SessionID, "%1");
  }
  base::Error ValidateTarget(const base::Context& ctx, const TerminalTargetV3& t) override {
    base::Signal gate = nullptr;
    {
      std::lock_guard lock(mu);
      gate = validateGate;
    }
    validating.TrySend(t.PaneID);
    if (gate) base::Select({base::SignalCase(gate), base::SignalCase(ctx.Done())});
    return ctx.Err();
  }
  // Makes validations from now on wait for the returned signal.
  base::Signal HoldValidations() {
    std::lock_guard lock(mu);
    validateGate = base::Signal();
    return validateGate;
  }
  bool SupportsTerminalFollow() const override { return true; }
  bool SupportsTerminalSizeReport() const override { return true; }
  base::Duration SizePollInterval() const override { return pollInterval; }

  std::shared_ptr<FakeFocusLease> lease = std::make_shared<FakeFocusLease>();
  base::Chan<std::string> validating{64};
  base::Duration pollInterval;  // read only by the test thread's channel

 private:
  std::mutex mu;
  base::Signal validateGate = nullptr;
};

// A router over one FakeFocusProvider as the "tmux" backend.
inline std::shared_ptr<TerminalBackend> FocusRouter(const std::shared_ptr<FakeFocusProvider>& p) {
  return NewTerminalBackendRouter(kServerID, {{"tmux", p}}, nullptr);
}

// Reads the flow configuration, opens terminal `id` on session s1 with the
// given capabilities and presents its screen; the channel is then steady on
// pane %1.
inline void OpenPresented(const Client& c, const std::string& id, const std::vector<wire::TerminalCapability>& caps) {
  EXPECT_TRUE(c.Read().has_flow_config());
  auto f = Open(id, 1, "s1");
  for (auto cap : caps) f.mutable_terminal()->mutable_open()->add_caps(cap);
  c.Send(f);
  for (int i = 0; i < 4; i++) (void)c.ReadTerminal();  // opened, begin, output, end
  c.Send(Presented(id, 1, Pane("s1", "%1"), 1));
  EXPECT_TRUE(c.ReadTerminal().has_switch_complete());
}

inline wire::ClientFrame Resize(const std::string& id, uint64_t gen, uint32_t cols, uint32_t rows, uint64_t seq) {
  wire::ClientFrame f;
  auto* t = f.mutable_terminal();
  t->set_terminal_id(id);
  t->set_generation(gen);
  auto* r = t->mutable_resize();
  r->set_cols(cols);
  r->set_rows(rows);
  r->set_seq(seq);
  return f;
}

inline wire::ClientFrame Text(const std::string& id, uint64_t gen, const std::string& text) {
  wire::ClientFrame f;
  auto* t = f.mutable_terminal();
  t->set_terminal_id(id);
  t->set_generation(gen);
  t->mutable_input()->set_text(text);
  return f;
}

}  // namespace corvanta::wsapi::testfake

namespace corvanta::wsapi::detail {

// Drives the loop-owned size report and follow steps of a channel whose
// tasks are not running; the test thread stands in for the command loop.
class switchTestPeer {
 public:
  explicit switchTestPeer(terminalChannel& c) : c(c) {}

  // A committed, steady channel showing `target` at generation 1.
  void steady(const TerminalTargetV3& target) {
    c.clearStream();
    c.work_.replace(c.ctx);
    c.events_.replace(c.ctx);
    c.generation = 1;
    c.owner = {target, 1, true};
    c.pending.stage = terminalSwitchStage::steady;
    c.pending.target = target;
  }
  void acceptLive(std::string d) { c.acceptLive(std::move(d)); }
  void command(TerminalCommandData d, uint64_t gen) { c.command({{"", c.id, gen}, std::move(d)}); }
  void result(terminalResult r) { c.result(std::move(r)); }
  void settled() { c.reportSizeAfterSettle(); }
  void sessionChanged() { c.followSessionChange(); }
  void enqueueFollow() { c.enqueueFollow(); }
  // The loop's handling of the follow retry and size poll timers, when due.
  bool followRetryFired() {
    if (!c.followRetry_ || !c.followRetry_->C().TryRecv()) return false;
    c.followRetry_.reset();
    c.enqueueFollow();
    return true;
  }
  bool followRetryArmed() const { return c.followRetry_.has_value(); }
  bool sizePollFired() {
    if (!c.sizePoll_ || !c.sizePoll_->C().TryRecv()) return false;
    c.sizePollElapsed();
    return true;
  }
  bool sizePollArmed() const { return c.sizePoll_.has_value(); }
  const TerminalTargetV3& owner() const { return c.owner.target; }

  terminalChannel& c;
};


// A live connection over a test backend with one channel on it whose tasks
// are not running: the test thread stands in for the channel's loop or feeds
// its worker, and reads its queues directly.
class ChannelOnConnectionTest : public ::testing::Test {
 protected:
  void connect(std::shared_ptr<TerminalBackend> backend, const std::string& id = "c1") {
    h = std::make_unique<testfake::Harness>(testfake::HarnessOptions{.clock = &clock, .backend = std::move(backend)});
    auto cl = h->Dial();
    ASSERT_TRUE(cl.ok());
    client = *cl;
    mc = h->Accepted();
    ASSERT_TRUE(mc);
    // The connection's one write of its own has gone out: the write deadline
    // it set on the shared clock must not pass while it may still be pending.
    ASSERT_TRUE(client.Read().has_flow_config());
    ch = std::make_shared<terminalChannel>(mc.get(), id);
  }
  void TearDown() override {
    if (ch) ch->cancel();
  }

  // The next queued server message, decoded and settled as written; nullopt
  // when the queue is empty.
  std::optional<wire::TerminalServerMessage> queued() {
    auto e = ch->outbound.TryRecv();
    if (!e) return std::nullopt;
    wire::ServerFrame f;
    EXPECT_TRUE(f.ParseFromString(e->frame.payload.substr(1)));
    e->frame.settleWrite(true);
    return f.terminal();
  }
  std::optional<terminalJob> job() { return ch->jobs.TryRecv(); }

  base::FakeClock clock;
  std::unique_ptr<testfake::Harness> h;
  testfake::Client client;
  std::shared_ptr<MultiplexConnection> mc;
  std::shared_ptr<terminalChannel> ch;
  TerminalTargetV3 target = testfake::Pane("s1", "%1");
};

// A steady channel on pane %1 of s1 behind `backend` (a router over
// `provider` unless the test says otherwise).
class SwitchPeerTest : public ChannelOnConnectionTest {
 protected:
  void start(std::shared_ptr<TerminalBackend> backend = nullptr) {
    if (!backend) backend = testfake::FocusRouter(provider);
    connect(std::move(backend));
    peer = std::make_unique<switchTestPeer>(*ch);
    peer->steady(target);
  }

  // The result of `j` as the worker would post it.
  static terminalResult answer(terminalJob j, base::Error err = {}) {
    terminalResult r;
    r.job = std::move(j);
    r.err = std::move(err);
    return r;
  }

  std::shared_ptr<testfake::FakeFocusProvider> provider = std::make_shared<testfake::FakeFocusProvider>();
  std::unique_ptr<switchTestPeer> peer;
};

}  // namespace corvanta::wsapi::detail
