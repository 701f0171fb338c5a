#include "server/internal/ptyorch/discovery_status.h"

#include <gtest/gtest.h>

namespace corvanta::ptyorch::detail {
namespace {

TEST(DiscoveryStatus, ListingFailuresKeepFirstTimeAndClearOnSuccess) {
  base::FakeClock clock;
  discoveryStatus status(clock);
  const base::Time first = clock.Now();
  status.recordListSessionsResult(base::Background(), base::New("one"));
  clock.Advance(5 * base::Second);
  status.recordListSessionsResult(base::Background(), base::New("two"));
  auto [failure, sessions] = status.TmuxDiscoveryStatus();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->Message, "two");
  EXPECT_TRUE(failure->Since.Equal(first));
  EXPECT_TRUE(failure->LastSeen.Equal(clock.Now()));

  // A caller's cancellation says nothing about tmux.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  status.recordListSessionsResult(ctx, base::New("three"));
  status.recordListSessionsResult(base::Background(), base::ErrCanceled);
  EXPECT_EQ(status.TmuxDiscoveryStatus().first->Message, "two");

  status.recordListSessionsResult(base::Background(), {});
  EXPECT_FALSE(status.TmuxDiscoveryStatus().first.has_value());
}

TEST(DiscoveryStatus, SamePrepareFailureShownOncePerMinute) {
  base::FakeClock clock;
  discoveryStatus status(clock);
  const base::Error broken = base::New("broken");
  const base::Error shown = status.publishPrepareSessionError("$1", broken);
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.Message(), "prepare tmux state for $1 failed: broken");
  EXPECT_TRUE(base::Is(shown, broken));

  clock.Advance(30 * base::Second);
  EXPECT_TRUE(status.publishPrepareSessionError("$1", broken).ok());
  EXPECT_FALSE(status.publishPrepareSessionError("$1", base::New("other")).ok());
  EXPECT_TRUE(status.publishPrepareSessionError("$1", base::New("other")).ok());
  clock.Advance(60 * base::Second);
  EXPECT_FALSE(status.publishPrepareSessionError("$1", base::New("other")).ok());

  status.publishPrepareSessionError("$2", broken);
  status.publishPrepareSessionError("$10", broken);
  auto sessions = status.TmuxDiscoveryStatus().second;
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0].SessionID, "$1");
  EXPECT_EQ(sessions[1].SessionID, "$10");
  EXPECT_EQ(sessions[0].LastSeen.Sub(sessions[0].Since), 90 * base::Second);

  status.retainPrepareSessionErrors({"$1", "$2"});
  status.clearPrepareSessionError("$1");
  sessions = status.TmuxDiscoveryStatus().second;
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].SessionID, "$2");
}

}  // namespace
}  // namespace corvanta::ptyorch::detail
