// The tmux terminal provider and lease against a private tmux server: over
// the wire through the terminal WebSocket, and driven directly for focus,
// following and the output follower.
#include "server/internal/app/tmux_lease.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text/text.h"
#include "server/internal/app/app.h"
#include "server/internal/app/app_fixture_for_test.h"
#include "server/internal/app/tmux_terminal.h"
#include "server/internal/control/commands.h"
#include "server/internal/ptyorch/attach_pty.h"
#include "server/internal/repaintcapture/router.h"
#include "server/internal/ptyorch/hub_testutil.h"
#include "server/internal/tmuxcli/failure.h"
#include "server/internal/wsapi/testfake.h"
#include "testing/clockdriver.h"
#include "testing/tempdir.h"
#include "testing/tmuxserver.h"

namespace corvanta::app {
namespace {

using wsapi::TerminalTargetV3;
namespace tf = wsapi::testfake;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string code(const base::Error& err) {
  const auto* t = base::As<wsapi::TerminalTargetError>(err);
  return t ? t->Code : (err ? "other: " + err.Message() : "");
}

// An application whose tmux backend runs on a private tmux server with two
// sessions: "main" (two panes) and "other"; on the real clock unless given a
// fake one, which something must keep moving.
class tmuxApp {
 public:
  explicit tmuxApp(base::Duration retention, base::FakeClock* clock = nullptr) {
    // Policy steps must not miss their bound only because the machine is busy.
    ptyorch::detail::windowSizeStepTimeout = 30 * base::Second;
    server.Start("main");
    // A plain sh in every pane: no start-up files to wait for.
    Tmux({"respawn-pane", "-k", "-t", "main", "/bin/sh"});
    Tmux({"split-window", "-t", "main", "/bin/sh"});
    Tmux({"new-session", "-d", "-s", "other", "/bin/sh"});
    generation = Tmux({"display-message", "-p", "#{pid}:#{start_time}"});
    mainID = Tmux({"display-message", "-p", "-t", "main", "#{session_id}"});
    otherID = Tmux({"display-message", "-p", "-t", "other", "#{session_id}"});

    a.sessionBackendName = "tmux";
    a.tmuxSocket = server.socket();
    a.tmuxClientRetention = retention;
    if (clock != nullptr) {
      a.clock = clock;
      a.ports = ptyorch::TestPortsWithClock(server, *clock);
    } else {
      a.ports = ptyorch::PortsForRuntimeEnv(ptyorch::TestRuntime(server), "", "");
    }
    a.loadServerFingerprint = [](const std::string&) -> base::Result<std::string> {
      return std::string("\xab\xcd", 2);
    };
    hub = a.ptyHub();
    hub->prepareTimeout = 2 * base::Minute;  // outcomes, not the production bound
    EXPECT_FALSE(hub->ReconcileTmuxState(base::Background()));
    RuntimeConfig cfg;
    cfg.ConfigPath = dir.path() + "/config.toml";
    EXPECT_FALSE(a.initSessionMux(cfg));
    sessionmux::Snapshot snap =
        waitSnapshot(*a.sessionAgg, [](const sessionmux::Snapshot& s) { return s.Sessions.size() == 2; });
    for (const auto& s : snap.Sessions) instance = s.identity.BackendInstanceID();
  }

  ~tmuxApp() {
    a.lifecycle.BeginShutdown();
    a.closePtyHub();
    a.closeSessionMux(base::Background());
  }

  std::string Tmux(const std::vector<std::string>& args) const {
    corvanta::testing::TmuxServer::Result r = server.Run(args);
    EXPECT_EQ(r.status, 0) << r.output;
    return std::string(base::text::TrimSpace(r.output));
  }

  // The panes of a session, in index order.
  std::vector<std::string> Panes(const std::string& session) const {
    return lines(Tmux({"list-panes", "-s", "-t", session, "-F", "#{pane_id}"}));
  }
  std::string WindowOf(const std::string& pane) const {
    return Tmux({"display-message", "-p", "-t", pane, "#{window_id}"});
  }
  TerminalTargetV3 Target(const std::string& session, const std::string& pane) const {
    return {a.terminalServerID, "tmux", instance, session, WindowOf(pane), "", "", pane};
  }

  // Process ids of the non-control clients of the server.
  std::set<std::string> AttachClients() const {
    std::set<std::string> out;
    for (const std::string& line :
         lines(Tmux({"list-clients", "-F", "#{client_control_mode} #{client_pid}"}))) {
      if (line.starts_with("0 ")) out.insert(line.substr(2));
    }
    return out;
  }
  // Waits (bounded) until the attach clients are `want`.
  bool AwaitAttachClients(const std::function<bool(const std::set<std::string>&)>& want) const {
    const base::Signal limit = tf::Within(20 * base::Second);
    while (!limit.Fired()) {
      if (want(AttachClients())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return want(AttachClients());
  }

  corvanta::testing::TempDir dir;
  corvanta::testing::TmuxServer server;
  app a;
  std::shared_ptr<ptyorch::Hub> hub;
  std::string generation, mainID, otherID, instance;
};

// ---- over the wire ----

class TmuxOverWire : public ::testing::Test {
 protected:
  void Start(base::Duration retention) {
    app_ = std::make_unique<tmuxApp>(retention, clock_.get());
    hs_ = std::make_unique<tf::Harness>(tf::HarnessOptions{.backend = newTerminalBackend(&app_->a)});
  }
  // The app on a fake clock that keeps the real pace until the test holds it.
  void StartOnFakeClock(base::Duration retention) {
    clock_ = std::make_unique<base::FakeClock>();
    driver_.emplace(*clock_, 10 * base::Millisecond, std::chrono::milliseconds(10));
    Start(retention);
  }
  void TearDown() override {
    hs_.reset();
    app_.reset();
    driver_.reset();
  }

  // Opens `session`, presents its opening screen and returns it.
  std::string OpenSession(const tf::Client& c, const std::string& session, TerminalTargetV3* opened_target) {
    c.Send(tf::Open("t1", 1, session, app_->instance));
    EXPECT_TRUE(Next(c).has_opened());
    return Present(c, 1, opened_target);
  }

  // Reads one screen (begin, output, end), presents it and expects the
  // switch to complete.
  std::string Present(const tf::Client& c, uint64_t gen, TerminalTargetV3* shown) {
    auto begin = NextControl(c);
    EXPECT_TRUE(begin.has_screen_begin()) << begin.ShortDebugString();
    seq_ = begin.screen_begin().base_seq();
    const auto& t = begin.screen_begin().target();
    *shown = {t.server_id(), t.backend(), t.backend_instance_id(), t.session_id(), t.window_id(), "", "",
              t.pane_id()};
    std::string screen;
    for (;;) {
      auto m = Next(c);
      if (m.has_screen_end()) break;
      EXPECT_EQ(m.output().seq(), ++seq_);
      screen += m.output().data();
    }
    c.Send(tf::Presented("t1", gen, *shown, seq_));
    auto done = Next(c);
    EXPECT_TRUE(done.has_switch_complete()) << done.ShortDebugString();
    return screen;
  }

  std::string ReadUntil(const tf::Client& c, const std::string& want) {
    std::string live;
    while (live.find(want) == std::string::npos) {
      auto m = Next(c);
      if (!m.has_output()) {
        ADD_FAILURE() << m.ShortDebugString() << " after " << live;
        break;
      }
      EXPECT_EQ(m.output().seq(), ++seq_);
      live += m.output().data();
    }
    return live;
  }

  // The next terminal message other than live output: the panes' shells and
  // tmux itself (mode sequences on attach and switch) may print at any time.
  wire::TerminalServerMessage NextControl(const tf::Client& c) {
    for (;;) {
      auto m = Next(c);
      if (!m.has_output()) return m;
      seq_ = std::max(seq_, m.output().seq());
    }
  }

  // The next terminal message; state frames in between are skipped.
  static wire::TerminalServerMessage Next(const tf::Client& c) {
    for (;;) {
      wire::ServerFrame f = c.Read();
      if (f.has_terminal() || f.ByteSizeLong() == 0) return f.terminal();
    }
  }

  static wire::ClientFrame Input(uint64_t gen, const std::function<void(wire::TerminalInput*)>& fill) {
    wire::ClientFrame f;
    f.mutable_terminal()->set_terminal_id("t1");
    f.mutable_terminal()->set_generation(gen);
    fill(f.mutable_terminal()->mutable_input());
    return f;
  }

  std::unique_ptr<base::FakeClock> clock_;
  std::optional<corvanta::testing::ClockDriver> driver_;
  std::unique_ptr<tmuxApp> app_;
  std::unique_ptr<tf::Harness> hs_;
  uint64_t seq_ = 0;
};

TEST_F(TmuxOverWire, OpenTypeSwitchPaneAndRefuseStaleInstance) {
  Start(5 * base::Minute);
  auto c = hs_->Dial();
  ASSERT_TRUE(c.ok());
  (void)c->Read();  // flow config
  TerminalTargetV3 shown;
  const std::string screen = OpenSession(*c, app_->mainID, &shown);
  EXPECT_TRUE(screen.starts_with("\x1b[?1049h")) << "the redraw starts on the alternate screen";
  const std::vector<std::string> panes = app_->Panes("main");
  ASSERT_EQ(panes.size(), 2u);
  EXPECT_EQ(shown, app_->Target(app_->mainID, panes[1])) << "the session's active pane";
  EXPECT_EQ(shown.ServerID, "abcd");

  c->Send(Input(1, [](wire::TerminalInput* i) { i->set_text("echo corvanta-$((40+2))"); }));
  c->Send(Input(1, [](wire::TerminalInput* i) { i->mutable_key()->set_key("enter"); }));
  ReadUntil(*c, "corvanta-42");
  const std::set<std::string> clients = app_->AttachClients();
  ASSERT_EQ(clients.size(), 1u);

  // Another pane of the same session: same attach client, fresh screen.
  c->Send(tf::Switch("t1", 2, app_->Target(app_->mainID, panes[0])));
  EXPECT_TRUE(NextControl(*c).has_switch_accepted());
  Present(*c, 2, &shown);
  EXPECT_EQ(shown.PaneID, panes[0]);
  EXPECT_EQ(app_->AttachClients(), clients);
  EXPECT_EQ(app_->Tmux({"display-message", "-p", "-t", "main", "#{pane_id}"}), panes[0]);

  // A target naming another instance of the session is stale, and the
  // committed target stays.
  TerminalTargetV3 stale = app_->Target(app_->mainID, panes[1]);
  stale.BackendInstanceID = "tmuxd:00000000000000000000000000000000";
  c->Send(tf::Switch("t1", 3, stale));
  auto failed = NextControl(*c);
  ASSERT_TRUE(failed.has_switch_failed()) << failed.ShortDebugString();
  EXPECT_EQ(failed.switch_failed().code(), wire::TERMINAL_SWITCH_FAILURE_CODE_STALE_BACKEND_INSTANCE);
  EXPECT_TRUE(failed.switch_failed().recovered());
  EXPECT_EQ(failed.switch_failed().active_target().pane_id(), panes[0]);
  c->ws->Close();
}

// With the default retention the released client stays attached for its
// device and the device's next connection takes it over.
TEST_F(TmuxOverWire, ReleasedClientIsRetainedAndReusedByItsDevice) {
  Start(5 * base::Minute);
  TerminalTargetV3 shown;
  std::set<std::string> first;
  {
    auto c = hs_->Dial();
    ASSERT_TRUE(c.ok());
    (void)c->Read();
    OpenSession(*c, app_->mainID, &shown);
    first = app_->AttachClients();
    ASSERT_EQ(first.size(), 1u);
    c->ws->Close();
  }
  // The lease is closed once the connection's tasks have ended.
  hs_->limits->AwaitIdle();
  EXPECT_EQ(app_->AttachClients(), first);
  auto c = hs_->Dial();
  ASSERT_TRUE(c.ok());
  (void)c->Read();
  OpenSession(*c, app_->mainID, &shown);
  EXPECT_EQ(app_->AttachClients(), first) << "the retained client is reused";
  c->ws->Close();
}

// The released client stays attached up to the end of the retention time
// and is gone after it.
TEST_F(TmuxOverWire, RetainedClientEndsWithTheRetentionTime) {
  StartOnFakeClock(5 * base::Minute);
  std::set<std::string> first;
  // The retention time starts when the lease lets the client go, between
  // these two readings of the clock.
  base::Duration before_release, after_release;
  {
    auto c = hs_->Dial();
    ASSERT_TRUE(c.ok());
    (void)c->Read();
    TerminalTargetV3 shown;
    OpenSession(*c, app_->mainID, &shown);
    first = app_->AttachClients();
    ASSERT_EQ(first.size(), 1u);
    before_release = clock_->SteadyNow();
    c->ws->Close();
  }
  hs_->limits->AwaitIdle();
  {
    auto held = driver_->Hold();
    after_release = clock_->SteadyNow();
    ASSERT_LT(after_release - before_release, 5 * base::Minute);
    clock_->Advance(before_release + 5 * base::Minute - base::Nanosecond - after_release);
    EXPECT_EQ(app_->AttachClients(), first) << "still retained just before the time runs out";
    clock_->Advance(after_release + 5 * base::Minute - clock_->SteadyNow());
    // The clock stays put: the client ends on this deadline, not a later one.
    EXPECT_TRUE(app_->AwaitAttachClients([](const std::set<std::string>& now) { return now.empty(); }));
  }
}

TEST_F(TmuxOverWire, WithoutRetentionNoAttachClientOutlivesItsUse) {
  Start(0 * base::Second);
  auto c = hs_->Dial();
  ASSERT_TRUE(c.ok());
  (void)c->Read();
  TerminalTargetV3 shown;
  OpenSession(*c, app_->mainID, &shown);
  const std::set<std::string> first = app_->AttachClients();
  ASSERT_EQ(first.size(), 1u);

  // Into another session: the first session's client goes away.
  const std::string other_pane = app_->Panes("other").front();
  c->Send(tf::Switch("t1", 2, app_->Target(app_->otherID, other_pane)));
  EXPECT_TRUE(NextControl(*c).has_switch_accepted());
  Present(*c, 2, &shown);
  EXPECT_EQ(shown.SessionID, app_->otherID);
  EXPECT_TRUE(app_->AwaitAttachClients([&](const std::set<std::string>& now) {
    return now.size() == 1 && !now.contains(*first.begin());
  }));

  c->ws->Close();
  hs_->limits->AwaitIdle();
  EXPECT_TRUE(app_->AwaitAttachClients([](const std::set<std::string>& now) { return now.empty(); }));
}

// ---- the lease driven directly ----

class TmuxLease : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<tmuxApp>(5 * base::Minute);
    provider_ = std::make_unique<tmuxTerminalProvider>(&app_->a);
    panes_ = app_->Panes("main");
    ASSERT_EQ(panes_.size(), 2u);
  }
  void TearDown() override {
    for (auto& l : leases_) (void)l->Close(base::Background());
    leases_.clear();
    app_.reset();
  }

  std::shared_ptr<tmuxTerminalLease> Open() {
    auto r = provider_->OpenTerminal(base::Background(), "t1");
    EXPECT_FALSE(r.err);
    auto lease = std::dynamic_pointer_cast<tmuxTerminalLease>(r.lease);
    leases_.push_back(lease);
    return lease;
  }

  std::unique_ptr<tmuxApp> app_;
  std::unique_ptr<tmuxTerminalProvider> provider_;
  std::vector<std::string> panes_;
  std::vector<std::shared_ptr<tmuxTerminalLease>> leases_;
};

TEST_F(TmuxLease, FollowsAndFocusesThroughTheSameClient) {
  auto lease = Open();
  const TerminalTargetV3 first = app_->Target(app_->mainID, panes_[1]);
  auto screen = lease->SelectTarget(base::Background(), first, 80, 24, true);
  ASSERT_TRUE(screen.ok()) << screen.error().Message();
  const std::set<std::string> clients = app_->AttachClients();

  // Somebody at the computer selects the other pane.
  app_->Tmux({"select-pane", "-t", panes_[0]});
  // The control client learns of the change through tmux's notification, which
  // may come after select-pane returns: wait (bounded) until it has.
  wsapi::FollowedTarget followed = lease->SyncFollowedTarget(base::Background());
  const base::Signal limit = tf::Within(20 * base::Second);
  while (!followed.Err && !followed.Changed && !limit.Fired()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    followed = lease->SyncFollowedTarget(base::Background());
  }
  ASSERT_FALSE(followed.Err) << followed.Err.Message();
  EXPECT_TRUE(followed.Changed);
  EXPECT_EQ(followed.Target, app_->Target(app_->mainID, panes_[0]));
  followed = lease->SyncFollowedTarget(base::Background());
  EXPECT_FALSE(followed.Changed);

  // Focus moves back in place: same client, same output queue.
  ASSERT_FALSE(lease->FocusTarget(base::Background(), first));
  EXPECT_EQ(lease->target, first);
  EXPECT_EQ(app_->Tmux({"display-message", "-p", "-t", "main", "#{pane_id}"}), panes_[1]);
  EXPECT_EQ(app_->AttachClients(), clients);
  auto probe = lease->ProbeContinuousSwitch(base::Background(), app_->Target(app_->mainID, panes_[0]));
  ASSERT_TRUE(probe.ok());
  EXPECT_TRUE(*probe);
  TerminalTargetV3 elsewhere = first;
  elsewhere.BackendInstanceID = "tmuxd:ffffffffffffffffffffffffffffffff";
  probe = lease->ProbeContinuousSwitch(base::Background(), elsewhere);
  ASSERT_TRUE(probe.ok());
  EXPECT_FALSE(*probe);
  EXPECT_EQ(code(lease->FocusTarget(base::Background(), elsewhere)), "terminal_switch_unsupported");
}

TEST_F(TmuxLease, OutputComesInPiecesAndEndsWithTheClaim) {
  auto lease = Open();
  auto screen = lease->SelectTarget(base::Background(), app_->Target(app_->mainID, panes_[1]), 80, 24, true);
  ASSERT_TRUE(screen.ok()) << screen.error().Message();
  // Whatever tmux prints settles first; then one large chunk arrives cut up.
  lease->session->PushChunk(std::string(150000, 'x'));
  std::vector<size_t> pieces;
  size_t xs = 0;
  while (xs < 150000) {
    auto out = screen->Output.RecvUntil(tf::Within(20 * base::Second));
    ASSERT_TRUE(out && !out->Err);
    EXPECT_LE(out->Data.size(), 65536u);
    if (out->Data.find_first_not_of('x') != std::string::npos) continue;
    xs += out->Data.size();
    pieces.push_back(out->Data.size());
  }
  EXPECT_EQ(pieces, (std::vector<size_t>{65536, 65536, 18928}));

  lease->claim->Release();
  for (;;) {
    auto out = screen->Output.RecvUntil(tf::Within(20 * base::Second));
    ASSERT_TRUE(out.has_value()) << "the queue closed without the displaced-owner error";
    if (out->Err) {
      EXPECT_TRUE(base::Is(out->Err, wsapi::ErrTerminalOwnerDisplaced));
      break;
    }
  }
  EXPECT_FALSE(screen->Output.RecvUntil(tf::Within(20 * base::Second)).has_value()) << "then the queue closes";
  // A repaint after the claim ended is refused the same way.
  EXPECT_TRUE(base::Is(lease->RepaintTarget(base::Background(), lease->target).error(),
                       wsapi::ErrTerminalOwnerDisplaced));
}

TEST_F(TmuxLease, InputKindsAndRefusals) {
  auto lease = Open();
  const TerminalTargetV3 t = app_->Target(app_->mainID, panes_[1]);
  auto screen = lease->SelectTarget(base::Background(), t, 80, 24, true);
  ASSERT_TRUE(screen.ok()) << screen.error().Message();
  struct Case {
    std::string name;
    wsapi::TerminalInputDataV3 in;
    std::string want;
  };
  auto kind = [](std::string k) {
    wsapi::TerminalInputDataV3 in;
    in.Kind = std::move(k);
    return in;
  };
  wsapi::TerminalInputDataV3 bad_key = kind("key"), empty_bytes = kind("bytes"), bad_copy = kind("copy_mode"),
                             copy_exit = kind("copy_mode"), scroll = kind("scroll");
  bad_key.Key = "no-such-key";
  bad_copy.Action = "top";
  copy_exit.Action = "exit";
  scroll.Direction = "up";
  scroll.Steps = 1;
  for (const Case& c : std::vector<Case>{{"unknown kind", kind("wiggle"), "invalid_target"},
                                         {"unknown key", bad_key, "invalid_target"},
                                         {"empty bytes", empty_bytes, "invalid_target"},
                                         {"copy-mode action", bad_copy, "invalid_target"},
                                         {"copy-mode exit", copy_exit, ""},
                                         {"scroll", scroll, ""}}) {
    EXPECT_EQ(code(lease->Input(base::Background(), t, c.in)), c.want) << c.name;
  }
  TerminalTargetV3 other = t;
  other.SessionID = app_->otherID;
  EXPECT_EQ(code(lease->Input(base::Background(), other, copy_exit)), "target_not_owned");

  // Typed bytes reach the pane; the client's query reply does not. tmux
  // takes such a reply in only while it waits for its start-up queries'
  // answers (5 s at most) and hands a later one to the pane as keys, so the
  // attach client is made read-only first: whatever reaches its terminal
  // then stays out of the pane, and the pane shows only what was sent to it.
  app_->Tmux({"send-keys", "-t", panes_[1], "-X", "cancel"});
  for (const std::string& line : lines(app_->Tmux({"list-clients", "-F", "#{client_control_mode} #{client_tty}"}))) {
    if (line.starts_with("0 ")) app_->Tmux({"switch-client", "-r", "-c", line.substr(2)});
  }
  wsapi::TerminalInputDataV3 bytes = kind("bytes");
  bytes.Data = std::string("echo typed-$((3*3))\x1b[>0;10;1c\r");
  ASSERT_FALSE(lease->Input(base::Background(), t, bytes));
  std::string seen;
  while (seen.find("typed-9") == std::string::npos) {
    auto out = screen->Output.RecvUntil(tf::Within(20 * base::Second));
    ASSERT_TRUE(out && !out->Err) << seen;
    seen += out->Data;
  }
  EXPECT_EQ(app_->Tmux({"capture-pane", "-p", "-t", panes_[1]}).find("0;10;1c"), std::string::npos);
}

// A waited resize returns once the attach client has the new size; hiding
// and showing the terminal keeps it.
TEST_F(TmuxLease, ResizeWaitsForTheClientAndSurvivesVisibility) {
  auto lease = Open();
  const TerminalTargetV3 t = app_->Target(app_->mainID, panes_[1]);
  ASSERT_TRUE(lease->SelectTarget(base::Background(), t, 80, 24, true).ok());
  const std::string pid = *app_->AttachClients().begin();
  auto client_size = [&] {
    for (const std::string& line : lines(app_->Tmux({"list-clients", "-F", "#{client_pid} #{client_width}x#{client_height}"}))) {
      if (line.starts_with(pid + " ")) return line.substr(pid.size() + 1);
    }
    return std::string();
  };
  ASSERT_FALSE(lease->Resize(base::Background(), t, 100, 30, true));
  EXPECT_EQ(client_size(), "100x30");
  EXPECT_EQ(lease->cols, 100);
  ASSERT_FALSE(lease->Visibility(base::Background(), t, false));
  ASSERT_FALSE(lease->Visibility(base::Background(), t, false)) << "no change, still checked";
  ASSERT_FALSE(lease->Visibility(base::Background(), t, true));
  EXPECT_EQ(client_size(), "100x30");
  TerminalTargetV3 other = t;
  other.SessionID = app_->otherID;
  EXPECT_EQ(code(lease->Resize(base::Background(), other, 90, 20, true)), "target_not_owned");
}

TEST_F(TmuxLease, CloseDetachesOnceAndRefusesLaterWork) {
  auto lease = Open();
  const TerminalTargetV3 t = app_->Target(app_->mainID, panes_[1]);
  ASSERT_TRUE(lease->SelectTarget(base::Background(), t, 80, 24, true).ok());
  ASSERT_FALSE(lease->Close(base::Background()));
  EXPECT_FALSE(lease->Close(base::Background())) << "a second close finds nothing to do";
  EXPECT_EQ(code(lease->ValidateTarget(base::Background(), t)), "backend_unavailable");
  EXPECT_EQ(code(lease->Resize(base::Background(), t, 100, 30, true)), "target_not_owned");
  EXPECT_EQ(code(lease->FocusTarget(base::Background(), t)), "backend_unavailable");
  EXPECT_FALSE(lease->UpdateHostAppearance(base::Background(), {}));
}

TEST_F(TmuxLease, TargetsAreCheckedAgainstShapeAndCatalog) {
  const TerminalTargetV3 good = app_->Target(app_->mainID, panes_[0]);
  auto with = [&](const std::function<void(TerminalTargetV3&)>& change) {
    TerminalTargetV3 t = good;
    change(t);
    return t;
  };
  struct Case {
    std::string name;
    TerminalTargetV3 target;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"valid", good, ""},
           {"space id", with([](auto& t) { t.SpaceID = "s"; }), "invalid_target"},
           {"tab id", with([](auto& t) { t.TabID = "1"; }), "invalid_target"},
           {"other backend", with([](auto& t) { t.Backend = "herdr"; }), "invalid_target"},
           {"no window", with([](auto& t) { t.WindowID = ""; }), "invalid_target"},
           {"no pane", with([](auto& t) { t.PaneID = ""; }), "invalid_target"},
           {"unknown session", with([](auto& t) { t.SessionID = "$99"; }), "target_not_found"},
           {"other instance", with([](auto& t) { t.BackendInstanceID = "tmuxd:ab"; }), "stale_backend_instance"},
           {"pane of another window", with([&](auto& t) { t.PaneID = app_->Panes("other").front(); }),
            "target_not_owned"},
       }) {
    EXPECT_EQ(code(provider_->ValidateTarget(base::Background(), c.target)), c.want) << c.name;
  }

  // A preferred pane that is gone gives way to the active pane.
  sessionmux::StringTarget route{"tmux", app_->instance, app_->mainID};
  auto resolved = provider_->ResolveOpenTargetInSession(base::Background(), route,
                                                         with([](auto& t) { t.PaneID = "%77"; }));
  ASSERT_TRUE(resolved.ok()) << resolved.error().Message();
  EXPECT_EQ(*resolved, app_->Target(app_->mainID, panes_[1]));
  resolved = provider_->ResolveOpenTargetInSession(base::Background(), route, good);
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(*resolved, good);
}

// ---- without tmux ----

TEST(TmuxTerminalError, MapsFailuresToCodes) {
  struct Case {
    base::Error err;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {base::Error(), ""},
           {base::Errorf("x: %w", tmuxcli::ErrTmuxServerGenerationMismatch), "stale_backend_instance"},
           {tmuxcli::ErrTmuxSessionNotFound, "target_not_found"},
           {tmuxcli::ErrTmuxWindowNotFound, "target_not_found"},
           {base::Errorf("y: %w", tmuxcli::ErrTmuxPaneNotFound), "target_not_found"},
           {control::ErrTmuxPaneTargetNotOwned, "target_not_owned"},
           {ptysession::ErrTargetNotOwned, "target_not_owned"},
           {ptysession::ErrTargetChangedExternally, "target_not_owned"},
           {repaintcapture::ErrFrameExceedsLimit, "screen_gap"},
           {wsapi::NewTerminalTargetError(wsapi::kCodeInvalidTarget), "backend_unavailable"},
           {base::New("boom"), "backend_unavailable"},
       }) {
    EXPECT_EQ(code(tmuxTerminalError(c.err)), c.want) << c.err.Message();
  }
  const base::Error cancelled = base::Errorf("z: %w", base::ErrCanceled);
  EXPECT_EQ(tmuxTerminalError(cancelled), cancelled) << "context errors pass unchanged";
}

TEST(TmuxTerminalStyle, DefaultClearsAndNoPaletteKeepsTheRequest) {
  EXPECT_EQ(tmuxTerminalStyle(base::Background(), "default"), (std::pair<std::string, std::string>{"", "default"}));
  EXPECT_EQ(tmuxTerminalStyle(base::Background(), "#000000"), (std::pair<std::string, std::string>{"", "#000000"}));
}

TEST(ActiveSessionForTerminalOpen, MostRecentThenSmallestNativeID) {
  hubFixture f;
  corvanta::testing::TempDir dir;
  auto catalog = sessionmux::Catalog::Open(dir.path() + "/sids.json", &f.clock, "tmux", true);
  ASSERT_TRUE(catalog.ok());
  f.a.sessionCatalog = std::move(*catalog);
  EXPECT_FALSE(activeSessionForTerminalOpen(&f.a).second);
  auto id = [](std::string backend, std::string native) {
    return sessionmux::Identity{std::move(backend), "inst", "1:2", std::move(native), "c"};
  };
  ASSERT_TRUE(f.a.sessionCatalog->ReconcileAndTombstone({{id("tmux", "$5")}, {id("shell", "sh-2")}}, {}).ok());
  auto [picked, found] = activeSessionForTerminalOpen(&f.a);
  ASSERT_TRUE(found);
  EXPECT_EQ(picked.SessionID, "$5") << "equal times: the native id that sorts first";
  f.clock.Advance(base::Minute);
  ASSERT_TRUE(f.a.sessionCatalog->ReconcileAndTombstone({{id("shell", "sh-2")}}, {}).ok());
  std::tie(picked, found) = activeSessionForTerminalOpen(&f.a);
  EXPECT_EQ(picked.Backend, "shell");
  EXPECT_EQ(picked.BackendInstanceID, id("shell", "sh-2").BackendInstanceID());
}

}  // namespace
}  // namespace corvanta::app
