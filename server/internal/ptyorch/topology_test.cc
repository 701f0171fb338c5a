#include "server/internal/ptyorch/topology.h"

#include <gtest/gtest.h>

#include <map>

#include "server/internal/ptyorch/records.h"
#include "server/internal/tmuxcli/failure.h"

namespace corvanta::ptyorch {
namespace {

detail::preparedSession Prepared(std::string id, std::string generation = "10:20") {
  detail::preparedSession p;
  p.session.ID = std::move(id);
  p.generation = std::move(generation);
  return p;
}

ControlClientView ReadyClient(std::string window_id) {
  ControlClientView v;
  v.ServerGeneration = "10:20";
  tmuxcli::Window w;
  w.ID = window_id;
  tmuxcli::Pane p;
  p.ID = "%" + window_id.substr(1);
  p.WindowID = window_id;
  v.Cache.Windows = {w};
  v.Cache.Panes = {p};
  v.Cache.Consistent = true;
  v.Cache.Ready = true;
  return v;
}

ControlViewFunc From(std::map<std::string, ControlClientView> clients) {
  return [clients](const std::string& id) -> base::Result<std::optional<ControlClientView>> {
    const auto it = clients.find(id);
    if (it == clients.end()) return std::optional<ControlClientView>();
    return std::optional<ControlClientView>(it->second);
  };
}

TEST(BuildTopologyState, DescribesEverySessionInOrder) {
  auto topo = buildTopologyState({Prepared("$1"), Prepared("$2", "")},
                                 From({{"$1", ReadyClient("@1")}, {"$2", ReadyClient("@2")}}));
  ASSERT_TRUE(topo.ok()) << topo.error().Message();
  EXPECT_EQ(topo->Revision, 0u);
  ASSERT_EQ(topo->Sessions.size(), 2u);
  EXPECT_EQ(topo->Sessions[1].SID, "$2");
  EXPECT_EQ(topo->Sessions[1].Backend, "tmux");
  EXPECT_EQ(topo->Sessions[1].Panes[0].WindowID, "@2");
}

TEST(BuildTopologyState, OneUndescribableSessionFailsTheWhole) {
  ControlClientView not_ready = ReadyClient("@1");
  not_ready.Cache.Ready = false;
  ControlClientView other_gen = ReadyClient("@1");
  other_gen.ServerGeneration = "11:30";
  ControlClientView inconsistent = ReadyClient("@1");
  inconsistent.Cache.Consistent = false;
  const base::Error lease_failed = base::New("lease failed");
  const struct {
    const char* name;
    ControlViewFunc second;
    std::string want;
  } cases[] = {
      {"no client", From({}), "topology session $2: control unavailable"},
      {"not ready", From({{"$2", not_ready}}), "topology session $2: control state subscriptions not ready"},
      {"other generation", From({{"$2", other_gen}}), "topology session $2: tmux server generation mismatch"},
      {"inconsistent", From({{"$2", inconsistent}}),
       "topology session $2: ptyorch: pane/window control cache inconsistent"},
      {"lease error", [&](const std::string&) -> base::Result<std::optional<ControlClientView>> { return lease_failed; },
       "topology session $2: lease failed"},
  };
  for (const auto& c : cases) {
    const ControlViewFunc ok = From({{"$1", ReadyClient("@1")}, {"$3", ReadyClient("@3")}});
    auto topo = buildTopologyState({Prepared("$1"), Prepared("$2"), Prepared("$3")},
                                   [&](const std::string& id) { return id == "$2" ? c.second(id) : ok(id); });
    ASSERT_FALSE(topo.ok()) << c.name;
    EXPECT_EQ(topo.error().Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvanta::ptyorch
