#include "server/internal/ptyorch/state_manager.h"

#include <gtest/gtest.h>

#include "server/internal/applog/capture_for_test.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch::detail {
namespace {

tmuxcli::Session MakeSession(std::string id, std::string name, std::string cwd = "", uint32_t windows = 1,
                             bool attached = false) {
  return tmuxcli::Session{std::move(id), std::move(name), std::move(cwd), windows, "1700000000", attached, ""};
}

struct Fixture {
  applog::testing::CapturedLog log;
  appStateManager mgr{&log.logger};

  uint64_t Version() { return mgr.loadSessionsState().first; }
};

TEST(SessionsSnapshot, RepublishingSameSessionsLogsOnceButVersionsAndWakesEachTime) {
  Fixture f;
  EXPECT_EQ(f.Version(), 0u);
  const auto [count0, signal0] = f.mgr.observeSessionsState();
  ASSERT_TRUE(f.mgr.markSessionPreparedWithGeneration("10:20", MakeSession("$1", "main", "/home/me", 2, true)).ok());
  EXPECT_TRUE(signal0.Fired());
  ASSERT_TRUE(f.mgr.publishPreparedSessionsSnapshot().ok());
  EXPECT_EQ(f.Version(), 2u);
  EXPECT_EQ(f.mgr.observeSessionsState().first, count0 + 2);
  ASSERT_EQ(f.log.Lines().size(), 1u);
  EXPECT_NE(f.log.Lines()[0].find("[CONTROL] sessions_state updated: 1 session(s): "
                                  "[$1:main windows=2 attached=true cwd=/home/me]"),
            std::string::npos)
      << f.log.Lines()[0];

  // A rename is a visible change and is logged.
  ASSERT_TRUE(f.mgr.markSessionPreparedWithGeneration("", MakeSession("$1", "renamed")).ok());
  ASSERT_EQ(f.log.Lines().size(), 2u);
  EXPECT_NE(f.log.Lines()[1].find("[$1:renamed windows=1 attached=false]"), std::string::npos);
  // The first generation stays with the record.
  EXPECT_EQ(f.mgr.preparedSessionGeneration("$1"), "10:20");

  ASSERT_TRUE(f.mgr.removePreparedSession("$1").record.has_value());
  EXPECT_NE(f.log.Lines().back().find("0 session(s): []"), std::string::npos);
}

TEST(SessionsSnapshot, OrderedByIdBytesWithGenerationsOfTheSamePublication) {
  Fixture f;
  ASSERT_TRUE(f.mgr.markSessionPreparedWithGeneration("10:20", MakeSession("$2", "b")).ok());
  ASSERT_TRUE(f.mgr.markSessionPrepared(MakeSession("$10", "a")).ok());
  const auto snap = f.mgr.loadSessionsSnapshot();
  ASSERT_TRUE(snap.message.has_value());
  EXPECT_EQ(snap.message->Type, "sessions_state");
  ASSERT_EQ(snap.message->Sessions.size(), 2u);
  EXPECT_EQ(snap.message->Sessions[0].SID, "$10");
  EXPECT_EQ(snap.message->Sessions[1].SID, "$2");
  EXPECT_EQ(snap.generations, (SessionGenerations{{"$2", "10:20"}}));
  const auto sources = f.mgr.preparedTopologySources();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].session.ID, "$10");
}

TEST(PreparedSessions, RemovalPublishesOnlyWhenTheMapExistsOrSomethingWent) {
  Fixture f;
  auto removed = f.mgr.removePreparedSession("$1");
  EXPECT_FALSE(removed.record.has_value());
  EXPECT_EQ(f.Version(), 0u);

  ASSERT_TRUE(f.mgr.markSessionPrepared(MakeSession("$1", "a")).ok());
  ASSERT_TRUE(f.mgr.markSessionPrepared(MakeSession("$2", "b")).ok());
  EXPECT_EQ(f.Version(), 2u);
  f.mgr.removePreparedSession("$9");
  EXPECT_EQ(f.Version(), 3u);

  auto [none, err] = f.mgr.removePreparedSessionsNotIn({"$1", "$2"});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(f.Version(), 3u);

  auto [gone, err2] = f.mgr.removePreparedSessionsNotIn({"$1"});
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone.begin()->second.session.Name, "b");
  EXPECT_EQ(f.Version(), 4u);
  EXPECT_FALSE(f.mgr.hasPreparedSession("$2"));
}

TEST(PreparedSessions, FirstReconcileOnEmptyManagerPublishesEmptyList) {
  Fixture f;
  auto [removed, err] = f.mgr.removePreparedSessionsNotIn({});
  EXPECT_TRUE(removed.empty());
  const auto [version, message] = f.mgr.loadSessionsState();
  EXPECT_EQ(version, 1u);
  ASSERT_TRUE(message.has_value());
  EXPECT_TRUE(message->Sessions.empty());
}

TEST(PreparedSessions, ControlReportsAreFencedOnGeneration) {
  const struct {
    const char* name;
    std::string stored;  // generation recorded first; empty for none
    std::string reported;
    bool mismatch;
    std::string want_generation;
  } cases[] = {
      {"malformed", "", "abc", true, ""},
      {"missing start", "", "10:", true, ""},
      {"differs from stored", "10:20", "11:20", true, "10:20"},
      {"empty keeps stored", "10:20", "", false, "10:20"},
      {"fills an empty record", "", "10:20", false, "10:20"},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.mgr.markSessionPreparedWithGeneration(c.stored, MakeSession("$1", "old")).ok());
    const uint64_t before = f.Version();
    const base::Error err = f.mgr.markSessionPreparedFromControl(c.reported, MakeSession("$1", "new"));
    if (c.mismatch) {
      EXPECT_TRUE(base::Is(err, tmuxcli::ErrTmuxServerGenerationMismatch)) << c.name;
      EXPECT_EQ(f.Version(), before) << c.name;
      EXPECT_EQ(f.mgr.preparedSession("$1")->Name, "old") << c.name;
    } else {
      EXPECT_TRUE(err.ok()) << c.name;
      EXPECT_EQ(f.mgr.preparedSession("$1")->Name, "new") << c.name;
    }
    EXPECT_EQ(f.mgr.preparedSessionGeneration("$1"), c.want_generation) << c.name;
  }
}

TEST(PreparedSessions, UpdateCWDChecksSessionAndExpectedGeneration) {
  Fixture f;
  EXPECT_TRUE(base::Is(f.mgr.updatePreparedSessionCWD("$1", "", "/x"), tmuxcli::ErrTmuxSessionNotFound));
  ASSERT_TRUE(f.mgr.markSessionPrepared(MakeSession("$1", "a")).ok());
  EXPECT_TRUE(base::Is(f.mgr.updatePreparedSessionCWD("$1", "10:20", "/x"), tmuxcli::ErrTmuxServerGenerationMismatch));
  ASSERT_TRUE(f.mgr.updatePreparedSessionCWD("$1", "", "/srv").ok());
  const auto message = f.mgr.loadSessionsState().second;
  EXPECT_EQ(message->Sessions[0].CWD, "/srv");
  EXPECT_EQ(message->Sessions[0].DefaultCWD, "/srv");
}

TEST(Topology, RevisionMovesOnlyForADifferentTopology) {
  Fixture f;
  EXPECT_EQ(f.mgr.loadTopologyState().first, 0u);
  transport::TopologyStateData topo;
  topo.Revision = 99;  // ignored
  topo.Sessions.push_back({"$1", "", "tmux", "", {{"@1", 0, "sh", true, 1, false, std::nullopt, std::nullopt}}, {}});
  EXPECT_EQ(f.mgr.publishTopologyState(topo), 1u);

  const auto [count, signal] = f.mgr.observeTopologyState();
  topo.Revision = 5;
  EXPECT_EQ(f.mgr.publishTopologyState(topo), 1u);
  EXPECT_FALSE(signal.Fired());

  auto [revision, loaded] = f.mgr.loadTopologyState();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Revision, 1u);
  loaded->Sessions[0].Windows[0].Name = "changed by reader";

  topo.Sessions[0].Windows[0].AgentStatus = "idle";
  EXPECT_EQ(f.mgr.publishTopologyState(topo), 2u);
  EXPECT_TRUE(signal.Fired());
  EXPECT_EQ(f.mgr.observeTopologyState().first, count + 1);
  EXPECT_EQ(f.mgr.loadTopologyState().second->Sessions[0].Windows[0].Name, "sh");
}

}  // namespace
}  // namespace corvanta::ptyorch::detail
