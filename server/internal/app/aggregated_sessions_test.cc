#include "server/internal/app/aggregated_sessions.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "server/internal/app/app_fixture_for_test.h"
#include "server/internal/ptyproc/session.h"
#include "server/internal/tmuxcli/failure.h"
#include "testing/tempdir.h"

namespace corvanta::app {
namespace {

// A login shell stand-in: a PTY core over a real PTY, without a process.
class fakeShellPTY : public shellsession::PTYSession {
 public:
  fakeShellPTY() {
    int master = -1;
    EXPECT_EQ(::openpty(&master, &slave_, nullptr, nullptr, nullptr), 0);
    auto file = ptyproc::PreparePollableMaster(master, "fake");
    EXPECT_TRUE(file.ok());
    core_ = ptyproc::Session::New("fake", *file, 80, 24, base::Hour);
  }
  ~fakeShellPTY() override {
    Finish();
    ::close(slave_);
  }
  std::shared_ptr<ptyproc::Session> Core() override { return core_; }
  void SetHostPalette(shellsession::PalettePtr p) override { palette_ = std::move(p); }
  shellsession::PalettePtr HostPalette() override { return palette_; }
  void ReadLoop() override {}
  void Finish() override { core_->FinishOnce(nullptr, nullptr, nullptr, nullptr); }

 private:
  int slave_ = -1;
  std::shared_ptr<ptyproc::Session> core_;
  shellsession::PalettePtr palette_;
};

// A creating service without generations: `onCreate` decides what the
// backend did; kills are recorded with the server generation they were
// fenced on.
class fakePlainCreate : public httpapi::SessionService {
 public:
  base::Result<std::string> CmdCreateSession(const base::Context&, const std::string&,
                                             const std::string&) const override {
    auto r = onCreate();
    if (!r) return r.error();
    return r->first;
  }
  base::Result<std::pair<std::string, std::string>> CmdCreateSessionAuto(const base::Context&,
                                                                         const std::string&) const override {
    return base::New("not used");
  }
  base::Error CmdKillSession(const base::Context& ctx, const std::string& sid) const override {
    std::lock_guard lock(mu);
    kills.push_back(sid + "@" + tmuxcli::ExpectedServerGeneration(ctx));
    return tmuxcli::ErrTmuxSessionNotFound;
  }
  base::Error CmdRenameSession(const base::Context&, const std::string&, const std::string&) const override {
    return {};
  }
  base::Result<std::vector<transport::SessionDTO>> ListSessionDTOs(const base::Context&) const override {
    return std::vector<transport::SessionDTO>{};
  }
  base::Error RequireSession(const base::Context&, const std::string&) const override { return {}; }

  std::function<base::Result<std::pair<std::string, std::string>>()> onCreate;
  mutable std::mutex mu;
  mutable std::vector<std::string> kills;
};

// The same as a tmux-like backend that reports the server generation.
class fakeTmuxCreate : public fakePlainCreate, public generationAwareSessionCreate {
 public:
  base::Result<std::pair<std::string, std::string>> CmdCreateSessionWithGeneration(const base::Context&,
                                                                                   const std::string&,
                                                                                   const std::string&) const override {
    return onCreate();
  }
  base::Result<std::tuple<std::string, std::string, std::string>> CmdCreateSessionAutoWithGeneration(
      const base::Context&, const std::string&) const override {
    auto r = onCreate();
    if (!r) return r.error();
    return std::tuple<std::string, std::string, std::string>{r->first, r->second, "auto"};
  }
};

struct catalogFixture : hubFixture {
  catalogFixture() {
    a.sessionBackends = std::vector<std::string>{"tmux", "shell"};
    a.loadServerFingerprint = [](const std::string&) -> base::Result<std::string> { return std::string("\xfe"); };
    a.shellSvc = shellsession::NewServiceWithHooks(
        "", "", nullptr, &clock, "inst",
        [](const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
           const shellsession::EnvLookup&,
           const shellsession::loginShellResolver&) -> base::Result<std::shared_ptr<shellsession::PTYSession>> {
          return std::static_pointer_cast<shellsession::PTYSession>(std::make_shared<fakeShellPTY>());
        },
        [] { return base::Error(); });
    prepare("$1", "", "");
    cfg.ConfigPath = dir.Join("config.toml");
    EXPECT_FALSE(a.initSessionMux(cfg));
  }
  ~catalogFixture() { a.closeSessionMux(base::Background()); }

  corvanta::testing::TempDir dir;
  RuntimeConfig cfg;
};

TEST(AggregatedHTTPSessionsTest, ShellSessionsThroughTheCatalog) {
  catalogFixture f;
  aggregatedHTTPSessions svc(&f.a, std::make_shared<shellHTTPSessionsRef>(f.a.shellSvc), "shell");
  auto ctx = base::Background();

  auto created = svc.CmdCreateSession(ctx, "work", "/srv");
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_EQ(*created, "sh-1");
  auto listed = svc.ListSessionDTOs(ctx);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  const transport::SessionDTO& tmux = (*listed)[0];
  EXPECT_EQ(tmux.SID, "$1");
  EXPECT_EQ(tmux.ServerID, "fe");
  EXPECT_EQ(tmux.BackendInstanceID, f.a.sessionAgg->Snapshot().Sessions[0].identity.BackendInstanceID());
  ASSERT_TRUE(tmux.Capabilities);
  EXPECT_EQ(tmux.Capabilities->TargetSwitch, true);
  const transport::SessionDTO& shell = (*listed)[1];
  EXPECT_EQ(shell.SID, "sh-1");
  EXPECT_EQ(shell.Backend, "shell");
  EXPECT_EQ(shell.Name, "work");

  auto autoCreated = svc.CmdCreateSessionAuto(ctx, "/srv/app");
  ASSERT_TRUE(autoCreated.ok()) << autoCreated.error().Message();
  EXPECT_EQ(autoCreated->first, "sh-2");
  EXPECT_EQ(autoCreated->second, "app");

  ASSERT_FALSE(svc.CmdRenameSession(ctx, "sh-1", "renamed"));
  waitSnapshot(*f.a.sessionAgg,
               [](const sessionmux::Snapshot& s) { return s.Sessions.size() == 3 && s.Sessions[1].Name == "renamed"; });
  ASSERT_FALSE(svc.CmdKillSession(ctx, "sh-1"));
  sessionmux::Snapshot snap =
      waitSnapshot(*f.a.sessionAgg, [](const sessionmux::Snapshot& s) { return s.Sessions.size() == 2; });
  EXPECT_EQ(snap.Sessions[1].SID, "sh-2");
  EXPECT_TRUE(base::Is(svc.RequireSession(ctx, "sh-2"), httpapi::ErrSessionNotFound));

  aggregatedHTTPSessions none(&f.a, nullptr, "");
  EXPECT_EQ(none.CmdKillSession(ctx, "sh-2").Message(), "session backend unsupported: tmux");
  EXPECT_EQ(none.CmdCreateSession(ctx, "x", "").error().Message(), "session backend unsupported: tmux");
}

TEST(AggregatedHTTPSessionsTest, CreateWaitsForANewPublishedIdentity) {
  catalogFixture f;
  auto create = std::make_shared<fakeTmuxCreate>();
  aggregatedHTTPSessions svc(&f.a, create, "tmux");

  // Published under the returned generation: answered.
  create->onCreate = [&]() -> base::Result<std::pair<std::string, std::string>> {
    f.prepare("$2", "", "/w", "7:8");
    return std::pair<std::string, std::string>("$2", "7:8");
  };
  auto got = svc.CmdCreateSessionAuto(base::Background(), "/w");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->first, "$2");
  EXPECT_EQ(got->second, "auto");

  // Published under another generation: refused at once and removed.
  create->onCreate = [&]() -> base::Result<std::pair<std::string, std::string>> {
    f.prepare("$3", "", "/w", "9:9");
    return std::pair<std::string, std::string>("$3", "7:8");
  };
  base::Error err = svc.CmdCreateSession(base::Background(), "n", "/w").error();
  EXPECT_TRUE(base::Is(err, tmuxcli::ErrTmuxServerGenerationMismatch)) << err.Message();
  EXPECT_EQ(create->kills, std::vector<std::string>{"$3@7:8"});

  // The backend answers the id of a session the catalog already had: that
  // old identity never counts, so the wait runs out and the session is
  // killed under the returned generation.
  create->kills.clear();
  create->onCreate = [&]() -> base::Result<std::pair<std::string, std::string>> {
    return std::pair<std::string, std::string>("$1", "123:456");
  };
  base::FakeClock request_clock;
  base::Result<std::string> result = base::New("pending");
  std::thread request(
      [&] { result = svc.CmdCreateSession(base::WithClock(base::Background(), request_clock), "n", ""); });
  request_clock.BlockUntil(1);
  request_clock.Advance(kCreatePublishWait);
  request.join();
  EXPECT_EQ(result.error().Message(),
            "session mux: created session $1 did not appear in catalog: context deadline exceeded");
  EXPECT_TRUE(base::Is(result.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(create->kills, std::vector<std::string>{"$1@123:456"});

  // Without a generation nothing proves which server made it: no kill.
  auto plain = std::make_shared<fakePlainCreate>();
  plain->onCreate = create->onCreate;
  aggregatedHTTPSessions plain_svc(&f.a, plain, "tmux");
  base::FakeClock plain_clock;
  std::thread plain_request(
      [&] { result = plain_svc.CmdCreateSession(base::WithClock(base::Background(), plain_clock), "n", ""); });
  plain_clock.BlockUntil(1);
  plain_clock.Advance(kCreatePublishWait);
  plain_request.join();
  EXPECT_TRUE(base::Is(result.error(), base::ErrDeadlineExceeded));
  EXPECT_TRUE(plain->kills.empty());

  base::Error hc =
      aggregatedHTTPSessions(&f.a, create, "hc").unpublishedError(tmuxcli::ErrTmuxServerGenerationMismatch);
  EXPECT_TRUE(base::Is(hc, ErrHcWorkspaceTargetNotFound));
  EXPECT_TRUE(base::Is(hc, tmuxcli::ErrTmuxServerGenerationMismatch));
  EXPECT_EQ(svc.unpublishedError(tmuxcli::ErrTmuxServerGenerationMismatch), tmuxcli::ErrTmuxServerGenerationMismatch);
}

TEST(AggregatedHTTPSessionsTest, CreateRouterPicksTheBackend) {
  catalogFixture f;
  auto shell_default =
      std::make_shared<aggregatedHTTPSessions>(&f.a, std::make_shared<shellHTTPSessionsRef>(f.a.shellSvc), "shell");
  httpapi::CreateRouter router = f.a.httpCreateRouter(shell_default, nullptr);

  EXPECT_EQ(router.Resolve("herdr").error().Message(), "session backend is not enabled: herdr");
  EXPECT_EQ(router.Resolve("tmux").error().Message(), "session backend unsupported: tmux");
  EXPECT_FALSE(router.Resolve("bogus").ok());
  auto blank = router.Resolve(" ");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->get(), shell_default.get());

  auto shell = router.Resolve("Shell ");
  ASSERT_TRUE(shell.ok()) << shell.error().Message();
  auto created = (*shell)->CmdCreateSession(base::Background(), "via-router", "");
  ASSERT_TRUE(created.ok()) << created.error().Message();
  auto listed = shell_default->ListSessionDTOs(base::Background());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->back().SID, *created);
  EXPECT_EQ(listed->back().Name, "via-router");
}

TEST(MuxSessionDTOsTest, DefaultDirectoryPerBackend) {
  corvanta::testing::TempDir dir;
  app a;
  auto store = sessiondefaultcwd::Store::Open(dir.Join("cwd.json"));
  ASSERT_TRUE(store.ok());
  a.defaultCWD = std::move(*store);

  auto session = [](std::string backend, std::optional<std::string> own) {
    sessionmux::Session s;
    s.SID = "w1";
    s.Backend = backend;
    s.CWD = "/cwd";
    s.DefaultCWD = std::move(own);
    s.identity = {backend, "inst", "", "w1", "w1"};
    return s;
  };
  sessionmux::Session herdr = session("herdr", std::nullopt);
  ASSERT_TRUE(a.defaultCWD->Set({herdr.identity.BackendInstanceID(), "w1"}, "/stored").ok());

  std::vector<transport::SessionDTO> dtos =
      muxSessionDTOs(a, "srv",
                     {session("tmux", std::nullopt), session("tmux", ""), session("luvus", std::nullopt), herdr,
                      session("herdr", "/own")});
  std::vector<std::string> got;
  for (const auto& d : dtos) got.push_back(d.DefaultCWD);
  EXPECT_EQ(got, (std::vector<std::string>{"/cwd", "", "", "/stored", "/own"}));
  EXPECT_EQ(dtos[0].ServerID, "srv");
}

}  // namespace
}  // namespace corvanta::app
