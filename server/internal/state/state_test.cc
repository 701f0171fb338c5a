#include "server/internal/state/state.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace corvanta::state {
namespace {

transport::Message PaneMessage(const std::string& pane_id) {
  transport::Message m;
  m.Type = "pane_state";
  m.OK = true;
  transport::PaneDTO p;
  p.ID = pane_id;
  m.Panes.push_back(p);
  return m;
}

TEST(StoreTest, VersionsCountPublicationsAndCopiesAreIsolated) {
  Store store;
  auto [v0, m0] = store.Load();
  EXPECT_EQ(v0, 0u);
  EXPECT_FALSE(m0.has_value());

  transport::Message first = PaneMessage("%1");
  EXPECT_EQ(store.Publish(first), 1u);
  first.Panes[0].ID = "changed by caller";  // after Publish: no effect
  EXPECT_EQ(store.Publish(PaneMessage("%2")), 2u);

  auto [v, loaded] = store.Load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(loaded->Panes[0].ID, "%2");

  loaded->Panes.clear();
  loaded->OK = false;
  auto [v2, again] = store.Load();
  EXPECT_EQ(v2, 2u);
  ASSERT_EQ(again->Panes.size(), 1u);
  EXPECT_EQ(again->OK, std::optional<bool>(true));
}

TEST(StoreTest, ConcurrentReadersSeeMatchingVersionAndMessage) {
  Store store;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      while (!stop.load()) {
        auto [v, m] = store.Load();
        if (v == 0) continue;
        EXPECT_GE(v, last);
        EXPECT_EQ(m->ID, std::to_string(v));
        last = v;
      }
    });
  }
  for (int i = 1; i <= 500; ++i) {
    transport::Message m;
    m.ID = std::to_string(i);
    EXPECT_EQ(store.Publish(m), static_cast<uint64_t>(i));
  }
  stop = true;
  for (auto& t : readers) t.join();
}

TEST(NotifierTest, BumpFiresTheObservedSignalAndReplacesIt) {
  Notifier n;
  auto [c0, s0] = n.Observe();
  EXPECT_EQ(c0, 0u);
  EXPECT_FALSE(s0.Fired());
  auto [c1, s1] = n.Observe();
  EXPECT_EQ(c1, 0u);
  EXPECT_TRUE(s0 == s1);

  n.Bump();
  EXPECT_TRUE(s0.Fired());
  auto [c2, s2] = n.Observe();
  EXPECT_EQ(c2, 1u);
  EXPECT_FALSE(s2.Fired());
  EXPECT_FALSE(s0 == s2);

  n.Bump();
  n.Bump();  // nobody observing: only the count moves
  EXPECT_EQ(n.Observe().first, 3u);
}

}  // namespace
}  // namespace corvanta::state
