// Size reports: numbered resizes answered over the wire with the size the
// terminal really has, and change watches and polls on a channel's loop.
#include <gtest/gtest.h>

#include "server/internal/wsapi/channel.h"
#include "server/internal/wsapi/testfake.h"

namespace corvanta::wsapi::detail {
namespace {

using namespace testfake;

TEST(SizeReports, ResizesAreAnsweredWithTheEffectiveSize) {
  auto provider = std::make_shared<FakeFocusProvider>();
  auto& lease = *provider->lease;
  Harness h(HarnessOptions{.backend = FocusRouter(provider)});
  auto c = h.Dial();
  ASSERT_TRUE(c.ok());
  OpenPresented(*c, "t", {wire::TERMINAL_CAPABILITY_RESIZE_ACK_V1});

  // After the presented screen: the highest admitted sequence (none yet)
  // with the size the terminal has, not the one asked for (80x24).
  auto settled = c->ReadTerminal();
  ASSERT_TRUE(settled.has_terminal_size()) << settled.ShortDebugString();
  EXPECT_EQ(settled.terminal_size().seq(), 0u);
  EXPECT_EQ(settled.terminal_size().cols(), 100u);
  EXPECT_EQ(settled.terminal_size().rows(), 40u);
  EXPECT_EQ(settled.generation(), 1u);

  struct Step {
    uint32_t cols, rows;
    uint64_t seq;
    bool unknown;                  // the backend cannot tell its size
    std::optional<uint64_t> ack;   // the answer's seq; none: no answer of its own
    uint32_t ackCols, ackRows;     // 0: absent
  } steps[] = {
      {90, 60, 5, false, 5, 90, 50},  // the terminal stops at 50 rows
      {70, 20, 3, false, 3, 90, 50},  // older than 5: not applied, still answered
      {70, 20, 0, false, std::nullopt, 0, 0},
      {80, 24, 6, true, 6, 0, 0},
  };
  for (const auto& s : steps) {
    {
      std::lock_guard lock(lease.mu);
      lease.sizeUnknown = s.unknown;
    }
    c->Send(Resize("t", 1, s.cols, s.rows, s.seq));
    if (!s.ack) continue;
    auto m = c->ReadTerminal();
    ASSERT_TRUE(m.has_terminal_size()) << m.ShortDebugString();
    EXPECT_EQ(m.terminal_size().seq(), *s.ack);
    EXPECT_EQ(m.terminal_size().has_cols(), s.ackCols != 0) << s.seq;
    EXPECT_EQ(m.terminal_size().cols(), s.ackCols) << s.seq;
    EXPECT_EQ(m.terminal_size().rows(), s.ackRows) << s.seq;
  }
  EXPECT_EQ(lease.Calls(), (std::vector<std::string>{"select %1", "resize 90x60", "resize 70x20", "resize 80x24"}));
}

class SizeWatchTest : public SwitchPeerTest {
 protected:
  void SetUp() override {
    provider->pollInterval = 5 * base::Second;
    start();
    ch->resizeAckEnabled = true;
  }
  // The size report jobs queued, oldest first; other jobs are dropped.
  std::vector<terminalJob> sizeJobs() {
    std::vector<terminalJob> out;
    while (auto j = job()) {
      if (std::holds_alternative<terminalSizeReportJob>(j->op)) out.push_back(std::move(*j));
    }
    return out;
  }
  static terminalResult sized(terminalJob j, uint16_t cols, uint16_t rows) {
    terminalResult r = answer(std::move(j));
    r.size = {cols, rows, true};
    return r;
  }
};

TEST_F(SizeWatchTest, ChangeWatchesSendOnlyChangesOneAtATime) {
  peer->settled();
  auto settle = sizeJobs();
  ASSERT_EQ(settle.size(), 1u);
  EXPECT_TRUE(std::get<terminalSizeReportJob>(settle[0].op).always);
  peer->result(sized(settle[0], 100, 40));
  ASSERT_TRUE(queued().has_value());

  // Three wakes while one watch is out make exactly one more watch.
  for (int i = 0; i < 3; i++) peer->sessionChanged();
  auto watch = sizeJobs();
  ASSERT_EQ(watch.size(), 1u);
  EXPECT_FALSE(std::get<terminalSizeReportJob>(watch[0].op).always);
  peer->result(sized(watch[0], 100, 40));  // unchanged: nothing to say
  EXPECT_FALSE(queued());
  auto again = sizeJobs();
  ASSERT_EQ(again.size(), 1u);
  peer->result(sized(again[0], 120, 40));
  auto changed = queued();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->terminal_size().cols(), 120u);
  EXPECT_TRUE(sizeJobs().empty());

  // A failed query is only logged.
  peer->sessionChanged();
  auto failing = sizeJobs();
  ASSERT_EQ(failing.size(), 1u);
  peer->result(answer(failing[0], NewTerminalTargetError(kCodeTargetNotOwned)));
  EXPECT_FALSE(queued());
}

TEST_F(SizeWatchTest, PollsRunOnlyWhileVisibleWithAPositiveInterval) {
  peer->settled();
  (void)sizeJobs();
  ASSERT_TRUE(peer->sizePollArmed());
  clock.Advance(5 * base::Second);
  ASSERT_TRUE(peer->sizePollFired());
  auto polled = sizeJobs();
  ASSERT_EQ(polled.size(), 1u);
  EXPECT_FALSE(std::get<terminalSizeReportJob>(polled[0].op).always);
  EXPECT_TRUE(peer->sizePollArmed());

  peer->command(TerminalVisibilityDataV3{false}, 1);
  EXPECT_FALSE(peer->sizePollArmed());
  peer->command(TerminalVisibilityDataV3{true}, 1);
  EXPECT_TRUE(peer->sizePollArmed());

  provider->pollInterval = base::Duration();
  peer->settled();
  EXPECT_FALSE(peer->sizePollArmed());
}

}  // namespace
}  // namespace corvanta::wsapi::detail
