#include "server/internal/app/session_mux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/sync/timer.h"
#include "server/internal/app/app.h"
#include "server/internal/app/app_fixture_for_test.h"
#include "testing/tempdir.h"

namespace corvanta::app {
namespace {

transport::SessionBackendFailureDTO failure(std::string backend) {
  return backendInitFailure(backend, base::New("boom"));
}

TEST(BackendEnablementTest, ListDefaultAndFailures) {
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    std::string name;
    List list;
    std::string default_backend;
    std::vector<std::string> failed;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty list enables nothing", List(std::vector<std::string>{}), "tmux", {}, {}},
      {"default alone, normalised", std::nullopt, "Luvus ", {}, {"luvus"}},
      {"unknown default is tmux", std::nullopt, "bogus", {}, {"tmux"}},
      {"failures removed, order kept", List({"shell", "herdr", "tmux", "herdr"}), "tmux", {"herdr"}, {"shell", "tmux"}},
      {"failed default", std::nullopt, "tmux", {"tmux"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeConfig cfg;
    cfg.SessionBackends = c.list;
    cfg.SessionBackend = c.default_backend;
    app a;
    a.sessionBackends = c.list;
    a.sessionBackendName = c.default_backend;
    for (const std::string& b : c.failed) {
      cfg.BackendInitFailures.push_back(failure(b));
      a.backendInitFailures.push_back(failure(b));
    }
    EXPECT_EQ(enabledBackends(cfg), c.want);
    EXPECT_EQ(a.enabledBackends(), c.want);
    for (std::string b : {"tmux", "herdr", "luvus", "shell", "hc"}) {
      bool want = std::find(c.want.begin(), c.want.end(), b) != c.want.end();
      EXPECT_EQ(backendEnabled(cfg, b), want) << b;
      EXPECT_EQ(a.backendEnabled(b), want) << b;
    }
  }
  transport::SessionBackendFailureDTO f = failure("hc");
  EXPECT_EQ(f.Stage, "init");
  EXPECT_EQ(f.Message, "boom");
  EXPECT_EQ(f.Code, "init_failed");
  EXPECT_TRUE(base::ParseRFC3339(f.At).ok()) << f.At;
}

TEST(BackendEnablementTest, FailedHcDefaultFallsBack) {
  app a;
  a.sessionBackendName = "hc";
  a.sessionBackends = std::vector<std::string>{"hc", "tmux"};
  EXPECT_EQ(a.sessionBackend(), "hc");
  a.backendInitFailures.push_back(failure("hc"));
  EXPECT_EQ(a.sessionBackend(), "tmux");
  a.sessionBackends = std::vector<std::string>{"hc"};
  EXPECT_EQ(a.sessionBackend(), "");
}

TEST(MuxCapsTest, RoundTripDropsStoredDefaultCWD) {
  transport::SessionCapabilitiesDTO dto;
  dto.Windows = true;
  dto.CopyMode = true;
  dto.TerminalScroll = true;
  dto.TargetSwitch = false;
  dto.DefaultCWDStored = true;
  dto.CreateWindow = true;
  dto.ScreenSelect = false;
  sessionmux::Capabilities caps = muxCapsFromDTO(dto);
  EXPECT_TRUE(caps.Windows && caps.CopyMode && caps.TerminalScroll);
  EXPECT_FALSE(caps.Panes || caps.PaneCWD || caps.LayoutEditing);
  EXPECT_EQ(caps.TargetSwitch, false);
  EXPECT_EQ(caps.CreateWindow, true);
  EXPECT_EQ(caps.ScreenSelect, false);
  EXPECT_FALSE(caps.ZoomPane.has_value());

  transport::SessionCapabilitiesDTO back = muxCapsToDTO(caps);
  EXPECT_FALSE(back.DefaultCWDStored.has_value());
  back.DefaultCWDStored = true;
  EXPECT_EQ(muxCapsFromDTO(back), caps);

  EXPECT_EQ(muxCapsFromDTO(std::nullopt), sessionmux::Capabilities{});
}

TEST(TmuxMuxProviderTest, FeedsAggregatorFromPublishedSessions) {
  hubFixture f;
  tmuxMuxProvider provider(f.hub, f.a.tmuxSocket);
  EXPECT_EQ(provider.instance, "/run/tmux.sock");
  EXPECT_EQ(tmuxMuxProvider(f.hub, " ").instance, "tmux");
  EXPECT_TRUE(base::Is(provider.snapshot().Err, ErrTmuxSnapshotUninitialized));

  corvanta::testing::TempDir dir;
  auto catalog = sessionmux::Catalog::Open(dir.Join("session-sids.json"), &f.clock, "tmux", true);
  ASSERT_TRUE(catalog.ok()) << catalog.error().Message();
  auto agg = sessionmux::StartAggregator(base::Background(), catalog->get(),
                                         {std::make_shared<tmuxMuxProvider>(f.hub, f.a.tmuxSocket)});
  ASSERT_TRUE(agg.ok()) << agg.error().Message();
  EXPECT_FALSE((*agg)->Snapshot().Health.at(0).Healthy);

  f.prepare("$1", "", " /work ");
  f.prepare("$2", "1700000000", "");
  sessionmux::Snapshot snap = waitSnapshot(**agg, [](const sessionmux::Snapshot& s) { return s.Sessions.size() == 2; });
  ASSERT_EQ(snap.Sessions.size(), 2u);
  EXPECT_TRUE(snap.Health.at(0).Healthy);
  const sessionmux::Session& s1 = snap.Sessions[0];
  EXPECT_EQ(s1.SID, "$1");
  EXPECT_EQ(s1.Backend, "tmux");
  EXPECT_EQ(s1.identity.Instance, "/run/tmux.sock");
  EXPECT_EQ(s1.identity.Generation, "123:456");
  EXPECT_EQ(s1.identity.Created, "$1");
  EXPECT_EQ(s1.Created, "$1");
  EXPECT_EQ(s1.CWD, " /work ");
  EXPECT_EQ(s1.DefaultCWD, "/work");
  EXPECT_EQ(s1.Name, "name$1");
  EXPECT_EQ(s1.Windows, 2u);
  EXPECT_TRUE(s1.Attached);
  EXPECT_EQ(s1.capabilities.TargetSwitch, true);
  EXPECT_EQ(snap.Sessions[1].Created, "1700000000");
  EXPECT_FALSE(snap.Sessions[1].DefaultCWD.has_value());

  // A vanished session leaves the catalog's active records.
  ASSERT_FALSE(f.hub->state->removePreparedSession("$1").err);
  snap = waitSnapshot(**agg, [](const sessionmux::Snapshot& s) { return s.Sessions.size() == 1; });
  ASSERT_EQ(snap.Sessions.size(), 1u);
  EXPECT_EQ(snap.Sessions[0].SID, "$2");
  EXPECT_EQ((*catalog)->Active().size(), 1u);
  EXPECT_FALSE((*agg)->Close());
}

TEST(WatchMuxProviderTest, SnapshotAfterEveryChangeUntilCancelled) {
  base::Signal changed;
  int observed = 0;
  std::vector<int> emitted;
  int version = 0;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error result;
  std::thread watcher([&, ctx = ctx] {
    result = watchMuxProvider(
        ctx,
        [&](const sessionmux::ProviderEvent& ev) {
          emitted.push_back(static_cast<int>(ev.Sessions.size()));
          if (emitted.size() == 2) {
            version = 1;
            changed.Fire();  // a change after the snapshot is not lost
          }
          if (emitted.size() == 3) cancel();
        },
        [&] {
          ++observed;
          base::Signal next = observed == 1 ? changed : base::Signal();
          return std::pair<uint64_t, base::Signal>(observed, next);
        },
        [&] {
          sessionmux::ProviderEvent ev;
          ev.Sessions.resize(version);
          return ev;
        });
  });
  watcher.join();
  EXPECT_TRUE(base::Is(result, base::ErrCanceled));
  EXPECT_EQ(emitted, (std::vector<int>{0, 0, 1}));
}

TEST(InitSessionMuxTest, OpensCatalogAndStartsProvidersInOrder) {
  corvanta::testing::TempDir dir;
  hubFixture f;
  f.a.sessionBackends = std::vector<std::string>{"shell", "tmux"};
  f.a.e2eIdentity = dir.Join("e2e_identity.json");
  f.a.loadServerFingerprint = [&](const std::string& path) -> base::Result<std::string> {
    EXPECT_EQ(path, dir.Join("e2e_identity.json"));
    return std::string("\x01\xab\xff", 3);
  };
  f.a.shellSvc = shellsession::NewServiceWithHooks("xterm", "C.UTF-8", nullptr, &f.clock, "host", nullptr,
                                                   [] { return base::Error(); });
  f.prepare("$3", "", "/w");
  RuntimeConfig cfg;
  cfg.ConfigPath = dir.Join("config.toml");

  ASSERT_FALSE(f.a.initSessionMux(cfg));
  EXPECT_EQ(f.a.terminalServerID, "01abff");
  EXPECT_TRUE(f.a.usesSessionMux());
  struct stat st {};
  EXPECT_EQ(::stat(dir.Join("session-sids.json").c_str(), &st), 0);
  sessionmux::Snapshot snap = f.a.sessionAgg->Snapshot();
  ASSERT_EQ(snap.Health.size(), 2u);
  ASSERT_EQ(snap.Sessions.size(), 1u);
  EXPECT_EQ(snap.Sessions[0].SID, "$3");
  f.a.closeSessionMux(base::Background());
}

TEST(InitSessionMuxTest, FailuresLeaveNoCatalog) {
  corvanta::testing::TempDir dir;
  RuntimeConfig cfg;
  cfg.ConfigPath = dir.Join("config.toml");

  app a;
  a.sessionBackends = std::vector<std::string>{"herdr"};
  base::Error err = a.initSessionMux(cfg);
  EXPECT_TRUE(err.Message().starts_with("session mux: server identity: ")) << err.Message();

  a.loadServerFingerprint = [](const std::string&) -> base::Result<std::string> { return std::string("\x01"); };
  err = a.initSessionMux(cfg);
  EXPECT_EQ(err.Message(), "session mux: herdr service is required");
  EXPECT_EQ(a.sessionCatalog, nullptr);
  EXPECT_EQ(a.sessionAgg, nullptr);

  a.sessionBackends = std::vector<std::string>{};
  ASSERT_FALSE(a.initSessionMux(cfg));
  EXPECT_TRUE(a.sessionAgg->Snapshot().Sessions.empty());
  a.closeSessionMux(base::Background());
}

}  // namespace
}  // namespace corvanta::app
