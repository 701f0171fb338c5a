#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "server/internal/applog/stream.h"

namespace corvanta::applog {
namespace {

using detail::logStream;

void PublishN(logStream& s, int n) {
  for (int i = 0; i < n; ++i) s.publishEntry("info", "T", "m" + std::to_string(i));
}

std::vector<Entry> TakeReady(const Subscription& sub) {
  std::vector<Entry> out;
  while (std::optional<Entry> e = sub.entries.TryRecv()) out.push_back(*e);
  return out;
}

TEST(LogStream, ReplaysUpToTheRequestedRecentEntries) {
  base::FakeClock clock;
  logStream s(detail::kStreamCapacity, clock);
  PublishN(s, 600);

  Subscription all = s.subscribe(1000);
  std::vector<Entry> replay = TakeReady(all);
  ASSERT_EQ(replay.size(), 512u);
  EXPECT_EQ(replay.front().Seq, 89u);
  EXPECT_EQ(replay.back().Seq, 600u);
  EXPECT_EQ(replay.back().Msg, "m599");
  EXPECT_TRUE(replay.back().TS.Equal(clock.Now()));
  EXPECT_EQ(replay.back().TS.zone(), base::Time::Zone::kUTC);

  for (int n : {0, -5}) {
    Subscription sub = s.subscribe(n);
    EXPECT_TRUE(TakeReady(sub).empty()) << n;
    s.publishEntry("warn", "T", "new");
    std::vector<Entry> got = TakeReady(sub);
    ASSERT_EQ(got.size(), 1u) << n;
    EXPECT_EQ(got[0].Level, "warn");
    sub.cancel();
  }
  all.cancel();
}

TEST(LogStream, SlowSubscriberLosesEntriesAndLearnsHowMany) {
  logStream s(detail::kStreamCapacity);
  Subscription slow = s.subscribe(0);
  Subscription other = s.subscribe(0);
  PublishN(s, 64 + 10);  // room for 64, the next 10 are lost

  std::vector<Entry> held = TakeReady(slow);
  ASSERT_EQ(held.size(), 64u);
  EXPECT_EQ(held.back().Seq, 64u);
  for (const Entry& e : held) EXPECT_EQ(e.Dropped, 0u);

  PublishN(s, 1);
  std::vector<Entry> next = TakeReady(slow);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].Seq, 75u);
  EXPECT_EQ(next[0].Dropped, 10u);

  // The replay of a later subscriber is clean.
  Subscription late = s.subscribe(20);
  for (const Entry& e : TakeReady(late)) EXPECT_EQ(e.Dropped, 0u);

  // Cancel closes once and leaves the others subscribed.
  slow.cancel();
  slow.cancel();
  EXPECT_FALSE(slow.entries.Recv().has_value());
  TakeReady(other);
  PublishN(s, 1);
  EXPECT_EQ(TakeReady(other).size(), 1u);
  other.cancel();
  late.cancel();
}

}  // namespace
}  // namespace corvanta::applog
