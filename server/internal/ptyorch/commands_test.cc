// Session, window and pane commands against a private tmux server.
#include "server/internal/ptyorch/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/process/process.h"
#include "base/text/text.h"
#include "gtest/gtest.h"
#include "server/internal/applog/content.h"
#include "server/internal/control/commands.h"
#include "server/internal/ptyorch/attach_fixture_for_test.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/sessionbackend/sessionbackend.h"
#include "server/internal/tmuxcli/failure.h"
#include "testing/tmuxserver.h"

namespace corvanta::ptyorch {
namespace {

std::string Trim(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

TEST(SessionCommandHelpers, PaneIDsAndPostKillFailures) {
  for (std::string ok : {"%0", "%123"}) EXPECT_FALSE(detail::validateRequiredPaneID(ok)) << ok;
  for (std::string bad : {"", "%", "12", "%1a", " %1", "%1 ", "%-1"}) {
    EXPECT_TRUE(base::Is(detail::validateRequiredPaneID(bad), ErrInvalidPaneID)) << bad;
  }
  struct Case {
    base::Error err;
    bool gone;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {base::Errorf("refresh: %w", tmuxcli::ErrTmuxSessionNotFound), true},
      {base::Errorf("lease: %w", control::ErrControlUnavailable), true},
      {base::New("tmux list-windows failed: can't find session: $3"), true},
      {base::New("write |1: Broken pipe"), true},
      {base::New("EOF"), true},
      {base::New("read: EOF"), true},
      {base::New("geof"), false},
      {base::New("tmux kill-window failed: can't find window: 9"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::isPostKillSessionGone(c.err), c.gone) << (c.err ? c.err.Message() : "nil");
  }
}

TEST(SessionCommandHelpers, RenameDetailsHonourRedaction) {
  const base::Context ctx = base::Background();
  const base::Context redacted = applog::WithContentRedaction(ctx);
  EXPECT_EQ(detail::renameWindowDetail(ctx, 2, "a\"b"), "window_index=2 name=\"a\\\"b\"");
  EXPECT_EQ(detail::renameWindowDetail(redacted, 2, "secret"), "window_index=2 name=<redacted>");
  EXPECT_EQ(detail::renameSessionDetail(ctx, "a\"b"), "name=\"a\\\"b\"");
  EXPECT_EQ(detail::renameSessionDetail(redacted, "secret"), "name=<redacted>");
}

// A hub over a private tmux server whose sessions have been prepared.
class RealHub : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Start("fixture");
    TmuxRuntime rt;
    rt.ResolveBinary = [] { return base::Result<std::string>(corvanta::testing::TmuxServer::Binary()); };
    rt.SocketPath = server.socket();
    rt.CommandTimeout = 2 * base::Minute;  // outcomes, not the production bound
    // Runs tmux, noting for a kill whether the session's control client was
    // still there when tmux was asked.
    rt.ExecRunner = [this](const base::Context& c, const std::string& exe, const std::vector<std::string>& args) {
      if (std::find(args.begin(), args.end(), "kill-session") != args.end()) {
        killMetControl.store(hub.headlessControls->Has(sid) ? 1 : 0);
      }
      base::process::Options o;
      o.argv.push_back(exe);
      o.argv.insert(o.argv.end(), args.begin(), args.end());
      o.env = base::process::Env::Current();
      o.out = base::process::Stdio::Pipe();
      o.err = base::process::Stdio::Stdout();
      base::process::Captured got = base::process::Capture(c, std::move(o), base::Duration(), 16 << 20);
      return tmuxcli::CommandResult{std::move(got.out), got.error};
    };
    Deps deps;
    deps.Ports = PortsForRuntimeEnv(rt, "", "");
    deps.Lifecycle = &lifecycle;
    deps.AppEvents = &events;
    hub.configure(std::move(deps));
    hub.prepareTimeout = 2 * base::Minute;  // outcomes, not the production bound
    ASSERT_FALSE(hub.ReconcileTmuxState(ctx));
    sid = Trim(Tmux({"display-message", "-p", "-t", "fixture", "#{session_id}"}));
    ASSERT_FALSE(hub.requirePreparedSession(sid));
  }
  void TearDown() override { hub.closeHeadlessControls(); }

  std::string Tmux(const std::vector<std::string>& args) {
    corvanta::testing::TmuxServer::Result r = server.Run(args);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }
  std::string Show(const std::string& target, const std::string& format) {
    return Trim(Tmux({"display-message", "-p", "-t", target, format}));
  }

  corvanta::testing::TmuxServer server;
  lifecycle::Lifecycle lifecycle;
  transport::Subscribers events;
  Hub hub;
  SessionService svc{&hub};
  base::Context ctx = base::Background();
  std::string sid;
  std::atomic<int> killMetControl{-1};  // -1: no kill yet
};

TEST_F(RealHub, CommandsChangeTmuxAndRefuseBadInputFirst) {
  // Sessions.
  ASSERT_FALSE(svc.CmdRenameSession(ctx, sid, "main#{pid}"));
  EXPECT_EQ(Show(sid, "#{session_name}"), "main#{pid}");
  EXPECT_TRUE(base::Is(svc.CmdRenameSession(ctx, sid, "a\tb"), sessionbackend::ErrInvalidName));
  EXPECT_TRUE(base::Is(svc.CmdRenameSession(ctx, "$999", "x"), tmuxcli::ErrTmuxSessionNotFound));
  EXPECT_EQ(Show(sid, "#{session_name}"), "main#{pid}");

  // Windows: create, rename by index and id, select.
  ASSERT_FALSE(svc.CmdCreateWindow(ctx, sid, server.dir().path()));
  EXPECT_EQ(Show(sid, "#{session_windows}"), "2");
  const std::string second = Show(sid + ":1", "#{window_id}");
  ASSERT_FALSE(svc.CmdRenameWindow(ctx, sid, 1, second, "w#(echo x)"));
  EXPECT_EQ(Show(sid + ":1", "#{window_name}"), "w#(echo x)");
  EXPECT_TRUE(base::Is(svc.CmdRenameWindow(ctx, sid, 1, "@999", "stale"), sessionbackend::ErrStaleWindowTarget));
  EXPECT_TRUE(base::Is(svc.CmdRenameWindow(ctx, sid, 1, "", "a\nb"), sessionbackend::ErrInvalidName));
  EXPECT_TRUE(base::Is(svc.CmdRenameWindow(ctx, sid, 1, second, " "), sessionbackend::ErrInvalidName));
  EXPECT_EQ(Show(sid + ":1", "#{window_name}"), "w#(echo x)");
  ASSERT_FALSE(svc.CmdSelectWindow(ctx, sid, 0));
  EXPECT_EQ(Show(sid, "#{window_index}"), "0");
  base::Error missing = svc.CmdSelectWindow(ctx, sid, 7);
  EXPECT_TRUE(missing);

  // Panes through the palette and the pane commands.
  const std::string pane = Show(sid, "#{pane_id}");
  ASSERT_FALSE(svc.CmdExecuteSessionCommand(ctx, sid, "tmux.split-h", pane, 0, {}));
  for (int i = 0; i < 500 && Show(sid, "#{window_panes}") != "2"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // tmux's notice refreshes the cache
  }
  EXPECT_EQ(Show(sid, "#{window_panes}"), "2");
  ASSERT_FALSE(hub.refreshControlStateCacheForSession(ctx, sid));
  ASSERT_FALSE(svc.CmdZoomPane(ctx, sid, pane, 0));
  EXPECT_EQ(Show(sid, "#{window_zoomed_flag}"), "1");
  ASSERT_FALSE(svc.CmdZoomPane(ctx, sid, "", 0));
  EXPECT_EQ(Show(sid, "#{window_zoomed_flag}"), "0");
  ASSERT_FALSE(svc.CmdKillPane(ctx, sid, pane, 0));
  EXPECT_EQ(Show(sid, "#{window_panes}"), "1");
  base::Result<std::pair<std::string, int64_t>> path = svc.CurrentPanePath(ctx, "%9999");
  EXPECT_TRUE(base::Is(path.error(), tmuxcli::ErrTmuxPaneNotFound));

  // Killing windows, then the session.
  ASSERT_FALSE(svc.CmdKillWindow(ctx, sid, 1));
  EXPECT_EQ(Show(sid, "#{session_windows}"), "1");
  ASSERT_FALSE(svc.CmdKillSession(tmuxcli::WithExpectedServerGeneration(ctx, Show(sid, "#{pid}:#{start_time}")), sid));
  EXPECT_NE(server.Run({"has-session", "-t", sid}).status, 0);
  EXPECT_TRUE(base::Is(hub.requirePreparedSession(sid), tmuxcli::ErrTmuxSessionNotFound));
}

// tmux 3.3a's server can crash when a subscribed control client outlives
// its session, so the kill reaches tmux only once the session's client is gone.
TEST_F(RealHub, KillEndsTheSessionsControlClientFirst) {
  ASSERT_TRUE(hub.headlessControls->Has(sid));
  ASSERT_FALSE(svc.CmdKillSession(ctx, sid));
  EXPECT_EQ(killMetControl.load(), 0);
  EXPECT_NE(server.Run({"has-session", "-t", sid}).status, 0);
}

TEST_F(RealHub, KillingTheLastWindowSucceeds) {
  ASSERT_FALSE(svc.CmdKillWindow(ctx, sid, 0));
  EXPECT_NE(server.Run({"has-session", "-t", sid}).status, 0);
}

// Names and directories are given to tmux as typed: no format expansion and
// no job runs from them.
TEST_F(RealHub, SessionsCreatedInDirectoriesWithFormatTextAreNamedLiterally) {
  const std::string dir = server.dir().Join("proj#(touch x)");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  base::Result<SessionService::CreatedSession> automatic = svc.CmdCreateSessionAutoWithGeneration(ctx, dir);
  ASSERT_TRUE(automatic.ok()) << automatic.error().Message();
  EXPECT_EQ(automatic->Name, "proj#(touch x)");
  EXPECT_EQ(Show(automatic->SessionID, "#{session_name}"), "proj#(touch x)");
  EXPECT_EQ(Show(automatic->SessionID, "#{session_path}"), dir);
  EXPECT_EQ(Show(automatic->SessionID, "#{pid}:#{start_time}"), automatic->Generation);
  EXPECT_FALSE(hub.requirePreparedSession(automatic->SessionID));

  base::Result<SessionService::CreatedSession> named = svc.CmdCreateSessionWithGeneration(ctx, "n#{pid}", dir);
  ASSERT_TRUE(named.ok()) << named.error().Message();
  EXPECT_EQ(Show(named->SessionID, "#{session_name}"), "n#{pid}");
  ASSERT_FALSE(svc.CmdSetSessionCWD(ctx, named->SessionID, server.dir().path()));
  EXPECT_EQ(Show(named->SessionID, "#{session_path}"), server.dir().path());
  ASSERT_FALSE(svc.CmdSetSessionCWD(ctx, named->SessionID, dir));
  EXPECT_EQ(Show(named->SessionID, "#{session_path}"), dir);

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  for (const std::string& where : {server.dir().path(), dir, std::string(cwd)}) {
    EXPECT_NE(::access((where + "/x").c_str(), F_OK), 0) << "a #() job ran in " << where;
  }
  EXPECT_TRUE(base::Is(svc.CmdCreateSessionWithGeneration(ctx, "a\tb", dir).error(), sessionbackend::ErrInvalidName));
}

class FenceRecorder : public AgentLaunchBinder {
 public:
  void CancelLaunch(const std::string&) override {}
  base::Error ConfirmLaunch(const std::string&, const std::string&) override { return {}; }
  void FencePaneGeneration(const std::string& sid, const std::string& pane, const std::string& gen) override {
    fences.push_back("pane " + sid + " " + pane + " " + gen);
  }
  void FenceSessionGeneration(const std::string& sid, const std::string& gen) override {
    fences.push_back("session " + sid + " " + gen);
  }
  base::Result<Prepared> PrepareLaunchGeneration(const std::string&, const std::string&, const std::string&) override {
    return Prepared{};
  }
  bool SupportsLaunchBinding(const std::string&) override { return false; }
  std::vector<std::string> fences;
};

// With a phone attached: layout reads, and a kill fenced on the generation
// the phone's client runs under.
TEST(AttachedSession, LayoutAndKillFollowTheAttachClient) {
  AttachHubFixture f(base::Duration(0));
  const std::string sid = f.Prepare("main");
  auto binder = std::make_shared<FenceRecorder>();
  f.hub.launchBinder = binder;
  SessionService svc(&f.hub);
  const base::Context ctx = base::Background();
  base::Result<AttachPTY> pty = f.hub.AcquireTerminalPty(
      tmuxcli::WithExpectedServerGeneration(ctx, f.generation), sid, "phone", {100, 30});
  ASSERT_TRUE(pty.ok()) << pty.error().Message();

  base::Result<std::vector<int>> owners = svc.TerminalLayoutOwnerPIDs(ctx, sid);
  ASSERT_TRUE(owners.ok()) << owners.error().Message();
  f.hub.withControlContext(ctx, sid, [&](tmuxcontrol::Session& s) {
    for (int pid : *owners) EXPECT_NE(pid, s.ControlPID()) << "the control client never owns the layout";
    return base::Error();
  });
  base::Result<sessionclient::Size> size = svc.TerminalEffectiveSize(ctx, sid, *pty);
  ASSERT_TRUE(size.ok()) << size.error().Message();
  EXPECT_NE(size->Cols, 0);
  EXPECT_FALSE(svc.ClaimTerminalLayout(ctx, sid, *pty));
  EXPECT_FALSE(svc.RestoreTerminalLayoutOwner(ctx, sid, *pty, {}));

  // The phone's client runs under the real generation: a kill that expects
  // another server is refused before tmux is asked and fences nothing.
  EXPECT_TRUE(base::Is(svc.CmdKillSession(tmuxcli::WithExpectedServerGeneration(ctx, "1:2"), sid),
                       tmuxcli::ErrTmuxServerGenerationMismatch));
  EXPECT_EQ(f.server.Run({"has-session", "-t", sid}).status, 0);
  EXPECT_TRUE(binder->fences.empty());

  base::Error killed = svc.CmdKillSession(tmuxcli::WithExpectedServerGeneration(ctx, f.generation), sid);
  ASSERT_FALSE(killed) << killed.Message();
  EXPECT_NE(f.server.Run({"has-session", "-t", sid}).status, 0);
  // The kill fences the session; the reconcile after it may fence it again.
  ASSERT_FALSE(binder->fences.empty());
  for (const std::string& fence : binder->fences) EXPECT_EQ(fence, "session " + sid + " " + f.generation);
  EXPECT_TRUE((*pty)->Exited());
  EXPECT_TRUE(f.hub.activePtys(sid).empty());
}

}  // namespace
}  // namespace corvanta::ptyorch
