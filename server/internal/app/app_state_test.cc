#include "server/internal/app/app_state.h"

#include <gtest/gtest.h>

#include "server/internal/app/app_fixture_for_test.h"
#include "testing/tempdir.h"

namespace corvanta::app {
namespace {

// A topology publisher whose state the test sets.
class fakeTopology final : public muxTopologyPublisher {
 public:
  explicit fakeTopology(uint64_t revision) : revision(revision) {}
  std::pair<uint64_t, std::optional<transport::TopologyStateData>> LoadTopology() override {
    return {revision, state};
  }
  std::pair<uint64_t, base::Signal> ObserveTopology() override { return {revision, changed}; }

  uint64_t revision;
  std::optional<transport::TopologyStateData> state;
  base::Signal changed;
};

transport::TopologySession topoSession(std::string sid, std::string instance = "") {
  transport::TopologySession s;
  s.SID = std::move(sid);
  s.Backend = "reported";
  s.BackendInstanceID = std::move(instance);
  transport::WindowDTO w;
  w.WindowID = "@1";
  s.Windows.push_back(w);
  return s;
}

sessionmux::Session catalogSession(std::string backend, std::string sid, std::string instance, bool windows = true) {
  sessionmux::Session s;
  s.SID = sid;
  s.Backend = backend;
  s.identity = {backend, std::move(instance), "", sid, sid};
  s.capabilities.Windows = windows;
  return s;
}

std::shared_ptr<fakeTopology> publisher(uint64_t revision, std::vector<transport::TopologySession> sessions,
                                        std::string error = "") {
  auto p = std::make_shared<fakeTopology>(revision);
  p->state.emplace();
  p->state->Revision = revision;
  p->state->Sessions = std::move(sessions);
  p->state->Error = std::move(error);
  return p;
}

TEST(LoadMuxTopologyTest, MatchesEachSessionToExactlyOneCatalogSession) {
  sessionmux::Snapshot catalog;
  catalog.Version = 10;
  catalog.Sessions = {catalogSession("tmux", "$1", "sock-a"), catalogSession("tmux", "$1", "sock-b"),
                      catalogSession("tmux", "$2", "sock-a", /*windows=*/false),
                      catalogSession("herdr", "w1", "default")};
  const std::string instanceB = catalog.Sessions[1].identity.BackendInstanceID();
  auto snapshot = [&] { return catalog; };

  // Nothing published yet: no topology, even with sessions in the catalog.
  EXPECT_FALSE(loadMuxTopology({{"tmux", std::make_shared<fakeTopology>(0)}}, snapshot).second);
  EXPECT_FALSE(loadMuxTopology({{"tmux", publisher(0, {topoSession("$1")})}}, snapshot).second);

  auto [revision, merged] = loadMuxTopology(
      {{"tmux", publisher(3, {topoSession("$1"), topoSession("$1", instanceB), topoSession("$2"),
                              topoSession("$9")})},
       {"herdr", publisher(4, {topoSession("w1")}, "herdr down")}},
      snapshot);
  ASSERT_TRUE(merged);
  EXPECT_EQ(revision, 17u);
  EXPECT_EQ(merged->Revision, 17u);
  EXPECT_EQ(merged->Error, "herdr down");
  // Ambiguous $1, window-less $2 and unknown $9 are left out.
  ASSERT_EQ(merged->Sessions.size(), 2u);
  EXPECT_EQ(merged->Sessions[0].SID, "$1");
  EXPECT_EQ(merged->Sessions[0].Backend, "tmux");
  EXPECT_EQ(merged->Sessions[0].BackendInstanceID, instanceB);
  EXPECT_EQ(merged->Sessions[1].SID, "w1");
  EXPECT_EQ(merged->Sessions[1].Backend, "herdr");
  EXPECT_EQ(merged->Sessions[1].BackendInstanceID, catalog.Sessions[3].identity.BackendInstanceID());

  // The earlier source's error wins.
  auto both = loadMuxTopology({{"tmux", publisher(1, {}, "tmux down")}, {"herdr", publisher(1, {}, "herdr down")}},
                              snapshot);
  ASSERT_TRUE(both.second);
  EXPECT_EQ(both.second->Error, "tmux down");
}

TEST(MuxWSAppStateTest, WithoutAggregator) {
  app a;
  muxWSAppState state(&a);
  EXPECT_FALSE(state.LoadSessions().second);
  EXPECT_FALSE(state.LoadTopology().second);
  base::Signal sessions = state.ObserveSessions().second;
  EXPECT_TRUE(sessions && sessions.Fired());
  EXPECT_FALSE(state.ObserveTopology().second);
}

TEST(MuxWSAppStateTest, CatalogSessionsAndHubTopology) {
  hubFixture f;
  corvanta::testing::TempDir dir;
  f.a.sessionBackends = std::vector<std::string>{"tmux"};
  f.a.loadServerFingerprint = [](const std::string&) -> base::Result<std::string> { return std::string("\xfe"); };
  f.prepare("$1", "", "/w");
  RuntimeConfig cfg;
  cfg.ConfigPath = dir.Join("config.toml");
  ASSERT_FALSE(f.a.initSessionMux(cfg));
  auto herdr = publisher(0, {});
  f.a.herdrTopology = herdr;
  muxWSAppState state(&f.a);

  auto [version, sessions] = state.LoadSessions();
  ASSERT_TRUE(sessions);
  EXPECT_EQ(version, f.a.sessionAgg->Snapshot().Version);
  EXPECT_EQ(sessions->Type, "sessions_state");
  ASSERT_EQ(sessions->Sessions.size(), 1u);
  EXPECT_EQ(sessions->Sessions[0].ServerID, "fe");
  // The hub has published no topology yet.
  EXPECT_FALSE(state.LoadTopology().second);

  transport::TopologySession published = topoSession("$1");
  published.ServerID = "elsewhere";
  const uint64_t hubRevision = f.hub->state->publishTopologyState({0, {published}, ""});
  auto [revision, topology] = state.LoadTopology();
  ASSERT_TRUE(topology);
  EXPECT_EQ(revision, version + hubRevision);
  ASSERT_EQ(topology->Sessions.size(), 1u);
  EXPECT_EQ(topology->Sessions[0].ServerID, "fe");
  EXPECT_EQ(topology->Sessions[0].BackendInstanceID, sessions->Sessions[0].BackendInstanceID);

  // The given signals are kept; tmux's then herdr's follow.
  base::Signal given;
  auto wakes = state.ObserveTopologySources({given});
  ASSERT_EQ(wakes.size(), 3u);
  EXPECT_EQ(wakes[0], given);
  EXPECT_EQ(wakes[1], f.hub->ObserveTopology().second);
  EXPECT_EQ(wakes[2], herdr->changed);
  f.a.closeSessionMux(base::Background());
}

}  // namespace
}  // namespace corvanta::app
