#include "server/internal/ptyorch/session_create.h"

#include <mutex>

#include "gtest/gtest.h"
#include "server/internal/ptyorch/hub.h"
#include "server/internal/sessionbackend/sessionbackend.h"
#include "server/internal/tmuxcli/failure.h"
#include "testing/tempdir.h"

namespace corvanta::ptyorch {
namespace {

// A tmux port that records its calls and answers from fields.
class ScriptedPort : public TmuxPort {
 public:
  base::Error ApplyWindowSizeLatest(const base::Context&, std::string_view) override { return {}; }
  base::Result<tmuxcli::CreatedWindow> CreateAgentWindow(const base::Context&, std::string_view session,
                                                         std::string_view cwd, std::string_view name,
                                                         std::string_view command) override {
    calls.push_back("new-window " + std::string(session) + " " + std::string(cwd) + " " + std::string(name) + " " +
                    std::string(command));
    if (window_err) return window_err;
    return window;
  }
  base::Error CreateSession(const base::Context& ctx, std::string_view name, std::string_view,
                            tmuxcli::CreatedSession* out) override {
    calls.push_back("new-session " + std::string(name));
    if (on_create) on_create();
    *out = created;
    (void)ctx;
    return create_err.empty() ? base::Error() : create_err[std::min(create_calls++, create_err.size() - 1)];
  }
  base::Result<bool> HasSession(const base::Context&, std::string_view) override { return true; }
  base::Error KillSession(const base::Context& ctx, std::string_view target) override {
    calls.push_back("kill-session " + std::string(target) + " fenced=" + tmuxcli::ExpectedServerGeneration(ctx));
    return {};
  }
  base::Result<std::vector<tmuxcli::Session>> ListSessions(const base::Context&) override { return live; }
  base::Error PurgeGlobalSyncFeature(const base::Context&) override { return {}; }
  base::Error RenameSession(const base::Context&, std::string_view, std::string_view) override { return {}; }

  std::vector<std::string> calls;
  tmuxcli::CreatedSession created{"$7", "11:22"};
  std::vector<base::Error> create_err;
  size_t create_calls = 0;
  std::function<void()> on_create;
  std::vector<tmuxcli::Session> live;
  tmuxcli::CreatedWindow window{3, "@3", "claude", "%9"};
  base::Error window_err;
};

tmuxcli::Session Named(std::string name, std::string cwd = "") {
  tmuxcli::Session s;
  s.ID = "$1";
  s.Name = std::move(name);
  s.CWD = std::move(cwd);
  return s;
}

agentwizard::WindowRequest Request(std::string agent, std::string mode, std::string title = "") {
  agentwizard::WindowRequest r;
  r.Agent = std::move(agent);
  r.ModeID = std::move(mode);
  r.Title = std::move(title);
  return r;
}

struct Fixture {
  explicit Fixture(std::shared_ptr<TmuxPort> port, std::shared_ptr<AgentLaunchBinder> binder = nullptr,
                   std::shared_ptr<agentwizard::BinaryResolver> resolver = nullptr) {
    Deps deps;
    deps.Ports.Tmux = std::move(port);
    deps.Lifecycle = &lifecycle;
    deps.AppEvents = &events;
    deps.LaunchBinder = std::move(binder);
    deps.AgentBinaryResolver = std::move(resolver);
    hub.configure(std::move(deps));
  }
  lifecycle::Lifecycle lifecycle;
  transport::Subscribers events;
  Hub hub;
};

TEST(AutoSessionName, FirstFreeWorkspaceNameElseSeries) {
  auto live = [](std::vector<std::string> names) {
    std::vector<tmuxcli::Session> out;
    for (auto& n : names) out.push_back(Named(n));
    return out;
  };
  struct Case {
    std::vector<std::string> taken;
    std::string cwd, want;
  };
  const std::vector<Case> cases = {
      {{"proj", "proj-2"}, "/work/proj", "proj-3"},
      {{"s1"}, "", "s2"},
      {{}, "/home/u", "Home"},
      {{}, "~", "Home"},
      {{}, "/", "Root"},
      {{}, "/x/a.b:c", "a_b_c"},
      {{}, "/x/" + std::string(300, 'n'), "s1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::autoSessionNameFromLiveSessions(live(c.taken), c.cwd, "/home/u"), c.want) << c.cwd;
  }
}

TEST(CreateTmuxSession, WindowSizeFailureKeepsTheSessionAndLeavingIdleRemovesIt) {
  auto port = std::make_shared<ScriptedPort>();
  Fixture f(port);
  port->create_err = {base::Errorf("%w: x", tmuxcli::ErrTmuxWindowSizeLatest)};
  base::Result<tmuxcli::CreatedSession> got = detail::createTmuxSession(base::Background(), f.hub, port.get(), "a", "");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->ID, "$7");

  // The server starts an update while tmux creates the session.
  port->create_err.clear();
  lifecycle::FinishFunc finish;
  port->on_create = [&] { finish = *f.lifecycle.BeginUpdate(); };
  got = detail::createTmuxSession(base::Background(), f.hub, port.get(), "b", "");
  EXPECT_TRUE(base::Is(got.error(), lifecycle::ErrShuttingDown));
  EXPECT_EQ(port->calls.back(), "kill-session $7 fenced=11:22");
  const size_t calls = port->calls.size();
  got = detail::createTmuxSession(base::Background(), f.hub, port.get(), "c", "");
  EXPECT_TRUE(base::Is(got.error(), lifecycle::ErrShuttingDown));
  EXPECT_EQ(port->calls.size(), calls) << "nothing is created while not idle";
  finish();
}

TEST(CreateSession, NamesAreCheckedAndCollisionsTriedFiveTimes) {
  auto port = std::make_shared<ScriptedPort>();
  Fixture f(port);
  SessionService svc(&f.hub);
  for (std::string bad : {"a\tb", "a\nb", "   ", ""}) {
    EXPECT_TRUE(base::Is(svc.CmdCreateSessionWithGeneration(base::Background(), bad, "").error(),
                         sessionbackend::ErrInvalidName));
  }
  EXPECT_TRUE(port->calls.empty());

  port->create_err = {tmuxcli::ErrTmuxSessionExists};
  port->live = {Named("s1")};
  base::Result<SessionService::CreatedSession> got = svc.CmdCreateSessionAutoWithGeneration(base::Background(), "");
  EXPECT_TRUE(base::Is(got.error(), tmuxcli::ErrTmuxSessionExists));
  EXPECT_EQ(port->calls, std::vector<std::string>(5, "new-session s2"));
}

class RecordingBinder : public AgentLaunchBinder, public AgentLaunchTargetBinder {
 public:
  void CancelLaunch(const std::string& v) override { calls.push_back("cancel " + v); }
  base::Error ConfirmLaunch(const std::string& v, const std::string& pane) override {
    calls.push_back("confirm " + v + " " + pane);
    return confirm_err;
  }
  void FencePaneGeneration(const std::string&, const std::string&, const std::string&) override {}
  void FenceSessionGeneration(const std::string&, const std::string&) override {}
  base::Result<Prepared> PrepareLaunchGeneration(const std::string&, const std::string&,
                                                 const std::string&) override {
    return base::New("the target form is used when offered");
  }
  base::Result<Prepared> PrepareLaunchTarget(const std::string& agent, const std::string& backend,
                                             const std::string& session, const std::string& gen) override {
    calls.push_back("prepare " + agent + " " + backend + " " + session + " " + gen);
    return Prepared{"CORVANTA_DV2_LAUNCH_BINDING", "L1"};
  }
  bool SupportsLaunchBinding(const std::string& agent) override { return agent == "claude"; }
  std::vector<std::string> calls;
  base::Error confirm_err;
};

class PathResolver : public agentwizard::BinaryResolver {
 public:
  base::Error Resolve(const base::Context&, const agentwizard::Snapshot&, const agentwizard::AgentDef& def,
                      exefinder::Resolution* out) const override {
    out->Path = "/bin/" + def.ID;
    return {};
  }
};

TEST(CreateAgentWindow, BindingFollowsTmuxAnswer) {
  testing::TempDir dir;
  struct Case {
    std::string label, agent, title;
    base::Error window_err, confirm_err;
    std::string want_window_name;
    std::vector<std::string> want_binder;  // after the prepare call
    bool ok;
  };
  const base::Error definite = tmuxcli::ErrTmuxSessionNotFound;
  const base::Error uncertain = base::Error(
      std::make_shared<tmuxcli::UncertainWindowCreationError>(base::New("tmux new-window failed: timeout")));
  const std::vector<Case> cases = {
      {"confirmed", "claude", " Fix bug ", {}, {}, "Fix bug", {"confirm L1 %9"}, true},
      {"confirm fails", "claude", "", {}, base::New("closed"), "claude", {"confirm L1 %9"}, true},
      {"definite failure", "claude", "", definite, {}, "claude", {"cancel L1"}, false},
      {"uncertain failure", "claude", "", uncertain, {}, "claude", {}, false},
      {"unbound agent", "amp", "", {}, {}, "amp", {}, true},
  };
  for (const Case& c : cases) {
    auto port = std::make_shared<ScriptedPort>();
    port->window_err = c.window_err;
    port->window.Name = " ";
    auto binder = std::make_shared<RecordingBinder>();
    binder->confirm_err = c.confirm_err;
    Fixture f(port, binder, std::make_shared<PathResolver>());
    ASSERT_FALSE(f.hub.state->markSessionPreparedWithGeneration("11:22", Named("w", dir.path())));
    SessionService svc(&f.hub);
    agentwizard::WindowRequest req = Request(c.agent, "default", c.title);
    base::Result<agentwizard::WindowResponse> got =
        svc.CmdCreateAgentWindow(tmuxcli::WithExpectedServerGeneration(base::Background(), "11:22"), "$1", &req);
    ASSERT_EQ(got.ok(), c.ok) << c.label << ": " << (got.ok() ? "" : got.error().Message());
    EXPECT_EQ(req.CWD, dir.path()) << c.label;
    ASSERT_EQ(port->calls.size(), 1u) << c.label;
    const std::string prefix = c.agent == "claude" ? "CORVANTA_DV2_LAUNCH_BINDING='L1' " : "";
    EXPECT_EQ(port->calls[0], "new-window $1 " + dir.path() + " " + c.want_window_name + " " + prefix + "'/bin/" +
                                  c.agent + "'")
        << c.label;
    std::vector<std::string> want_binder;
    if (c.agent == "claude") want_binder.push_back("prepare claude tmux $1 11:22");
    want_binder.insert(want_binder.end(), c.want_binder.begin(), c.want_binder.end());
    EXPECT_EQ(binder->calls, want_binder) << c.label;
    if (c.ok) {
      EXPECT_EQ(*got, (agentwizard::WindowResponse{3, c.want_window_name, "@3", "%9", ""})) << c.label;
    }
  }
}

TEST(CreateAgentWindow, RefusedBeforeTmux) {
  auto port = std::make_shared<ScriptedPort>();
  Fixture f(port, nullptr, std::make_shared<PathResolver>());
  ASSERT_FALSE(f.hub.state->markSessionPreparedWithGeneration("11:22", Named("w", "/")));
  SessionService svc(&f.hub);
  agentwizard::WindowRequest tab = Request("claude", "default", "a\tb");
  EXPECT_TRUE(base::Is(svc.CmdCreateAgentWindow(base::Background(), "$1", &tab).error(), sessionbackend::ErrInvalidName));
  agentwizard::WindowRequest other = Request("claude", "default");
  EXPECT_TRUE(
      base::Is(svc.CmdCreateAgentWindow(base::Background(), "$2", &other).error(), tmuxcli::ErrTmuxSessionNotFound));
  agentwizard::WindowRequest mode = Request("claude", "turbo");
  EXPECT_TRUE(base::Is(svc.CmdCreateAgentWindow(base::Background(), "$1", &mode).error(), agentwizard::ErrInvalidModeID));
  EXPECT_TRUE(port->calls.empty());
}

}  // namespace
}  // namespace corvanta::ptyorch
